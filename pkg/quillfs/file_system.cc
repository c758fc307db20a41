// The inode table, attributes and what the store says about a path.
#include "pkg/quillfs/file_system.h"

#include <algorithm>
#include <future>
#include <optional>

#include "pkg/quillfs/file_system_internal.h"

namespace quillfs {

FileSystem::FileSystem(const Options& options, Store* store, int temp_dir_fd, BlockCache* cache)
    : options_(options),
      store_(store),
      keys_(options.prefix),
      dir_time_(StoreTime(Clock::now())),
      budget_(options.write_buffer),
      aborts_(store),
      cache_(options.stat_ttl, options.dir_ttl),
      transfers_(options.parallel),
      metadata_(options.parallel),
      heads_(options.metadata ? kListingHeads : 1) {
  context_.store = store;
  context_.aborts = &aborts_;
  context_.pool = &transfers_;
  context_.budget = &budget_;
  context_.temp_dir_fd = temp_dir_fd;
  context_.cache = cache;
  context_.part_size = options.part_size;
  context_.max_parts_in_flight = static_cast<int>(std::clamp<uint64_t>(
      options.write_buffer / options.part_size / 2, 1, static_cast<uint64_t>(options.parallel)));
  if (options.write_back) {
    UploadQueue::Limits limits;
    // Most files are small: a round trip each, many at once.
    limits.workers = options.parallel * 4;
    // Half of the buffer, so that files still being written have room.
    limits.max_bytes = options.write_buffer / 2;
    limits.max_running_bytes = options.write_buffer / 4;
    limits.hold = options.write_back_hold;
    limits.max_retry = options.write_back_retry;
    limits.first_retry = std::min<UploadQueue::Clock::duration>(limits.first_retry,
                                                                options.write_back_retry);
    write_back_ = std::make_unique<UploadQueue>(limits);
  }
  auto root = std::make_shared<Inode>();
  root->ino = kRootIno;
  root->is_dir = true;
  root->mtime = dir_time_;
  root->lookups = 1;
  inodes_[kRootIno] = root;
  by_path_[""] = kRootIno;
}

FileSystem::~FileSystem() {
  // A listing prefetched in the background starts HEADs on heads_, which
  // goes first: it must be done with them before the pools go.
  std::vector<std::shared_future<void>> prefetches;
  {
    std::lock_guard<std::mutex> lock(mu_);
    for (const auto& [path, done] : prefetches_) prefetches.push_back(done);
  }
  for (const std::shared_future<void>& done : prefetches) done.wait();
}

// On 0 the caller holds seal_mu_ shared and must keep the lock until its change is done, because
// Seal relies on that to wait for it.
int FileSystem::BeginChange(std::shared_lock<std::shared_mutex>* lock) {
  if (options_.read_only) return EROFS;
  *lock = std::shared_lock<std::shared_mutex>(seal_mu_);
  return sealed_ ? EROFS : 0;
}

// The exclusive lock is granted once the changes under way have let go of theirs; those that begin
// later see sealed_ and get EROFS.
void FileSystem::Seal() {
  std::unique_lock<std::shared_mutex> lock(seal_mu_);
  sealed_ = true;
}

// The name limit applies to the last component alone, the key limit to the full key including the
// mount's prefix, so a short name deep in the tree can still be too long.
int FileSystem::CheckName(const std::string& name, const std::string& path) const {
  if (name.size() > kMaxNameBytes || keys_.FileKey(path).size() > kMaxKeyBytes) {
    return ENAMETOOLONG;
  }
  return 0;
}

// The path may by now belong to another inode, as when Remember finds that a name changed kind.
// Comparing the number keeps the newer entry from being erased.
void FileSystem::Unname(const Inode& inode) {
  auto known = by_path_.find(inode.path);
  if (known != by_path_.end() && known->second == inode.ino) by_path_.erase(known);
}

void FileSystem::Evict(const Inode& inode) {
  local_only_.erase(inode.ino);
  inodes_.erase(inode.ino);
  auto known = by_path_.find(inode.path);
  if (known == by_path_.end() || known->second != inode.ino) return;
  by_path_.erase(known);
  numbers_.Set(inode.path, inode.ino);
}

Ino FileSystem::NumberOf(const std::string& path) {
  return numbers_.NumberOf(path, [this](Ino ino) { return inodes_.count(ino) != 0; });
}

void FileSystem::DropUnwritten(const std::shared_ptr<Inode>& inode) {
  ERRORF("dropping unwritten data of %s after a failed upload", inode->path);
  inode->buffer.reset();
  inode->mtime_is_local = false;
  inode->expiry = Clock::time_point();  // the store is asked next time
  cache_.Invalidate(inode->path);
  if (!inode->local_only || inode->removed) return;
  // A new file that never reached the store: there is nothing to show.
  inode->removed = true;
  // Removes just the path entry; the inode stays in inodes_ and can still be found by its number.
  Unname(*inode);
  cache_.PutMissing(inode->path);
}

void FileSystem::LetGo(const std::shared_ptr<Inode>& inode, bool failed) {
  if (inode->opens > 0 || inode->queued) return;
  if (failed) {
    DropUnwritten(inode);
  } else {
    inode->buffer.reset();
  }
  if (inode->lookups == 0 && inode->ino != kRootIno) Evict(*inode);
}

double FileSystem::attr_timeout() const { return options_.stat_ttl.count() / 1000.0; }

void FileSystem::Refresh(Inode* inode, const NameInfo& info, uint64_t asked_at) {
  // We are ahead of the store, or of what it said before our last upload.
  if (inode->buffer != nullptr || inode->local_only || inode->queued ||
      inode->uploaded_at > asked_at) {
    return;
  }
  if (inode->is_dir && inode->mtime_is_local) {
    // Its entries changed here: the times are ours (the store has older ones).
    PosixMeta meta = info.meta;
    meta.mtime = inode->meta.mtime;
    meta.atime = inode->meta.atime;
    meta.ctime = inode->meta.ctime;
    inode->meta = meta;
    return;
  }
  // A stored time is exact; LastModified only tells when it was uploaded.
  if (!inode->mtime_is_local || info.size != inode->size || info.meta.mtime.has_value()) {
    inode->mtime = info.mtime;
    inode->mtime_is_local = false;
  }
  if (info.size != inode->size) inode->link_target.clear();  // another link now
  inode->size = info.size;
  inode->meta = info.meta;
  inode->etag = info.etag;
  inode->user_metadata.reset();  // read again before it is rewritten
}

// Must be called before the request is sent; a count taken afterwards would make an old answer
// look current.
uint64_t FileSystem::AskedAt() {
  std::lock_guard<std::mutex> lock(mu_);
  return UploadCount();
}

bool FileSystem::NamesUploadedSince(uint64_t asked_at, const std::string& dir,
                                    std::set<std::string>* names) const {
  if (uploads_ == asked_at) return true;
  if (recent_uploads_.empty() || recent_uploads_.front().first > asked_at + 1) return false;
  for (auto it = recent_uploads_.rbegin(); it != recent_uploads_.rend() && it->first > asked_at;
       ++it) {
    if (ParentPath(it->second) == dir) names->insert(std::string(BaseName(it->second)));
  }
  return true;
}

// Takes no lock, unlike Known, so the caller has to guard the table with mu_.
std::shared_ptr<FileSystem::Inode> FileSystem::Find(Ino ino) {
  auto it = inodes_.find(ino);
  return it == inodes_.end() ? nullptr : it->second;
}

std::shared_ptr<FileSystem::Inode> FileSystem::FindUnlocked(Ino ino) {
  std::lock_guard<std::mutex> lock(mu_);
  return Find(ino);
}

std::shared_ptr<FileSystem::Handle> FileSystem::FindHandle(uint64_t handle) {
  auto it = handles_.find(handle);
  return it == handles_.end() ? nullptr : it->second;
}

// Locks mu_, which is not recursive, so it must not be called with mu_ held. at() relies on each
// path entry having its inode in the table.
std::shared_ptr<FileSystem::Inode> FileSystem::Known(const std::string& path) {
  std::lock_guard<std::mutex> lock(mu_);
  auto known = by_path_.find(path);
  return known == by_path_.end() ? nullptr : inodes_.at(known->second);
}

void FileSystem::FillAttr(const NameInfo& info, Ino ino, struct stat* out) const {
  const bool is_dir = info.kind == Kind::kDir;
  const std::optional<mode_t>& mode = info.meta.mode;
  mode_t type = S_IFREG;
  if (is_dir) {
    type = S_IFDIR;
  } else if (mode.has_value() && !S_ISDIR(*mode) && (*mode & S_IFMT) != 0 &&
             !TypeFromListing(info.size)) {
    type = *mode & S_IFMT;  // a link or a special file
  }
  *out = {};
  out->st_ino = ino;
  out->st_mode =
      type | (mode.has_value() ? *mode & 07777 : (is_dir ? options_.dir_mode : options_.file_mode));
  out->st_nlink = is_dir ? 2 : 1;
  out->st_uid = info.meta.uid.value_or(options_.uid);
  out->st_gid = info.meta.gid.value_or(options_.gid);
  if (S_ISCHR(type) || S_ISBLK(type)) out->st_rdev = info.meta.rdev.value_or(0);
  out->st_size = is_dir ? 4096 : static_cast<off_t>(info.size);
  out->st_blksize = 1 << 20;
  out->st_blocks = static_cast<blkcnt_t>((out->st_size + 511) / 512);
  out->st_mtim = ToTimespec(info.mtime);
  out->st_atim = ToTimespec(info.meta.atime.value_or(info.mtime));
  out->st_ctim = ToTimespec(info.meta.ctime.value_or(info.mtime));
}

void FileSystem::TouchDir(Ino dir) {
  std::shared_ptr<Inode> inode = Find(dir);
  if (inode == nullptr || !inode->is_dir) return;
  // Not stored: that would cost a copy of the marker for every entry made
  // or removed. A chmod or utimens of the directory stores them.
  Clock::time_point now = StoreTime(Clock::now());
  inode->mtime = now;
  inode->mtime_is_local = true;
  inode->meta.mtime = inode->meta.ctime = now;
}

void FileSystem::StampWrite(Inode* inode) {
  Clock::time_point now = StoreTime(Clock::now());
  inode->mtime = now;
  inode->mtime_is_local = true;
  inode->cached_etag.clear();
  if (options_.metadata) {
    // As s3fs: the upload stores all three.
    inode->meta.mtime = inode->meta.atime = inode->meta.ctime = now;
  } else {
    local_times_.Erase(keys_.FileKey(inode->path));  // LastModified tells
  }
}

NameInfo FileSystem::InfoOf(const Inode& inode) {
  return NameInfo{inode.is_dir ? Kind::kDir : Kind::kFile, inode.size, inode.mtime, inode.meta,
                  inode.etag};
}

// The size is passed separately so that a caller can report one that differs from inode.size.
void FileSystem::FillAttr(const Inode& inode, uint64_t size, struct stat* out) const {
  NameInfo info = InfoOf(inode);
  info.size = size;
  FillAttr(info, inode.ino, out);
}

NameInfo FileSystem::FileInfo(const ObjectAttr& file) const {
  // Only a HEAD tells the content type: without metadata, where listings
  // ask for none, such a directory shows as the empty file it is.
  if (options_.metadata && IsDirObject(file)) return NameInfo{Kind::kDir, 0, dir_time_};
  NameInfo info{Kind::kFile, file.size, StoreTime(file.mtime)};
  info.etag = file.etag;
  if (options_.metadata) {
    info.meta = ParsePosixMeta(file.metadata);
    if (info.meta.mtime.has_value()) info.mtime = *info.meta.mtime;
  } else if (std::optional<Clock::time_point> set = local_times_.Find(file.key, file.size)) {
    info.mtime = *set;
  }
  return info;
}

NameInfo FileSystem::ListedInfo(const ObjectAttr& object) const {
  NameInfo info = FileInfo(object);
  info.meta_unread = options_.metadata;
  return info;
}

FileSystem::MetaRead FileSystem::ReadListedMeta(Inode* dir, const std::string& name) {
  MetaRead read = ReadMetaOf(JoinPath(dir->path, name));
  ReadAhead(dir, name);
  return read;
}

void FileSystem::ReadAhead(Inode* dir, const std::string& name) {
  if (meta_reads_.size() >= static_cast<size_t>(kListingHeads)) return;
  // Where the reads ahead went on to, if they are still ahead of `name`
  // (the name after it is under way): no need to look at those again.
  std::string from = name;
  if (name < dir->read_ahead_to) {
    std::vector<std::string> next = cache_.UnreadAfter(dir->path, name, 1);
    if (next.empty() || meta_reads_.count(JoinPath(dir->path, next[0])) != 0) {
      from = dir->read_ahead_to;
    }
  }
  for (const std::string& next :
       cache_.UnreadAfter(dir->path, from, kListingHeads - meta_reads_.size())) {
    ReadMetaOf(JoinPath(dir->path, next));
    dir->read_ahead_to = next;
  }
}

FileSystem::MetaRead FileSystem::ReadMetaOf(const std::string& path) {
  auto [it, added] = meta_reads_.try_emplace(path);
  if (!added) return it->second;
  // Its answer waits for mu_, which we hold: the entry is set first.
  it->second = heads_.Submit([this, path, asked_at = UploadCount()] {
    ObjectAttr attr;
    util::Status status = store_->Head(keys_.FileKey(path), &attr);
    std::optional<NameInfo> info;
    if (status.ok()) info = FileInfo(attr);
    if (status.code() == util::Code::kNotFound) info = NameInfo{};  // gone since
    std::lock_guard<std::mutex> lock(mu_);
    meta_reads_.erase(path);
    // An answer that may predate an upload of ours is not kept (see
    // OvertakenByUpload); a failure is asked again by name.
    if (!info.has_value() || OvertakenByUpload(asked_at)) return info;
    if (info->kind == Kind::kFile) {
      cache_.PutAttributes(path, *info);
      cache_.UpdateListing(path, &*info);
      auto parent = by_path_.find(std::string(ParentPath(path)));
      if (parent != by_path_.end()) {
        Inode* dir = inodes_.at(parent->second).get();
        if (!Expired(dir->attrs_wanted_until)) ReadAhead(dir, std::string(BaseName(path)));
      }
    } else {
      cache_.Invalidate(path);
      cache_.PutMissing(path);
    }
    return info;
  }).share();
  return it->second;
}

PosixMeta FileSystem::NewMeta(mode_t type_and_mode, const Caller& caller,
                              Clock::time_point now) const {
  PosixMeta meta;
  if (!options_.metadata) return meta;
  meta.mode = type_and_mode;
  meta.uid = caller.uid;
  meta.gid = caller.gid;
  meta.mtime = meta.atime = meta.ctime = now;
  return meta;
}

// Costs a request just when a marker is known to exist; otherwise the empty result stands for the
// defaults. A marker that vanished since counts as having none.
int FileSystem::DirMeta(const std::string& path, bool has_marker, PosixMeta* out) {
  *out = PosixMeta();
  if (!options_.metadata || !has_marker || path.empty()) return 0;
  std::string marker = keys_.DirMarker(path);
  ObjectAttr attr;
  util::Status status = store_->Head(marker, &attr);
  if (status.code() == util::Code::kNotFound) return 0;  // removed meanwhile
  if (!status.ok()) return StoreError("cannot look up", marker, status);
  *out = ParsePosixMeta(attr.metadata);
  return 0;
}

int FileSystem::KnowUserMetadata(const std::shared_ptr<Inode>& inode) {
  std::string key;
  {
    std::lock_guard<std::mutex> lock(mu_);
    key = inode->is_dir ? keys_.DirMarker(inode->path) : keys_.FileKey(inode->path);
    if (inode->user_metadata.has_value()) key.clear();
  }
  if (!key.empty()) {
    ObjectAttr attr;
    util::Status status = store_->Head(key, &attr);
    if (!status.ok() && status.code() != util::Code::kNotFound) {
      return StoreError("cannot look up", key, status);
    }
    std::lock_guard<std::mutex> lock(mu_);
    inode->user_metadata = std::move(attr.metadata);
    inode->content_type = std::move(attr.content_type);
  }
  return 0;
}

int FileSystem::MetadataToStore(const std::shared_ptr<Inode>& inode, bool with_times,
                                Metadata* out, std::string* content_type) {
  int err = KnowUserMetadata(inode);
  if (err != 0) return err;
  std::lock_guard<std::mutex> lock(mu_);
  *out = inode->user_metadata.value_or(Metadata());
  *content_type = inode->content_type;
  // Times stored before are wrong once the content changed; times set
  // here since are put back.
  out->erase("mtime");
  out->erase("atime");
  out->erase("ctime");
  PosixMeta meta = inode->meta;
  if (!with_times) meta.mtime = meta.atime = meta.ctime = std::nullopt;
  StorePosixMeta(meta, out);
  return 0;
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
  // No key lies below a prefix as long as the longest key.
  bool can_be_dir = dir_prefix.size() < kMaxKeyBytes;
  std::future<util::Status> listed = metadata_.Submit([&] {
    return can_be_dir ? store_->List(dir_prefix, "", "", "", 1, &page) : util::Status::OK();
  });
  std::string key = keys_.FileKey(path);
  util::Status head = store_->Head(key, file_attr);
  file_attr->mtime = StoreTime(file_attr->mtime);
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
    *kind = options_.metadata && IsDirObject(*file_attr) ? Kind::kDir : Kind::kFile;
    return 0;
  }
  if (head.code() == util::Code::kNotFound) {
    *kind = Kind::kMissing;
    return 0;
  }
  return StoreError("cannot look up", key, head);
}

std::shared_ptr<FileSystem::Inode> FileSystem::Remember(const std::string& path,
                                                        const NameInfo& info, uint64_t asked_at) {
  const bool is_dir = info.kind == Kind::kDir;
  auto known = by_path_.find(path);
  if (known != by_path_.end()) {
    std::shared_ptr<Inode> inode = inodes_.at(known->second);
    if (inode->is_dir == is_dir) {
      Refresh(inode.get(), info, asked_at);
      inode->expiry = StatExpiry();
      inode->lookups++;
      return inode;
    }
    by_path_.erase(known);  // the name changed kind elsewhere
  }
  auto inode = std::make_shared<Inode>();
  inode->ino = NumberOf(path);
  inode->path = path;
  inode->is_dir = is_dir;
  inode->size = info.size;
  inode->mtime = info.mtime;
  inode->meta = info.meta;
  inode->etag = info.etag;
  // An answer older than an upload may be older than the file: the next
  // call asks again.
  inode->expiry = asked_at < uploads_ ? Clock::time_point() : StatExpiry();
  inode->lookups = 1;
  inodes_[inode->ino] = inode;
  by_path_[path] = inode->ino;
  return inode;
}

int FileSystem::StatFs(struct statvfs* out) {
  // The store has no size; report plenty of room.
  *out = {};
  out->f_bsize = 1 << 20;
  out->f_frsize = 4096;
  // Counted in units of f_frsize: 2^38 blocks of 2^12 bytes are 2^50 bytes.
  out->f_blocks = out->f_bfree = out->f_bavail = 1ull << 38;  // 1 PiB
  out->f_files = out->f_ffree = out->f_favail = 1ull << 32;
  out->f_namemax = kMaxNameBytes;
  return 0;
}

}  // namespace quillfs
