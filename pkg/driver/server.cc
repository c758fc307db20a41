#include "pkg/driver/server.h"

#include <grpc/support/log.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

#include "pkg/rpc/endpoint.h"
#include "pkg/util/listener.h"
#include "pkg/util/log.h"

namespace driver {
namespace {

// gRPC's own diagnostics go through the plugin's logger, so that standard
// error carries only lines of one format.
void ForwardGrpcLog(gpr_log_func_args* args) {
  util::log::Severity severity = args->severity == GPR_LOG_SEVERITY_ERROR ? util::log::kError : util::log::kInfo;
  util::log::Default().Log(severity, args->file, args->line, args->message);
}

}  // namespace

class GrpcServer::CallCounter : public grpc::experimental::ServerInterceptorFactoryInterface {
 public:
  explicit CallCounter(GrpcServer* server) : server_(server) {}

  grpc::experimental::Interceptor* CreateServerInterceptor(grpc::experimental::ServerRpcInfo*) override {
    server_->CallBegins();
    return new Call(server_);
  }

 private:
  class Call : public grpc::experimental::Interceptor {
   public:
    explicit Call(GrpcServer* server) : server_(server) {}
    ~Call() override { server_->CallEnds(); }
    void Intercept(grpc::experimental::InterceptorBatchMethods* methods) override { methods->Proceed(); }

   private:
    GrpcServer* server_;
  };

  GrpcServer* server_;
};

void GrpcServer::CallBegins() {
  std::lock_guard<std::mutex> lock(calls_mu_);
  ++active_calls_;
}

void GrpcServer::CallEnds() {
  std::lock_guard<std::mutex> lock(calls_mu_);
  --active_calls_;
  calls_changed_.notify_all();
}

bool GrpcServer::WaitIdle(util::Deadline deadline) {
  std::unique_lock<std::mutex> lock(calls_mu_);
  return calls_changed_.wait_until(lock, deadline.when(),
                                   [this] { return shutting_down_ && active_calls_ == 0; });
}

void GrpcServer::Start(const std::string& endpoint, const std::vector<grpc::Service*>& services,
                       InterceptorFactories interceptors) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    running_ = true;
  }
  std::thread([this, endpoint, services, interceptors = std::move(interceptors)]() mutable {
    Serve(endpoint, services, std::move(interceptors));
  }).detach();
}

util::Status GrpcServer::Wait() {
  std::unique_lock<std::mutex> lock(mu_);
  ended_.wait(lock, [this] { return !running_; });
  return result_;
}

bool GrpcServer::Serving() {
  std::lock_guard<std::mutex> lock(mu_);
  return server_ != nullptr && running_;
}

void GrpcServer::Stop(util::Deadline deadline) {
  grpc::Server* server = nullptr;
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopping_ = true;
    // shutdown() wakes the accept loop; the serving task closes the socket.
    if (listener_ >= 0) shutdown(listener_, SHUT_RDWR);
    server = server_.get();
  }
  {
    std::lock_guard<std::mutex> lock(calls_mu_);
    shutting_down_ = true;
    calls_changed_.notify_all();
  }
  if (server == nullptr) return;  // the serving task sees stopping_ and ends
  if (deadline.never()) {
    server->Shutdown();
  } else {
    server->Shutdown(deadline.when());
  }
}

void GrpcServer::ForceStop() { Stop(util::Deadline::At(util::Deadline::Clock::now())); }

void GrpcServer::Serve(const std::string& endpoint, const std::vector<grpc::Service*>& services,
                       InterceptorFactories interceptors) {
  std::string scheme, address;
  util::Status status = rpc::ParseEndpoint(endpoint, &scheme, &address);
  if (!status.ok()) FATALF("%s", status.message());

  if (scheme == "unix") {
    address = "/" + address;
    if (std::remove(address.c_str()) != 0 && errno != ENOENT) {
      FATALF("Failed to remove %s, error: %s", address, strerror(errno));
    }
  }

  int listener = -1;
  util::ListenAddress bound;
  status = util::Listen(scheme, address, &listener, &bound);
  if (!status.ok()) FATALF("Failed to listen: %v", status);

  gpr_set_log_function(ForwardGrpcLog);
  grpc::ServerBuilder builder;
  // Connections are accepted by AcceptLoop and handed to gRPC.
  std::unique_ptr<grpc::experimental::ExternalConnectionAcceptor> acceptor =
      builder.experimental().AddExternalConnectionAcceptor(
          grpc::ServerBuilder::experimental_type::ExternalConnectionType::FROM_FD,
          grpc::InsecureServerCredentials());
  for (grpc::Service* service : services) builder.RegisterService(service);
  interceptors.insert(interceptors.begin(), std::make_unique<CallCounter>(this));
  builder.experimental().SetInterceptorCreators(std::move(interceptors));
  bool stopped_early = false;
  {
    std::lock_guard<std::mutex> lock(mu_);
    server_ = builder.BuildAndStart();
    if (server_ == nullptr) FATALF("Failed to start the gRPC server on %s", endpoint);
    listener_ = listener;
    tcp_ = bound.network == "tcp";
    stopped_early = stopping_;
  }

  if (!stopped_early) {
    INFOF("Listening for connections on address: %#v", bound);
    status = AcceptLoop(listener, acceptor.get());
  }

  std::lock_guard<std::mutex> lock(mu_);
  close(listener_);
  listener_ = -1;
  result_ = stopping_ ? util::Status::OK() : status;
  running_ = false;
  ended_.notify_all();
}

util::Status GrpcServer::AcceptLoop(int listener, grpc::experimental::ExternalConnectionAcceptor* acceptor) {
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
        default: {
          // Stopped (Stop shut the listener down), or the listener failed
          // for good.
          util::Status failed = util::Status::FromErrno(errno, "accept");
          std::lock_guard<std::mutex> lock(mu_);
          if (stopping_) return util::Status::OK();
          ERRORF("The endpoint stops serving: %v", failed);
          return failed;
        }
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
