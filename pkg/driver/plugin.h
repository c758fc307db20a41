// The assembly of the plugin: registers the capabilities on the `Driver`
// record, makes the three CSI services around it and serves them, with the
// call log and the call metrics in front, on the record's endpoint until
// serving ends; and, when asked, serves the metrics of the plugin and of
// the node's quillfs mounts (docs/metrics.md).
//
// The services know only the record (driver.h), never this assembly.
#ifndef DRIVER_PLUGIN_H_
#define DRIVER_PLUGIN_H_

#include <string>

#include "pkg/driver/driver.h"

namespace driver {

// Logs "Driver: NAME " and "Version: VERSION ", registers
// CREATE_DELETE_VOLUME and MULTI_NODE_MULTI_WRITER, makes the services and
// serves `driver->endpoint`, and the metrics at /metrics on
// `metrics_address` (a TCP host:port, or unix:PATH) unless it is empty.
// Returns the process's exit status once serving has ended: 0 when it was
// stopped, 1 when the endpoint failed for good. Start-up failures (bad
// endpoint, stale entry that cannot be removed, listen failure, on either
// address) are FATAL.
int RunPlugin(Driver* driver, const std::string& metrics_address = "");

}  // namespace driver

#endif  // DRIVER_PLUGIN_H_
