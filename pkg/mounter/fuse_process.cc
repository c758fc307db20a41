#include "pkg/mounter/fuse_process.h"

#include <unistd.h>

#include <cerrno>

#include <algorithm>
#include <cmath>
#include <string_view>
#include <thread>
#include <vector>

#include "pkg/util/format.h"
#include "pkg/util/log.h"
#include "pkg/util/mount.h"

namespace mounter {
namespace {

// The device every FUSE server reads its requests from.
constexpr char kFuseDevice[] = "/dev/fuse";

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

// Whether `process` still looks like the running FUSE process. Its end is
// what an unstage waits for, so a process that is gone is told at V(4); only
// a process that may not be looked at is a WARNING.
bool StillRuns(const util::Process& process) {
  std::string cmdline;
  if (util::Status s = GetCmdLine(process.pid(), &cmdline); !s.ok()) {
    if (s.sys_errno() == ENOENT || s.sys_errno() == ESRCH) {
      V_INFOF(4, "Fuse process with PID %v has ended", process.pid());
    } else {
      WARNINGF("Error checking cmdline of PID %v, assuming it is dead: %s", process.pid(), s);
    }
    return false;
  }
  if (cmdline.empty()) {
    // The kernel shows an empty command line for a process that has ended
    // but has not been collected yet.
    V_INFOF(4, "Fuse process with PID %v has ended", process.pid());
    return false;
  }
  if (util::Status s = process.Signal(0); !s.ok()) {
    if (s.sys_errno() == ESRCH) {
      V_INFOF(4, "Fuse process with PID %v has ended", process.pid());
    } else {
      WARNINGF("Fuse process does not seem active or we are unprivileged: %s", s);
    }
    return false;
  }
  return true;
}

// The server among the processes holding a descriptor of the mount's
// connection. A connection's number is the device number of its mount,
// which the kernel gives again once the mount is gone; a server that lives
// on after its unmount (uploading what it was left with) still shows its
// old connection's number. So where several hold the number, the one that
// names the path is the server; else the first.
pid_t ChooseServer(const std::vector<pid_t>& holders, const std::string& path,
                   const std::string& proc_root) {
  if (holders.size() == 1) return holders.front();
  for (pid_t pid : holders) {
    std::string cmdline;
    if (util::ReadFile(util::Sprintf("%s/%v/cmdline", proc_root, pid), &cmdline).ok() &&
        HasArgument(cmdline, path)) {
      return pid;
    }
  }
  return holders.front();
}

}  // namespace

std::optional<uint64_t> FuseConnectionOf(const std::string& path) {
  std::vector<util::MountInfo> mounts;
  if (!util::ReadMountInfo(&mounts).ok()) return std::nullopt;
  std::optional<uint64_t> connection;
  for (const util::MountInfo& m : mounts) {
    if (m.mount_point != path) continue;
    const bool fuse = m.fs_type == "fuse" || m.fs_type.starts_with("fuse.");
    // The kernel's own encoding of the device number, as fdinfo prints it.
    connection = fuse ? std::optional<uint64_t>((uint64_t{m.major} << 20) | m.minor) : std::nullopt;
  }
  return connection;
}

util::Status FindFuseMountProcess(const std::string& path, std::optional<util::Process>* out) {
  return FindFuseServer(path, FuseConnectionOf(path), "/proc", out);
}

util::Status FindFuseServer(const std::string& path, std::optional<uint64_t> connection,
                            const std::string& proc_root, std::optional<util::Process>* out) {
  out->reset();
  std::vector<pid_t> pids;
  if (util::Status s = util::ListProcesses(&pids, proc_root); !s.ok()) return s;
  const pid_t self = getpid();
  bool shown = false;
  if (connection) {
    std::vector<pid_t> holders;
    for (pid_t pid : pids) {
      if (pid == self) continue;
      const std::vector<uint64_t> served = util::FuseConnections(pid, &shown, proc_root);
      if (std::find(served.begin(), served.end(), *connection) != served.end()) {
        holders.push_back(pid);
      }
    }
    if (!holders.empty()) {
      const pid_t server = ChooseServer(holders, path, proc_root);
      INFOF("Found pid %v serving the FUSE connection %v of %s", server, *connection, path);
      out->emplace(server);
      return util::Status::OK();
    }
    // The kernel tells connections: no process of ours serves this one
    // (the host's systemd runs it, say). Another that names the path is
    // not its server.
    if (shown) return util::Status::OK();
  }
  for (pid_t pid : pids) {
    if (pid == self) continue;
    std::string cmdline;
    if (util::Status s =
            util::ReadFile(util::Sprintf("%s/%v/cmdline", proc_root, pid), &cmdline);
        !s.ok()) {
      // A process that ended since the listing is no error.
      if (s.sys_errno() != ENOENT && s.sys_errno() != ESRCH) {
        ERRORF("Unable to get cmdline of PID %v: %s", pid, s);
      }
      continue;
    }
    if (HasArgument(cmdline, path) && util::HoldsOpen(pid, kFuseDevice, proc_root)) {
      INFOF("Found matching pid %v on path %s", pid, path);
      out->emplace(pid);
      return util::Status::OK();
    }
  }
  return util::Status::OK();
}

util::Status GetCmdLine(pid_t pid, std::string* out) {
  return util::ReadFile(util::Sprintf("/proc/%v/cmdline", pid), out);
}

std::chrono::milliseconds ProcessCheckDelay(int backoff, std::chrono::milliseconds first_delay) {
  double delay = static_cast<double>(first_delay.count()) * std::pow(1.5, backoff);
  return std::chrono::milliseconds(static_cast<long long>(delay));
}

util::Status WaitForProcess(util::Process* process, int limit,
                            std::chrono::milliseconds first_delay, util::Deadline deadline) {
  // The schedule's growing pauses give the whole wait its length; checks
  // come at least every kMaxProcessDelay, so that the end of a process
  // that uploads for a minute is noticed within a second, not up to a
  // minute and a half later.
  std::chrono::milliseconds budget{0};
  for (int backoff = 0; backoff < limit; ++backoff) budget += ProcessCheckDelay(backoff, first_delay);
  for (std::chrono::milliseconds waited{0};;) {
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
    // A deadline less than a millisecond away: no more checks.
    if (pause.count() <= 0) break;
    std::this_thread::sleep_for(pause);
    waited += pause;
  }
  process->Release();
  return util::Errorf("Timeout waiting for PID %v to end", process->pid());
}

}  // namespace mounter
