#include "pkg/quillfs/inode_numbers.h"

#include <iterator>

namespace quillfs {
namespace {

constexpr Ino kPathNumberBit = 1ull << 63;

}  // namespace

InodeNumbers::InodeNumbers(size_t max_remembered) : max_remembered_(max_remembered) {}

Ino InodeNumbers::PathNumber(std::string_view path) {
  return std::hash<std::string_view>()(path) | kPathNumberBit;
}

Ino InodeNumbers::NumberOf(const std::string& path, const InUse& in_use) {
  if (auto known = by_path_.find(path); known != by_path_.end()) {
    List::iterator it = known->second;
    if (!in_use(it->ino)) {
      Touch(it);
      return it->ino;
    }
    // Still held by the kernel for what was here before (the name changed
    // kind behind our back): this is another object.
    Erase(it);
  }
  Ino own = PathNumber(path);
  if (!in_use(own) && by_number_.count(own) == 0) return own;
  Ino ino = next_++;
  Set(path, ino);
  return ino;
}

void InodeNumbers::Set(const std::string& path, Ino ino) {
  if (auto known = by_path_.find(path); known != by_path_.end()) Erase(known->second);
  // One number, one object.
  if (auto other = by_number_.find(ino); other != by_number_.end()) Erase(other->second);
  if (ino == PathNumber(path)) return;
  recent_.push_front(Remembered{path, ino});
  by_path_[recent_.front().path] = recent_.begin();
  by_number_[ino] = recent_.begin();
  while (recent_.size() > max_remembered_) Erase(std::prev(recent_.end()));
}

void InodeNumbers::Remove(const std::string& path) {
  if (auto known = by_path_.find(path); known != by_path_.end()) Erase(known->second);
}

void InodeNumbers::Erase(List::iterator it) {
  by_path_.erase(it->path);
  by_number_.erase(it->ino);
  recent_.erase(it);
}

}  // namespace quillfs
