#include "pkg/quillfs/upload_queue.h"

#include <algorithm>

#include "pkg/util/log.h"

namespace quillfs {

UploadQueue::UploadQueue(const Limits& limits) : limits_(limits) {
  for (int i = 0; i < limits_.workers; ++i) workers_.emplace_back([this] { Work(); });
}

UploadQueue::~UploadQueue() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopping_ = true;
  }
  changed_.notify_all();
  for (std::thread& worker : workers_) worker.join();
}

void UploadQueue::Add(uint64_t bytes, Job job, bool wait_for_room) {
  std::unique_lock<std::mutex> lock(mu_);
  changed_.wait(lock, [&] {
    return !wait_for_room || stopping_ || files_ == 0 ||
           (files_ < limits_.max_files && bytes_ + bytes <= limits_.max_bytes);
  });
  files_++;
  bytes_ += bytes;
  waiting_.emplace(Clock::now() + limits_.hold, Entry{bytes, std::move(job)});
  changed_.notify_all();
}

bool UploadQueue::Drain(Clock::time_point deadline) {
  std::unique_lock<std::mutex> lock(mu_);
  if (files_ > 0) {
    INFOF("waiting for %d closed files (%d bytes) to reach the store", files_, bytes_);
  }
  return changed_.wait_until(lock, deadline, [&] { return files_ == 0; });
}

UploadQueue::Stats UploadQueue::stats() {
  std::lock_guard<std::mutex> lock(mu_);
  return Stats{files_, bytes_, failures_};
}

UploadQueue::Clock::duration UploadQueue::RetryDelay(int failures) const {
  Clock::duration delay = limits_.first_retry;
  for (int i = 1; i < failures && delay < limits_.max_retry; ++i) delay *= 2;
  return std::min(delay, limits_.max_retry);
}

void UploadQueue::Work() {
  std::unique_lock<std::mutex> lock(mu_);
  for (;;) {
    if (stopping_) return;
    if (waiting_.empty()) {
      changed_.wait(lock);
      continue;
    }
    auto next = waiting_.begin();
    if (next->first > Clock::now()) {
      // A copy: while this worker waits, another may run and erase `next`.
      const Clock::time_point when = next->first;
      changed_.wait_until(lock, when);
      continue;
    }
    if (running_bytes_ > 0 && running_bytes_ + next->second.bytes > limits_.max_running_bytes) {
      changed_.wait(lock);
      continue;
    }
    Entry entry = std::move(next->second);
    waiting_.erase(next);
    running_bytes_ += entry.bytes;
    lock.unlock();
    util::Status status = entry.job();
    lock.lock();
    running_bytes_ -= entry.bytes;
    changed_.notify_all();
    lock.unlock();
    if (!status.ok()) {
      Clock::duration delay = RetryDelay(entry.failures + 1);
      WARNINGF("%v; trying again in %d ms (try %d)", status,
               std::chrono::duration_cast<std::chrono::milliseconds>(delay).count(),
               entry.failures + 1);
      lock.lock();
      entry.failures++;
      failures_++;
      waiting_.emplace(Clock::now() + delay, std::move(entry));
      continue;
    }
    lock.lock();
    files_--;
    bytes_ -= entry.bytes;
    // The store answers again: what waits for a retry goes now.
    std::vector<Entry> retried;
    for (auto it = waiting_.begin(); it != waiting_.end();) {
      if (it->second.failures > 0) {
        retried.push_back(std::move(it->second));
        it = waiting_.erase(it);
      } else {
        ++it;
      }
    }
    const Clock::time_point now = Clock::now();
    for (Entry& again : retried) waiting_.emplace(now, std::move(again));
    changed_.notify_all();
  }
}

}  // namespace quillfs
