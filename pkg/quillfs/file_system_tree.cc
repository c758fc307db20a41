// Tree changes: mkdir, unlink, rmdir, rename.
#include "pkg/quillfs/file_system.h"

#include <future>
#include <mutex>
#include <set>
#include <shared_mutex>

#include "pkg/quillfs/file_system_internal.h"

namespace quillfs {
namespace {

// The directory `dir` and the paths below it that the keys of `objects`
// (all under `prefix`, the directory's key prefix) make: their files and
// the directories on the way.
std::set<std::string> PathsOf(const std::vector<ObjectAttr>& objects, const std::string& prefix,
                              const std::string& dir) {
  std::set<std::string> paths = {dir};
  for (const ObjectAttr& object : objects) {
    std::string_view rest = std::string_view(object.key).substr(prefix.size());
    for (size_t end = rest.find('/'); !rest.empty(); end = rest.find('/', end + 1)) {
      if (end == 0 || (end != std::string_view::npos && rest[end - 1] == '/')) break;
      paths.insert(JoinPath(dir, rest.substr(0, end)));
      if (end == std::string_view::npos || end + 1 == rest.size()) break;
    }
  }
  return paths;
}

}  // namespace

int FileSystem::KeepDir(const std::string& dir) {
  if (dir.empty()) return 0;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (cache_.IsMarked(dir)) return 0;
  }
  std::string marker = keys_.DirMarker(dir);
  ObjectAttr attr;
  util::Status status = store_->Head(marker, &attr);
  if (status.code() == util::Code::kNotFound) status = store_->Put(marker, "", {}, nullptr);
  if (!status.ok()) return StoreError("cannot keep directory", marker, status);
  std::lock_guard<std::mutex> lock(mu_);
  cache_.MarkDir(dir);
  return 0;
}

// Runs BeginChange before Resolve, so the name is looked up with the change already begun. What
// BeginChange puts in `change` belongs to the caller and lasts until the caller returns, covering
// both the store requests and the cache updates.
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
  // Without metadata, where nothing keeps its time, a directory shows the
  // one all of them show.
  const Clock::time_point now = options_.metadata ? StoreTime(Clock::now()) : dir_time_;
  NameInfo info{Kind::kDir, 0, now, NewMeta(S_IFDIR | (mode & 07777), caller, now)};
  Metadata metadata;
  StorePosixMeta(info.meta, &metadata);
  std::string marker = keys_.DirMarker(path);
  if (marker.size() > kMaxKeyBytes) return ENAMETOOLONG;
  // With --write-back the marker is stored by the upload queue; until
  // then the directory is this mount's own, as a new file is.
  if (write_back_ == nullptr) {
    util::Status status = store_->Put(marker, "", metadata, nullptr);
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
    TouchDir(parent);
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
  if (target.empty() || target.size() > kMaxLinkTarget) return ENAMETOOLONG;
  return MakeObject(parent, name, S_IFLNK | 0777, 0, target, caller, out);
}

int FileSystem::Mknod(Ino parent, const std::string& name, mode_t mode, dev_t rdev,
                      const Caller& caller, Entry* out) {
  switch (mode & S_IFMT) {
    case S_IFREG:
    case S_IFIFO:
    case S_IFSOCK:
      rdev = 0;
      break;
    case S_IFCHR:
    case S_IFBLK:
      break;
    default:
      return EINVAL;
  }
  return MakeObject(parent, name, mode & (S_IFMT | 07777), rdev, "", caller, out);
}

int FileSystem::MakeObject(Ino parent, const std::string& name, mode_t type_and_mode, dev_t rdev,
                           const std::string& body, const Caller& caller, Entry* out) {
  std::shared_lock<std::shared_mutex> change;
  int err = BeginChange(&change);
  if (err != 0) return err;
  // Without its mode it would read as a plain file.
  if (!options_.metadata && !S_ISREG(type_and_mode)) return EPERM;
  Resolved entry;
  err = Resolve(parent, name, &entry);
  if (err != 0) return err;
  const std::string& path = entry.path;
  const Kind kind = entry.info.kind;
  if (kind != Kind::kMissing) return EEXIST;
  const Clock::time_point now = StoreTime(Clock::now());
  NameInfo info{Kind::kFile, body.size(), now, NewMeta(type_and_mode, caller, now)};
  if (rdev != 0) info.meta.rdev = rdev;
  Metadata metadata;
  StorePosixMeta(info.meta, &metadata);
  std::string key = keys_.FileKey(path);
  util::Status status = store_->Put(key, body, metadata, nullptr);
  if (!status.ok()) return StoreError("cannot create", key, status);
  std::lock_guard<std::mutex> lock(mu_);
  cache_.Invalidate(path);
  std::shared_ptr<Inode> inode = Remember(path, info);
  inode->user_metadata = std::move(metadata);
  if (S_ISLNK(type_and_mode)) inode->link_target = body;
  out->ino = inode->ino;
  FillAttr(*inode, inode->size, &out->attr);
  cache_.UpdateListing(path, &info);
  TouchDir(parent);
  return 0;
}

// Takes the name away from an inode whose object is about to be deleted or overwritten. If
// descriptors are open, their buffer first secures the content stored under `key`, so this must
// run before the store is changed. Unlink and Rename both hold the inode's io_mu exclusively here.
int FileSystem::Detach(const std::shared_ptr<Inode>& inode, const std::string& key) {
  std::shared_ptr<FileBuffer> buffer;
  {
    std::lock_guard<std::mutex> lock(mu_);
    Unname(*inode);
    inode->removed = true;  // no upload from here on
    // Nobody can read the file any more, so there is no content to keep.
    if (inode->opens == 0) return 0;
    // An open file without a buffer has its content only in the store; it needs one now to hold
    // that content once the object is gone.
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
  // The inode still knows its path, so the name can be restored. emplace leaves an entry alone if
  // the path is already in the map.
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
  local_times_.Erase(key);
  std::lock_guard<std::mutex> lock(mu_);
  numbers_.Remove(path);
  cache_.Invalidate(path);
  cache_.PutMissing(path);
  TouchDir(parent);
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
  // Whether an old s3fs's directory object goes too, asked while the
  // listing is.
  bool dir_object = false;
  std::future<int> found =
      metadata_.Submit([this, &path, &dir_object] { return FindDirObject(path, &dir_object); });
  ListPage page;
  util::Status status = store_->List(marker, "", "", "", 2, &page);
  err = found.get();
  if (!status.ok()) return StoreError("cannot list", marker, status);
  if (err != 0) return err;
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
  if (dir_object) {
    std::string key = keys_.FileKey(path);
    status = store_->Delete(key);
    if (!status.ok()) return StoreError("cannot delete", key, status);
  }
  std::lock_guard<std::mutex> lock(mu_);
  auto known = by_path_.find(path);
  if (known != by_path_.end()) {
    inodes_.at(known->second)->removed = true;
    by_path_.erase(known);
  }
  numbers_.Remove(path);
  cache_.Invalidate(path);
  cache_.DropListing(path);
  cache_.UnmarkDir(path);
  cache_.PutMissing(path);
  TouchDir(parent);
  return 0;
}

int FileSystem::FindDirObject(const std::string& path, bool* found) {
  *found = false;
  if (!options_.metadata) return 0;
  std::string key = keys_.FileKey(path);
  ObjectAttr attr;
  util::Status status = store_->Head(key, &attr);
  if (status.code() == util::Code::kNotFound) return 0;
  if (!status.ok()) return StoreError("cannot look up", key, status);
  *found = IsDirObject(attr);
  return 0;
}

int FileSystem::MoveDirObject(const std::string& from, const std::string& to) {
  // Under its new name the directory has a marker: the one moved with its
  // entries, or else the old object as one.
  std::string marker = keys_.DirMarker(to);
  std::string key = keys_.FileKey(from);
  ObjectAttr attr;
  util::Status status = store_->Head(marker, &attr);
  if (status.code() == util::Code::kNotFound) status = store_->Copy(key, marker);
  if (status.ok()) status = store_->Delete(key);
  return status.ok() ? 0 : StoreError("cannot rename directory", key, status);
}

// Uploads buffered files below `dir`. The inodes are gathered under mu_ and flushed after it is
// released; the shared pointers keep them alive in between. The first error ends the walk, leaving
// later files unflushed.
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

// Appends every object under `prefix` to `out`, page by page. With 2500 keys and full pages that
// is three requests: 1000, 1000 and 500. On an error `out` keeps the pages read so far, so callers
// must check the result first.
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
  // What the kernel forgot below keeps its number too.
  numbers_.Remove(to);
  for (const std::string& path : PathsOf(objects, from_prefix, from)) {
    if (by_path_.count(path) == 0) numbers_.Set(to + path.substr(from.size()), NumberOf(path));
  }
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
    bool dir_object = false;
    err = FindDirObject(from, &dir_object);
    if (err == 0) err = RenameDir(from, to);
    if (err == 0 && dir_object) err = MoveDirObject(from, to);
    if (err != 0) return err;
    std::lock_guard<std::mutex> lock(mu_);
    TouchDir(parent);
    TouchDir(new_parent);
    return 0;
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
  // A new file waiting in the upload queue (--write-back) has no object
  // yet: its rename only changes where the upload goes (rsync renames
  // every file it wrote).
  bool unstored = false;
  if (inode != nullptr) {
    std::shared_ptr<FileBuffer> buffer;
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (inode->local_only && inode->queued) buffer = inode->buffer;
    }
    unstored = buffer != nullptr && !buffer->streaming();
    if (!unstored) err = FlushLocked(inode);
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
  if (!unstored) {
    util::Status status = store_->Copy(from_key, to_key);
    if (!status.ok()) return StoreError("cannot rename", from_key, status);
    status = store_->Delete(from_key);
    if (!status.ok()) return StoreError("cannot remove renamed", from_key, status);
  }
  local_times_.Move(from_key, to_key);

  std::lock_guard<std::mutex> lock(mu_);
  numbers_.Remove(to);  // the replaced object's
  auto known = by_path_.find(from);
  if (known != by_path_.end()) {
    Ino ino = known->second;
    by_path_.erase(known);
    inodes_.at(ino)->path = to;
    by_path_[to] = ino;
    // A rename changes the file too (on this mount: the copy keeps what
    // its object says).
    if (options_.metadata) inodes_.at(ino)->meta.ctime = StoreTime(Clock::now());
  } else {
    numbers_.Set(to, NumberOf(from));
  }
  cache_.Invalidate(to);
  cache_.MoveAttributes(from, to);
  cache_.Invalidate(from);
  cache_.DropListing(std::string(ParentPath(to)));
  cache_.PutMissing(from);
  TouchDir(parent);
  TouchDir(new_parent);
  return 0;
}

}  // namespace quillfs
