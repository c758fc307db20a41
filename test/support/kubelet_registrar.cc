// kubelet-registrar: announces a CSI driver to a kubelet through the
// kubelet's plugin registration service, as node-driver-registrar does in a
// cluster, for tests that run a real kubelet.
//
//   kubelet-registrar --registration-socket PATH --driver NAME --endpoint SOCKET
//
// Serves pluginregistration.Registration on PATH (in the kubelet's
// plugins_registry directory, where the kubelet looks for new sockets) and
// answers GetInfo with the driver's name and the path of its CSI socket.
// Each NotifyRegistrationStatus is logged on standard error; the process
// runs until it is killed, and removes a stale PATH at start.
#include <grpcpp/grpcpp.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>

#include "pkg/util/flags.h"
#include "test/support/plugin_registration.grpc.pb.h"

namespace {

class Registration final : public pluginregistration::Registration::Service {
 public:
  Registration(std::string driver, std::string endpoint)
      : driver_(std::move(driver)), endpoint_(std::move(endpoint)) {}

  grpc::Status GetInfo(grpc::ServerContext*, const pluginregistration::InfoRequest*,
                       pluginregistration::PluginInfo* info) override {
    info->set_type("CSIPlugin");
    info->set_name(driver_);
    info->set_endpoint(endpoint_);
    info->add_supported_versions("1.0.0");
    std::fprintf(stderr, "kubelet-registrar: GetInfo answered for %s at %s\n", driver_.c_str(),
                 endpoint_.c_str());
    return grpc::Status::OK;
  }

  grpc::Status NotifyRegistrationStatus(grpc::ServerContext*,
                                        const pluginregistration::RegistrationStatus* status,
                                        pluginregistration::RegistrationStatusResponse*) override {
    if (status->plugin_registered()) {
      std::fprintf(stderr, "kubelet-registrar: registered %s\n", driver_.c_str());
    } else {
      std::fprintf(stderr, "kubelet-registrar: registration of %s failed: %s\n", driver_.c_str(),
                   status->error().c_str());
    }
    return grpc::Status::OK;
  }

 private:
  const std::string driver_;
  const std::string endpoint_;
};

}  // namespace

int main(int argc, char** argv) {
  util::FlagSet flags(argv[0]);
  std::string socket, driver, endpoint;
  flags.String("registration-socket", &socket, "", "where to serve the registration service");
  flags.String("driver", &driver, "", "the CSI driver's name");
  flags.String("endpoint", &endpoint, "", "path of the driver's CSI socket");
  flags.ParseOrExit(argc, argv);
  if (socket.empty() || driver.empty() || endpoint.empty()) {
    std::fprintf(stderr, "--registration-socket, --driver and --endpoint are required\n%s",
                 flags.Usage().c_str());
    return 2;
  }
  unlink(socket.c_str());
  Registration service(driver, endpoint);
  grpc::ServerBuilder builder;
  builder.AddListeningPort("unix://" + socket, grpc::InsecureServerCredentials());
  builder.RegisterService(&service);
  std::unique_ptr<grpc::Server> server = builder.BuildAndStart();
  if (server == nullptr) {
    std::fprintf(stderr, "kubelet-registrar: cannot serve on %s\n", socket.c_str());
    return 1;
  }
  std::fprintf(stderr, "kubelet-registrar: serving on %s\n", socket.c_str());
  server->Wait();
  return 0;
}
