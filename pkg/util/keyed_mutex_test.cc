/*
 * Checks KeyedMutex from several threads: calls that share a name must wait for each other, while
 * calls on other names go straight through. Short sleeps give a wrong overlap time to show itself.
 */
#include "pkg/util/keyed_mutex.h"

#include <atomic>
#include <future>
#include <thread>

#include "gtest/gtest.h"

namespace util {
namespace {

using std::chrono::milliseconds;

TEST(KeyedMutexTest, SharedNameWaitsOthersRun) {
  KeyedMutex locks;
  KeyedMutex::Guard first;
  ASSERT_TRUE(locks.LockUntil({"path:/a", "volume:v"}, Deadline::Never(), &first));

  KeyedMutex::Guard other;
  // None of these names is held, so LockUntil never starts to wait and the 1 ms deadline plays no
  // part.
  EXPECT_TRUE(locks.LockUntil({"path:/b", "volume:w"}, Deadline::In(milliseconds(1)), &other))
      << "names not held are taken at once";
  KeyedMutex::Guard same;
  EXPECT_FALSE(locks.LockUntil({"volume:v"}, Deadline::In(milliseconds(20)), &same))
      << "a held name is not taken before the deadline";

  std::atomic<bool> taken{false};
  auto waiter = std::async(std::launch::async, [&] {
    KeyedMutex::Guard g;
    // Only "volume:v" is taken; one shared name is enough to hold back the whole call, "path:/c"
    // included.
    bool ok = locks.LockUntil({"volume:v", "path:/c"}, Deadline::Never(), &g);
    taken = ok;
    return ok;
  });
  std::this_thread::sleep_for(milliseconds(20));
  EXPECT_FALSE(taken) << "waits while the name is held";
  first = KeyedMutex::Guard();  // let go
  EXPECT_TRUE(waiter.get());
}

TEST(KeyedMutexTest, ManyCallsOnOneNameRunOneAtATime) {
  KeyedMutex locks;
  std::atomic<int> inside{0}, most{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      KeyedMutex::Guard g;
      ASSERT_TRUE(locks.LockUntil({"path:/x"}, Deadline::Never(), &g));
      int now = ++inside;
      most = std::max(most.load(), now);
      // Staying inside for a while lets the other threads arrive; if two could hold the name at
      // once, the count would pass 1.
      std::this_thread::sleep_for(milliseconds(2));
      --inside;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(most.load(), 1);
}

}  // namespace
}  // namespace util
