// The records and helpers that the parts of FileSystem share (file_system.cc
// and file_system_*.cc); nothing else includes this.
#ifndef QUILLFS_FILE_SYSTEM_INTERNAL_H_
#define QUILLFS_FILE_SYSTEM_INTERNAL_H_

#include <time.h>

#include <cerrno>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "pkg/quillfs/content_types.h"
#include "pkg/quillfs/file_system.h"
#include "pkg/quillfs/reader.h"
#include "pkg/util/log.h"

namespace quillfs {

struct FileSystem::Inode {
  Ino ino = 0;
  std::string path;
  bool is_dir = false;
  uint64_t size = 0;  // while `buffer` exists, the size written so far
  Clock::time_point mtime;
  // Set by a write or utimens here: shown instead of the store's time (which
  // is the upload's) as long as the object keeps its size, so that programs
  // comparing times before and after (tar, make) see no change.
  bool mtime_is_local = false;
  Clock::time_point expiry;  // attributes are asked again after this
  // Of a directory: until then, the metadata of its listed files is read
  // ahead (of readdir's entries, and of each read that ends), since a
  // lookup wanted one's attributes (as `ls -l`'s do; find's do not).
  Clock::time_point attrs_wanted_until;
  // Of a directory: the last listed file whose metadata was read ahead.
  std::string read_ahead_to;
  uint64_t lookups = 0;
  int opens = 0;
  bool local_only = false;  // created here, not yet in the store
  bool removed = false;     // unlinked or replaced while still open
  // Closed with data not yet in the store, waiting in the upload queue
  // (--write-back): kept, with its buffer, until the queue has uploaded it.
  bool queued = false;
  // Attributes changed here that its object does not have yet (queued).
  bool meta_unstored = false;
  std::shared_ptr<FileBuffer> buffer;
  // The attributes from the object's user metadata, or set here. A stored
  // mtime is set by utimens and dropped by the next write: the object's
  // LastModified then tells when it was written.
  PosixMeta meta;
  // All of the object's user metadata as last read or written here, kept
  // when it is rewritten; unknown until needed.
  std::optional<Metadata> user_metadata;
  std::string content_type;
  std::string link_target;  // of a symbolic link, once read or made here
  // The version of the object as the store last described it (its ETag).
  std::string etag;
  // The version whose bytes the kernel may hold in its page cache for this
  // inode: noted by reads from the store while nothing here changes the
  // file, cleared by an open that lets the kernel drop its cache and by
  // every change here, kMixedVersions once reads of two versions met.
  std::string cached_etag;
  uint64_t uploads = 0;  // new versions this mount put in the store
  uint64_t uploaded_at = 0;  // the mount's UploadCount() after the last one
  // Held shared by reads and exclusively by everything that changes the
  // content or its key (writes, truncates, uploads, renames, removals), so
  // that the key never changes under a transfer and a removal or rename
  // wins over an upload that arrives late (the kernel releases files
  // asynchronously). Taken before mu_, never while holding it.
  std::shared_mutex io_mu;
};

struct FileSystem::Handle {
  std::shared_ptr<Inode> inode;
  // Reads of the store's version; replaced when this mount uploads a new
  // one (the reader would take it for a change behind its back).
  std::shared_ptr<Reader> reader;
  uint64_t reader_uploads = 0;  // the inode's `uploads` it was made for
  bool writable = false;
};

struct FileSystem::DirHandle {
  std::string path;
  std::mutex mu;
  std::vector<std::pair<std::string, NameInfo>> entries;  // by name, in listing order
  std::unordered_set<std::string> names;
  std::string token;
  bool done = false;
  // A readdir handle (not a one-page look): with --metadata, the next page
  // is listed, and its entries looked up, while this one is read.
  bool streaming = false;
  std::future<util::Status> next;  // its listing
  std::shared_ptr<PageFetch> next_fetch;
  // The UploadCount() before its oldest page was listed (kCurrent when its
  // entries came from the cache).
  uint64_t asked_at = kCurrent;
};

// One page of a listing and, with --metadata, the HEADs of its entries
// under way: what its objects are as files (null: gone since the listing)
// and what its directories' markers say.
struct FileSystem::PageFetch {
  uint64_t asked_at = 0;  // the UploadCount() before the listing
  ListPage page;
  std::vector<std::optional<NameInfo>> files;
  std::vector<PosixMeta> dirs;
  std::vector<std::future<util::Status>> heads;
};

// The errno the kernel gets for a failure: ENOSPC or EDQUOT when the disk
// of --temp-dir, which holds written data, is full (the writer can make
// room and try again), EIO for everything else.
inline int ErrnoOf(const util::Status& status) {
  int err = status.sys_errno();
  return err == ENOSPC || err == EDQUOT ? err : EIO;
}

// Logs a failed request and answers the errno the kernel gets for it.
inline int StoreError(const char* what, const std::string& key, const util::Status& status) {
  WARNINGF("%s %s: %v", what, key, status);
  return ErrnoOf(status);
}

inline timespec ToTimespec(Clock::time_point t) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  return timespec{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
}

inline Clock::time_point FromTimespec(const timespec& t) {
  return Clock::time_point(std::chrono::duration_cast<Clock::duration>(
      std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec)));
}

// Keys per listing request (the most S3 answers).
constexpr size_t kListPage = 1000;
// Uploads whose paths are remembered for the listings that they overtake.
constexpr size_t kRecentUploads = 4096;
// HEADs in flight for the entries of listings (--metadata).
constexpr int kListingHeads = 64;
// How long after a lookup wanted the attributes of a listed file the
// metadata of the files listed after it is read ahead.
constexpr auto kAttrsWantedFor = std::chrono::seconds(1);
// No ETag is this: the page cache may hold bytes of several versions.
inline constexpr std::string_view kMixedVersions = "mixed versions";
// The longest symbolic link target (PATH_MAX without its NUL).
constexpr size_t kMaxLinkTarget = 4095;
// Whether an object of `size` bytes can only be a regular file: a link
// holds its target (at most kMaxLinkTarget bytes), a special file nothing.
// A listing tells the type of such an object without its metadata, and it
// is shown as a regular file whatever its mode says.
inline bool TypeFromListing(uint64_t size) { return size > kMaxLinkTarget; }
// The longest name we report (statfs) and accept, as local file systems.
constexpr size_t kMaxNameBytes = 255;
// The longest object key S3 stores.
constexpr size_t kMaxKeyBytes = 1024;

// Times as the store's HEAD reports them, to the second: listings report
// milliseconds, and a file must show the same time whichever it came from.
inline Clock::time_point StoreTime(Clock::time_point t) {
  return std::chrono::floor<std::chrono::seconds>(t);
}

// Whether `object` (as a HEAD describes it) is a directory as old versions
// of s3fs made them: an object named like the directory, without the "/",
// of the content type application/x-directory.
inline bool IsDirObject(const ObjectAttr& object) {
  return object.content_type == kDirectoryType && !object.key.empty() && object.key.back() != '/';
}

}  // namespace quillfs

#endif  // QUILLFS_FILE_SYSTEM_INTERNAL_H_
