#include "pkg/util/mount.h"

#include <sys/stat.h>

#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "pkg/util/exec.h"
#include "pkg/util/format.h"
#include "pkg/util/log.h"
#include "pkg/util/proc.h"

namespace util {
namespace {

constexpr int kMaxExtraReads = 3;
constexpr size_t kMountFields = 6;

// Dropping the trailing slash turns "/proc/" into "/"; otherwise the result would be "/proc" and
// the mount would be compared with itself. "/" is its own parent, so its devices are equal and the
// table has to decide.
std::string ParentOf(std::string path) {
  if (path.size() > 1 && path.back() == '/') path.pop_back();
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

bool IsPermissionError(const Status& status) {
  return status.sys_errno() == EACCES || status.sys_errno() == EPERM;
}

std::vector<std::string_view> SplitFields(std::string_view line) {
  std::vector<std::string_view> fields;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && isspace(static_cast<unsigned char>(line[i]))) ++i;
    size_t start = i;
    while (i < line.size() && !isspace(static_cast<unsigned char>(line[i]))) ++i;
    if (i > start) fields.push_back(line.substr(start, i - start));
  }
  return fields;
}

Status ParseNumber(std::string_view text) {
  int value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars stops at the first character that does not fit, so the end check is what rejects
  // "1y". A number too large for int fails through ec with the same text.
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) {
    return Status::Error(Sprintf("strconv.Atoi: parsing %q: invalid syntax", text));
  }
  return Status::OK();
}

Status StatOf(const std::string& path, bool follow, struct stat* st) {
  int rc = follow ? stat(path.c_str(), st) : lstat(path.c_str(), st);
  if (rc != 0) return Status::FromErrno(errno, Sprintf("%s %s", follow ? "stat" : "lstat", path));
  return Status::OK();
}

// The lines of `content` that are not empty.
std::vector<std::string_view> NonEmptyLines(std::string_view content) {
  std::vector<std::string_view> lines;
  while (!content.empty()) {
    size_t end = content.find('\n');
    if (end != 0) lines.push_back(content.substr(0, end));
    content = end == std::string_view::npos ? std::string_view() : content.substr(end + 1);
  }
  return lines;
}

// Decodes the octal escapes ("\040") of a mountinfo field.
std::string Unescape(std::string_view field) {
  std::string out;
  for (size_t i = 0; i < field.size(); ++i) {
    if (field[i] == '\\' && i + 3 < field.size() && field[i + 1] >= '0' && field[i + 1] <= '3' &&
        field[i + 2] >= '0' && field[i + 2] <= '7' && field[i + 3] >= '0' && field[i + 3] <= '7') {
      out.push_back(static_cast<char>((field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 +
                                      (field[i + 3] - '0')));
      i += 3;
    } else {
      out.push_back(field[i]);
    }
  }
  return out;
}

template <typename T>
bool ParseUnsigned(std::string_view text, T* out) {
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), *out);
  return !text.empty() && ec == std::errc() && end == text.data() + text.size();
}

}  // namespace

bool MountInfo::read_only() const {
  std::string_view rest(options);
  while (!rest.empty()) {
    size_t comma = rest.find(',');
    if (rest.substr(0, comma) == "ro") return true;
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return false;
}

Status ParseMountInfoLine(std::string_view line, MountInfo* out) {
  std::vector<std::string_view> fields;
  for (std::string_view rest = line; !rest.empty();) {
    size_t blank = rest.find(' ');
    fields.push_back(rest.substr(0, blank));
    if (blank == std::string_view::npos) break;
    rest.remove_prefix(blank + 1);
  }
  // Six fields, optional ones, "-", then three more.
  size_t dash = 6;
  while (dash < fields.size() && fields[dash] != "-") ++dash;
  if (fields.size() < 10 || dash + 4 != fields.size()) {
    return Errorf("malformed mountinfo line: %q", Excerpt(line));
  }
  MountInfo info;
  std::string_view dev = fields[2];
  size_t colon = dev.find(':');
  if (!ParseUnsigned(fields[0], &info.id) || !ParseUnsigned(fields[1], &info.parent_id) ||
      colon == std::string_view::npos || !ParseUnsigned(dev.substr(0, colon), &info.major) ||
      !ParseUnsigned(dev.substr(colon + 1), &info.minor)) {
    return Errorf("malformed mountinfo line: %q", Excerpt(line));
  }
  info.root = Unescape(fields[3]);
  info.mount_point = Unescape(fields[4]);
  info.options = fields[5];
  info.fs_type = Unescape(fields[dash + 1]);
  info.source = Unescape(fields[dash + 2]);
  info.super_options = fields[dash + 3];
  *out = std::move(info);
  return Status::OK();
}

Status ReadMountInfo(std::vector<MountInfo>* out, const std::string& path) {
  out->clear();
  std::string content;
  if (Status s = ReadFile(path, &content); !s.ok()) return s;
  for (std::string_view line : NonEmptyLines(content)) {
    MountInfo info;
    if (Status s = ParseMountInfoLine(line, &info); !s.ok()) return s;
    out->push_back(std::move(info));
  }
  return Status::OK();
}

bool IsCorruptedMount(const Status& test_error) {
  switch (test_error.sys_errno()) {
    case ENOTCONN:
    case ECONNABORTED:
    case ESTALE:
    case EHOSTDOWN:
    case EIO:
      return true;
    default:
      return false;
  }
}

Status MountUtil::IsLikelyNotMountPoint(const std::string& path, bool* not_mount) const {
  *not_mount = true;
  struct stat st;
  if (Status s = StatOf(path, /*follow=*/true, &st); !s.ok()) return s;
  struct stat parent;
  if (Status s = StatOf(ParentOf(path), /*follow=*/false, &parent); !s.ok()) return s;
  *not_mount = st.st_dev == parent.st_dev;
  return Status::OK();
}

Status MountUtil::IsNotMountPoint(const std::string& path, bool* not_mount) const {
  Status quick = IsLikelyNotMountPoint(path, not_mount);
  // A permission error leaves the question open, since the table may still list the path. Other
  // errors keep their errno, so a caller can hand them to IsCorruptedMount.
  if (!quick.ok() && !IsPermissionError(quick)) return quick;
  if (quick.ok() && !*not_mount) return Status::OK();
  *not_mount = true;

  char resolved_buf[PATH_MAX];
  if (realpath(path.c_str(), resolved_buf) == nullptr) {
    return Status::FromErrno(errno, Sprintf("realpath %s", path));
  }
  // The table is compared as plain text, so links and a trailing slash in the path must be gone by
  // now.
  std::string resolved = resolved_buf;
  std::vector<std::string> paths;
  if (Status s = MountPaths(&paths); !s.ok()) return s;
  for (const std::string& mounted : paths) {
    if (mounted == resolved || mounted == resolved + "\\040(deleted)") {
      *not_mount = false;
      break;
    }
  }
  return Status::OK();
}

Status MountUtil::MountPaths(std::vector<std::string>* paths) const {
  paths->clear();
  std::string content;
  if (Status s = ReadFile(mount_table_, &content); !s.ok()) return s;
  bool consistent = false;
  for (int i = 0; i < kMaxExtraReads && !consistent; ++i) {
    std::string again;
    if (Status s = ReadFile(mount_table_, &again); !s.ok()) return s;
    consistent = again == content;
    content = std::move(again);
  }
  if (!consistent) {
    return Errorf("could not get consistent content of %s after %d attempts", mount_table_,
                  kMaxExtraReads);
  }

  for (std::string_view line : NonEmptyLines(content)) {
    std::vector<std::string_view> fields = SplitFields(line);
    if (fields.size() != kMountFields) {
      return Errorf("wrong number of fields (expected %d, got %d): %s", kMountFields,
                    fields.size(), line);
    }
    for (size_t i : {4, 5}) {
      if (Status s = ParseNumber(fields[i]); !s.ok()) return s;
    }
    paths->emplace_back(fields[1]);
  }
  return Status::OK();
}

Status MountUtil::Unmount(const std::string& path) const {
  LOGGER_V_INFOF(log::MountUtil(), 4, "Unmounting %s", path);
  std::string output;
  Status run = RunCommandCombined("umount", {path}, &output);
  if (!run.ok()) {
    return Errorf("Unmount failed: %v\nUnmounting arguments: %s\nOutput: %s\n", run, path, output);
  }
  return Status::OK();
}

}  // namespace util
