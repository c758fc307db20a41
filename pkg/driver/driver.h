// The plugin's `driver` record: its identity, the node id, the endpoint, the
// three CSI service handlers and the capabilities registered at start.
//
// The record is built once by New and completed by Run on the main task
// before serving starts; from then on it is read-only and shared by every
// call without a lock. It lives until the process ends.
#ifndef DRIVER_DRIVER_H_
#define DRIVER_DRIVER_H_

#include <string>
#include <vector>

#include "proto/csi/v1/csi.pb.h"

namespace driver {

class IdentityServer;
class ControllerServer;
class NodeServer;

// The CSI plugin name and the version reported to callers.
inline constexpr char driverName[] = "io.kelvra.s3.csi";
inline constexpr char vendorVersion[] = "v1.34.7";

struct driver {
  IdentityServer* ids = nullptr;
  ControllerServer* cs = nullptr;
  std::string name;
  std::string nodeID;
  std::string version;
  std::string endpoint;  // unparsed; the server parses it
  NodeServer* ns = nullptr;
  // Access modes registered at start; nothing reads them back.
  std::vector<csi::v1::VolumeCapability::AccessMode> cap;
  // Controller capabilities, answered as they are by
  // ControllerGetCapabilities.
  std::vector<csi::v1::ControllerServiceCapability> cscap;

  // Logs "Enabling controller service capability: NAME" for each type, in
  // order, and replaces `cscap` with one capability message per type.
  void AddControllerServiceCapabilities(
      const std::vector<csi::v1::ControllerServiceCapability::RPC::Type>& types);

  // Logs "Enabling volume access mode: NAME" for each mode, in order,
  // replaces `cap` with one access-mode message per mode and returns it.
  std::vector<csi::v1::VolumeCapability::AccessMode> AddVolumeCapabilityAccessModes(
      const std::vector<csi::v1::VolumeCapability::AccessMode::Mode>& modes);

  // Registers CREATE_DELETE_VOLUME and MULTI_NODE_MULTI_WRITER, makes the
  // three handlers, starts the gRPC server on `endpoint` and returns only
  // when serving has ended. Start-up failures (bad endpoint, stale entry
  // that cannot be removed, listen failure) are FATAL.
  void Run();
};

// Logs "Driver: NAME version: VERSION" and returns a new record with the
// plugin's name and version, `nodeID` and `endpoint`. Never fails; the
// record is never freed.
driver* New(std::string nodeID, std::string endpoint);

// A controller capability whose rpc.type is `type`.
csi::v1::ControllerServiceCapability NewControllerServiceCapability(
    csi::v1::ControllerServiceCapability::RPC::Type type);

}  // namespace driver

#endif  // DRIVER_DRIVER_H_
