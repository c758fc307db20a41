#include "pkg/quillfs/block_cache.h"

#include <openssl/evp.h>

#include <cstring>

#include "pkg/s3/endpoint.h"
#include "pkg/util/format.h"
#include "pkg/util/log.h"

namespace quillfs {
namespace {

constexpr uint64_t kSegment = BlockCache::kBlockSize / CacheFile::kChecks;

// SHA-256 over fields given with their lengths, so that no two lists of
// fields spell the same input.
class Digest {
 public:
  Digest& Add(const void* data, size_t size) {
    const uint64_t length = size;
    input_.append(reinterpret_cast<const char*>(&length), sizeof length);
    input_.append(static_cast<const char*>(data), size);
    return *this;
  }
  Digest& Add(const std::string& text) { return Add(text.data(), text.size()); }
  Digest& Add(uint64_t value) { return Add(&value, sizeof value); }
  CacheFile::Name Finish() const {
    CacheFile::Name out;
    EVP_Digest(input_.data(), input_.size(), out.data(), nullptr, EVP_sha256(), nullptr);
    return out;
  }

 private:
  std::string input_;
};

// The blocks' checks are bound to their name.
uint64_t SeedOf(const CacheFile::Name& name) { return CacheFile::Checksum(name.data(), name.size(), 0); }

}  // namespace

util::Status BlockCache::Open(const std::string& dir, uint64_t capacity,
                              std::optional<std::pair<uid_t, gid_t>> owner, const Scope& scope,
                              std::unique_ptr<BlockCache>* out,
                              std::chrono::milliseconds room_wait) {
  std::unique_ptr<CacheFile> file;
  std::string note;
  util::Status status = CacheFile::Open(dir, capacity, owner, &file, &note);
  if (!status.ok()) return status;
  if (!note.empty()) INFOF("%s", note);
  CacheFile::Name digest = Digest()
                               .Add(std::string("quillfs blocks"))
                               .Add(s3::WithoutUserInfo(scope.endpoint))
                               .Add(scope.bucket)
                               .Add(scope.access_key_id)
                               .Add(scope.secret_access_key)
                               .Finish();
  out->reset(new BlockCache(std::move(file), digest, room_wait));
  return util::Status::OK();
}

BlockCache::BlockCache(std::unique_ptr<CacheFile> file, const CacheFile::Name& scope,
                       std::chrono::milliseconds room_wait)
    : file_(std::move(file)), scope_(scope), room_wait_(room_wait) {
  // One: the kernel takes the file's lock for every buffered write, so a
  // second writer of the one file only waits for it (measured: a quarter
  // of the writers' time spinning on that lock, and a cold read that fills
  // the cache slower with two than with one).
  for (int i = 0; i < kWriters; ++i) writers_.emplace_back([this] { WriteQueued(); });
}

BlockCache::~BlockCache() {
  {
    std::lock_guard<std::mutex> lock(queue_mu_);
    stopping_ = true;
  }
  queue_cv_.notify_all();
  room_cv_.notify_all();
  for (std::thread& writer : writers_) writer.join();
}

void BlockCache::PutLater(const Version& version, uint64_t first,
                          std::shared_ptr<const char[]> data, size_t size) {
  if (!version.known || off_ || size == 0) return;
  {
    std::unique_lock<std::mutex> lock(queue_mu_);
    auto has_room = [&] {
      return stopping_ || off_ || queued_bytes_ == 0 || queued_bytes_ + size <= kQueueBytes;
    };
    // Once a wait ran out, nobody waits again until the disk takes a
    // block: a stalled disk costs reads and uploads one wait, not one each.
    const bool room = stalled_ ? has_room() : room_cv_.wait_for(lock, room_wait_, has_room);
    if (!room || stopping_ || off_) {
      not_kept_ += (size + kBlockSize - 1) / kBlockSize;
      if (!room && !stalled_) {
        stalled_ = true;
        Warn(&slow_disk_logged_, "blocks are not kept",
             util::Errorf("the disk took no block for %d ms", room_wait_.count()));
      }
      return;
    }
    queued_bytes_ += size;
    queue_.push_back(Pending{version, first, std::move(data), size});
  }
  queue_cv_.notify_one();
}

void BlockCache::WriteQueued() {
  std::unique_lock<std::mutex> lock(queue_mu_);
  for (;;) {
    queue_cv_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
    if (queue_.empty()) return;  // stopping
    Pending pending = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    for (uint64_t at = 0; at < pending.size; at += kBlockSize) {
      Put(pending.version, pending.first + at / kBlockSize, pending.data.get() + at,
          std::min<uint64_t>(kBlockSize, pending.size - at));
    }
    pending.data.reset();  // before the room it took is given back
    lock.lock();
    queued_bytes_ -= pending.size;
    stalled_ = false;
    room_cv_.notify_all();
  }
}

void BlockCache::WaitIdle() {
  std::unique_lock<std::mutex> lock(queue_mu_);
  room_cv_.wait(lock, [this] { return queued_bytes_ == 0; });
}

BlockCache::Version BlockCache::VersionOf(const std::string& key, const std::string& etag,
                                          uint64_t size) const {
  Version version;
  if (etag.empty()) return version;
  version.digest = Digest().Add(scope_.data(), scope_.size()).Add(key).Add(etag).Add(size).Finish();
  version.size = size;
  version.known = true;
  return version;
}

CacheFile::Name BlockCache::BlockName(const Version& version, uint64_t index) {
  // The place, then most of the version's digest: names of two blocks are
  // equal only when both are, without a digest per block.
  CacheFile::Name name;
  memcpy(name.data(), &index, sizeof index);
  memcpy(name.data() + sizeof index, version.digest.data(), name.size() - sizeof index);
  return name;
}

uint64_t BlockCache::SizeOf(const Version& version, uint64_t index) {
  const uint64_t start = index * kBlockSize;
  return start >= version.size ? 0 : std::min(kBlockSize, version.size - start);
}

void BlockCache::Warn(std::atomic<bool>* logged, const char* what, const util::Status& why) {
  if (!logged->exchange(true)) WARNINGF("node cache: %s: %v", what, why);
}

void BlockCache::TurnOff(const util::Status& why) {
  if (!off_.exchange(true)) WARNINGF("node cache: %v; it is off, reads go to the store", why);
}

bool BlockCache::Get(const Version& version, uint64_t index, uint64_t from, size_t length,
                     char* buffer) {
  const uint64_t block_size = SizeOf(version, index);
  if (!version.known || off_ || from >= block_size || length == 0) return false;
  const uint64_t to = std::min<uint64_t>(from + length, block_size);
  const CacheFile::Name name = BlockName(version, index);
  CacheFile::Block block;
  bool found = false;
  util::Status status = file_->Find(name, &block, &found);
  if (!status.ok()) {
    TurnOff(status);
    return false;
  }
  if (!found) {
    misses_++;
    return false;
  }
  // Whole pieces of 4 KiB are read and checked; straight into the caller's
  // buffer when it asked for just those.
  const uint64_t first = from / kSegment * kSegment;
  const uint64_t last = std::min<uint64_t>((to + kSegment - 1) / kSegment * kSegment, block_size);
  thread_local std::unique_ptr<char[]> scratch;
  char* data = buffer;
  if (first != from || last != to) {
    if (scratch == nullptr) scratch.reset(new char[kBlockSize]);
    data = scratch.get();
  }
  bool good = block.size == block_size;
  if (good) {
    status = file_->ReadSlot(block.ref.slot, first, last - first, data);
    if (!status.ok()) Warn(&bad_block_logged_, "a block could not be read, dropped", status);
    good = status.ok();
  }
  const uint64_t seed = SeedOf(name);
  for (uint64_t at = first; good && at < last; at += kSegment) {
    const uint64_t size = std::min(kSegment, last - at);
    good = CacheFile::Checksum(data + (at - first), size, seed) == block.checks[at / kSegment];
    if (!good) {
      Warn(&bad_block_logged_, "a block failed its checksum, dropped",
           util::Errorf("block %d of a version of %d bytes", index, version.size));
    }
  }
  if (!good) {
    dropped_++;
    misses_++;
    status = file_->Drop(block.ref);
    if (!status.ok()) TurnOff(status);
    return false;
  }
  if (data != buffer) memcpy(buffer, data + (from - first), to - from);
  hits_++;
  return true;
}

void BlockCache::Put(const Version& version, uint64_t index, const char* data, size_t size) {
  if (!version.known || off_ || size == 0 || size != SizeOf(version, index)) return;
  const CacheFile::Name name = BlockName(version, index);
  CacheFile::Ref ref;
  bool reserved = false;
  bool evicted = false;
  util::Status status = file_->Reserve(name, static_cast<uint32_t>(size), &ref, &reserved, &evicted);
  if (!status.ok()) {
    TurnOff(status);
    return;
  }
  if (evicted) evictions_++;
  if (!reserved) return;  // held already, or on its way
  CacheFile::Checks checks{};
  const uint64_t seed = SeedOf(name);
  for (uint64_t at = 0; at < size; at += kSegment) {
    checks[at / kSegment] = CacheFile::Checksum(data + at, std::min<uint64_t>(kSegment, size - at), seed);
  }
  status = file_->WriteSlot(ref.slot, data, size);
  if (!status.ok()) {
    Warn(&write_failure_logged_, "a block could not be written, not kept", status);
    status = file_->Drop(ref);
  } else {
    status = file_->Commit(ref, checks);
    stored_++;
  }
  if (!status.ok()) TurnOff(status);
}

BlockCache::Stats BlockCache::stats() {
  CacheFile::Usage usage = file_->usage();
  Stats out;
  out.hits = hits_;
  out.misses = misses_;
  out.stored = stored_;
  out.evictions = evictions_;
  out.dropped = dropped_;
  out.not_kept = not_kept_;
  out.bytes_held = usage.bytes_held;
  out.capacity = usage.slots * kBlockSize;
  out.off = off_;
  return out;
}

}  // namespace quillfs
