// The node's host as the mounters and the node service see it: paths, the
// mount table, bind mounts and unmounts, the processes that serve FUSE
// mounts, the launch of a FUSE tool, and the host's systemd manager.
//
// Everything the node side does to the machine goes through a Host, so that
// its rules (what a publish needs, when an unstage is done) can be tested
// over the in-memory FakeHost (pkg/mounter/testing) as well as over
// SystemHost(), the real machine. Implementations are safe for concurrent
// calls.
#ifndef MOUNTER_HOST_H_
#define MOUNTER_HOST_H_

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "pkg/mounter/systemd.h"
#include "pkg/util/deadline.h"
#include "pkg/util/mount.h"
#include "pkg/util/status.h"

namespace mounter {

// What a caller's path names, looked up without following any link.
enum class PathKind { kMissing, kDirectory, kOther };

// What a tool launch collected.
struct ToolOutput {
  std::string standard_output;
  // The last lines the tool wrote to its standard error (which also goes to
  // the plugin's own), bounded: the reason a tool gives for failing.
  std::string error_tail;
};

class Host {
 public:
  virtual ~Host() = default;

  // Looks `path` (absolute, cleaned) up with no symbolic link followed in
  // any component: a link anywhere fails with ELOOP. A dead FUSE mount as
  // the last component is a directory.
  virtual util::Status Lookup(const std::string& path, PathKind* kind) = 0;
  // Creates `path` and its missing parents with `mode`.
  virtual util::Status MakeDirs(const std::string& path, unsigned mode) = 0;
  // Removes the empty directory `path`; success when it is gone already.
  virtual util::Status RemoveDir(const std::string& path) = 0;

  // The quick mount-point test (util::MountUtil::IsLikelyNotMountPoint).
  virtual util::Status IsLikelyNotMountPoint(const std::string& path, bool* not_mount) = 0;
  // The full mount-point test (util::MountUtil::IsNotMountPoint).
  virtual util::Status IsNotMountPoint(const std::string& path, bool* not_mount) = 0;
  // The topmost mount whose mount point is `path`; empty when none is.
  virtual util::Status MountAt(const std::string& path, std::optional<util::MountInfo>* out) = 0;
  // Bind-mounts `source` onto `target` (both looked up as Lookup does),
  // read-only when `readonly`; a failure leaves nothing mounted on
  // `target`. The error reads "Error running mount --bind SOURCE TARGET:
  // <why>".
  virtual util::Status Bind(const std::string& source, const std::string& target, bool readonly,
                            util::Deadline deadline) = 0;
  // Runs the host's umount on `path` (util::MountUtil::Unmount).
  virtual util::Status Unmount(const std::string& path) = 0;

  // The process that serves the FUSE mount on `path`, with the processes
  // it started, server first; empty when none does. Fails only when the
  // process list cannot be read.
  virtual util::Status FuseServers(const std::string& path, std::vector<pid_t>* out) = 0;
  // Waits until the process `pid` has ended, checking with growing pauses
  // (WaitForProcess) at most until `deadline`; "Timeout waiting for PID N
  // to end" otherwise.
  virtual util::Status WaitForExit(pid_t pid, util::Deadline deadline) = 0;
  // Ends the process `pid` at once (SIGKILL).
  virtual void Kill(pid_t pid) = 0;

  // Runs the tool `command` (found through PATH) with `args` and
  // `extra_env` (NAME=value, the child's alone) until it exits or
  // `deadline` passes (util::RunCommandUntil's errors).
  virtual util::Status RunTool(const std::string& command, const std::vector<std::string>& args,
                               const std::vector<std::string>& extra_env, util::Deadline deadline,
                               ToolOutput* output) = 0;

  // A connection to the host's systemd manager, for one call.
  virtual util::Status ConnectSystemd(std::unique_ptr<SystemdManager>* out) = 0;
};

// The real machine. Lives for the whole process.
Host* SystemHost();

}  // namespace mounter

#endif  // MOUNTER_HOST_H_
