// Extended attributes in an object's user metadata, in the layout s3fs
// writes with its use_xattr option, so that a bucket moves between the
// tools: the entry "xattr" holds a JSON object from attribute names to
// their values in base64, the whole URL-encoded (every byte but letters,
// digits, "-", "_", ".", "~" and "/" as %XX), for example
//   x-amz-meta-xattr: %7B%22user.color%22%3A%22Ymx1ZQ%3D%3D%22%7D
// for {"user.color": "blue"}.
#ifndef QUILLFS_XATTRS_H_
#define QUILLFS_XATTRS_H_

#include <map>
#include <string>
#include <string_view>

#include "pkg/quillfs/store.h"

namespace quillfs {

// Names to values (any bytes).
using Xattrs = std::map<std::string, std::string>;

// The metadata entry that holds them.
inline constexpr char kXattrEntry[] = "xattr";

// Reads the attributes of an entry; false (and nothing) when it does not
// parse as the layout above.
bool ParseXattrs(std::string_view entry, Xattrs* out);
// The entry for `xattrs` (which must not be empty).
std::string FormatXattrs(const Xattrs& xattrs);

// Whether the layout keeps the name as it is: printable ASCII without
// blanks (JSON text must be UTF-8, and every name of a namespace in use is
// ASCII).
bool NameFits(std::string_view name);

// What `metadata` holds; an entry that does not parse holds nothing.
Xattrs XattrsOf(const Metadata& metadata);
// Sets `xattrs` into `metadata`, removing the entry when there are none.
void StoreXattrs(const Xattrs& xattrs, Metadata* metadata);

}  // namespace quillfs

#endif  // QUILLFS_XATTRS_H_
