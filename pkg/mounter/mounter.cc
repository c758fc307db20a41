#include "pkg/mounter/mounter.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <string_view>
#include <thread>

#include "pkg/mounter/quillfs.h"
#include "pkg/mounter/rclone.h"
#include "pkg/mounter/s3fs.h"
#include "pkg/mounter/systemd.h"
#include "pkg/s3/config.h"
#include "pkg/util/exec.h"
#include "pkg/util/format.h"
#include "pkg/util/log.h"
#include "pkg/util/mount.h"

namespace mounter {
namespace {

constexpr std::chrono::milliseconds kMountPollInterval{10};
constexpr int kFuseUnmountChecks = 20;
// The device every FUSE server reads its requests from.
constexpr char kFuseDevice[] = "/dev/fuse";
// How much of a tool's argument list and output a failure message quotes.
constexpr size_t kLaunchExcerptBytes = 2048;

// The mounters by name; a name not listed selects quillfs.
struct MounterKind {
  std::string_view name;
  std::unique_ptr<Mounter> (*make)(const s3::FSMeta& meta, const s3::Config& cfg);
};
constexpr MounterKind kMounters[] = {
    {"s3fs", &newS3fsMounter},
    {"rclone", &newRcloneMounter},
    {"quillfs", &newQuillFSMounter},
};
constexpr const MounterKind& kDefaultMounter = kMounters[2];

// Whether one NUL-separated argument of `cmdline` equals `path`. A plain
// substring test would also match a longer path that begins with `path`
// (/staging/pv10 for /staging/pv1) or text across two arguments.
bool HasArgument(std::string_view cmdline, std::string_view path) {
  while (!cmdline.empty()) {
    size_t end = cmdline.find('\0');
    if (cmdline.substr(0, end) == path) return true;
    if (end == std::string_view::npos) break;
    cmdline.remove_prefix(end + 1);
  }
  return false;
}

// Whether `process` still looks like the running FUSE process; logs why not.
bool StillRuns(const util::Process& process) {
  std::string cmdline;
  if (util::Status s = getCmdLine(process.pid(), &cmdline); !s.ok()) {
    WARNINGF("Error checking cmdline of PID %v, assuming it is dead: %s", process.pid(), s);
    return false;
  }
  if (cmdline.empty()) {
    // The kernel shows an empty command line for a process that has ended
    // but has not been collected yet.
    WARNINGF("Fuse process seems dead, returning");
    return false;
  }
  if (util::Status s = process.Signal(0); !s.ok()) {
    WARNINGF("Fuse process does not seem active or we are unprivileged: %s", s);
    return false;
  }
  return true;
}

}  // namespace

util::Status New(const s3::FSMeta& meta, const s3::Config& cfg, std::unique_ptr<Mounter>* out) {
  const std::string& name = meta.Mounter;
  const MounterKind* kind = &kDefaultMounter;
  for (const MounterKind& candidate : kMounters) {
    if (candidate.name == name) kind = &candidate;
  }
  *out = kind->make(meta, cfg);
  return util::Status::OK();
}

util::Status fuseMount(const std::string& path, const std::string& command,
                       const std::vector<std::string>& args,
                       const std::vector<std::string>& extra_env, util::Deadline deadline) {
  V_INFOF(3, "Mounting fuse with command: %s and args: %s", command, args);
  std::string output;
  util::Status run = util::RunCommandUntil(command, args, extra_env, deadline, &output);
  if (!run.ok()) {
    dropFailedMount(path);
    return util::Errorf("Error fuseMount command: %s\nargs: %s\noutput: %s\nerror: %v", command,
                        util::Excerpt(util::Sprintf("%s", args), kLaunchExcerptBytes),
                        util::Excerpt(output, kLaunchExcerptBytes), run);
  }
  util::Status mounted = waitForMount(path, kMountTimeout, deadline);
  if (!mounted.ok()) dropFailedMount(path);
  return mounted;
}

void dropFailedMount(const std::string& path) {
  // A tool may serve one mount with several processes; a server that
  // cannot be killed ends the search after a few rounds.
  for (int round = 0; round < 4; ++round) {
    std::optional<util::Process> server;
    if (!FindFuseMountProcess(path, &server).ok() || !server) break;
    WARNINGF("Stopping PID %v, which serves %s after its mount failed", server->pid(), path);
    // The mount never served anything: nothing of it needs to be saved.
    (void)server->Signal(SIGKILL);
    (void)waitForProcess(&*server, kFuseUnmountChecks, std::chrono::milliseconds(10));
  }
  bool not_mount = true;
  util::Status test = util::MountUtil().IsNotMountPoint(path, &not_mount);
  if ((test.ok() && !not_mount) || util::IsCorruptedMount(test)) {
    if (util::Status s = Unmount(path); !s.ok()) ERRORF("%v", s);
  }
}

util::Status waitForMount(const std::string& path, std::chrono::milliseconds timeout,
                          util::Deadline deadline) {
  util::MountUtil mount_util;
  std::chrono::milliseconds elapsed{0};
  for (;;) {
    bool not_mount = true;
    if (util::Status s = mount_util.IsNotMountPoint(path, &not_mount); !s.ok()) return s;
    if (!not_mount) return util::Status::OK();
    if (deadline.expired()) {
      return util::Status::WithCode(util::Code::kDeadlineExceeded,
                                    "Deadline of the call passed waiting for mount");
    }
    std::this_thread::sleep_for(kMountPollInterval);
    elapsed += kMountPollInterval;
    if (elapsed >= timeout) return util::Status::Error("Timeout waiting for mount");
  }
}

util::Status Unmount(const std::string& path) { return util::MountUtil().Unmount(path); }

util::Status UnstageVolume(const std::string& volumeID, const std::string& stagingPath,
                           util::Deadline deadline) {
  // A mount whose tool has ended answers every test with an error and
  // has no process to search for: take it down first.
  bool not_mount = true;
  util::Status test = util::MountUtil().IsLikelyNotMountPoint(stagingPath, &not_mount);
  if (util::IsCorruptedMount(test)) {
    WARNINGF("Staging path %s is a dead mount, unmounting it", stagingPath);
    if (util::Status s = Unmount(stagingPath); !s.ok()) return s;
  }
  std::optional<util::Process> process;
  if (util::Status s = FindFuseMountProcess(stagingPath, &process); !s.ok()) return s;
  if (process) {
    // The server found before the unmount, and the helpers it started (the
    // quillfs unmount watcher), are the processes to wait for: after the
    // unmount, a server that still uploads may have let go of its
    // connection, and its helpers are no longer its children.
    const std::vector<pid_t> tool = util::ProcessTree(process->pid());
    if (util::Status s = Unmount(stagingPath); !s.ok()) {
      ERRORF("%v", s);
      return util::Status::OK();
    }
    for (pid_t pid : tool) {
      util::Process member(pid);
      INFOF("Found fuse pid %v of mount %s, checking if it still runs", pid, stagingPath);
      (void)waitForProcess(&member, kFuseUnmountChecks, kFirstProcessDelay, deadline);
    }
    return util::Status::OK();
  }
  bool exists = false;
  util::Status s = SystemdUnmount(volumeID, &exists);
  if (exists) return s;
  // systemd could not be asked: the tool may run as our child after all.
  (void)FuseUnmount(stagingPath, deadline);
  return util::Status::OK();
}

util::Status FuseUnmount(const std::string& path, util::Deadline deadline) {
  if (util::Status s = Unmount(path); !s.ok()) return s;
  std::optional<util::Process> process;
  if (util::Status s = FindFuseMountProcess(path, &process); !s.ok()) {
    ERRORF("Error getting PID of fuse mount: %s", s);
    return util::Status::OK();
  }
  if (!process) {
    WARNINGF("Unable to find PID of fuse mount %s, it must have finished already", path);
    return util::Status::OK();
  }
  INFOF("Found fuse pid %v of mount %s, checking if it still runs", process->pid(), path);
  return waitForProcess(&*process, kFuseUnmountChecks, kFirstProcessDelay, deadline);
}

util::Status FindFuseMountProcess(const std::string& path, std::optional<util::Process>* out) {
  out->reset();
  std::vector<pid_t> pids;
  if (util::Status s = util::ListProcesses(&pids); !s.ok()) return s;
  const pid_t self = getpid();
  for (pid_t pid : pids) {
    if (pid == self) continue;
    std::string cmdline;
    if (util::Status s = getCmdLine(pid, &cmdline); !s.ok()) {
      ERRORF("Unable to get cmdline of PID %v: %s", pid, s);
      continue;
    }
    if (HasArgument(cmdline, path) && util::HoldsOpen(pid, kFuseDevice)) {
      INFOF("Found matching pid %v on path %s", pid, path);
      out->emplace(pid);
      return util::Status::OK();
    }
  }
  return util::Status::OK();
}

util::Status getCmdLine(pid_t pid, std::string* out) {
  return util::ReadFile(util::Sprintf("/proc/%v/cmdline", pid), out);
}

std::chrono::milliseconds processCheckDelay(int backoff, std::chrono::milliseconds first_delay) {
  double delay = static_cast<double>(first_delay.count()) * std::pow(1.5, backoff);
  return std::chrono::milliseconds(static_cast<long long>(delay));
}

util::Status waitForProcess(util::Process* process, int limit,
                            std::chrono::milliseconds first_delay, util::Deadline deadline) {
  // The schedule's growing pauses give the whole wait its length; checks
  // come at least every kMaxProcessDelay, so that the end of a process
  // that uploads for a minute is noticed within a second, not up to a
  // minute and a half later.
  std::chrono::milliseconds budget{0};
  for (int backoff = 0; backoff < limit; ++backoff) budget += processCheckDelay(backoff, first_delay);
  for (std::chrono::milliseconds waited{0};; ) {
    if (!StillRuns(*process)) {
      // Collects the process when it is our child; fails at once otherwise.
      (void)process->Wait();
      return util::Status::OK();
    }
    if (waited >= budget || deadline.expired()) break;
    // Once at INFO; the checks that follow every second only at V(4).
    if (waited.count() == 0) {
      INFOF("Fuse process with PID %v still active, waiting...", process->pid());
    } else {
      V_INFOF(4, "Fuse process with PID %v still active, waiting...", process->pid());
    }
    std::chrono::milliseconds pause =
        deadline.Remaining(std::min({kMaxProcessDelay, budget - waited}));
    std::this_thread::sleep_for(pause);
    waited += pause;
  }
  process->Release();
  return util::Errorf("Timeout waiting for PID %v to end", process->pid());
}

}  // namespace mounter
