#include "pkg/s3/channel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace s3 {
namespace {

// A sender on an unbuffered channel is released only by a receiver taking
// its value; on a channel of capacity 1 it may run one value ahead.
TEST(ChannelTest, SendersRunAtMostCapacityAhead) {
  for (size_t capacity : {0u, 1u}) {
    Channel<int> channel(capacity);
    std::atomic<int> sent{0};
    std::thread sender([&] {
      for (int i = 0; i < 3; ++i) {
        channel.Send(i);
        ++sent;
      }
      channel.Close();
    });
    // Without a receiver the sender gets stuck after `capacity` values
    // (the capacity-0 sender still waits inside its first Send).
    while (sent.load() < static_cast<int>(capacity)) std::this_thread::yield();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(sent.load(), static_cast<int>(capacity)) << capacity;
    std::vector<int> got;
    int value;
    while (channel.Receive(&value)) got.push_back(value);
    sender.join();
    EXPECT_EQ(got, (std::vector<int>{0, 1, 2}));
    EXPECT_EQ(sent.load(), 3);
  }
}

TEST(ChannelTest, ManyReceiversSeeEachValueOnce) {
  Channel<int> channel(0);
  std::atomic<long> sum{0};
  std::atomic<int> count{0};
  std::vector<std::thread> receivers;
  for (int r = 0; r < 8; ++r) {
    receivers.emplace_back([&] {
      int value;
      while (channel.Receive(&value)) {
        sum += value;
        ++count;
      }
    });
  }
  for (int i = 1; i <= 1000; ++i) channel.Send(i);
  channel.Close();
  for (std::thread& t : receivers) t.join();
  EXPECT_EQ(count.load(), 1000);
  EXPECT_EQ(sum.load(), 500500);
}

}  // namespace
}  // namespace s3
