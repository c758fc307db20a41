// PosixMeta is what a file system knows of a file and an object store does
// not: its mode, owner, group and modification time. They are kept in the
// object's user metadata in the layout that s3fs reads and writes, so that a
// bucket moves between the tools:
//   x-amz-meta-mode   st_mode in decimal, file type bits included
//                     (a file with 0644 is "33188", a symbolic link "41471")
//   x-amz-meta-uid    the owner's id in decimal
//   x-amz-meta-gid    the group's id in decimal
//   x-amz-meta-mtime  seconds since the epoch: "SECONDS" or
//                     "SECONDS.FRACTION" (up to nine digits, as s3fs and
//                     rclone write it)
//   x-amz-meta-atime, x-amz-meta-ctime
//                     the access and change times, written alike (s3fs
//                     sets all three at an upload, ctime at every change
//                     of the attributes)
//   x-amz-meta-rdev   the number of a device node in decimal (s3fs stores
//                     the node's mode alone, and shows it as 0)
// A FIFO, a socket or a device node is an empty object whose mode has its
// type.
// A symbolic link is an object whose content is the link's target and whose
// mode has the type S_IFLNK. A value that does not parse counts as absent,
// so that the mount's defaults show instead of a made-up value.
#ifndef QUILLFS_POSIX_META_H_
#define QUILLFS_POSIX_META_H_

#include <sys/types.h>

#include <optional>
#include <string_view>

#include "pkg/quillfs/store.h"

namespace quillfs {

struct PosixMeta {
  std::optional<mode_t> mode;  // type and permission bits
  std::optional<uid_t> uid;
  std::optional<gid_t> gid;
  std::optional<Clock::time_point> mtime;
  std::optional<Clock::time_point> atime;
  std::optional<Clock::time_point> ctime;
  std::optional<dev_t> rdev;  // of a device node

  bool operator==(const PosixMeta&) const = default;
};

// Reads the entries named above; the others are left alone.
PosixMeta ParsePosixMeta(const Metadata& metadata);
// Sets the entries of the fields that are present, keeping every other entry
// of `metadata` (a user's own keys, s3fs's xattr).
void StorePosixMeta(const PosixMeta& meta, Metadata* metadata);

// "1700000000.5" -> the time point; false when it is not such a number.
bool ParseEpochTime(std::string_view text, Clock::time_point* out);

}  // namespace quillfs

#endif  // QUILLFS_POSIX_META_H_
