// ReadCache keeps blocks of objects read from the store on the local disk,
// so that reading them again needs no request (--cache-dir, --cache-size).
//
// A block is named by the object's key, its ETag and the block's index:
// content changed in the store has another ETag and is never answered from
// here, whatever the cache holds. The blocks live in one unnamed file in the
// cache directory (O_TMPFILE): it has no name to reuse and is gone with the
// process, however that ends. At most `capacity` bytes are kept; when full,
// the block used least recently makes room.
//
// The cache only ever answers what was put in it: a failing disk makes it
// miss (logged once), never answer wrong bytes.
//
// Thread-safe: blocks are copied in and out outside the lock, and a block
// being read is never reused before that read is done.
#ifndef QUILLFS_READ_CACHE_H_
#define QUILLFS_READ_CACHE_H_

#include <atomic>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "pkg/util/status.h"

namespace quillfs {

class ReadCache {
 public:
  static constexpr uint64_t kBlockSize = 256 << 10;

  // Opens an empty cache in the existing directory `dir` holding up to
  // `capacity` bytes (at least one block).
  static util::Status Open(const std::string& dir, uint64_t capacity,
                           std::unique_ptr<ReadCache>* out);
  ~ReadCache();
  ReadCache(const ReadCache&) = delete;
  ReadCache& operator=(const ReadCache&) = delete;

  // Copies the bytes [from, from + length) of block `index` of the object
  // `key` with `etag` (fewer at the block's end) into `buffer` and sets
  // `*block_size` to the block's size; false when not cached.
  bool Get(const std::string& key, const std::string& etag, uint64_t index, uint64_t from,
           size_t length, char* buffer, size_t* block_size);
  // Keeps a copy of block `index` (`size` bytes, fewer than kBlockSize only
  // at the object's end). An empty `etag` keeps nothing: without it there is
  // no telling whether the object changed.
  void Put(const std::string& key, const std::string& etag, uint64_t index, const char* data,
           size_t size);

  uint64_t capacity() const { return slots_ * kBlockSize; }

 private:
  ReadCache(int fd, uint64_t slots);
  // Takes the least recently used slot that no one reads (mu_ held);
  // false when every slot is being read.
  bool TakeSlot(uint64_t* slot);
  void Failed(int err, const char* what);

  struct Block {
    uint64_t slot = 0;
    size_t size = 0;
    int readers = 0;
    std::list<std::string>::iterator lru;  // in lru_
  };

  const int fd_;
  const uint64_t slots_;
  std::mutex mu_;
  std::unordered_map<std::string, Block> blocks_;  // by BlockName()
  std::list<std::string> lru_;                     // most recently used first
  std::vector<uint64_t> free_slots_;
  uint64_t never_used_ = 0;  // slots [never_used_, slots_) were never given out
  std::atomic<bool> failure_logged_{false};
};

}  // namespace quillfs

#endif  // QUILLFS_READ_CACHE_H_
