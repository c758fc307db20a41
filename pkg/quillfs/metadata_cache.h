// MetadataCache is what a mount remembers about names it has no inode for:
// attributes of paths the store described, names the store said are
// missing, directories known to have a marker object, and complete
// listings of directories. Attributes and missing names live for the stat
// TTL, listings for the directory TTL; marked directories until forgotten.
// A name missing from a fresh complete listing is missing, and a name in
// one has the listing's attributes. Files listed but whose user metadata is
// not read yet (`meta_unread`) are kept in order per directory, so that the
// reads of those a walker will ask about next can start at once.
//
// The caches are swept of expired entries whenever they doubled since the
// last sweep, so that a long-lived mount that walks many names keeps its
// memory.
//
// Not thread-safe: the file system's lock guards it.
#ifndef QUILLFS_METADATA_CACHE_H_
#define QUILLFS_METADATA_CACHE_H_

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "pkg/quillfs/posix_meta.h"
#include "pkg/quillfs/store.h"

namespace quillfs {

// What a name is in the store.
enum class Kind { kMissing, kFile, kDir };

// What is known about a name.
struct NameInfo {
  Kind kind = Kind::kMissing;
  uint64_t size = 0;  // files only
  Clock::time_point mtime;
  // What the object's user metadata says (with --metadata): the mount's
  // defaults stand for what it lacks; a file whose mode has the type
  // S_IFLNK is a symbolic link. A stored time is also `mtime`.
  PosixMeta meta = {};
  std::string etag = {};  // of a file's object, when known
  // A file as a listing tells it, with --metadata: its user metadata (and
  // so its mode, owner and stored time) is not read yet, only its size,
  // time and ETag are known. It is a regular file (too large to be a link
  // or a special file).
  bool meta_unread = false;
};

class MetadataCache {
 public:
  // Larger listings are not kept: their memory would outweigh one more LIST.
  static constexpr size_t kMaxListing = 100000;

  // A TTL of zero keeps nothing of its kind. `now` is the clock (tests
  // pass their own).
  MetadataCache(std::chrono::milliseconds stat_ttl, std::chrono::milliseconds dir_ttl,
                std::function<Clock::time_point()> now = Clock::now);

  // What the caches say about `path`, if they know it (fresh entries only).
  std::optional<NameInfo> Find(const std::string& path) const;
  // Remembers what the store said about `path`; answers what is kept: the
  // fresh attributes read of the same version (ETag and size) stay when
  // `info` is only listed.
  const NameInfo& PutAttributes(const std::string& path, const NameInfo& info);
  void PutMissing(const std::string& path);
  // Forgets `path` in every cache but the marked directories.
  void Invalidate(const std::string& path);
  // Hands the attributes of `from` (if any, with their expiry) to `to`.
  void MoveAttributes(const std::string& from, const std::string& to);

  // Sets (or with null removes) the entry of `path` in its parent's
  // listing, if there is one.
  void UpdateListing(const std::string& path, const NameInfo* info);
  // Keeps the complete listing of `dir` (name to what it is).
  void PutListing(const std::string& dir, std::map<std::string, NameInfo> entries);
  // The fresh listing of `dir`, or null.
  const std::map<std::string, NameInfo>* FreshListing(const std::string& dir) const;
  // Keeps knowing for --dir-ttl more which names `dir` holds, when `names`
  // (a new listing of the store, without attributes) are the names of the
  // listing kept: a name not among them is then missing, though the
  // entries' attributes have expired. Otherwise the listing is dropped.
  // Whether the names were renewed.
  bool RenewNames(const std::string& dir, const std::set<std::string>& names);
  // Whether the names of a listing of `dir` are known, its attributes
  // fresh or not.
  bool NamesFresh(const std::string& dir) const;
  // The number of entries of a listing of `dir` kept earlier, expired or
  // not, if any.
  std::optional<size_t> ListingSize(const std::string& dir) const;
  void DropListing(const std::string& dir);

  // Up to `count` names of `dir` after `name`, in order, that are fresh
  // files listed with their metadata unread (among the next 2 * count + 1
  // names listed unread).
  std::vector<std::string> UnreadAfter(const std::string& dir, const std::string& name,
                                       size_t count) const;

  // Whether `path` was listed as a file with its metadata unread and not
  // read since, fresh or not (until the next sweep).
  bool ListedUnread(const std::string& path) const;

  void MarkDir(const std::string& dir);
  bool IsMarked(const std::string& dir) const;
  void UnmarkDir(const std::string& dir);

  // Forgets everything.
  void Clear();

  // Entries kept, expired ones included (for tests of the sweep).
  size_t size() const { return attrs_.size() + missing_.size() + listings_.size(); }

 private:
  struct Attr {
    NameInfo info;
    Clock::time_point expiry;
  };
  struct Listing {
    Clock::time_point expiry;
    Clock::time_point names_expiry;  // at least `expiry`: see RenewNames
    std::map<std::string, NameInfo> entries;
  };

  bool Fresh(Clock::time_point expiry) const { return now_() < expiry; }
  // Keep `unread_` to the unread entries of `attrs_`: ForgetUnread before
  // the entry of `path` is replaced or erased, NoteUnread once it is set.
  void ForgetUnread(const std::string& path);
  void NoteUnread(const std::string& path, const NameInfo& info);
  // Drops expired entries when the caches doubled since the last sweep.
  void MaybeSweep();

  const std::chrono::milliseconds stat_ttl_;
  const std::chrono::milliseconds dir_ttl_;
  const std::function<Clock::time_point()> now_;
  std::unordered_map<std::string, Attr> attrs_;                  // by path
  // The names of the entries of `attrs_` with meta_unread, by directory.
  std::unordered_map<std::string, std::set<std::string>> unread_;
  std::unordered_map<std::string, Clock::time_point> missing_;   // by path
  std::unordered_set<std::string> marked_dirs_;                  // dirs with a marker
  std::unordered_map<std::string, Listing> listings_;            // by directory
  size_t sweep_at_;
};

}  // namespace quillfs

#endif  // QUILLFS_METADATA_CACHE_H_
