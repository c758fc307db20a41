// Slash-separated paths: lexical cleaning and creating directories.
#ifndef UTIL_PATH_H_
#define UTIL_PATH_H_

#include <string>
#include <string_view>

#include "pkg/util/status.h"

namespace util {

// Cleans a slash-separated path lexically, as Go's path.Clean does: runs of
// "/" become one, "." elements are dropped, ".." removes the element before
// it (a leading ".." of a relative path stays, one at the root is dropped),
// a trailing "/" is dropped, and an empty result becomes ".".
std::string CleanPath(std::string_view path);

// Creates the directory `path` with every missing parent, each with `mode`
// (subject to the umask), as Go's os.MkdirAll does. An existing directory
// is success; an existing non-directory is an error (ENOTDIR).
Status MkdirAll(const std::string& path, unsigned mode);

}  // namespace util

#endif  // UTIL_PATH_H_
