// Tree changes: mkdir, unlink, rmdir, rename.
#include "pkg/quillfs/file_system.h"

#include <future>
#include <mutex>
#include <shared_mutex>

#include "pkg/quillfs/file_system_internal.h"

namespace quillfs {

int FileSystem::KeepDir(const std::string& dir) {
  if (dir.empty()) return 0;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (cache_.IsMarked(dir)) return 0;
  }
  std::string marker = keys_.DirMarker(dir);
  ObjectAttr attr;
  util::Status status = store_->Head(marker, &attr);
  if (status.code() == util::Code::kNotFound) status = store_->Put(marker, "", {});
  if (!status.ok()) return StoreError("cannot keep directory", marker, status);
  std::lock_guard<std::mutex> lock(mu_);
  cache_.MarkDir(dir);
  return 0;
}

int FileSystem::BeginNameChange(Ino parent, const std::string& name,
                                std::shared_lock<std::shared_mutex>* change, Resolved* entry) {
  int err = BeginChange(change);
  return err != 0 ? err : Resolve(parent, name, entry);
}

int FileSystem::Mkdir(Ino parent, const std::string& name, mode_t mode, const Caller& caller,
                      Entry* out) {
  std::shared_lock<std::shared_mutex> change;
  Resolved entry;
  int err = BeginNameChange(parent, name, &change, &entry);
  if (err != 0) return err;
  const std::string& path = entry.path;
  const Kind kind = entry.info.kind;
  if (kind != Kind::kMissing) return EEXIST;
  NameInfo info{Kind::kDir, 0, dir_time_, NewMeta(S_IFDIR | (mode & 07777), caller)};
  Metadata metadata;
  StorePosixMeta(info.meta, &metadata);
  std::string marker = keys_.DirMarker(path);
  if (marker.size() > kMaxKeyBytes) return ENAMETOOLONG;
  // With --write-back the marker is stored by the upload queue; until
  // then the directory is this mount's own, as a new file is.
  if (write_back_ == nullptr) {
    util::Status status = store_->Put(marker, "", metadata);
    if (!status.ok()) return StoreError("cannot create directory", marker, status);
  }
  std::shared_ptr<Inode> inode;
  {
    std::lock_guard<std::mutex> lock(mu_);
    cache_.Invalidate(path);
    cache_.MarkDir(path);
    inode = Remember(path, info);
    inode->user_metadata = {};
    out->ino = inode->ino;
    FillAttr(*inode, 0, &out->attr);
    NameInfo listed = InfoOf(*inode);
    cache_.UpdateListing(path, &listed);
    // A new directory is empty: its names need no requests for a while.
    cache_.PutListing(path, {});
    if (write_back_ == nullptr) return 0;
    inode->local_only = true;
    local_only_.insert(inode->ino);
    inode->meta_unstored = true;
    inode->queued = true;
  }
  write_back_->Add(0, [this, inode] { return UploadQueued(inode); });
  return 0;
}

int FileSystem::Symlink(Ino parent, const std::string& name, const std::string& target,
                        const Caller& caller, Entry* out) {
  std::shared_lock<std::shared_mutex> change;
  int err = BeginChange(&change);
  if (err != 0) return err;
  if (!options_.metadata) return EPERM;  // a link would read as a plain file
  if (target.empty() || target.size() > kMaxLinkTarget) return ENAMETOOLONG;
  Resolved entry;
  err = Resolve(parent, name, &entry);
  if (err != 0) return err;
  const std::string& path = entry.path;
  const Kind kind = entry.info.kind;
  if (kind != Kind::kMissing) return EEXIST;
  NameInfo info{Kind::kFile, target.size(), Clock::now(), NewMeta(S_IFLNK | 0777, caller)};
  Metadata metadata;
  StorePosixMeta(info.meta, &metadata);
  std::string key = keys_.FileKey(path);
  util::Status status = store_->Put(key, target, metadata);
  if (!status.ok()) return StoreError("cannot create the link", key, status);
  std::lock_guard<std::mutex> lock(mu_);
  cache_.Invalidate(path);
  std::shared_ptr<Inode> inode = Remember(path, info);
  inode->user_metadata = std::move(metadata);
  inode->link_target = target;
  out->ino = inode->ino;
  FillAttr(*inode, inode->size, &out->attr);
  cache_.UpdateListing(path, &info);
  return 0;
}

int FileSystem::Detach(const std::shared_ptr<Inode>& inode, const std::string& key) {
  std::shared_ptr<FileBuffer> buffer;
  {
    std::lock_guard<std::mutex> lock(mu_);
    Unname(*inode);
    inode->removed = true;  // no upload from here on
    if (inode->opens == 0) return 0;
    if (inode->buffer == nullptr) {
      inode->buffer = std::make_shared<FileBuffer>(&context_, inode->size, false);
    }
    buffer = inode->buffer;
  }
  // Open descriptors keep reading and writing the file as it was.
  util::Status status = buffer->Keep(key);
  if (status.ok()) return 0;
  // The file stays where it is, and what it holds is still to be uploaded
  // (or reported as lost) by its descriptors.
  std::lock_guard<std::mutex> lock(mu_);
  inode->removed = false;
  by_path_.emplace(inode->path, inode->ino);
  return StoreError("cannot keep the removed file", key, status);
}

int FileSystem::Unlink(Ino parent, const std::string& name) {
  std::shared_lock<std::shared_mutex> change;
  Resolved entry;
  int err = BeginNameChange(parent, name, &change, &entry);
  if (err != 0) return err;
  const std::string& path = entry.path;
  const Kind kind = entry.info.kind;
  if (kind == Kind::kMissing) return ENOENT;
  if (kind == Kind::kDir) return EISDIR;
  err = KeepDir(std::string(ParentPath(path)));
  if (err != 0) return err;
  std::string key = keys_.FileKey(path);
  std::shared_ptr<Inode> inode = Known(path);
  // An upload of the file under way (a release arriving late) ends before
  // the removal, and none starts after it.
  std::unique_lock<std::shared_mutex> io;
  bool in_store = true;
  if (inode != nullptr) {
    io = std::unique_lock<std::shared_mutex>(inode->io_mu);
    {
      std::lock_guard<std::mutex> lock(mu_);
      // An open new file may have been streamed up already, and keeping
      // its content for its descriptors completes that upload.
      in_store = !inode->local_only || inode->opens > 0;
    }
    err = Detach(inode, key);
    if (err != 0) return err;
  }
  if (in_store) {
    util::Status status = store_->Delete(key);
    if (!status.ok()) return StoreError("cannot delete", key, status);
  }
  std::lock_guard<std::mutex> lock(mu_);
  cache_.Invalidate(path);
  cache_.PutMissing(path);
  return 0;
}

int FileSystem::Rmdir(Ino parent, const std::string& name) {
  std::shared_lock<std::shared_mutex> change;
  Resolved entry;
  int err = BeginNameChange(parent, name, &change, &entry);
  if (err != 0) return err;
  const std::string& path = entry.path;
  const Kind kind = entry.info.kind;
  if (kind == Kind::kMissing) return ENOENT;
  if (kind == Kind::kFile) return ENOTDIR;
  {
    std::lock_guard<std::mutex> lock(mu_);
    for (const Inode* inode : LocalOnly()) {
      if (IsBelow(inode->path, path)) return ENOTEMPTY;
    }
  }
  std::string marker = keys_.DirMarker(path);
  ListPage page;
  util::Status status = store_->List(marker, "", "", "", 2, &page);
  if (!status.ok()) return StoreError("cannot list", marker, status);
  for (const ObjectAttr& object : page.objects) {
    if (object.key != marker) return ENOTEMPTY;
  }
  err = KeepDir(std::string(ParentPath(path)));
  if (err != 0) return err;
  // A marker queued for upload (--write-back) is not stored after this.
  std::shared_ptr<Inode> dir = Known(path);
  std::unique_lock<std::shared_mutex> io;
  if (dir != nullptr) io = std::unique_lock<std::shared_mutex>(dir->io_mu);
  status = store_->Delete(marker);
  if (!status.ok()) return StoreError("cannot delete", marker, status);
  std::lock_guard<std::mutex> lock(mu_);
  auto known = by_path_.find(path);
  if (known != by_path_.end()) {
    inodes_.at(known->second)->removed = true;
    by_path_.erase(known);
  }
  cache_.Invalidate(path);
  cache_.DropListing(path);
  cache_.UnmarkDir(path);
  cache_.PutMissing(path);
  return 0;
}

int FileSystem::FlushBelow(const std::string& dir) {
  std::vector<std::shared_ptr<Inode>> dirty;
  {
    std::lock_guard<std::mutex> lock(mu_);
    for (const auto& [path, ino] : by_path_) {
      std::shared_ptr<Inode> inode = inodes_.at(ino);
      if (IsBelow(path, dir) && inode->buffer != nullptr) dirty.push_back(inode);
    }
  }
  for (const std::shared_ptr<Inode>& inode : dirty) {
    int err = FlushInode(inode);
    if (err != 0) return err;
  }
  return 0;
}

int FileSystem::ListAll(const std::string& prefix, std::vector<ObjectAttr>* out) {
  std::string token;
  do {
    ListPage page;
    util::Status status = store_->List(prefix, "", token, "", 1000, &page);
    if (!status.ok()) return StoreError("cannot list", prefix, status);
    for (ObjectAttr& object : page.objects) out->push_back(std::move(object));
    token = page.next_token;
  } while (!token.empty());
  return 0;
}

int FileSystem::RenameDir(const std::string& from, const std::string& to) {
  int err = FlushBelow(from);
  if (err != 0) return err;
  std::string from_prefix = keys_.DirPrefix(from);
  std::string to_prefix = keys_.DirPrefix(to);
  std::vector<ObjectAttr> objects;
  err = ListAll(from_prefix, &objects);
  if (err != 0) return err;
  for (const ObjectAttr& object : objects) {
    if (to_prefix.size() + object.key.size() - from_prefix.size() > kMaxKeyBytes) {
      return ENAMETOOLONG;
    }
  }
  // Copy everything first, then delete: a failure leaves both trees rather
  // than half of one.
  auto run_all = [&](auto operation) {
    std::vector<std::future<util::Status>> results;
    for (const ObjectAttr& object : objects) {
      results.push_back(metadata_.Submit([&, key = object.key] { return operation(key); }));
    }
    util::Status first;
    for (auto& result : results) {
      util::Status status = result.get();
      if (!status.ok() && first.ok()) first = status;
    }
    return first;
  };
  util::Status status = run_all([&](const std::string& key) {
    return store_->Copy(key, to_prefix + key.substr(from_prefix.size()));
  });
  if (!status.ok()) return StoreError("cannot rename directory", from_prefix, status);
  status = run_all([&](const std::string& key) { return store_->Delete(key); });
  if (!status.ok()) return StoreError("cannot remove renamed directory", from_prefix, status);

  std::lock_guard<std::mutex> lock(mu_);
  std::vector<std::pair<std::string, Ino>> moved;
  for (auto it = by_path_.begin(); it != by_path_.end();) {
    if (it->first == from || IsBelow(it->first, from)) {
      moved.emplace_back(to + it->first.substr(from.size()), it->second);
      it = by_path_.erase(it);
    } else {
      ++it;
    }
  }
  for (auto& [path, ino] : moved) {
    inodes_.at(ino)->path = path;
    by_path_[path] = ino;
  }
  // Renaming a directory is rare; forget every cached name rather than
  // rewrite them.
  cache_.Clear();
  return 0;
}

int FileSystem::Rename(Ino parent, const std::string& name, Ino new_parent,
                       const std::string& new_name, bool no_replace) {
  std::shared_lock<std::shared_mutex> change;
  Resolved source, dest;
  int err = BeginNameChange(parent, name, &change, &source);
  if (err != 0) return err;
  if (source.info.kind == Kind::kMissing) return ENOENT;
  err = Resolve(new_parent, new_name, &dest);
  if (err != 0) return err;
  const std::string& from = source.path;
  const std::string& to = dest.path;
  const Kind from_kind = source.info.kind;
  const Kind to_kind = dest.info.kind;
  if (from == to) return 0;
  if (no_replace && to_kind != Kind::kMissing) return EEXIST;

  if (from_kind == Kind::kDir) {
    if (IsBelow(to, from)) return EINVAL;
    if (to_kind == Kind::kFile) return ENOTDIR;
    if (to_kind == Kind::kDir) {
      std::string marker = keys_.DirMarker(to);
      ListPage page;
      util::Status status = store_->List(marker, "", "", "", 2, &page);
      if (!status.ok()) return StoreError("cannot list", marker, status);
      for (const ObjectAttr& object : page.objects) {
        if (object.key != marker) return ENOTEMPTY;
      }
      status = store_->Delete(marker);
      if (!status.ok()) return StoreError("cannot delete", marker, status);
    }
    err = KeepDir(std::string(ParentPath(from)));
    if (err != 0) return err;
    return RenameDir(from, to);
  }

  if (to_kind == Kind::kDir) return EISDIR;
  std::shared_ptr<Inode> inode = Known(from);
  std::shared_ptr<Inode> replaced = Known(to);
  // Neither file's content or key changes until both names are settled:
  // writes through open handles wait, and late uploads of either file
  // come after the rename, under their new names (or none).
  std::unique_lock<std::shared_mutex> source_io, replaced_io;
  if (inode != nullptr) source_io = std::unique_lock(inode->io_mu, std::defer_lock);
  if (replaced != nullptr) replaced_io = std::unique_lock(replaced->io_mu, std::defer_lock);
  if (inode != nullptr && replaced != nullptr) {
    std::lock(source_io, replaced_io);
  } else if (inode != nullptr) {
    source_io.lock();
  } else if (replaced != nullptr) {
    replaced_io.lock();
  }
  if (inode != nullptr) {
    err = FlushLocked(inode);
    if (err != 0) return err;
  }
  err = KeepDir(std::string(ParentPath(from)));
  if (err != 0) return err;
  std::string from_key = keys_.FileKey(from);
  std::string to_key = keys_.FileKey(to);
  if (replaced != nullptr) {
    err = Detach(replaced, to_key);
    if (err != 0) return err;
  }
  util::Status status = store_->Copy(from_key, to_key);
  if (!status.ok()) return StoreError("cannot rename", from_key, status);
  status = store_->Delete(from_key);
  if (!status.ok()) return StoreError("cannot remove renamed", from_key, status);

  std::lock_guard<std::mutex> lock(mu_);
  auto known = by_path_.find(from);
  if (known != by_path_.end()) {
    Ino ino = known->second;
    by_path_.erase(known);
    inodes_.at(ino)->path = to;
    by_path_[to] = ino;
  }
  cache_.Invalidate(to);
  cache_.MoveAttributes(from, to);
  cache_.Invalidate(from);
  cache_.DropListing(std::string(ParentPath(to)));
  cache_.PutMissing(from);
  return 0;
}

}  // namespace quillfs
