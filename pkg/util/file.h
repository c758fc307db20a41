// Writing files: the whole of a buffer, or a whole file replaced at once.
#ifndef UTIL_FILE_H_
#define UTIL_FILE_H_

#include <sys/types.h>

#include <string>
#include <string_view>

#include "pkg/util/status.h"

namespace util {

// Writes all of `data` to `fd`, retrying short writes and EINTR.
// A failure reads "write <what>: <reason>".
Status WriteAll(int fd, std::string_view data, std::string_view what);

// Replaces the file at `path` with one holding `content` and permission
// bits `mode` (not subject to the umask): the content goes to a new file of
// a temporary name in the same directory, which is then renamed over
// `path`. A reader sees the old file or the whole new one, never a part.
// On failure nothing is left behind but what was at `path` before.
Status WriteFileAtomic(const std::string& path, std::string_view content, mode_t mode);

}  // namespace util

#endif  // UTIL_FILE_H_
