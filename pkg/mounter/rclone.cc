#include "pkg/mounter/rclone.h"

#include "pkg/s3/endpoint.h"
#include "pkg/util/format.h"
#include "pkg/util/path.h"

namespace mounter {

rcloneMounter::rcloneMounter(const s3::FSMeta& meta, const s3::Config& cfg)
    : meta_(meta),
      url_(cfg.endpoint.url),  // ignored by the store; never shown
      region_(cfg.region),
      accessKeyID_(cfg.access_key_id),
      secretAccessKey_(cfg.secret_access_key) {}

std::unique_ptr<Mounter> newRcloneMounter(const s3::FSMeta& meta, const s3::Config& cfg) {
  return std::make_unique<rcloneMounter>(meta, cfg);
}

std::string rcloneRemote(const std::string& bucket, const std::string& prefix) {
  // Go's path.Join: empty elements are skipped, and nothing at all joins to
  // the empty path.
  std::string joined = bucket;
  if (!prefix.empty()) joined += (joined.empty() ? "" : "/") + prefix;
  return util::Sprintf(":s3:%s", joined.empty() ? "" : util::CleanPath(joined));
}

std::vector<std::string> rcloneMounter::Args(const std::string& target) const {
  std::vector<std::string> args = {
      "mount",
      "--daemon",
      "--s3-provider=AWS",
      "--s3-env-auth=true",
      util::Sprintf("--s3-endpoint=%s", url_),
      "--allow-other",
      "--vfs-cache-mode=writes",
  };
  if (!region_.empty()) args.push_back(util::Sprintf("--s3-region=%s", region_));
  args.insert(args.end(), meta_.MountOptions.begin(), meta_.MountOptions.end());
  // After "--" a volume id that begins with "-" cannot read as an option.
  args.push_back("--");
  args.push_back(rcloneRemote(meta_.BucketName, meta_.Prefix));
  args.push_back(target);
  return args;
}

std::vector<std::string> rcloneMounter::Environment() const {
  return {"AWS_ACCESS_KEY_ID=" + accessKeyID_, "AWS_SECRET_ACCESS_KEY=" + secretAccessKey_};
}

util::Status rcloneMounter::Mount(const std::string& target, const std::string& /*volumeID*/,
                                  util::Deadline deadline) {
  return fuseMount(target, "rclone", Args(target), Environment(), deadline);
}

}  // namespace mounter
