// Errors answered by the store, as util::Status values whose text is what
// callers show ("The specified bucket does not exist") and which keep the S3
// error code and HTTP status reachable (ErrorCode/HttpStatus in
// object_api.h).
#ifndef S3_STORE_ERROR_H_
#define S3_STORE_ERROR_H_

#include <string>
#include <string_view>

#include "pkg/util/status.h"

namespace s3 {

// The message AWS sends with `code`, or "" for a code we do not know.
std::string_view StandardMessage(std::string_view code);

// The error of a store answer with HTTP status `http_status`, error code
// `code` and message `message` (both may be empty, as in answers to HEAD).
// The text is `message`; else the standard message of the code; else one
// made from the HTTP status. A missing code is derived from the status
// (404: NoSuchKey when `has_key`, else NoSuchBucket; 403: AccessDenied; ...).
util::Status StoreError(int http_status, std::string code, std::string message, bool has_key);

}  // namespace s3

#endif  // S3_STORE_ERROR_H_
