// Fuzzes the reading of extended attributes from an object's "xattr"
// metadata entry: what is read must be written and read back unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "pkg/quillfs/xattrs.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  quillfs::Xattrs xattrs;
  if (!quillfs::ParseXattrs(std::string_view(reinterpret_cast<const char*>(data), size), &xattrs) ||
      xattrs.empty()) {
    return 0;
  }
  for (const auto& [name, value] : xattrs) {
    if (!quillfs::NameFits(name)) return 0;  // such names are never stored
  }
  quillfs::Xattrs back;
  if (!quillfs::ParseXattrs(quillfs::FormatXattrs(xattrs), &back) || back != xattrs) std::abort();
  return 0;
}
