// Fuzzes the options a pod author may give an inline volume: whatever the
// list, what is allowed never hands a tool a word it could read as a
// positional argument (a bucket, a mount point), nor a node path through
// an option the lists leave out. The first byte picks the tool; the rest,
// split at NUL bytes, is the option list.
#undef NDEBUG  // the invariants below are the point of the target
#include <algorithm>
#include <cassert>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/mounter/inline_options.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  static const char* const kTools[] = {"quillfs", "rclone", "s3fs"};
  const std::string_view tool = kTools[data[0] % 3];
  std::vector<std::string> options;
  std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  while (!rest.empty()) {
    size_t end = rest.find('\0');
    options.emplace_back(rest.substr(0, end));
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
  }
  if (!mounter::CheckInlineOptions(tool, options).ok()) return 0;
  // Options that name a node path; s3fs's come in -o lists.
  auto names_no_path = [](std::string_view name) {
    for (std::string_view path_option : {"log-file", "temp-dir", "config", "passwd_file",
                                         "use_cache", "credlib", "logfile", "tmpdir"}) {
      assert(name != path_option);
    }
  };
  for (size_t i = 0; i < options.size(); ++i) {
    std::string_view option = options[i];
    if (tool == "s3fs") {
      std::string_view list = option == "-o" ? std::string_view(options[++i]) : option.substr(2);
      assert(option.starts_with("-o"));
      for (size_t start = 0; start <= list.size();) {
        size_t end = std::min(list.find(',', start), list.size());
        std::string_view item = list.substr(start, end - start);
        names_no_path(item.substr(0, item.find('=')));
        start = end + 1;
      }
      continue;
    }
    assert(option.starts_with("--"));
    const std::string_view name = option.substr(2, option.find('=') - 2);
    names_no_path(name);
    if (name == "cache-dir") assert(option == "--cache-dir=");
  }
  return 0;
}
