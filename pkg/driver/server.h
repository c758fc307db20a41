// The gRPC server of the plugin: parses the endpoint, replaces a stale unix
// socket, listens, registers the CSI services with the call logger in front
// of every method and serves on a task of its own.
//
// Each call runs on a thread of its own (gRPC's synchronous server grows its
// thread pool on demand), so a handler that blocks for minutes delays no
// other call.
#ifndef DRIVER_SERVER_H_
#define DRIVER_SERVER_H_

#include <grpcpp/grpcpp.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace driver {

class IdentityServer;
class ControllerServer;
class NodeServer;

class nonBlockingGRPCServer {
 public:
  // Starts the serving task and returns at once. Handlers may be null; only
  // the services given are registered, in the order Identity, Controller,
  // Node. A bad endpoint, an entry at the socket path that cannot be
  // removed and a listen failure are FATAL. Called once.
  void Start(const std::string& endpoint, IdentityServer* ids, ControllerServer* cs, NodeServer* ns);

  // Blocks until the serving task has ended.
  void Wait();

  // Graceful stop: no new connections or calls; running calls finish.
  // Blocks until they have. Only after the listening line was logged.
  void Stop();
  // Immediate stop: the listener and every connection are closed and
  // running calls cancelled (their contexts report it). gRPC cannot abandon
  // a handler, so this returns once the running handlers have returned.
  void ForceStop();

 private:
  void serve(const std::string& endpoint, IdentityServer* ids, ControllerServer* cs, NodeServer* ns);
  void acceptLoop(int listener, grpc::experimental::ExternalConnectionAcceptor* acceptor);
  void closeListener();

  // Wait group of the serving task.
  std::mutex wg_mu_;
  std::condition_variable wg_cv_;
  int wg_ = 0;

  // The registered services, which must outlive the server.
  std::vector<std::unique_ptr<grpc::Service>> services_;
  std::mutex mu_;  // guards server_ and listener_ against Stop/ForceStop
  std::unique_ptr<grpc::Server> server_;
  int listener_ = -1;
  bool tcp_ = false;
};

nonBlockingGRPCServer* NewNonBlockingGRPCServer();

}  // namespace driver

#endif  // DRIVER_SERVER_H_
