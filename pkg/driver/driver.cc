#include "pkg/driver/driver.h"

#include <memory>

#include "pkg/driver/controllerserver.h"
#include "pkg/driver/identityserver.h"
#include "pkg/driver/nodeserver.h"
#include "pkg/driver/server.h"
#include "pkg/mounter/systemd.h"
#include "pkg/util/log.h"

namespace driver {

namespace {

// The CSI name of an enum value, or its number when it has none.
std::string EnumText(const google::protobuf::EnumDescriptor* type, int value) {
  const google::protobuf::EnumValueDescriptor* named = type->FindValueByNumber(value);
  return named != nullptr ? named->name() : std::to_string(value);
}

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

driver* New(std::string nodeID, std::string endpoint) {
  INFOF("Driver: %v version: %v", driverName, vendorVersion);
  auto* d = new driver;
  d->name = driverName;
  d->version = vendorVersion;
  d->nodeID = std::move(nodeID);
  d->endpoint = std::move(endpoint);
  return d;
}

csi::v1::ControllerServiceCapability NewControllerServiceCapability(
    csi::v1::ControllerServiceCapability::RPC::Type type) {
  csi::v1::ControllerServiceCapability capability;
  capability.mutable_rpc()->set_type(type);
  return capability;
}

void driver::AddControllerServiceCapabilities(
    const std::vector<csi::v1::ControllerServiceCapability::RPC::Type>& types) {
  std::vector<csi::v1::ControllerServiceCapability> capabilities;
  for (auto type : types) {
    INFOF("Enabling controller service capability: %v",
          EnumText(csi::v1::ControllerServiceCapability::RPC::Type_descriptor(), type));
    capabilities.push_back(NewControllerServiceCapability(type));
  }
  cscap = std::move(capabilities);
}

std::vector<csi::v1::VolumeCapability::AccessMode> driver::AddVolumeCapabilityAccessModes(
    const std::vector<csi::v1::VolumeCapability::AccessMode::Mode>& modes) {
  std::vector<csi::v1::VolumeCapability::AccessMode> access_modes;
  for (auto mode : modes) {
    INFOF("Enabling volume access mode: %v", EnumText(csi::v1::VolumeCapability::AccessMode::Mode_descriptor(), mode));
    csi::v1::VolumeCapability::AccessMode access_mode;
    access_mode.set_mode(mode);
    access_modes.push_back(std::move(access_mode));
  }
  cap = access_modes;
  return access_modes;
}

void driver::Run() {
  INFOF("Driver: %v ", driverName);
  INFOF("Version: %v ", vendorVersion);
  AddControllerServiceCapabilities({csi::v1::ControllerServiceCapability::RPC::CREATE_DELETE_VOLUME});
  AddVolumeCapabilityAccessModes({csi::v1::VolumeCapability::AccessMode::MULTI_NODE_MULTI_WRITER});
  LogQuillfsMode();

  ids = NewDefaultIdentityServer(this);
  ns = NewNodeServer(this);
  cs = NewControllerServer(this);

  nonBlockingGRPCServer* server = NewNonBlockingGRPCServer();
  server->Start(endpoint, ids, cs, ns);
  server->Wait();
}

}  // namespace driver
