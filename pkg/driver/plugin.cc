#include "pkg/driver/plugin.h"

#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <thread>

#include "pkg/driver/call_logger.h"
#include "pkg/driver/call_metrics.h"
#include "pkg/driver/controllerserver.h"
#include "pkg/driver/direct_servers.h"
#include "pkg/driver/identityserver.h"
#include "pkg/driver/nodeserver.h"
#include "pkg/driver/server.h"
#include "pkg/metrics/http_server.h"
#include "pkg/metrics/metrics.h"
#include "pkg/mounter/host.h"
#include "pkg/mounter/node_metrics.h"
#include "pkg/mounter/quillfs_metrics.h"
#include "pkg/mounter/systemd.h"
#include "pkg/s3/client.h"
#include "pkg/util/log.h"

namespace driver {
namespace {

// Tells the operator at start, not only at the first staging, which mode
// quillfs volumes get here: a node whose systemd cannot be reached mounts
// them in this process, and they end when it ends (an upgrade, a crash).
// Staging connects the same way, so the answer holds until the host's
// systemd or its sockets change.
void LogQuillfsMode() {
  std::unique_ptr<mounter::SystemdConnection> conn;
  util::Status status = mounter::SystemdConnection::Connect(&conn);
  if (status.ok()) {
    INFOF("quillfs volumes mount in systemd mode: their mounts survive a restart of this plugin");
  } else {
    constexpr char kDirect[] =
        "quillfs volumes mount in direct mode, no systemd is reachable (%v): their mounts end when this plugin stops";
    WARNINGF(kDirect, status);
  }
}

// Serves the plugin's own series and those of the node's quillfs mounts.
void ServeMetrics(const std::string& address) {
  metrics::Registry& registry = metrics::DefaultRegistry();
  registry.AddGauge("s3csi_build_info", "The plugin's version; always 1.", {"version"})
      ->With({kVendorVersion})
      ->Set(1);
  registry
      .AddGauge("s3csi_start_time_seconds",
                "When this plugin process started, in seconds since the epoch: its own "
                "counters count from then (the quillfs series count from their mount's start).")
      ->With()
      ->Set(static_cast<int64_t>(std::time(nullptr)));
  mounter::NodeMetrics::Get();  // its series exist before the first staging
  std::unique_ptr<metrics::HttpServer> server;
  util::Status status = metrics::HttpServer::Start(
      address,
      [&registry] {
        // The mounts first: reading them counts its failures into ours.
        std::string mounts;
        mounter::CollectQuillfsMetrics(mounter::kMetricsDirInside, &mounts);
        std::string text;
        registry.Write(&text);
        return text + mounts;
      },
      &server);
  if (!status.ok()) FATALF("Failed to serve metrics: %v", status);
  INFOF("Serving metrics on %s", server->address());
  server.release();  // serves until the process ends
}

// What ends serving first: a stop signal, or the endpoint failing.
class StopReason {
 public:
  void Signal(int number) {
    std::lock_guard<std::mutex> lock(mu_);
    if (!ended_) signal_ = number;
    ended_ = true;
    changed_.notify_all();
  }
  void Failed(util::Status failure) {
    std::lock_guard<std::mutex> lock(mu_);
    if (!ended_) failure_ = std::move(failure);
    ended_ = true;
    changed_.notify_all();
  }
  // Blocks until either has happened; the failure, or OK after a signal.
  util::Status Wait() {
    std::unique_lock<std::mutex> lock(mu_);
    changed_.wait(lock, [this] { return ended_; });
    return failure_;
  }
  int signal() {
    std::lock_guard<std::mutex> lock(mu_);
    return signal_;
  }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  bool ended_ = false;
  int signal_ = 0;
  util::Status failure_;
};

// Stops taking calls and lets those in flight finish until `calls_done`,
// after which gRPC cancels them. A handler that ignores its cancellation
// is not waited for beyond that, nor are clients that keep their idle
// connections open: the process ends around them.
void DrainCalls(GrpcServer* server, util::Deadline calls_done) {
  std::thread([server, calls_done] { server->Stop(calls_done); }).detach();
  if (!server->WaitIdle(util::Deadline::At(calls_done.when() + kHandlerSlack))) {
    WARNINGF("Calls still run after the stop's grace; the plugin ends without them");
  }
}

}  // namespace

int RunPlugin(Driver* driver, const std::string& metrics_address) {
  // Every thread started from here on inherits the blocked stop signals, so
  // that only the waiter below takes them (also as PID 1 of a container,
  // where a signal without a handler would be ignored). Child processes get
  // a clean signal state (util::RunCommand).
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  // FUSE servers detach from the tools that launch them; as their
  // subreaper the plugin still finds them when it stops. Unstaging collects
  // each as it ends.
  if (prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) WARNINGF("Cannot become the subreaper of the FUSE servers: %s", strerror(errno));

  INFOF("Driver: %v ", kDriverName);
  INFOF("Version: %v ", kVendorVersion);
  driver->AddControllerServiceCapabilities({csi::v1::ControllerServiceCapability::RPC::CREATE_DELETE_VOLUME});
  driver->AddVolumeCapabilityAccessModes({csi::v1::VolumeCapability::AccessMode::MULTI_NODE_MULTI_WRITER});
  LogQuillfsMode();
  if (!metrics_address.empty()) ServeMetrics(metrics_address);

  // The services and the server live until the process ends: a handler
  // that gRPC could not cancel may still run when serving has ended.
  auto* identity = new IdentityServer(driver);
  auto* node = NewNodeServer(driver);
  auto* controller = new ControllerServer(driver, new s3::ClientFactory);
  auto* server = new GrpcServer;
  InterceptorFactories interceptors;
  interceptors.push_back(std::make_unique<CallLoggerFactory>());
  interceptors.push_back(std::make_unique<CallMetricsFactory>());
  server->Start(driver->endpoint, {identity, controller, node}, std::move(interceptors));

  auto* reason = new StopReason;
  std::thread([stop_signals, reason] {
    int number = 0;
    if (sigwait(&stop_signals, &number) == 0) reason->Signal(number);
  }).detach();
  std::thread([server, reason] {
    util::Status served = server->Wait();
    // Ended without a stop: the endpoint failed for good.
    reason->Failed(served.ok() ? util::Status::Error("serving ended") : served);
  }).detach();

  util::Status failure = reason->Wait();
  const auto start = util::Deadline::Clock::now();
  if (failure.ok()) {
    INFOF("Received signal %d: no new calls are taken, those in flight may finish", reason->signal());
  } else {
    ERRORF("The plugin stops, its endpoint failed: %v", failure);
  }
  DrainCalls(server, util::Deadline::At(start + kCallsGrace));

  std::vector<pid_t> servers;
  if (util::Status s = FindDirectServers(mounter::SystemHost(), &servers); !s.ok()) {
    WARNINGF("Cannot look for the FUSE servers of this plugin: %v", s);
  }
  StopDirectServers(mounter::SystemHost(), servers, util::Deadline::At(start + kStopGrace));
  INFOF("Stopped");
  return failure.ok() ? 0 : 1;
}

}  // namespace driver
