// File I/O: open, create, read, write, flush, fsync, release.
#include "pkg/quillfs/file_system.h"

#include <fcntl.h>

#include "pkg/quillfs/file_system_internal.h"

namespace quillfs {

int FileSystem::Open(Ino ino, int flags, uint64_t* handle, bool* keep_cache) {
  bool writable = (flags & O_ACCMODE) != O_RDONLY;
  std::shared_lock<std::shared_mutex> change;
  if (writable) {
    int err = BeginChange(&change);
    if (err != 0) return err;
  }
  std::string path;
  bool refresh = false;
  {
    std::lock_guard<std::mutex> lock(mu_);
    std::shared_ptr<Inode> inode = Find(ino);
    if (inode == nullptr) return ESTALE;
    if (inode->is_dir) return EISDIR;
    // Close-to-open: a file changed by another mount shows its new size
    // when opened after the attributes expired.
    refresh = inode->buffer == nullptr && !inode->local_only && Expired(inode->expiry);
    path = inode->path;
  }
  if (refresh) {
    struct stat ignored;
    int err = GetAttr(ino, &ignored);
    if (err != 0) return err;
  }
  std::shared_ptr<Inode> inode;
  {
    std::lock_guard<std::mutex> lock(mu_);
    inode = Find(ino);
    if (inode == nullptr) return ESTALE;
    if (writable && inode->buffer == nullptr) {
      inode->buffer = std::make_shared<FileBuffer>(&context_, inode->size, false);
    }
    // Without being told to keep it, the kernel drops what it cached of
    // the file here: what reads note from now on is all it may hold.
    const bool keep = inode->buffer == nullptr && !inode->cached_etag.empty() &&
                      inode->cached_etag == inode->etag;
    if (!keep) inode->cached_etag.clear();
    if (keep_cache != nullptr) *keep_cache = keep;
    inode->opens++;
    auto h = std::make_shared<Handle>();
    h->inode = inode;
    h->writable = writable;
    *handle = next_handle_++;
    handles_[*handle] = h;
  }
  if (writable && (flags & O_TRUNC) != 0) {
    int err = Truncate(inode, 0);
    if (err != 0) {
      Release(*handle);
      return err;
    }
  }
  if (writable && options_.metadata) {
    // Known before the first write: a stream starts with them. Without
    // the times, which only a whole upload stores (they change with every
    // write, and a stream's metadata is fixed when it starts): a streamed
    // file shows when it was completed after a remount.
    Metadata metadata;
    std::string content_type;
    int err = MetadataToStore(inode, false, &metadata, &content_type);
    if (err != 0) {
      Release(*handle);
      return err;
    }
    std::shared_ptr<FileBuffer> buffer;
    {
      std::lock_guard<std::mutex> lock(mu_);
      buffer = inode->buffer;
    }
    if (buffer != nullptr) buffer->SetMetadata(std::move(metadata));
  }
  return 0;
}

int FileSystem::Create(Ino parent, const std::string& name, int flags, mode_t mode,
                       const Caller& caller, Entry* out, uint64_t* handle) {
  (void)flags;
  std::shared_lock<std::shared_mutex> change;
  int err = BeginChange(&change);
  if (err != 0) return err;
  std::lock_guard<std::mutex> lock(mu_);
  std::shared_ptr<Inode> dir = Find(parent);
  if (dir == nullptr) return ESTALE;
  if (!dir->is_dir) return ENOTDIR;
  std::string path = JoinPath(dir->path, name);
  err = CheckName(name, path);
  if (err != 0) return err;
  auto known = by_path_.find(path);
  if (known != by_path_.end()) {
    // The kernel creates only names it found missing; a stale inode of
    // ours under this name is replaced.
    inodes_.at(known->second)->removed = true;
    by_path_.erase(known);
  }
  const Clock::time_point now = StoreTime(Clock::now());
  std::shared_ptr<Inode> inode = Remember(
      path, NameInfo{Kind::kFile, 0, now, NewMeta(S_IFREG | (mode & 07777), caller, now)});
  inode->user_metadata.emplace();  // a new object has none of its own
  inode->local_only = true;
  local_only_.insert(inode->ino);
  inode->mtime_is_local = true;
  inode->buffer = std::make_shared<FileBuffer>(&context_, 0, true);
  Metadata metadata;
  StorePosixMeta(inode->meta, &metadata);
  inode->buffer->SetMetadata(std::move(metadata));  // new: nothing waits on it
  inode->opens++;
  cache_.Invalidate(path);
  TouchDir(parent);
  auto h = std::make_shared<Handle>();
  h->inode = inode;
  h->writable = true;
  *handle = next_handle_++;
  handles_[*handle] = h;
  out->ino = inode->ino;
  FillAttr(*inode, 0, &out->attr);
  NameInfo listed = InfoOf(*inode);
  cache_.UpdateListing(path, &listed);
  return 0;
}

int FileSystem::Read(uint64_t handle, uint64_t offset, size_t size, char* buffer, size_t* read) {
  std::shared_ptr<Handle> h;
  {
    std::lock_guard<std::mutex> lock(mu_);
    h = FindHandle(handle);
    if (h == nullptr) return EBADF;
  }
  std::shared_lock<std::shared_mutex> io(h->inode->io_mu);
  std::shared_ptr<FileBuffer> file_buffer;
  std::shared_ptr<Reader> reader;
  std::string key;
  uint64_t object_size = 0;
  {
    std::lock_guard<std::mutex> lock(mu_);
    file_buffer = h->inode->buffer;
    key = keys_.FileKey(h->inode->path);
    object_size = h->inode->size;
    if (h->reader == nullptr || h->reader_uploads != h->inode->uploads) {
      h->reader = std::make_shared<Reader>(&context_, options_.read_ahead, h->inode->etag);
      h->reader_uploads = h->inode->uploads;
    }
    reader = h->reader;
  }
  util::Status status;
  if (file_buffer != nullptr && file_buffer->Holds()) {
    status = file_buffer->Read(key, offset, size, buffer, read);
  } else {
    status = reader->Read(key, object_size, offset, size, buffer, read);
    if (status.ok()) NoteCachedVersion(h->inode.get(), reader->KnownEtag());
  }
  if (status.code() == util::Code::kAborted) {
    // Replaced elsewhere while open: the rest would be another file's.
    WARNINGF("%v", status);
    return ESTALE;
  }
  return status.ok() ? 0 : StoreError("cannot read", key, status);
}

void FileSystem::NoteCachedVersion(Inode* inode, const std::string& etag) {
  std::lock_guard<std::mutex> lock(mu_);
  // Bytes read while the file changes here are not the store's.
  if (inode->buffer != nullptr || etag.empty()) return;
  if (inode->cached_etag.empty()) {
    inode->cached_etag = etag;
  } else if (inode->cached_etag != etag) {
    inode->cached_etag = kMixedVersions;
  }
}

int FileSystem::Write(uint64_t handle, uint64_t offset, const char* data, size_t size) {
  std::shared_lock<std::shared_mutex> change;
  int err = BeginChange(&change);
  if (err != 0) return err;
  std::shared_ptr<Handle> h;
  {
    std::lock_guard<std::mutex> lock(mu_);
    h = FindHandle(handle);
    if (h == nullptr) return EBADF;
    if (!h->writable) return EBADF;
  }
  std::unique_lock<std::shared_mutex> io(h->inode->io_mu);
  std::shared_ptr<FileBuffer> file_buffer;
  std::string key;
  {
    std::lock_guard<std::mutex> lock(mu_);
    file_buffer = h->inode->buffer;
    key = keys_.FileKey(h->inode->path);
  }
  util::Status status = file_buffer->Write(key, offset, std::string_view(data, size));
  if (!status.ok()) return StoreError("cannot write", key, status);
  uint64_t new_size = file_buffer->size();
  std::lock_guard<std::mutex> lock(mu_);
  h->inode->size = new_size;
  StampWrite(h->inode.get());
  return 0;
}

int FileSystem::FlushInode(const std::shared_ptr<Inode>& inode) {
  std::unique_lock<std::shared_mutex> io(inode->io_mu);
  return FlushLocked(inode);
}

int FileSystem::FlushLocked(const std::shared_ptr<Inode>& inode) {
  std::shared_ptr<FileBuffer> buffer;
  std::string key;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (inode->buffer == nullptr || inode->removed) return 0;
    buffer = inode->buffer;
    key = keys_.FileKey(inode->path);
  }
  bool changed = buffer->dirty();
  if (options_.metadata && changed && !buffer->streaming()) {
    Metadata metadata;
    std::string content_type;
    int err = MetadataToStore(inode, true, &metadata, &content_type);
    if (err != 0) return err;
    buffer->SetMetadata(std::move(metadata));
  }
  util::Status status = buffer->Flush(key);
  if (!status.ok()) {
    ERRORF("cannot upload %s: %v", key, status);
    return ErrnoOf(status);
  }
  aborts_.Retry();  // the store answers again
  std::lock_guard<std::mutex> lock(mu_);
  if (changed) {
    inode->uploads++;
    inode->uploaded_at = ++uploads_;
    recent_uploads_.emplace_back(uploads_, inode->path);
    if (recent_uploads_.size() > kRecentUploads) recent_uploads_.pop_front();
    // The store's name of the new version, when it told it: a new reader
    // then finds what the upload left in the node cache. Otherwise it is
    // known once asked for.
    inode->etag = buffer->etag();
  }
  inode->local_only = false;
  local_only_.erase(inode->ino);
  inode->expiry = StatExpiry();
  if (!inode->removed) {
    // What the caches held about the name is older than this upload, and
    // is what a lookup answers once the kernel forgets the inode.
    NameInfo uploaded = InfoOf(*inode);
    cache_.PutAttributes(inode->path, uploaded);
    cache_.UpdateListing(inode->path, &uploaded);
  }
  return 0;
}

int FileSystem::Flush(uint64_t handle) {
  std::shared_ptr<Inode> inode;
  {
    std::lock_guard<std::mutex> lock(mu_);
    std::shared_ptr<Handle> h = FindHandle(handle);
    if (h == nullptr) return EBADF;
    inode = h->inode;
    // A new file nothing was written to yet: shells close a duplicate of
    // the descriptor before writing through the other. Its empty object is
    // made on release (or fsync) instead of once per close.
    if (inode->local_only && inode->size == 0) return 0;
  }
  return write_back_ != nullptr ? WriteBack(inode) : FlushInode(inode);
}

int FileSystem::Fsync(uint64_t handle) {
  std::shared_ptr<Inode> inode;
  {
    std::lock_guard<std::mutex> lock(mu_);
    std::shared_ptr<Handle> h = FindHandle(handle);
    if (h == nullptr) return EBADF;
    inode = h->inode;
  }
  return FlushInode(inode);
}

int FileSystem::Release(uint64_t handle) {
  std::shared_ptr<Inode> inode;
  // Dropped after the lock: its reader waits for its GETs in flight.
  std::shared_ptr<Handle> closing;
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = handles_.find(handle);
    if (it == handles_.end()) return EBADF;
    closing = it->second;
    inode = closing->inode;
    handles_.erase(it);
    inode->opens--;
    if (inode->opens > 0 || inode->buffer == nullptr) return 0;
  }
  // The last handle: whatever is still unwritten goes up now (or is
  // queued).
  int err = write_back_ != nullptr ? WriteBack(inode) : FlushInode(inode);
  std::lock_guard<std::mutex> lock(mu_);
  LetGo(inode, err != 0);
  return err;
}

int FileSystem::WriteBack(const std::shared_ptr<Inode>& inode) {
  std::shared_ptr<FileBuffer> buffer;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (inode->buffer == nullptr || inode->removed || inode->queued) return 0;
    buffer = inode->buffer;
  }
  if (buffer->streaming()) return FlushInode(inode);
  Enqueue(inode);
  return 0;
}

void FileSystem::Enqueue(const std::shared_ptr<Inode>& inode, bool wait_for_room) {
  std::shared_ptr<FileBuffer> buffer;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (inode->buffer == nullptr || inode->removed || inode->queued) return;
    buffer = inode->buffer;
  }
  if (!buffer->dirty()) return;  // asked outside our lock: it may wait
  uint64_t bytes = 0;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (inode->buffer != buffer || inode->removed || inode->queued) return;
    inode->queued = true;
    bytes = inode->size;
  }
  write_back_->Add(bytes, [this, inode] { return UploadQueued(inode); }, wait_for_room);
}

util::Status FileSystem::UploadQueued(const std::shared_ptr<Inode>& inode) {
  // Holding io_mu until the inode is no longer queued: a write that comes
  // after the upload finds it unqueued, and its close queues it again.
  std::unique_lock<std::shared_mutex> io(inode->io_mu);
  for (;;) {
    int err = FlushLocked(inode);
    bool meta = false;
    std::shared_ptr<FileBuffer> buffer;
    std::string key;
    {
      std::lock_guard<std::mutex> lock(mu_);
      meta = err == 0 && inode->meta_unstored;
      inode->meta_unstored = false;
      buffer = inode->buffer;
      key = inode->is_dir ? keys_.DirMarker(inode->path) : keys_.FileKey(inode->path);
    }
    if (meta) {
      err = StoreMetaLocked(inode);
      if (err == ENOENT) err = 0;  // gone meanwhile: nothing to store
      if (err != 0) {
        std::lock_guard<std::mutex> lock(mu_);
        inode->meta_unstored = true;
      }
    }
    // Parts of a file written again after its close, and streamed, failed:
    // what is left cannot be uploaded, and its writer was told (EIO).
    const bool lost = err != 0 && buffer != nullptr && buffer->lost();
    if (err != 0 && !lost) return util::Errorf("cannot upload %s", key);
    std::lock_guard<std::mutex> lock(mu_);
    if (inode->meta_unstored && !inode->removed) continue;  // changed again meanwhile
    inode->queued = false;
    LetGo(inode, lost);
    return util::Status::OK();
  }
}

int FileSystem::FsyncDir(Ino ino) {
  std::vector<std::shared_ptr<Inode>> queued;
  {
    std::lock_guard<std::mutex> lock(mu_);
    std::shared_ptr<Inode> dir = Find(ino);
    if (dir == nullptr) return ESTALE;
    for (const auto& [number, inode] : inodes_) {
      if (inode->queued && !inode->removed &&
          (inode == dir || (inode->path != dir->path && ParentPath(inode->path) == dir->path))) {
        queued.push_back(inode);
      }
    }
  }
  // Their jobs in the queue find nothing left to do.
  for (const std::shared_ptr<Inode>& inode : queued) {
    util::Status status = UploadQueued(inode);
    if (!status.ok()) {
      WARNINGF("%v", status);
      return EIO;
    }
  }
  return 0;
}

UploadQueue::Stats FileSystem::queued_uploads() {
  return write_back_ != nullptr ? write_back_->stats() : UploadQueue::Stats();
}

void FileSystem::AbandonCreate(Ino ino, uint64_t handle) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    std::shared_ptr<Handle> h = FindHandle(handle);
    if (h == nullptr) return;
    std::shared_ptr<Inode> inode = h->inode;
    if (inode->opens == 1 && inode->local_only && !inode->removed) {
      inode->removed = true;  // its release uploads nothing
      Unname(*inode);
      cache_.Invalidate(inode->path);
      cache_.PutMissing(inode->path);
    }
  }
  Release(handle);
  Forget(ino, 1);
}

util::Status FileSystem::FlushAll(std::chrono::steady_clock::time_point deadline) {
  std::vector<std::shared_ptr<Inode>> dirty;
  {
    std::lock_guard<std::mutex> lock(mu_);
    for (const auto& [ino, inode] : inodes_) {
      if (inode->buffer != nullptr && !inode->removed) dirty.push_back(inode);
    }
  }
  util::Status first;
  for (const std::shared_ptr<Inode>& inode : dirty) {
    if (write_back_ != nullptr) {
      Enqueue(inode, false);  // streamed ones too: the job ends their stream
    } else if (FlushInode(inode) != 0 && first.ok()) {
      first = util::Errorf("cannot upload %s", inode->path);
    }
  }
  if (write_back_ != nullptr && !write_back_->Drain(deadline)) {
    UploadQueue::Stats left = write_back_->stats();
    first = util::Errorf("%d closed files (%d bytes) are not in the store yet", left.files,
                         left.bytes);
  }
  size_t unaborted = aborts_.Retry();
  if (unaborted > 0 && first.ok()) {
    first = util::Errorf("cannot abort %d failed uploads: their parts stay in the store",
                         unaborted);
  }
  return first;
}

}  // namespace quillfs
