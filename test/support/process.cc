/*
 * Spawns a child whose standard output and error run into two pipes, which a detached thread
 * drains into a shared Output until both reach end of file. The accessors and WaitForLine read
 * that Output under its mutex, while Signal, Wait and Kill work on the pid. Once Wait has reaped
 * the child it fills exit_, and from then on no signal goes to that pid. Neither exit_ nor output_
 * is ever reset, so a Process serves one Start.
 */
#include "test/support/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <thread>

#include "pkg/util/format.h"

extern char** environ;

namespace testsupport {

namespace {

// Keyed by the text before '=', so a later entry replaces an earlier one: inherited A=1 with extra
// A=2 leaves only A=2. An entry without '=' is its own key.
std::vector<std::string> MergedEnvironment(const std::vector<std::string>& extra) {
  std::map<std::string, std::string> vars;
  auto add = [&](const std::string& entry) {
    size_t eq = entry.find('=');
    vars[entry.substr(0, eq)] = entry;
  };
  for (char** e = environ; *e != nullptr; ++e) add(*e);
  for (const std::string& entry : extra) add(entry);
  std::vector<std::string> out;
  for (auto& [name, entry] : vars) out.push_back(entry);
  return out;
}

// The pointers lead into `strings`, which must stay alive and unchanged while they are used. The
// null at the end is how exec finds the end of the array.
std::vector<char*> CStrings(std::vector<std::string>& strings) {
  std::vector<char*> out;
  for (std::string& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

// Exit status 3 gives exited=true, code=3; death by SIGKILL gives exited=false, code=-1, signal=9.
ExitInfo FromWaitStatus(int status) {
  ExitInfo info;
  if (WIFEXITED(status)) {
    info.exited = true;
    info.code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    info.signal = WTERMSIG(status);
  }
  return info;
}

}  // namespace

Process::~Process() {
  if (pid_ > 0 && !exit_) Kill();
}

util::Status Process::Start(const std::vector<std::string>& argv, const std::vector<std::string>& extra_env,
                            const std::string& dir) {
  int out[2], err[2];
  // Close-on-exec keeps these ends out of other children, which would otherwise hold the pipe open
  // and delay its end of file. The dup2 copies on 1 and 2 do not carry the flag.
  if (pipe2(out, O_CLOEXEC) != 0) return util::Status::FromErrno(errno, "pipe");
  if (pipe2(err, O_CLOEXEC) != 0) {
    close(out[0]);
    close(out[1]);
    return util::Status::FromErrno(errno, "pipe");
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  if (!dir.empty()) posix_spawn_file_actions_addchdir_np(&actions, dir.c_str());

  std::vector<std::string> args = argv;
  std::vector<std::string> env = MergedEnvironment(extra_env);
  std::vector<char*> c_args = CStrings(args), c_env = CStrings(env);
  int rc = posix_spawnp(&pid_, args[0].c_str(), &actions, nullptr, c_args.data(), c_env.data());
  posix_spawn_file_actions_destroy(&actions);
  // The reader sees end of file only when no write end is left, so the parent has to drop its own.
  close(out[1]);
  close(err[1]);
  // posix_spawnp returns the error number itself. With pid_ back at -1, Signal and Wait do
  // nothing.
  if (rc != 0) {
    close(out[0]);
    close(err[0]);
    pid_ = -1;
    return util::Status::FromErrno(rc, util::Sprintf("start %s", args[0]));
  }
  // The thread gets its own reference to the Output and takes over closing both read ends.
  std::thread(&Process::ReadOutput, output_, out[0], err[0]).detach();
  return util::Status::OK();
}

void Process::ReadOutput(std::shared_ptr<Output> output, int out_fd, int err_fd) {
  pollfd fds[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
  int open_fds = 2;
  std::string partial;
  while (open_fds > 0) {
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (pollfd& p : fds) {
      // A hangup may come without POLLIN, so any event leads to read, whose 0 marks the end. poll
      // skips the negative descriptor of a closed pipe.
      if (p.fd < 0 || p.revents == 0) continue;
      char buf[65536];
      ssize_t n = read(p.fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        close(p.fd);
        p.fd = -1;
        --open_fds;
        continue;
      }
      std::lock_guard<std::mutex> lock(output->mu);
      if (p.fd == out_fd) {
        output->out.append(buf, n);
        // No wakeup here: WaitForLine looks only at lines of standard error.
        continue;
      }
      output->err.append(buf, n);
      partial.append(buf, n);
      // Chunks split lines anywhere: "ab\ncd" followed by "e\n" yields "ab", then "cde".
      for (size_t nl; (nl = partial.find('\n')) != std::string::npos;) {
        output->lines.push_back(partial.substr(0, nl));
        partial.erase(0, nl + 1);
      }
      output->changed.notify_all();
    }
  }
  std::lock_guard<std::mutex> lock(output->mu);
  // A last line without a newline counts too, and is stored under the same lock as `done`, so no
  // waiter sees the end without it.
  if (!partial.empty()) output->lines.push_back(partial);
  output->done = true;
  output->changed.notify_all();
}

std::vector<std::string> Process::StderrLines() const {
  std::lock_guard<std::mutex> lock(output_->mu);
  return output_->lines;
}

std::string Process::Stderr() const {
  std::lock_guard<std::mutex> lock(output_->mu);
  return output_->err;
}

std::string Process::Stdout() const {
  std::lock_guard<std::mutex> lock(output_->mu);
  return output_->out;
}

std::optional<std::string> Process::WaitForLine(std::string_view text, Duration timeout, size_t from) const {
  std::unique_lock<std::mutex> lock(output_->mu);
  auto deadline = std::chrono::steady_clock::now() + timeout;
  size_t next = from;
  for (;;) {
    // `lines` only grows, so `next` keeps its place across wakeups and no line is searched twice.
    // `done` is tested after the scan so that the final lines are still found.
    for (; next < output_->lines.size(); ++next) {
      if (output_->lines[next].find(text) != std::string::npos) return output_->lines[next];
    }
    if (output_->done) return std::nullopt;
    if (output_->changed.wait_until(lock, deadline) == std::cv_status::timeout) return std::nullopt;
  }
}

void Process::Signal(int signal) {
  if (pid_ > 0 && !exit_) kill(pid_, signal);
}

std::optional<ExitInfo> Process::Wait(Duration timeout) {
  if (pid_ <= 0) return std::nullopt;
  if (!exit_) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      int status = 0;
      // waitpid has no timeout, hence polling every 5 ms. It runs before the deadline check, so a
      // zero timeout still tests once.
      pid_t done = waitpid(pid_, &status, WNOHANG);
      if (done == pid_) {
        exit_ = FromWaitStatus(status);
        break;
      }
      if (done < 0 && errno != EINTR) return std::nullopt;
      if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  // The child's output may still be held open by its own children (a
  // detached FUSE daemon): give the reader a moment, not more.
  std::unique_lock<std::mutex> lock(output_->mu);
  // This comes on top of the time spent above: a timeout of 500 ms allows 500 ms more, one of 60 s
  // allows 2 s.
  output_->changed.wait_for(lock, std::min<Duration>(timeout, std::chrono::seconds(2)),
                            [this] { return output_->done; });
  return exit_;
}

// For a child already reaped this returns the recorded end; for one never started, a default
// ExitInfo.
ExitInfo Process::Kill() {
  Signal(SIGKILL);
  return Wait(std::chrono::hours(1)).value_or(ExitInfo{});
}

CommandResult RunCommand(const std::vector<std::string>& argv, const std::vector<std::string>& extra_env,
                         Duration timeout) {
  Process process;
  CommandResult result;
  util::Status status = process.Start(argv, extra_env);
  if (!status.ok()) {
    // `exit` keeps its defaults here (exited=false, code=-1, signal=0), and the reason stands in
    // `err`.
    result.err = status.message();
    return result;
  }
  std::optional<ExitInfo> exit = process.Wait(timeout);
  result.exit = exit ? *exit : process.Kill();
  result.out = process.Stdout();
  result.err = process.Stderr();
  return result;
}

}  // namespace testsupport
