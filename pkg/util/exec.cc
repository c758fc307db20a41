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
#include <optional>
#include <string_view>
#include <thread>

#include "pkg/util/file.h"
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

  // Standard input from the null device, standard output into `write_fd`,
  // standard error into `error_fd` unless that is -1; a clean signal state, since the
  // threads of the plugin may block or ignore signals the tool relies on.
  void Configure(int write_fd, int error_fd) {
    posix_spawn_file_actions_addopen(&actions_, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions_, write_fd, STDOUT_FILENO);
    if (error_fd >= 0) posix_spawn_file_actions_adddup2(&actions_, error_fd, STDERR_FILENO);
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

// What a child writes to its standard error when the caller keeps its end:
// everything goes on to our own standard error, and the last
// kErrorTailBytes are kept. The read end is non-blocking.
class ErrorPipe {
 public:
  // Forwards what can be read now; at end of file the pipe is closed and
  // fd() is -1.
  void Forward() {
    char buf[4096];
    for (;;) {
      ssize_t n = read(fd_, buf, sizeof buf);
      if (n > 0) {
        (void)WriteAll(STDERR_FILENO, std::string_view(buf, static_cast<size_t>(n)), "stderr");
        tail_.append(buf, static_cast<size_t>(n));
        if (tail_.size() > kErrorTailBytes) tail_.erase(0, tail_.size() - kErrorTailBytes);
      } else if (n == 0 || errno != EINTR) {
        if (n == 0) {
          close(fd_);
          fd_ = -1;
        }
        return;
      }
    }
  }

  // After the child has exited: the processes it left behind (a tool that
  // detached) may go on writing, so a thread of its own forwards that
  // until they all have closed the pipe.
  void HandOver() {
    Forward();
    if (fd_ < 0) return;
    const int fd = fd_;
    fd_ = -1;
    std::thread([fd] {
      fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
      char buf[4096];
      for (;;) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n == 0 || (n < 0 && errno != EINTR)) break;
        if (n > 0) {
          (void)WriteAll(STDERR_FILENO, std::string_view(buf, static_cast<size_t>(n)), "stderr");
        }
      }
      close(fd);
    }).detach();
  }

  int fd() const { return fd_; }
  void set_fd(int fd) { fd_ = fd; }
  const std::string& tail() const { return tail_; }
  ~ErrorPipe() {
    if (fd_ >= 0) close(fd_);
  }

 private:
  int fd_ = -1;
  std::string tail_;
};

// Reads `fd` to its end into *output, for as long as `deadline` allows,
// forwarding `errors` meanwhile (when given); false when the deadline came
// first.
bool ReadUntil(int fd, Deadline deadline, ErrorPipe* errors, std::string* output,
               Status* read_status) {
  constexpr std::chrono::milliseconds kForever{1 << 30};
  for (;;) {
    if (!deadline.never() || errors != nullptr) {
      pollfd ready[2] = {{fd, POLLIN, 0}, {errors != nullptr ? errors->fd() : -1, POLLIN, 0}};
      int timeout = deadline.never() ? -1 : static_cast<int>(deadline.Remaining(kForever).count());
      int n = poll(ready, 2, timeout);
      if (n < 0 && errno == EINTR) continue;
      if (n == 0) return false;
      if (errors != nullptr && ready[1].revents != 0) errors->Forward();
      if (ready[0].revents == 0) continue;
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

// Waits for the child until `deadline`, forwarding `errors` meanwhile (when
// given); false when it still runs then.
bool WaitUntil(pid_t pid, Deadline deadline, ErrorPipe* errors, Status* status) {
  if (deadline.never() && errors == nullptr) {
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
    if (errors != nullptr && errors->fd() >= 0) {
      pollfd ready = {errors->fd(), POLLIN, 0};
      if (poll(&ready, 1, 5) > 0) errors->Forward();
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
}

// How the child's standard error is handled.
enum class ErrorMode { kOurs, kWithOutput, kKeepTail };

Status Run(const std::string& command, const std::vector<std::string>& args,
           const std::vector<std::string>& extra_env, ErrorMode mode, Deadline deadline,
           std::string* output, std::string* error_tail) {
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
  int error_write_fd = mode == ErrorMode::kWithOutput ? fds[1] : -1;
  std::optional<ErrorPipe> errors;
  std::optional<FdCloser> error_write_end;
  if (mode == ErrorMode::kKeepTail) {
    int error_fds[2];
    if (pipe2(error_fds, O_CLOEXEC) != 0) return Status::FromErrno(errno, "create pipe");
    errors.emplace();
    errors->set_fd(error_fds[0]);
    fcntl(error_fds[0], F_SETFL, fcntl(error_fds[0], F_GETFL) | O_NONBLOCK);
    error_write_end.emplace(error_fds[1]);
    error_write_fd = error_fds[1];
  }

  SpawnSetup setup;
  setup.Configure(fds[1], error_write_fd);
  pid_t pid = 0;
  int err = posix_spawnp(&pid, command.c_str(), setup.actions(), setup.attr(), argv.data(),
                         envp.data());
  if (err != 0) {
    if (err == ENOENT && command.find('/') == std::string::npos) {
      return Status::Error(Sprintf("exec: %q: executable file not found in $PATH", command));
    }
    return Status::FromErrno(err, Sprintf("exec: %q", command));
  }
  // Our copies of the write ends must go, or the reads never see end of file.
  write_end.Close();
  if (error_write_end) error_write_end->Close();
  ErrorPipe* error_pipe = errors ? &*errors : nullptr;
  Status read_status, wait_status;
  const bool ended = ReadUntil(fds[0], deadline, error_pipe, output, &read_status) &&
                     WaitUntil(pid, deadline, error_pipe, &wait_status);
  if (!ended) KillProcessTree(pid);
  if (errors) {
    errors->HandOver();
    *error_tail = errors->tail();
  }
  if (!ended) {
    (void)WaitForChild(pid);
    return Status::WithCode(Code::kDeadlineExceeded, "killed at its deadline");
  }
  return wait_status.ok() ? read_status : wait_status;
}

}  // namespace

Status RunCommand(const std::string& command, const std::vector<std::string>& args,
                  const std::vector<std::string>& extra_env, std::string* output) {
  return Run(command, args, extra_env, ErrorMode::kOurs, Deadline::Never(), output, nullptr);
}

Status RunCommandUntil(const std::string& command, const std::vector<std::string>& args,
                       const std::vector<std::string>& extra_env, Deadline deadline,
                       std::string* output) {
  return Run(command, args, extra_env, ErrorMode::kOurs, deadline, output, nullptr);
}

Status RunCommandKeepingErrors(const std::string& command, const std::vector<std::string>& args,
                               const std::vector<std::string>& extra_env, Deadline deadline,
                               std::string* output, std::string* error_tail) {
  error_tail->clear();
  return Run(command, args, extra_env, ErrorMode::kKeepTail, deadline, output, error_tail);
}

Status RunCommandCombined(const std::string& command, const std::vector<std::string>& args,
                          std::string* output) {
  return Run(command, args, {}, ErrorMode::kWithOutput, Deadline::Never(), output, nullptr);
}

}  // namespace util
