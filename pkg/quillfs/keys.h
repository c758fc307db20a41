// How the tree maps to object keys. A path is relative to the mount root,
// without leading or trailing "/" ("" is the root, "a/b" a file or directory
// below it). With the prefix "p", the file "a/b" is the key "p/a/b" and the
// directory "a" has the marker key "p/a/" and the listing prefix "p/a/".
// Without a prefix the keys start at the bucket's top ("a/b").
#ifndef QUILLFS_KEYS_H_
#define QUILLFS_KEYS_H_

#include <string>
#include <string_view>

namespace quillfs {

class KeyMap {
 public:
  // `prefix` has no leading or trailing "/".
  explicit KeyMap(std::string_view prefix);

  // The key of the file at `path` (not the root).
  std::string FileKey(std::string_view path) const;
  // The prefix that every key below directory `path` begins with; for the
  // root, the mount's own prefix (with its "/"), or "" for a whole bucket.
  std::string DirPrefix(std::string_view path) const;
  // The empty marker object of directory `path`: the same as DirPrefix.
  // The root of a whole bucket has no marker (empty string).
  std::string DirMarker(std::string_view path) const { return DirPrefix(path); }

 private:
  std::string root_;  // "prefix/" or ""
};

// "a/b" + "c" -> "a/b/c"; "" + "c" -> "c".
std::string JoinPath(std::string_view dir, std::string_view name);
// "a/b/c" -> "a/b"; "c" -> "".
std::string_view ParentPath(std::string_view path);
// "a/b/c" -> "c".
std::string_view BaseName(std::string_view path);
// Whether `path` lies strictly below directory `dir`.
bool IsBelow(std::string_view path, std::string_view dir);
// Whether a listing name can be shown as a directory entry: not empty, not
// "." or "..", no "/" and no NUL. Keys like "a//b" give empty names and are
// skipped.
bool IsValidName(std::string_view name);

}  // namespace quillfs

#endif  // QUILLFS_KEYS_H_
