#include "pkg/quillfs/file_buffer.h"

#include <algorithm>
#include <cassert>

#include "pkg/quillfs/block_cache.h"
#include "pkg/quillfs/mount_metrics.h"
#include "pkg/util/format.h"
#include "pkg/util/log.h"

namespace quillfs {

FileBuffer::FileBuffer(const TransferContext* context, uint64_t base_size, bool start_empty)
    : context_(context),
      content_(std::make_unique<Content>(context->budget, context->temp_dir_fd)),
      size_(start_empty ? 0 : base_size),
      loaded_(start_empty || base_size == 0),
      dirty_(start_empty),
      sequential_(start_empty || base_size == 0) {
  CountWaiting();
}

FileBuffer::~FileBuffer() {
  // Given up with its data (a failed upload at the last release): the
  // parts already sent must not stay in the store.
  if (!upload_id_.empty()) AbandonStream();
  dirty_ = false;
  CountWaiting();
}

void FileBuffer::CountWaiting() {
  // A streamed file has handed the bytes before content_->start() to its
  // parts already.
  uint64_t sent = upload_id_.empty() ? 0 : std::min(size_, content_->start());
  uint64_t bytes = dirty_ ? size_ - sent : 0;
  MountMetrics& metrics = MountMetrics::Get();
  if (dirty_ != counted_file_) metrics.waiting_files->Add(dirty_ ? 1 : -1);
  if (bytes != counted_bytes_) {
    metrics.waiting_bytes->Add(static_cast<int64_t>(bytes) - static_cast<int64_t>(counted_bytes_));
  }
  counted_file_ = dirty_;
  counted_bytes_ = bytes;
}

uint64_t FileBuffer::size() {
  std::lock_guard<std::mutex> lock(mu_);
  return size_;
}

bool FileBuffer::dirty() {
  std::lock_guard<std::mutex> lock(mu_);
  return dirty_;
}

bool FileBuffer::streaming() {
  std::lock_guard<std::mutex> lock(mu_);
  return !upload_id_.empty();
}

bool FileBuffer::lost() {
  std::lock_guard<std::mutex> lock(mu_);
  return !error_.ok();
}

// After a stream has completed all three are false and reads go to the store; after a whole upload
// loaded_ stays true and the local bytes go on serving.
bool FileBuffer::Holds() {
  std::lock_guard<std::mutex> lock(mu_);
  return dirty_ || loaded_ || !upload_id_.empty();
}

// Fills a fresh Content and swaps it in at the end, so a failed load leaves the buffer as it was.
// With 8 MiB parts a 20 MiB object is fetched as 8, 8 and 4.
util::Status FileBuffer::LoadBase(const std::string& key) {
  auto content = std::make_unique<Content>(context_->budget, context_->temp_dir_fd);
  std::string chunk;
  for (uint64_t offset = 0; offset < size_;) {
    size_t want = std::min<uint64_t>(context_->part_size, size_ - offset);
    chunk.resize(want);
    size_t got = 0;
    util::Status status = context_->store->Get(key, offset, want, chunk.data(), &got, nullptr);
    if (!status.ok()) return util::Errorf("cannot load %s to change it: %w", key, status);
    if (got == 0) break;  // the object shrank meanwhile; what we have is the file
    chunk.resize(got);
    status = content->Write(offset, chunk);
    if (!status.ok()) return status;
    offset += got;
  }
  size_ = content->end();
  content_ = std::move(content);
  loaded_ = true;
  return util::Status::OK();
}

// Waits for the oldest parts until at most keep are unfinished. It goes on after a failure, so
// with keep 0 no task is left running, and the first error is the one kept.
util::Status FileBuffer::WaitParts(size_t keep) {
  while (in_flight_.size() > keep) {
    util::Status status = in_flight_.front().get();
    in_flight_.pop_front();
    if (!status.ok() && error_.ok()) error_ = status;
  }
  return error_;
}

void FileBuffer::AbandonStream() {
  WaitParts(0);
  context_->aborts->Abort(upload_key_, upload_id_);
  upload_id_.clear();
  parts_.clear();
  std::lock_guard<std::mutex> lock(etags_mu_);
  etags_.clear();
}

util::Status FileBuffer::StartPart(const std::string& key, std::string data) {
  if (upload_id_.empty()) {
    util::Status status = context_->store->StartUpload(key, metadata_, &upload_id_);
    if (!status.ok()) return error_ = status;
    upload_key_ = key;
    upload_metadata_ = metadata_;
  }
  util::Status status = WaitParts(std::max(0, context_->max_parts_in_flight - 1));
  if (!status.ok()) {
    // A lost part: this upload can never complete.
    AbandonStream();
    return status;
  }
  parts_.push_back({static_cast<int>(parts_.size()) + 1, ""});
  int number = parts_.back().number;
  auto etag = std::make_shared<std::string>();
  uint64_t bytes = data.size();
  context_->budget->ReserveUpload(bytes);
  Store* store = context_->store;
  MemoryBudget* budget = context_->budget;
  std::string upload_id = upload_id_;
  in_flight_.push_back(context_->pool->Submit(
      [store, budget, key, upload_id, number, bytes, body = std::move(data), this]() {
        std::string tag;
        util::Status result = store->UploadPart(key, upload_id, number, body, &tag);
        budget->ReleaseUpload(bytes);
        if (result.ok()) {
          std::lock_guard<std::mutex> lock(etags_mu_);
          etags_[number] = tag;
        }
        return result;
      }));
  return util::Status::OK();
}

// With 8 MiB parts and 20 MiB held, two parts leave and 4 MiB stay for later writes or EndStream.
util::Status FileBuffer::ShipFullParts(const std::string& key) {
  while (content_->end() - content_->start() >= context_->part_size) {
    std::string part;
    util::Status status = content_->TakeFront(context_->part_size, &part);
    if (!status.ok()) return status;
    status = StartPart(key, std::move(part));
    if (!status.ok()) return status;
  }
  return util::Status::OK();
}

util::Status FileBuffer::EndStream(const std::string& key) {
  assert(!upload_id_.empty());
  util::Status status = error_;
  if (status.ok() && content_->end() > content_->start()) {
    std::string last;
    status = content_->TakeFront(content_->end() - content_->start(), &last);
    if (status.ok()) status = StartPart(key, std::move(last));
  }
  util::Status waited = WaitParts(0);
  if (status.ok()) status = waited;
  if (status.ok()) {
    std::vector<Part> parts = parts_;
    {
      std::lock_guard<std::mutex> lock(etags_mu_);
      for (Part& part : parts) part.etag = etags_[part.number];
    }
    std::string etag;
    status = context_->store->FinishUpload(key, upload_id_, parts, &etag);
    // Changed while the parts went up (a chmod or utimens of the open
    // file); failing here fails the upload like a lost part. The copy
    // that replaces them may have another ETag.
    if (status.ok() && metadata_ != upload_metadata_) {
      etag.clear();
      status = context_->store->ReplaceMetadata(key, metadata_, "");
    }
    if (status.ok()) SetEtag(etag);
  }
  if (status.ok()) {
    upload_id_.clear();
    parts_.clear();
    std::lock_guard<std::mutex> lock(etags_mu_);
    etags_.clear();
  } else {
    AbandonStream();
    error_ = util::Errorf("cannot upload %s: %w", key, status);
  }
  content_ = std::make_unique<Content>(context_->budget, context_->temp_dir_fd);
  loaded_ = false;
  sequential_ = false;
  if (status.ok()) dirty_ = false;
  return error_;
}

util::Status FileBuffer::Materialize(const std::string& key) {
  util::Status status = EndStream(key);
  if (!status.ok()) return status;
  return LoadBase(key);
}

util::Status FileBuffer::UploadWhole(const std::string& key) {
  if (size_ <= context_->part_size) {
    std::shared_ptr<char[]> body(new char[size_]);  // not zeroed: filled from the content
    size_t read = 0;
    util::Status status = content_->Read(0, size_, body.get(), &read);
    std::string etag;
    if (status.ok()) {
      status = context_->store->Put(key, std::string_view(body.get(), size_), metadata_, &etag);
    }
    if (status.ok()) SetEtag(etag);
    // The next reads of what was just written, here or by another mount
    // of the node, need no GET: the cache keeps it under the new version.
    if (status.ok() && context_->cache != nullptr) {
      context_->cache->PutLater(context_->cache->VersionOf(key, etag, size_), 0, std::move(body),
                                size_);
    }
    return status;
  }
  for (uint64_t offset = 0; offset < size_ && error_.ok(); offset += context_->part_size) {
    std::string part(std::min<uint64_t>(context_->part_size, size_ - offset), '\0');
    size_t read = 0;
    util::Status status = content_->Read(offset, part.size(), part.data(), &read);
    if (!status.ok()) {
      error_ = status;
      break;
    }
    status = StartPart(key, std::move(part));
    if (!status.ok()) break;
  }
  // EndStream completes (or aborts) what was started; keep our content.
  auto content = std::move(content_);
  content_ = std::make_unique<Content>(context_->budget, context_->temp_dir_fd);
  util::Status status = upload_id_.empty() ? error_ : EndStream(key);
  content_ = std::move(content);
  loaded_ = true;
  // Every byte is still here: the next Flush tries again.
  error_ = util::Status::OK();
  return status;
}

util::Status FileBuffer::Write(const std::string& key, uint64_t offset, std::string_view data) {
  std::lock_guard<std::mutex> lock(mu_);
  Recount recount{this};
  if (!error_.ok()) return error_;
  util::Status status;
  if (!upload_id_.empty() && offset != size_) {
    status = Materialize(key);
  } else if (!loaded_ && upload_id_.empty()) {
    status = LoadBase(key);
  }
  if (!status.ok()) return status;
  if (offset != size_) sequential_ = false;
  // A large streamed file fills each part's buffer once instead of growing
  // it step by step (small files keep small buffers).
  if (sequential_ && content_->end() - content_->start() >= (1u << 20)) {
    content_->Reserve(context_->part_size);
  }
  status = content_->Write(offset, data);
  if (!status.ok()) return status;
  size_ = std::max<uint64_t>(size_, offset + data.size());
  dirty_ = true;
  return sequential_ ? ShipFullParts(key) : util::Status::OK();
}

util::Status FileBuffer::Read(const std::string& key, uint64_t offset, size_t size, char* buffer,
                              size_t* read) {
  std::lock_guard<std::mutex> lock(mu_);
  *read = 0;
  util::Status status;
  if (!upload_id_.empty() && offset < content_->start()) {
    status = Materialize(key);
  } else if (!loaded_ && upload_id_.empty()) {
    status = LoadBase(key);
  } else if (offset < content_->start()) {
    // The front was handed to a stream that could not be started: those
    // bytes are gone, and error_ says why.
    assert(!error_.ok());
    return error_;
  }
  if (!status.ok()) return status;
  return content_->Read(offset, size, buffer, read);
}

util::Status FileBuffer::Truncate(const std::string& key, uint64_t size) {
  std::lock_guard<std::mutex> lock(mu_);
  Recount recount{this};
  if (!error_.ok()) return error_;
  util::Status status;
  if (!upload_id_.empty()) {
    if (size == size_) return util::Status::OK();
    status = Materialize(key);
  } else if (!loaded_ && size == 0) {
    content_ = std::make_unique<Content>(context_->budget, context_->temp_dir_fd);
    loaded_ = true;
  } else if (!loaded_) {
    status = LoadBase(key);
  }
  if (!status.ok()) return status;
  status = content_->Resize(size);
  if (!status.ok()) return status;
  sequential_ = size == 0 && !kept_;
  size_ = size;
  dirty_ = true;
  return util::Status::OK();
}

util::Status FileBuffer::Flush(const std::string& key) {
  std::lock_guard<std::mutex> lock(mu_);
  Recount recount{this};
  util::Status status = error_;
  if (status.ok() && dirty_) {
    SetEtag("");
    status = upload_id_.empty() ? UploadWhole(key) : EndStream(key);
  }
  if (status.ok()) {
    dirty_ = false;
  } else {
    MountMetrics::Get().uploads_failed->Add();
  }
  return status;
}

std::string FileBuffer::etag() {
  std::lock_guard<std::mutex> lock(etags_mu_);
  return etag_;
}

void FileBuffer::SetEtag(std::string etag) {
  std::lock_guard<std::mutex> lock(etags_mu_);
  etag_ = std::move(etag);
}

void FileBuffer::SetMetadata(Metadata metadata) {
  std::lock_guard<std::mutex> lock(mu_);
  metadata_ = std::move(metadata);
}

util::Status FileBuffer::Keep(const std::string& key) {
  std::lock_guard<std::mutex> lock(mu_);
  Recount recount{this};
  util::Status status;
  if (!upload_id_.empty()) {
    status = Materialize(key);
  } else if (!loaded_) {
    status = LoadBase(key);
  }
  sequential_ = false;
  kept_ = true;
  return status;
}

}  // namespace quillfs
