#include "pkg/driver/volume_id.h"

#include <openssl/evp.h>

#include <cstdio>
#include <cstdlib>

#include "pkg/driver/lowercase.h"
#include "pkg/s3/bucket_name.h"
#include "pkg/util/format.h"
#include "pkg/util/path.h"

namespace driver {
namespace {

std::string Sha1Hex(std::string_view data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(data.data(), data.size(), digest, &length, EVP_sha1(), nullptr) != 1 || length != 20) {
    // Only an exhausted allocator makes a digest fail; an id made of
    // anything else would name another volume.
    std::fputs("SHA-1 digest failed\n", stderr);
    std::abort();
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(2 * length);
  for (unsigned int i = 0; i < length; ++i) {
    hex.push_back(kHex[digest[i] >> 4]);
    hex.push_back(kHex[digest[i] & 0xF]);
  }
  return hex;
}

util::Status InvalidVolumeID(std::string_view volume_id, std::string_view reason) {
  return util::Status::WithCode(util::Code::kInvalidArgument,
                                util::Sprintf("Volume ID %q cannot name a volume: %s",
                                              util::Excerpt(volume_id), reason));
}

}  // namespace

std::string SanitizeVolumeID(std::string_view name) {
  std::string lowered = LowerUnicode(name);
  if (lowered.size() <= kMaxPlainVolumeIDBytes) return lowered;
  return Sha1Hex(lowered);
}

void VolumeIDToBucketPrefix(std::string_view volume_id, std::string* bucket, std::string* prefix) {
  size_t slash = volume_id.find('/');
  if (slash == std::string_view::npos) {
    *bucket = volume_id;
    prefix->clear();
    return;
  }
  *bucket = volume_id.substr(0, slash);
  *prefix = volume_id.substr(slash + 1);
}

util::Status ValidateVolumeID(std::string_view volume_id, std::string* bucket, std::string* prefix) {
  if (volume_id.empty()) return InvalidVolumeID(volume_id, "it is empty");
  for (char c : volume_id) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
      return InvalidVolumeID(volume_id, "it holds a control character");
    }
  }
  std::string id_bucket, id_prefix;
  VolumeIDToBucketPrefix(volume_id, &id_bucket, &id_prefix);
  if (util::Status s = s3::CheckBucketName(id_bucket); !s.ok()) {
    return InvalidVolumeID(volume_id, util::Sprintf("its bucket %q: %s", util::Excerpt(id_bucket), s.message()));
  }
  if (volume_id.find('/') != std::string_view::npos) {
    std::string_view rest = id_prefix;
    for (;;) {
      size_t slash = rest.find('/');
      std::string_view segment = rest.substr(0, slash);
      if (segment.empty() || segment == "." || segment == "..") {
        return InvalidVolumeID(volume_id, "its prefix has an empty, \".\" or \"..\" segment");
      }
      if (slash == std::string_view::npos) break;
      rest.remove_prefix(slash + 1);
    }
  }
  *bucket = std::move(id_bucket);
  *prefix = std::move(id_prefix);
  return util::Status::OK();
}

VolumeLocation VolumeLocationFromName(std::string_view name, std::string_view bucket_parameter) {
  VolumeLocation location;
  std::string sanitized = SanitizeVolumeID(name);
  if (bucket_parameter.empty()) {
    location.bucket = sanitized;
    location.volume_id = std::move(sanitized);
    return location;
  }
  location.bucket = bucket_parameter;
  location.volume_id = util::CleanPath(std::string(bucket_parameter) + "/" + sanitized);
  location.prefix = std::move(sanitized);
  return location;
}

util::Status CheckVolumeLocation(std::string_view name, const VolumeLocation& location) {
  std::string bucket, prefix;
  VolumeIDToBucketPrefix(location.volume_id, &bucket, &prefix);
  if (location.prefix.empty()) {
    if (!prefix.empty() || bucket != location.bucket) {
      return util::Status::WithCode(
          util::Code::kInvalidArgument,
          util::Sprintf("Name %q cannot name a bucket: its volume id would read as a prefix of bucket %q",
                        util::Excerpt(name), util::Excerpt(bucket)));
    }
    return ValidateVolumeID(location.volume_id, &bucket, &prefix);
  }
  if (bucket != location.bucket || prefix.empty()) {
    return util::Status::WithCode(
        util::Code::kInvalidArgument,
        util::Sprintf("Name %q does not name a volume inside bucket %q: its volume id would be %q",
                      util::Excerpt(name), util::Excerpt(location.bucket),
                      util::Excerpt(location.volume_id)));
  }
  if (prefix != location.prefix) {
    return util::Status::WithCode(
        util::Code::kInvalidArgument,
        util::Sprintf("Name %q does not name a prefix of its own: in bucket %q its volume id would be %q",
                      util::Excerpt(name), util::Excerpt(location.bucket),
                      util::Excerpt(location.volume_id)));
  }
  return ValidateVolumeID(location.volume_id, &bucket, &prefix);
}

}  // namespace driver
