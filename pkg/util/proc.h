// The process view of /proc: listing processes, reading their files, and a
// handle to signal and wait for one of them.
#ifndef UTIL_PROC_H_
#define UTIL_PROC_H_

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/util/status.h"

namespace util {

// Reads the whole file at `path` into *content (also files of /proc, whose
// size the file system does not report).
Status ReadFile(const std::string& path, std::string* content);

// Appends everything readable from `fd` up to end of file to *content.
// A failure reads "read <what>: <reason>".
Status ReadToEnd(int fd, std::string_view what, std::string* content);

// The process ids of every numeric entry of `proc_root` (normally "/proc")
// whose status file can be read and parsed, in the order of the directory
// listing. Other entries are left out silently; an error only when the
// directory cannot be opened or listed.
Status ListProcesses(std::vector<pid_t>* pids, const std::string& proc_root = "/proc");

// The process `root` and all its descendants (found through the parent ids
// of /proc/PID/stat), parents before their children. A process that ends
// meanwhile is left out.
std::vector<pid_t> ProcessTree(pid_t root, const std::string& proc_root = "/proc");

// Sends SIGKILL to every process of ProcessTree(root), parents first, so
// that none of them can start another one meanwhile.
void KillProcessTree(pid_t root);

// Whether the process holds a file descriptor open on `device` (such as
// "/dev/fuse"): the serving process of a FUSE mount does.
bool HoldsOpen(pid_t pid, const std::string& device, const std::string& proc_root = "/proc");

// The FUSE connections that the process serves: the "fuse_connection"
// numbers that the kernel shows in /proc/PID/fdinfo for its descriptors
// of /dev/fuse. *shown is set when a descriptor of /dev/fuse showed one
// (kernels before 7.x show none).
std::vector<uint64_t> FuseConnections(pid_t pid, bool* shown,
                                      const std::string& proc_root = "/proc");

// A handle to a process by its id. Making one cannot fail; whether the
// process exists shows in Signal.
class Process {
 public:
  explicit Process(pid_t pid) : pid_(pid) {}

  pid_t pid() const { return pid_; }
  // Sends `signal` (0 only tests that the process exists and may be
  // signalled).
  Status Signal(int signal) const;
  // Waits for the process to end and collects its exit status. Only
  // children of the plugin can be waited for; for any other process this
  // fails at once.
  Status Wait() const;
  // Gives up the handle without waiting. The process is not touched.
  void Release() {}

 private:
  pid_t pid_;
};

}  // namespace util

#endif  // UTIL_PROC_H_
