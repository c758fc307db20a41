// Mounting a volume through a FUSE tool, and taking such mounts down.
//
// A staging call picks a Mounter with New and calls Mount once; each
// mounter builds its tool's arguments and ends with FuseMount (or, for
// quillfs under systemd, with WaitForMount directly). Unstaging
// (UnstageVolume) finds the tool's process, the one that serves the FUSE
// connection of the staging path, and waits for it to end after the
// unmount, or stops the volume's systemd unit. Everything here reaches the
// machine through a Host; nothing keeps state between calls, and every wait
// ends at the caller's deadline.
#ifndef MOUNTER_MOUNTER_H_
#define MOUNTER_MOUNTER_H_

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/mounter/fs_meta.h"
#include "pkg/mounter/host.h"
#include "pkg/mounter/node_settings.h"
#include "pkg/s3/config.h"
#include "pkg/util/deadline.h"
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
  virtual util::Status Mount(const std::string& target, const std::string& volume_id,
                             util::Deadline deadline) = 0;
  // The tool ("quillfs", "s3fs", "rclone"), and how the last Mount ran it:
  // "direct" (a child of the plugin) or "systemd".
  virtual std::string_view tool() const = 0;
  virtual std::string_view mode() const { return "direct"; }
};

// What every mounter holds: the volume, the store settings of the call and
// the host it mounts on.
class FuseMounter : public Mounter {
 public:
  // AWS_ACCESS_KEY_ID=... and AWS_SECRET_ACCESS_KEY=..., the credentials as
  // quillfs and rclone read them from their environment.
  std::vector<std::string> CredentialEnvironment() const;

 protected:
  FuseMounter(const FSMeta& meta, const s3::Config& cfg, Host* host);

  const FSMeta meta_;
  // The store ignores user information in the endpoint; a command line and
  // a log line must not show it, so it is left out here.
  const std::string endpoint_;
  const std::string endpoint_host_;  // host, or host:port
  const std::string region_;  // empty: none given
  const std::string access_key_id_;
  const std::string secret_access_key_;
  Host* const host_;
};

// Picks the mounter that meta.mounter names: "s3fs", "rclone", and quillfs
// for every other name (case-sensitive, whole-string comparison), with the
// node's settings of its tool. Never fails for a name.
util::Status New(const FSMeta& meta, const s3::Config& cfg, Host* host, const NodeSettings& node,
                 std::unique_ptr<Mounter>* out);

// The tool New picks for the mounter name `mounter`: "s3fs", "rclone" or
// "quillfs". Its FUSE mounts have the file-system type "fuse." + the tool.
std::string_view ToolName(std::string_view mounter);

// Whether `fs_type` (as the mount table shows it) may be a FUSE mount of
// `tool`: "fuse.TOOL", or a FUSE mount whose subtype the volume's options
// renamed ("fuse", "fuse.NAME" for a name no tool uses), but not a mount
// of another of the tools nor anything that is not FUSE.
bool IsMountOfTool(std::string_view fs_type, std::string_view tool);

// Takes the staging mount of a volume down, and answers success only once
// nothing is mounted on the path and the tool that served it has ended:
// when a process serves the path, every mount on the path is unmounted and
// that process, with the processes it started, waited for; otherwise the
// volume's systemd unit is stopped and waited for (SystemdUnmount). Then
// whatever is still mounted there (a dead mount, one no known tool serves)
// is unmounted. An unmount that fails is INTERNAL; a server or unit that
// has not ended by `deadline` is UNAVAILABLE, so that the caller tries
// again; a process list that cannot be read is the lister's error.
util::Status UnstageVolume(Host* host, const std::string& volume_id,
                           const std::string& staging_path, util::Deadline deadline);

// Unmounts `path` until it is no mount point any more (mounts may be
// stacked there, alive or dead); INTERNAL when an unmount fails.
util::Status TakeDownMounts(Host* host, const std::string& path);

// How long FuseMount waits for the mount to show up.
inline constexpr std::chrono::milliseconds kMountTimeout{10000};

// Runs `command` (found through PATH) with `args`, `extra_env` (NAME=value)
// given to the child alone, and waits for it to exit: the tools detach and
// leave a process serving the mount. On a start failure, a non-zero exit, a
// signal or the deadline the error is
// "Error fuseMount command: CMD\nargs: [a b]\noutput: <standard output>\n
// error: <why>", its outside texts cut to an excerpt. Otherwise answers
// WaitForMount(path, kMountTimeout, deadline). On every failure what the
// tool left is taken down (DropFailedMount).
util::Status FuseMount(Host* host, const std::string& path, const std::string& command,
                       const std::vector<std::string>& args,
                       const std::vector<std::string>& extra_env, util::Deadline deadline);

// After a mount that failed: stops every process that serves `path` and
// unmounts it when a mount (alive or dead) is on it.
void DropFailedMount(Host* host, const std::string& path);

// Waits until `path` is a mount point: runs the full mount-point test, and
// while it answers "not a mount point" pauses 10 ms. Only the pauses count
// towards `timeout`; then "Timeout waiting for mount". At `deadline`:
// "Deadline of the call passed waiting for mount". An error of the test is
// returned at once.
util::Status WaitForMount(Host* host, const std::string& path, std::chrono::milliseconds timeout,
                          util::Deadline deadline = util::Deadline::Never());

// Unmounts `path`, then waits (at most until `deadline`) for the FUSE
// processes that served it. An unmount failure is answered at once; a failed
// or empty process search is logged and answers success.
util::Status FuseUnmount(Host* host, const std::string& path,
                         util::Deadline deadline = util::Deadline::Never());

// Stops the volume's quillfs service on the host, if it runs, and waits
// until it has ended (at most until `deadline`; then UNAVAILABLE). *exists
// is false exactly when systemd could not be reached or could not list the
// unit (the error says why); otherwise it is true, and the error is the
// stop's. *stopped (when given) tells whether a stop was asked for.
util::Status SystemdUnmount(Host* host, const std::string& volume_id, util::Deadline deadline,
                            bool* exists, bool* stopped = nullptr);

}  // namespace mounter

#endif  // MOUNTER_MOUNTER_H_
