// The two time formats of S3 answers.
#ifndef S3_TIME_PARSE_H_
#define S3_TIME_PARSE_H_

#include <string>

#include "pkg/s3/object_api.h"

namespace s3 {

// ISO 8601 as in listings: "2009-10-12T17:50:30.000Z" (fraction optional).
// The epoch when it does not parse or the clock cannot hold it.
Clock::time_point ParseIsoTime(const std::string& text);

// RFC 1123 as in Last-Modified: "Wed, 12 Oct 2009 17:50:00 GMT". The epoch
// when it does not parse or the clock cannot hold it.
Clock::time_point ParseHttpTime(const std::string& text);

}  // namespace s3

#endif  // S3_TIME_PARSE_H_
