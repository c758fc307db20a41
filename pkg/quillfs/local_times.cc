#include "pkg/quillfs/local_times.h"

namespace quillfs {

void LocalTimes::Set(const std::string& key, uint64_t size, Clock::time_point mtime) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = entries_.find(key);
  if (it != entries_.end()) {
    it->second = Entry{size, mtime};
  } else if (entries_.size() < kMaxEntries) {
    entries_.emplace(key, Entry{size, mtime});
  }
}

std::optional<Clock::time_point> LocalTimes::Find(const std::string& key, uint64_t size) const {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = entries_.find(key);
  if (it == entries_.end() || it->second.size != size) return std::nullopt;
  return it->second.mtime;
}

void LocalTimes::Move(const std::string& from, const std::string& to) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = entries_.find(from);
  entries_.erase(to);
  if (it == entries_.end()) return;
  Entry entry = it->second;
  entries_.erase(it);
  entries_.emplace(to, entry);
}

void LocalTimes::Erase(const std::string& key) {
  std::lock_guard<std::mutex> lock(mu_);
  entries_.erase(key);
}

}  // namespace quillfs
