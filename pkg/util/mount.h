// The mount utility of the node side: whether a path is a mount point, and
// unmounting through the host's "umount".
// Written by hand: no packaged C++ library offers these tests with the
// behaviour the node service relies on (the consistent read of the mount
// table and its error texts). It logs through util::log::MountUtil().
#ifndef UTIL_MOUNT_H_
#define UTIL_MOUNT_H_

#include <string>
#include <string_view>
#include <vector>

#include "pkg/util/status.h"

namespace util {

// Whether a failed mount-point test says that a mount is there but its
// file system no longer answers: a FUSE mount whose process has ended
// (ENOTCONN, ECONNABORTED) or a stale network mount (ESTALE, EHOSTDOWN,
// EIO). Such a mount can only be unmounted.
bool IsCorruptedMount(const Status& test_error);

// One line of /proc/PID/mountinfo. Paths are decoded (the kernel writes
// blanks, tabs, newlines and backslashes as octal escapes).
struct MountInfo {
  int id = 0;
  int parent_id = 0;
  unsigned major = 0;
  unsigned minor = 0;  // for a FUSE mount: the number of its connection
  std::string root;  // the directory of its file system that the mount shows
  std::string mount_point;
  std::string options;  // per-mount options: "rw,nosuid,nodev,relatime"
  std::string fs_type;  // "fuse.quillfs", "tmpfs", ...
  std::string source;
  std::string super_options;

  // Whether the per-mount options hold "ro".
  bool read_only() const;
};

// Parses one line of a mountinfo file; the error names what is malformed.
Status ParseMountInfoLine(std::string_view line, MountInfo* out);

// Every line of the mountinfo file `path`, in its order (parents before the
// mounts on them; of several mounts on one point, the topmost last).
Status ReadMountInfo(std::vector<MountInfo>* out,
                     const std::string& path = "/proc/self/mountinfo");

class MountUtil {
 public:
  // `mount_table` is the file listing the mounts, "/proc/mounts" on a real
  // node; tests point it elsewhere.
  explicit MountUtil(std::string mount_table = "/proc/mounts")
      : mount_table_(std::move(mount_table)) {}

  // The quick test: reads the status of `path` (following symbolic links)
  // and of its parent directory (the directory part of `path` after at most
  // one trailing "/" is dropped, not following a final link). *not_mount is
  // false exactly when the two device numbers differ. If either read fails,
  // *not_mount is true and the read error is returned (its errno kept).
  // A bind mount from the same device is not recognised.
  Status IsLikelyNotMountPoint(const std::string& path, bool* not_mount) const;

  // The full test: the quick test; when it does not decide (equal devices,
  // or a permission error on either read), every symbolic link in `path` is
  // resolved and the mount table is searched for the resolved path, also
  // with the suffix "\040(deleted)". Any other read error is returned.
  Status IsNotMountPoint(const std::string& path, bool* not_mount) const;

  // Runs "umount PATH". On failure the error reads
  // "Unmount failed: <run error>\nUnmounting arguments: PATH\nOutput: <output>\n"
  // with umount's standard output and standard error together.
  Status Unmount(const std::string& path) const;

  // The mount paths of the mount table, as it writes them (octal escapes
  // kept), read consistently: the file is read up to 3 more times until two
  // successive reads agree.
  Status MountPaths(std::vector<std::string>* paths) const;

 private:
  std::string mount_table_;
};

}  // namespace util

#endif  // UTIL_MOUNT_H_
