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

  // A location CreateVolume accepts has an id every other call accepts,
  // and that id gives back the location's bucket and prefix.
  driver::VolumeLocation location = driver::VolumeLocationFromName(name, bucket);
  if (!name.empty() && driver::CheckVolumeLocation(name, location).ok()) {
    std::string id_bucket, id_prefix;
    assert(driver::ValidateVolumeID(location.volume_id, &id_bucket, &id_prefix).ok());
    assert(id_bucket == location.bucket && id_prefix == location.prefix);
    assert(bucket.empty() || !id_prefix.empty());
  }

  // A valid id holds no control character and no empty path segment.
  std::string valid_bucket, valid_prefix;
  if (driver::ValidateVolumeID(input, &valid_bucket, &valid_prefix).ok()) {
    for (char c : input) assert(static_cast<unsigned char>(c) >= 0x20 && c != 0x7f);
    assert(input.find("//") == std::string_view::npos && input.back() != '/');
  }
  return 0;
}
