#include "pkg/mounter/rclone.h"

#include "pkg/util/format.h"
#include "pkg/util/path.h"

namespace mounter {

std::string RcloneRemote(const std::string& bucket, const std::string& prefix) {
  // Go's path.Join: empty elements are skipped, and nothing at all joins to
  // the empty path.
  std::string joined = bucket;
  if (!prefix.empty()) joined += (joined.empty() ? "" : "/") + prefix;
  return util::Sprintf(":s3:%s", joined.empty() ? "" : util::CleanPath(joined));
}

std::vector<std::string> RcloneMounter::Args(const std::string& target) const {
  std::vector<std::string> args = {
      "mount",
      "--daemon",
      "--s3-provider=AWS",
      "--s3-env-auth=true",
      util::Sprintf("--s3-endpoint=%s", endpoint_),
      "--allow-other",
      "--vfs-cache-mode=writes",
  };
  if (!region_.empty()) args.push_back(util::Sprintf("--s3-region=%s", region_));
  args.insert(args.end(), meta_.mount_options.begin(), meta_.mount_options.end());
  // After "--" a volume id that begins with "-" cannot read as an option.
  args.push_back("--");
  args.push_back(RcloneRemote(meta_.bucket_name, meta_.prefix));
  args.push_back(target);
  return args;
}

util::Status RcloneMounter::Mount(const std::string& target, const std::string& /*volume_id*/,
                                  util::Deadline deadline) {
  return FuseMount(host_, target, "rclone", Args(target), CredentialEnvironment(), deadline);
}

}  // namespace mounter
