#include "pkg/mounter/s3fs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>

#include "pkg/util/file.h"
#include "pkg/util/format.h"

namespace mounter {
namespace {

// Serialises every s3fs mount of the process: they share one password file.
std::mutex password_file_mu;

}  // namespace

std::vector<std::string> S3fsMounter::Args(const std::string& target) const {
  // The bucket goes in as an option value rather than as the first
  // argument: s3fs takes no "--", and a volume id that begins with "-"
  // would read as an option.
  std::vector<std::string> args = {
      "-o", "bucket=" + EscapeFuseOptionValue(util::Sprintf("%s:/%s", meta_.bucket_name, meta_.prefix)),
      "-o", "use_path_request_style",
      "-o", util::Sprintf("url=%s", endpoint_),
      "-o", "allow_other",
      "-o", "mp_umask=000",
  };
  if (!region_.empty()) {
    args.push_back("-o");
    args.push_back(util::Sprintf("endpoint=%s", region_));
  }
  args.insert(args.end(), meta_.mount_options.begin(), meta_.mount_options.end());
  args.push_back(target);
  return args;
}

std::string EscapeFuseOptionValue(std::string_view value) {
  std::string out;
  for (char c : value) {
    if (c == ',' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

util::Status S3fsMounter::Mount(const std::string& target, const std::string& /*volume_id*/,
                                util::Deadline deadline) {
  std::lock_guard<std::mutex> lock(password_file_mu);
  if (util::Status s = WriteS3fsPassword(access_key_id_ + ":" + secret_access_key_); !s.ok()) return s;
  return FuseMount(host_, target, "s3fs", Args(target), {}, deadline);
}

std::string S3fsPasswordFile() {
  const char* home = getenv("HOME");
  return util::Sprintf("%s/.passwd-s3fs", home != nullptr ? home : "");
}

util::Status WriteS3fsPassword(const std::string& content) {
  const std::string path = S3fsPasswordFile();
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return util::Status::FromErrno(errno, util::Sprintf("open %s", path));
  // The mode given to open applies only to a new file; an existing one may
  // have been readable by others.
  if (fchmod(fd, 0600) != 0) {
    int err = errno;
    close(fd);
    return util::Status::FromErrno(err, util::Sprintf("chmod %s", path));
  }
  util::Status written = util::WriteAll(fd, content, path);
  close(fd);
  return written;
}

}  // namespace mounter
