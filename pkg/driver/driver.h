// The plugin's `Driver` record: its identity, the node id, the endpoint and
// the capabilities registered at start.
//
// The record is filled on the main task before serving starts (plugin.h);
// from then on it is read-only and shared by every call without a lock.
// The services hold a pointer to it and never what assembles them.
#ifndef DRIVER_DRIVER_H_
#define DRIVER_DRIVER_H_

#include <string>
#include <vector>

#include "pkg/mounter/node_settings.h"
#include "proto/csi/v1/csi.pb.h"

namespace driver {

// The CSI plugin name and the version reported to callers.
inline constexpr char kDriverName[] = "io.kelvra.s3.csi";
inline constexpr char kVendorVersion[] = "v1.34.7";

struct Driver {
  std::string name;
  std::string version;
  std::string node_id;   // may be empty; answered by NodeGetInfo
  std::string endpoint;  // unparsed; the server parses it
  // What the node's command line sets for the tools it starts (the node
  // cache of quillfs).
  mounter::NodeSettings node_settings;
  // Where the node stages inline volumes, one directory each, before it
  // binds them into their pods: the same path on the host and in the
  // plugin, so that the host's systemd mounts where the plugin looks.
  std::string inline_staging_dir;
  // Access modes registered at start; nothing reads them back.
  std::vector<csi::v1::VolumeCapability::AccessMode> access_modes;
  // Controller capabilities, answered as they are by
  // ControllerGetCapabilities.
  std::vector<csi::v1::ControllerServiceCapability> controller_capabilities;

  // Logs "Enabling controller service capability: NAME" for each type, in
  // order, and replaces `controller_capabilities` with one message per type.
  void AddControllerServiceCapabilities(
      const std::vector<csi::v1::ControllerServiceCapability::RPC::Type>& types);

  // Logs "Enabling volume access mode: NAME" for each mode, in order,
  // replaces `access_modes` with one message per mode and returns it.
  std::vector<csi::v1::VolumeCapability::AccessMode> AddVolumeCapabilityAccessModes(
      const std::vector<csi::v1::VolumeCapability::AccessMode::Mode>& modes);
};

// Logs "Driver: NAME version: VERSION" and returns the record of this
// plugin's name and version, `node_id` and `endpoint`. Never fails.
Driver NewDriver(std::string node_id, std::string endpoint);

// A controller capability whose rpc.type is `type`.
csi::v1::ControllerServiceCapability NewControllerServiceCapability(
    csi::v1::ControllerServiceCapability::RPC::Type type);

}  // namespace driver

#endif  // DRIVER_DRIVER_H_
