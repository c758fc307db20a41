// The CSI Controller service: provisions a volume as a bucket or as a
// prefix of a shared bucket (CreateVolume), removes it with all its objects
// (DeleteVolume), checks a volume's bucket and access modes
// (ValidateVolumeCapabilities) and reports the registered capabilities.
// Every other Controller RPC keeps the generated default: Unimplemented
// with an empty message.
//
// The handler keeps no state: each call builds its own S3 client from its
// request's secrets (provision.h). Checks run in a fixed order, so a request
// with several faults is answered with the message of the first; coded
// failures keep their code, plain ones reach the caller as Unknown.
#ifndef DRIVER_CONTROLLERSERVER_H_
#define DRIVER_CONTROLLERSERVER_H_

#include "pkg/driver/driver.h"
#include "proto/csi/v1/csi.grpc.pb.h"

namespace driver {

class ControllerServer : public csi::v1::Controller::Service {
 public:
  explicit ControllerServer(const Driver* driver) : driver_(driver) {}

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
  const Driver* driver_;  // not owned; only its controller capabilities are read
};

}  // namespace driver

#endif  // DRIVER_CONTROLLERSERVER_H_
