#include "pkg/s3/store_error.h"

#include <utility>

#include "pkg/s3/object_api.h"
#include "pkg/util/format.h"

namespace s3 {
namespace {

struct CodeText {
  std::string_view code;
  std::string_view message;
};

// The messages AWS S3 sends; stores such as Ceph send empty ones, and callers
// compare these texts (DeleteVolume accepts "The specified bucket does not
// exist").
constexpr CodeText kStandardMessages[] = {
    {"AccessDenied", "Access Denied"},
    {"BadDigest", "The Content-MD5 you specified did not match what we received."},
    {"BucketAlreadyExists",
     "The requested bucket name is not available. The bucket namespace is shared by all users of "
     "the system. Please select a different name and try again."},
    {"BucketAlreadyOwnedByYou",
     "Your previous request to create the named bucket succeeded and you already own it."},
    {"BucketNotEmpty", "The bucket you tried to delete is not empty"},
    {"EntityTooLarge", "Your proposed upload exceeds the maximum allowed object size."},
    {"EntityTooSmall", "Your proposed upload is smaller than the minimum allowed object size."},
    {"InternalError", "We encountered an internal error. Please try again."},
    {"InvalidAccessKeyId", "The AWS Access Key Id you provided does not exist in our records."},
    {"InvalidArgument", "Invalid Argument"},
    {"InvalidBucketName", "The specified bucket is not valid."},
    {"InvalidDigest", "The Content-MD5 you specified is not valid."},
    {"InvalidLocationConstraint", "The specified location constraint is not valid."},
    {"InvalidObjectState", "The operation is not valid for the current state of the object."},
    {"InvalidPart",
     "One or more of the specified parts could not be found. The part might not have been "
     "uploaded, or the specified entity tag might not have matched the part's entity tag."},
    {"InvalidPartOrder",
     "The list of parts was not in ascending order. Parts list must be specified in order by part "
     "number."},
    {"InvalidRange", "The requested range is not satisfiable"},
    {"InvalidRequest", "Invalid Request"},
    {"MalformedXML",
     "The XML you provided was not well-formed or did not validate against our published "
     "schema."},
    {"MethodNotAllowed", "The specified method is not allowed against this resource."},
    {"NoSuchBucket", "The specified bucket does not exist"},
    {"NoSuchKey", "The specified key does not exist."},
    {"NoSuchUpload",
     "The specified upload does not exist. The upload ID may be invalid, or the upload may have "
     "been aborted or completed."},
    {"NoSuchVersion", "The specified version does not exist."},
    {"NotImplemented", "A header you provided implies functionality that is not implemented."},
    {"OperationAborted",
     "A conflicting conditional operation is currently in progress against this resource. Please "
     "try again."},
    {"PreconditionFailed", "At least one of the preconditions you specified did not hold."},
    {"RequestTimeTooSkewed",
     "The difference between the request time and the current time is too large."},
    {"ServiceUnavailable", "Service is unable to handle request."},
    {"SignatureDoesNotMatch",
     "The request signature we calculated does not match the signature you provided. Check your "
     "key and signing method."},
    {"SlowDown", "Please reduce your request rate."},
    {"XAmzContentSHA256Mismatch",
     "The provided 'x-amz-content-sha256' header does not match what was computed."},
};

std::string_view CodeForStatus(int http_status, bool has_key) {
  switch (http_status) {
    case 400: return "BadRequest";
    case 403: return "AccessDenied";
    case 404: return has_key ? "NoSuchKey" : "NoSuchBucket";
    case 405: return "MethodNotAllowed";
    case 409: return "Conflict";
    case 412: return "PreconditionFailed";
    case 416: return "InvalidRange";
    case 500: return "InternalError";
    case 501: return "NotImplemented";
    case 503: return "ServiceUnavailable";
    default: return "";
  }
}

// The S3 details ride along as the innermost cause of the error, a marker
// that no other error of this project has.
constexpr std::string_view kMarker = "\x01s3-store-error ";

const util::Status* Marker(const util::Status& status) {
  const util::Status* s = &status;
  while (s->cause() != nullptr) s = s->cause();
  if (s->message().substr(0, kMarker.size()) != kMarker) return nullptr;
  return s;
}

}  // namespace

std::string_view StandardMessage(std::string_view code) {
  for (const CodeText& entry : kStandardMessages) {
    if (entry.code == code) return entry.message;
  }
  return "";
}

util::Status StoreError(int http_status, std::string code, std::string message, bool has_key) {
  if (code.empty()) code = std::string(CodeForStatus(http_status, has_key));
  if (message.empty()) message = std::string(StandardMessage(code));
  if (message.empty()) {
    message = code.empty() ? util::Sprintf("unexpected HTTP status %d from the store", http_status)
                           : util::Sprintf("%s (HTTP status %d)", code, http_status);
  }
  util::Status marker =
      util::Status::Error(util::Sprintf("%s%d %s", kMarker, http_status, code));
  return util::Status::Wrap(std::move(message), marker);
}

std::string ErrorCode(const util::Status& status) {
  const util::Status* marker = Marker(status);
  if (marker == nullptr) return "";
  const std::string& text = marker->message();
  size_t blank = text.find(' ', kMarker.size());
  return blank == std::string::npos ? "" : text.substr(blank + 1);
}

int HttpStatus(const util::Status& status) {
  const util::Status* marker = Marker(status);
  if (marker == nullptr) return 0;
  return std::atoi(marker->message().c_str() + kMarker.size());
}

bool IsNotFound(const util::Status& status) {
  std::string code = ErrorCode(status);
  return code == "NoSuchKey" || code == "NoSuchBucket";
}

util::Code StoreFailureCode(const util::Status& status) {
  if (status.ok()) return util::Code::kOk;
  if (HttpStatus(status) == 503 || ErrorCode(status) == "SlowDown") return util::Code::kUnavailable;
  for (const util::Status* s = &status; s != nullptr; s = s->cause()) {
    if (s->has_code() && (s->code() == util::Code::kUnavailable || s->code() == util::Code::kDeadlineExceeded)) {
      return s->code();
    }
  }
  return util::Code::kUnknown;
}

}  // namespace s3
