/*
 * Writes buffers out completely and replaces files in one step. WriteFileAtomic fills a temporary
 * file through WriteAll, sets its mode, closes it and only then renames it; the first error is
 * kept and skips the steps after it, except for the close and the removal of the temporary file.
 */
#include "pkg/util/file.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "pkg/util/format.h"

namespace util {

Status WriteAll(int fd, std::string_view data, std::string_view what) {
  while (!data.empty()) {
    ssize_t n = write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Status::FromErrno(errno, Sprintf("write %s", what));
    // After a short write the loop goes on with the rest: 3 of 10 bytes written leaves 7.
    data.remove_prefix(static_cast<size_t>(n));
  }
  return Status::OK();
}

Status WriteFileAtomic(const std::string& path, std::string_view content, mode_t mode) {
  std::string tmp_name = path + ".tmp-XXXXXX";
  // mkostemp replaces the X's in place, so it needs a writable, NUL-terminated buffer.
  std::vector<char> tmp(tmp_name.begin(), tmp_name.end());
  tmp.push_back('\0');
  // mkstemp creates the file with mode 0600, so the content is never
  // readable by others on the way.
  int fd = mkostemp(tmp.data(), O_CLOEXEC);
  if (fd < 0) return Status::FromErrno(errno, Sprintf("create a temporary file for %s", path));
  tmp_name = tmp.data();
  Status status = WriteAll(fd, content, tmp_name);
  // The mode is set before the rename, so the new file never appears at the path with the wrong
  // one.
  if (status.ok() && fchmod(fd, mode) != 0) {
    status = Status::FromErrno(errno, Sprintf("chmod %s", tmp_name));
  }
  // The descriptor is closed even after an error, but a close error doesn't hide an earlier one.
  if (close(fd) != 0 && status.ok())
    status = Status::FromErrno(errno, Sprintf("close %s", tmp_name));
  if (status.ok() && rename(tmp_name.c_str(), path.c_str()) != 0) {
    status = Status::FromErrno(errno, Sprintf("rename %s to %s", tmp_name, path));
  }
  if (!status.ok()) unlink(tmp_name.c_str());
  return status;
}

}  // namespace util
