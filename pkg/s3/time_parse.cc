#include "pkg/s3/time_parse.h"

#include <ctime>

namespace s3 {
namespace {

// Times the clock cannot hold (before 1678 or after 2262 with nanosecond
// ticks) are refused rather than overflowed.
bool FromUtc(std::tm* tm, Clock::time_point* out) {
  using std::chrono::seconds;
  constexpr auto kLimit = std::chrono::duration_cast<seconds>(Clock::duration::max()).count() - 2;
  std::time_t t = timegm(tm);
  if (t > kLimit || t < -kLimit) return false;
  *out = Clock::from_time_t(t);
  return true;
}

}  // namespace

Clock::time_point ParseIsoTime(const std::string& text) {
  std::tm tm{};
  const char* end = strptime(text.c_str(), "%Y-%m-%dT%H:%M:%S", &tm);
  Clock::time_point point;
  if (end == nullptr || !FromUtc(&tm, &point)) return Clock::time_point();
  if (*end == '.') {
    ++end;
    long micros = 0;
    int digits = 0;
    for (; *end >= '0' && *end <= '9'; ++end, ++digits) {
      if (digits < 6) micros = micros * 10 + (*end - '0');
    }
    for (; digits < 6; ++digits) micros *= 10;
    point += std::chrono::microseconds(micros);
  }
  return point;
}

Clock::time_point ParseHttpTime(const std::string& text) {
  std::tm tm{};
  Clock::time_point point;
  if (strptime(text.c_str(), "%a, %d %b %Y %H:%M:%S", &tm) == nullptr || !FromUtc(&tm, &point)) {
    return Clock::time_point();
  }
  return point;
}

}  // namespace s3
