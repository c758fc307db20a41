// The Node service's handlers called in-process on the real machine (as
// root): request checks, the fixed answers, and publishing and unpublishing
// with real bind mounts of a tmpfs staging directory. Staging through the FUSE tools is covered end to end
// in test/node.
#include "pkg/driver/nodeserver.h"

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "pkg/util/mount.h"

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

  // A tmpfs staging directory, as a FUSE tool would leave it.
  std::string MountedStaging() {
    std::string staging = dir_ + "/staging";
    EXPECT_EQ(mkdir(staging.c_str(), 0755), 0);
    EXPECT_EQ(mount("tmpfs", staging.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, nullptr), 0) << errno;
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
  NodeServer server_{&record_, mounter::SystemHost()};
};

void ExpectStatus(const grpc::Status& s, grpc::StatusCode code, const std::string& message) {
  EXPECT_EQ(s.error_code(), code) << s.error_message();
  EXPECT_EQ(s.error_message(), message);
}

TEST_F(NodeServerTest, RequestChecksInOrder) {
  const auto kInvalid = grpc::StatusCode::INVALID_ARGUMENT;
  struct StageCase {
    std::string volume_id, staging;
    bool capability;
    std::string want;
  };
  for (const StageCase& c : std::vector<StageCase>{
           {"", "", false, "Volume ID missing in request"},
           {"v", "", false, "Target path missing in request"},
           {"v", "/s", false, "NodeStageVolume Volume Capability must be provided"},
       }) {
    NodeStageVolumeRequest req;
    req.set_volume_id(c.volume_id);
    req.set_staging_target_path(c.staging);
    if (c.capability) req.mutable_volume_capability();
    csi::v1::NodeStageVolumeResponse resp;
    ExpectStatus(server_.NodeStageVolume(nullptr, &req, &resp), kInvalid, c.want);
  }

  struct PublishCase {
    bool capability;
    std::string volume_id, staging, target, want;
  };
  for (const PublishCase& c : std::vector<PublishCase>{
           {false, "", "", "", "Volume capability missing in request"},
           {true, "", "", "", "Volume ID missing in request"},
           {true, "v", "", "", "Staging Target path missing in request"},
           {true, "v", "/s", "", "Target path missing in request"},
       }) {
    NodePublishVolumeRequest req;
    if (c.capability) req.mutable_volume_capability();
    req.set_volume_id(c.volume_id);
    req.set_staging_target_path(c.staging);
    req.set_target_path(c.target);
    csi::v1::NodePublishVolumeResponse resp;
    ExpectStatus(server_.NodePublishVolume(nullptr, &req, &resp), kInvalid, c.want);
  }

  struct PathCase {
    std::string volume_id, path, want;
  };
  for (const PathCase& c : std::vector<PathCase>{
           {"", "", "Volume ID missing in request"},
           {"v", "", "Target path missing in request"},
       }) {
    NodeUnpublishVolumeRequest unpublish;
    unpublish.set_volume_id(c.volume_id);
    unpublish.set_target_path(c.path);
    csi::v1::NodeUnpublishVolumeResponse unpublish_resp;
    ExpectStatus(server_.NodeUnpublishVolume(nullptr, &unpublish, &unpublish_resp), kInvalid,
                 c.want);
    NodeUnstageVolumeRequest unstage;
    unstage.set_volume_id(c.volume_id);
    unstage.set_staging_target_path(c.path);
    csi::v1::NodeUnstageVolumeResponse unstage_resp;
    ExpectStatus(server_.NodeUnstageVolume(nullptr, &unstage, &unstage_resp), kInvalid, c.want);
  }
}

TEST_F(NodeServerTest, FixedAnswers) {
  csi::v1::NodeGetInfoRequest info_req;
  csi::v1::NodeGetInfoResponse info;
  ASSERT_TRUE(server_.NodeGetInfo(nullptr, &info_req, &info).ok());
  EXPECT_EQ(info.node_id(), "node-7");
  EXPECT_FALSE(info.has_accessible_topology());
  EXPECT_EQ(info.max_volumes_per_node(), 0);

  csi::v1::NodeGetCapabilitiesRequest caps_req;
  csi::v1::NodeGetCapabilitiesResponse caps;
  ASSERT_TRUE(server_.NodeGetCapabilities(nullptr, &caps_req, &caps).ok());
  ASSERT_EQ(caps.capabilities_size(), 1);
  EXPECT_EQ(caps.capabilities(0).rpc().type(),
            csi::v1::NodeServiceCapability::RPC::STAGE_UNSTAGE_VOLUME);

  csi::v1::NodeExpandVolumeRequest expand_req;
  csi::v1::NodeExpandVolumeResponse expand;
  ExpectStatus(server_.NodeExpandVolume(nullptr, &expand_req, &expand),
               grpc::StatusCode::UNIMPLEMENTED, "NodeExpandVolume is not implemented");
  csi::v1::NodeGetVolumeStatsRequest stats_req;
  csi::v1::NodeGetVolumeStatsResponse stats;
  ExpectStatus(server_.NodeGetVolumeStats(nullptr, &stats_req, &stats),
               grpc::StatusCode::UNIMPLEMENTED, "");
}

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
  ASSERT_TRUE(Unpublish(rw).ok());
  EXPECT_FALSE(Mounted(rw)) << "a single unmount took the single bind away";
  ASSERT_TRUE(Unpublish(ro).ok());
}

TEST_F(NodeServerTest, PublishFailureNamesThePaths) {
  const std::string target = dir_ + "/target";
  grpc::Status s = Publish(dir_ + "/no-such-staging", target, false);
  EXPECT_EQ(s.error_code(), grpc::StatusCode::UNKNOWN);
  EXPECT_EQ(s.error_message(),
            "Error running mount --bind " + dir_ + "/no-such-staging " + target + ": ");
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

TEST_F(NodeServerTest, UnstageOfAMountWithoutProcess) {
  // No FUSE process and no systemd: the staging path is unmounted.
  const std::string staging = MountedStaging();
  NodeUnstageVolumeRequest req;
  req.set_volume_id("bucket/vol");
  req.set_staging_target_path(staging);
  csi::v1::NodeUnstageVolumeResponse resp;
  ASSERT_TRUE(server_.NodeUnstageVolume(nullptr, &req, &resp).ok());
  EXPECT_FALSE(Mounted(staging));
}

}  // namespace
}  // namespace driver
