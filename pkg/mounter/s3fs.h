// Mounting a volume through s3fs, which reads its credentials from a
// password file that the plugin writes under HOME.
#ifndef MOUNTER_S3FS_H_
#define MOUNTER_S3FS_H_

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/mounter/mounter.h"
#include "pkg/s3/config.h"
#include "pkg/util/status.h"

namespace mounter {

class s3fsMounter : public Mounter {
 public:
  s3fsMounter(const s3::FSMeta& meta, const s3::Config& cfg);

  // Writes the password file and runs s3fs, holding the process-wide
  // password-file lock until the mount has shown up or failed, so that each
  // s3fs reads the credentials of its own volume.
  util::Status Mount(const std::string& target, const std::string& volumeID,
                     util::Deadline deadline) override;

  // The arguments after "s3fs": "-o bucket=BUCKET:/PREFIX" (escaped), the
  // fixed options, "-o endpoint=REGION" when a region is set, the volume's
  // mount options in their order, then the target.
  std::vector<std::string> Args(const std::string& target) const;

 private:
  s3::FSMeta meta_;
  std::string url_;
  std::string region_;
  std::string pwFileContent_;  // ACCESS_KEY_ID:SECRET_ACCESS_KEY
};

std::unique_ptr<Mounter> newS3fsMounter(const s3::FSMeta& meta, const s3::Config& cfg);

// `value` for a FUSE "-o" list: commas and backslashes escaped with a
// backslash, so that it stays one option's value.
std::string escapeFuseOptionValue(std::string_view value);

// The password file: "$HOME/.passwd-s3fs" ("/.passwd-s3fs" without HOME).
std::string s3fsPasswordFile();

// Writes exactly `content` to the password file, created when missing and
// truncated. The file is made 0600 on every write, also when it existed
// with wider permissions. Answers the open or write error unchanged.
util::Status writes3fsPass(const std::string& content);

}  // namespace mounter

#endif  // MOUNTER_S3FS_H_
