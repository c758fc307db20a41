#include "pkg/driver/server.h"

#include <google/protobuf/descriptor.h>
#include <grpc/support/log.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cassert>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <deque>
#include <thread>

#include "pkg/driver/controllerserver.h"
#include "pkg/driver/endpoint.h"
#include "pkg/driver/identityserver.h"
#include "pkg/driver/nodeserver.h"
#include "pkg/driver/utils.h"
#include "pkg/util/listener.h"
#include "pkg/util/log.h"

namespace driver {

namespace {

// A gRPC service that serves the methods of a generated CSI service class
// `Generated` (whose virtual methods the handler overrides), each through
// logGRPC. Only the methods added here are registered, so calls to other
// methods never reach the call logger.
template <typename Generated>
class loggedService : public grpc::Service {
 public:
  loggedService(std::string service_name, Generated* impl) : service_name_(std::move(service_name)), impl_(impl) {}

  template <typename Request, typename Response>
  void Add(std::string_view method,
           grpc::Status (Generated::*handler)(grpc::ServerContext*, const Request*, Response*)) {
    // gRPC keeps the name's pointer, so the text lives as long as the service.
    const std::string& name = names_.emplace_back(util::Sprintf("/%s/%s", service_name_, method));
    Generated* impl = impl_;
    AddMethod(new grpc::internal::RpcServiceMethod(
        name.c_str(), grpc::internal::RpcMethod::NORMAL_RPC,
        new grpc::internal::RpcMethodHandler<loggedService, Request, Response>(
            [impl, handler, &name](loggedService*, grpc::ServerContext* context, const Request* request,
                                   Response* response) {
              return logGRPC(name, *request, *response,
                             [&] { return (impl->*handler)(context, request, response); });
            },
            this)));
  }

  // Every method the CSI definitions give the service has been added.
  bool Complete() const {
    const auto* service =
        google::protobuf::DescriptorPool::generated_pool()->FindServiceByName(service_name_);
    if (service == nullptr || static_cast<size_t>(service->method_count()) != names_.size()) return false;
    for (int i = 0; i < service->method_count(); ++i) {
      if (names_[i] != util::Sprintf("/%s/%s", service_name_, service->method(i)->name())) return false;
    }
    return true;
  }

 private:
  std::string service_name_;
  Generated* impl_;
  std::deque<std::string> names_;
};

std::unique_ptr<grpc::Service> loggedIdentity(csi::v1::Identity::Service* impl) {
  using S = csi::v1::Identity::Service;
  auto service = std::make_unique<loggedService<S>>("csi.v1.Identity", impl);
  service->Add("GetPluginInfo", &S::GetPluginInfo);
  service->Add("GetPluginCapabilities", &S::GetPluginCapabilities);
  service->Add("Probe", &S::Probe);
  assert(service->Complete());
  return service;
}

std::unique_ptr<grpc::Service> loggedController(csi::v1::Controller::Service* impl) {
  using S = csi::v1::Controller::Service;
  auto service = std::make_unique<loggedService<S>>("csi.v1.Controller", impl);
  service->Add("CreateVolume", &S::CreateVolume);
  service->Add("DeleteVolume", &S::DeleteVolume);
  service->Add("ControllerPublishVolume", &S::ControllerPublishVolume);
  service->Add("ControllerUnpublishVolume", &S::ControllerUnpublishVolume);
  service->Add("ValidateVolumeCapabilities", &S::ValidateVolumeCapabilities);
  service->Add("ListVolumes", &S::ListVolumes);
  service->Add("GetCapacity", &S::GetCapacity);
  service->Add("ControllerGetCapabilities", &S::ControllerGetCapabilities);
  service->Add("CreateSnapshot", &S::CreateSnapshot);
  service->Add("DeleteSnapshot", &S::DeleteSnapshot);
  service->Add("ListSnapshots", &S::ListSnapshots);
  service->Add("ControllerExpandVolume", &S::ControllerExpandVolume);
  service->Add("ControllerGetVolume", &S::ControllerGetVolume);
  assert(service->Complete());
  return service;
}

std::unique_ptr<grpc::Service> loggedNode(csi::v1::Node::Service* impl) {
  using S = csi::v1::Node::Service;
  auto service = std::make_unique<loggedService<S>>("csi.v1.Node", impl);
  service->Add("NodeStageVolume", &S::NodeStageVolume);
  service->Add("NodeUnstageVolume", &S::NodeUnstageVolume);
  service->Add("NodePublishVolume", &S::NodePublishVolume);
  service->Add("NodeUnpublishVolume", &S::NodeUnpublishVolume);
  service->Add("NodeGetVolumeStats", &S::NodeGetVolumeStats);
  service->Add("NodeExpandVolume", &S::NodeExpandVolume);
  service->Add("NodeGetCapabilities", &S::NodeGetCapabilities);
  service->Add("NodeGetInfo", &S::NodeGetInfo);
  assert(service->Complete());
  return service;
}

// gRPC's own diagnostics go through the plugin's logger, so that standard
// error carries only lines of one format.
void forwardGRPCLog(gpr_log_func_args* args) {
  util::log::Severity severity = args->severity == GPR_LOG_SEVERITY_ERROR ? util::log::kError : util::log::kInfo;
  util::log::Default().Log(severity, args->file, args->line, args->message);
}

}  // namespace

nonBlockingGRPCServer* NewNonBlockingGRPCServer() { return new nonBlockingGRPCServer; }

void nonBlockingGRPCServer::Start(const std::string& endpoint, IdentityServer* ids, ControllerServer* cs,
                                  NodeServer* ns) {
  {
    std::lock_guard<std::mutex> lock(wg_mu_);
    ++wg_;
  }
  std::thread([this, endpoint, ids, cs, ns] {
    serve(endpoint, ids, cs, ns);
    std::lock_guard<std::mutex> lock(wg_mu_);
    --wg_;
    wg_cv_.notify_all();
  }).detach();
}

void nonBlockingGRPCServer::Wait() {
  std::unique_lock<std::mutex> lock(wg_mu_);
  wg_cv_.wait(lock, [this] { return wg_ == 0; });
}

void nonBlockingGRPCServer::Stop() {
  closeListener();
  std::lock_guard<std::mutex> lock(mu_);
  server_->Shutdown();
}

void nonBlockingGRPCServer::ForceStop() {
  closeListener();
  std::lock_guard<std::mutex> lock(mu_);
  server_->Shutdown(std::chrono::system_clock::now());
}

void nonBlockingGRPCServer::closeListener() {
  std::lock_guard<std::mutex> lock(mu_);
  // shutdown() wakes the accept loop; the serving task closes the socket.
  if (listener_ >= 0) shutdown(listener_, SHUT_RDWR);
}

void nonBlockingGRPCServer::serve(const std::string& endpoint, IdentityServer* ids, ControllerServer* cs,
                                  NodeServer* ns) {
  std::string scheme, address;
  util::Status status = ParseEndpoint(endpoint, &scheme, &address);
  if (!status.ok()) FATALF("%s", status.message());

  if (scheme == "unix") {
    address = "/" + address;
    if (std::remove(address.c_str()) != 0 && errno != ENOENT) {
      FATALF("Failed to remove %s, error: %s", address, strerror(errno));
    }
  }

  int listener = -1;
  util::listenAddress bound;
  status = util::Listen(scheme, address, &listener, &bound);
  if (!status.ok()) FATALF("Failed to listen: %v", status);

  gpr_set_log_function(forwardGRPCLog);
  grpc::ServerBuilder builder;
  // Connections are accepted by acceptLoop and handed to gRPC.
  std::unique_ptr<grpc::experimental::ExternalConnectionAcceptor> acceptor =
      builder.experimental().AddExternalConnectionAcceptor(
          grpc::ServerBuilder::experimental_type::ExternalConnectionType::FROM_FD,
          grpc::InsecureServerCredentials());
  if (ids != nullptr) services_.push_back(loggedIdentity(ids));
  if (cs != nullptr) services_.push_back(loggedController(cs));
  if (ns != nullptr) services_.push_back(loggedNode(ns));
  for (auto& service : services_) builder.RegisterService(service.get());
  {
    std::lock_guard<std::mutex> lock(mu_);
    server_ = builder.BuildAndStart();
    if (server_ == nullptr) FATALF("Failed to start the gRPC server on %s", endpoint);
    listener_ = listener;
    tcp_ = bound.network == "tcp";
  }

  INFOF("Listening for connections on address: %#v", bound);
  acceptLoop(listener, acceptor.get());

  std::lock_guard<std::mutex> lock(mu_);
  close(listener_);
  listener_ = -1;
}

void nonBlockingGRPCServer::acceptLoop(int listener, grpc::experimental::ExternalConnectionAcceptor* acceptor) {
  for (;;) {
    int conn = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (conn < 0) {
      switch (errno) {
        case EINTR:
        case ECONNABORTED:
        case EPROTO:
          continue;
        case EMFILE:
        case ENFILE:
        case ENOBUFS:
        case ENOMEM:
          // Out of resources for now: try again shortly, as other servers do.
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
          continue;
        default:
          return;  // stopped, or the listener failed for good
      }
    }
    if (tcp_) {
      int on = 1;
      setsockopt(conn, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    }
    grpc::experimental::ExternalConnectionAcceptor::NewConnectionParameters params;
    params.listener_fd = listener;
    params.fd = conn;
    acceptor->HandleNewConnection(&params);
  }
}

}  // namespace driver
