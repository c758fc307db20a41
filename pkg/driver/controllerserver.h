// The CSI Controller service: provisions a volume as a bucket or as a
// prefix of a shared bucket (CreateVolume), removes it with all its objects
// (DeleteVolume), checks a volume's bucket and access modes
// (ValidateVolumeCapabilities) and reports the registered capabilities.
// Every other Controller RPC keeps the generated default: Unimplemented
// with an empty message.
//
// The handler keeps no state: each call opens its own store from its
// request's secrets through the injected factory (provision.h). Every call
// refuses with InvalidArgument a volume id that CreateVolume cannot have
// made (ValidateVolumeID). Checks run in a fixed order, so a request
// with several faults is answered with the message of the first; coded
// failures keep their code, plain ones reach the caller as Unknown.
#ifndef DRIVER_CONTROLLERSERVER_H_
#define DRIVER_CONTROLLERSERVER_H_

#include "pkg/driver/driver.h"
#include "pkg/s3/volume_store.h"
#include "proto/csi/v1/csi.grpc.pb.h"

namespace driver {

class ControllerServer : public csi::v1::Controller::Service {
 public:
  // Neither is owned; both outlive the service.
  ControllerServer(const Driver* driver, s3::VolumeStoreFactory* stores) : driver_(driver), stores_(stores) {}

  grpc::Status CreateVolume(grpc::ServerContext* context, const csi::v1::CreateVolumeRequest* request,
                            csi::v1::CreateVolumeResponse* response) override;
  grpc::Status DeleteVolume(grpc::ServerContext* context, const csi::v1::DeleteVolumeRequest* request,
                            csi::v1::DeleteVolumeResponse* response) override;
  grpc::Status ValidateVolumeCapabilities(grpc::ServerContext* context,
                                          const csi::v1::ValidateVolumeCapabilitiesRequest* request,
                                          csi::v1::ValidateVolumeCapabilitiesResponse* response) override;
  grpc::Status ControllerGetCapabilities(grpc::ServerContext* context,
                                         const csi::v1::ControllerGetCapabilitiesRequest* request,
                                         csi::v1::ControllerGetCapabilitiesResponse* response) override;
  grpc::Status ControllerExpandVolume(grpc::ServerContext* context,
                                      const csi::v1::ControllerExpandVolumeRequest* request,
                                      csi::v1::ControllerExpandVolumeResponse* response) override;

 private:
  const Driver* driver_;  // only its controller capabilities are read
  s3::VolumeStoreFactory* stores_;
};

}  // namespace driver

#endif  // DRIVER_CONTROLLERSERVER_H_
