#include "pkg/quillfs/metadata_cache.h"

#include <algorithm>

#include "pkg/quillfs/keys.h"

namespace quillfs {
namespace {

// Sweeps never start below this many entries.
constexpr size_t kMinSweep = 1 << 16;

}  // namespace

MetadataCache::MetadataCache(std::chrono::milliseconds stat_ttl, std::chrono::milliseconds dir_ttl,
                             std::function<Clock::time_point()> now)
    : stat_ttl_(stat_ttl), dir_ttl_(dir_ttl), now_(std::move(now)), sweep_at_(kMinSweep) {}

std::optional<NameInfo> MetadataCache::Find(const std::string& path) const {
  if (auto attr = attrs_.find(path); attr != attrs_.end() && Fresh(attr->second.expiry)) {
    return attr->second.info;
  }
  // A missing name is an answer of its own, with kind kMissing, and differs from nullopt, which
  // means unknown.
  if (auto missing = missing_.find(path); missing != missing_.end() && Fresh(missing->second)) {
    return NameInfo{};
  }
  auto listing = listings_.find(std::string(ParentPath(path)));
  if (listing == listings_.end()) return std::nullopt;
  const auto& entries = listing->second.entries;
  auto entry = entries.find(std::string(BaseName(path)));
  if (Fresh(listing->second.expiry)) {
    return entry == entries.end() ? NameInfo{} : entry->second;
  }
  // Renewed names (attributes expired) answer for missing names only.
  if (entry == entries.end() && Fresh(listing->second.names_expiry)) return NameInfo{};
  return std::nullopt;
}

const NameInfo& MetadataCache::PutAttributes(const std::string& path, const NameInfo& info) {
  missing_.erase(path);
  auto [it, added] = attrs_.try_emplace(path);
  Attr& attr = it->second;
  if (!added) {
    const NameInfo& known = attr.info;
    if (info.meta_unread && !known.meta_unread && Fresh(attr.expiry) &&
        known.kind == Kind::kFile && !info.etag.empty() && known.etag == info.etag &&
        known.size == info.size) {
      return known;  // read already, and still that version
    }
    ForgetUnread(path);
  }
  attr = Attr{info, now_() + stat_ttl_};
  NoteUnread(path, info);
  MaybeSweep();  // (it keeps `attr`: only expired entries go)
  return attr.info;
}

void MetadataCache::PutMissing(const std::string& path) {
  ForgetUnread(path);
  attrs_.erase(path);
  missing_[path] = now_() + stat_ttl_;
  MaybeSweep();
}

void MetadataCache::Invalidate(const std::string& path) {
  ForgetUnread(path);
  attrs_.erase(path);
  missing_.erase(path);
  UpdateListing(path, nullptr);
}

void MetadataCache::MoveAttributes(const std::string& from, const std::string& to) {
  auto attr = attrs_.find(from);
  if (attr == attrs_.end()) return;
  missing_.erase(to);
  ForgetUnread(to);
  ForgetUnread(from);
  Attr moved = attr->second;
  attrs_.erase(attr);
  attrs_[to] = moved;
  NoteUnread(to, moved.info);
}

void MetadataCache::ForgetUnread(const std::string& path) {
  auto attr = attrs_.find(path);
  if (attr == attrs_.end() || !attr->second.info.meta_unread) return;
  auto dir = unread_.find(std::string(ParentPath(path)));
  if (dir == unread_.end()) return;
  dir->second.erase(std::string(BaseName(path)));
  if (dir->second.empty()) unread_.erase(dir);
}

void MetadataCache::NoteUnread(const std::string& path, const NameInfo& info) {
  if (info.meta_unread) unread_[std::string(ParentPath(path))].insert(std::string(BaseName(path)));
}

std::vector<std::string> MetadataCache::UnreadAfter(const std::string& dir,
                                                    const std::string& name,
                                                    size_t count) const {
  std::vector<std::string> names;
  auto unread = unread_.find(dir);
  if (unread == unread_.end()) return names;
  const std::set<std::string>& listed = unread->second;
  // Expired names wait there for the next sweep: a few are looked at, not
  // all of a large directory listed long ago.
  size_t budget = 2 * count + 1;
  for (auto it = listed.upper_bound(name); it != listed.end() && names.size() < count && budget > 0;
       ++it, --budget) {
    // Fresh as Find tells it: in a fresh listing too, when --dir-ttl is
    // the longer.
    std::optional<NameInfo> info = Find(JoinPath(dir, *it));
    if (info.has_value() && info->meta_unread) names.push_back(*it);
  }
  return names;
}

void MetadataCache::UpdateListing(const std::string& path, const NameInfo* info) {
  auto listing = listings_.find(std::string(ParentPath(path)));
  if (listing == listings_.end()) return;
  std::string name(BaseName(path));
  if (info == nullptr) {
    listing->second.entries.erase(name);
  } else {
    // The listing keeps its expiry, so a changed entry lives no longer than its neighbours.
    listing->second.entries[name] = *info;
  }
}

void MetadataCache::PutListing(const std::string& dir, std::map<std::string, NameInfo> entries) {
  if (dir_ttl_.count() == 0 || entries.size() > kMaxListing) return;
  Clock::time_point expiry = now_() + dir_ttl_;
  listings_[dir] = Listing{expiry, expiry, std::move(entries)};
  MaybeSweep();
}

bool MetadataCache::RenewNames(const std::string& dir, const std::set<std::string>& names) {
  auto listing = listings_.find(dir);
  if (listing == listings_.end()) return false;
  const auto& entries = listing->second.entries;
  // Map and set both iterate in key order, so names can be compared pairwise. The size test runs
  // first and keeps std::equal from reading past the end of `names`.
  bool same = entries.size() == names.size() &&
              std::equal(entries.begin(), entries.end(), names.begin(),
                         [](const auto& entry, const std::string& name) { return entry.first == name; });
  if (!same) {
    listings_.erase(listing);
    return false;
  }
  // Only the names are renewed. Once `expiry` has passed, Find still reports an absent name as
  // missing but returns nothing for a listed one, whose attributes must be fetched again.
  listing->second.names_expiry = now_() + dir_ttl_;
  return true;
}

const std::map<std::string, NameInfo>* MetadataCache::FreshListing(
    const std::string& dir) const {
  auto listing = listings_.find(dir);
  if (listing == listings_.end() || !Fresh(listing->second.expiry)) return nullptr;
  // The pointer refers into the cache and dangles once this listing is replaced, dropped or swept.
  return &listing->second.entries;
}

bool MetadataCache::NamesFresh(const std::string& dir) const {
  auto listing = listings_.find(dir);
  return listing != listings_.end() && Fresh(listing->second.names_expiry);
}

std::optional<size_t> MetadataCache::ListingSize(const std::string& dir) const {
  auto listing = listings_.find(dir);
  if (listing == listings_.end()) return std::nullopt;
  return listing->second.entries.size();
}

void MetadataCache::DropListing(const std::string& dir) { listings_.erase(dir); }

bool MetadataCache::ListedUnread(const std::string& path) const {
  auto attr = attrs_.find(path);
  return attr != attrs_.end() && attr->second.info.meta_unread;
}

void MetadataCache::MarkDir(const std::string& dir) { marked_dirs_.insert(dir); }

bool MetadataCache::IsMarked(const std::string& dir) const { return marked_dirs_.count(dir) != 0; }

void MetadataCache::UnmarkDir(const std::string& dir) { marked_dirs_.erase(dir); }

void MetadataCache::Clear() {
  attrs_.clear();
  unread_.clear();
  missing_.clear();
  listings_.clear();
  marked_dirs_.clear();
}

void MetadataCache::MaybeSweep() {
  if (size() < sweep_at_) return;
  Clock::time_point now = now_();
  std::erase_if(attrs_, [&](const auto& item) {
    if (item.second.expiry > now) return false;
    ForgetUnread(item.first);
    return true;
  });
  std::erase_if(missing_, [&](const auto& item) { return item.second <= now; });
  std::erase_if(listings_, [&](const auto& item) { return item.second.names_expiry <= now; });
  sweep_at_ = std::max(kMinSweep, 2 * size());
}

}  // namespace quillfs
