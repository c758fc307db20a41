// The metrics of a real quillfs mount over s3rver, read from the socket it
// serves in the directory given by --metrics-dir, as the plugin reads them:
// what the series count matches what was done through the mount, and
// Prometheus's promtool accepts the text.
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "pkg/metrics/scrape.h"
#include "pkg/util/exec.h"
#include "pkg/metrics/testing/promtool.h"
#include "test/quillfs/quillfs_mount.h"
#include "test/support/eventually.h"
#include "test/support/fault_proxy.h"
#include "test/support/s3_servers.h"

namespace quillfs_test {
namespace {

using metrics::testing::SumOf;

// The sockets in `dir`.
std::vector<std::string> Sockets(const std::string& dir) {
  std::vector<std::string> found;
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return found;
  while (dirent* entry = readdir(d)) {
    std::string path = dir + "/" + entry->d_name;
    struct stat st;
    if (lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) found.push_back(path);
  }
  closedir(d);
  return found;
}

std::string Scrape(const std::string& socket) {
  std::string body;
  util::Status status = metrics::Scrape(socket, std::chrono::seconds(5), 4 << 20, &body);
  EXPECT_TRUE(status.ok()) << status.message();
  return body;
}

class MetricsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    client_ = s3test::ClientOf(s3test::S3rver());
    bucket_ = s3test::UniqueBucketName("qfsmetrics");
    ASSERT_TRUE(client_->api().CreateBucket(bucket_, "").ok());
    dir_ = MakeTempDir("metrics");
  }
  void TearDown() override { s3test::DeleteBucketAndObjects(client_->api(), bucket_); }

  // The one socket of the one mount.
  std::string Socket() {
    std::vector<std::string> sockets = Sockets(dir_);
    EXPECT_EQ(sockets.size(), 1u);
    return sockets.empty() ? "" : sockets[0];
  }

  std::unique_ptr<s3::Client> client_;
  std::string bucket_;
  std::string dir_;
};

TEST_F(MetricsTest, SeriesCountWhatTheMountDid) {
  Mount mount;
  ASSERT_TRUE(
      Mount::Start(s3test::S3rver(), bucket_, "vol", {"--metrics-dir", dir_, "--stat-ttl", "0"},
                   &mount)
          .ok());
  const std::string socket = Socket();
  std::string text = Scrape(socket);
  util::Status lint = metrics::testing::CheckWithPromtool(text);
  EXPECT_TRUE(lint.ok()) << lint.message();
  EXPECT_EQ(SumOf(text, "quillfs_mount_info", {{"bucket", bucket_}, {"prefix", "vol"}}), 1);
  EXPECT_EQ(SumOf(text, "quillfs_store_requests_total", {{"method", "check_bucket"}, {"status", "ok"}}), 1);
  EXPECT_EQ(SumOf(text, "quillfs_written_bytes_total"), 0);

  // Written and not yet closed: waiting for upload.
  const std::string data(300000, 'q');
  int fd = open((mount.path() + "/file").c_str(), O_WRONLY | O_CREAT, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, data.data(), data.size()), static_cast<ssize_t>(data.size()));
  text = Scrape(socket);
  EXPECT_EQ(SumOf(text, "quillfs_upload_waiting_files"), 1);
  EXPECT_EQ(SumOf(text, "quillfs_upload_waiting_bytes"), data.size());
  ASSERT_EQ(close(fd), 0);

  std::string back(data.size(), '\0');
  fd = open((mount.path() + "/file").c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(pread(fd, back.data(), back.size(), 0), static_cast<ssize_t>(back.size()));
  close(fd);
  struct stat st;
  EXPECT_NE(stat((mount.path() + "/missing").c_str(), &st), 0);
  ASSERT_EQ(mkdir((mount.path() + "/dir").c_str(), 0755), 0);
  ASSERT_EQ(mkdir((mount.path() + "/dir/sub").c_str(), 0755), 0);
  EXPECT_NE(rmdir((mount.path() + "/dir").c_str()), 0);  // not empty: an error of ours

  // An operation is counted once its answer is on its way: the rmdir that
  // just returned may be a moment behind.
  EXPECT_TRUE(testsupport::Eventually([&] {
    text = Scrape(socket);
    return SumOf(text, "quillfs_fuse_errors_total", {{"operation", "rmdir"}}) == 1;
  }));
  EXPECT_EQ(SumOf(text, "quillfs_upload_waiting_files"), 0);
  EXPECT_EQ(SumOf(text, "quillfs_upload_waiting_bytes"), 0);
  EXPECT_EQ(SumOf(text, "quillfs_written_bytes_total"), data.size());
  EXPECT_GE(SumOf(text, "quillfs_read_bytes_total"), data.size());
  EXPECT_GE(SumOf(text, "quillfs_fuse_operation_seconds_count", {{"operation", "write"}}), 1);
  EXPECT_EQ(SumOf(text, "quillfs_fuse_operation_seconds_count", {{"operation", "create"}}), 1);
  // No lookup failed: no series for it (series appear with their first event).
  EXPECT_EQ(SumOf(text, "quillfs_fuse_errors_total", {{"operation", "lookup"}}), -1);
  EXPECT_EQ(SumOf(text, "quillfs_fuse_operation_seconds_count", {{"operation", "symlink"}}), -1);
  // The file and the markers of the two directories.
  EXPECT_EQ(SumOf(text, "quillfs_store_requests_total", {{"method", "put"}, {"status", "ok"}}), 3);
  EXPECT_GE(SumOf(text, "quillfs_store_requests_total", {{"method", "head"}, {"status", "not_found"}}), 1);
  EXPECT_GE(SumOf(text, "quillfs_store_request_seconds_count", {{"method", "get"}}), 1);
  EXPECT_EQ(SumOf(text, "quillfs_uploads_failed_total"), 0);
  lint = metrics::testing::CheckWithPromtool(text);
  EXPECT_TRUE(lint.ok()) << lint.message();

  // The socket goes with the mount.
  ASSERT_TRUE(mount.Unmount().ok());
  EXPECT_TRUE(Sockets(dir_).empty());
}

TEST_F(MetricsTest, TheNodeCacheShowsWhetherItHelps) {
  const std::string cache_dir = MakeTempDir("cache");
  const std::vector<std::string> args = {"--metrics-dir", dir_, "--cache-dir", cache_dir};
  const std::string data(1 << 20, 'c');
  ASSERT_TRUE(client_->api().PutObject(bucket_, "vol/file", data, {}, nullptr).ok());
  // Each mount reads the file once; the second finds what the first left
  // in the cache.
  for (bool cached : {false, true}) {
    SCOPED_TRACE(cached ? "second mount" : "first mount");
    Mount reader;
    ASSERT_TRUE(Mount::Start(s3test::S3rver(), bucket_, "vol", args, &reader).ok());
    std::string back(data.size(), '\0');
    int fd = open((reader.path() + "/file").c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(pread(fd, back.data(), back.size(), 0), static_cast<ssize_t>(back.size()));
    close(fd);
    EXPECT_EQ(back, data);
    // The cache keeps blocks on its own thread, after the read answered.
    std::string text;
    EXPECT_TRUE(testsupport::Eventually([&] {
      text = Scrape(Socket());
      return SumOf(text, "quillfs_cache_held_bytes") >= static_cast<double>(data.size());
    })) << text;
    EXPECT_EQ(SumOf(text, "quillfs_cache_hits_total") > 0, cached) << text;
    EXPECT_EQ(SumOf(text, "quillfs_cache_misses_total") > 0, !cached) << text;
    EXPECT_GT(SumOf(text, "quillfs_cache_capacity_bytes"), 0);
    EXPECT_EQ(SumOf(text, "quillfs_cache_off"), 0);
    util::Status lint = metrics::testing::CheckWithPromtool(text);
    EXPECT_TRUE(lint.ok()) << lint.message();
    ASSERT_TRUE(reader.Unmount().ok());
  }
}

TEST_F(MetricsTest, AFailingStoreShowsInRetriesErrorsAndFailedUploads) {
  std::unique_ptr<s3test::FaultProxy> proxy;
  ASSERT_TRUE(s3test::FaultProxy::Start("127.0.0.1:4569", &proxy).ok());
  s3test::Server through_proxy = s3test::S3rver();
  through_proxy.endpoint = proxy->endpoint();
  Mount mount;
  ASSERT_TRUE(Mount::Start(through_proxy, bucket_, "vol", {"--metrics-dir", dir_}, &mount).ok());
  int fd = open((mount.path() + "/file").c_str(), O_WRONLY | O_CREAT, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, "lost", 4), 4);
  ASSERT_TRUE(proxy->Configure("failAll 1\n").ok());
  EXPECT_NE(fsync(fd), 0);
  std::string text = Scrape(Socket());
  EXPECT_EQ(SumOf(text, "quillfs_uploads_failed_total"), 1);
  EXPECT_EQ(SumOf(text, "quillfs_fuse_errors_total", {{"operation", "fsync"}}), 1);
  EXPECT_EQ(SumOf(text, "quillfs_store_requests_total", {{"method", "put"}, {"status", "server_error"}}), 1);
  EXPECT_GE(SumOf(text, "quillfs_store_retries_total"), 1);
  EXPECT_EQ(SumOf(text, "quillfs_upload_waiting_files"), 1);  // still held
  EXPECT_EQ(SumOf(text, "quillfs_upload_waiting_bytes"), 4);

  ASSERT_TRUE(proxy->Configure("").ok());
  EXPECT_EQ(fsync(fd), 0);
  EXPECT_EQ(close(fd), 0);
  text = Scrape(Socket());
  EXPECT_EQ(SumOf(text, "quillfs_upload_waiting_files"), 0);
  EXPECT_EQ(SumOf(text, "quillfs_store_requests_total", {{"method", "put"}, {"status", "ok"}}), 1);
}

TEST_F(MetricsTest, ByHandOnATcpAddress) {
  // A free port of the loopback (the test runs in a namespace of its own).
  int probe = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(bind(probe, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(getsockname(probe, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  close(probe);
  const std::string address = "127.0.0.1:" + std::to_string(ntohs(addr.sin_port));

  Mount mount;
  ASSERT_TRUE(
      Mount::Start(s3test::S3rver(), bucket_, "vol", {"--metrics-address", address}, &mount).ok());
  std::string text;
  ASSERT_TRUE(util::RunCommand("curl", {"-sSf", "--max-time", "10", "http://" + address + "/metrics"},
                               {}, &text)
                  .ok());
  EXPECT_EQ(SumOf(text, "quillfs_mount_info", {{"bucket", bucket_}, {"prefix", "vol"}}), 1) << text;
  EXPECT_TRUE(Sockets(dir_).empty());  // no --metrics-dir, no socket

  // Asked for by hand, an address that cannot be had fails the mount.
  Mount second;
  util::Status status =
      Mount::Start(s3test::S3rver(), bucket_, "vol", {"--metrics-address", address}, &second);
  EXPECT_FALSE(status.ok());
  EXPECT_NE(status.message().find("Address already in use"), std::string::npos) << status.message();
}

TEST_F(MetricsTest, ARestartedMountCountsFromZeroOnTheSameSocket) {
  const std::string mountpoint = MakeTempDir("mnt");
  std::vector<std::string> args = ServerArgs(s3test::S3rver());
  args.insert(args.end(), {"--metrics-dir", dir_, bucket_ + ":vol", mountpoint});
  Launch launch;
  ASSERT_TRUE(RunQuillfs(args, ServerEnv(s3test::S3rver()), &launch).ok());
  ASSERT_EQ(launch.exit_status, 0) << launch.stderr_text;
  int fd = open((mountpoint + "/a").c_str(), O_WRONLY | O_CREAT, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, "abc", 3), 3);
  ASSERT_EQ(close(fd), 0);
  const std::string socket = Socket();
  EXPECT_EQ(SumOf(Scrape(socket), "quillfs_written_bytes_total"), 3);

  // Killed: its socket stays behind, refusing connections, until the next
  // server of the mount point takes its place.
  pid_t server = FindServer(mountpoint);
  ASSERT_GT(server, 0);
  ASSERT_EQ(kill(server, SIGKILL), 0);
  ASSERT_TRUE(WaitGone(server, 10));
  umount2(mountpoint.c_str(), MNT_DETACH);
  // (Its descriptors close a moment after it is gone.)
  EXPECT_TRUE(testsupport::Eventually([&] {
    std::string body;
    return metrics::Scrape(socket, std::chrono::seconds(1), 1 << 20, &body).sys_errno() ==
           ECONNREFUSED;
  }));

  ASSERT_TRUE(RunQuillfs(args, ServerEnv(s3test::S3rver()), &launch).ok());
  ASSERT_EQ(launch.exit_status, 0) << launch.stderr_text;
  EXPECT_EQ(Socket(), socket);
  EXPECT_EQ(SumOf(Scrape(socket), "quillfs_written_bytes_total"), 0);
  pid_t again = FindServer(mountpoint);
  ASSERT_EQ(umount2(mountpoint.c_str(), 0), 0);
  EXPECT_TRUE(WaitGone(again, 30));
}

}  // namespace
}  // namespace quillfs_test
