#include "pkg/driver/plugin.h"

#include <memory>

#include <ctime>

#include "pkg/driver/call_logger.h"
#include "pkg/driver/call_metrics.h"
#include "pkg/driver/controllerserver.h"
#include "pkg/driver/identityserver.h"
#include "pkg/driver/nodeserver.h"
#include "pkg/driver/server.h"
#include "pkg/metrics/http_server.h"
#include "pkg/metrics/metrics.h"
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

}  // namespace

int RunPlugin(Driver* driver, const std::string& metrics_address) {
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
  util::Status status = server->Wait();
  return status.ok() ? 0 : 1;
}

}  // namespace driver
