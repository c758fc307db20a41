// Feeds arbitrary values to the logger's parsed flags ("vmodule",
// "log_backtrace_at", "stderrthreshold", "v"; NUL-separated, in that order)
// and asks for verbosity of a few source files; nothing may crash, and a
// refused value must leave the logger usable.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "pkg/util/flags.h"
#include "pkg/util/log.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<std::string> values(1);
  for (size_t i = 0; i < size; ++i) {
    if (data[i] == 0) {
      values.emplace_back();
    } else {
      values.back().push_back(static_cast<char>(data[i]));
    }
  }
  static util::log::LevelledLogger* logger = new util::log::LevelledLogger;
  static util::FlagSet* flags = [] {
    auto* set = new util::FlagSet("fuzz");
    logger->RegisterFlags(set);
    return set;
  }();
  const char* names[] = {"vmodule", "log_backtrace_at", "stderrthreshold", "v"};
  for (size_t i = 0; i < values.size() && i < 4; ++i) flags->Set(names[i], values[i]);
  for (const char* file : {"/src/pkg/driver/server.cc", "server.h", "a", "/", ""}) {
    util::log::VSite site;
    logger->VEnabled(1, file, site);
  }
  return 0;
}
