/*
 * Stores blocks in fixed slots of one file and finds them through a map and a recency list that
 * hold the same names. Put takes a slot under the lock, writes it unlocked, and only then
 * publishes the name. Get counts itself as a reader, copies unlocked, and then takes the lock
 * again to release the block. After a disk error the slot returns to the free list once no one
 * reads it.
 */
#include "pkg/quillfs/read_cache.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "pkg/util/format.h"
#include "pkg/util/log.h"

namespace quillfs {
namespace {

// Lengths first, so that no key and ETag pair can spell another's name.
std::string BlockName(const std::string& key, const std::string& etag, uint64_t index) {
  return util::Sprintf("%d:%s%d:%s#%d", key.size(), key, etag.size(), etag, index);
}

}  // namespace

util::Status ReadCache::Open(const std::string& dir, uint64_t capacity,
                             std::unique_ptr<ReadCache>* out) {
  if (capacity < kBlockSize) {
    return util::Errorf("a cache of %d bytes holds no block of %d", capacity, kBlockSize);
  }
  int fd = open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd < 0) return util::Status::FromErrno(errno, "cannot create the cache file in " + dir);
  // The division rounds down: 1000000 bytes give 3 slots of 262144, and capacity() then reports
  // 786432.
  out->reset(new ReadCache(fd, capacity / kBlockSize));
  return util::Status::OK();
}

ReadCache::ReadCache(int fd, uint64_t slots) : fd_(fd), slots_(slots) {}

ReadCache::~ReadCache() { close(fd_); }

void ReadCache::Failed(int err, const char* what) {
  if (!failure_logged_.exchange(true)) {
    WARNINGF("read cache: cannot %s its file (%s); reads go to the store", what, strerror(err));
  }
}

bool ReadCache::TakeSlot(uint64_t* slot) {
  if (!free_slots_.empty()) {
    *slot = free_slots_.back();
    free_slots_.pop_back();
    return true;
  }
  if (never_used_ < slots_) {
    *slot = never_used_++;
    return true;
  }
  for (auto it = lru_.rbegin(); it != lru_.rend(); ++it) {
    auto block = blocks_.find(*it);
    if (block->second.readers > 0) continue;
    *slot = block->second.slot;
    // std::next(it).base() points to the same element as `it`; it.base() would be the one after it
    // in list order.
    lru_.erase(std::next(it).base());
    blocks_.erase(block);
    return true;
  }
  return false;
}

bool ReadCache::Get(const std::string& key, const std::string& etag, uint64_t index,
                    uint64_t from, size_t length, char* buffer, size_t* block_size) {
  std::string name = BlockName(key, etag, index);
  Block* block;
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = blocks_.find(name);
    if (it == blocks_.end()) return false;
    block = &it->second;
    // The count keeps TakeSlot from evicting the block, and rehashing an unordered_map does not
    // move its elements, so `block` stays valid without the lock.
    block->readers++;
    lru_.splice(lru_.begin(), lru_, block->lru);
  }
  // The block stays put while it has readers: no lock needed to copy it.
  const size_t want = from >= block->size ? 0 : std::min<uint64_t>(length, block->size - from);
  const off_t start = static_cast<off_t>(block->slot * kBlockSize + from);
  size_t done = 0;
  int err = 0;
  while (done < want) {
    ssize_t n = pread(fd_, buffer + done, want - done, start + static_cast<off_t>(done));
    if (n <= 0) {
      err = n < 0 ? errno : EIO;
      break;
    }
    done += static_cast<size_t>(n);
  }
  std::lock_guard<std::mutex> lock(mu_);
  block->readers--;
  if (err != 0) {
    Failed(err, "read");
    // While others are still copying, the slot must not be handed out. Slot and list position are
    // read from `block` before the erase destroys it.
    if (block->readers == 0) {
      free_slots_.push_back(block->slot);
      lru_.erase(block->lru);
      blocks_.erase(name);
    }
    return false;
  }
  *block_size = block->size;
  return true;
}

void ReadCache::Put(const std::string& key, const std::string& etag, uint64_t index,
                    const char* data, size_t size) {
  // A larger block would run into the next slot.
  if (etag.empty() || size == 0 || size > kBlockSize) return;
  std::string name = BlockName(key, etag, index);
  uint64_t slot;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // The name is checked first, so that a duplicate evicts nothing.
    if (blocks_.count(name) != 0 || !TakeSlot(&slot)) return;
  }
  // The slot is neither free nor named while it is written: no one else
  // can take or read it.
  size_t done = 0;
  int err = 0;
  while (done < size) {
    ssize_t n = pwrite(fd_, data + done, size - done, static_cast<off_t>(slot * kBlockSize + done));
    if (n < 0) {
      err = errno;
      break;
    }
    done += static_cast<size_t>(n);
  }
  std::lock_guard<std::mutex> lock(mu_);
  // Another thread may have stored the same block during the write. Its copy stays and this slot
  // is given back, since a name may stand in the list only once.
  if (err != 0 || blocks_.count(name) != 0) {
    free_slots_.push_back(slot);
    if (err != 0) Failed(err, "write");
    return;
  }
  // The list entry comes first because the block keeps an iterator to it.
  lru_.push_front(name);
  blocks_.emplace(name, Block{slot, size, 0, lru_.begin()});
}

}  // namespace quillfs
