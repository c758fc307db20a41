// Shell-style pattern matching with the rules of Go's path/filepath.Match,
// which operators know from klog's "vmodule" flag:
//   *        any run of bytes other than '/'
//   ?        one byte other than '/'
//   [a-z]    one byte in the class ("[^...]" negates; '\' escapes)
//   \c       the byte c
// Written by hand: fnmatch(3) differs in its class syntax ("[!...]") and in
// how it reports malformed patterns.
#ifndef UTIL_GLOB_H_
#define UTIL_GLOB_H_

#include <string_view>

#include "pkg/util/status.h"

namespace util {

// Sets *matched to whether `name` matches `pattern` as a whole. A malformed
// pattern ("[", "[]", "a\", "[z-]") is the error "syntax error in pattern",
// whatever the name.
Status GlobMatch(std::string_view pattern, std::string_view name, bool* matched);

// Whether `pattern` uses any of the glob's special bytes \ * ? [ ].
bool IsGlobPattern(std::string_view pattern);

}  // namespace util

#endif  // UTIL_GLOB_H_
