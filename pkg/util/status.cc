/*
 * Builds and reads error values whose contents sit in one heap record behind a shared pointer. OK
 * is the null pointer, so it needs no record and the accessors answer fixed defaults for it. The
 * factories fill a fresh record before handing it over as const, after which copies can share it.
 */
#include "pkg/util/status.h"

#include <cassert>
#include <cstring>

namespace util {

struct Status::Rep {
  std::string message;
  Code code = Code::kUnknown;
  bool has_code = false;
  int sys_errno = 0;
  std::shared_ptr<const Status> cause;
};

std::string_view CodeName(Code code) {
  switch (code) {
    case Code::kOk: return "OK";
    case Code::kCancelled: return "Canceled";
    case Code::kUnknown: return "Unknown";
    case Code::kInvalidArgument: return "InvalidArgument";
    case Code::kDeadlineExceeded: return "DeadlineExceeded";
    case Code::kNotFound: return "NotFound";
    case Code::kAlreadyExists: return "AlreadyExists";
    case Code::kPermissionDenied: return "PermissionDenied";
    case Code::kResourceExhausted: return "ResourceExhausted";
    case Code::kFailedPrecondition: return "FailedPrecondition";
    case Code::kAborted: return "Aborted";
    case Code::kOutOfRange: return "OutOfRange";
    case Code::kUnimplemented: return "Unimplemented";
    case Code::kInternal: return "Internal";
    case Code::kUnavailable: return "Unavailable";
    case Code::kDataLoss: return "DataLoss";
    case Code::kUnauthenticated: return "Unauthenticated";
  }
  // Reached only by a value that is no enumerator, such as static_cast<Code>(99).
  return "Unknown";
}

Status Status::Error(std::string message) {
  auto rep = std::make_shared<Rep>();
  rep->message = std::move(message);
  return Status(std::move(rep));
}

Status Status::WithCode(Code code, std::string message) {
  // ok() looks at the pointer alone, so kOk here would make an error that reports the code of
  // success.
  assert(code != Code::kOk);
  auto rep = std::make_shared<Rep>();
  rep->message = std::move(message);
  rep->code = code;
  rep->has_code = true;
  return Status(std::move(rep));
}

Status Status::Wrap(std::string message, const Status& cause) {
  assert(!cause.ok());
  auto rep = std::make_shared<Rep>();
  rep->message = std::move(message);
  // Only the errno is copied up. Wrapping a NotFound error gives code() kUnknown and has_code()
  // false; NotFound is then found through cause().
  rep->sys_errno = cause.sys_errno();
  rep->cause = std::make_shared<const Status>(cause);
  return Status(std::move(rep));
}

Status Status::FromErrno(int err, std::string_view message) {
  auto rep = std::make_shared<Rep>();
  rep->message = std::string(message) + ": " + std::strerror(err);
  rep->sys_errno = err;
  return Status(std::move(rep));
}

const std::string& Status::message() const {
  // A reference is returned, so OK needs a string that outlives the call.
  static const std::string kEmpty;
  return rep_ ? rep_->message : kEmpty;
}

Code Status::code() const { return rep_ ? rep_->code : Code::kOk; }

bool Status::has_code() const { return rep_ && rep_->has_code; }

int Status::sys_errno() const { return rep_ ? rep_->sys_errno : 0; }

// The pointer stays valid only while some Status sharing this record is alive.
const Status* Status::cause() const {
  return rep_ ? rep_->cause.get() : nullptr;
}

}  // namespace util
