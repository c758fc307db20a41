// The assembly of the plugin: registers the capabilities on the `Driver`
// record, makes the three CSI services around it and serves them, with the
// call log and the call metrics in front, on the record's endpoint until
// serving ends; and, when asked, serves the metrics of the plugin and of
// the node's quillfs mounts (docs/metrics.md).
//
// The services know only the record (driver.h), never this assembly.
#ifndef DRIVER_PLUGIN_H_
#define DRIVER_PLUGIN_H_

#include <chrono>
#include <string>

#include "pkg/driver/driver.h"

namespace driver {

// How long a stop lets the calls in flight run, and how long it waits in
// all, from the signal, before the process ends: within the 30 s that
// Kubernetes gives a pod by default before it kills it. A handler that does
// not heed its cancellation is given kHandlerSlack more.
inline constexpr std::chrono::seconds kCallsGrace{10};
inline constexpr std::chrono::seconds kStopGrace{25};
inline constexpr std::chrono::seconds kHandlerSlack{2};

// Logs "Driver: NAME " and "Version: VERSION ", registers
// CREATE_DELETE_VOLUME and MULTI_NODE_MULTI_WRITER, makes the services and
// serves `driver->endpoint`, and the metrics at /metrics on
// `metrics_address` (a TCP host:port, or unix:PATH) unless it is empty,
// until SIGTERM or SIGINT, or until the endpoint fails for good. Then: no
// new calls are taken, those in flight may finish (kCallsGrace), and the
// FUSE servers this plugin started itself (direct mode) are told to upload
// what they hold and waited for (kStopGrace). Returns the process's exit
// status: 0 after a signal, 1 when the endpoint failed. Start-up failures
// (bad endpoint, stale entry that cannot be removed, listen failure, on
// either address) are FATAL. Call from the main thread before any other
// thread exists.
int RunPlugin(Driver* driver, const std::string& metrics_address = "");

}  // namespace driver

#endif  // DRIVER_PLUGIN_H_
