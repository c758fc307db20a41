// Mounting a volume through s3fs, which reads its credentials from a
// password file that the plugin writes under HOME.
#ifndef MOUNTER_S3FS_H_
#define MOUNTER_S3FS_H_

#include <string>
#include <string_view>
#include <vector>

#include "pkg/mounter/mounter.h"
#include "pkg/util/status.h"

namespace mounter {

class S3fsMounter : public FuseMounter {
 public:
  S3fsMounter(const FSMeta& meta, const s3::Config& cfg, Host* host)
      : FuseMounter(meta, cfg, host) {}

  // Writes the password file and runs s3fs, holding the process-wide
  // password-file lock until the mount has shown up or failed, so that each
  // s3fs reads the credentials of its own volume.
  util::Status Mount(const std::string& target, const std::string& volume_id,
                     util::Deadline deadline) override;
  std::string_view tool() const override { return "s3fs"; }

  // The arguments after "s3fs": "-o bucket=BUCKET:/PREFIX" (escaped), the
  // fixed options, "-o endpoint=REGION" when a region is set, the volume's
  // mount options in their order, then the target.
  std::vector<std::string> Args(const std::string& target) const;
};

// `value` for a FUSE "-o" list: commas and backslashes escaped with a
// backslash, so that it stays one option's value.
std::string EscapeFuseOptionValue(std::string_view value);

// The password file: "$HOME/.passwd-s3fs" ("/.passwd-s3fs" without HOME).
std::string S3fsPasswordFile();

// Writes exactly `content` (ACCESS_KEY_ID:SECRET_ACCESS_KEY) to the
// password file, created when missing and truncated. The file is made 0600
// on every write, also when it existed with wider permissions. Answers the
// open or write error unchanged.
util::Status WriteS3fsPassword(const std::string& content);

}  // namespace mounter

#endif  // MOUNTER_S3FS_H_
