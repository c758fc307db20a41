#include "pkg/quillfs/posix_meta.h"

#include <sys/stat.h>

#include <charconv>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <string>

namespace quillfs {
namespace {

constexpr char kMode[] = "mode";
constexpr char kUid[] = "uid";
constexpr char kGid[] = "gid";
constexpr char kMtime[] = "mtime";
constexpr char kAtime[] = "atime";
constexpr char kCtime[] = "ctime";
constexpr char kRdev[] = "rdev";

// For an unsigned target std::from_chars takes no sign, blank or 0x prefix, and the end check
// refuses leftovers: "1e9" stops at the "e". A number above `max` has already been written to
// `*out` when false is returned.
bool ParseDecimal(std::string_view text, uint64_t max, uint64_t* out) {
  if (text.empty()) return false;
  auto [end, err] = std::from_chars(text.data(), text.data() + text.size(), *out, 10);
  return err == std::errc() && end == text.data() + text.size() && *out <= max;
}

// `max` must fit in T, or the cast would cut off high bits.
template <typename T>
std::optional<T> Number(const Metadata& metadata, const char* name, uint64_t max) {
  auto it = metadata.find(name);
  uint64_t value = 0;
  if (it == metadata.end() || !ParseDecimal(it->second, max, &value)) return std::nullopt;
  return static_cast<T>(value);
}

std::optional<Clock::time_point> Time(const Metadata& metadata, const char* name);

// "SECONDS", or "SECONDS.NANOSECONDS" when there is a fraction.
std::string EpochText(Clock::time_point time) {
  int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(time.time_since_epoch()).count();
  const char* sign = ns < 0 ? "-" : "";
  uint64_t magnitude = ns < 0 ? -static_cast<uint64_t>(ns) : static_cast<uint64_t>(ns);
  uint64_t seconds = magnitude / 1'000'000'000;
  uint64_t nanos = magnitude % 1'000'000'000;
  char text[48];
  if (nanos == 0) {
    std::snprintf(text, sizeof text, "%s%llu", sign, static_cast<unsigned long long>(seconds));
  } else {
    std::snprintf(text, sizeof text, "%s%llu.%09llu", sign,
                  static_cast<unsigned long long>(seconds), static_cast<unsigned long long>(nanos));
  }
  return text;
}

}  // namespace

bool ParseEpochTime(std::string_view text, Clock::time_point* out) {
  // The sign comes off first because the whole part of "-0.5" is 0, which cannot carry it.
  bool negative = !text.empty() && text.front() == '-';
  if (negative) text.remove_prefix(1);
  size_t dot = text.find('.');
  std::string_view whole = text.substr(0, dot);
  std::string_view fraction = dot == std::string_view::npos ? "" : text.substr(dot + 1);
  // Within the range of nanoseconds since the epoch in 64 bits.
  constexpr uint64_t kMaxSeconds = 9'000'000'000;
  uint64_t seconds = 0;
  uint64_t nanos = 0;
  if (!ParseDecimal(whole, kMaxSeconds, &seconds)) return false;
  if (dot != std::string_view::npos) {
    if (fraction.empty() || fraction.size() > 9 || !ParseDecimal(fraction, 999'999'999, &nanos)) {
      return false;
    }
    // Scales the digits to nanoseconds: for ".25" nanos is 25, and seven rounds make it 250000000.
    for (size_t digits = fraction.size(); digits < 9; ++digits) nanos *= 10;
  }
  auto since_epoch = std::chrono::seconds(seconds) + std::chrono::nanoseconds(nanos);
  auto duration = std::chrono::duration_cast<Clock::duration>(since_epoch);
  *out = Clock::time_point(negative ? -duration : duration);
  return true;
}

PosixMeta ParsePosixMeta(const Metadata& metadata) {
  PosixMeta meta;
  meta.mode = Number<mode_t>(metadata, kMode, 0177777);
  // (id_t)-1 means "unchanged" to the kernel: never an id.
  meta.uid = Number<uid_t>(metadata, kUid, std::numeric_limits<uid_t>::max() - 1);
  meta.gid = Number<gid_t>(metadata, kGid, std::numeric_limits<gid_t>::max() - 1);
  meta.mtime = Time(metadata, kMtime);
  meta.atime = Time(metadata, kAtime);
  meta.ctime = Time(metadata, kCtime);
  meta.rdev = Number<dev_t>(metadata, kRdev, std::numeric_limits<dev_t>::max());
  return meta;
}

namespace {

std::optional<Clock::time_point> Time(const Metadata& metadata, const char* name) {
  auto it = metadata.find(name);
  Clock::time_point time;
  if (it == metadata.end() || !ParseEpochTime(it->second, &time)) return std::nullopt;
  return time;
}

}  // namespace

void StorePosixMeta(const PosixMeta& meta, Metadata* metadata) {
  if (meta.mode.has_value()) (*metadata)[kMode] = std::to_string(*meta.mode);
  if (meta.uid.has_value()) (*metadata)[kUid] = std::to_string(*meta.uid);
  if (meta.gid.has_value()) (*metadata)[kGid] = std::to_string(*meta.gid);
  if (meta.mtime.has_value()) (*metadata)[kMtime] = EpochText(*meta.mtime);
  if (meta.atime.has_value()) (*metadata)[kAtime] = EpochText(*meta.atime);
  if (meta.ctime.has_value()) (*metadata)[kCtime] = EpochText(*meta.ctime);
  if (meta.rdev.has_value()) (*metadata)[kRdev] = std::to_string(*meta.rdev);
}

}  // namespace quillfs
