// Helpers of the gRPC endpoint: the call logger that every registered CSI
// method passes through, and the translation of a util::Status into the
// gRPC status the caller receives.
#ifndef DRIVER_UTILS_H_
#define DRIVER_UTILS_H_

#include <grpcpp/grpcpp.h>

#include <string_view>

#include "pkg/driver/grpc_error.h"
#include "pkg/driver/strip_secrets.h"
#include "pkg/util/deadline.h"
#include "pkg/util/log.h"
#include "pkg/util/status.h"

namespace driver {

// The longest error message a call answers: the message travels in a
// header, and gRPC refuses headers beyond 8 KiB (the caller would see only
// RESOURCE_EXHAUSTED); escaping may triple the bytes.
inline constexpr size_t kMaxErrorMessageBytes = 2048;

// A coded Status keeps its code and message; a plain error becomes UNKNOWN
// with its text; OK stays OK. Longer messages are cut to an excerpt of
// kMaxErrorMessageBytes.
grpc::Status ToGRPCStatus(const util::Status& status);

// The deadline of a call; Never() when its caller set none.
util::Deadline DeadlineOf(const grpc::ServerContext* context);

// The call logger, run on the task of every call of a registered method:
//   V(3)  "GRPC call: METHOD"
//   V(5)  "GRPC request: JSON"   (secrets stripped)
//   then the handler;
//   on error  ERROR "GRPC error: rpc error: code = ... desc = ..."
//   else V(5) "GRPC response: JSON"
// Returns the handler's status unchanged; the response is left as the
// handler filled it.
template <typename Handler>
grpc::Status logGRPC(std::string_view method, const google::protobuf::Message& request,
                     const google::protobuf::Message& response, Handler&& handler) {
  V_INFOF(3, "GRPC call: %s", method);
  V_INFOF(5, "GRPC request: %s", stripSecrets{request});
  grpc::Status status = handler();
  if (!status.ok()) {
    ERRORF("GRPC error: %v", GRPCErrorText(status));
  } else {
    V_INFOF(5, "GRPC response: %s", stripSecrets{response});
  }
  return status;
}

}  // namespace driver

#endif  // DRIVER_UTILS_H_
