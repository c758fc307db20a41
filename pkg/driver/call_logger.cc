#include "pkg/driver/call_logger.h"

#include <google/protobuf/message.h>

#include <string>

#include "pkg/driver/strip_secrets.h"
#include "pkg/rpc/error_text.h"
#include "pkg/util/log.h"

namespace driver {
namespace {

using grpc::experimental::InterceptionHookPoints;

class CallLogger : public grpc::experimental::Interceptor {
 public:
  explicit CallLogger(const char* method) : method_(method) {}

  void Intercept(grpc::experimental::InterceptorBatchMethods* methods) override {
    if (methods->QueryInterceptionHookPoint(InterceptionHookPoints::POST_RECV_MESSAGE)) {
      // Null when the request did not parse: gRPC answers that itself.
      request_ = AsMessage(methods->GetRecvMessage());
      if (request_ != nullptr) {
        V_INFOF(3, "GRPC call: %s", method_);
        V_INFOF(5, "GRPC request: %s", StripSecrets{*request_});
      }
    }
    if (methods->QueryInterceptionHookPoint(InterceptionHookPoints::PRE_SEND_MESSAGE)) {
      response_ = AsMessage(methods->GetSendMessage());
    }
    if (request_ != nullptr && methods->QueryInterceptionHookPoint(InterceptionHookPoints::PRE_SEND_STATUS)) {
      grpc::Status status = methods->GetSendStatus();
      if (!status.ok()) {
        ERRORF("GRPC error: %v", rpc::ErrorText(status));
      } else if (response_ != nullptr) {
        V_INFOF(5, "GRPC response: %s", StripSecrets{*response_});
      }
    }
    methods->Proceed();
  }

 private:
  // The messages of the CSI services are generated protobuf classes, each
  // derived from Message alone, so the object begins with its Message part.
  static const google::protobuf::Message* AsMessage(const void* message) {
    return static_cast<const google::protobuf::Message*>(message);
  }

  const std::string method_;
  const google::protobuf::Message* request_ = nullptr;
  const google::protobuf::Message* response_ = nullptr;
};

}  // namespace

grpc::experimental::Interceptor* CallLoggerFactory::CreateServerInterceptor(
    grpc::experimental::ServerRpcInfo* info) {
  // Unknown methods reach the server as streams; every CSI method is unary.
  if (info->type() != grpc::experimental::ServerRpcInfo::Type::UNARY) return nullptr;
  return new CallLogger(info->method());
}

}  // namespace driver
