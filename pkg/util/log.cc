// Minimal first cut: standard error only, verbosity 0. The full logger
// (flags, vmodule, files, FATAL stacks) replaces this file.
#include "pkg/util/log.h"

#include <sys/time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>

namespace util::log {
namespace {

std::string Header(Severity severity, const char* file, int line) {
  static const char kLetters[] = "IWEF";
  timeval tv;
  gettimeofday(&tv, nullptr);
  tm local;
  localtime_r(&tv.tv_sec, &local);
  const char* base = file;
  for (const char* p = file; *p; ++p) {
    if (*p == '/') base = p + 1;
  }
  char buf[128];
  snprintf(buf, sizeof buf, "%c%02d%02d %02d:%02d:%02d.%06ld %7d %s:%d] ", kLetters[severity],
           local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec,
           static_cast<long>(tv.tv_usec), static_cast<int>(getpid()), base, line);
  return buf;
}

class StderrLogger : public Logger {
 public:
  void Log(Severity severity, const char* file, int line, std::string_view message) override {
    std::string text = Header(severity, file, line);
    text.append(message);
    if (text.size() > 14999) text.resize(14999);
    if (text.empty() || text.back() != '\n') text.push_back('\n');
    {
      std::lock_guard<std::mutex> lock(mu_);
      fwrite(text.data(), 1, text.size(), stderr);
    }
    if (severity == kFatal) _exit(2);
  }
  bool VEnabled(int level, const char*, VSite&) override { return level <= 0; }

 private:
  std::mutex mu_;
};

}  // namespace

Logger& Default() {
  static StderrLogger* logger = new StderrLogger;
  return *logger;
}

Logger& MountUtil() {
  static StderrLogger* logger = new StderrLogger;
  return *logger;
}

void Flush() {}

}  // namespace util::log
