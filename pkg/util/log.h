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
// Arguments of a line whose level is off are not evaluated.
#ifndef UTIL_LOG_H_
#define UTIL_LOG_H_

#include <atomic>
#include <string>
#include <string_view>

#include "pkg/util/format.h"

namespace util {
class FlagSet;
}

namespace util::log {

enum Severity : int { kInfo = 0, kWarning = 1, kError = 2, kFatal = 3 };

// Per call-site cache of the verbosity that applies to that site.
struct VSite {
  std::atomic<int> level{kUnset};
  std::atomic<unsigned> generation{0};
  static constexpr int kUnset = -1000000;
};

class Logger {
 public:
  virtual ~Logger() = default;
  // Writes one line. A kFatal line ends the process (exit status 2).
  virtual void Log(Severity severity, const char* file, int line, std::string_view message) = 0;
  // Whether a V(level) line logged from `file` is written.
  virtual bool VEnabled(int level, const char* file, VSite& site) = 0;
};

// The process's logger, configured by the command-line flags.
Logger& Default();

// The mount utility's logger: standard error only, verbosity fixed at 0,
// never writes files, has no flags.
Logger& MountUtil();

// Registers the nine logger flags ("logtostderr", "alsologtostderr",
// "stderrthreshold", "v", "vmodule", "log_backtrace_at", "log_dir",
// "log_link", "logbuflevel") on `flags`; their values configure Default().
void RegisterFlags(FlagSet* flags);

// Flushes buffered log files.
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
