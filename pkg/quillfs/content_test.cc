/*
 * Checks that Content yields the same bytes whether they sit in memory or in a temporary file, and
 * that MemoryBudget counts what is held. The limit picks the place: 1 MiB keeps these short
 * strings in memory, 0 sends them to a file. Offsets are absolute positions in the file, so taking
 * bytes off the front moves start() and leaves later offsets valid. The budget test uses a second
 * thread to show when a reservation blocks.
 */
#include "pkg/quillfs/content.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <future>

namespace quillfs {
namespace {

class ContentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_fd_ = open(::testing::TempDir().c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(dir_fd_, 0);
  }
  void TearDown() override { close(dir_fd_); }

  // Starts at start() rather than 0, so it also works after TakeFront. Cutting the string to the
  // count read makes a short read show up as a mismatch.
  static std::string ReadAll(const Content& content) {
    std::string out(content.end() - content.start(), '?');
    size_t read = 0;
    EXPECT_TRUE(content.Read(content.start(), out.size(), out.data(), &read).ok());
    out.resize(read);
    return out;
  }

  int dir_fd_ = -1;
};

TEST_F(ContentTest, WritesGapsAndResizes) {
  // The same steps in memory and in a temporary file give the same bytes.
  for (uint64_t limit : {uint64_t{1} << 20, uint64_t{0}}) {
    MemoryBudget budget(limit);
    Content content(&budget, dir_fd_);
    ASSERT_TRUE(content.Write(0, "hello").ok());
    ASSERT_TRUE(content.Write(8, "world").ok());
    // The length is given because the gap is filled with NUL bytes, which would end a plain
    // literal: 5 + 3 + 5 = 13.
    EXPECT_EQ(ReadAll(content), std::string("hello\0\0\0world", 13));
    ASSERT_TRUE(content.Write(2, "LL").ok());
    ASSERT_TRUE(content.Resize(4).ok());
    EXPECT_EQ(ReadAll(content), "heLL");
    ASSERT_TRUE(content.Resize(6).ok());
    EXPECT_EQ(ReadAll(content), std::string("heLL\0\0", 6));
    EXPECT_EQ(content.in_memory(), limit > 0);
    EXPECT_EQ(budget.used(), limit > 0 ? 6u : 0u);
  }
}

TEST_F(ContentTest, SpillsWhenTheBudgetIsSpent) {
  MemoryBudget budget(10);
  Content first(&budget, dir_fd_);
  Content second(&budget, dir_fd_);
  ASSERT_TRUE(first.Write(0, "12345678").ok());
  EXPECT_TRUE(first.in_memory());
  ASSERT_TRUE(second.Write(0, "abcdef").ok());  // 8 + 6 > 10
  EXPECT_FALSE(second.in_memory());
  EXPECT_EQ(ReadAll(second), "abcdef");
  ASSERT_TRUE(first.Write(8, "9").ok());
  EXPECT_TRUE(first.in_memory());
  // Growing by one byte costs one more, 8 + 1 = 9; the spilled second content has no share.
  EXPECT_EQ(budget.used(), 9u);
  ASSERT_TRUE(first.Write(9, "0X").ok());  // 11 > 10: the first one moves out too
  EXPECT_FALSE(first.in_memory());
  EXPECT_EQ(ReadAll(first), "1234567890X");
  EXPECT_EQ(budget.used(), 0u);
}

TEST_F(ContentTest, TakeFrontHandsOutAndKeepsTheRest) {
  for (uint64_t limit : {uint64_t{1} << 20, uint64_t{0}}) {
    MemoryBudget budget(limit);
    Content content(&budget, dir_fd_);
    ASSERT_TRUE(content.Write(0, "abcdefgh").ok());
    std::string part;
    ASSERT_TRUE(content.TakeFront(3, &part).ok());
    EXPECT_EQ(part, "abc");
    EXPECT_EQ(content.start(), 3u);
    EXPECT_EQ(ReadAll(content), "defgh");
    // Offset 8 is still the end although three bytes left the front, and 10 - 3 = 7 bytes remain
    // to be taken.
    ASSERT_TRUE(content.Write(8, "ij").ok());
    ASSERT_TRUE(content.TakeFront(7, &part).ok());
    EXPECT_EQ(part, "defghij");
    EXPECT_EQ(content.start(), content.end());
    EXPECT_EQ(budget.used(), 0u);
  }
}

TEST(MemoryBudgetTest, UploadsWaitForRoomWhileOthersAreUnderWay) {
  MemoryBudget budget(10);
  // Nothing else on its way: an upload goes ahead even beyond the limit.
  budget.ReserveUpload(12);
  EXPECT_EQ(budget.used(), 12u);
  auto second = std::async(std::launch::async, [&] { budget.ReserveUpload(4); });
  // 12 + 4 exceeds 10 while the first upload is counted, so the thread must still be blocked here.
  EXPECT_EQ(second.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
  budget.ReleaseUpload(12);
  second.get();
  EXPECT_EQ(budget.used(), 4u);
  // Within the limit, uploads need not wait for each other.
  budget.ReserveUpload(6);
  EXPECT_EQ(budget.used(), 10u);
  budget.ReleaseUpload(6);
  budget.ReleaseUpload(4);
  EXPECT_EQ(budget.used(), 0u);
}

}  // namespace
}  // namespace quillfs
