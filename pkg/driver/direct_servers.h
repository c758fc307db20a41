// The FUSE servers this plugin started itself (direct mode, not under the
// host's systemd): in a container they end with the plugin, so a stop of
// the plugin first has them upload what they hold. The plugin is the
// subreaper of what it starts (RunPlugin), so a server that detached from
// its launcher is still a descendant of the plugin.
#ifndef DRIVER_DIRECT_SERVERS_H_
#define DRIVER_DIRECT_SERVERS_H_

#include <sys/types.h>

#include <string>
#include <vector>

#include "pkg/mounter/host.h"
#include "pkg/util/deadline.h"
#include "pkg/util/status.h"

namespace driver {

// The servers of the FUSE mounts in `mountinfo` (this process's mount
// table) that descend from this process. Servers that systemd runs for the
// host, and FUSE tools that others started, are never among them.
util::Status FindDirectServers(mounter::Host* host, std::vector<pid_t>* out,
                               const std::string& mountinfo = "/proc/self/mountinfo");

// Sends each of `servers` SIGTERM, on which a FUSE tool takes its mount
// away and uploads what it still holds, and waits until every one has
// ended or `deadline` has passed. Logs what it asks and what did not end.
void StopDirectServers(mounter::Host* host, const std::vector<pid_t>& servers, util::Deadline deadline);

}  // namespace driver

#endif  // DRIVER_DIRECT_SERVERS_H_
