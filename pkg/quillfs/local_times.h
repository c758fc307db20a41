// LocalTimes keeps the modification times set on a mount that stores no
// metadata (--metadata=false), so that a time set by utimens holds on this
// mount for as long as the object keeps its size, whatever the kernel and
// the caches forget meanwhile: rsync, cp -p and make compare these times
// on every run. By object key; at most kMaxEntries (beyond, a time holds
// only while its inode is known, as without this).
//
// Thread-safe.
#ifndef QUILLFS_LOCAL_TIMES_H_
#define QUILLFS_LOCAL_TIMES_H_

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "pkg/quillfs/store.h"

namespace quillfs {

class LocalTimes {
 public:
  static constexpr size_t kMaxEntries = 1 << 20;

  void Set(const std::string& key, uint64_t size, Clock::time_point mtime);
  // The time set for `key`, if the object still has the size it had then.
  std::optional<Clock::time_point> Find(const std::string& key, uint64_t size) const;
  void Move(const std::string& from, const std::string& to);
  void Erase(const std::string& key);

 private:
  struct Entry {
    uint64_t size;
    Clock::time_point mtime;
  };
  mutable std::mutex mu_;
  std::unordered_map<std::string, Entry> entries_;
};

}  // namespace quillfs

#endif  // QUILLFS_LOCAL_TIMES_H_
