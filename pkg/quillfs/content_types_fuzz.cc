// Fuzzes the reading of a mime.types table: any text makes a table, and
// every key gets a type.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "pkg/quillfs/content_types.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  quillfs::ContentTypes types = quillfs::ContentTypes::Parse(text);
  if (types.For(text).empty() || types.For("a.html").empty()) std::abort();
  return 0;
}
