// The node cache through real mounts of the Ceph gateway: several quillfs
// processes sharing one cache directory, one after the other and at once.
// A changed object is never answered from the cache, whatever the cache
// holds; damage to the cache between runs, processes killed while they read
// and a disk that fails never give a wrong byte; the directory stays within
// its size; and what one mount read, the next needs no GET of data for.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "test/quillfs/quillfs_mount.h"
#include "test/support/fault_proxy.h"
#include "test/support/s3_servers.h"

namespace quillfs_test {
namespace {

constexpr char kCacheFile[] = "quillfs-cache-v1";

// The file's content, or "<error N>".
std::string ReadAll(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return "<error " + std::to_string(errno) + ">";
  std::string out;
  char buffer[1 << 16];
  for (;;) {
    ssize_t n = read(fd, buffer, sizeof buffer);
    if (n < 0) {
      out = "<error " + std::to_string(errno) + ">";
      break;
    }
    if (n == 0) break;
    out.append(buffer, static_cast<size_t>(n));
  }
  close(fd);
  return out;
}

// `size` bytes at `offset` read with O_DIRECT (past the page cache, as
// databases and fio read), in one read; "<error N>" on failure.
std::string ReadDirect(const std::string& path, uint64_t offset, size_t size) {
  int fd = open(path.c_str(), O_RDONLY | O_DIRECT | O_CLOEXEC);
  if (fd < 0) return "<error " + std::to_string(errno) + ">";
  void* buffer = nullptr;
  if (posix_memalign(&buffer, 4096, size) != 0) abort();
  ssize_t n = pread(fd, buffer, size, static_cast<off_t>(offset));
  std::string out = n < 0 ? "<error " + std::to_string(errno) + ">"
                          : std::string(static_cast<char*>(buffer), static_cast<size_t>(n));
  free(buffer);
  close(fd);
  return out;
}

// Bytes the directory takes on its disk.
uint64_t DiskUsage(const std::string& dir) {
  uint64_t total = 0;
  for (const auto& item : std::filesystem::directory_iterator(dir)) {
    struct stat st;
    if (stat(item.path().c_str(), &st) == 0) total += static_cast<uint64_t>(st.st_blocks) * 512;
  }
  return total;
}

class CacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    client_ = s3test::ClientOf(s3test::Ceph());
    bucket_ = s3test::UniqueBucketName("qfscache");
    ASSERT_TRUE(client_->api().CreateBucket(bucket_, "").ok());
    cache_dir_ = MakeTempDir("cache") + "/node";
  }
  void TearDown() override { s3test::DeleteBucketAndObjects(client_->api(), bucket_); }

  void Put(const std::string& name, const std::string& body) {
    ASSERT_TRUE(client_->api().PutObject(bucket_, "v/" + name, body, {}, nullptr).ok());
  }
  // A mount of the prefix "v" with the node cache, attributes never reused.
  void MountCached(Mount* out, const std::vector<std::string>& more = {},
                   const s3test::Server& server = s3test::Ceph()) {
    std::vector<std::string> options = {"--cache-dir", cache_dir_, "--stat-ttl", "0"};
    options.insert(options.end(), more.begin(), more.end());
    util::Status status = Mount::Start(server, bucket_, "v", options, out);
    ASSERT_TRUE(status.ok()) << status.message();
  }

  std::unique_ptr<s3::Client> client_;
  std::string bucket_;
  std::string cache_dir_;
};

TEST_F(CacheTest, AChangedObjectIsNeverAnsweredFromTheCache) {
  const size_t size = (5 << 20) + 1234;
  Put("f", RandomBytes(size, 1));
  {
    Mount first;
    ASSERT_NO_FATAL_FAILURE(MountCached(&first));
    ASSERT_TRUE(ReadAll(first.path() + "/f") == RandomBytes(size, 1));
  }
  // Same size, other bytes, while no mount runs: the next one is told the
  // new ETag by its lookup.
  Put("f", RandomBytes(size, 2));
  Mount a, b;
  ASSERT_NO_FATAL_FAILURE(MountCached(&a));
  ASSERT_NO_FATAL_FAILURE(MountCached(&b));
  EXPECT_TRUE(ReadAll(a.path() + "/f") == RandomBytes(size, 2));
  // And while two processes share the cache: one filled it with the old
  // version, the other reads the new one.
  EXPECT_TRUE(ReadAll(b.path() + "/f") == RandomBytes(size, 2));
  Put("f", RandomBytes(size, 3));
  EXPECT_TRUE(ReadAll(b.path() + "/f") == RandomBytes(size, 3));
  EXPECT_TRUE(ReadAll(a.path() + "/f") == RandomBytes(size, 3));
  // Written through one mount: the other reads what was written.
  std::string written = RandomBytes(size, 4);
  int fd = open((a.path() + "/f").c_str(), O_WRONLY | O_TRUNC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, written.data(), written.size()), static_cast<ssize_t>(written.size()));
  ASSERT_EQ(close(fd), 0);
  EXPECT_TRUE(ReadAll(a.path() + "/f") == written);
  EXPECT_TRUE(ReadAll(b.path() + "/f") == written);
}

TEST_F(CacheTest, WhatOneMountReadTheNextReadsWithoutGets) {
  std::unique_ptr<s3test::FaultProxy> proxy;
  ASSERT_TRUE(s3test::FaultProxy::Start("127.0.0.1:7480", &proxy).ok());
  s3test::Server through_proxy = s3test::Ceph();
  through_proxy.endpoint = proxy->endpoint();
  for (int i = 0; i < 3; ++i) Put("f" + std::to_string(i), RandomBytes((3 << 20) + i, 10 + i));
  {
    Mount first;
    ASSERT_NO_FATAL_FAILURE(MountCached(&first, {}, through_proxy));
    for (int i = 0; i < 2; ++i) {
      ASSERT_TRUE(ReadAll(first.path() + "/f" + std::to_string(i)) == RandomBytes((3 << 20) + i, 10 + i));
    }
    // Written here: kept as the upload left it.
    int fd = open((first.path() + "/w").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    const std::string written = RandomBytes((1 << 20) + 5, 13);
    ASSERT_EQ(write(fd, written.data(), written.size()), static_cast<ssize_t>(written.size()));
    ASSERT_EQ(close(fd), 0);
    // Past the page cache, to its end, in reads of 1 MiB: kept as well.
    const std::string body = RandomBytes((3 << 20) + 2, 12);
    for (uint64_t at = 0; at < body.size(); at += 1 << 20) {
      ASSERT_TRUE(ReadDirect(first.path() + "/f2", at, 1 << 20) == body.substr(at, 1 << 20)) << at;
    }
  }
  ASSERT_TRUE(proxy->Configure("record 1\n").ok());
  ASSERT_TRUE(proxy->Reset().ok());
  Mount second;
  ASSERT_NO_FATAL_FAILURE(MountCached(&second, {}, through_proxy));
  for (int i = 0; i < 3; ++i) {
    EXPECT_TRUE(ReadAll(second.path() + "/f" + std::to_string(i)) == RandomBytes((3 << 20) + i, 10 + i));
  }
  EXPECT_TRUE(ReadAll(second.path() + "/w") == RandomBytes((1 << 20) + 5, 13));
  // Small reads past the page cache, anywhere, also the last bytes.
  const std::string body = RandomBytes((3 << 20) + 1, 11);
  for (uint64_t at : {uint64_t{0}, uint64_t{4096} * 300, uint64_t{3} << 20}) {
    EXPECT_TRUE(ReadDirect(second.path() + "/f1", at, 4096) == body.substr(at, 4096)) << at;
  }
  std::vector<s3test::RecordedRequest> requests;
  ASSERT_TRUE(proxy->Recorded(&requests).ok());
  int data_gets = 0;
  for (const s3test::RecordedRequest& r : requests) {
    if (r.method == "GET" && r.headers.count("range") != 0) ++data_gets;
  }
  EXPECT_EQ(data_gets, 0) << requests.size() << " requests";
  EXPECT_GT(requests.size(), 0u) << "the lookups reach the store";
}

TEST_F(CacheTest, DamageBetweenRunsIsNeverAnswered) {
  const size_t size = (4 << 20) + 99;
  Put("f", RandomBytes(size, 5));
  const std::string file = cache_dir_ + "/" + kCacheFile;
  struct Case {
    const char* what;
    void (*damage)(const std::string& file);
  };
  const Case cases[] = {
      {"bytes of the blocks changed",
       [](const std::string& f) {
         int fd = open(f.c_str(), O_RDWR);
         const off_t end = static_cast<off_t>(std::filesystem::file_size(f));
         std::string junk(100, '\x77');
         for (off_t at = end - (8 << 20); at < end; at += 100000) {  // the slots used first
           ASSERT_EQ(pwrite(fd, junk.data(), junk.size(), at), 100);
         }
         close(fd);
       }},
      {"truncated", [](const std::string& f) { std::filesystem::resize_file(f, 3 << 20); }},
      {"replaced by another file",
       [](const std::string& f) {
         const uint64_t length = std::filesystem::file_size(f);
         std::filesystem::remove(f);
         int fd = open(f.c_str(), O_CREAT | O_WRONLY, 0600);
         std::string junk = RandomBytes(1 << 20, 9);
         for (uint64_t at = 0; at < length; at += junk.size()) {
           ASSERT_EQ(write(fd, junk.data(), junk.size()), static_cast<ssize_t>(junk.size()));
         }
         close(fd);
       }},
  };
  for (const Case& c : cases) {
    {
      Mount filling;
      ASSERT_NO_FATAL_FAILURE(MountCached(&filling, {"--cache-size", "64M"}));
      ASSERT_TRUE(ReadAll(filling.path() + "/f") == RandomBytes(size, 5));
    }
    ASSERT_NO_FATAL_FAILURE(c.damage(file));
    Mount reading;
    ASSERT_NO_FATAL_FAILURE(MountCached(&reading, {"--cache-size", "64M"}));
    EXPECT_TRUE(ReadAll(reading.path() + "/f") == RandomBytes(size, 5)) << c.what;
    // Read again: whatever was dropped is now held anew, and right.
    ASSERT_TRUE(reading.Unmount().ok());
    Mount again;
    ASSERT_NO_FATAL_FAILURE(MountCached(&again, {"--cache-size", "64M"}));
    EXPECT_TRUE(ReadAll(again.path() + "/f") == RandomBytes(size, 5)) << c.what;
  }
}

// Several processes read hard through one small cache (blocks leave and
// come all the time) and are killed while they do; then a new process reads
// everything right, and the directory never took more than its size.
TEST_F(CacheTest, ProcessesKilledWhileReadingLeaveNoWrongByte) {
  constexpr int kFiles = 4;
  const size_t size = 6 << 20;
  for (int i = 0; i < kFiles; ++i) Put("f" + std::to_string(i), RandomBytes(size, 20 + i));
  std::vector<Mount> mounts(3);
  for (Mount& mount : mounts) ASSERT_NO_FATAL_FAILURE(MountCached(&mount, {"--cache-size", "8M"}));
  std::atomic<bool> stop{false};
  std::atomic<int> wrong{0};
  std::vector<std::thread> readers;
  for (size_t m = 0; m < mounts.size(); ++m) {
    for (int t = 0; t < 3; ++t) {
      readers.emplace_back([&, m, t] {
        std::mt19937 random(static_cast<unsigned>(m * 10 + t));
        std::string buffer(1 << 20, '\0');
        while (!stop) {
          int i = static_cast<int>(random() % kFiles);
          int fd = open((mounts[m].path() + "/f" + std::to_string(i)).c_str(), O_RDONLY);
          if (fd < 0) return;  // killed
          const off_t at = static_cast<off_t>(random() % (size - buffer.size()));
          ssize_t n = pread(fd, buffer.data(), buffer.size(), at);
          close(fd);
          if (n < 0) return;
          if (buffer.compare(0, static_cast<size_t>(n), RandomBytes(size, 20 + i), at,
                             static_cast<size_t>(n)) != 0) {
            wrong++;
          }
        }
      });
    }
  }
  usleep(1500 * 1000);
  EXPECT_LE(DiskUsage(cache_dir_), 8u << 20);
  for (Mount& mount : mounts) {
    kill(mount.server(), SIGKILL);
    usleep(200 * 1000);
  }
  stop = true;
  for (std::thread& reader : readers) reader.join();
  for (Mount& mount : mounts) umount2(mount.path().c_str(), MNT_DETACH);
  EXPECT_EQ(wrong, 0);
  EXPECT_LE(DiskUsage(cache_dir_), 8u << 20);
  Mount fresh;
  ASSERT_NO_FATAL_FAILURE(MountCached(&fresh, {"--cache-size", "8M"}));
  for (int round = 0; round < 2; ++round) {
    for (int i = 0; i < kFiles; ++i) {
      EXPECT_TRUE(ReadAll(fresh.path() + "/f" + std::to_string(i)) == RandomBytes(size, 20 + i))
          << i;
    }
  }
}

// A cache that cannot be had, or whose disk fills while in use: the mount
// goes on without it (or without keeping more) and says so, and reads stay
// right.
TEST_F(CacheTest, ADiskThatFailsLeavesTheMountWithoutTheCache) {
  const size_t size = 5 << 20;
  Put("f", RandomBytes(size, 30));
  const std::string logs = MakeTempDir("logs");
  // A file system with room for the index but not for many blocks, and one
  // that is read-only.
  const std::string small = MakeTempDir("small");
  ASSERT_EQ(mount("tmpfs", small.c_str(), "tmpfs", 0, "size=1m"), 0) << strerror(errno);
  const std::string read_only = MakeTempDir("ro");
  ASSERT_EQ(mount("tmpfs", read_only.c_str(), "tmpfs", MS_RDONLY, "size=1m"), 0)
      << strerror(errno);
  struct Case {
    const char* what;
    std::string dir;
    std::string says;
  };
  const Case cases[] = {
      {"no such parent directory", "/no/such/cache", "the mount goes on without it"},
      {"a read-only disk", read_only + "/cache", "the mount goes on without it"},
      {"a full disk", small + "/full", "could not be written"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = ServerArgs(s3test::Ceph());
    const std::string mountpoint = MakeTempDir("mnt");
    const std::string log = logs + "/" + c.what;
    args.insert(args.end(), {"-o", "allow_other", "--log-file", log, "--cache-dir", c.dir,
                             "--cache-size", "64M", bucket_ + ":v", mountpoint});
    Launch launch;
    ASSERT_TRUE(RunQuillfs(args, ServerEnv(s3test::Ceph()), &launch).ok());
    ASSERT_EQ(launch.exit_status, 0) << c.what << ": " << launch.stderr_text;
    pid_t server = FindServer(mountpoint);
    EXPECT_TRUE(ReadAll(mountpoint + "/f") == RandomBytes(size, 30)) << c.what;
    EXPECT_TRUE(ReadAll(mountpoint + "/f") == RandomBytes(size, 30)) << c.what;
    ASSERT_EQ(umount2(mountpoint.c_str(), 0), 0);
    WaitGone(server, 30);
    std::string text = ReadAll(log);
    EXPECT_NE(text.find(c.says), std::string::npos) << c.what << ": " << text;
  }
  umount2(small.c_str(), MNT_DETACH);
  umount2(read_only.c_str(), MNT_DETACH);
}

}  // namespace
}  // namespace quillfs_test
