// UploadQueue uploads closed files in the background (--write-back): jobs
// run on worker threads of its own, several at once, each some time after
// it was added (so that what follows a close, a chmod or utimens of the
// file, travels with its upload). A job that fails is logged, counted and
// run again after a delay that doubles up to a limit, for as long as it
// takes; when any job succeeds, the others waiting for a retry go at once
// (the store answers again). A job leaves the queue only when it answers
// OK: the file is in the store, or there is nothing of it left to upload.
//
// Small files go up many at once (a round trip each), large ones a few at a
// time (their bytes in flight are bounded).
//
// Add waits while the queue is full (in files or bytes), so that a writer
// faster than the store is held at its closes instead of filling the node.
// Drain waits until every job has left: what must happen before the
// process may end, since the data lives only here.
//
// Thread-safe. Jobs must not call back into the queue.
#ifndef QUILLFS_UPLOAD_QUEUE_H_
#define QUILLFS_UPLOAD_QUEUE_H_

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "pkg/util/status.h"

namespace quillfs {

class UploadQueue {
 public:
  using Clock = std::chrono::steady_clock;
  struct Limits {
    int workers = 16;
    size_t max_files = 512;       // waiting at once; Add waits beyond
    uint64_t max_bytes = 64ull << 20;  // likewise (one file may pass it alone)
    // Of the files being uploaded (each holds a copy while its request is
    // under way): a job waits while it would pass this, unless it is alone.
    uint64_t max_running_bytes = 32ull << 20;
    Clock::duration hold = std::chrono::milliseconds(20);  // before the first run
    Clock::duration first_retry = std::chrono::milliseconds(500);
    Clock::duration max_retry = std::chrono::seconds(30);
  };
  // A job uploads one file; its error says which (it is logged).
  using Job = std::function<util::Status()>;
  struct Stats {
    size_t files = 0;     // waiting or running
    uint64_t bytes = 0;   // of those
    uint64_t failures = 0;  // failed runs so far
  };

  explicit UploadQueue(const Limits& limits);
  // Joins the workers; jobs still waiting are not run (Drain first).
  ~UploadQueue();
  UploadQueue(const UploadQueue&) = delete;
  UploadQueue& operator=(const UploadQueue&) = delete;

  // Queues a job for a file of `bytes` bytes; first waits for room unless
  // told not to.
  void Add(uint64_t bytes, Job job, bool wait_for_room = true);
  // Waits until the queue is empty, or until `deadline`: false then, with
  // jobs left.
  bool Drain(Clock::time_point deadline = Clock::time_point::max());
  Stats stats();

 private:
  struct Entry {
    uint64_t bytes = 0;
    Job job;
    int failures = 0;
  };
  void Work();
  Clock::duration RetryDelay(int failures) const;

  const Limits limits_;
  std::mutex mu_;
  std::condition_variable changed_;
  // Waiting jobs by the time they may run (insertion order among equals).
  std::multimap<Clock::time_point, Entry> waiting_;
  size_t files_ = 0;  // waiting or running
  uint64_t bytes_ = 0;
  uint64_t running_bytes_ = 0;
  uint64_t failures_ = 0;
  bool stopping_ = false;
  std::vector<std::thread> workers_;
};

}  // namespace quillfs

#endif  // QUILLFS_UPLOAD_QUEUE_H_
