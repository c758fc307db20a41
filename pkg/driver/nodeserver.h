// The CSI Node service. Every operation answers Unimplemented for now.
#ifndef DRIVER_NODESERVER_H_
#define DRIVER_NODESERVER_H_

#include "pkg/driver/driver.h"
#include "proto/csi/v1/csi.grpc.pb.h"

namespace driver {

class NodeServer : public csi::v1::Node::Service {
 public:
  explicit NodeServer(driver* d) : Driver(d) {}

  driver* Driver;  // not owned
};

NodeServer* NewNodeServer(driver* d);

}  // namespace driver

#endif  // DRIVER_NODESERVER_H_
