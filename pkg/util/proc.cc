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
  // from_chars accepts a minus sign, and kill() takes zero and negative ids as process groups, so
  // just positive ids pass.
  return ec == std::errc() && end == name.data() + name.size() && *pid > 0;
}

// A status file parses when it names the process and carries its "Pid:"
// line with the same id.
bool StatusParses(const std::string& proc_root, pid_t pid) {
  std::string content;
  if (!ReadFile(Sprintf("%s/%d/status", proc_root, pid), &content).ok()) return false;
  size_t at = content.find("\nPid:\t");
  if (content.rfind("Name:", 0) != 0 || at == std::string::npos) return false;
  // The text searched for is six characters long. Its leading newline keeps it from matching
  // inside "PPid:" or "TracerPid:".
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
  // The errno of a failed read is already in s, so close() cannot overwrite it.
  close(fd);
  return s;
}

Status ListProcesses(std::vector<pid_t>* pids, const std::string& proc_root) {
  pids->clear();
  std::unique_ptr<DIR, int (*)(DIR*)> dir(opendir(proc_root.c_str()), closedir);
  if (dir == nullptr) return Status::FromErrno(errno, Sprintf("open %s", proc_root));
  for (;;) {
    // readdir returns null both at the end and on failure, and errno alone tells them apart. It is
    // reset in each round because the file reads below may have left a value in it.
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

namespace {

// The parent id of /proc/PID/stat: the fourth field, after the name in
// parentheses (which may itself hold blanks and parentheses).
bool ParentOf(const std::string& proc_root, pid_t pid, pid_t* parent) {
  std::string stat;
  if (!ReadFile(Sprintf("%s/%d/stat", proc_root, pid), &stat).ok()) return false;
  // The last parenthesis ends the name even if the name holds others. In "7 (a) b) S 1 7" close is
  // 7, the blank after the state is at 10, and the parent id 1 starts at 11.
  size_t close = stat.rfind(')');
  if (close == std::string::npos || close + 4 >= stat.size()) return false;
  size_t start = stat.find(' ', close + 3);
  if (start == std::string::npos) return false;
  ++start;
  size_t end = stat.find(' ', start);
  return ParsePid(std::string_view(stat).substr(start, end - start), parent);
}

}  // namespace

std::vector<pid_t> ProcessTree(pid_t root, const std::string& proc_root) {
  std::vector<pid_t> all;
  // With no listing the root is still returned, so KillProcessTree at least signals that one.
  if (!ListProcesses(&all, proc_root).ok()) return {root};
  std::vector<std::pair<pid_t, pid_t>> parents;  // (pid, parent)
  for (pid_t pid : all) {
    pid_t parent = 0;
    if (ParentOf(proc_root, pid, &parent)) parents.emplace_back(pid, parent);
  }
  std::vector<pid_t> tree = {root};
  // The list grows while it is walked, so an index is used: push_back may invalidate iterators.
  // With root 5 and the pairs (6, 5) and (7, 6), 6 is added at i = 0 and 7 at i = 1.
  for (size_t i = 0; i < tree.size(); ++i) {
    for (const auto& [pid, parent] : parents) {
      if (parent == tree[i]) tree.push_back(pid);
    }
  }
  return tree;
}

void KillProcessTree(pid_t root) {
  // The tree is complete before the first signal. Once a parent dies its children get another
  // parent id, and a later search would miss them.
  for (pid_t pid : ProcessTree(root)) kill(pid, SIGKILL);
}

namespace {

// The descriptors (their names in /proc/PID/fd) that the process holds open
// on `device`; none when it cannot be read.
std::vector<std::string> DescriptorsOn(pid_t pid, const std::string& device,
                                       const std::string& proc_root) {
  std::vector<std::string> descriptors;
  const std::string fd_dir = Sprintf("%s/%d/fd", proc_root, pid);
  std::unique_ptr<DIR, int (*)(DIR*)> dir(opendir(fd_dir.c_str()), closedir);
  if (dir == nullptr) return descriptors;
  char target[256];
  while (dirent* entry = readdir(dir.get())) {
    if (entry->d_name[0] == '.') continue;
    ssize_t n = readlink((fd_dir + "/" + entry->d_name).c_str(), target, sizeof target);
    if (n > 0 && std::string_view(target, static_cast<size_t>(n)) == device) {
      descriptors.emplace_back(entry->d_name);
    }
  }
  return descriptors;
}

}  // namespace

bool HoldsOpen(pid_t pid, const std::string& device, const std::string& proc_root) {
  return !DescriptorsOn(pid, device, proc_root).empty();
}

std::vector<uint64_t> FuseConnections(pid_t pid, bool* shown, const std::string& proc_root) {
  constexpr std::string_view kField = "fuse_connection:";
  std::vector<uint64_t> connections;
  for (const std::string& fd : DescriptorsOn(pid, "/dev/fuse", proc_root)) {
    std::string info;
    if (!ReadFile(Sprintf("%s/%d/fdinfo/%s", proc_root, pid, fd), &info).ok()) continue;
    size_t at = info.find(kField);
    if (at == std::string::npos) continue;
    *shown = true;
    uint64_t connection = 0;
    std::string_view rest = std::string_view(info).substr(at + kField.size());
    while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t')) rest.remove_prefix(1);
    auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), connection);
    if (ec == std::errc() && end != rest.data()) connections.push_back(connection);
  }
  return connections;
}

Status Process::Signal(int signal) const {
  if (kill(pid_, signal) != 0) return Status::FromErrno(errno, Sprintf("signal process %d", pid_));
  return Status::OK();
}

Status Process::Wait() const {
  int wstatus = 0;
  // A signal handler may interrupt the wait, which then starts again. The exit status is collected
  // but not passed on, so a child that failed also gives OK.
  while (waitpid(pid_, &wstatus, 0) < 0) {
    if (errno != EINTR) return Status::FromErrno(errno, Sprintf("wait for process %d", pid_));
  }
  return Status::OK();
}

}  // namespace util
