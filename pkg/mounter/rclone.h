// Mounting a volume through rclone, which takes its credentials from two
// environment variables of its own process.
#ifndef MOUNTER_RCLONE_H_
#define MOUNTER_RCLONE_H_

#include <memory>
#include <string>
#include <vector>

#include "pkg/mounter/mounter.h"
#include "pkg/s3/config.h"
#include "pkg/util/status.h"

namespace mounter {

class rcloneMounter : public Mounter {
 public:
  rcloneMounter(const s3::FSMeta& meta, const s3::Config& cfg);

  // Runs "rclone mount" with the credentials in the child's environment
  // alone; concurrent mounts need no lock.
  util::Status Mount(const std::string& target, const std::string& volumeID,
                     util::Deadline deadline) override;

  // The arguments after "rclone": "mount", the fixed flags,
  // "--s3-region=REGION" when a region is set, the volume's mount options in
  // their order (later flags win in rclone), then "--", the remote and the
  // target.
  std::vector<std::string> Args(const std::string& target) const;

  // AWS_ACCESS_KEY_ID=... and AWS_SECRET_ACCESS_KEY=... for the child.
  std::vector<std::string> Environment() const;

 private:
  s3::FSMeta meta_;
  std::string url_;
  std::string region_;
  std::string accessKeyID_;
  std::string secretAccessKey_;
};

std::unique_ptr<Mounter> newRcloneMounter(const s3::FSMeta& meta, const s3::Config& cfg);

// ":s3:" and the bucket and prefix joined as a clean path: empty parts
// skipped, "." dropped, ".." removing the part before it, no trailing "/".
std::string rcloneRemote(const std::string& bucket, const std::string& prefix);

}  // namespace mounter

#endif  // MOUNTER_RCLONE_H_
