#include "pkg/util/stacktrace.h"

#include <cxxabi.h>
#include <dirent.h>
#include <execinfo.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string_view>

#include "pkg/util/format.h"

namespace util {
namespace {

constexpr int kMaxFrames = 64;

// Turns a backtrace_symbols entry "binary(_ZN4util3FooEi+0x1c) [0x55d0...]"
// into "util::Foo(int)+0x1c"; entries without a symbol stay as they are.
std::string FrameName(std::string_view entry) {
  size_t open = entry.find('(');
  size_t plus = entry.find('+', open);
  size_t close = entry.find(')', open);
  if (open == std::string_view::npos || plus == std::string_view::npos || close == std::string_view::npos ||
      plus == open + 1 || plus > close) {
    return std::string(entry);
  }
  std::string mangled(entry.substr(open + 1, plus - open - 1));
  int status = 0;
  std::unique_ptr<char, decltype(&free)> demangled(abi::__cxa_demangle(mangled.c_str(), nullptr, nullptr, &status),
                                                    &free);
  std::string name = status == 0 && demangled ? demangled.get() : mangled;
  return name + std::string(entry.substr(plus, close - plus));
}

// The request to one thread during DumpAllThreadStacks: only the thread
// named in `target` answers, so a late answer cannot mix with the next.
std::atomic<pid_t> dump_target{0};
std::atomic<bool> dump_done{false};
std::atomic<int> dump_fd{-1};

int DumpSignal() { return SIGRTMIN + 5; }

void OnDumpSignal(int) {
  int saved_errno = errno;
  if (dump_target.load() == gettid()) {
    void* frames[kMaxFrames];
    int count = backtrace(frames, kMaxFrames);
    // backtrace_symbols_fd does not allocate, unlike backtrace_symbols.
    backtrace_symbols_fd(frames, count, dump_fd.load());
    dump_done.store(true);
  }
  errno = saved_errno;
}

void WriteAll(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace

__attribute__((noinline)) std::string CurrentStackTrace(int skip) {
  void* frames[kMaxFrames];
  int count = backtrace(frames, kMaxFrames);
  std::unique_ptr<char*, decltype(&free)> symbols(backtrace_symbols(frames, count), &free);
  // Find the caller's frame by its return address: sanitizers intercept
  // backtrace() and add frames of their own in front.
  int caller = 1;
  for (int i = 0; i < count; ++i) {
    if (frames[i] == __builtin_return_address(0)) {
      caller = i;
      break;
    }
  }
  std::string trace;
  for (int i = caller + skip; i < count; ++i) {
    if (!trace.empty()) trace.push_back('\n');
    std::string name = symbols ? FrameName(symbols.get()[i]) : "?";
    trace += Sprintf("    @ 0x%x  %s", reinterpret_cast<uintptr_t>(frames[i]), name);
  }
  return trace;
}

void DumpAllThreadStacks(int fd) {
  // The first backtrace() loads libgcc; do it here rather than in a handler.
  void* warm_up[1];
  backtrace(warm_up, 1);
  dump_fd.store(fd);
  struct sigaction action;
  memset(&action, 0, sizeof action);
  action.sa_handler = &OnDumpSignal;
  action.sa_flags = SA_RESTART;
  sigemptyset(&action.sa_mask);
  sigaction(DumpSignal(), &action, nullptr);

  const pid_t self = gettid();
  WriteAll(fd, Sprintf("thread %d (this thread):\n%s\n", self, CurrentStackTrace(0)));
  DIR* tasks = opendir("/proc/self/task");
  if (tasks == nullptr) return;
  while (dirent* entry = readdir(tasks)) {
    pid_t tid = atoi(entry->d_name);
    if (tid <= 0 || tid == self) continue;
    WriteAll(fd, Sprintf("\nthread %d:\n", tid));
    dump_done.store(false);
    dump_target.store(tid);
    bool answered = false;
    if (tgkill(getpid(), tid, DumpSignal()) == 0) {
      for (int waited_ms = 0; waited_ms < 1000 && !answered; ++waited_ms) {
        answered = dump_done.load();
        if (!answered) usleep(1000);
      }
    }
    dump_target.store(0);
    if (!answered) WriteAll(fd, "(no answer)\n");
  }
  closedir(tasks);
}

}  // namespace util
