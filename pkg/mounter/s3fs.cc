#include "pkg/mounter/s3fs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>

#include "pkg/s3/endpoint.h"
#include "pkg/util/file.h"
#include "pkg/util/format.h"

namespace mounter {
namespace {

// Serialises every s3fs mount of the process: they share one password file.
std::mutex password_file_mu;

}  // namespace

s3fsMounter::s3fsMounter(const s3::FSMeta& meta, const s3::Config& cfg)
    : meta_(meta),
      url_(cfg.endpoint.url),  // ignored by the store; never shown
      region_(cfg.region),
      pwFileContent_(cfg.access_key_id + ":" + cfg.secret_access_key) {}

std::unique_ptr<Mounter> newS3fsMounter(const s3::FSMeta& meta, const s3::Config& cfg) {
  return std::make_unique<s3fsMounter>(meta, cfg);
}

std::vector<std::string> s3fsMounter::Args(const std::string& target) const {
  // The bucket goes in as an option value rather than as the first
  // argument: s3fs takes no "--", and a volume id that begins with "-"
  // would read as an option.
  std::vector<std::string> args = {
      "-o", "bucket=" + escapeFuseOptionValue(util::Sprintf("%s:/%s", meta_.BucketName, meta_.Prefix)),
      "-o", "use_path_request_style",
      "-o", util::Sprintf("url=%s", url_),
      "-o", "allow_other",
      "-o", "mp_umask=000",
  };
  if (!region_.empty()) {
    args.push_back("-o");
    args.push_back(util::Sprintf("endpoint=%s", region_));
  }
  args.insert(args.end(), meta_.MountOptions.begin(), meta_.MountOptions.end());
  args.push_back(target);
  return args;
}

std::string escapeFuseOptionValue(std::string_view value) {
  std::string out;
  for (char c : value) {
    if (c == ',' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

util::Status s3fsMounter::Mount(const std::string& target, const std::string& /*volumeID*/,
                                util::Deadline deadline) {
  std::lock_guard<std::mutex> lock(password_file_mu);
  if (util::Status s = writes3fsPass(pwFileContent_); !s.ok()) return s;
  return fuseMount(target, "s3fs", Args(target), {}, deadline);
}

std::string s3fsPasswordFile() {
  const char* home = getenv("HOME");
  return util::Sprintf("%s/.passwd-s3fs", home != nullptr ? home : "");
}

util::Status writes3fsPass(const std::string& content) {
  const std::string path = s3fsPasswordFile();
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
