// Names and attributes: lookups, forgetting, getattr and setattr.
#include "pkg/quillfs/file_system.h"

#include <algorithm>
#include <optional>

#include "pkg/quillfs/file_system_internal.h"

namespace quillfs {

int FileSystem::Resolve(Ino parent, const std::string& name, Resolved* out) {
  uint64_t asked_at = AskedAt();
  // What the read of a listed file's metadata answered, once waited for.
  std::optional<std::optional<NameInfo>> read_listed;
  for (bool relisted = false;; relisted = true) {
    std::string dir_path;
    bool relist = false;
    bool refresh = false;
    bool recheck = false;
    MetaRead read;
    {
      std::lock_guard<std::mutex> lock(mu_);
      std::shared_ptr<Inode> dir = Find(parent);
      if (dir == nullptr) return ESTALE;
      if (!dir->is_dir) return ENOTDIR;
      dir_path = dir->path;
      out->path = JoinPath(dir_path, name);
      int err = CheckName(name, out->path);
      if (err != 0) return err;
      auto known = by_path_.find(out->path);
      if (known != by_path_.end()) {
        const Inode& inode = *inodes_.at(known->second);
        if (inode.buffer != nullptr || inode.local_only || inode.queued ||
            !Expired(inode.expiry) || inode.ino == kRootIno) {
          out->info = InfoOf(inode);
          return 0;
        }
      }
      if (std::optional<NameInfo> cached = cache_.Find(out->path)) {
        if (!cached->meta_unread) {
          out->info = *cached;
          return 0;
        }
        if (read_listed.has_value()) {
          // Not cached: one of our uploads came meanwhile (what it left in
          // the caches would have answered), or the read failed (asked by
          // name below).
          if (!read_listed->has_value()) break;
          out->info = **read_listed;
          return 0;
        }
        // A file listed without its metadata: read with those of the files
        // listed after it, which a walker will ask about next, and with
        // those that readdir hands out for a while.
        dir->attrs_wanted_until = Clock::now() + kAttrsWantedFor;
        read = ReadListedMeta(dir.get(), name);
      }
      // A directory we listed before is listed again rather than asked
      // about name by name: a small one whole, a large one (or one still
      // being read, whose file listed here expired) from the name on (`ls
      // -l` comes to its names in order). A small one also for a missing
      // name (each new file of a directory being filled); with --metadata,
      // where a listing costs a HEAD per entry, only its names are checked.
      std::optional<size_t> listed = cache_.ListingSize(dir_path);
      refresh = !relisted && ((listed.has_value() && *listed >= kListPage) ||
                              cache_.ListedUnread(out->path));
      relist = !relisted && !refresh && listed.has_value();
      // Known names that lack this one would have answered above.
      recheck = relist && options_.metadata && !cache_.NamesFresh(dir_path);
    }
    if (read.valid()) {
      read_listed = read.get();
      continue;
    }
    if (recheck) {
      int err = RecheckNames(dir_path);
      if (err != 0) return err;
      continue;
    }
    if (refresh) {
      int err = RefreshFrom(dir_path, name);
      if (err != 0) return err;
      continue;
    }
    if (!relist || options_.metadata) break;
    DirHandle again;
    again.path = dir_path;
    int err = FetchPage(&again, nullptr);
    if (err != 0) return err;
    if (!again.done) {
      std::lock_guard<std::mutex> lock(mu_);
      cache_.DropListing(dir_path);  // grew beyond one page: ask by name
    }
  }
  Kind kind = Kind::kMissing;
  ObjectAttr attr;
  bool has_marker = false;
  int err = Probe(out->path, &kind, &attr, &has_marker);
  if (err != 0) return err;
  NameInfo info{kind, 0, dir_time_};
  if (kind == Kind::kFile) info = FileInfo(attr);
  if (kind == Kind::kDir) {
    err = DirMeta(out->path, has_marker, &info.meta);
    if (err != 0) return err;
    if (info.meta.mtime.has_value()) info.mtime = *info.meta.mtime;
  }
  std::lock_guard<std::mutex> lock(mu_);
  if (has_marker) cache_.MarkDir(out->path);
  const bool keep = !OvertakenByUpload(asked_at);
  if (keep && kind == Kind::kMissing) cache_.PutMissing(out->path);
  if (keep && kind != Kind::kMissing) cache_.PutAttributes(out->path, info);
  if (!keep) {
    // One of our uploads may be newer than the answer: what it left in
    // the caches wins.
    std::optional<NameInfo> cached = cache_.Find(out->path);
    if (cached.has_value() && !cached->meta_unread) info = *cached;
  }
  out->info = info;
  return 0;
}

int FileSystem::Lookup(Ino parent, const std::string& name, Entry* out) {
  uint64_t asked_at = AskedAt();
  Resolved entry;
  int err = Resolve(parent, name, &entry);
  if (err != 0) return err;
  if (entry.info.kind == Kind::kMissing) return ENOENT;
  std::lock_guard<std::mutex> lock(mu_);
  std::shared_ptr<Inode> inode = Remember(entry.path, entry.info, asked_at);
  out->ino = inode->ino;
  FillAttr(*inode, inode->size, &out->attr);
  return 0;
}

void FileSystem::Forget(Ino ino, uint64_t count) {
  std::lock_guard<std::mutex> lock(mu_);
  std::shared_ptr<Inode> inode = Find(ino);
  if (inode == nullptr || ino == kRootIno) return;
  inode->lookups -= std::min(inode->lookups, count);
  if (inode->lookups > 0 || inode->opens > 0 || inode->queued) return;
  Evict(*inode);
}

int FileSystem::GetAttr(Ino ino, struct stat* out) {
  std::string path;
  uint64_t asked_at = 0;
  {
    std::lock_guard<std::mutex> lock(mu_);
    std::shared_ptr<Inode> inode = Find(ino);
    if (inode == nullptr) return ESTALE;
    if (ino == kRootIno || inode->buffer != nullptr || inode->local_only || inode->removed ||
        inode->queued || !Expired(inode->expiry)) {
      FillAttr(*inode, inode->size, out);
      return 0;
    }
    path = inode->path;
    asked_at = UploadCount();
  }
  Kind kind;
  ObjectAttr attr;
  bool has_marker = false;
  int err = Probe(path, &kind, &attr, &has_marker);
  if (err != 0) return err;
  PosixMeta dir_meta;
  if (kind == Kind::kDir) err = DirMeta(path, has_marker, &dir_meta);
  if (err != 0) return err;
  std::lock_guard<std::mutex> lock(mu_);
  std::shared_ptr<Inode> inode = Find(ino);
  if (inode == nullptr) return ESTALE;
  if (kind == Kind::kMissing || (kind == Kind::kDir) != inode->is_dir) return ENOENT;
  if (kind == Kind::kFile) Refresh(inode.get(), FileInfo(attr), asked_at);
  if (kind == Kind::kDir) {
    Refresh(inode.get(), NameInfo{Kind::kDir, 0, dir_meta.mtime.value_or(inode->mtime), dir_meta},
            asked_at);
  }
  inode->expiry = StatExpiry();
  FillAttr(*inode, inode->size, out);
  return 0;
}

int FileSystem::SetAttr(Ino ino, int to_set, const struct stat& values, struct stat* out) {
  // Whether the object's metadata changes (only with --metadata; the root
  // keeps the mount's defaults).
  const bool store_meta = options_.metadata && ino != kRootIno &&
                          (to_set & (kSetMode | kSetUid | kSetGid | kSetMtime | kSetAtime)) != 0;
  std::shared_lock<std::shared_mutex> change;
  if ((to_set & (kSetSize | kSetMtime | kSetAtime)) != 0 || store_meta) {
    int err = BeginChange(&change);
    if (err != 0) return err;
  }
  std::shared_ptr<Inode> inode;
  {
    std::lock_guard<std::mutex> lock(mu_);
    inode = Find(ino);
    if (inode == nullptr) return ESTALE;
    if ((to_set & kSetSize) != 0 && inode->is_dir) return EISDIR;
    if (store_meta) {
      if ((to_set & kSetMode) != 0) {
        struct stat shown;
        FillAttr(*inode, inode->size, &shown);
        inode->meta.mode = (shown.st_mode & S_IFMT) | (values.st_mode & 07777);
      }
      if ((to_set & kSetUid) != 0) inode->meta.uid = values.st_uid;
      if ((to_set & kSetGid) != 0) inode->meta.gid = values.st_gid;
      if ((to_set & kSetAtime) != 0) inode->meta.atime = FromTimespec(values.st_atim);
      inode->meta.ctime = StoreTime(Clock::now());
    }
    // Without --metadata, modes and owners are fixed by the mount's
    // options; changing them is accepted without effect so that cp -p and
    // tar work.
  }
  if ((to_set & kSetSize) != 0) {
    int err = Truncate(inode, static_cast<uint64_t>(values.st_size));
    if (err != 0) return err;
  }
  {
    std::lock_guard<std::mutex> lock(mu_);
    if ((to_set & kSetMtime) != 0) {
      inode->mtime = FromTimespec(values.st_mtim);
      inode->mtime_is_local = true;
      if (store_meta) inode->meta.mtime = inode->mtime;
      if (!options_.metadata && !inode->is_dir) {
        // Held on this mount only, to the second like the store's time
        // that shows after a remount, so that times set here and times of
        // writes order the same before and after.
        inode->mtime = StoreTime(inode->mtime);
        local_times_.Set(keys_.FileKey(inode->path), inode->size, inode->mtime);
      }
    }
  }
  if (store_meta) {
    int err = write_back_ != nullptr ? EnqueueMeta(inode) : StoreMeta(inode);
    if (err != 0) return err;
  }
  std::lock_guard<std::mutex> lock(mu_);
  FillAttr(*inode, inode->size, out);
  return 0;
}

int FileSystem::Truncate(const std::shared_ptr<Inode>& inode, uint64_t size) {
  std::unique_lock<std::shared_mutex> io(inode->io_mu);
  std::shared_ptr<FileBuffer> buffer;
  std::string key;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (inode->buffer == nullptr) {
      inode->buffer = std::make_shared<FileBuffer>(&context_, inode->size, false);
    }
    inode->opens++;  // keeps the inode and its buffer while we work
    buffer = inode->buffer;
    key = keys_.FileKey(inode->path);
  }
  util::Status status = buffer->Truncate(key, size);
  int err = status.ok() ? 0 : StoreError("cannot truncate", key, status);
  if (err == 0) {
    std::lock_guard<std::mutex> lock(mu_);
    inode->size = size;
    StampWrite(inode.get());
    inode->expiry = StatExpiry();
  }
  // When no handle is left (truncate(2), or the last release came while we
  // worked: it saw our hold and left the upload to us), no close will
  // upload the change: we do. Decided under the lock of our release, since
  // a release may come at any moment before it. Nothing else changes the
  // buffer while we hold `io`.
  bool unwritten = buffer->dirty();  // asked outside our lock: it may wait
  std::unique_lock<std::mutex> lock(mu_);
  if (err == 0 && unwritten && inode->opens == 1) {
    lock.unlock();
    if (write_back_ != nullptr) {
      Enqueue(inode);
    } else {
      err = FlushLocked(inode);
    }
    unwritten = buffer->dirty();
    lock.lock();
  }
  --inode->opens;
  LetGo(inode, unwritten);
  return err;
}

int FileSystem::StoreMeta(const std::shared_ptr<Inode>& inode,
                          const std::function<int(Metadata*)>& edit) {
  // A copy onto itself changes the object: not while it is uploaded,
  // renamed or removed.
  std::unique_lock<std::shared_mutex> io(inode->io_mu);
  return StoreMetaLocked(inode, edit);
}

int FileSystem::EnqueueMeta(const std::shared_ptr<Inode>& inode) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (inode->removed) return 0;
    // Being written, it carries them with its upload, as without
    // write-back.
    if (inode->buffer == nullptr) {
      inode->meta_unstored = true;
      // What a lookup answers once the kernel forgot the inode.
      NameInfo info = InfoOf(*inode);
      cache_.PutAttributes(inode->path, info);
      cache_.UpdateListing(inode->path, &info);
      if (inode->queued) return 0;
      inode->queued = true;
    }
  }
  if (!inode->queued) return StoreMeta(inode);
  write_back_->Add(0, [this, inode] { return UploadQueued(inode); });
  return 0;
}

int FileSystem::StoreMetaLocked(const std::shared_ptr<Inode>& inode,
                                const std::function<int(Metadata*)>& edit) {
  std::shared_ptr<FileBuffer> buffer;
  bool local_only = false;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (inode->removed) return 0;
    buffer = inode->buffer;
    local_only = inode->local_only;
  }
  Metadata metadata;
  std::string content_type;
  int err = MetadataToStore(inode, true, &metadata, &content_type);
  if (err == 0 && edit) err = edit(&metadata);
  if (err != 0) return err;
  if (buffer != nullptr) {
    buffer->SetMetadata(metadata);
    // A file being written carries its attributes with its upload.
    if (local_only || buffer->dirty()) {
      std::lock_guard<std::mutex> lock(mu_);
      inode->user_metadata = std::move(metadata);
      return 0;
    }
  }
  std::string path;
  std::string key;
  bool is_dir = false;
  {
    std::lock_guard<std::mutex> lock(mu_);
    path = inode->path;
    is_dir = inode->is_dir;
    key = is_dir ? keys_.DirMarker(path) : keys_.FileKey(path);
  }
  // A new directory (--write-back) has no marker yet.
  util::Status status = is_dir && local_only
                            ? store_->Put(key, "", metadata, nullptr)
                            : store_->ReplaceMetadata(key, metadata, content_type);
  if (is_dir && status.code() == util::Code::kNotFound) {
    status = store_->Put(key, "", metadata, nullptr);  // a directory without a marker gets one
  }
  if (status.code() == util::Code::kNotFound) return ENOENT;
  if (!status.ok()) return StoreError("cannot change the attributes of", key, status);
  std::lock_guard<std::mutex> lock(mu_);
  inode->user_metadata = std::move(metadata);
  if (is_dir) {
    inode->local_only = false;
    local_only_.erase(inode->ino);
  }
  if (inode->removed) return 0;
  if (is_dir) cache_.MarkDir(path);
  NameInfo info = InfoOf(*inode);
  cache_.PutAttributes(path, info);
  cache_.UpdateListing(path, &info);
  return 0;
}

int FileSystem::ReadLink(Ino ino, std::string* target) {
  std::string key;
  {
    std::lock_guard<std::mutex> lock(mu_);
    std::shared_ptr<Inode> inode = Find(ino);
    if (inode == nullptr) return ESTALE;
    struct stat shown;
    FillAttr(*inode, inode->size, &shown);
    if (!S_ISLNK(shown.st_mode)) return EINVAL;
    if (!inode->link_target.empty()) {
      *target = inode->link_target;
      return 0;
    }
    key = keys_.FileKey(inode->path);
  }
  std::string body(kMaxLinkTarget + 1, '\0');
  size_t read = 0;
  util::Status status = store_->Get(key, 0, body.size(), body.data(), &read, nullptr);
  if (status.code() == util::Code::kNotFound) return ENOENT;
  if (!status.ok()) return StoreError("cannot read the link", key, status);
  // The kernel takes no longer target, and an empty one is no link.
  if (read == 0 || read > kMaxLinkTarget) return EIO;
  body.resize(read);
  std::lock_guard<std::mutex> lock(mu_);
  if (std::shared_ptr<Inode> inode = Find(ino)) inode->link_target = body;
  *target = std::move(body);
  return 0;
}

}  // namespace quillfs
