#include "pkg/driver/identityserver.h"

#include "pkg/util/log.h"

namespace driver {

grpc::Status IdentityServer::GetPluginInfo(grpc::ServerContext*, const csi::v1::GetPluginInfoRequest*,
                                           csi::v1::GetPluginInfoResponse* response) {
  V_INFOF(5, "Using default GetPluginInfo");
  if (driver_->name.empty()) return grpc::Status(grpc::StatusCode::UNAVAILABLE, "Driver name not configured");
  if (driver_->version.empty()) return grpc::Status(grpc::StatusCode::UNAVAILABLE, "Driver is missing version");
  response->set_name(driver_->name);
  response->set_vendor_version(driver_->version);
  return grpc::Status::OK;
}

grpc::Status IdentityServer::GetPluginCapabilities(grpc::ServerContext*,
                                                   const csi::v1::GetPluginCapabilitiesRequest*,
                                                   csi::v1::GetPluginCapabilitiesResponse* response) {
  V_INFOF(5, "Using default capabilities");
  response->add_capabilities()->mutable_service()->set_type(csi::v1::PluginCapability::Service::CONTROLLER_SERVICE);
  return grpc::Status::OK;
}

grpc::Status IdentityServer::Probe(grpc::ServerContext*, const csi::v1::ProbeRequest*, csi::v1::ProbeResponse*) {
  return grpc::Status::OK;
}

}  // namespace driver
