// Fuzzes the volume-id functions with a name and a storage-class bucket
// (the input split at its first NUL byte) and checks their invariants.
#undef NDEBUG  // the invariants below are the point of the target
#include <cassert>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "pkg/driver/volume_id.h"
#include "pkg/util/path.h"

namespace {

bool IsLowerHex(std::string_view s) {
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

void CheckSplitJoin(std::string_view id) {
  std::string bucket, prefix;
  driver::VolumeIDToBucketPrefix(id, &bucket, &prefix);
  std::string joined = id.find('/') == std::string_view::npos ? bucket : bucket + "/" + prefix;
  assert(joined == id);
  assert(bucket.find('/') == std::string::npos);
}

void CheckClean(std::string_view path) {
  std::string clean = util::CleanPath(path);
  assert(util::CleanPath(clean) == clean);
  assert(clean.find("//") == std::string::npos);
  assert(clean == "/" || clean.back() != '/');
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  size_t nul = input.find('\0');
  std::string_view name = input.substr(0, nul);
  std::string_view bucket = nul == std::string_view::npos ? std::string_view() : input.substr(nul + 1);

  std::string id = driver::SanitizeVolumeID(name);
  assert(id.size() <= driver::kMaxPlainVolumeIDBytes || (id.size() == 40 && IsLowerHex(id)));
  assert(driver::SanitizeVolumeID(id) == id);

  CheckSplitJoin(input);
  CheckClean(input);

  driver::VolumeLocation location = driver::VolumeLocationFromName(name, bucket);
  if (!name.empty() && driver::CheckVolumeLocation(name, location).ok() && !bucket.empty()) {
    std::string id_bucket, id_prefix;
    driver::VolumeIDToBucketPrefix(location.volume_id, &id_bucket, &id_prefix);
    assert(id_bucket == bucket && !id_prefix.empty());
  }
  return 0;
}
