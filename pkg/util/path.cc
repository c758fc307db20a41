/*
 * Cleans paths as text and creates directories with their parents. CleanPath works without the
 * file system and keeps the surviving elements on a stack, so that ".." can pop the one before it.
 * MkdirAll recurses through the parents until one exists or the text names no further parent, then
 * creates the missing ones on the way back.
 */
#include "pkg/util/path.h"

#include <sys/stat.h>

#include <cerrno>
#include <vector>

#include "pkg/util/format.h"

namespace util {

std::string CleanPath(std::string_view path) {
  const bool rooted = !path.empty() && path[0] == '/';
  std::vector<std::string_view> elements;
  size_t leading_dotdots = 0;  // ".." elements that nothing before them can cancel
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    std::string_view element = path.substr(start, end - start);
    start = end + 1;
    if (element.empty() || element == ".") continue;
    if (element != "..") {
      elements.push_back(element);
    } else if (elements.size() > leading_dotdots) {
      elements.pop_back();
    } else if (!rooted) {
      // For "../a/../.." the second ".." pops a, but the third finds just a leading ".." and is
      // kept, giving "../..".
      elements.push_back(element);
      ++leading_dotdots;
    }
  }
  std::string out = rooted ? "/" : "";
  for (size_t i = 0; i < elements.size(); ++i) {
    if (i > 0) out += '/';
    out += elements[i];
  }
  return out.empty() ? "." : out;
}

Status MkdirAll(const std::string& path, unsigned mode) {
  struct stat st;
  if (stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return Status::OK();
    return Status::FromErrno(ENOTDIR, Sprintf("mkdir %s", path));
  }
  size_t end = path.size();
  while (end > 1 && path[end - 1] == '/') --end;
  size_t slash = path.rfind('/', end - 1);
  if (slash != std::string::npos && slash > 0) {
    if (Status s = MkdirAll(path.substr(0, slash), mode); !s.ok()) return s;
  }
  if (mkdir(path.c_str(), mode) != 0) {
    // Saved first, because the stat below may overwrite errno.
    int err = errno;
    // Someone else may have made it meanwhile.
    if (err == EEXIST && stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return Status::OK();
    return Status::FromErrno(err, Sprintf("mkdir %s", path));
  }
  return Status::OK();
}

}  // namespace util
