#include "pkg/driver/inline_volume.h"

#include "pkg/driver/volume_context.h"
#include "pkg/driver/volume_id.h"
#include "pkg/mounter/inline_options.h"
#include "pkg/mounter/mounter.h"
#include "pkg/s3/signer.h"
#include "pkg/util/format.h"

namespace driver {
namespace {

// The kubelet's own attributes (the pod's name, namespace, uid, service
// account, and the ephemeral mark) all begin with this.
constexpr std::string_view kKubeletKeyPrefix = "csi.storage.k8s.io/";
constexpr size_t kMaxHandleBytes = 128;

bool IsHandleByte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
         c == '_' || c == '-';
}

util::Status Invalid(const std::string& message) {
  return util::Status::WithCode(util::Code::kInvalidArgument, message);
}

std::string Value(const std::map<std::string, std::string>& m, const char* key) {
  auto it = m.find(key);
  return it == m.end() ? std::string() : it->second;
}

}  // namespace

bool IsInlineVolume(const std::map<std::string, std::string>& context) {
  return Value(context, kEphemeralKey) == "true";
}

util::Status CheckInlineVolumeHandle(std::string_view volume_id) {
  if (volume_id.empty()) return Invalid("Volume ID missing in request");
  if (volume_id.size() > kMaxHandleBytes) {
    return Invalid(util::Sprintf("Volume ID %q of an inline volume is longer than %d bytes",
                                 util::Excerpt(volume_id), kMaxHandleBytes));
  }
  for (char c : volume_id) {
    if (!IsHandleByte(c)) {
      return Invalid(util::Sprintf(
          "Volume ID %q of an inline volume holds a byte other than a letter, a digit, \".\", "
          "\"_\" and \"-\"",
          util::Excerpt(volume_id)));
    }
  }
  return util::Status::OK();
}

util::Status InlineVolumeMeta(const std::map<std::string, std::string>& attributes,
                              mounter::FSMeta* meta) {
  for (const auto& [key, value] : attributes) {
    if (key == kBucketKey || key == kPrefixKey || key == kMounterKey || key == kOptionsKey ||
        std::string_view(key).starts_with(kKubeletKeyPrefix)) {
      continue;
    }
    return Invalid(util::Sprintf(
        "inline volume: unknown attribute %q (an inline volume takes \"bucket\", \"prefix\", "
        "\"mounter\" and \"options\")",
        util::Excerpt(key)));
  }
  const std::string bucket = Value(attributes, kBucketKey);
  if (bucket.empty()) return Invalid("inline volume: the attribute \"bucket\" is missing");
  const std::string prefix = Value(attributes, kPrefixKey);
  const std::string id = prefix.empty() ? bucket : bucket + "/" + prefix;
  std::string id_bucket, id_prefix;
  if (util::Status s = ValidateVolumeID(id, &id_bucket, &id_prefix);
      !s.ok() || id_bucket != bucket) {
    return Invalid(util::Sprintf("inline volume: bucket %q and prefix %q name no volume%s",
                                 util::Excerpt(bucket), util::Excerpt(prefix),
                                 s.ok() ? ": the bucket holds a \"/\"" : ": " + s.message()));
  }
  mounter::FSMeta parsed = GetMeta(id_bucket, id_prefix, {{kMounterKey, Value(attributes, kMounterKey)},
                                                         {kOptionsKey, Value(attributes, kOptionsKey)}});
  if (util::Status s = mounter::CheckInlineOptions(mounter::ToolName(parsed.mounter),
                                                   parsed.mount_options);
      !s.ok()) {
    return s;
  }
  *meta = std::move(parsed);
  return util::Status::OK();
}

std::string InlineStagingPath(std::string_view dir, std::string_view target_path) {
  return util::Sprintf("%s/%s", dir, s3::Sha256Hex(target_path));
}

}  // namespace driver
