#include "pkg/mounter/mounter.h"

#include <unistd.h>

#include <cmath>
#include <string_view>
#include <thread>

#include "pkg/mounter/quillfs.h"
#include "pkg/mounter/rclone.h"
#include "pkg/mounter/s3fs.h"
#include "pkg/s3/client.h"
#include "pkg/util/exec.h"
#include "pkg/util/format.h"
#include "pkg/util/log.h"
#include "pkg/util/mount.h"

namespace mounter {
namespace {

constexpr std::chrono::milliseconds kMountPollInterval{10};
constexpr int kFuseUnmountChecks = 20;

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
  const std::string& name = meta.Mounter.empty() ? cfg.Mounter : meta.Mounter;
  if (name == "s3fs") {
    *out = newS3fsMounter(meta, cfg);
  } else if (name == "rclone") {
    *out = newRcloneMounter(meta, cfg);
  } else {
    *out = newQuillFSMounter(meta, cfg);
  }
  return util::Status::OK();
}

util::Status fuseMount(const std::string& path, const std::string& command,
                       const std::vector<std::string>& args,
                       const std::vector<std::string>& extra_env) {
  V_INFOF(3, "Mounting fuse with command: %s and args: %s", command, args);
  std::string output;
  if (!util::RunCommand(command, args, extra_env, &output).ok()) {
    return util::Errorf("Error fuseMount command: %s\nargs: %s\noutput: %s", command, args,
                        output);
  }
  return waitForMount(path, kMountTimeout);
}

util::Status waitForMount(const std::string& path, std::chrono::milliseconds timeout) {
  util::MountUtil mount_util;
  std::chrono::milliseconds elapsed{0};
  for (;;) {
    bool not_mount = true;
    if (util::Status s = mount_util.IsNotMountPoint(path, &not_mount); !s.ok()) return s;
    if (!not_mount) return util::Status::OK();
    std::this_thread::sleep_for(kMountPollInterval);
    elapsed += kMountPollInterval;
    if (elapsed >= timeout) return util::Status::Error("Timeout waiting for mount");
  }
}

util::Status Unmount(const std::string& path) { return util::MountUtil().Unmount(path); }

util::Status FuseUnmount(const std::string& path) {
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
  return waitForProcess(&*process, kFuseUnmountChecks);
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
    if (HasArgument(cmdline, path)) {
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
                            std::chrono::milliseconds first_delay) {
  for (int backoff = 0; backoff < limit; ++backoff) {
    if (!StillRuns(*process)) {
      // Collects the process when it is our child; fails at once otherwise.
      (void)process->Wait();
      return util::Status::OK();
    }
    INFOF("Fuse process with PID %v still active, waiting...", process->pid());
    std::this_thread::sleep_for(processCheckDelay(backoff, first_delay));
  }
  process->Release();
  return util::Errorf("Timeout waiting for PID %v to end", process->pid());
}

}  // namespace mounter
