// The process side of serving a mount: finding our mount in the mount
// table, giving up root, and the small privileged helper that can still
// take the mount down afterwards.
//
// Why a helper: unmounting needs CAP_SYS_ADMIN, which the serving process
// must not keep (it is as good as root). Before dropping privileges the
// server forks an UnmountWatcher that stays root but does nothing except
// wait on a pipe: one byte asks it to detach the mount, the pipe's end (the
// server exited or died) makes it detach the mount if it is still there,
// and exit. It checks the device number first, so it never unmounts
// another file system mounted on the same path later. It ignores
// termination signals: a service stop reaches the server, which asks for
// the unmount, uploads its data and exits, and then the watcher ends too.
#ifndef QUILLFS_PROCESS_H_
#define QUILLFS_PROCESS_H_

#include <sys/types.h>

#include <optional>
#include <string>

#include "pkg/util/status.h"

namespace quillfs {

// The device number of the topmost mount on `mountpoint` in
// /proc/self/mountinfo (no stat: that would wait for the FUSE server).
util::Status FindMountDevice(const std::string& mountpoint, dev_t* device);

// Detaches (MNT_DETACH) the mount on `mountpoint` if the topmost mount
// there still has `device`. Needs CAP_SYS_ADMIN.
util::Status UnmountIfOurs(const std::string& mountpoint, dev_t device);

// setgroups (to none), setgid, setuid, in that order, for the ids given.
util::Status DropPrivileges(std::optional<uid_t> uid, std::optional<gid_t> gid);

class UnmountWatcher {
 public:
  // Forks the watcher. Other threads may run: the watcher allocates
  // nothing.
  static util::Status Start(const std::string& mountpoint, dev_t device, UnmountWatcher* out);
  // Asks the watcher to detach the mount now (async-signal-safe).
  void Request() const;
  bool running() const { return fd_ >= 0; }

 private:
  int fd_ = -1;  // write end of the pipe
};

}  // namespace quillfs

#endif  // QUILLFS_PROCESS_H_
