// The CSI Identity service: the plugin's name and version, its plugin
// capabilities and the probe. Reads only the record's name and version;
// safe for concurrent calls.
#ifndef DRIVER_IDENTITYSERVER_H_
#define DRIVER_IDENTITYSERVER_H_

#include "pkg/driver/driver.h"
#include "proto/csi/v1/csi.grpc.pb.h"

namespace driver {

class IdentityServer : public csi::v1::Identity::Service {
 public:
  explicit IdentityServer(const Driver* driver) : driver_(driver) {}

  // The name and vendor_version of the record; Unavailable "Driver name not
  // configured" or "Driver is missing version" when one is empty.
  grpc::Status GetPluginInfo(grpc::ServerContext* context, const csi::v1::GetPluginInfoRequest* request,
                             csi::v1::GetPluginInfoResponse* response) override;
  // Exactly one capability: the service CONTROLLER_SERVICE.
  grpc::Status GetPluginCapabilities(grpc::ServerContext* context,
                                     const csi::v1::GetPluginCapabilitiesRequest* request,
                                     csi::v1::GetPluginCapabilitiesResponse* response) override;
  // An empty response (ready unset); checks nothing.
  grpc::Status Probe(grpc::ServerContext* context, const csi::v1::ProbeRequest* request,
                     csi::v1::ProbeResponse* response) override;

 private:
  const Driver* driver_;  // not owned
};

}  // namespace driver

#endif  // DRIVER_IDENTITYSERVER_H_
