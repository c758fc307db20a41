// Feeds arbitrary bytes to the mountinfo line parser: it must answer a
// value or an error, never crash, and a parsed line must give fields that
// hold no more than the line did.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "pkg/util/mount.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view line(reinterpret_cast<const char*>(data), size);
  util::MountInfo info;
  if (util::ParseMountInfoLine(line, &info).ok()) {
    if (info.mount_point.size() + info.root.size() + info.source.size() > size) abort();
    (void)info.read_only();
  }
  return 0;
}
