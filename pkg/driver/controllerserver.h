// The CSI Controller service. Every operation answers Unimplemented for now.
#ifndef DRIVER_CONTROLLERSERVER_H_
#define DRIVER_CONTROLLERSERVER_H_

#include "pkg/driver/driver.h"
#include "proto/csi/v1/csi.grpc.pb.h"

namespace driver {

class ControllerServer : public csi::v1::Controller::Service {
 public:
  explicit ControllerServer(driver* d) : Driver(d) {}

  driver* Driver;  // not owned
};

ControllerServer* NewControllerServer(driver* d);

}  // namespace driver

#endif  // DRIVER_CONTROLLERSERVER_H_
