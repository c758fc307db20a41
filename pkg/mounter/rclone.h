// Mounting a volume through rclone, which takes its credentials from two
// environment variables of its own process.
#ifndef MOUNTER_RCLONE_H_
#define MOUNTER_RCLONE_H_

#include <string>
#include <vector>

#include "pkg/mounter/mounter.h"
#include "pkg/util/status.h"

namespace mounter {

class RcloneMounter : public FuseMounter {
 public:
  RcloneMounter(const FSMeta& meta, const s3::Config& cfg, Host* host)
      : FuseMounter(meta, cfg, host) {}

  // Runs "rclone mount" with the credentials in the child's environment
  // alone; concurrent mounts need no lock.
  util::Status Mount(const std::string& target, const std::string& volume_id,
                     util::Deadline deadline) override;
  std::string_view tool() const override { return "rclone"; }

  // The arguments after "rclone": "mount", the fixed flags,
  // "--s3-region=REGION" when a region is set, the volume's mount options in
  // their order (later flags win in rclone), then "--", the remote and the
  // target.
  std::vector<std::string> Args(const std::string& target) const;
};

// ":s3:" and the bucket and prefix joined as a clean path: empty parts
// skipped, "." dropped, ".." removing the part before it, no trailing "/".
std::string RcloneRemote(const std::string& bucket, const std::string& prefix);

}  // namespace mounter

#endif  // MOUNTER_RCLONE_H_
