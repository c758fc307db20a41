// The gRPC server of the plugin: parses the endpoint, replaces a stale unix
// socket, listens, registers the given services with the given interceptors
// in front of them and serves on a task of its own.
//
// Each call runs on a thread of its own (gRPC's synchronous server grows its
// thread pool on demand), so a handler that blocks for minutes delays no
// other call.
#ifndef DRIVER_SERVER_H_
#define DRIVER_SERVER_H_

#include <grpcpp/grpcpp.h>
#include <grpcpp/support/server_interceptor.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "pkg/util/deadline.h"
#include "pkg/util/status.h"

namespace driver {

using InterceptorFactories = std::vector<std::unique_ptr<grpc::experimental::ServerInterceptorFactoryInterface>>;

class GrpcServer {
 public:
  // Starts the serving task and returns at once. The services (not owned,
  // outliving the server) are registered in the order given. A bad
  // endpoint, an entry at the socket path that cannot be removed and a
  // listen failure are FATAL. Called once.
  void Start(const std::string& endpoint, const std::vector<grpc::Service*>& services,
             InterceptorFactories interceptors);

  // Blocks until the serving task has ended. OK when it ended by Stop or
  // ForceStop; the reason when the listener failed for good.
  util::Status Wait();

  // Whether the server is listening (the listening line was logged).
  bool Serving();

  // Graceful stop: no new connections or calls; running calls may finish
  // until `deadline`, after which they are cancelled (their contexts report
  // it). gRPC cannot abandon a handler, so this returns once the running
  // handlers have returned. Only once Serving().
  void Stop(util::Deadline deadline = util::Deadline::Never());
  // Stop with a deadline already passed: running calls are cancelled at once.
  void ForceStop();

  // Blocks until a Stop has begun (new calls are refused) and no call runs
  // any more, or until `deadline`; whether that happened. The server is
  // then done with its calls, even while gRPC still waits for its clients
  // to close their connections.
  bool WaitIdle(util::Deadline deadline);

 private:
  void Serve(const std::string& endpoint, const std::vector<grpc::Service*>& services,
             InterceptorFactories interceptors);
  util::Status AcceptLoop(int listener, grpc::experimental::ExternalConnectionAcceptor* acceptor);

  // Counts the calls that run, from their arrival until their answer has
  // gone (the interceptor of a call lives as long as the call).
  class CallCounter;
  void CallBegins();
  void CallEnds();

  std::mutex mu_;  // guards everything below
  std::condition_variable ended_;
  bool running_ = false;    // the serving task has not ended yet
  util::Status result_;     // of the serving task, once ended
  std::unique_ptr<grpc::Server> server_;
  int listener_ = -1;
  bool tcp_ = false;
  bool stopping_ = false;  // Stop was called: the accept loop's failure is ours

  std::mutex calls_mu_;
  std::condition_variable calls_changed_;
  int active_calls_ = 0;
  bool shutting_down_ = false;
};

}  // namespace driver

#endif  // DRIVER_SERVER_H_
