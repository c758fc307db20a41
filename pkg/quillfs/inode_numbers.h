// InodeNumbers gives each object of a mount one inode number for as long as
// the mount lives, whatever the kernel forgets: tar, rsync, find and backup
// tools compare the numbers of what they saw before with what they see now.
//
// An object's number is its path's own number, a hash of the path with the
// top bit set, so that it costs no memory and comes back the same however
// often the kernel forgets the inode (and across remounts). Only objects
// whose number is not their path's are remembered here: those renamed (they
// keep the number of where they were) and those whose path's number was
// taken when they came (a hash collision, or a path left by a renamed object
// that still holds its number). Numbers given out for those come from a
// counter below the top bit and never meet a path's number.
//
// Bound: at most `max_remembered` objects are remembered (by default 32,768,
// about 8 MiB with paths of 60 bytes); beyond, the one renamed or asked about least recently is
// forgotten, and at its next lookup takes its path's number, unless that is
// taken. The numbers of inodes the kernel holds never change nor repeat
// (the caller tells which are held through `in_use`): only an object
// outside the kernel's cache, among the least recent of more than
// `max_remembered` renamed ones, can come back with another number.
//
// Not thread-safe: the file system's lock guards it.
#ifndef QUILLFS_INODE_NUMBERS_H_
#define QUILLFS_INODE_NUMBERS_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

namespace quillfs {

using Ino = uint64_t;

class InodeNumbers {
 public:
  static constexpr size_t kMaxRemembered = 1 << 15;
  // Whether a number belongs to an inode the kernel holds.
  using InUse = std::function<bool(Ino)>;

  explicit InodeNumbers(size_t max_remembered = kMaxRemembered);
  InodeNumbers(const InodeNumbers&) = delete;
  InodeNumbers& operator=(const InodeNumbers&) = delete;

  // The number of a path, when no object has been renamed or numbered
  // differently there: never 0 or 1 (the root), always with the top bit set.
  static Ino PathNumber(std::string_view path);

  // The number of the object at `path` (no inode the kernel holds is at
  // `path`): the one it had, else its path's number unless that is in use or
  // held by another object, else a new one, remembered.
  Ino NumberOf(const std::string& path, const InUse& in_use);
  // The object at `path` has number `ino` (it was renamed there, or the
  // kernel forgot it): remembered when that is not the path's own number.
  void Set(const std::string& path, Ino ino);
  // The object at `path` is gone; its number goes with it.
  void Remove(const std::string& path);
  // Objects remembered.
  size_t size() const { return by_path_.size(); }

 private:
  struct Remembered {
    std::string path;
    Ino ino;
  };
  using List = std::list<Remembered>;  // most recent first

  void Erase(List::iterator it);
  void Touch(List::iterator it) { recent_.splice(recent_.begin(), recent_, it); }

  const size_t max_remembered_;
  Ino next_ = 2;
  List recent_;
  std::unordered_map<std::string_view, List::iterator> by_path_;  // views into `recent_`
  std::unordered_map<Ino, List::iterator> by_number_;
};

}  // namespace quillfs

#endif  // QUILLFS_INODE_NUMBERS_H_
