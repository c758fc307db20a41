#include "pkg/driver/driver.h"

#include "pkg/driver/controllerserver.h"
#include "pkg/driver/identityserver.h"
#include "pkg/driver/nodeserver.h"
#include "pkg/driver/server.h"
#include "pkg/util/log.h"

namespace driver {

namespace {

// The CSI name of an enum value, or its number when it has none.
std::string EnumText(const google::protobuf::EnumDescriptor* type, int value) {
  const google::protobuf::EnumValueDescriptor* named = type->FindValueByNumber(value);
  return named != nullptr ? named->name() : std::to_string(value);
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

  ids = NewDefaultIdentityServer(this);
  ns = NewNodeServer(this);
  cs = NewControllerServer(this);

  nonBlockingGRPCServer* server = NewNonBlockingGRPCServer();
  server->Start(endpoint, ids, cs, ns);
  server->Wait();
}

}  // namespace driver
