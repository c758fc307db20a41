#include "pkg/quillfs/upload_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>


namespace quillfs {
namespace {

using namespace std::chrono_literals;

UploadQueue::Limits Fast() {
  UploadQueue::Limits limits;
  limits.workers = 4;
  limits.hold = 0ms;
  limits.first_retry = 5ms;
  limits.max_retry = 20ms;
  return limits;
}

TEST(UploadQueueTest, FailedJobsAreTriedAgainUntilTheySucceed) {
  UploadQueue queue(Fast());
  std::atomic<int> runs{0};
  queue.Add(10, [&] {
    return ++runs < 4 ? util::Status::Error("store down") : util::Status::OK();
  });
  EXPECT_TRUE(queue.Drain());
  EXPECT_EQ(runs, 4);
  UploadQueue::Stats stats = queue.stats();
  EXPECT_EQ(stats.failures, 3u);
  EXPECT_EQ(stats.files, 0u);
  EXPECT_EQ(stats.bytes, 0u);
}

TEST(UploadQueueTest, DrainGivesUpAtItsDeadlineAndKeepsTheJob) {
  UploadQueue queue(Fast());
  std::atomic<bool> down{true};
  std::atomic<int> runs{0};
  queue.Add(7, [&] {
    ++runs;
    return down ? util::Status::Error("store down") : util::Status::OK();
  });
  EXPECT_FALSE(queue.Drain(UploadQueue::Clock::now() + 100ms));
  EXPECT_GT(runs, 1);
  EXPECT_EQ(queue.stats().files, 1u);
  EXPECT_EQ(queue.stats().bytes, 7u);
  down = false;
  EXPECT_TRUE(queue.Drain());
}

TEST(UploadQueueTest, ASuccessSendsTheJobsWaitingForARetryAtOnce) {
  UploadQueue::Limits limits = Fast();
  limits.workers = 1;
  limits.first_retry = limits.max_retry = 1h;
  UploadQueue queue(limits);
  std::atomic<bool> down{true};
  queue.Add(1, [&] { return down ? util::Status::Error("down") : util::Status::OK(); });
  while (queue.stats().failures == 0) std::this_thread::sleep_for(1ms);
  down = false;
  queue.Add(1, [] { return util::Status::OK(); });
  EXPECT_TRUE(queue.Drain(UploadQueue::Clock::now() + 10s));
}

TEST(UploadQueueTest, LargeFilesGoUpFewAtATime) {
  UploadQueue::Limits limits = Fast();
  limits.max_running_bytes = 100;
  UploadQueue queue(limits);
  std::atomic<int> running{0}, most{0};
  auto job = [&] {
    int now = ++running;
    for (int seen = most; now > seen && !most.compare_exchange_weak(seen, now);) {
    }
    std::this_thread::sleep_for(20ms);
    --running;
    return util::Status::OK();
  };
  for (int i = 0; i < 4; ++i) queue.Add(60, job);
  EXPECT_TRUE(queue.Drain());
  EXPECT_EQ(most, 1);
  most = 0;
  for (int i = 0; i < 4; ++i) queue.Add(10, job);
  EXPECT_TRUE(queue.Drain());
  EXPECT_EQ(most, 4);
}

TEST(UploadQueueTest, AddWaitsWhileTheQueueIsFull) {
  UploadQueue::Limits limits = Fast();
  limits.max_files = 2;
  limits.max_bytes = 100;
  UploadQueue queue(limits);
  std::atomic<bool> open{false};
  auto blocked = [&] {
    while (!open) std::this_thread::sleep_for(1ms);
    return util::Status::OK();
  };
  struct Case {
    const char* what;
    uint64_t first, second, third;
  };
  // A third file beyond the count, and a second beyond the bytes; one
  // file alone may pass the bytes.
  for (const Case& c : {Case{"files", 1, 1, 1}, Case{"bytes", 200, 1, 0}}) {
    SCOPED_TRACE(c.what);
    open = false;
    queue.Add(c.first, blocked);
    if (c.third > 0) queue.Add(c.second, blocked);
    std::atomic<bool> added{false};
    std::thread adder([&] {
      queue.Add(c.third > 0 ? c.third : c.second, [] { return util::Status::OK(); });
      added = true;
    });
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(added);
    open = true;
    adder.join();
    EXPECT_TRUE(queue.Drain());
  }
}

}  // namespace
}  // namespace quillfs
