// The call log of the gRPC endpoint, as a server interceptor in front of
// every unary method of the registered services:
//
//   V(3)  "GRPC call: METHOD"
//   V(5)  "GRPC request: JSON"        secrets stripped (strip_secrets.h)
//   then the handler;
//   on error   ERROR "GRPC error: rpc error: code = ... desc = ..."
//   otherwise  V(5) "GRPC response: JSON"
//
// Calls the server refuses before any handler runs (unknown methods, a
// request that does not parse) are not logged. The interceptor never
// changes a request, a response or a status. The verbosity of the first two
// lines is tested when the request has arrived, that of the last when the
// answer leaves; renderings are made only for lines actually written.
#ifndef DRIVER_CALL_LOGGER_H_
#define DRIVER_CALL_LOGGER_H_

#include <grpcpp/support/server_interceptor.h>

namespace driver {

class CallLoggerFactory : public grpc::experimental::ServerInterceptorFactoryInterface {
 public:
  grpc::experimental::Interceptor* CreateServerInterceptor(grpc::experimental::ServerRpcInfo* info) override;
};

}  // namespace driver

#endif  // DRIVER_CALL_LOGGER_H_
