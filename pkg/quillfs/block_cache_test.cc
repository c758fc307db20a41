// BlockCache on a real directory, with several caches on one directory
// standing for the quillfs processes of a node: what is answered under which
// name, that bytes damaged on disk are never answered, and that users
// working at once, or killed while they do, never answer a wrong byte and
// stay within the size.
#include "pkg/quillfs/block_cache.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "test/support/temp_dir.h"

namespace quillfs {
namespace {

constexpr size_t kBlock = BlockCache::kBlockSize;
const BlockCache::Scope kScope{"http://store:7480", "bucket", "KEY", "SECRET"};

uint64_t CapacityFor(uint64_t blocks) { return blocks * kBlock + (64 << 10); }

// The content of block `index` of `key`: recognisable in every byte.
std::string BlockOf(const std::string& key, uint64_t index, size_t size = kBlock) {
  std::string out(size, '\0');
  for (size_t i = 0; i < size; ++i) {
    out[i] = static_cast<char>(key[i % key.size()] + index * 7 + i / 4096);
  }
  return out;
}

class BlockCacheTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(temp_.path().empty()); }

  std::unique_ptr<BlockCache> OpenCache(uint64_t blocks, const BlockCache::Scope& scope = kScope,
                                        std::chrono::milliseconds room_wait = BlockCache::kRoomWait) {
    std::unique_ptr<BlockCache> cache;
    util::Status status =
        BlockCache::Open(dir_, CapacityFor(blocks), std::nullopt, scope, &cache, room_wait);
    EXPECT_TRUE(status.ok()) << status.message();
    return cache;
  }
  // The whole block if cached, else "<miss>".
  static std::string Cached(BlockCache& cache, const BlockCache::Version& version,
                            uint64_t index) {
    std::string buffer(kBlock, '\0');
    const uint64_t size = std::min<uint64_t>(kBlock, version.size - index * kBlock);
    if (!cache.Get(version, index, 0, kBlock, buffer.data())) return "<miss>";
    buffer.resize(size);
    return buffer;
  }
  // Fills every block of `version` of `key`.
  static void PutAll(BlockCache& cache, const BlockCache::Version& version, const std::string& key) {
    for (uint64_t index = 0; index * kBlock < version.size; ++index) {
      std::string block = BlockOf(key, index, std::min<uint64_t>(kBlock, version.size - index * kBlock));
      cache.Put(version, index, block.data(), block.size());
    }
  }

  testsupport::TempDir temp_{"block-cache"};
  const std::string dir_ = temp_.path() + "/cache";
};

TEST_F(BlockCacheTest, AnswersOnlyTheSameVersionBlockAndScope) {
  auto cache = OpenCache(16);
  ASSERT_NE(cache, nullptr);
  const uint64_t size = 3 * kBlock + 1000;
  BlockCache::Version version = cache->VersionOf("a", "\"e1\"", size);
  PutAll(*cache, version, "a");
  EXPECT_EQ(Cached(*cache, version, 0), BlockOf("a", 0));
  EXPECT_EQ(Cached(*cache, version, 3), BlockOf("a", 3, 1000));  // the short last block
  struct Case {
    const char* label;
    BlockCache::Scope scope;
    std::string key, etag;
    uint64_t size;
  };
  const BlockCache::Scope other_endpoint{"http://other:7480", "bucket", "KEY", "SECRET"};
  const BlockCache::Scope other_bucket{"http://store:7480", "bucket2", "KEY", "SECRET"};
  const BlockCache::Scope other_key{"http://store:7480", "bucket", "KEY2", "SECRET"};
  const BlockCache::Scope other_secret{"http://store:7480", "bucket", "KEY", "SECRET2"};
  for (const Case& c : std::vector<Case>{{"changed object", kScope, "a", "\"e2\"", size},
                                         {"other size", kScope, "a", "\"e1\"", size + 1},
                                         {"other key", kScope, "b", "\"e1\"", size},
                                         // fields that would run together without lengths
                                         {"shifted key and etag", kScope, "a\"", "e1\"", size},
                                         {"other endpoint", other_endpoint, "a", "\"e1\"", size},
                                         {"other bucket", other_bucket, "a", "\"e1\"", size},
                                         {"other access key", other_key, "a", "\"e1\"", size},
                                         {"other secret", other_secret, "a", "\"e1\"", size}}) {
    auto other = OpenCache(16, c.scope);
    ASSERT_NE(other, nullptr);
    EXPECT_EQ(Cached(*other, other->VersionOf(c.key, c.etag, c.size), 0), "<miss>") << c.label;
  }
  // The same scope in another process (here another open) shares them.
  auto same = OpenCache(16);
  EXPECT_EQ(Cached(*same, same->VersionOf("a", "\"e1\"", size), 1), BlockOf("a", 1));
  // Without an ETag nothing tells a changed object apart: nothing is kept.
  BlockCache::Version unknown = cache->VersionOf("n", "", kBlock);
  std::string block = BlockOf("n", 0);
  cache->Put(unknown, 0, block.data(), block.size());
  EXPECT_EQ(Cached(*cache, unknown, 0), "<miss>");
  // A block of another size than the version's is not kept.
  BlockCache::Version small = cache->VersionOf("s", "e", kBlock);
  cache->Put(small, 0, block.data(), 1000);
  EXPECT_EQ(Cached(*cache, small, 0), "<miss>");
  // Parts of a block, cut at its end, at and across the checked pieces.
  for (auto [from, length] : std::vector<std::pair<uint64_t, size_t>>{
           {950, 100}, {0, 4096}, {4095, 2}, {100000, 50000}}) {
    std::string part(length, '\0');
    ASSERT_TRUE(cache->Get(version, 3, from, length, part.data()) == (from < 1000)) << from;
    if (from < 1000) {
      EXPECT_EQ(part.substr(0, 1000 - from), BlockOf("a", 3, 1000).substr(from)) << from;
    }
    ASSERT_TRUE(cache->Get(version, 1, from, length, part.data())) << from;
    EXPECT_EQ(part, BlockOf("a", 1).substr(from, length)) << from;
  }
  BlockCache::Stats stats = cache->stats();
  EXPECT_GT(stats.hits, 0u);
  EXPECT_EQ(stats.stored, 4u);
  EXPECT_EQ(stats.bytes_held, size);
  EXPECT_FALSE(stats.off);
}

// Blocks handed over for later faster than the disk takes them: the caller
// waits for room instead of losing them, up to the wait's bound, when the
// disk does not move (here: another process holds the index).
TEST_F(BlockCacheTest, PutLaterWaitsForRoomUpToItsBound) {
  constexpr size_t kPiece = 8 * kBlock;  // as read-ahead hands them over
  constexpr uint64_t kPieces = 2 * BlockCache::kQueueBytes / kPiece;
  std::shared_ptr<char[]> bytes(new char[kPiece]);
  std::string content = BlockOf("k", 0, kPiece);
  memcpy(bytes.get(), content.data(), kPiece);
  auto fill = [&](BlockCache& cache, const BlockCache::Version& version, uint64_t pieces) {
    for (uint64_t i = 0; i < pieces; ++i) cache.PutLater(version, i * 8, bytes, kPiece);
  };
  {
    // Twice the queue at once, on a disk that keeps up: all kept.
    auto cache = OpenCache(kPieces * 8, kScope, std::chrono::seconds(30));
    ASSERT_NE(cache, nullptr);
    BlockCache::Version version = cache->VersionOf("fast", "e", kPieces * kPiece);
    fill(*cache, version, kPieces);
    cache->WaitIdle();
    BlockCache::Stats stats = cache->stats();
    EXPECT_EQ(stats.not_kept, 0u);
    EXPECT_EQ(stats.stored, kPieces * 8);
    EXPECT_EQ(Cached(*cache, version, kPieces * 8 - 1), content.substr(7 * kBlock));
  }
  std::filesystem::remove_all(dir_);
  auto cache = OpenCache(kPieces * 8, kScope, std::chrono::milliseconds(50));
  ASSERT_NE(cache, nullptr);
  const std::string file = dir_ + "/" + CacheFile::kFileName;
  int fd = open(file.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  struct flock lock = {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  lock.l_len = 1;  // the index's lock byte
  ASSERT_EQ(fcntl(fd, F_OFD_SETLK, &lock), 0);
  BlockCache::Version version = cache->VersionOf("stalled", "e", kPieces * kPiece);
  const uint64_t fit = BlockCache::kQueueBytes / kPiece;
  fill(*cache, version, fit);
  EXPECT_EQ(cache->stats().not_kept, 0u) << "what fits waits in the queue";
  auto start = std::chrono::steady_clock::now();
  cache->PutLater(version, fit * 8, bytes, kPiece);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(50));
  EXPECT_EQ(cache->stats().not_kept, 8u);
  // Still stalled: the next finds no room and waits no more.
  start = std::chrono::steady_clock::now();
  cache->PutLater(version, (fit + 1) * 8, bytes, kPiece);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(50));
  EXPECT_EQ(cache->stats().not_kept, 16u);
  lock.l_type = F_UNLCK;
  ASSERT_EQ(fcntl(fd, F_OFD_SETLK, &lock), 0);
  close(fd);
  cache->WaitIdle();
  EXPECT_EQ(cache->stats().stored, fit * 8);
  EXPECT_EQ(Cached(*cache, version, fit * 8 - 1), content.substr(7 * kBlock));
  EXPECT_EQ(Cached(*cache, version, fit * 8), "<miss>");
}

// What a new process finds after the cache's file was damaged between runs:
// the right bytes or a miss, never others, and damaged blocks gone.
TEST_F(BlockCacheTest, DamagedBlocksAreDroppedNeverAnswered) {
  const uint64_t size = 8 * kBlock;
  const std::string path = dir_ + "/" + CacheFile::kFileName;
  struct Case {
    const char* what;
    // Damages the file; answers how many of the 8 blocks it spoiled at most.
    int (*damage)(int fd, uint64_t file_size);
  };
  const Case cases[] = {
      {"a byte of every block's data flipped",
       [](int fd, uint64_t file_size) {
         for (uint64_t at = file_size - 8 * kBlock + 777; at < file_size; at += kBlock) {
           char c;
           EXPECT_EQ(pread(fd, &c, 1, static_cast<off_t>(at)), 1);
           c = static_cast<char>(c ^ 0x20);
           EXPECT_EQ(pwrite(fd, &c, 1, static_cast<off_t>(at)), 1);
         }
         return 8;
       }},
      {"two blocks' data swapped",
       [](int fd, uint64_t file_size) {
         std::string a(kBlock, '\0'), b(kBlock, '\0');
         const off_t first = static_cast<off_t>(file_size - 8 * kBlock);
         EXPECT_EQ(pread(fd, a.data(), kBlock, first), static_cast<ssize_t>(kBlock));
         EXPECT_EQ(pread(fd, b.data(), kBlock, first + kBlock), static_cast<ssize_t>(kBlock));
         EXPECT_EQ(pwrite(fd, b.data(), kBlock, first), static_cast<ssize_t>(kBlock));
         EXPECT_EQ(pwrite(fd, a.data(), kBlock, first + kBlock), static_cast<ssize_t>(kBlock));
         return 2;
       }},
      {"the index scribbled over",
       [](int fd, uint64_t) {
         std::string junk(6000, '\x5a');
         EXPECT_EQ(pwrite(fd, junk.data(), junk.size(), 4200), 6000);
         return 8;
       }},
      {"the data truncated in a hole",
       [](int fd, uint64_t file_size) {
         // A hole reads as zeros, as after a crash before the data reached the disk.
         EXPECT_EQ(fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE,
                             static_cast<off_t>(file_size - 3 * kBlock), 3 * kBlock), 0);
         return 3;
       }},
  };
  for (const Case& c : cases) {
    std::filesystem::remove_all(dir_);
    {
      auto cache = OpenCache(8);
      ASSERT_NE(cache, nullptr);
      PutAll(*cache, cache->VersionOf("k", "e", size), "k");
      ASSERT_EQ(cache->stats().bytes_held, size);
    }
    int fd = open(path.c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    const int spoiled = c.damage(fd, std::filesystem::file_size(path));
    close(fd);
    auto cache = OpenCache(8);
    ASSERT_NE(cache, nullptr);
    BlockCache::Version version = cache->VersionOf("k", "e", size);
    int misses = 0;
    for (uint64_t index = 0; index < 8; ++index) {
      std::string got = Cached(*cache, version, index);
      if (got == "<miss>") {
        ++misses;
      } else {
        EXPECT_TRUE(got == BlockOf("k", index)) << c.what << ": wrong bytes of block " << index;
      }
    }
    EXPECT_GE(misses, 1) << c.what;
    EXPECT_LE(misses, spoiled) << c.what;
    // The damaged ones went: stored again, they are answered again.
    PutAll(*cache, version, "k");
    for (uint64_t index = 0; index < 8; ++index) {
      EXPECT_TRUE(Cached(*cache, version, index) == BlockOf("k", index)) << c.what << index;
    }
  }
}

// Users reading and filling at once with far fewer slots than blocks (slots
// are reused all the time while others read them), some of them processes
// killed and started again: no wrong byte, and the directory stays within
// its size.
TEST_F(BlockCacheTest, UsersAtOnceAndKilledNeverAnswerWrongBytes) {
  constexpr int kBlocks = 24;
  const uint64_t size = kBlocks * kBlock;
  auto work = [&](BlockCache& cache, int seed, int rounds) {
    BlockCache::Version version = cache.VersionOf("key", "e", size);
    std::string buffer(kBlock, '\0');
    int wrong = 0;
    for (int i = 0; rounds < 0 || i < rounds; ++i) {
      uint64_t index = static_cast<uint64_t>((i * 7 + seed) % kBlocks);
      uint64_t from = (i % 3 == 0) ? 5000 : 0;
      if (cache.Get(version, index, from, kBlock - from, buffer.data())) {
        if (buffer.compare(0, kBlock - from, BlockOf("key", index), from, kBlock - from) != 0) {
          wrong++;
        }
      } else {
        std::string block = BlockOf("key", index);
        cache.Put(version, index, block.data(), block.size());
      }
    }
    return wrong;
  };
  ASSERT_NE(OpenCache(6), nullptr);
  // Processes, killed now and then.
  std::vector<pid_t> children;
  auto start = [&](int seed) {
    pid_t pid = fork();
    if (pid == 0) {
      std::unique_ptr<BlockCache> cache;
      if (!BlockCache::Open(dir_, CapacityFor(6), std::nullopt, kScope, &cache).ok()) _exit(2);
      for (;;) {
        if (work(*cache, seed, 50) != 0) _exit(4);
      }
    }
    return pid;
  };
  for (int seed = 0; seed < 3; ++seed) children.push_back(start(seed));
  // And threads of two more users in this process.
  std::vector<std::unique_ptr<BlockCache>> caches;
  caches.push_back(OpenCache(6));
  caches.push_back(OpenCache(6));
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] { wrong += work(*caches[t % 2], t + 10, 400); });
  }
  for (int round = 0; round < 15; ++round) {
    usleep(static_cast<useconds_t>(5000 + (round * 7919) % 15000));
    size_t victim = static_cast<size_t>(round) % children.size();
    kill(children[victim], SIGKILL);
    int status = 0;
    waitpid(children[victim], &status, 0);
    EXPECT_TRUE(WIFSIGNALED(status)) << "a process answered wrong bytes: exit "
                                     << WEXITSTATUS(status);
    children[victim] = start(round + 20);
  }
  for (std::thread& thread : threads) thread.join();
  for (pid_t pid : children) {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
  }
  EXPECT_EQ(wrong, 0);
  caches.clear();
  auto after = OpenCache(6);
  ASSERT_NE(after, nullptr);
  EXPECT_EQ(work(*after, 99, 200), 0);
  EXPECT_LE(after->stats().bytes_held, 6 * kBlock);
  uint64_t on_disk = 0;
  for (const auto& item : std::filesystem::directory_iterator(dir_)) {
    struct stat st;
    ASSERT_EQ(stat(item.path().c_str(), &st), 0);
    on_disk += static_cast<uint64_t>(st.st_blocks) * 512;
  }
  EXPECT_LE(on_disk, CapacityFor(6) + 8192);  // + the lock file's block
}

}  // namespace
}  // namespace quillfs
