#include "pkg/driver/controllerserver.h"

#include <map>
#include <string>

#include "pkg/driver/provision.h"
#include "pkg/driver/grpc_status.h"
#include "pkg/driver/volume_context.h"
#include "pkg/driver/volume_id.h"
#include "pkg/util/format.h"
#include "pkg/util/log.h"

namespace driver {
namespace {

using csi::v1::VolumeCapability;

// The one access mode volumes support; fixed here, whatever the driver
// record registered.
constexpr auto kSupportedAccessMode = VolumeCapability::AccessMode::MULTI_NODE_MULTI_WRITER;

grpc::Status InvalidArgument(const char* message) {
  return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, message);
}

template <typename ProtoMap>
Secrets SecretsOf(const ProtoMap& map) {
  return Secrets(map.begin(), map.end());
}

}  // namespace

grpc::Status ControllerServer::CreateVolume(grpc::ServerContext* context, const csi::v1::CreateVolumeRequest* request,
                                            csi::v1::CreateVolumeResponse* response) {
  auto parameter = request->parameters().find(kBucketKey);
  const std::string bucket_parameter =
      parameter == request->parameters().end() ? std::string() : parameter->second;
  const VolumeLocation location = VolumeLocationFromName(request->name(), bucket_parameter);
  const int64_t capacity = request->has_capacity_range() ? request->capacity_range().required_bytes() : 0;

  if (request->name().empty()) return InvalidArgument("Name missing in request");
  if (request->volume_capabilities().empty()) return InvalidArgument("Volume Capabilities missing in request");
  if (request->capacity_range().required_bytes() < 0 || request->capacity_range().limit_bytes() < 0) {
    return InvalidArgument("Capacity range must not be negative");
  }
  if (util::Status status = CheckVolumeLocation(request->name(), location); !status.ok()) {
    return ToGRPCStatus(status);
  }

  V_INFOF(4, "Got a request to create volume %s", location.volume_id);
  if (util::Status status =
          CreateVolumeInStore(stores_, location, SecretsOf(request->secrets()), DeadlineOf(context));
      !status.ok()) {
    return ToGRPCStatus(status);
  }
  V_INFOF(4, "create volume %s", location.volume_id);

  csi::v1::Volume* volume = response->mutable_volume();
  volume->set_volume_id(location.volume_id);
  volume->set_capacity_bytes(capacity);
  auto& volume_context = *volume->mutable_volume_context();
  volume_context = request->parameters();
  volume_context[kCapacityKey] = std::to_string(capacity);
  return grpc::Status::OK;
}

grpc::Status ControllerServer::DeleteVolume(grpc::ServerContext* context, const csi::v1::DeleteVolumeRequest* request,
                                            csi::v1::DeleteVolumeResponse*) {
  const std::string& volume_id = request->volume_id();
  if (volume_id.empty()) return InvalidArgument("Volume ID missing in request");
  std::string bucket, prefix;
  if (util::Status status = ValidateVolumeID(volume_id, &bucket, &prefix); !status.ok()) {
    return ToGRPCStatus(status);
  }
  V_INFOF(4, "Deleting volume %s", volume_id);
  return ToGRPCStatus(
      DeleteVolumeFromStore(stores_, bucket, prefix, SecretsOf(request->secrets()), DeadlineOf(context)));
}

grpc::Status ControllerServer::ValidateVolumeCapabilities(
    grpc::ServerContext* context, const csi::v1::ValidateVolumeCapabilitiesRequest* request,
    csi::v1::ValidateVolumeCapabilitiesResponse* response) {
  const std::string& volume_id = request->volume_id();
  if (volume_id.empty()) return InvalidArgument("Volume ID missing in request");
  if (request->volume_capabilities().empty()) return InvalidArgument("Volume capabilities missing in request");
  std::string bucket, prefix;
  if (util::Status status = ValidateVolumeID(volume_id, &bucket, &prefix); !status.ok()) {
    return ToGRPCStatus(status);
  }

  bool exists = false;
  if (util::Status status =
          VolumeBucketExists(stores_, bucket, SecretsOf(request->secrets()), DeadlineOf(context), &exists);
      !status.ok()) {
    return ToGRPCStatus(status);
  }
  if (!exists) {
    return grpc::Status(grpc::StatusCode::NOT_FOUND,
                        util::Sprintf("bucket of volume with id %s does not exist", util::Excerpt(volume_id)));
  }
  for (const VolumeCapability& capability : request->volume_capabilities()) {
    // A capability without an access mode reads as UNKNOWN and so differs.
    if (capability.access_mode().mode() != kSupportedAccessMode) return grpc::Status::OK;
  }
  response->mutable_confirmed()->add_volume_capabilities()->mutable_access_mode()->set_mode(kSupportedAccessMode);
  return grpc::Status::OK;
}

grpc::Status ControllerServer::ControllerGetCapabilities(grpc::ServerContext*,
                                                         const csi::v1::ControllerGetCapabilitiesRequest*,
                                                         csi::v1::ControllerGetCapabilitiesResponse* response) {
  V_INFOF(5, "Using default ControllerGetCapabilities");
  for (const auto& capability : driver_->controller_capabilities) *response->add_capabilities() = capability;
  return grpc::Status::OK;
}

// Overridden only to give the Unimplemented status a message.
grpc::Status ControllerServer::ControllerExpandVolume(grpc::ServerContext*,
                                                      const csi::v1::ControllerExpandVolumeRequest*,
                                                      csi::v1::ControllerExpandVolumeResponse*) {
  return grpc::Status(grpc::StatusCode::UNIMPLEMENTED, "ControllerExpandVolume is not implemented");
}

}  // namespace driver
