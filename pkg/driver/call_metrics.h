// The CSI calls counted for the plugin's metrics, as a server interceptor
// in front of every unary method: s3csi_csi_calls_total by method and gRPC
// code, and s3csi_csi_call_seconds, the time from the request's arrival to
// the status leaving, by method (docs/metrics.md).
#ifndef DRIVER_CALL_METRICS_H_
#define DRIVER_CALL_METRICS_H_

#include <grpcpp/support/server_interceptor.h>

namespace driver {

class CallMetricsFactory : public grpc::experimental::ServerInterceptorFactoryInterface {
 public:
  CallMetricsFactory();
  grpc::experimental::Interceptor* CreateServerInterceptor(grpc::experimental::ServerRpcInfo* info) override;
};

}  // namespace driver

#endif  // DRIVER_CALL_METRICS_H_
