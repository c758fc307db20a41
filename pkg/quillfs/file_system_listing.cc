// Listing: opendir, readdir(plus), releasedir, and listing prefetch.
#include "pkg/quillfs/file_system.h"

#include <algorithm>
#include <future>
#include <map>
#include <optional>
#include <set>

#include "pkg/quillfs/file_system_internal.h"

namespace quillfs {
namespace {

// Listings prefetched ahead of a walker, per directory it reads. Few, so
// that they are used before they expire: a walk that comes to a listing
// after --dir-ttl would list the directory again.
constexpr size_t kPrefetchAhead = 8;

// `name` without its last character: a listing that starts after it
// begins at `name` (or a little before).
std::string_view WithoutLastChar(std::string_view name) {
  // Steps back over UTF-8 continuation bytes (10xxxxxx) so that a whole character goes, not half
  // of one. For "aé", bytes 61 C3 A9, `end` moves from 3 to 2 and the result is "a". An empty name
  // gives an empty result.
  size_t end = name.size();
  while (end > 0 && (static_cast<unsigned char>(name[end - 1]) & 0xC0) == 0x80) --end;
  return name.substr(0, end > 0 ? end - 1 : 0);
}

}  // namespace

// Sends no listing request for `ino` itself: the handle starts from a fresh cached listing, or
// empty, and ReadDir fills it page by page. The siblings are picked under mu_, but their prefetch
// starts after the lock is released, since PrefetchListings takes mu_ itself.
int FileSystem::OpenDir(Ino ino, uint64_t* handle) {
  std::vector<std::string> next;
  {
    std::lock_guard<std::mutex> lock(mu_);
    std::shared_ptr<Inode> inode = Find(ino);
    if (inode == nullptr) return ESTALE;
    if (!inode->is_dir) return ENOTDIR;
    auto dir = std::make_shared<DirHandle>();
    dir->path = inode->path;
    dir->streaming = true;
    if (const auto* listing = cache_.FreshListing(inode->path)) {
      // A copy, so offsets into `entries` hold even if the cache drops or replaces its listing.
      // `names` can stay empty: with `done` set, ReadDir does not call FetchPage, which would
      // check it.
      dir->entries.assign(listing->begin(), listing->end());
      dir->done = true;
    }
    *handle = next_handle_++;
    dir_handles_[*handle] = dir;
    next = NextSiblingDirs(inode->path);
  }
  PrefetchListings(next);
  return 0;
}

// Guesses where a walker goes next from the parent's cached listing, without asking the store.
// With siblings a/, b.txt, c/ and d/, opening a gives c and d. The caller holds mu_, as `siblings`
// points into the cache.
std::vector<std::string> FileSystem::NextSiblingDirs(const std::string& path) {
  std::vector<std::string> next;
  if (path.empty()) return next;
  std::string parent(ParentPath(path));
  const auto* siblings = cache_.FreshListing(parent);
  if (siblings == nullptr) return next;
  for (auto it = siblings->upper_bound(std::string(BaseName(path)));
       it != siblings->end() && next.size() < kPrefetchAhead; ++it) {
    if (it->second.kind == Kind::kDir) next.push_back(JoinPath(parent, it->first));
  }
  return next;
}

void FileSystem::AdoptPrefetch(DirHandle* dir) {
  std::shared_future<void> pending;
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = prefetches_.find(dir->path);
    if (it != prefetches_.end()) pending = it->second;
  }
  // Waits without mu_, which the prefetch task needs to store its listing and finish. If the
  // prefetch failed or the directory has more pages, no fresh listing is found below, the handle
  // stays untouched and ReadDir lists the directory itself.
  if (pending.valid()) pending.wait();
  // Also when none is on its way: one may have ended since OpenDir.
  std::lock_guard<std::mutex> lock(mu_);
  if (const auto* listing = cache_.FreshListing(dir->path)) {
    dir->entries.assign(listing->begin(), listing->end());
    for (const auto& [name, info] : *listing) dir->names.insert(name);
    dir->done = true;
  }
}

void FileSystem::StartHeads(const std::shared_ptr<PageFetch>& fetch, const std::string& prefix) {
  const ListPage& page = fetch->page;
  fetch->files.assign(page.objects.size(), std::nullopt);
  fetch->dirs.assign(page.common_prefixes.size(), PosixMeta());
  if (!options_.metadata) {
    for (size_t i = 0; i < page.objects.size(); ++i) fetch->files[i] = FileInfo(page.objects[i]);
    return;
  }
  // Listings carry no user metadata. Its type tells a symbolic link or a
  // special file from a regular file, and directories need their modes
  // whenever they are entered: those are asked for at once, with a HEAD
  // each, all in flight together (a directory's on its marker). Other files
  // are read only when someone wants their attributes (ReadListedMeta):
  // find needs none. Each task keeps the page alive.
  fetch->heads.reserve(page.objects.size() + page.common_prefixes.size());
  for (size_t i = 0; i < page.objects.size(); ++i) {
    if (page.objects[i].key == prefix) continue;  // the directory's own marker
    if (TypeFromListing(page.objects[i].size)) {
      fetch->files[i] = ListedInfo(page.objects[i]);
      continue;
    }
    fetch->heads.push_back(heads_.Submit([this, fetch, i] {
      ObjectAttr attr;
      util::Status status = store_->Head(fetch->page.objects[i].key, &attr);
      if (status.ok()) fetch->files[i] = FileInfo(attr);
      // Gone since the listing: not an entry any more.
      return status.code() == util::Code::kNotFound ? util::Status::OK() : status;
    }));
  }
  for (size_t i = 0; i < page.common_prefixes.size(); ++i) {
    fetch->heads.push_back(heads_.Submit([this, fetch, i] {
      ObjectAttr attr;
      util::Status status = store_->Head(fetch->page.common_prefixes[i], &attr);
      if (status.ok()) fetch->dirs[i] = ParsePosixMeta(attr.metadata);
      // A directory without a marker shows the defaults.
      return status.code() == util::Code::kNotFound ? util::Status::OK() : status;
    }));
  }
}

// Must come between StartHeads and any reading of the slots. It waits for every HEAD, even after
// one has failed, and reports the first failure in page order.
int FileSystem::FinishHeads(PageFetch* fetch, const std::string& prefix) {
  util::Status first;
  for (std::future<util::Status>& head : fetch->heads) {
    util::Status status = head.get();
    if (!status.ok() && first.ok()) first = status;
  }
  fetch->heads.clear();
  if (!first.ok()) return StoreError("cannot look up the entries of", prefix, first);
  return 0;
}

// Names are passed relative to `prefix`: under "photos/", the common prefix "photos/2024/" becomes
// "2024". Directories come before files, so where a page has both "x/" and "x", a caller that
// keeps the first of equal names keeps the directory. The views point into the page; copy them to
// keep them.
void FileSystem::ForEachEntry(const PageFetch& fetch, const std::string& prefix,
                              const std::function<void(std::string_view, const NameInfo&)>& each) {
  const ListPage& page = fetch.page;
  for (size_t i = 0; i < page.common_prefixes.size(); ++i) {
    std::string_view name(page.common_prefixes[i]);
    name.remove_prefix(prefix.size());
    if (!name.empty() && name.back() == '/') name.remove_suffix(1);
    const PosixMeta& meta = fetch.dirs[i];
    if (IsValidName(name)) each(name, NameInfo{Kind::kDir, 0, meta.mtime.value_or(dir_time_), meta});
  }
  for (size_t i = 0; i < page.objects.size(); ++i) {
    const ObjectAttr& object = page.objects[i];
    // An empty slot is also an object that its HEAD no longer found, which is left out of the
    // listing.
    if (object.key == prefix || !fetch.files[i].has_value()) continue;  // the directory's own marker
    std::string_view name = std::string_view(object.key).substr(prefix.size());
    if (IsValidName(name)) each(name, *fetch.files[i]);
  }
}

int FileSystem::FetchPage(DirHandle* dir, std::vector<std::string>* subdirs) {
  std::string prefix = keys_.DirPrefix(dir->path);
  std::shared_ptr<PageFetch> fetch;
  util::Status status;
  if (dir->next.valid()) {
    status = dir->next.get();
    fetch = std::move(dir->next_fetch);
  } else {
    fetch = std::make_shared<PageFetch>();
    fetch->asked_at = AskedAt();
    status = store_->List(prefix, "/", dir->token, "", kListPage, &fetch->page);
    if (status.ok()) StartHeads(fetch, prefix);
  }
  if (!status.ok()) return StoreError("cannot list", prefix, status);
  if (options_.metadata && dir->streaming && !fetch->page.next_token.empty()) {
    auto next = std::make_shared<PageFetch>();
    next->asked_at = AskedAt();
    dir->next_fetch = next;
    dir->next = heads_.Submit([this, prefix, token = fetch->page.next_token, next] {
      util::Status listed = store_->List(prefix, "/", token, "", kListPage, &next->page);
      if (listed.ok()) StartHeads(next, prefix);
      return listed;
    });
  }
  int err = FinishHeads(fetch.get(), prefix);
  if (err != 0) {
    // This page is listed again the next time.
    dir->next = {};
    dir->next_fetch.reset();
    return err;
  }
  const ListPage& page = fetch->page;
  std::lock_guard<std::mutex> lock(mu_);
  dir->asked_at = std::min(dir->asked_at, fetch->asked_at);
  const bool keep = !OvertakenByUpload(fetch->asked_at);
  ForEachEntry(*fetch, prefix, [&](std::string_view name, const NameInfo& info) {
    if (!dir->names.insert(std::string(name)).second) return;
    std::string path = JoinPath(dir->path, name);
    dir->entries.emplace_back(std::string(name), keep ? cache_.PutAttributes(path, info) : info);
    if (subdirs != nullptr && info.kind == Kind::kDir) subdirs->push_back(JoinPath(dir->path, name));
  });
  dir->token = page.next_token;
  if (!dir->token.empty()) return 0;
  dir->done = true;
  // Files created here and not yet uploaded are entries too.
  for (const Inode* inode : LocalOnlyIn(dir->path)) {
    std::string name(BaseName(inode->path));
    if (dir->names.insert(name).second) dir->entries.emplace_back(name, InfoOf(*inode));
  }
  if (OvertakenByUpload(dir->asked_at)) return 0;
  cache_.PutListing(dir->path, std::map<std::string, NameInfo>(dir->entries.begin(),
                                                               dir->entries.end()));
  return 0;
}

int FileSystem::RefreshFrom(const std::string& dir, const std::string& name) {
  std::string prefix = keys_.DirPrefix(dir);
  auto fetch = std::make_shared<PageFetch>();
  fetch->asked_at = AskedAt();
  // The start is exclusive, so starting at `name` itself would miss it. For "f0123" the listing
  // begins after "f012", and one request also brings the names that follow.
  util::Status status = store_->List(prefix, "/", "", prefix + std::string(WithoutLastChar(name)),
                                     kListPage, &fetch->page);
  if (!status.ok()) return StoreError("cannot list", prefix, status);
  StartHeads(fetch, prefix);
  int err = FinishHeads(fetch.get(), prefix);
  if (err != 0) return err;
  std::lock_guard<std::mutex> lock(mu_);
  // Nothing is cached then; Resolve finds no answer on its second round and probes the name by
  // itself.
  if (OvertakenByUpload(fetch->asked_at)) return 0;
  ForEachEntry(*fetch, prefix, [&](std::string_view entry, const NameInfo& info) {
    cache_.PutAttributes(JoinPath(dir, entry), info);
  });
  return 0;
}

std::vector<const FileSystem::Inode*> FileSystem::LocalOnly() const {
  std::vector<const Inode*> local;
  for (Ino ino : local_only_) {
    const Inode* inode = inodes_.at(ino).get();
    auto known = by_path_.find(inode->path);
    // Skips an inode whose path no longer leads to it, as when the name is gone or belongs to
    // another inode. The pointers returned are good just while the caller holds mu_.
    if (known != by_path_.end() && known->second == ino) local.push_back(inode);
  }
  return local;
}

std::vector<const FileSystem::Inode*> FileSystem::LocalOnlyIn(const std::string& dir) const {
  std::vector<const Inode*> local;
  for (const Inode* inode : LocalOnly()) {
    if (ParentPath(inode->path) == dir) local.push_back(inode);
  }
  return local;
}

int FileSystem::RecheckNames(const std::string& dir) {
  std::string prefix = keys_.DirPrefix(dir);
  PageFetch fetch;
  fetch.asked_at = AskedAt();
  util::Status status = store_->List(prefix, "/", "", "", kListPage, &fetch.page);
  if (!status.ok()) return StoreError("cannot list", prefix, status);
  // Names only: every entry counts, whatever its attributes.
  fetch.files.assign(fetch.page.objects.size(), NameInfo());
  fetch.dirs.assign(fetch.page.common_prefixes.size(), PosixMeta());
  std::set<std::string> names;
  ForEachEntry(fetch, prefix, [&](std::string_view name, const NameInfo&) {
    names.insert(std::string(name));
  });
  std::lock_guard<std::mutex> lock(mu_);
  // The store may hold more by now: what our uploads since made.
  if (!NamesUploadedSince(fetch.asked_at, dir, &names)) return 0;
  if (!fetch.page.next_token.empty()) {
    cache_.DropListing(dir);  // grew beyond one page: ask by name
    return 0;
  }
  // Files created here and not yet uploaded are names too.
  for (const Inode* inode : LocalOnlyIn(dir)) names.insert(std::string(BaseName(inode->path)));
  cache_.RenewNames(dir, names);
  return 0;
}

void FileSystem::PrefetchListings(const std::vector<std::string>& dirs) {
  if (options_.dir_ttl.count() == 0) return;
  // Bounded: a few pages in flight, never more than the metadata threads
  // can answer quickly.
  const int limit = options_.parallel * 4;
  for (const std::string& path : dirs) {
    auto done = std::make_shared<std::promise<void>>();
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (cache_.FreshListing(path) != nullptr || prefetches_.count(path) != 0) continue;
      // fetch_add returns the count before this one: with a limit of 8, the eighth prefetch sees 7
      // and goes ahead, the ninth sees 8, takes its count back and gives up on the remaining
      // directories. They are listed when they are read.
      if (prefetching_.fetch_add(1) >= limit) {
        prefetching_--;
        return;
      }
      // Registered under the same lock as the check above, so two callers cannot prefetch one
      // directory twice.
      prefetches_[path] = done->get_future().share();
    }
    metadata_.Submit([this, path, done] {
      DirHandle dir;
      dir.path = path;
      // An error is dropped here: no listing is cached, and the reader lists the directory and
      // meets the error itself.
      FetchPage(&dir, nullptr);  // keeps the listing if it fits one page
      {
        std::lock_guard<std::mutex> lock(mu_);
        // Erased after FetchPage has cached its listing, so a reader that finds no prefetch under
        // mu_ can find the result instead.
        prefetches_.erase(path);
      }
      prefetching_--;
      done->set_value();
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
  if (dir->entries.empty() && dir->token.empty() && !dir->done) AdoptPrefetch(dir.get());
  for (uint64_t index = offset;; ++index) {
    DirEntry entry;
    if (index < 2) {
      entry.name = index == 0 ? "." : "..";
      // "." and ".." are never counted as lookups.
      FillAttr(NameInfo{Kind::kDir, 0, dir_time_}, kRootIno, &entry.attr);
      if (!add(entry, index + 1)) return 0;
      continue;
    }
    while (index - 2 >= dir->entries.size() && !dir->done) {
      std::vector<std::string> subdirs;
      int err = FetchPage(dir.get(), &subdirs);
      if (err != 0) return err;
      if (subdirs.size() > kPrefetchAhead) subdirs.resize(kPrefetchAhead);
      PrefetchListings(subdirs);
    }
    if (index - 2 >= dir->entries.size()) return 0;
    const auto& [name, listed] = dir->entries[index - 2];
    entry.name = name;
    std::string path = JoinPath(dir->path, name);
    {
      std::lock_guard<std::mutex> lock(mu_);
      NameInfo info = listed;
      if (info.meta_unread) {
        std::optional<NameInfo> cached = cache_.Find(path);
        if (cached.has_value() && cached->kind == Kind::kFile && !cached->meta_unread) {
          info = *cached;  // read since
        } else if (auto parent = by_path_.find(dir->path); parent != by_path_.end()) {
          // Looked up soon, as the ones before were.
          Inode* of = inodes_.at(parent->second).get();
          if (!Expired(of->attrs_wanted_until)) ReadListedMeta(of, name);
        }
      }
      auto known = by_path_.find(path);
      std::shared_ptr<Inode> inode;
      const bool is_dir = info.kind == Kind::kDir;
      if (known != by_path_.end() && inodes_.at(known->second)->is_dir == is_dir) {
        inode = inodes_.at(known->second);
      }
      if (plus && (inode != nullptr || !info.meta_unread)) {
        if (inode != nullptr) {
          inode->lookups++;
        } else {
          inode = Remember(path, info, dir->asked_at);
        }
        entry.ino = inode->ino;
        FillAttr(*inode, inode->size, &entry.attr);
      } else {
        // No lookup counted (a file whose attributes are unread goes
        // without them): the kernel asks by name for what it needs.
        FillAttr(info, known != by_path_.end() ? known->second : NumberOf(path), &entry.attr);
      }
    }
    if (!add(entry, index + 1)) {
      if (entry.ino != 0) Forget(entry.ino, 1);
      return 0;
    }
  }
}

int FileSystem::ReleaseDir(uint64_t handle) {
  std::lock_guard<std::mutex> lock(mu_);
  return dir_handles_.erase(handle) == 1 ? 0 : EBADF;
}

}  // namespace quillfs
