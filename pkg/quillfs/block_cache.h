// BlockCache keeps blocks of objects read from the store (or written to it)
// on the node's disk, so that reading them again needs no request
// (--cache-dir, --cache-size). Every quillfs process given the same
// directory shares its blocks and its size, least recently used out first
// across all of them, and a new process finds what the old ones left
// (CacheFile holds them).
//
// A block is answered only when it is provably the one asked for:
//   - it is named by a digest of the store's endpoint, the bucket, the
//     credentials (mounts with other keys share nothing: a store may let a
//     key list an object it may not read), the object's key, ETag and size,
//     and the block's place. Callers ask under the ETag that the store last
//     told them, so a changed object is never answered from here. The key
//     and the credentials themselves are stored nowhere.
//   - each 4 KiB of a block is stored with a checksum, and what is
//     answered is checked first: a block torn by a crash, overwritten
//     meanwhile or damaged on disk is dropped, never answered.
// A cache whose index cannot be read or changed any more (a disk gone
// read-only, failing) turns itself off for this process, logged once;
// reads then go to the store. A block that cannot be written (a full disk)
// is not kept, logged once.
//
// Thread-safe.
#ifndef QUILLFS_BLOCK_CACHE_H_
#define QUILLFS_BLOCK_CACHE_H_

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "pkg/quillfs/cache_file.h"
#include "pkg/util/status.h"

namespace quillfs {

class BlockCache {
 public:
  static constexpr uint64_t kBlockSize = CacheFile::kBlockSize;

  // What blocks are shared under: one store, one bucket, one key.
  struct Scope {
    std::string endpoint;
    std::string bucket;
    std::string access_key_id;
    std::string secret_access_key;
  };
  // One version of one object, as its blocks are named.
  struct Version {
    CacheFile::Name digest{};
    uint64_t size = 0;
    bool known = false;  // false without an ETag: nothing is kept or answered
  };
  // Counters of this process, and the shared file's content.
  struct Stats {
    uint64_t hits = 0;       // blocks (or parts) answered from the disk
    uint64_t misses = 0;     // asked for and not held
    uint64_t stored = 0;     // blocks written
    uint64_t evictions = 0;  // blocks dropped to make room for ours
    uint64_t dropped = 0;    // blocks that failed their checks
    uint64_t not_kept = 0;   // blocks not put: no room came in time
    uint64_t bytes_held = 0;  // by all users of the directory
    uint64_t capacity = 0;    // of the directory's file, in block bytes
    bool off = false;         // turned off after a failure of the disk
  };

  // Opens the cache in `dir` (see CacheFile::Open) for `capacity` bytes.
  static util::Status Open(const std::string& dir, uint64_t capacity,
                           std::optional<std::pair<uid_t, gid_t>> owner, const Scope& scope,
                           std::unique_ptr<BlockCache>* out,
                           std::chrono::milliseconds room_wait = kRoomWait);
  ~BlockCache();
  BlockCache(const BlockCache&) = delete;
  BlockCache& operator=(const BlockCache&) = delete;

  // Names the version `etag` of the object `key` of `size` bytes.
  Version VersionOf(const std::string& key, const std::string& etag, uint64_t size) const;
  // Copies [from, from + length) of block `index` of `version` into `buffer`
  // (cut at the block's end); false when it is not held, or failed its
  // checks (then it is dropped).
  bool Get(const Version& version, uint64_t index, uint64_t from, size_t length, char* buffer);
  // Keeps block `index` of `version`: `size` bytes, which must be the whole
  // block (shorter only at the object's end); anything else is not kept.
  void Put(const Version& version, uint64_t index, const char* data, size_t size);
  // Puts the blocks that `data` holds whole, the first of them `first`, on
  // threads of the cache's own, so that a read from the store is not
  // slowed by the disk. While kQueueBytes wait to be written the caller
  // waits for room (a reader faster than the disk goes at its pace), for
  // `room_wait` at most: a disk that takes longer (a stalled one) loses
  // the blocks, not the read its time, and until it takes one, later
  // blocks that find no room are not kept without a wait.
  void PutLater(const Version& version, uint64_t first, std::shared_ptr<const char[]> data,
                size_t size);
  static constexpr size_t kQueueBytes = 64 << 20;
  static constexpr int kWriters = 1;
  static constexpr std::chrono::milliseconds kRoomWait{200};
  // Waits until what PutLater was given is put (for callers that must see
  // it, as tests do).
  void WaitIdle();

  Stats stats();

 private:
  BlockCache(std::unique_ptr<CacheFile> file, const CacheFile::Name& scope,
             std::chrono::milliseconds room_wait);
  static CacheFile::Name BlockName(const Version& version, uint64_t index);
  // The size block `index` of `version` has; 0 past its end.
  static uint64_t SizeOf(const Version& version, uint64_t index);
  // The cache is off for good after a failure of its index.
  void TurnOff(const util::Status& why);
  void Warn(std::atomic<bool>* logged, const char* what, const util::Status& why);

  struct Pending {
    Version version;
    uint64_t first = 0;
    std::shared_ptr<const char[]> data;
    size_t size = 0;
  };
  void WriteQueued();

  const std::unique_ptr<CacheFile> file_;
  const CacheFile::Name scope_;
  const std::chrono::milliseconds room_wait_;
  std::mutex queue_mu_;
  std::condition_variable queue_cv_;  // something queued, or stopping
  std::condition_variable room_cv_;   // something written, or stopping
  std::deque<Pending> queue_;
  size_t queued_bytes_ = 0;  // of queue_ and of what is being written
  bool stopping_ = false;
  bool stalled_ = false;  // a wait for room ran out; none since was written
  std::vector<std::thread> writers_;
  std::atomic<bool> off_{false};
  std::atomic<bool> bad_block_logged_{false};
  std::atomic<bool> write_failure_logged_{false};
  std::atomic<bool> slow_disk_logged_{false};
  std::atomic<uint64_t> hits_{0}, misses_{0}, stored_{0}, evictions_{0}, dropped_{0},
      not_kept_{0};
};

}  // namespace quillfs

#endif  // QUILLFS_BLOCK_CACHE_H_
