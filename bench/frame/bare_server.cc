// The reference for the frame benchmark: a plain gRPC synchronous server
// with the same CSI definitions and the same Identity answers as the plugin,
// but no call logger and nothing else.
//
//   frame_bare_server /path/to/socket
#include <grpcpp/grpcpp.h>
#include <unistd.h>

#include <cstdio>
#include <memory>

#include "proto/csi/v1/csi.grpc.pb.h"

namespace {

class bareIdentity : public csi::v1::Identity::Service {
  grpc::Status GetPluginInfo(grpc::ServerContext*, const csi::v1::GetPluginInfoRequest*,
                             csi::v1::GetPluginInfoResponse* response) override {
    response->set_name("io.kelvra.s3.csi");
    response->set_vendor_version("v1.34.7");
    return grpc::Status::OK;
  }
  grpc::Status Probe(grpc::ServerContext*, const csi::v1::ProbeRequest*, csi::v1::ProbeResponse*) override {
    return grpc::Status::OK;
  }
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: %s SOCKET\n", argv[0]);
    return 2;
  }
  unlink(argv[1]);
  bareIdentity identity;
  csi::v1::Controller::Service controller;
  csi::v1::Node::Service node;
  grpc::ServerBuilder builder;
  builder.AddListeningPort(std::string("unix:") + argv[1], grpc::InsecureServerCredentials());
  builder.RegisterService(&identity);
  builder.RegisterService(&controller);
  builder.RegisterService(&node);
  std::unique_ptr<grpc::Server> server = builder.BuildAndStart();
  if (server == nullptr) return 1;
  server->Wait();
  return 0;
}
