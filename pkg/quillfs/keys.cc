/*
 * Turns mount-relative paths into object keys by putting the mount's prefix in front, and splits,
 * joins and compares paths purely as text, without asking the store.
 */
#include "pkg/quillfs/keys.h"

#include <cassert>

namespace quillfs {

KeyMap::KeyMap(std::string_view prefix) : root_(prefix.empty() ? "" : std::string(prefix) + "/") {}

std::string KeyMap::FileKey(std::string_view path) const {
  assert(!path.empty());
  return root_ + std::string(path);
}

std::string KeyMap::DirPrefix(std::string_view path) const {
  if (path.empty()) return root_;
  return root_ + std::string(path) + "/";
}

std::string JoinPath(std::string_view dir, std::string_view name) {
  if (dir.empty()) return std::string(name);
  std::string path;
  path.reserve(dir.size() + 1 + name.size());
  path.append(dir).append("/").append(name);
  return path;
}

// The result is a view into `path`, so the caller's string must outlive it; the same holds for
// BaseName.
std::string_view ParentPath(std::string_view path) {
  size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? std::string_view() : path.substr(0, slash);
}

std::string_view BaseName(std::string_view path) {
  size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

bool IsBelow(std::string_view path, std::string_view dir) {
  if (dir.empty()) return !path.empty();
  // The size test comes first so that path[dir.size()] is in range. The "/" test keeps "ab/c" from
  // counting as below "a".
  return path.size() > dir.size() && path.substr(0, dir.size()) == dir && path[dir.size()] == '/';
}

bool IsValidName(std::string_view name) {
  return !name.empty() && name != "." && name != ".." &&
         name.find('/') == std::string_view::npos && name.find('\0') == std::string_view::npos;
}

}  // namespace quillfs
