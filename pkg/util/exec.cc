#include "pkg/util/exec.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <string_view>
#include <thread>

#include "pkg/util/format.h"
#include "pkg/util/proc.h"

extern char** environ;

namespace util {
namespace {

// The child's environment: the plugin's, with `extra` entries replacing
// inherited ones of the same name and appended otherwise.
std::vector<std::string> ChildEnvironment(const std::vector<std::string>& extra) {
  auto name_of = [](std::string_view entry) { return entry.substr(0, entry.find('=')); };
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string_view inherited(*e);
    bool replaced = false;
    for (const std::string& entry : extra) {
      if (name_of(entry) == name_of(inherited)) replaced = true;
    }
    if (!replaced) env.emplace_back(inherited);
  }
  env.insert(env.end(), extra.begin(), extra.end());
  return env;
}

std::vector<char*> PointerArray(std::vector<std::string>& strings) {
  std::vector<char*> pointers;
  pointers.reserve(strings.size() + 1);
  for (std::string& s : strings) pointers.push_back(s.data());
  pointers.push_back(nullptr);
  return pointers;
}

// Closes a file descriptor when it goes out of scope.
class FdCloser {
 public:
  explicit FdCloser(int fd) : fd_(fd) {}
  ~FdCloser() { Close(); }
  FdCloser(const FdCloser&) = delete;
  FdCloser& operator=(const FdCloser&) = delete;
  void Close() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

// Owns the spawn attributes and file actions for one launch.
class SpawnSetup {
 public:
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions_);
    posix_spawnattr_init(&attr_);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions_);
    posix_spawnattr_destroy(&attr_);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;

  // Standard input from the null device, standard output (and standard
  // error when `combined`) into `write_fd`; a clean signal state, since the
  // threads of the plugin may block or ignore signals the tool relies on.
  void Configure(int write_fd, bool combined) {
    posix_spawn_file_actions_addopen(&actions_, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions_, write_fd, STDOUT_FILENO);
    if (combined) posix_spawn_file_actions_adddup2(&actions_, write_fd, STDERR_FILENO);
    sigset_t empty;
    sigemptyset(&empty);
    sigset_t all;
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attr_, &empty);
    posix_spawnattr_setsigdefault(&attr_, &all);
    posix_spawnattr_setflags(&attr_, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  }

  const posix_spawn_file_actions_t* actions() const { return &actions_; }
  const posix_spawnattr_t* attr() const { return &attr_; }

 private:
  posix_spawn_file_actions_t actions_;
  posix_spawnattr_t attr_;
};

Status ExitStatus(int wstatus) {
  if (WIFEXITED(wstatus)) {
    if (WEXITSTATUS(wstatus) == 0) return Status::OK();
    return Status::Error(Sprintf("exit status %d", WEXITSTATUS(wstatus)));
  }
  // Go's wording: "signal: killed", "signal: terminated".
  std::string name = sigdescr_np(WTERMSIG(wstatus)) ? sigdescr_np(WTERMSIG(wstatus)) : "unknown";
  if (!name.empty()) name[0] = static_cast<char>(tolower(static_cast<unsigned char>(name[0])));
  return Status::Error("signal: " + name);
}

Status WaitForChild(pid_t pid) {
  int wstatus = 0;
  while (waitpid(pid, &wstatus, 0) < 0) {
    if (errno != EINTR) return Status::FromErrno(errno, Sprintf("wait for child %d", pid));
  }
  return ExitStatus(wstatus);
}

// Reads `fd` to its end into *output, for as long as `deadline` allows;
// false when the deadline came first.
bool ReadUntil(int fd, Deadline deadline, std::string* output, Status* read_status) {
  constexpr std::chrono::milliseconds kForever{1 << 30};
  for (;;) {
    if (!deadline.never()) {
      pollfd ready = {fd, POLLIN, 0};
      int timeout = static_cast<int>(deadline.Remaining(kForever).count());
      int n = poll(&ready, 1, timeout);
      if (n < 0 && errno == EINTR) continue;
      if (n == 0) return false;
    }
    char buf[8192];
    ssize_t n = read(fd, buf, sizeof buf);
    if (n > 0) {
      output->append(buf, static_cast<size_t>(n));
    } else if (n == 0) {
      return true;
    } else if (errno != EINTR) {
      *read_status = Status::FromErrno(errno, "read child output");
      return true;
    }
  }
}

// Waits for the child until `deadline`; false when it still runs then.
bool WaitUntil(pid_t pid, Deadline deadline, Status* status) {
  if (deadline.never()) {
    *status = WaitForChild(pid);
    return true;
  }
  for (;;) {
    int wstatus = 0;
    pid_t r = waitpid(pid, &wstatus, WNOHANG);
    if (r == pid) {
      *status = ExitStatus(wstatus);
      return true;
    }
    if (r < 0 && errno != EINTR) {
      *status = Status::FromErrno(errno, Sprintf("wait for child %d", pid));
      return true;
    }
    if (deadline.expired()) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

Status Run(const std::string& command, const std::vector<std::string>& args,
           const std::vector<std::string>& extra_env, bool combined, Deadline deadline,
           std::string* output) {
  output->clear();
  // Everything the child needs is built before the spawn.
  std::vector<std::string> argv_strings{command};
  argv_strings.insert(argv_strings.end(), args.begin(), args.end());
  std::vector<std::string> env_strings = ChildEnvironment(extra_env);
  std::vector<char*> argv = PointerArray(argv_strings);
  std::vector<char*> envp = PointerArray(env_strings);

  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return Status::FromErrno(errno, "create pipe");
  FdCloser read_end(fds[0]);
  FdCloser write_end(fds[1]);

  SpawnSetup setup;
  setup.Configure(fds[1], combined);
  pid_t pid = 0;
  int err = posix_spawnp(&pid, command.c_str(), setup.actions(), setup.attr(), argv.data(),
                         envp.data());
  if (err != 0) {
    if (err == ENOENT && command.find('/') == std::string::npos) {
      return Status::Error(Sprintf("exec: %q: executable file not found in $PATH", command));
    }
    return Status::FromErrno(err, Sprintf("exec: %q", command));
  }
  // Our copy of the write end must go, or the read never sees end of file.
  write_end.Close();
  Status read_status, wait_status;
  if (!ReadUntil(fds[0], deadline, output, &read_status) ||
      !WaitUntil(pid, deadline, &wait_status)) {
    KillProcessTree(pid);
    (void)WaitForChild(pid);
    return Status::WithCode(Code::kDeadlineExceeded, "killed at its deadline");
  }
  return wait_status.ok() ? read_status : wait_status;
}

}  // namespace

Status RunCommand(const std::string& command, const std::vector<std::string>& args,
                  const std::vector<std::string>& extra_env, std::string* output) {
  return Run(command, args, extra_env, /*combined=*/false, Deadline::Never(), output);
}

Status RunCommandUntil(const std::string& command, const std::vector<std::string>& args,
                       const std::vector<std::string>& extra_env, Deadline deadline,
                       std::string* output) {
  return Run(command, args, extra_env, /*combined=*/false, deadline, output);
}

Status RunCommandCombined(const std::string& command, const std::vector<std::string>& args,
                          std::string* output) {
  return Run(command, args, {}, /*combined=*/true, Deadline::Never(), output);
}

}  // namespace util
