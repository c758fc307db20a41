// Lexical handling of slash-separated paths.
#ifndef UTIL_PATH_H_
#define UTIL_PATH_H_

#include <string>
#include <string_view>

namespace util {

// Cleans a slash-separated path lexically, as Go's path.Clean does: runs of
// "/" become one, "." elements are dropped, ".." removes the element before
// it (a leading ".." of a relative path stays, one at the root is dropped),
// a trailing "/" is dropped, and an empty result becomes ".".
std::string CleanPath(std::string_view path);

}  // namespace util

#endif  // UTIL_PATH_H_
