#include "pkg/driver/direct_servers.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "pkg/util/format.h"
#include "pkg/util/log.h"
#include "pkg/util/mount.h"
#include "pkg/util/proc.h"

namespace driver {

util::Status FindDirectServers(mounter::Host* host, std::vector<pid_t>* out, const std::string& mountinfo) {
  out->clear();
  const std::vector<pid_t> ours = util::ProcessTree(getpid());
  std::vector<util::MountInfo> mounts;
  if (util::Status s = util::ReadMountInfo(&mounts, mountinfo); !s.ok()) return s;
  for (const util::MountInfo& mount : mounts) {
    if (!mount.fs_type.starts_with("fuse.") && mount.fs_type != "fuse") continue;
    std::vector<pid_t> tree;
    if (util::Status s = host->FuseServers(mount.mount_point, &tree); !s.ok()) return s;
    if (tree.empty() || std::find(out->begin(), out->end(), tree.front()) != out->end()) continue;
    if (std::find(ours.begin(), ours.end(), tree.front()) != ours.end()) out->push_back(tree.front());
  }
  return util::Status::OK();
}

void StopDirectServers(mounter::Host* host, const std::vector<pid_t>& servers, util::Deadline deadline) {
  for (pid_t pid : servers) {
    INFOF("Asking the FUSE server %d to upload what it holds and end", pid);
    if (kill(pid, SIGTERM) != 0 && errno != ESRCH) {
      WARNINGF("Cannot signal the FUSE server %d: %s", pid, strerror(errno));
    }
  }
  for (pid_t pid : servers) {
    if (util::Status s = host->WaitForExit(pid, deadline); !s.ok()) {
      WARNINGF("The FUSE server %d has not ended; what it still held may be lost: %v", pid, s);
    }
  }
}

}  // namespace driver
