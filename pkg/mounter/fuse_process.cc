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

}  // namespace

util::Status FindFuseMountProcess(const std::string& path, std::optional<util::Process>* out) {
  out->reset();
  std::vector<pid_t> pids;
  if (util::Status s = util::ListProcesses(&pids); !s.ok()) return s;
  const pid_t self = getpid();
  for (pid_t pid : pids) {
    if (pid == self) continue;
    std::string cmdline;
    if (util::Status s = GetCmdLine(pid, &cmdline); !s.ok()) {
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
