// The Node service's handlers called in-process on the real machine (as
// root): publishing and unpublishing with real bind mounts of a staging
// directory that rclone serves from a local directory (no store needed). Staging through the FUSE tools is covered end to end
// in test/node.
#include "pkg/driver/nodeserver.h"

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "pkg/mounter/fuse_process.h"
#include "pkg/s3/client.h"
#include "pkg/util/exec.h"
#include "pkg/util/mount.h"
#include "test/support/eventually.h"

namespace driver {
namespace {

using csi::v1::NodePublishVolumeRequest;
using csi::v1::NodeStageVolumeRequest;
using csi::v1::NodeUnpublishVolumeRequest;
using csi::v1::NodeUnstageVolumeRequest;

class NodeServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/nodeserver_test.XXXXXX";
    dir_ = mkdtemp(tmpl);
    record_.node_id = "node-7";
  }
  void TearDown() override {
    for (const std::string& m : mounts_) umount2(m.c_str(), MNT_DETACH);
    std::system(("rm -rf --one-file-system " + dir_).c_str());
  }

  // A staging directory served by rclone from a local directory, as a FUSE
  // tool leaves it after a stage.
  std::string MountedStaging() {
    std::string staging = dir_ + "/staging";
    std::string backing = dir_ + "/backing";
    EXPECT_EQ(mkdir(staging.c_str(), 0755), 0);
    EXPECT_EQ(mkdir(backing.c_str(), 0755), 0);
    std::string output;
    util::Status s = util::RunCommand(
        "rclone", {"mount", "--daemon", "--allow-other", ":local:" + backing, staging}, {}, &output);
    EXPECT_TRUE(s.ok()) << s.message() << output;
    EXPECT_TRUE(testsupport::Eventually([&] { return Mounted(staging); }));
    mounts_.insert(mounts_.begin(), staging);
    return staging;
  }

  grpc::Status Publish(const std::string& staging, const std::string& target, bool readonly) {
    NodePublishVolumeRequest req;
    req.set_volume_id("bucket/vol");
    req.set_staging_target_path(staging);
    req.set_target_path(target);
    req.set_readonly(readonly);
    req.mutable_volume_capability()->mutable_mount()->add_mount_flags("noatime");
    (*req.mutable_volume_context())["mounter"] = "rclone";
    csi::v1::NodePublishVolumeResponse resp;
    grpc::Status s = server_.NodePublishVolume(nullptr, &req, &resp);
    if (s.ok()) mounts_.insert(mounts_.begin(), target);
    return s;
  }

  grpc::Status Unpublish(const std::string& target) {
    NodeUnpublishVolumeRequest req;
    req.set_volume_id("bucket/vol");
    req.set_target_path(target);
    csi::v1::NodeUnpublishVolumeResponse resp;
    return server_.NodeUnpublishVolume(nullptr, &req, &resp);
  }

  static bool Mounted(const std::string& path) {
    bool not_mount = true;
    return util::MountUtil().IsNotMountPoint(path, &not_mount).ok() && !not_mount;
  }

  static bool Writable(const std::string& dir) {
    std::string file = dir + "/probe";
    int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0) return false;
    close(fd);
    unlink(file.c_str());
    return true;
  }

  std::string dir_;
  std::vector<std::string> mounts_;  // innermost first; detached if still there
  Driver record_;
  s3::ClientFactory stores_;
  NodeServer server_{&record_, mounter::SystemHost(), &stores_};
};


TEST_F(NodeServerTest, CheckMountCreatesMissingPaths) {
  umask(022);
  const std::string path = dir_ + "/a/b/c";
  bool notMnt = false;
  ASSERT_TRUE(CheckMount(mounter::SystemHost(), path, &notMnt).ok());
  EXPECT_TRUE(notMnt);
  for (const std::string& p : {dir_ + "/a", dir_ + "/a/b", path}) {
    struct stat st;
    ASSERT_EQ(stat(p.c_str(), &st), 0) << p;
    EXPECT_EQ(st.st_mode & 07777, 0750u) << p;
  }
  ASSERT_TRUE(CheckMount(mounter::SystemHost(), "/proc", &notMnt).ok());
  EXPECT_FALSE(notMnt);

  // A path under a regular file cannot be created.
  std::ofstream(dir_ + "/file") << "x";
  util::Status s = CheckMount(mounter::SystemHost(), dir_ + "/file/sub", &notMnt);
  EXPECT_EQ(s.sys_errno(), ENOTDIR) << s.message();
  EXPECT_FALSE(notMnt);
}

TEST_F(NodeServerTest, StageWithoutUsableSecrets) {
  NodeStageVolumeRequest req;
  req.set_volume_id("bucket/vol");
  req.set_staging_target_path(dir_ + "/new-staging");
  req.mutable_volume_capability()->mutable_mount();
  csi::v1::NodeStageVolumeResponse resp;
  grpc::Status s = server_.NodeStageVolume(nullptr, &req, &resp);
  EXPECT_EQ(s.error_code(), grpc::StatusCode::INVALID_ARGUMENT);
  EXPECT_EQ(s.error_message().rfind("failed to initialize S3 client: the call carried no secrets", 0), 0u)
      << s.error_message();
  struct stat st;
  EXPECT_EQ(stat((dir_ + "/new-staging").c_str(), &st), 0) << "the staging path stays";
}

TEST_F(NodeServerTest, PublishBindsReadWriteAndReadOnly) {
  const std::string staging = MountedStaging();
  const std::string rw = dir_ + "/pods/rw";
  const std::string ro = dir_ + "/pods/ro";
  ASSERT_TRUE(Publish(staging, rw, false).ok());
  ASSERT_TRUE(Publish(staging, ro, true).ok());
  EXPECT_TRUE(Writable(rw));
  EXPECT_FALSE(Writable(ro));
  EXPECT_EQ(errno, EROFS);
  EXPECT_TRUE(Writable(staging)) << "the staging path stays writable";

  // The read-only bind keeps nosuid and nodev of the staging mount.
  std::ifstream mounts("/proc/self/mountinfo");
  std::string line;
  bool seen = false;
  while (std::getline(mounts, line)) {
    if (line.find(" " + ro + " ") == std::string::npos) continue;
    seen = true;
    EXPECT_NE(line.find("ro,nosuid,nodev"), std::string::npos) << line;
  }
  EXPECT_TRUE(seen);

  // Publishing again answers success without a second bind.
  ASSERT_TRUE(Publish(staging, rw, false).ok());
  // Another mode for a published target is refused, and the first stays.
  EXPECT_EQ(Publish(staging, rw, true).error_code(), grpc::StatusCode::ALREADY_EXISTS);
  EXPECT_TRUE(Writable(rw));
  ASSERT_TRUE(Unpublish(rw).ok());
  EXPECT_FALSE(Mounted(rw)) << "a single unmount took the single bind away";
  struct stat st;
  EXPECT_NE(stat(rw.c_str(), &st), 0) << "the target directory went";
  ASSERT_TRUE(Unpublish(ro).ok());
}

TEST_F(NodeServerTest, PublishOfAStagingPathThatIsNotMounted) {
  // Bound, the plain directory would give the pod the node's own disk.
  const std::string staging = dir_ + "/plain-staging";
  ASSERT_EQ(mkdir(staging.c_str(), 0755), 0);
  const std::string target = dir_ + "/target";
  for (const std::string& path : {staging, dir_ + "/no-such-staging"}) {
    grpc::Status s = Publish(path, target, false);
    EXPECT_EQ(s.error_code(), grpc::StatusCode::FAILED_PRECONDITION) << s.error_message();
    EXPECT_FALSE(Mounted(target));
  }
}

TEST_F(NodeServerTest, UnpublishIsIdempotent) {
  const std::string staging = MountedStaging();
  const std::string target = dir_ + "/target";
  ASSERT_TRUE(Publish(staging, target, false).ok());
  ASSERT_TRUE(Unpublish(target).ok());
  EXPECT_FALSE(Mounted(target));
  // Again, after a reboot for instance: the target is a plain directory,
  // or gone altogether.
  EXPECT_TRUE(Unpublish(target).ok());
  EXPECT_TRUE(Unpublish(dir_ + "/never-created").ok());
}

TEST_F(NodeServerTest, UnpublishOfAMountedTargetThatCannotBeUnmounted) {
  const std::string staging = MountedStaging();
  const std::string target = dir_ + "/target";
  ASSERT_TRUE(Publish(staging, target, false).ok());
  // An open directory keeps the bind busy, so umount refuses it.
  int busy = open(target.c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(busy, 0);
  grpc::Status s = Unpublish(target);
  close(busy);
  EXPECT_EQ(s.error_code(), grpc::StatusCode::INTERNAL);
  EXPECT_EQ(s.error_message().rfind("Unmount failed: exit status 32\nUnmounting arguments: " +
                                        target + "\nOutput: umount: " + target + ": ",
                                    0),
            0u)
      << s.error_message();
  EXPECT_TRUE(Mounted(target));
  EXPECT_TRUE(Unpublish(target).ok()) << "no longer busy";
}

TEST_F(NodeServerTest, UnstageTakesTheMountDownAndWaitsForItsServer) {
  const std::string staging = MountedStaging();
  const std::string tmpfs = dir_ + "/tmpfs-staging";
  ASSERT_EQ(mkdir(tmpfs.c_str(), 0755), 0);
  ASSERT_EQ(mount("tmpfs", tmpfs.c_str(), "tmpfs", 0, nullptr), 0) << errno;
  mounts_.insert(mounts_.begin(), tmpfs);
  for (const std::string& path : {staging, tmpfs}) {
    NodeUnstageVolumeRequest req;
    req.set_volume_id("bucket/vol");
    req.set_staging_target_path(path);
    csi::v1::NodeUnstageVolumeResponse resp;
    grpc::Status s = server_.NodeUnstageVolume(nullptr, &req, &resp);
    ASSERT_TRUE(s.ok()) << s.error_message();
    EXPECT_FALSE(Mounted(path));
  }
  std::optional<util::Process> server;
  ASSERT_TRUE(mounter::FindFuseMountProcess(staging, &server).ok());
  EXPECT_FALSE(server) << "rclone had ended when the unstage answered";
}

}  // namespace
}  // namespace driver
