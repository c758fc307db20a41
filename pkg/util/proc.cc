#include "pkg/util/proc.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <memory>

#include "pkg/util/format.h"

namespace util {
namespace {

// Parses a decimal process id that makes up all of `name`.
bool ParsePid(std::string_view name, pid_t* pid) {
  if (name.empty()) return false;
  auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), *pid);
  return ec == std::errc() && end == name.data() + name.size() && *pid > 0;
}

// A status file parses when it names the process and carries its "Pid:"
// line with the same id.
bool StatusParses(const std::string& proc_root, pid_t pid) {
  std::string content;
  if (!ReadFile(Sprintf("%s/%d/status", proc_root, pid), &content).ok()) return false;
  size_t at = content.find("\nPid:\t");
  if (content.rfind("Name:", 0) != 0 || at == std::string::npos) return false;
  size_t start = at + 6;
  size_t end = content.find('\n', start);
  pid_t listed = 0;
  return ParsePid(std::string_view(content).substr(start, end - start), &listed) && listed == pid;
}

}  // namespace

Status ReadToEnd(int fd, std::string_view what, std::string* content) {
  char buf[8192];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n > 0) {
      content->append(buf, static_cast<size_t>(n));
    } else if (n == 0) {
      return Status::OK();
    } else if (errno != EINTR) {
      return Status::FromErrno(errno, Sprintf("read %s", what));
    }
  }
}

Status ReadFile(const std::string& path, std::string* content) {
  content->clear();
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Status::FromErrno(errno, Sprintf("open %s", path));
  Status s = ReadToEnd(fd, path, content);
  close(fd);
  return s;
}

Status ListProcesses(std::vector<pid_t>* pids, const std::string& proc_root) {
  pids->clear();
  std::unique_ptr<DIR, int (*)(DIR*)> dir(opendir(proc_root.c_str()), closedir);
  if (dir == nullptr) return Status::FromErrno(errno, Sprintf("open %s", proc_root));
  for (;;) {
    errno = 0;
    dirent* entry = readdir(dir.get());
    if (entry == nullptr) {
      if (errno != 0) return Status::FromErrno(errno, Sprintf("readdirent %s", proc_root));
      return Status::OK();
    }
    pid_t pid = 0;
    if (ParsePid(entry->d_name, &pid) && StatusParses(proc_root, pid)) pids->push_back(pid);
  }
}

Status Process::Signal(int signal) const {
  if (kill(pid_, signal) != 0) return Status::FromErrno(errno, Sprintf("signal process %d", pid_));
  return Status::OK();
}

Status Process::Wait() const {
  int wstatus = 0;
  while (waitpid(pid_, &wstatus, 0) < 0) {
    if (errno != EINTR) return Status::FromErrno(errno, Sprintf("wait for process %d", pid_));
  }
  return Status::OK();
}

}  // namespace util
