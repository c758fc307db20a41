#include "pkg/util/stacktrace.h"

#include <cxxabi.h>
#include <dirent.h>
#include <execinfo.h>
#include <fcntl.h>
#include <link.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string_view>

#include "pkg/util/elf_symbols.h"
#include "pkg/util/format.h"

namespace util {
namespace {

constexpr int kMaxFrames = 64;

std::string Demangled(const std::string& mangled) {
  int status = 0;
  std::unique_ptr<char, decltype(&free)> demangled(abi::__cxa_demangle(mangled.c_str(), nullptr, nullptr, &status),
                                                    &free);
  return status == 0 && demangled ? demangled.get() : mangled;
}

// The functions of our own executable, read once from its symbol table, and
// the difference between their addresses as linked and as loaded.
struct ExecutableSymbols {
  ElfSymbols symbols;
  uint64_t load_bias = 0;
};

const ExecutableSymbols& OwnSymbols() {
  static const ExecutableSymbols* own = [] {
    auto* result = new ExecutableSymbols;
    // The first object dl_iterate_phdr reports is the executable itself.
    dl_iterate_phdr(
        [](dl_phdr_info* info, size_t, void* bias) {
          *static_cast<uint64_t*>(bias) = info->dlpi_addr;
          return 1;
        },
        &result->load_bias);
    int fd = open("/proc/self/exe", O_RDONLY | O_CLOEXEC);
    struct stat st;
    if (fd >= 0 && fstat(fd, &st) == 0 && st.st_size > 0) {
      // Mapped for the rest of the process: the names are copied, but the
      // mapping costs nothing while nobody reads it.
      void* image = mmap(nullptr, static_cast<size_t>(st.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
      if (image != MAP_FAILED) {
        (void)ElfSymbols::Parse(std::string_view(static_cast<const char*>(image), static_cast<size_t>(st.st_size)),
                                &result->symbols);
        munmap(image, static_cast<size_t>(st.st_size));
      }
    }
    if (fd >= 0) close(fd);
    return result;
  }();
  return *own;
}

// The name of one frame: from the backtrace_symbols entry
// "binary(_ZN4util3FooEi+0x1c) [0x55d0...]" when it has one, else from our
// executable's symbol table (a static executable has no dynamic symbols),
// else the entry as it is: "util::Foo(int)+0x1c".
std::string FrameName(void* frame, std::string_view entry) {
  size_t open = entry.find('(');
  size_t plus = entry.find('+', open);
  size_t close = entry.find(')', open);
  if (open != std::string_view::npos && plus != std::string_view::npos && close != std::string_view::npos &&
      plus != open + 1 && plus < close) {
    return Demangled(std::string(entry.substr(open + 1, plus - open - 1))) +
           std::string(entry.substr(plus, close - plus));
  }
  const ExecutableSymbols& own = OwnSymbols();
  std::string name;
  uint64_t offset = 0;
  if (own.symbols.Lookup(reinterpret_cast<uintptr_t>(frame) - own.load_bias, &name, &offset)) {
    return Sprintf("%s+0x%x", Demangled(name), offset);
  }
  return entry.empty() ? "?" : std::string(entry);
}

std::string FormatFrames(void* const* frames, int count) {
  std::unique_ptr<char*, decltype(&free)> symbols(backtrace_symbols(frames, count), &free);
  std::string trace;
  for (int i = 0; i < count; ++i) {
    if (!trace.empty()) trace.push_back('\n');
    std::string name = FrameName(frames[i], symbols ? symbols.get()[i] : "");
    trace += Sprintf("    @ 0x%x  %s", reinterpret_cast<uintptr_t>(frames[i]), name);
  }
  return trace;
}

// The request to one thread during DumpAllThreadStacks: only the thread
// named in `target` answers, so a late answer cannot mix with the next. It
// only records its frames (a signal handler may not allocate); the dumping
// thread names them.
std::atomic<pid_t> dump_target{0};
std::atomic<bool> dump_done{false};
void* dump_frames[kMaxFrames];
int dump_count = 0;

int DumpSignal() { return SIGRTMIN + 5; }

void OnDumpSignal(int) {
  int saved_errno = errno;
  if (dump_target.load() == gettid()) {
    dump_count = backtrace(dump_frames, kMaxFrames);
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
  // Find the caller's frame by its return address: sanitizers intercept
  // backtrace() and add frames of their own in front.
  int caller = 1;
  for (int i = 0; i < count; ++i) {
    if (frames[i] == __builtin_return_address(0)) {
      caller = i;
      break;
    }
  }
  int first = std::min(caller + skip, count);
  return FormatFrames(frames + first, count - first);
}

void DumpAllThreadStacks(int fd) {
  // The first backtrace() loads libgcc; do it here rather than in a handler.
  void* warm_up[1];
  backtrace(warm_up, 1);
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
    WriteAll(fd, answered ? FormatFrames(dump_frames, dump_count) + "\n" : "(no answer)\n");
  }
  closedir(tasks);
}

}  // namespace util
