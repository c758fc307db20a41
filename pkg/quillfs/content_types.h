// ContentTypes names the media type of an object from its key, as s3fs
// sets it on what it uploads (a bucket served as a web site depends on
// it): the type that the mime.types table gives the extension of the key's
// last component (matched without regard to case), "application/x-directory"
// for a directory marker, "application/octet-stream" for anything else.
// The table is the host's /etc/mime.types (Debian's media-types package,
// found on most distributions), or a small built-in one where there is
// none, as in a bare root.
//
// Immutable once made: thread-safe.
#ifndef QUILLFS_CONTENT_TYPES_H_
#define QUILLFS_CONTENT_TYPES_H_

#include <string>
#include <string_view>
#include <unordered_map>

namespace quillfs {

inline constexpr char kDirectoryType[] = "application/x-directory";

class ContentTypes {
 public:
  // From text in the format of /etc/mime.types: a type, then the
  // extensions it is named by, blank-separated; "#" starts a comment.
  // Lines without a type and extensions are skipped; a later line wins.
  static ContentTypes Parse(std::string_view table);
  // The host's table, read once, at the first call.
  static const ContentTypes& System();

  std::string For(std::string_view key) const;

 private:
  std::unordered_map<std::string, std::string> by_extension_;
};

}  // namespace quillfs

#endif  // QUILLFS_CONTENT_TYPES_H_
