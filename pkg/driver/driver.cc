#include "pkg/driver/driver.h"

#include "pkg/util/log.h"

namespace driver {
namespace {

// The CSI name of an enum value, or its number when it has none.
std::string EnumText(const google::protobuf::EnumDescriptor* type, int value) {
  const google::protobuf::EnumValueDescriptor* named = type->FindValueByNumber(value);
  return named != nullptr ? named->name() : std::to_string(value);
}

}  // namespace

Driver NewDriver(std::string node_id, std::string endpoint) {
  INFOF("Driver: %v version: %v", kDriverName, kVendorVersion);
  Driver d;
  d.name = kDriverName;
  d.version = kVendorVersion;
  d.node_id = std::move(node_id);
  d.endpoint = std::move(endpoint);
  return d;
}

csi::v1::ControllerServiceCapability NewControllerServiceCapability(
    csi::v1::ControllerServiceCapability::RPC::Type type) {
  csi::v1::ControllerServiceCapability capability;
  capability.mutable_rpc()->set_type(type);
  return capability;
}

void Driver::AddControllerServiceCapabilities(
    const std::vector<csi::v1::ControllerServiceCapability::RPC::Type>& types) {
  std::vector<csi::v1::ControllerServiceCapability> capabilities;
  for (auto type : types) {
    INFOF("Enabling controller service capability: %v",
          EnumText(csi::v1::ControllerServiceCapability::RPC::Type_descriptor(), type));
    capabilities.push_back(NewControllerServiceCapability(type));
  }
  controller_capabilities = std::move(capabilities);
}

std::vector<csi::v1::VolumeCapability::AccessMode> Driver::AddVolumeCapabilityAccessModes(
    const std::vector<csi::v1::VolumeCapability::AccessMode::Mode>& modes) {
  std::vector<csi::v1::VolumeCapability::AccessMode> added;
  for (auto mode : modes) {
    INFOF("Enabling volume access mode: %v", EnumText(csi::v1::VolumeCapability::AccessMode::Mode_descriptor(), mode));
    csi::v1::VolumeCapability::AccessMode access_mode;
    access_mode.set_mode(mode);
    added.push_back(std::move(access_mode));
  }
  access_modes = added;
  return added;
}

}  // namespace driver
