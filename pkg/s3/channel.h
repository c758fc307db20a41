// Channel hands values from one task to others, as Go's channels do: a
// channel of capacity 0 hands each value over only when a receiver takes it;
// one of capacity N buffers up to N values. Receivers see the values in the
// order they were sent, then learn that the channel was closed.
#ifndef S3_CHANNEL_H_
#define S3_CHANNEL_H_

#include <algorithm>
#include <cassert>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>

namespace s3 {

template <typename T>
class Channel {
 public:
  explicit Channel(size_t capacity) : capacity_(capacity) {}
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  // Blocks until there is room (capacity 0: until a receiver has taken the
  // value). Must not be called after Close.
  void Send(T value) {
    std::unique_lock<std::mutex> lock(mu_);
    assert(!closed_);
    changed_.wait(lock, [this] { return queue_.size() < std::max<size_t>(capacity_, 1); });
    queue_.push_back(std::move(value));
    uint64_t ticket = ++sent_;
    changed_.notify_all();
    if (capacity_ == 0) changed_.wait(lock, [this, ticket] { return taken_ >= ticket; });
  }

  // Takes the next value; false once the channel is closed and drained.
  bool Receive(T* value) {
    std::unique_lock<std::mutex> lock(mu_);
    changed_.wait(lock, [this] { return !queue_.empty() || closed_; });
    if (queue_.empty()) return false;
    *value = std::move(queue_.front());
    queue_.pop_front();
    ++taken_;
    changed_.notify_all();
    return true;
  }

  void Close() {
    std::lock_guard<std::mutex> lock(mu_);
    closed_ = true;
    changed_.notify_all();
  }

 private:
  const size_t capacity_;
  std::mutex mu_;
  std::condition_variable changed_;
  std::deque<T> queue_;
  uint64_t sent_ = 0;
  uint64_t taken_ = 0;
  bool closed_ = false;
};

}  // namespace s3

#endif  // S3_CHANNEL_H_
