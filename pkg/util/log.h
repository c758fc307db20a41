// A levelled logger in the style of Go's klog, with its flags and line
// format:
//   Lmmdd hh:mm:ss.uuuuuu   PID file.cc:123] message
// Written by hand: the plugin's operators and tools rely on this exact
// format and on the flags below, which no packaged C++ logger offers.
//
// Use the macros, which capture the source position and format with Go's
// verbs (util::Sprintf):
//   INFOF("Driver: %v version: %v", name, version);
//   V_INFOF(4, "create volume %s", id);      // only when V(4) is on
//   if (V_ENABLED(5)) { ...expensive... }
//   WARNINGF(...); ERRORF(...); FATALF(...);  // FATALF never returns
// Arguments of a V line whose level is off are not evaluated.
//
// Lines go to standard error, or with "-logtostderr=false" to per-severity
// files (see log_file.h); a line longer than 14,999 bytes is cut. Each line
// is written whole, under the logger's lock. A FATAL line gets the stack of
// its thread appended; then the files are flushed, the stacks of all
// threads go to standard error and the process exits with status 2. A line
// that cannot be written also ends the process with status 2, unless
// DropUnwritableLines was called.
#ifndef UTIL_LOG_H_
#define UTIL_LOG_H_

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "pkg/util/format.h"

namespace util {
class FlagSet;
}

namespace util::log {

enum Severity : int { kInfo = 0, kWarning = 1, kError = 2, kFatal = 3 };

// Per call-site cache of the verbosity that applies to that site: the
// settings' generation in the high 32 bits, the level in the low 32 bits.
// Generation 0 never occurs, so a fresh site is always looked up.
struct VSite {
  std::atomic<uint64_t> cached{0};
};

class Logger {
 public:
  virtual ~Logger() = default;
  // Writes one line. A kFatal line ends the process (exit status 2).
  virtual void Log(Severity severity, const char* file, int line, std::string_view message) = 0;
  // Whether a V(level) line logged from `file` is written.
  virtual bool VEnabled(int level, const char* file, VSite& site) = 0;
};

// The klog-style logger. Default() and MountUtil() are two of these; tests
// make their own.
class LevelledLogger final : public Logger {
 public:
  // Writes to standard error, verbosity 0, until flags say otherwise.
  LevelledLogger();
  LevelledLogger(const LevelledLogger&) = delete;
  LevelledLogger& operator=(const LevelledLogger&) = delete;
  // Stops the flush thread; flushes and closes the files.
  ~LevelledLogger() override;

  void Log(Severity severity, const char* file, int line, std::string_view message) override;
  bool VEnabled(int level, const char* file, VSite& site) override;

  // Registers the nine logger flags ("logtostderr", "alsologtostderr",
  // "stderrthreshold", "v", "vmodule", "log_backtrace_at", "log_dir",
  // "log_link", "logbuflevel") on `flags`, which sets this logger's
  // settings to their defaults ("logtostderr" false: the caller usually
  // sets it to true before parsing). The flags stay bound to this logger.
  // "v", "vmodule", "log_backtrace_at" and "stderrthreshold" may change at
  // any time; the others are meant to be set before other threads log.
  void RegisterFlags(FlagSet* flags);

  // Writes the buffered lines of every log file out.
  void Flush();

  // From now on a line that cannot be written to standard error is dropped
  // instead of ending the process: for a server whose work matters more
  // than its log (a file system whose end would lose unwritten data).
  void DropUnwritableLines();

  // Test hooks: the size at which a log file is continued in a new one
  // (normally 1,887,436,800 bytes), the period of the flush thread
  // (normally 30 s), and the descriptor used as standard error (normally 2).
  void SetRotationLimitForTest(uint64_t bytes);
  void SetFlushIntervalForTest(std::chrono::milliseconds interval);
  void SetStderrForTest(int fd);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// The process's logger, configured by the command-line flags.
LevelledLogger& Default();

// The mount utility's logger: standard error only, verbosity fixed at 0,
// never writes files, has no flags.
LevelledLogger& MountUtil();

// Default().RegisterFlags(flags).
void RegisterFlags(FlagSet* flags);

// Default().Flush().
void Flush();

}  // namespace util::log

#define UTIL_LOG_SITE_() \
  ([]() -> ::util::log::VSite& { static ::util::log::VSite site; return site; }())

#define LOGGER_LOGF(logger, severity, ...) \
  (logger).Log((severity), __FILE__, __LINE__, ::util::Sprintf(__VA_ARGS__))

#define LOGGER_V_ENABLED(logger, level) ((logger).VEnabled((level), __FILE__, UTIL_LOG_SITE_()))

#define LOGGER_V_INFOF(logger, level, ...)                                           \
  do {                                                                               \
    if (LOGGER_V_ENABLED(logger, level)) LOGGER_LOGF(logger, ::util::log::kInfo, __VA_ARGS__); \
  } while (0)

#define INFOF(...) LOGGER_LOGF(::util::log::Default(), ::util::log::kInfo, __VA_ARGS__)
#define WARNINGF(...) LOGGER_LOGF(::util::log::Default(), ::util::log::kWarning, __VA_ARGS__)
#define ERRORF(...) LOGGER_LOGF(::util::log::Default(), ::util::log::kError, __VA_ARGS__)
#define FATALF(...)                                                          \
  do {                                                                       \
    LOGGER_LOGF(::util::log::Default(), ::util::log::kFatal, __VA_ARGS__);   \
    __builtin_unreachable();                                                 \
  } while (0)
#define V_ENABLED(level) LOGGER_V_ENABLED(::util::log::Default(), level)
#define V_INFOF(level, ...) LOGGER_V_INFOF(::util::log::Default(), level, __VA_ARGS__)

#endif  // UTIL_LOG_H_
