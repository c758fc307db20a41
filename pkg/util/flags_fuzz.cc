// Feeds arbitrary command lines (NUL-separated arguments) to a FlagSet with
// every kind of flag; parsing must never crash, whatever the outcome.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "pkg/util/flags.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<std::string> args(1);
  for (size_t i = 0; i < size; ++i) {
    if (data[i] == 0) {
      args.emplace_back();
    } else {
      args.back().push_back(static_cast<char>(data[i]));
    }
  }
  std::string text;
  bool flag;
  int number;
  util::FlagSet flags("fuzz");
  flags.String("s", &text, "default", "a string");
  flags.Bool("b", &flag, false, "a boolean");
  flags.Int("n", &number, 7, "a number");
  std::string diagnostics;
  flags.Parse(args, &diagnostics);
  return 0;
}
