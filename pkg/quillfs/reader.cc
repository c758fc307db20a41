#include "pkg/quillfs/reader.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "pkg/quillfs/block_cache.h"
#include "pkg/quillfs/mount_metrics.h"
#include "pkg/util/format.h"

namespace quillfs {

Reader::Reader(const TransferContext* context, uint64_t max_window, std::string known_etag)
    : context_(context),
      max_chunks_(static_cast<int>(std::max<uint64_t>(1, max_window / kChunkSize))),
      known_etag_(std::move(known_etag)) {}

Reader::~Reader() {
  // The tasks own their data; wait so that none outlives the store.
  for (auto& [index, chunk] : chunks_) chunk.done.wait();
}

void Reader::Request(const std::string& key, uint64_t object_size, uint64_t index) {
  if (chunks_.count(index) != 0) return;
  uint64_t offset = index * kChunkSize;
  size_t size = std::min<uint64_t>(kChunkSize, object_size - offset);
  auto bytes = std::make_shared<Bytes>();
  bytes->data.reset(new char[size]);  // not zeroed: the GET fills it
  // (The destructor waits for every chunk: `this` outlives the task.)
  std::shared_future<util::Status> done =
      context_->pool
          ->Submit([this, key, object_size, offset, size, bytes]() {
            return Fetch(key, object_size, offset, size, bytes->data.get(), &bytes->size,
                         bytes->data);
          })
          .share();
  chunks_.emplace(index, Chunk{std::move(bytes), std::move(done)});
}

util::Status Reader::Read(const std::string& key, uint64_t object_size, uint64_t offset,
                          size_t size, char* buffer, size_t* read) {
  *read = 0;
  if (offset >= object_size || size == 0) return util::Status::OK();
  size = std::min<uint64_t>(size, object_size - offset);
  uint64_t first = offset / kChunkSize;
  uint64_t last = (offset + size - 1) / kChunkSize;
  if (ReadCached(key, object_size, offset, size, buffer)) {
    *read = size;
    return util::Status::OK();
  }

  std::vector<std::pair<uint64_t, Chunk>> needed;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // The kernel sends several reads of one stream at once, slightly out of
    // order: anything near where the stream stands continues it, within the
    // window once there is one. Without, only a read about as near as the
    // kernel's first reads of a stream are starts one: a random read that
    // happens to fall within a chunk of the last would cost a whole chunk.
    const uint64_t slack =
        window_ == 0 ? kStartSlack : static_cast<uint64_t>(window_) * kChunkSize;
    bool in_order = chunks_.count(first) != 0 ||
                    (offset + slack >= next_offset_ && offset <= next_offset_ + slack);
    if (!in_order) {
      if (window_ != 0) MountMetrics::Get().readahead_resets->Add();
      window_ = 0;
      for (auto& [index, chunk] : chunks_) chunk.done.wait();
      chunks_.clear();
    }
    next_offset_ = std::max(next_offset_, offset + size);
    if (!in_order) {
      // One GET of just this range, outside the lock.
    } else {
      if (window_ == 0 || first > last_index_) {
        window_ = std::min(max_chunks_, std::max(1, window_ * 2));
      }
      last_index_ = std::max(last_index_, first);
      uint64_t chunk_count = (object_size + kChunkSize - 1) / kChunkSize;
      uint64_t end = std::min<uint64_t>(chunk_count, std::max(last + 1, first + window_));
      for (uint64_t index = first; index < end; ++index) {
        if (index > last && chunks_.count(index) == 0) {
          MountMetrics::Get().readahead_bytes->Add(
              std::min<uint64_t>(kChunkSize, object_size - index * kChunkSize));
        }
        Request(key, object_size, index);
      }
      // Chunks behind the reader are done with.
      while (!chunks_.empty() && chunks_.begin()->first < first) {
        chunks_.begin()->second.done.wait();
        chunks_.erase(chunks_.begin());
      }
      for (uint64_t index = first; index <= last; ++index) {
        needed.emplace_back(index, chunks_.at(index));
      }
    }
  }
  if (needed.empty()) return Fetch(key, object_size, offset, size, buffer, read);

  for (auto& [index, chunk] : needed) {
    util::Status status = chunk.done.get();
    if (!status.ok()) {
      std::lock_guard<std::mutex> lock(mu_);
      chunks_.erase(index);  // the next read asks again
      return status;
    }
    uint64_t chunk_start = index * kChunkSize;
    uint64_t from = std::max(offset, chunk_start);
    uint64_t chunk_end = chunk_start + chunk.bytes->size;
    uint64_t to = std::min<uint64_t>(offset + size, chunk_end);
    if (to <= from) break;  // the object is shorter than it was
    memcpy(buffer + (from - offset), chunk.bytes->data.get() + (from - chunk_start), to - from);
    *read = to - offset;
    if (chunk_end < std::min<uint64_t>(offset + size, chunk_start + kChunkSize)) break;
  }
  return util::Status::OK();
}

BlockCache::Version Reader::VersionOf(const std::string& key, const std::string& etag,
                                     uint64_t object_size) {
  std::lock_guard<std::mutex> lock(etag_mu_);
  if (version_key_ != key || version_etag_ != etag || version_.size != object_size) {
    version_ = context_->cache->VersionOf(key, etag, object_size);
    version_key_ = key;
    version_etag_ = etag;
  }
  return version_;
}

std::string Reader::KnownEtag() {
  std::lock_guard<std::mutex> lock(etag_mu_);
  return etag_;
}

util::Status Reader::Pin(const std::string& key, const std::string& etag) {
  std::lock_guard<std::mutex> lock(etag_mu_);
  if (etag_.empty()) etag_ = etag;
  if (etag.empty() || etag == etag_) return util::Status::OK();
  return util::Status::WithCode(
      util::Code::kAborted, util::Sprintf("%s changed while open (ETag %s, now %s)", key, etag_, etag));
}

util::Status Reader::Fetch(const std::string& key, uint64_t object_size, uint64_t offset,
                           size_t size, char* buffer, size_t* read,
                           const std::shared_ptr<char[]>& owner) {
  if (context_->cache != nullptr) {
    return FetchBlocks(key, object_size, offset, size, buffer, read, owner);
  }
  std::string etag;
  util::Status status = context_->store->Get(key, offset, size, buffer, read, &etag);
  return status.ok() ? Pin(key, etag) : status;
}

bool Reader::ReadCached(const std::string& key, uint64_t object_size, uint64_t offset,
                        size_t size, char* buffer) {
  if (context_->cache == nullptr) return false;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (chunks_.count(offset / kChunkSize) != 0) return false;  // on its way already
  }
  std::string etag;
  std::vector<bool> hit;
  if (!FromCache(key, object_size, offset, size, buffer, &hit, &etag) ||
      std::find(hit.begin(), hit.end(), false) != hit.end() || !Pin(key, etag).ok()) {
    return false;
  }
  // A stream that reads on past what the cache holds continues from here.
  std::lock_guard<std::mutex> lock(mu_);
  next_offset_ = std::max(next_offset_, offset + size);
  return true;
}

bool Reader::FromCache(const std::string& key, uint64_t object_size, uint64_t offset,
                       size_t size, char* buffer, std::vector<bool>* hit, std::string* etag) {
  constexpr uint64_t kBlock = BlockCache::kBlockSize;
  const uint64_t end = offset + size;
  const uint64_t first = offset / kBlock;
  const uint64_t last = (end - 1) / kBlock;
  // The version the bytes handed out so far belong to, or before any, the
  // one the file's attributes tell.
  *etag = KnownEtag();
  if (etag->empty()) *etag = known_etag_;
  const BlockCache::Version version = VersionOf(key, *etag, object_size);
  hit->assign(last - first + 1, false);
  bool any_hit = false;
  for (uint64_t index = first; index <= last; ++index) {
    // Straight into the caller's buffer: only the part it asked for.
    const uint64_t from = std::max(offset, index * kBlock);
    const uint64_t to = std::min(end, (index + 1) * kBlock);
    (*hit)[index - first] = context_->cache->Get(version, index, from - index * kBlock, to - from,
                                                 buffer + (from - offset));
    any_hit = any_hit || (*hit)[index - first];
  }
  return any_hit;
}

util::Status Reader::FetchBlocks(const std::string& key, uint64_t object_size, uint64_t offset,
                                 size_t size, char* buffer, size_t* read,
                                 const std::shared_ptr<char[]>& owner) {
  constexpr uint64_t kBlock = BlockCache::kBlockSize;
  BlockCache* cache = context_->cache;
  *read = 0;
  size = std::min<uint64_t>(size, object_size - offset);
  if (size == 0) return util::Status::OK();
  const uint64_t end = offset + size;
  // Copies the part of [from, from + length) that the caller asked for.
  auto deliver = [&](uint64_t from, const char* data, uint64_t length) {
    uint64_t lo = std::max(from, offset);
    uint64_t hi = std::min(from + length, end);
    if (hi > lo) memcpy(buffer + (lo - offset), data + (lo - from), hi - lo);
  };
  const uint64_t first = offset / kBlock;
  const uint64_t last = (end - 1) / kBlock;
  std::string etag;
  std::vector<bool> hit;
  if (FromCache(key, object_size, offset, size, buffer, &hit, &etag)) {
    util::Status status = Pin(key, etag);
    if (!status.ok()) return status;
  }
  for (uint64_t index = first; index <= last;) {
    if (hit[index - first]) {
      ++index;
      continue;
    }
    uint64_t run_end = index;
    while (run_end <= last && !hit[run_end - first]) ++run_end;
    const uint64_t from = index * kBlock;
    const uint64_t length = std::min(run_end * kBlock, object_size) - from;
    // Whole blocks that fall in a buffer the cache may share (read-ahead's)
    // arrive there; others (a random read's few bytes) in a buffer of
    // their own.
    std::shared_ptr<const char[]> data;
    char* into = nullptr;
    const bool shared = owner != nullptr && from >= offset && from + length <= end;
    if (shared) {
      into = buffer + (from - offset);
      data = std::shared_ptr<const char[]>(owner, into);
    } else {
      std::shared_ptr<char[]> own(new char[length]);  // not zeroed: the GET fills it
      into = own.get();
      data = std::move(own);
    }
    size_t got = 0;
    std::string got_etag;
    util::Status status = context_->store->Get(key, from, length, into, &got, &got_etag);
    if (status.ok()) status = Pin(key, got_etag);
    if (!status.ok()) return status;
    if (!shared) deliver(from, into, got);
    // Kept by the cache's own threads, not on the way of this read.
    cache->PutLater(VersionOf(key, got_etag, object_size), index, std::move(data), got);
    if (got < length) {  // the object is shorter than it was: what is contiguous counts
      *read = std::max<uint64_t>(from + got, offset) - offset;
      return util::Status::OK();
    }
    index = run_end;
  }
  *read = size;
  return util::Status::OK();
}

}  // namespace quillfs
