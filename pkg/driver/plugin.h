// The assembly of the plugin: registers the capabilities on the `Driver`
// record, makes the three CSI services around it and serves them, with the
// call log in front, on the record's endpoint until serving ends.
//
// The services know only the record (driver.h), never this assembly.
#ifndef DRIVER_PLUGIN_H_
#define DRIVER_PLUGIN_H_

#include "pkg/driver/driver.h"

namespace driver {

// Logs "Driver: NAME " and "Version: VERSION ", registers
// CREATE_DELETE_VOLUME and MULTI_NODE_MULTI_WRITER, makes the services and
// serves `driver->endpoint`. Returns the process's exit status once serving
// has ended: 0 when it was stopped, 1 when the endpoint failed for good.
// Start-up failures (bad endpoint, stale entry that cannot be removed,
// listen failure) are FATAL.
int RunPlugin(Driver* driver);

}  // namespace driver

#endif  // DRIVER_PLUGIN_H_
