// ReadCache on a real directory: what is answered under which name, which
// block goes when it is full, and that concurrent use never answers bytes
// of another block.
#include "pkg/quillfs/read_cache.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "test/support/temp_dir.h"

namespace quillfs {
namespace {

constexpr size_t kBlock = ReadCache::kBlockSize;

// The content of block `index` of `key`: recognisable in every byte.
std::string BlockOf(const std::string& key, uint64_t index, size_t size = kBlock) {
  std::string out(size, '\0');
  for (size_t i = 0; i < size; ++i) {
    out[i] = static_cast<char>(key[i % key.size()] + index * 7 + i / 4096);
  }
  return out;
}

class ReadCacheTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(dir_.empty()); }

  std::unique_ptr<ReadCache> OpenCache(uint64_t blocks) {
    std::unique_ptr<ReadCache> cache;
    util::Status status = ReadCache::Open(dir_, blocks * kBlock, &cache);
    EXPECT_TRUE(status.ok()) << status.message();
    return cache;
  }
  // The block's bytes if cached, else "<miss>".
  static std::string Cached(ReadCache& cache, const std::string& key, const std::string& etag,
                            uint64_t index) {
    std::string buffer(kBlock, '\0');
    size_t size = 0;
    if (!cache.Get(key, etag, index, 0, kBlock, buffer.data(), &size)) return "<miss>";
    buffer.resize(size);
    return buffer;
  }

  testsupport::TempDir temp_{"read-cache"};
  const std::string& dir_ = temp_.path();
};

TEST_F(ReadCacheTest, AnswersOnlyTheSameKeyEtagAndIndex) {
  auto cache = OpenCache(8);
  ASSERT_NE(cache, nullptr);
  std::string block = BlockOf("a", 0);
  cache->Put("a", "\"e1\"", 0, block.data(), block.size());
  EXPECT_EQ(Cached(*cache, "a", "\"e1\"", 0), block);
  struct Case {
    const char* label;
    std::string key, etag;
    uint64_t index;
  };
  for (const Case& c : std::vector<Case>{{"changed object", "a", "\"e2\"", 0},
                                         {"other key", "b", "\"e1\"", 0},
                                         {"other block", "a", "\"e1\"", 1},
                                         // names that would run together without lengths
                                         {"shifted key and etag", "a\"", "e1\"", 0}}) {
    EXPECT_EQ(Cached(*cache, c.key, c.etag, c.index), "<miss>") << c.label;
  }
  // Without an ETag nothing tells a changed object apart: nothing is kept.
  cache->Put("n", "", 0, block.data(), block.size());
  EXPECT_EQ(Cached(*cache, "n", "", 0), "<miss>");
  // The object's last block may be short.
  std::string tail = BlockOf("a", 3, 1000);
  cache->Put("a", "\"e1\"", 3, tail.data(), tail.size());
  EXPECT_EQ(Cached(*cache, "a", "\"e1\"", 3), tail);
  // A part of a block, cut at the block's end.
  char part[100];
  size_t size = 0;
  ASSERT_TRUE(cache->Get("a", "\"e1\"", 3, 950, sizeof part, part, &size));
  EXPECT_EQ(size, 1000u);
  EXPECT_EQ(std::string(part, 50), tail.substr(950));
}

TEST_F(ReadCacheTest, TheLeastRecentlyUsedBlockMakesRoom) {
  auto cache = OpenCache(3);
  ASSERT_NE(cache, nullptr);
  for (uint64_t index : {0, 1, 2}) {
    std::string block = BlockOf("k", index);
    cache->Put("k", "e", index, block.data(), block.size());
  }
  EXPECT_EQ(Cached(*cache, "k", "e", 0), BlockOf("k", 0));  // 0 is now the most recent
  std::string block = BlockOf("k", 3);
  cache->Put("k", "e", 3, block.data(), block.size());
  EXPECT_EQ(Cached(*cache, "k", "e", 1), "<miss>");
  for (uint64_t index : {0, 2, 3}) {
    EXPECT_EQ(Cached(*cache, "k", "e", index), BlockOf("k", index)) << index;
  }
}

TEST_F(ReadCacheTest, LeavesNoFileAndRefusesWhatCannotWork) {
  {
    auto cache = OpenCache(2);
    ASSERT_NE(cache, nullptr);
    std::string block = BlockOf("k", 0);
    cache->Put("k", "e", 0, block.data(), block.size());
    EXPECT_TRUE(std::filesystem::is_empty(dir_));  // its file has no name
  }
  std::unique_ptr<ReadCache> cache;
  util::Status status = ReadCache::Open(dir_ + "/missing", 4 * kBlock, &cache);
  EXPECT_FALSE(status.ok());
  EXPECT_NE(status.message().find(dir_ + "/missing"), std::string::npos) << status.message();
  EXPECT_FALSE(ReadCache::Open(dir_, kBlock - 1, &cache).ok());
}

TEST_F(ReadCacheTest, ConcurrentUseAnswersOnlyTheRightBytes) {
  // Few slots for many blocks: slots are reused all the time while others
  // read them.
  auto cache = OpenCache(4);
  ASSERT_NE(cache, nullptr);
  std::vector<std::thread> threads;
  std::atomic<int> wrong{0};
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      std::string buffer(kBlock, '\0');
      for (int i = 0; i < 300; ++i) {
        uint64_t index = static_cast<uint64_t>((i * 7 + t) % 16);
        size_t size = 0;
        if (cache->Get("key", "e", index, 0, kBlock, buffer.data(), &size)) {
          if (std::string(buffer.data(), size) != BlockOf("key", index)) wrong++;
        } else {
          std::string block = BlockOf("key", index);
          cache->Put("key", "e", index, block.data(), block.size());
        }
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(wrong, 0);
}

}  // namespace
}  // namespace quillfs
