// Fuzzes the reading of file attributes from user metadata: the input is
// the values of mode, uid, gid and mtime, NUL-separated. What is read must
// be stored and read back unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "pkg/quillfs/posix_meta.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const char* names[] = {"mode", "uid", "gid", "mtime"};
  quillfs::Metadata metadata;
  size_t field = 0;
  std::string value;
  for (size_t i = 0; i <= size && field < 4; ++i) {
    if (i == size || data[i] == '\0') {
      metadata[names[field++]] = value;
      value.clear();
    } else {
      value.push_back(static_cast<char>(data[i]));
    }
  }
  quillfs::PosixMeta meta = quillfs::ParsePosixMeta(metadata);
  quillfs::Metadata stored;
  quillfs::StorePosixMeta(meta, &stored);
  if (!(quillfs::ParsePosixMeta(stored) == meta)) std::abort();
  return 0;
}
