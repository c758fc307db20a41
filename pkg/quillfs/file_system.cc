#include "pkg/quillfs/file_system.h"

#include <fcntl.h>

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <future>
#include <optional>

#include "pkg/quillfs/reader.h"
#include "pkg/util/format.h"
#include "pkg/util/log.h"

namespace quillfs {

struct FileSystem::Inode {
  Ino ino = 0;
  std::string path;
  bool is_dir = false;
  uint64_t size = 0;  // while `buffer` exists, the size written so far
  Clock::time_point mtime;
  // Set by a write or utimens here: shown instead of the store's time (which
  // is the upload's) as long as the object keeps its size, so that programs
  // comparing times before and after (tar, make) see no change.
  bool mtime_is_local = false;
  Clock::time_point expiry;  // attributes are asked again after this
  uint64_t lookups = 0;
  int opens = 0;
  bool local_only = false;  // created here, not yet in the store
  bool removed = false;     // unlinked or replaced while still open
  std::shared_ptr<FileBuffer> buffer;
};

struct FileSystem::Handle {
  std::shared_ptr<Inode> inode;
  std::unique_ptr<Reader> reader;
  bool writable = false;
};

struct FileSystem::DirHandle {
  std::string path;
  std::mutex mu;
  std::vector<DirEntry> entries;
  std::unordered_set<std::string> names;
  std::string token;
  bool done = false;
};

namespace {

int StoreError(const char* what, const std::string& key, const util::Status& status) {
  WARNINGF("%s %s: %v", what, key, status);
  return EIO;
}

timespec ToTimespec(Clock::time_point t) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  return timespec{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
}

Clock::time_point FromTimespec(const timespec& t) {
  return Clock::time_point(std::chrono::duration_cast<Clock::duration>(
      std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec)));
}

// Keys per listing request (the most S3 answers).
constexpr size_t kListPage = 1000;
// Larger listings are not kept: their memory would outweigh one more LIST.
constexpr size_t kMaxCachedListing = 100000;
// The caches are swept of expired entries whenever they doubled since the
// last sweep, but not below this many entries.
constexpr size_t kMinSweep = 1 << 16;

// A stable stand-in inode number for entries listed but not looked up.
Ino ListedIno(const std::string& path) {
  return (std::hash<std::string>()(path) | (1ull << 63));
}

}  // namespace

FileSystem::FileSystem(const Options& options, Store* store, int temp_dir_fd)
    : options_(options),
      store_(store),
      keys_(options.prefix),
      budget_(options.write_buffer),
      transfers_(options.parallel),
      metadata_(options.parallel) {
  context_.store = store;
  context_.pool = &transfers_;
  context_.budget = &budget_;
  context_.temp_dir_fd = temp_dir_fd;
  context_.part_size = options.part_size;
  context_.max_parts_in_flight = static_cast<int>(std::clamp<uint64_t>(
      options.write_buffer / options.part_size / 2, 1, static_cast<uint64_t>(options.parallel)));
  auto root = std::make_shared<Inode>();
  root->ino = kRootIno;
  root->is_dir = true;
  root->mtime = Clock::now();
  root->lookups = 1;
  inodes_[kRootIno] = root;
  by_path_[""] = kRootIno;
}

FileSystem::~FileSystem() = default;

double FileSystem::attr_timeout() const { return options_.stat_ttl.count() / 1000.0; }

// Takes what the store says about an inode's object.
void FileSystem::Refresh(Inode* inode, uint64_t size, Clock::time_point mtime) {
  if (inode->buffer != nullptr || inode->local_only) return;  // we are ahead of the store
  if (!inode->mtime_is_local || size != inode->size) {
    inode->mtime = mtime;
    inode->mtime_is_local = false;
  }
  inode->size = size;
}

std::shared_ptr<FileSystem::Inode> FileSystem::Find(Ino ino) {
  auto it = inodes_.find(ino);
  return it == inodes_.end() ? nullptr : it->second;
}

void FileSystem::FillAttr(bool is_dir, uint64_t size, Clock::time_point mtime, Ino ino,
                          struct stat* out) const {
  *out = {};
  out->st_ino = ino;
  out->st_mode = is_dir ? (S_IFDIR | options_.dir_mode) : (S_IFREG | options_.file_mode);
  out->st_nlink = is_dir ? 2 : 1;
  out->st_uid = options_.uid;
  out->st_gid = options_.gid;
  out->st_size = is_dir ? 4096 : static_cast<off_t>(size);
  out->st_blksize = 1 << 20;
  out->st_blocks = static_cast<blkcnt_t>((out->st_size + 511) / 512);
  out->st_mtim = out->st_atim = out->st_ctim = ToTimespec(mtime);
}

void FileSystem::FillAttr(const Inode& inode, uint64_t size, struct stat* out) const {
  FillAttr(inode.is_dir, size, inode.mtime, inode.ino, out);
}

int FileSystem::Probe(const std::string& path, Kind* kind, ObjectAttr* file_attr,
                      bool* has_marker) {
  *has_marker = false;
  if (path.empty()) {
    *kind = Kind::kDir;
    return 0;
  }
  std::string dir_prefix = keys_.DirPrefix(path);
  ListPage page;
  std::future<util::Status> listed =
      metadata_.Submit([&] { return store_->List(dir_prefix, "", "", 1, &page); });
  std::string key = keys_.FileKey(path);
  util::Status head = store_->Head(key, file_attr);
  util::Status list = listed.get();
  if (!list.ok()) return StoreError("cannot list", dir_prefix, list);
  // A directory wins over a file of the same name: its entries would be
  // out of reach otherwise.
  if (!page.objects.empty() || !page.common_prefixes.empty()) {
    *kind = Kind::kDir;
    *has_marker = !page.objects.empty() && page.objects[0].key == dir_prefix;
    return 0;
  }
  if (head.ok()) {
    *kind = Kind::kFile;
    return 0;
  }
  if (head.code() == util::Code::kNotFound) {
    *kind = Kind::kMissing;
    return 0;
  }
  return StoreError("cannot look up", key, head);
}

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
      auto cached = attrs_.find(out->path);
      if (cached != attrs_.end() && !Expired(cached->second.expiry)) {
        out->kind = cached->second.is_dir ? Kind::kDir : Kind::kFile;
        out->size = cached->second.size;
        out->mtime = cached->second.mtime;
        return 0;
      }
      auto missing = missing_.find(out->path);
      if (missing != missing_.end() && !Expired(missing->second)) {
        out->kind = Kind::kMissing;
        return 0;
      }
      auto listing = listings_.find(dir_path);
      if (listing != listings_.end() && !Expired(listing->second.expiry)) {
        auto entry = listing->second.entries.find(name);
        if (entry == listing->second.entries.end()) {
          out->kind = Kind::kMissing;
        } else {
          const struct stat& attr = entry->second.attr;
          out->kind = S_ISDIR(attr.st_mode) ? Kind::kDir : Kind::kFile;
          out->size = static_cast<uint64_t>(attr.st_size);
          out->mtime = FromTimespec(attr.st_mtim);
        }
        return 0;
      }
      // A small directory we listed before is listed again in one request
      // rather than asked about name by name.
      relist = !relisted && listing != listings_.end() &&
               listing->second.entries.size() < kListPage;
    }
    if (!relist) break;
    DirHandle again;
    again.path = dir_path;
    int err = FetchPage(&again, nullptr);
    if (err != 0) return err;
    if (!again.done) {
      std::lock_guard<std::mutex> lock(mu_);
      listings_.erase(dir_path);  // grew beyond one page: ask by name
    }
  }
  ObjectAttr attr;
  bool has_marker = false;
  int err = Probe(out->path, &out->kind, &attr, &has_marker);
  if (err != 0) return err;
  std::lock_guard<std::mutex> lock(mu_);
  PruneCaches();
  if (out->kind == Kind::kMissing) {
    missing_[out->path] = StatExpiry();
    return 0;
  }
  out->size = out->kind == Kind::kFile ? attr.size : 0;
  out->mtime = out->kind == Kind::kFile ? attr.mtime : Clock::now();
  if (has_marker) marked_dirs_[out->path] = Clock::time_point::max();
  attrs_[out->path] = CachedAttr{out->kind == Kind::kDir, out->size, out->mtime, StatExpiry()};
  return 0;
}

std::shared_ptr<FileSystem::Inode> FileSystem::Remember(const std::string& path, bool is_dir,
                                                        uint64_t size, Clock::time_point mtime) {
  auto known = by_path_.find(path);
  if (known != by_path_.end()) {
    std::shared_ptr<Inode> inode = inodes_.at(known->second);
    if (inode->is_dir == is_dir) {
      Refresh(inode.get(), size, mtime);
      inode->expiry = StatExpiry();
      inode->lookups++;
      return inode;
    }
    by_path_.erase(known);  // the name changed kind elsewhere
  }
  auto inode = std::make_shared<Inode>();
  inode->ino = next_ino_++;
  inode->path = path;
  inode->is_dir = is_dir;
  inode->size = size;
  inode->mtime = mtime;
  inode->expiry = StatExpiry();
  inode->lookups = 1;
  inodes_[inode->ino] = inode;
  by_path_[path] = inode->ino;
  return inode;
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
  inodes_.erase(ino);
  auto known = by_path_.find(inode->path);
  if (known != by_path_.end() && known->second == ino) by_path_.erase(known);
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
  std::shared_ptr<Inode> inode;
  std::shared_ptr<FileBuffer> buffer;
  std::string key;
  bool temporary = false;
  {
    std::lock_guard<std::mutex> lock(mu_);
    inode = Find(ino);
    if (inode == nullptr) return ESTALE;
    if ((to_set & (kSetSize | kSetMtime | kSetAtime)) != 0 && options_.read_only) return EROFS;
    if ((to_set & kSetSize) != 0) {
      if (inode->is_dir) return EISDIR;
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
    if ((to_set & kSetMtime) != 0) {
      inode->mtime = FromTimespec(values.st_mtim);
      inode->mtime_is_local = true;
    }
    // Modes and owners are fixed by the mount's options; changing them is
    // accepted without effect so that cp -p and tar work.
  }
  if (buffer != nullptr) {
    util::Status status = buffer->Truncate(key, static_cast<uint64_t>(values.st_size));
    if (status.ok() && temporary) status = buffer->Flush(key);
    bool unwritten = buffer->dirty();  // asked outside our lock: it may wait
    std::lock_guard<std::mutex> lock(mu_);
    if (--inode->opens == 0 && !unwritten) inode->buffer.reset();
    if (!status.ok()) return StoreError("cannot truncate", key, status);
    inode->size = static_cast<uint64_t>(values.st_size);
    if ((to_set & kSetMtime) == 0) inode->mtime = Clock::now();
    inode->mtime_is_local = true;
    inode->expiry = StatExpiry();
  }
  std::lock_guard<std::mutex> lock(mu_);
  FillAttr(*inode, inode->size, out);
  return 0;
}

int FileSystem::Open(Ino ino, int flags, uint64_t* handle) {
  bool writable = (flags & O_ACCMODE) != O_RDONLY;
  if (writable && options_.read_only) return EROFS;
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
  std::shared_ptr<FileBuffer> buffer;
  std::string key;
  {
    std::lock_guard<std::mutex> lock(mu_);
    std::shared_ptr<Inode> inode = Find(ino);
    if (inode == nullptr) return ESTALE;
    if (writable && inode->buffer == nullptr) {
      inode->buffer = std::make_shared<FileBuffer>(&context_, inode->size, false);
    }
    buffer = inode->buffer;
    key = keys_.FileKey(inode->path);
    inode->opens++;
    auto h = std::make_shared<Handle>();
    h->inode = inode;
    h->writable = writable;
    *handle = next_handle_++;
    handles_[*handle] = h;
  }
  if (writable && (flags & O_TRUNC) != 0) {
    util::Status status = buffer->Truncate(key, 0);
    if (!status.ok()) {
      Release(*handle);
      return StoreError("cannot truncate", key, status);
    }
    std::lock_guard<std::mutex> lock(mu_);
    std::shared_ptr<Inode> inode = handles_.at(*handle)->inode;
    inode->size = 0;
    inode->mtime = Clock::now();
    inode->mtime_is_local = true;
  }
  return 0;
}

int FileSystem::Create(Ino parent, const std::string& name, int flags, Entry* out,
                       uint64_t* handle) {
  (void)flags;
  if (options_.read_only) return EROFS;
  std::lock_guard<std::mutex> lock(mu_);
  std::shared_ptr<Inode> dir = Find(parent);
  if (dir == nullptr) return ESTALE;
  if (!dir->is_dir) return ENOTDIR;
  std::string path = JoinPath(dir->path, name);
  auto known = by_path_.find(path);
  if (known != by_path_.end()) {
    // The kernel creates only names it found missing; a stale inode of
    // ours under this name is replaced.
    inodes_.at(known->second)->removed = true;
    by_path_.erase(known);
  }
  std::shared_ptr<Inode> inode = Remember(path, false, 0, Clock::now());
  inode->local_only = true;
  inode->mtime_is_local = true;
  inode->buffer = std::make_shared<FileBuffer>(&context_, 0, true);
  inode->opens++;
  missing_.erase(path);
  attrs_.erase(path);
  auto h = std::make_shared<Handle>();
  h->inode = inode;
  h->writable = true;
  *handle = next_handle_++;
  handles_[*handle] = h;
  out->ino = inode->ino;
  FillAttr(*inode, 0, &out->attr);
  UpdateListing(path, &out->attr);
  return 0;
}

int FileSystem::Read(uint64_t handle, uint64_t offset, size_t size, char* buffer, size_t* read) {
  std::shared_ptr<Handle> h;
  std::shared_ptr<FileBuffer> file_buffer;
  std::string key;
  uint64_t object_size = 0;
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = handles_.find(handle);
    if (it == handles_.end()) return EBADF;
    h = it->second;
    file_buffer = h->inode->buffer;
    key = keys_.FileKey(h->inode->path);
    object_size = h->inode->size;
    if (h->reader == nullptr) h->reader = std::make_unique<Reader>(&context_, options_.read_ahead);
  }
  util::Status status;
  if (file_buffer != nullptr && file_buffer->Holds()) {
    status = file_buffer->Read(key, offset, size, buffer, read);
  } else {
    status = h->reader->Read(key, object_size, offset, size, buffer, read);
  }
  return status.ok() ? 0 : StoreError("cannot read", key, status);
}

int FileSystem::Write(uint64_t handle, uint64_t offset, const char* data, size_t size) {
  std::shared_ptr<Handle> h;
  std::shared_ptr<FileBuffer> file_buffer;
  std::string key;
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = handles_.find(handle);
    if (it == handles_.end()) return EBADF;
    h = it->second;
    if (!h->writable) return EBADF;
    file_buffer = h->inode->buffer;
    key = keys_.FileKey(h->inode->path);
  }
  util::Status status = file_buffer->Write(key, offset, std::string_view(data, size));
  if (!status.ok()) return StoreError("cannot write", key, status);
  uint64_t new_size = file_buffer->size();
  std::lock_guard<std::mutex> lock(mu_);
  h->inode->size = new_size;
  h->inode->mtime = Clock::now();
  h->inode->mtime_is_local = true;
  return 0;
}

int FileSystem::FlushInode(const std::shared_ptr<Inode>& inode) {
  std::shared_ptr<FileBuffer> buffer;
  std::string key;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (inode->buffer == nullptr || inode->removed) return 0;
    buffer = inode->buffer;
    key = keys_.FileKey(inode->path);
  }
  util::Status status = buffer->Flush(key);
  if (!status.ok()) {
    ERRORF("cannot upload %s: %v", key, status);
    return EIO;
  }
  std::lock_guard<std::mutex> lock(mu_);
  inode->local_only = false;
  inode->expiry = StatExpiry();
  if (!inode->removed) {
    struct stat attr;
    FillAttr(*inode, inode->size, &attr);
    UpdateListing(inode->path, &attr);
  }
  return 0;
}

int FileSystem::Flush(uint64_t handle) {
  std::shared_ptr<Inode> inode;
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = handles_.find(handle);
    if (it == handles_.end()) return EBADF;
    inode = it->second->inode;
    // A new file nothing was written to yet: shells close a duplicate of
    // the descriptor before writing through the other. Its empty object is
    // made on release (or fsync) instead of once per close.
    if (inode->local_only && inode->size == 0) return 0;
  }
  return FlushInode(inode);
}

int FileSystem::Fsync(uint64_t handle) {
  std::shared_ptr<Inode> inode;
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = handles_.find(handle);
    if (it == handles_.end()) return EBADF;
    inode = it->second->inode;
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
  // The last handle: whatever is still unwritten goes up now.
  int err = FlushInode(inode);
  bool unwritten = err != 0;
  std::lock_guard<std::mutex> lock(mu_);
  if (inode->opens == 0) {
    if (unwritten) ERRORF("dropping unwritten data of %s after a failed upload", inode->path);
    inode->buffer.reset();
    if (inode->lookups == 0 && inode->ino != kRootIno) {
      inodes_.erase(inode->ino);
      auto known = by_path_.find(inode->path);
      if (known != by_path_.end() && known->second == inode->ino) by_path_.erase(known);
    }
  }
  return err;
}

void FileSystem::PruneCaches() {
  if (attrs_.size() + missing_.size() + listings_.size() < sweep_at_) return;
  Clock::time_point now = Clock::now();
  std::erase_if(attrs_, [&](const auto& item) { return item.second.expiry <= now; });
  std::erase_if(missing_, [&](const auto& item) { return item.second <= now; });
  std::erase_if(listings_, [&](const auto& item) { return item.second.expiry <= now; });
  sweep_at_ = std::max(kMinSweep, 2 * (attrs_.size() + missing_.size() + listings_.size()));
}

void FileSystem::Invalidate(const std::string& path) {
  attrs_.erase(path);
  missing_.erase(path);
  UpdateListing(path, nullptr);
}

void FileSystem::UpdateListing(const std::string& path, const struct stat* attr) {
  auto listing = listings_.find(std::string(ParentPath(path)));
  if (listing == listings_.end()) return;
  std::string name(BaseName(path));
  if (attr == nullptr) {
    listing->second.entries.erase(name);
    return;
  }
  DirEntry& entry = listing->second.entries[name];
  entry.name = name;
  entry.attr = *attr;
}

int FileSystem::KeepDir(const std::string& dir) {
  if (dir.empty()) return 0;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (marked_dirs_.count(dir) != 0) return 0;
  }
  std::string marker = keys_.DirMarker(dir);
  ObjectAttr attr;
  util::Status status = store_->Head(marker, &attr);
  if (status.code() == util::Code::kNotFound) status = store_->Put(marker, "", {});
  if (!status.ok()) return StoreError("cannot keep directory", marker, status);
  std::lock_guard<std::mutex> lock(mu_);
  marked_dirs_[dir] = Clock::time_point::max();
  return 0;
}

int FileSystem::Mkdir(Ino parent, const std::string& name, Entry* out) {
  if (options_.read_only) return EROFS;
  Resolved entry;
  int err = Resolve(parent, name, &entry);
  if (err != 0) return err;
  const auto& [path, kind, size, mtime] = entry;
  if (kind != Kind::kMissing) return EEXIST;
  std::string marker = keys_.DirMarker(path);
  util::Status status = store_->Put(marker, "", {});
  if (!status.ok()) return StoreError("cannot create directory", marker, status);
  std::lock_guard<std::mutex> lock(mu_);
  Invalidate(path);
  marked_dirs_[path] = Clock::time_point::max();
  std::shared_ptr<Inode> inode = Remember(path, true, 0, Clock::now());
  out->ino = inode->ino;
  FillAttr(*inode, 0, &out->attr);
  UpdateListing(path, &out->attr);
  // A new directory is empty: its names need no requests for a while.
  if (options_.dir_ttl.count() > 0) listings_[path] = Listing{Clock::now() + options_.dir_ttl, {}};
  return 0;
}

int FileSystem::Detach(const std::shared_ptr<Inode>& inode, const std::string& key) {
  std::shared_ptr<FileBuffer> buffer;
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto known = by_path_.find(inode->path);
    if (known != by_path_.end() && known->second == inode->ino) by_path_.erase(known);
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
  if (options_.read_only) return EROFS;
  Resolved entry;
  int err = Resolve(parent, name, &entry);
  if (err != 0) return err;
  const auto& [path, kind, size, mtime] = entry;
  if (kind == Kind::kMissing) return ENOENT;
  if (kind == Kind::kDir) return EISDIR;
  err = KeepDir(std::string(ParentPath(path)));
  if (err != 0) return err;
  std::string key = keys_.FileKey(path);
  bool in_store = true;
  std::shared_ptr<Inode> inode;
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto known = by_path_.find(path);
    if (known != by_path_.end()) {
      inode = inodes_.at(known->second);
      // An open new file may have been streamed up already, and keeping
      // its content for its descriptors completes that upload.
      in_store = !inode->local_only || inode->opens > 0;
    }
  }
  if (inode != nullptr) {
    err = Detach(inode, key);
    if (err != 0) return err;
  }
  if (in_store) {
    util::Status status = store_->Delete(key);
    if (!status.ok()) return StoreError("cannot delete", key, status);
  }
  std::lock_guard<std::mutex> lock(mu_);
  Invalidate(path);
  missing_[path] = StatExpiry();
  return 0;
}

int FileSystem::Rmdir(Ino parent, const std::string& name) {
  if (options_.read_only) return EROFS;
  Resolved entry;
  int err = Resolve(parent, name, &entry);
  if (err != 0) return err;
  const auto& [path, kind, size, mtime] = entry;
  if (kind == Kind::kMissing) return ENOENT;
  if (kind == Kind::kFile) return ENOTDIR;
  {
    std::lock_guard<std::mutex> lock(mu_);
    for (const auto& [other, ino] : by_path_) {
      if (IsBelow(other, path) && inodes_.at(ino)->local_only) return ENOTEMPTY;
    }
  }
  std::string marker = keys_.DirMarker(path);
  ListPage page;
  util::Status status = store_->List(marker, "", "", 2, &page);
  if (!status.ok()) return StoreError("cannot list", marker, status);
  for (const ObjectAttr& object : page.objects) {
    if (object.key != marker) return ENOTEMPTY;
  }
  err = KeepDir(std::string(ParentPath(path)));
  if (err != 0) return err;
  status = store_->Delete(marker);
  if (!status.ok()) return StoreError("cannot delete", marker, status);
  std::lock_guard<std::mutex> lock(mu_);
  auto known = by_path_.find(path);
  if (known != by_path_.end()) {
    inodes_.at(known->second)->removed = true;
    by_path_.erase(known);
  }
  Invalidate(path);
  listings_.erase(path);
  marked_dirs_.erase(path);
  missing_[path] = StatExpiry();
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
    util::Status status = store_->List(prefix, "", token, 1000, &page);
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
  attrs_.clear();
  missing_.clear();
  listings_.clear();
  marked_dirs_.clear();
  return 0;
}

int FileSystem::Rename(Ino parent, const std::string& name, Ino new_parent,
                       const std::string& new_name, bool no_replace) {
  if (options_.read_only) return EROFS;
  Resolved source, dest;
  int err = Resolve(parent, name, &source);
  if (err != 0) return err;
  if (source.kind == Kind::kMissing) return ENOENT;
  err = Resolve(new_parent, new_name, &dest);
  if (err != 0) return err;
  const std::string& from = source.path;
  const std::string& to = dest.path;
  const Kind from_kind = source.kind;
  const Kind to_kind = dest.kind;
  if (from == to) return 0;
  if (no_replace && to_kind != Kind::kMissing) return EEXIST;

  if (from_kind == Kind::kDir) {
    if (IsBelow(to, from)) return EINVAL;
    if (to_kind == Kind::kFile) return ENOTDIR;
    if (to_kind == Kind::kDir) {
      std::string marker = keys_.DirMarker(to);
      ListPage page;
      util::Status status = store_->List(marker, "", "", 2, &page);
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
  std::shared_ptr<Inode> inode;
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto known = by_path_.find(from);
    if (known != by_path_.end()) inode = inodes_.at(known->second);
  }
  if (inode != nullptr) {
    err = FlushInode(inode);
    if (err != 0) return err;
  }
  err = KeepDir(std::string(ParentPath(from)));
  if (err != 0) return err;
  std::string from_key = keys_.FileKey(from);
  std::string to_key = keys_.FileKey(to);
  std::shared_ptr<Inode> replaced;
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto known = by_path_.find(to);
    if (known != by_path_.end()) replaced = inodes_.at(known->second);
  }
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
  std::optional<CachedAttr> attr;
  if (auto cached = attrs_.find(from); cached != attrs_.end()) attr = cached->second;
  Invalidate(from);
  Invalidate(to);
  listings_.erase(std::string(ParentPath(to)));
  missing_[from] = StatExpiry();
  if (attr.has_value()) attrs_[to] = *attr;
  return 0;
}

int FileSystem::OpenDir(Ino ino, uint64_t* handle) {
  std::lock_guard<std::mutex> lock(mu_);
  std::shared_ptr<Inode> inode = Find(ino);
  if (inode == nullptr) return ESTALE;
  if (!inode->is_dir) return ENOTDIR;
  auto dir = std::make_shared<DirHandle>();
  dir->path = inode->path;
  auto cached = listings_.find(inode->path);
  if (cached != listings_.end() && !Expired(cached->second.expiry)) {
    for (const auto& [name, entry] : cached->second.entries) dir->entries.push_back(entry);
    dir->done = true;
  }
  *handle = next_handle_++;
  dir_handles_[*handle] = dir;
  return 0;
}

int FileSystem::FetchPage(DirHandle* dir, std::vector<std::string>* subdirs) {
  std::string prefix = keys_.DirPrefix(dir->path);
  ListPage page;
  util::Status status = store_->List(prefix, "/", dir->token, kListPage, &page);
  if (!status.ok()) return StoreError("cannot list", prefix, status);
  Clock::time_point expiry = StatExpiry();
  std::lock_guard<std::mutex> lock(mu_);
  auto add = [&](std::string_view name, bool is_dir, uint64_t size, Clock::time_point mtime) {
    if (!IsValidName(name) || !dir->names.insert(std::string(name)).second) return;
    std::string path = JoinPath(dir->path, name);
    DirEntry entry;
    entry.name = std::string(name);
    FillAttr(is_dir, size, mtime, 0, &entry.attr);
    dir->entries.push_back(std::move(entry));
    attrs_[path] = CachedAttr{is_dir, size, mtime, expiry};
    missing_.erase(path);
  };
  Clock::time_point now = Clock::now();
  for (const std::string& common : page.common_prefixes) {
    std::string_view name(common);
    name.remove_prefix(prefix.size());
    if (!name.empty() && name.back() == '/') name.remove_suffix(1);
    add(name, true, 0, now);
    if (subdirs != nullptr && IsValidName(name)) subdirs->push_back(JoinPath(dir->path, name));
  }
  for (const ObjectAttr& object : page.objects) {
    if (object.key == prefix) continue;  // the directory's own marker
    add(std::string_view(object.key).substr(prefix.size()), false, object.size, object.mtime);
  }
  PruneCaches();
  dir->token = page.next_token;
  if (!dir->token.empty()) return 0;
  dir->done = true;
  // Files created here and not yet uploaded are entries too.
  for (const auto& [path, ino] : by_path_) {
    const Inode& inode = *inodes_.at(ino);
    if (inode.local_only && !path.empty() && ParentPath(path) == dir->path &&
        dir->names.insert(std::string(BaseName(path))).second) {
      DirEntry entry;
      entry.name = std::string(BaseName(path));
      FillAttr(inode, inode.size, &entry.attr);
      dir->entries.push_back(std::move(entry));
    }
  }
  if (options_.dir_ttl.count() > 0 && dir->entries.size() <= kMaxCachedListing) {
    Listing& listing = listings_[dir->path];
    listing.expiry = Clock::now() + options_.dir_ttl;
    listing.entries.clear();
    for (const DirEntry& entry : dir->entries) listing.entries[entry.name] = entry;
  }
  return 0;
}

void FileSystem::PrefetchListings(const std::vector<std::string>& dirs) {
  if (options_.dir_ttl.count() == 0) return;
  // Bounded: a few pages in flight, never more than the metadata threads
  // can answer quickly.
  const int limit = options_.parallel * 4;
  for (const std::string& path : dirs) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      auto cached = listings_.find(path);
      if (cached != listings_.end() && !Expired(cached->second.expiry)) continue;
    }
    if (prefetching_.fetch_add(1) >= limit) {
      prefetching_--;
      return;
    }
    metadata_.Submit([this, path] {
      DirHandle dir;
      dir.path = path;
      FetchPage(&dir, nullptr);  // keeps the listing if it fits one page
      prefetching_--;
    });
  }
}

int FileSystem::ReadDir(uint64_t handle, uint64_t offset, bool plus,
                        const std::function<bool(const DirEntry&, uint64_t)>& add) {
  std::shared_ptr<DirHandle> dir;
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = dir_handles_.find(handle);
    if (it == dir_handles_.end()) return EBADF;
    dir = it->second;
  }
  std::lock_guard<std::mutex> dir_lock(dir->mu);
  for (uint64_t index = offset;; ++index) {
    DirEntry entry;
    if (index < 2) {
      entry.name = index == 0 ? "." : "..";
      // "." and ".." are never counted as lookups.
      FillAttr(true, 0, Clock::now(), kRootIno, &entry.attr);
      if (!add(entry, index + 1)) return 0;
      continue;
    }
    while (index - 2 >= dir->entries.size() && !dir->done) {
      std::vector<std::string> subdirs;
      int err = FetchPage(dir.get(), &subdirs);
      if (err != 0) return err;
      PrefetchListings(subdirs);
    }
    if (index - 2 >= dir->entries.size()) return 0;
    entry = dir->entries[index - 2];
    std::string path = JoinPath(dir->path, entry.name);
    Ino ino = 0;
    if (plus) {
      std::lock_guard<std::mutex> lock(mu_);
      auto known = by_path_.find(path);
      bool is_dir = S_ISDIR(entry.attr.st_mode);
      std::shared_ptr<Inode> inode;
      if (known != by_path_.end() && inodes_.at(known->second)->is_dir == is_dir) {
        inode = inodes_.at(known->second);
        inode->lookups++;
      } else {
        inode = Remember(path, is_dir, static_cast<uint64_t>(entry.attr.st_size),
                         FromTimespec(entry.attr.st_mtim));
      }
      ino = inode->ino;
      entry.ino = ino;
      FillAttr(*inode, inode->size, &entry.attr);
    } else {
      std::lock_guard<std::mutex> lock(mu_);
      auto known = by_path_.find(path);
      ino = known != by_path_.end() ? known->second : ListedIno(path);
      entry.attr.st_ino = ino;
    }
    if (!add(entry, index + 1)) {
      if (plus) Forget(ino, 1);
      return 0;
    }
  }
}

int FileSystem::ReleaseDir(uint64_t handle) {
  std::lock_guard<std::mutex> lock(mu_);
  return dir_handles_.erase(handle) == 1 ? 0 : EBADF;
}

int FileSystem::StatFs(struct statvfs* out) {
  // The store has no size; report plenty of room.
  *out = {};
  out->f_bsize = 1 << 20;
  out->f_frsize = 4096;
  out->f_blocks = out->f_bfree = out->f_bavail = 1ull << 38;  // 1 PiB
  out->f_files = out->f_ffree = out->f_favail = 1ull << 32;
  out->f_namemax = 1024;
  return 0;
}

util::Status FileSystem::FlushAll() {
  std::vector<std::shared_ptr<Inode>> dirty;
  {
    std::lock_guard<std::mutex> lock(mu_);
    for (const auto& [ino, inode] : inodes_) {
      if (inode->buffer != nullptr && !inode->removed) dirty.push_back(inode);
    }
  }
  util::Status first;
  for (const std::shared_ptr<Inode>& inode : dirty) {
    if (FlushInode(inode) != 0 && first.ok()) {
      first = util::Errorf("cannot upload %s", inode->path);
    }
  }
  return first;
}

}  // namespace quillfs
