#include "pkg/driver/call_metrics.h"

#include <chrono>
#include <string>
#include <string_view>

#include "pkg/metrics/metrics.h"
#include "pkg/util/status.h"

namespace driver {
namespace {

using grpc::experimental::InterceptionHookPoints;

struct CallSeries {
  metrics::Family<metrics::Counter>* calls;
  metrics::Family<metrics::Histogram>* seconds;
};

const CallSeries& Series() {
  static const CallSeries series = {
      metrics::DefaultRegistry().AddCounter("s3csi_csi_calls_total",
                                            "CSI calls answered, by method and gRPC code.",
                                            {"method", "code"}),
      metrics::DefaultRegistry().AddHistogram(
          "s3csi_csi_call_seconds", "Time to answer a CSI call, by method.", {"method"},
          metrics::LatencyBuckets()),
  };
  return series;
}

class CallMetrics : public grpc::experimental::Interceptor {
 public:
  explicit CallMetrics(std::string method)
      : method_(std::move(method)),
        seconds_(Series().seconds->With({method_})),
        start_(std::chrono::steady_clock::now()) {}

  void Intercept(grpc::experimental::InterceptorBatchMethods* methods) override {
    if (methods->QueryInterceptionHookPoint(InterceptionHookPoints::PRE_SEND_STATUS)) {
      grpc::Status status = methods->GetSendStatus();
      std::string code(util::CodeName(static_cast<util::Code>(status.error_code())));
      Series().calls->With({method_, code})->Add();
      seconds_->Observe(
          std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count());
    }
    methods->Proceed();
  }

 private:
  const std::string method_;
  metrics::Histogram* const seconds_;
  const std::chrono::steady_clock::time_point start_;
};

}  // namespace

CallMetricsFactory::CallMetricsFactory() { Series(); }

grpc::experimental::Interceptor* CallMetricsFactory::CreateServerInterceptor(
    grpc::experimental::ServerRpcInfo* info) {
  // Unknown methods reach the server as streams; every CSI method is unary.
  if (info->type() != grpc::experimental::ServerRpcInfo::Type::UNARY) return nullptr;
  // "/csi.v1.Node/NodeStageVolume" -> "NodeStageVolume": one of the
  // methods the server registered.
  std::string_view method = info->method();
  return new CallMetrics(std::string(method.substr(method.rfind('/') + 1)));
}

}  // namespace driver
