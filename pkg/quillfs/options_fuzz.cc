// Fuzzes the command-line parser: the input is the argument list, one
// argument per NUL-separated piece.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "pkg/quillfs/options.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<std::string> args(1);
  for (size_t i = 0; i < size; ++i) {
    if (data[i] == '\0') {
      args.emplace_back();
    } else {
      args.back().push_back(static_cast<char>(data[i]));
    }
  }
  quillfs::Options options;
  std::string message;
  quillfs::ParseCommandLine(args, [](const char*) -> const char* { return nullptr; }, &options,
                            &message);
  return 0;
}
