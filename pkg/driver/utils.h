// Helpers of the gRPC endpoint: the endpoint grammar, the call logger that
// every registered CSI method passes through, the secret-stripping JSON
// rendering of CSI messages used by that logger, and the translation of a
// util::Status into the gRPC status the caller receives.
#ifndef DRIVER_UTILS_H_
#define DRIVER_UTILS_H_

#include <grpcpp/grpcpp.h>

#include <string>
#include <string_view>

#include "pkg/util/log.h"
#include "pkg/util/status.h"

namespace google::protobuf {
class Message;
}

namespace driver {

// Splits an endpoint "unix://ADDRESS" or "tcp://ADDRESS" (scheme in any
// letter case, ADDRESS not empty) at its first "://". The scheme keeps its
// letters as written. Any other text fails with "Invalid endpoint: TEXT".
// Only parses; touches nothing.
util::Status ParseEndpoint(std::string_view ep, std::string* scheme, std::string* address);

// A coded Status keeps its code and message; a plain error becomes UNKNOWN
// with its text; OK stays OK.
grpc::Status ToGRPCStatus(const util::Status& status);

// The text a failed call's error shows: "rpc error: code = NAME desc = MSG".
std::string GRPCErrorText(const grpc::Status& status);

// One line of compact JSON for a CSI message: members sorted by name, the
// field names of the definitions, enums and integers as numbers, a oneof as
// {"GroupName":{"MemberName":...}} in upper camel case, and every field
// marked csi_secret that is set replaced by "***stripped***", at any depth.
std::string StripSecretsJSON(const google::protobuf::Message& message);

// Renders a message with StripSecretsJSON when formatted with %s or %v, so
// that a log line pays for the rendering only when it is actually written.
struct stripSecrets {
  const google::protobuf::Message& message;
};
void FormatValue(std::string* out, const stripSecrets& value, bool sharp);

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
