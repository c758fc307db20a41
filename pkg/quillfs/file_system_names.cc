// Names and attributes: lookups, forgetting, getattr and setattr.
#include "pkg/quillfs/file_system.h"

#include <algorithm>
#include <optional>

#include "pkg/quillfs/file_system_internal.h"

namespace quillfs {

int FileSystem::Resolve(Ino parent, const std::string& name, Resolved* out) {
  for (bool relisted = false;; relisted = true) {
    std::string dir_path;
    bool relist = false;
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
        if (inode.buffer != nullptr || inode.local_only || !Expired(inode.expiry) ||
            inode.ino == kRootIno) {
          out->kind = inode.is_dir ? Kind::kDir : Kind::kFile;
          out->size = inode.size;
          out->mtime = inode.mtime;
          return 0;
        }
      }
      if (std::optional<NameInfo> cached = cache_.Find(out->path)) {
        out->kind = cached->kind;
        out->size = cached->size;
        out->mtime = cached->mtime;
        return 0;
      }
      // A small directory we listed before is listed again in one request
      // rather than asked about name by name.
      std::optional<size_t> listed = cache_.ListingSize(dir_path);
      relist = !relisted && listed.has_value() && *listed < kListPage;
    }
    if (!relist) break;
    DirHandle again;
    again.path = dir_path;
    int err = FetchPage(&again, nullptr);
    if (err != 0) return err;
    if (!again.done) {
      std::lock_guard<std::mutex> lock(mu_);
      cache_.DropListing(dir_path);  // grew beyond one page: ask by name
    }
  }
  ObjectAttr attr;
  bool has_marker = false;
  int err = Probe(out->path, &out->kind, &attr, &has_marker);
  if (err != 0) return err;
  std::lock_guard<std::mutex> lock(mu_);
  if (out->kind == Kind::kMissing) {
    cache_.PutMissing(out->path);
    return 0;
  }
  out->size = out->kind == Kind::kFile ? attr.size : 0;
  out->mtime = out->kind == Kind::kFile ? attr.mtime : dir_time_;
  if (has_marker) cache_.MarkDir(out->path);
  cache_.PutAttributes(out->path, NameInfo{out->kind, out->size, out->mtime});
  return 0;
}

int FileSystem::Lookup(Ino parent, const std::string& name, Entry* out) {
  Resolved entry;
  int err = Resolve(parent, name, &entry);
  if (err != 0) return err;
  const auto& [path, kind, size, mtime] = entry;
  if (kind == Kind::kMissing) return ENOENT;
  std::lock_guard<std::mutex> lock(mu_);
  std::shared_ptr<Inode> inode = Remember(path, kind == Kind::kDir, size, mtime);
  out->ino = inode->ino;
  FillAttr(*inode, inode->size, &out->attr);
  return 0;
}

void FileSystem::Forget(Ino ino, uint64_t count) {
  std::lock_guard<std::mutex> lock(mu_);
  std::shared_ptr<Inode> inode = Find(ino);
  if (inode == nullptr || ino == kRootIno) return;
  inode->lookups -= std::min(inode->lookups, count);
  if (inode->lookups > 0 || inode->opens > 0) return;
  Evict(*inode);
}

int FileSystem::GetAttr(Ino ino, struct stat* out) {
  std::string path;
  {
    std::lock_guard<std::mutex> lock(mu_);
    std::shared_ptr<Inode> inode = Find(ino);
    if (inode == nullptr) return ESTALE;
    if (ino == kRootIno || inode->buffer != nullptr || inode->local_only || inode->removed ||
        !Expired(inode->expiry)) {
      FillAttr(*inode, inode->size, out);
      return 0;
    }
    path = inode->path;
  }
  Kind kind;
  ObjectAttr attr;
  bool has_marker = false;
  int err = Probe(path, &kind, &attr, &has_marker);
  if (err != 0) return err;
  std::lock_guard<std::mutex> lock(mu_);
  std::shared_ptr<Inode> inode = Find(ino);
  if (inode == nullptr) return ESTALE;
  if (kind == Kind::kMissing || (kind == Kind::kDir) != inode->is_dir) return ENOENT;
  if (kind == Kind::kFile) Refresh(inode.get(), attr.size, attr.mtime);
  inode->expiry = StatExpiry();
  FillAttr(*inode, inode->size, out);
  return 0;
}

int FileSystem::SetAttr(Ino ino, int to_set, const struct stat& values, struct stat* out) {
  std::shared_lock<std::shared_mutex> change;
  if ((to_set & (kSetSize | kSetMtime | kSetAtime)) != 0) {
    int err = BeginChange(&change);
    if (err != 0) return err;
  }
  std::shared_ptr<Inode> inode;
  {
    std::lock_guard<std::mutex> lock(mu_);
    inode = Find(ino);
    if (inode == nullptr) return ESTALE;
    if ((to_set & kSetSize) != 0 && inode->is_dir) return EISDIR;
  }
  if ((to_set & kSetSize) != 0) {
    int err = Truncate(inode, static_cast<uint64_t>(values.st_size));
    if (err != 0) return err;
  }
  std::lock_guard<std::mutex> lock(mu_);
  if ((to_set & kSetMtime) != 0) {
    inode->mtime = FromTimespec(values.st_mtim);
    inode->mtime_is_local = true;
  }
  // Modes and owners are fixed by the mount's options; changing them is
  // accepted without effect so that cp -p and tar work.
  FillAttr(*inode, inode->size, out);
  return 0;
}

int FileSystem::Truncate(const std::shared_ptr<Inode>& inode, uint64_t size) {
  std::unique_lock<std::shared_mutex> io(inode->io_mu);
  std::shared_ptr<FileBuffer> buffer;
  std::string key;
  bool temporary = false;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (inode->buffer == nullptr) {
      inode->buffer = std::make_shared<FileBuffer>(&context_, inode->size, false);
    }
    // Without an open handle (truncate(2), or a release on its way) no
    // close will upload the change: we do, below.
    temporary = inode->opens == 0;
    inode->opens++;  // keeps the inode and its buffer while we work
    buffer = inode->buffer;
    key = keys_.FileKey(inode->path);
  }
  util::Status status = buffer->Truncate(key, size);
  int err = status.ok() ? 0 : StoreError("cannot truncate", key, status);
  if (err == 0) {
    std::lock_guard<std::mutex> lock(mu_);
    inode->size = size;
    inode->mtime = Clock::now();
    inode->mtime_is_local = true;
    inode->expiry = StatExpiry();
  }
  if (err == 0 && temporary) err = FlushLocked(inode);
  bool unwritten = buffer->dirty();  // asked outside our lock: it may wait
  std::lock_guard<std::mutex> lock(mu_);
  if (--inode->opens == 0) {
    if (unwritten) {
      DropUnwritten(inode);
    } else {
      inode->buffer.reset();
    }
  }
  return err;
}

}  // namespace quillfs
