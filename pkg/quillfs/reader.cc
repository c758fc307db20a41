#include "pkg/quillfs/reader.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace quillfs {

Reader::Reader(const TransferContext* context, uint64_t max_window)
    : context_(context), max_chunks_(static_cast<int>(std::max<uint64_t>(1, max_window / kChunkSize))) {}

Reader::~Reader() {
  // The tasks own their data; wait so that none outlives the store.
  for (auto& [index, chunk] : chunks_) chunk.done.wait();
}

void Reader::Request(const std::string& key, uint64_t object_size, uint64_t index) {
  if (chunks_.count(index) != 0) return;
  uint64_t offset = index * kChunkSize;
  size_t size = std::min<uint64_t>(kChunkSize, object_size - offset);
  auto bytes = std::make_shared<Bytes>();
  bytes->data.reset(new char[size]);
  Store* store = context_->store;
  std::shared_future<util::Status> done =
      context_->pool
          ->Submit([store, key, offset, size, bytes]() {
            return store->Get(key, offset, size, bytes->data.get(), &bytes->size);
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

  std::vector<std::pair<uint64_t, Chunk>> needed;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // The kernel sends several reads of one stream at once, slightly out of
    // order: anything near where the stream stands continues it.
    uint64_t slack = static_cast<uint64_t>(std::max(1, window_)) * kChunkSize;
    bool in_order = chunks_.count(first) != 0 ||
                    (offset + slack >= next_offset_ && offset <= next_offset_ + slack);
    if (!in_order) {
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
      for (uint64_t index = first; index < end; ++index) Request(key, object_size, index);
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
  if (needed.empty()) return context_->store->Get(key, offset, size, buffer, read);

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

}  // namespace quillfs
