#include "pkg/driver/plugin.h"

#include <memory>

#include "pkg/driver/call_logger.h"
#include "pkg/driver/controllerserver.h"
#include "pkg/driver/identityserver.h"
#include "pkg/driver/nodeserver.h"
#include "pkg/driver/server.h"
#include "pkg/mounter/systemd.h"
#include "pkg/s3/client.h"
#include "pkg/util/log.h"

namespace driver {
namespace {

// Tells the operator at start, not only at the first staging, which mode
// quillfs volumes get here: a node whose systemd cannot be reached mounts
// them in this process, and they end when it ends (an upgrade, a crash).
// Staging connects the same way, so the answer holds until the host's
// systemd or its sockets change.
void LogQuillfsMode() {
  std::unique_ptr<mounter::SystemdConnection> conn;
  util::Status status = mounter::SystemdConnection::Connect(&conn);
  if (status.ok()) {
    INFOF("quillfs volumes mount in systemd mode: their mounts survive a restart of this plugin");
  } else {
    constexpr char kDirect[] =
        "quillfs volumes mount in direct mode, no systemd is reachable (%v): their mounts end when this plugin stops";
    WARNINGF(kDirect, status);
  }
}

}  // namespace

int RunPlugin(Driver* driver) {
  INFOF("Driver: %v ", kDriverName);
  INFOF("Version: %v ", kVendorVersion);
  driver->AddControllerServiceCapabilities({csi::v1::ControllerServiceCapability::RPC::CREATE_DELETE_VOLUME});
  driver->AddVolumeCapabilityAccessModes({csi::v1::VolumeCapability::AccessMode::MULTI_NODE_MULTI_WRITER});
  LogQuillfsMode();

  // The services and the server live until the process ends: a handler
  // that gRPC could not cancel may still run when serving has ended.
  auto* identity = new IdentityServer(driver);
  auto* node = NewNodeServer(driver);
  auto* controller = new ControllerServer(driver, new s3::ClientFactory);
  auto* server = new GrpcServer;
  InterceptorFactories interceptors;
  interceptors.push_back(std::make_unique<CallLoggerFactory>());
  server->Start(driver->endpoint, {identity, controller, node}, std::move(interceptors));
  util::Status status = server->Wait();
  return status.ok() ? 0 : 1;
}

}  // namespace driver
