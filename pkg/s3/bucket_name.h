// The S3 rules for bucket names, checked before a request is sent so that a
// bad name fails clearly instead of addressing something else.
#ifndef S3_BUCKET_NAME_H_
#define S3_BUCKET_NAME_H_

#include <string_view>

#include "pkg/util/status.h"

namespace s3 {

// The rules every existing bucket name meets (legacy names may have upper
// case and '_'): 3 to 63 characters of letters, digits, '.', '-', '_',
// beginning and ending with a letter or digit, no "..", ".-" or "-.", and not
// an IPv4 address.
util::Status CheckBucketName(std::string_view name);

// The rules for new buckets: as above, but lower-case letters, digits, '.'
// and '-' only.
util::Status CheckNewBucketName(std::string_view name);

}  // namespace s3

#endif  // S3_BUCKET_NAME_H_
