// Child processes for tests: start a program with its own arguments and
// extra environment, capture its standard output and error, wait for lines
// on standard error, signal it and wait for its end.
//
// The output is read by a thread of its own; the output accessors and
// WaitForLine may be called from any thread, while Start, Signal, Wait and
// Kill belong to the thread that owns the Process. The destructor kills the
// child (SIGKILL) if it is still running and reaps it; output still held
// open by the child's own children (a FUSE daemon, say) is left to the
// reader thread.
#ifndef TEST_SUPPORT_PROCESS_H_
#define TEST_SUPPORT_PROCESS_H_

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/util/status.h"

namespace testsupport {

using Duration = std::chrono::milliseconds;

// How a child ended.
struct ExitInfo {
  bool exited = false;   // ended by exit(); `code` holds its status
  int code = -1;
  int signal = 0;        // else the signal that ended it
};

class Process {
 public:
  Process() = default;
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  // Starts `argv[0]` (a path, or a name found through PATH) with the
  // arguments argv[1..]. `extra_env` holds NAME=value entries that replace
  // or add to the inherited environment; `dir`, if not empty, is the
  // child's working directory. Standard input is /dev/null.
  util::Status Start(const std::vector<std::string>& argv, const std::vector<std::string>& extra_env = {},
                     const std::string& dir = "");

  pid_t pid() const { return pid_; }

  // The complete lines written to standard error so far.
  std::vector<std::string> StderrLines() const;
  // Everything written to standard error / output so far.
  std::string Stderr() const;
  std::string Stdout() const;

  // Waits until a line of standard error contains `text`, starting with
  // line `from`; returns that line, or nothing after `timeout` or once the
  // child's output has ended without such a line.
  std::optional<std::string> WaitForLine(std::string_view text, Duration timeout, size_t from = 0) const;

  // Sends `signal` to the child (if it is still running).
  void Signal(int signal);
  // Waits for the child's end and for its output to be read completely.
  // Returns nothing if it is still running after `timeout`.
  std::optional<ExitInfo> Wait(Duration timeout);
  // SIGKILL and wait.
  ExitInfo Kill();

 private:
  // Shared with the reader thread, which may outlive the Process.
  struct Output {
    std::mutex mu;
    std::condition_variable changed;
    std::string out, err;
    std::vector<std::string> lines;
    bool done = false;
  };
  static void ReadOutput(std::shared_ptr<Output> output, int out_fd, int err_fd);

  pid_t pid_ = -1;
  std::optional<ExitInfo> exit_;
  std::shared_ptr<Output> output_ = std::make_shared<Output>();
};

// Output and end of a command run to completion.
struct CommandResult {
  ExitInfo exit;
  std::string out;
  std::string err;
};

// Runs a command to its end (killed after `timeout`, which is a test
// failure the caller sees as a signal in `exit`).
CommandResult RunCommand(const std::vector<std::string>& argv, const std::vector<std::string>& extra_env = {},
                         Duration timeout = std::chrono::seconds(60));

}  // namespace testsupport

#endif  // TEST_SUPPORT_PROCESS_H_
