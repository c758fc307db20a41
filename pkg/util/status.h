// Status is the result of every fallible operation in this project: either
// OK or an error with a message. It mirrors the error values the callers of
// the plugin see:
//   - a plain error has only a text; the gRPC layer sends it with the code
//     Unknown;
//   - a coded error carries a gRPC status code of its own (InvalidArgument,
//     NotFound, ...);
//   - an error may wrap a cause (Go's %w): its text already contains the
//     cause's text, and the cause stays reachable for inspection;
//   - an error made from a failed system call remembers its errno, also
//     through wrapping, so callers can ask "is this ENOENT?".
// Status is a cheap value type; copies share the immutable error state.
#ifndef UTIL_STATUS_H_
#define UTIL_STATUS_H_

#include <memory>
#include <string>
#include <string_view>

namespace util {

// The codes are the numbers of gRPC's status codes, so that the driver can
// pass them through unchanged; util itself does not depend on gRPC.
enum class Code : int {
  kOk = 0,
  kCancelled = 1,
  kUnknown = 2,
  kInvalidArgument = 3,
  kDeadlineExceeded = 4,
  kNotFound = 5,
  kAlreadyExists = 6,
  kPermissionDenied = 7,
  kResourceExhausted = 8,
  kFailedPrecondition = 9,
  kAborted = 10,
  kOutOfRange = 11,
  kUnimplemented = 12,
  kInternal = 13,
  kUnavailable = 14,
  kDataLoss = 15,
  kUnauthenticated = 16,
};

// Name of a code as gRPC prints it ("InvalidArgument", "NotFound", ...).
std::string_view CodeName(Code code);

class Status {
 public:
  // OK.
  Status() = default;
  static Status OK() { return Status(); }

  // A plain error with the given text (code Unknown).
  static Status Error(std::string message);
  // An error with a gRPC status code and message.
  static Status WithCode(Code code, std::string message);
  // An error whose text is `message` and whose cause is `cause` (the caller
  // has already put the cause's text into `message`, as Go's %w does).
  // The errno of the cause is kept. `cause` must not be OK.
  static Status Wrap(std::string message, const Status& cause);
  // An error from a failed system call: the text is
  // "<message>: <strerror(err)>" and errno() answers `err`.
  static Status FromErrno(int err, std::string_view message);

  bool ok() const { return rep_ == nullptr; }
  // The error's text; empty for OK.
  const std::string& message() const;
  // kOk for OK, kUnknown for a plain error.
  Code code() const;
  // Whether this error carries an explicit gRPC status code.
  bool has_code() const;
  // The errno of the system call this error (or its cause) came from, or 0.
  int sys_errno() const;
  // The wrapped cause, or nullptr.
  const Status* cause() const;

 private:
  struct Rep;
  explicit Status(std::shared_ptr<const Rep> rep) : rep_(std::move(rep)) {}
  std::shared_ptr<const Rep> rep_;
};

}  // namespace util

#endif  // UTIL_STATUS_H_
