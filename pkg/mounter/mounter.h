// Mounting a volume through a FUSE tool, and taking such mounts down.
//
// A staging call picks a Mounter with New and calls Mount once; each
// mounter builds its tool's arguments and ends with fuseMount (or, for
// quillfs under systemd, with waitForMount directly). Unstaging
// (UnstageVolume) finds the tool's process, the one that serves the FUSE
// connection of the staging path, and waits for it to end after the
// unmount, or stops the volume's systemd unit. Nothing here keeps state
// between calls; every wait ends at the caller's deadline.
#ifndef MOUNTER_MOUNTER_H_
#define MOUNTER_MOUNTER_H_

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "pkg/s3/config.h"
#include "pkg/util/deadline.h"
#include "pkg/util/proc.h"
#include "pkg/util/status.h"

namespace mounter {

// Mounts one volume. A mounter is built for one staging call and dropped
// after it; the mount and the tool's process outlive it.
class Mounter {
 public:
  virtual ~Mounter() = default;
  // Mounts the volume on `target`, an existing directory. Success means that
  // `target` is a mount point of the volume (for quillfs under systemd: the
  // volume's unit already runs for this very target). A failure, also at
  // `deadline`, leaves nothing mounted on `target` and no tool running
  // for it.
  virtual util::Status Mount(const std::string& target, const std::string& volumeID,
                             util::Deadline deadline) = 0;
};

// Picks the mounter named by meta.Mounter: "s3fs", "rclone", and quillfs for every other name (case-sensitive,
// whole-string comparison). Never fails for a name.
util::Status New(const s3::FSMeta& meta, const s3::Config& cfg, std::unique_ptr<Mounter>* out);

// Takes the staging mount of a volume down: a dead FUSE mount on the path is
// unmounted first; then, when a process serves the path (FindFuseMountProcess),
// the path is unmounted and that process, with the processes it started,
// waited for (as FuseUnmount does; an unmount failure is logged and not
// waited on); otherwise the volume's
// systemd unit is stopped (SystemdUnmount), and when systemd cannot be
// asked, FuseUnmount. Fails only when the process list cannot be read, a
// dead mount cannot be unmounted, or systemd refuses the stop.
util::Status UnstageVolume(const std::string& volumeID, const std::string& stagingPath,
                           util::Deadline deadline);

// How long fuseMount waits for the mount to show up.
inline constexpr std::chrono::milliseconds kMountTimeout{10000};

// Runs `command` (found through PATH) with `args`, `extra_env` (NAME=value)
// given to the child alone, and waits for it to exit: the tools detach and
// leave a process serving the mount. On a start failure, a non-zero exit, a
// signal or the deadline the error is
// "Error fuseMount command: CMD\nargs: [a b]\noutput: <standard output>\n
// error: <why>", its outside texts cut to an excerpt. Otherwise answers
// waitForMount(path, kMountTimeout, deadline). On every failure what the
// tool left is taken down (dropFailedMount).
util::Status fuseMount(const std::string& path, const std::string& command,
                       const std::vector<std::string>& args,
                       const std::vector<std::string>& extra_env, util::Deadline deadline);

// After a mount that failed: stops every process that serves `path` and
// unmounts it when a mount (alive or dead) is on it.
void dropFailedMount(const std::string& path);

// Waits until `path` is a mount point: runs the full mount-point test, and
// while it answers "not a mount point" pauses 10 ms. Only the pauses count
// towards `timeout`; then "Timeout waiting for mount". At `deadline`:
// "Deadline of the call passed waiting for mount". An error of the test is
// returned at once.
util::Status waitForMount(const std::string& path, std::chrono::milliseconds timeout,
                          util::Deadline deadline = util::Deadline::Never());

// Runs the host's umount on `path`; the mount utility's error unchanged.
util::Status Unmount(const std::string& path);

// Unmounts `path`, then waits (waitForProcess with 20 checks, at most until
// `deadline`) for the FUSE process that served it. An unmount failure is
// answered at once; a failed or empty process search is logged and answers
// success.
util::Status FuseUnmount(const std::string& path, util::Deadline deadline = util::Deadline::Never());

// The first process, in /proc order, that serves a FUSE connection (holds
// /dev/fuse open) and one of whose command-line arguments equals `path`:
// a shell or an agent that merely names the path is not a mount's server.
// The plugin's own process never matches. *out stays empty when none
// matches. Fails only when the process list cannot be read.
util::Status FindFuseMountProcess(const std::string& path, std::optional<util::Process>* out);

// The raw content of /proc/PID/cmdline: the arguments with NUL bytes
// between them (and usually after the last).
util::Status getCmdLine(pid_t pid, std::string* out);

// The first pause between process checks; it grows by 1.5 with each check.
inline constexpr std::chrono::milliseconds kFirstProcessDelay{100};
// The longest pause between two process checks.
inline constexpr std::chrono::milliseconds kMaxProcessDelay{1000};

// The pause after process check number `backoff` (from 0):
// trunc(first_delay × 1.5^backoff), computed in double precision.
std::chrono::milliseconds processCheckDelay(int backoff, std::chrono::milliseconds first_delay);

// Checks whether `process` still runs (readable, non-empty command line;
// signal 0 accepted) for as long as the first `limit` pauses of
// processCheckDelay(n, first_delay) add up to, checking at least every
// kMaxProcessDelay. When a check finds it gone, the process is waited for
// (collecting it when it is our child) and the answer is success; after
// that time, or at `deadline`, the handle is released and the answer is
// "Timeout waiting for PID N to end". Tests pass a short `first_delay`.
util::Status waitForProcess(util::Process* process, int limit,
                            std::chrono::milliseconds first_delay = kFirstProcessDelay,
                            util::Deadline deadline = util::Deadline::Never());

}  // namespace mounter

#endif  // MOUNTER_MOUNTER_H_
