// How quillfs starts, serves and ends as a process: the launch checks, the
// detaching handshake, the foreground mode under SIGTERM, the privilege
// drop and the end after an unmount. Against the Ceph gateway of the
// harness.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>

#include "pkg/util/format.h"
#include "pkg/util/proc.h"
#include "test/quillfs/quillfs_mount.h"
#include "test/support/s3_servers.h"

namespace quillfs_test {
namespace {

class ProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    client_ = s3test::ClientOf(s3test::Ceph());
    bucket_ = s3test::UniqueBucketName("qfsproc");
    ASSERT_TRUE(client_->api().CreateBucket(bucket_, "").ok());
  }
  // GoogleTest calls this even when SetUp or the test body stopped at a fatal assertion, so the
  // bucket is also cleaned up after a failure.
  void TearDown() override { s3test::DeleteBucketAndObjects(client_->api(), bucket_); }

  // The mount point has to stay the last argument, because FindServer recognises a server by
  // comparing its final argument with the path.
  std::vector<std::string> Args(std::vector<std::string> extra, const std::string& source,
                                const std::string& mountpoint) {
    std::vector<std::string> args = ServerArgs(s3test::Ceph());
    args.insert(args.end(), extra.begin(), extra.end());
    args.push_back(source);
    args.push_back(mountpoint);
    return args;
  }

  std::unique_ptr<s3::Client> client_;
  std::string bucket_;
};

TEST_F(ProcessTest, LaunchFailuresExitNonZeroWithTheReason) {
  struct Case {
    const char* what;
    std::vector<std::string> options;
    std::string source;  // "" for our bucket
    std::vector<std::string> env;
    int exit_status;
    std::string says;
  };
  std::vector<std::string> good_env = ServerEnv(s3test::Ceph());
  const Case cases[] = {
      {"missing bucket", {}, "no-such-bucket-qfs:p", good_env, 1,
       "cannot use bucket no-such-bucket-qfs"},
      {"wrong secret", {}, "", {"AWS_ACCESS_KEY_ID=TESTKEY", "AWS_SECRET_ACCESS_KEY=wrong"}, 1,
       "cannot use bucket"},
      {"anonymous", {}, "", {"AWS_ACCESS_KEY_ID=", "AWS_SECRET_ACCESS_KEY="}, 1,
       "cannot use bucket"},
      {"unknown option", {"--bogus", "1"}, "", good_env, 2,
       "flag provided but not defined: -bogus"},
      {"unknown mount option", {"-o", "allow_other,nonsense"}, "", good_env, 2,
       "unknown mount option \"nonsense\""},
      {"missing mount point", {}, "", good_env, 1, "/no/such/dir"},
  };
  // The reason reaches standard error also when the log goes elsewhere,
  // even where nothing can be written, and in the foreground.
  const std::vector<std::string> log_settings[] = {
      {},
      {"--log-file", "/dev/null"},
      {"--log-file", "/dev/full"},
      {"-f", "--log-file", "/dev/null"},
  };
  for (const std::vector<std::string>& logging : log_settings) {
    for (const Case& c : cases) {
      std::string what = util::Sprintf("%s with %v", c.what, logging);
      std::string mountpoint = std::string(c.what) == "missing mount point"
                                   ? "/no/such/dir"
                                   : MakeTempDir("fail");
      std::vector<std::string> options = logging;
      options.insert(options.end(), c.options.begin(), c.options.end());
      Launch launch;
      ASSERT_TRUE(RunQuillfs(Args(options, c.source.empty() ? bucket_ + ":p" : c.source,
                                  mountpoint),
                             c.env, &launch)
                      .ok());
      EXPECT_EQ(launch.exit_status, c.exit_status) << what << ": " << launch.stderr_text;
      EXPECT_NE(launch.stderr_text.find(c.says), std::string::npos)
          << what << ": " << launch.stderr_text;
      EXPECT_FALSE(IsMounted(mountpoint)) << what;
      EXPECT_EQ(FindServer(mountpoint), 0) << what;
    }
  }
}

TEST_F(ProcessTest, DetachedServerDropsPrivilegesAndEndsAfterUnmount) {
  Mount mount;
  util::Status status = Mount::Start(s3test::Ceph(), bucket_, "vol",
                                     {"--setuid", "65534", "--setgid", "65534"}, &mount);
  ASSERT_TRUE(status.ok()) << status.message();
  std::string proc_status;
  ASSERT_TRUE(util::ReadFile("/proc/" + std::to_string(mount.server()) + "/status", &proc_status)
                  .ok());
  // The four columns are the real, effective, saved and filesystem ids. All must have changed,
  // since a saved id of 0 would let the process become root again.
  EXPECT_NE(proc_status.find("Uid:\t65534\t65534\t65534\t65534\n"), std::string::npos)
      << proc_status;
  EXPECT_NE(proc_status.find("Gid:\t65534\t65534\t65534\t65534\n"), std::string::npos);
  size_t groups = proc_status.find("Groups:");
  ASSERT_NE(groups, std::string::npos);
  // Takes what follows the 7 characters of "Groups:" up to the end of that line. Only blanks may
  // remain: a line such as "Groups:", tab, "0" leaves a digit and fails, because a supplementary
  // group was kept.
  std::string group_list = proc_status.substr(groups + 7, proc_status.find('\n', groups) - groups - 7);
  EXPECT_EQ(group_list.find_first_not_of(" \t"), std::string::npos) << group_list;
  EXPECT_NE(proc_status.find("CapEff:\t0000000000000000\n"), std::string::npos);
  // The mount keeps working for every user, and is a FUSE mount of its own.
  int fd = open((mount.path() + "/f").c_str(), O_WRONLY | O_CREAT, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, "x", 1), 1);
  ASSERT_EQ(close(fd), 0);
  std::string mounts;
  ASSERT_TRUE(util::ReadFile("/proc/mounts", &mounts).ok());
  EXPECT_NE(mounts.find(" " + mount.path() + " fuse.quillfs "), std::string::npos) << mounts;
  pid_t server = mount.server();
  // Unmounts directly instead of through Mount::Unmount, so the server's exit is held to the 5
  // seconds below and not to the 60 allowed there.
  ASSERT_EQ(umount2(mount.path().c_str(), 0), 0);
  EXPECT_TRUE(WaitGone(server, 5)) << "the server outlived its mount";
  // The path is no longer mounted and the process is gone, so this only clears the Mount's path,
  // which leaves its destructor nothing to do.
  EXPECT_EQ(mount.Unmount().message(), "");
}

TEST_F(ProcessTest, SigtermInTheForegroundUploadsEverythingFirst) {
  std::string mountpoint = MakeTempDir("fg");
  std::string log = MakeTempDir("fglog") + "/stderr";
  pid_t pid = 0;
  ASSERT_TRUE(StartQuillfs(Args({"-f", "-o", "allow_other", "--setuid", "65534", "--setgid",
                                 "65534"},
                                bucket_ + ":vol", mountpoint),
                           ServerEnv(s3test::Ceph()), log, &pid)
                  .ok());
  // StartQuillfs returns as soon as the process is forked, so the mount appears some time later.
  // 500 rounds of 10 ms give it about 5 seconds.
  for (int i = 0; i < 500 && !IsMounted(mountpoint); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(IsMounted(mountpoint));
  // Written, never closed: a streamed large file and a small one.
  std::string big(20 << 20, 'b');
  // Makes the size 20971520 + 19 bytes, not a whole number of MiB, with an ending unlike the rest,
  // so a lost or misplaced tail shows in the comparison.
  big += "end of the big file";
  int big_fd = open((mountpoint + "/big").c_str(), O_WRONLY | O_CREAT, 0644);
  int small_fd = open((mountpoint + "/small").c_str(), O_WRONLY | O_CREAT, 0644);
  ASSERT_GE(big_fd, 0);
  ASSERT_GE(small_fd, 0);
  ASSERT_EQ(write(big_fd, big.data(), big.size()), static_cast<ssize_t>(big.size()));
  ASSERT_EQ(write(small_fd, "small", 5), 5);
  // Both descriptors are still open here, so no close has prompted an upload; whatever reaches the
  // store from now on is the work of the shutdown.
  ASSERT_EQ(kill(pid, SIGTERM), 0);
  EXPECT_TRUE(WaitGone(pid, 30));
  close(big_fd);
  close(small_fd);
  EXPECT_FALSE(IsMounted(mountpoint));
  std::string body;
  ASSERT_TRUE(client_->api().GetObject(bucket_, "vol/big", 0, 0, &body).ok());
  // Compares inside EXPECT_TRUE so that a mismatch prints the size and not 20 MiB of text.
  EXPECT_TRUE(body == big) << body.size();
  body.clear();
  ASSERT_TRUE(client_->api().GetObject(bucket_, "vol/small", 0, 0, &body).ok());
  EXPECT_EQ(body, "small");
}

TEST_F(ProcessTest, SigtermRefusesWritesItCouldNotUploadAnyMore) {
  std::string mountpoint = MakeTempDir("fgw");
  std::string log = MakeTempDir("fgwlog") + "/stderr";
  pid_t pid = 0;
  ASSERT_TRUE(StartQuillfs(Args({"-f"}, bucket_ + ":vol", mountpoint), ServerEnv(s3test::Ceph()),
                           log, &pid)
                  .ok());
  for (int i = 0; i < 500 && !IsMounted(mountpoint); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(IsMounted(mountpoint));
  // A process keeps writing through its descriptor (the lazy unmount leaves
  // it working) until a write fails: every write acknowledged before then
  // must be in the store.
  int fd = open((mountpoint + "/log").c_str(), O_WRONLY | O_CREAT, 0644);
  ASSERT_GE(fd, 0);
  const std::string chunk(4096, 'l');
  size_t acknowledged = 0;
  int err = 0;
  // The bound only ends the loop if no write ever fails; err then stays 0 and the check after the
  // loop reports it.
  for (int i = 0; i < 100000; ++i) {
    // By now 50 writes, up to 204800 bytes, have been accepted, and the signal arrives while the
    // file is open and still growing.
    if (i == 50) {
      ASSERT_EQ(kill(pid, SIGTERM), 0);
    }
    ssize_t n = write(fd, chunk.data(), chunk.size());
    if (n < 0) {
      // Saved at once, because the waiting and closing below may overwrite errno before it is
      // reported.
      err = errno;
      break;
    }
    acknowledged += static_cast<size_t>(n);
  }
  EXPECT_TRUE(WaitGone(pid, 30));
  close(fd);
  EXPECT_NE(err, 0) << "writes went on after the server ended";
  std::string body;
  ASSERT_TRUE(client_->api().GetObject(bucket_, "vol/log", 0, 0, &body).ok());
  // Equality checks both directions: a smaller object means an accepted write was lost, a larger
  // one that a write reported as failed was stored anyway.
  EXPECT_EQ(body.size(), acknowledged) << "failed with " << strerror(err);
}

TEST_F(ProcessTest, ReadOnlyMountRefusesChanges) {
  // Put straight into the store, since the read-only mount under test cannot create it.
  ASSERT_TRUE(client_->api().PutObject(bucket_, "vol/f", "data", {}, nullptr).ok());
  // Destroyed when the test body returns, so the unmount happens before TearDown deletes the
  // bucket.
  Mount mount;
  util::Status status = Mount::Start(s3test::Ceph(), bucket_, "vol", {"-o", "ro"}, &mount);
  ASSERT_TRUE(status.ok()) << status.message();
  std::string path = mount.path() + "/f";
  int fd = open(path.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  char buffer[8];
  // The buffer is larger than the object, so a result of exactly 4 also shows that the read stops
  // at the end of the file.
  EXPECT_EQ(read(fd, buffer, sizeof buffer), 4);
  close(fd);
  EXPECT_EQ(open(path.c_str(), O_WRONLY), -1);
  // EROFS tells a read-only mount from a permission failure, which would give EACCES or EPERM.
  // Each errno is checked before the next call can change it.
  EXPECT_EQ(errno, EROFS);
  EXPECT_EQ(mkdir((mount.path() + "/d").c_str(), 0755), -1);
  EXPECT_EQ(errno, EROFS);
  EXPECT_EQ(unlink(path.c_str()), -1);
  EXPECT_EQ(errno, EROFS);
}

}  // namespace
}  // namespace quillfs_test
