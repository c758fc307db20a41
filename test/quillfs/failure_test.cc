// A failing store: quillfs in front of the Ceph gateway through the fault
// proxy of test/support, which can make every request fail. Calls must end
// with EIO (never hang), a write that could not be uploaded must be
// reported by fsync/close, and a later fsync once the store is back must
// upload it.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "pkg/s3/object_api.h"
#include "test/quillfs/quillfs_mount.h"
#include "test/support/fault_proxy.h"
#include "test/support/s3_servers.h"

namespace quillfs_test {
namespace {

// Each test mounts the prefix "v" of a bucket of its own through a fault
// proxy in front of the Ceph gateway.
class FailureTest : public ::testing::Test {
 protected:
  void SetUp() override {
    client_ = s3test::ClientOf(s3test::Ceph());
    bucket_ = s3test::UniqueBucketName("qfsfail");
    ASSERT_TRUE(client_->api().CreateBucket(bucket_, "").ok());
    ASSERT_TRUE(s3test::FaultProxy::Start("127.0.0.1:7480", &proxy_).ok());
  }
  void TearDown() override { s3test::DeleteBucketAndObjects(client_->api(), bucket_); }

  void MountThroughProxy(const std::vector<std::string>& args) {
    s3test::Server through_proxy = s3test::Ceph();
    through_proxy.endpoint = proxy_->endpoint();
    util::Status status = Mount::Start(through_proxy, bucket_, "v", args, &mount_);
    ASSERT_TRUE(status.ok()) << status.message();
  }

  std::unique_ptr<s3::Client> client_;
  std::string bucket_;
  std::unique_ptr<s3test::FaultProxy> proxy_;
  Mount mount_;
};

TEST_F(FailureTest, FailingStoreGivesEioAndKeepsUnwrittenData) {
  ASSERT_TRUE(client_->api().PutObject(bucket_, "v/unread", "never read", {}, nullptr).ok());
  ASSERT_NO_FATAL_FAILURE(MountThroughProxy({"--stat-ttl", "0"}));
  const std::string root = mount_.path();

  int pending = open((root + "/pending").c_str(), O_WRONLY | O_CREAT, 0644);
  ASSERT_GE(pending, 0);
  ASSERT_EQ(write(pending, "keep me", 7), 7);
  int lost = open((root + "/lost").c_str(), O_WRONLY | O_CREAT, 0644);
  ASSERT_GE(lost, 0);
  ASSERT_EQ(write(lost, "x", 1), 1);
  int unread = open((root + "/unread").c_str(), O_RDONLY);
  ASSERT_GE(unread, 0);

  ASSERT_TRUE(proxy_->Configure("failAll 1\n").ok());
  struct Case {
    const char* what;
    int (*run)(const std::string& root, int unread, int pending, int lost);
  };
  const Case cases[] = {
      {"read of data not yet fetched",
       [](const std::string&, int fd, int, int) {
         char buffer[16];
         return static_cast<int>(read(fd, buffer, sizeof buffer));
       }},
      {"lookup of an unknown name",
       [](const std::string& r, int, int, int) {
         struct stat st;
         return stat((r + "/unknown").c_str(), &st);
       }},
      {"mkdir", [](const std::string& r, int, int, int) { return mkdir((r + "/d").c_str(), 0755); }},
      {"listing",
       [](const std::string& r, int, int, int) {
         DIR* dir = opendir(r.c_str());
         if (dir == nullptr) return -1;
         errno = 0;
         while (readdir(dir) != nullptr) {
         }
         int err = errno;
         closedir(dir);
         errno = err;
         return err == 0 ? 0 : -1;
       }},
      {"fsync of written data", [](const std::string&, int, int fd, int) { return fsync(fd); }},
      {"close of written data", [](const std::string&, int, int, int fd) { return close(fd); }},
  };
  for (const Case& c : cases) {
    auto start = std::chrono::steady_clock::now();
    errno = 0;
    EXPECT_EQ(c.run(root, unread, pending, lost), -1) << c.what;
    EXPECT_EQ(errno, EIO) << c.what << ": " << strerror(errno);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(60)) << c.what;
  }

  // The store is back: the kept data goes up with the next fsync.
  ASSERT_TRUE(proxy_->Configure("").ok());
  EXPECT_EQ(fsync(pending), 0);
  EXPECT_EQ(close(pending), 0);
  close(unread);
  std::string body;
  ASSERT_TRUE(client_->api().GetObject(bucket_, "v/pending", 0, 0, &body).ok());
  EXPECT_EQ(body, "keep me");
  struct stat st;
  EXPECT_EQ(stat((root + "/pending").c_str(), &st), 0);
  EXPECT_EQ(mount_.Unmount().message(), "");
}

TEST_F(FailureTest, StreamThatCannotStartIsReportedWithoutCrashing) {
  ASSERT_NO_FATAL_FAILURE(MountThroughProxy({"--part-size", "5M"}));
  const std::string root = mount_.path();

  // A new file written in order: its first full part starts a multipart
  // upload, which the store refuses.
  int fd = open((root + "/streamed").c_str(), O_RDWR | O_CREAT, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(proxy_->Configure("failAll 1\n").ok());
  const std::string chunk(1 << 20, 'q');
  ssize_t written = 0;
  for (int i = 0; i < 8 && written >= 0; ++i) written = write(fd, chunk.data(), chunk.size());
  EXPECT_EQ(written, -1);
  EXPECT_EQ(errno, EIO) << strerror(errno);
  // The bytes handed to the failed stream are gone: reading them is an
  // error (unless the kernel still has its copy of what was written: times
  // change by the second, so it need not drop its cache), as are fsync and
  // close, and the mount keeps serving.
  char back[16];
  errno = 0;
  ssize_t got = pread(fd, back, sizeof back, 0);
  if (got >= 0) {
    EXPECT_EQ(std::string(back, got), std::string(sizeof back, 'q'));
  } else {
    EXPECT_EQ(errno, EIO) << strerror(errno);
  }
  errno = 0;
  EXPECT_EQ(fsync(fd), -1);
  EXPECT_EQ(errno, EIO) << strerror(errno);
  ASSERT_TRUE(proxy_->Configure("").ok());
  errno = 0;
  EXPECT_EQ(close(fd), -1);
  EXPECT_EQ(errno, EIO) << strerror(errno);
  struct stat st;
  EXPECT_EQ(stat(root.c_str(), &st), 0) << strerror(errno);
  EXPECT_EQ(mount_.Unmount().message(), "");
}

TEST_F(FailureTest, FailedRemovalOfAStreamedFileIsReportedByClose) {
  ASSERT_NO_FATAL_FAILURE(MountThroughProxy({"--part-size", "5M"}));
  const std::string path = mount_.path() + "/streamed";

  // Two parts of a new file are on their way when the store fails and the
  // file is removed: the removal fails, and so must the close, since the
  // file's data never reached the store.
  int fd = open(path.c_str(), O_RDWR | O_CREAT, 0644);
  ASSERT_GE(fd, 0);
  const std::string data(11 << 20, 'q');
  ASSERT_EQ(write(fd, data.data(), data.size()), static_cast<ssize_t>(data.size()));
  ASSERT_TRUE(proxy_->Configure("failAll 1\n").ok());
  errno = 0;
  EXPECT_EQ(unlink(path.c_str()), -1);
  EXPECT_EQ(errno, EIO) << strerror(errno);
  ASSERT_TRUE(proxy_->Configure("").ok());
  errno = 0;
  EXPECT_EQ(close(fd), -1);
  EXPECT_EQ(errno, EIO) << strerror(errno);
  EXPECT_EQ(mount_.Unmount().message(), "");
}

TEST_F(FailureTest, FailedStreamLeavesNoPhantomFile) {
  ASSERT_NO_FATAL_FAILURE(MountThroughProxy({"--part-size", "5M"}));
  const std::string path = mount_.path() + "/streamed";
  // The first part of a new file is on its way when the store goes down.
  int fd = open(path.c_str(), O_WRONLY | O_CREAT, 0644);
  ASSERT_GE(fd, 0);
  const std::string data(6 << 20, 'q');
  ASSERT_EQ(write(fd, data.data(), data.size()), static_cast<ssize_t>(data.size()));
  ASSERT_TRUE(proxy_->Configure("failAll 1\n").ok());
  (void)!write(fd, data.data(), data.size());  // may fail already
  errno = 0;
  EXPECT_EQ(close(fd), -1);
  EXPECT_EQ(errno, EIO) << strerror(errno);
  ASSERT_TRUE(proxy_->Configure("").ok());
  // The store holds no such file, and so the mount shows none.
  ASSERT_EQ(ForgetKernelInodes().message(), "");
  struct stat st;
  errno = 0;
  EXPECT_EQ(stat(path.c_str(), &st), -1);
  EXPECT_EQ(errno, ENOENT) << "size " << st.st_size;
  DIR* dir = opendir(mount_.path().c_str());
  ASSERT_NE(dir, nullptr);
  int entries = 0;
  while (dirent* entry = readdir(dir)) entries += entry->d_name[0] != '.';
  closedir(dir);
  EXPECT_EQ(entries, 0);
  EXPECT_TRUE(mount_.Unmount().ok());
}

TEST_F(FailureTest, FullTemporaryDirectoryIsNoSpaceForTheWriter) {
  // Written data beyond the 5 MiB of memory goes to a 1 MiB file system.
  std::string temp_dir = MakeTempDir("fulltmp");
  ASSERT_EQ(mount("quillfs-test", temp_dir.c_str(), "tmpfs", 0, "size=1m"), 0) << strerror(errno);
  ASSERT_NO_FATAL_FAILURE(MountThroughProxy(
      {"--part-size", "5M", "--write-buffer", "5M", "--temp-dir", temp_dir}));
  const std::string path = mount_.path() + "/random";
  // Written out of order: held whole until the close, not streamed.
  int fd = open(path.c_str(), O_WRONLY | O_CREAT, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(pwrite(fd, "abc", 3, 0), 3);
  ASSERT_EQ(pwrite(fd, "end", 3, 8 << 20), 3);
  const std::string chunk(1 << 20, 'r');
  ssize_t written = 0;
  for (int i = 1; i < 8 && written >= 0; ++i) {
    written = pwrite(fd, chunk.data(), chunk.size(), i << 20);
  }
  EXPECT_EQ(written, -1);
  EXPECT_EQ(errno, ENOSPC) << strerror(errno);
  // Nothing written before is lost: what fits goes up with the close.
  EXPECT_EQ(ftruncate(fd, 3), 0) << strerror(errno);
  EXPECT_EQ(close(fd), 0) << strerror(errno);
  std::string body;
  ASSERT_TRUE(client_->api().GetObject(bucket_, "v/random", 0, 0, &body).ok());
  EXPECT_EQ(body, "abc");
  EXPECT_TRUE(mount_.Unmount().ok());
  // Lazily: the server's last moments may still hold the directory open.
  EXPECT_EQ(umount2(temp_dir.c_str(), MNT_DETACH), 0) << strerror(errno);
}

TEST_F(FailureTest, StreamThatLostItsPartsIsAbortedOnceTheStoreIsBack) {
  ASSERT_TRUE(proxy_->Configure("record 1\n").ok());
  ASSERT_NO_FATAL_FAILURE(MountThroughProxy({"--part-size", "5M"}));
  const std::string path = mount_.path() + "/big";

  // Two parts are in the store when it starts failing; the writer goes on
  // until it is told.
  int fd = open(path.c_str(), O_WRONLY | O_CREAT, 0644);
  ASSERT_GE(fd, 0);
  const std::string chunk(1 << 20, 'q');
  ssize_t written = 0;
  for (int i = 0; i < 200 && written >= 0; ++i) {
    if (i == 12) {
      ASSERT_TRUE(proxy_->Configure("record 1\nfailAll 1\n").ok());
    }
    written = write(fd, chunk.data(), chunk.size());
  }
  EXPECT_EQ(written, -1);
  EXPECT_EQ(errno, EIO) << strerror(errno);
  errno = 0;
  EXPECT_EQ(close(fd), -1);
  EXPECT_EQ(errno, EIO) << strerror(errno);

  std::vector<s3test::RecordedRequest> sent;
  ASSERT_TRUE(proxy_->Recorded(&sent).ok());
  std::string upload_id;
  for (const s3test::RecordedRequest& request : sent) {
    size_t at = request.url.find("uploadId=");
    if (at != std::string::npos) upload_id = request.url.substr(at + 9);
  }
  upload_id = upload_id.substr(0, upload_id.find('&'));
  ASSERT_NE(upload_id, "");

  // Back, and nothing else is written: the upload goes all the same, so a
  // part sent to it now is refused.
  ASSERT_TRUE(proxy_->Configure("").ok());
  util::Status late;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  do {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    std::string etag;
    late = client_->api().UploadPart(bucket_, "v/big", upload_id, 3, "late", &etag);
  } while (late.ok() && std::chrono::steady_clock::now() < deadline);
  EXPECT_EQ(s3::ErrorCode(late), "NoSuchUpload") << late.message();
  EXPECT_TRUE(mount_.Unmount().ok());
}

}  // namespace
}  // namespace quillfs_test
