// The point in time by which a call's caller stops waiting for its answer.
// Work done on behalf of a call checks it so that nothing goes on once the
// answer can no longer reach anyone; a call without a deadline has Never().
#ifndef UTIL_DEADLINE_H_
#define UTIL_DEADLINE_H_

#include <algorithm>
#include <chrono>

namespace util {

class Deadline {
 public:
  using Clock = std::chrono::system_clock;

  static Deadline Never() { return Deadline(Clock::time_point::max()); }
  static Deadline At(Clock::time_point when) { return Deadline(when); }
  static Deadline In(Clock::duration after) { return Deadline(Clock::now() + after); }

  bool never() const { return when_ == Clock::time_point::max(); }
  bool expired() const { return !never() && Clock::now() >= when_; }
  Clock::time_point when() const { return when_; }
  // The time left, never negative; `cap` for a deadline further away (or
  // none).
  std::chrono::milliseconds Remaining(std::chrono::milliseconds cap) const {
    if (never()) return cap;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(when_ - Clock::now());
    return std::clamp(left, std::chrono::milliseconds(0), cap);
  }
  // The earlier of the two.
  Deadline Min(Deadline other) const { return Deadline(std::min(when_, other.when_)); }

 private:
  explicit Deadline(Clock::time_point when) : when_(when) {}
  Clock::time_point when_;
};

}  // namespace util

#endif  // UTIL_DEADLINE_H_
