// What systemd mode is for: the FUSE daemon of a staged volume belongs to
// the host's systemd, so the volume stays mounted and readable while the
// plugin is killed and started again, and the new plugin unstages it.
//
// Real things only: the plugin binary (run through in-container, in PID and
// mount namespaces of its own as in a node's container, so that it finds
// the volume's service through systemd and not through /proc), our quillfs,
// the systemd manager of the "systemd" fixture and the Ceph gateway of the
// "ceph" fixture.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <map>
#include <memory>
#include <string>

#include "pkg/mounter/systemd.h"
#include "pkg/util/mount.h"
#include "pkg/util/proc.h"
#include "test/support/eventually.h"
#include "test/support/plugin.h"
#include "test/support/quillfs_install.h"
#include "test/support/s3_servers.h"

namespace {

using ::testsupport::Eventually;

::testing::Environment* const installation =
    ::testing::AddGlobalTestEnvironment(new testsupport::QuillfsInstallation);

bool isMountPoint(const std::string& path) {
  bool not_mount = true;
  return util::MountUtil().IsNotMountPoint(path, &not_mount).ok() && !not_mount;
}

std::string activeState(const std::string& unit) {
  std::unique_ptr<mounter::SystemdConnection> conn;
  std::vector<mounter::UnitStatus> units;
  if (!mounter::SystemdConnection::Connect(&conn).ok()) return "";
  if (!conn->ListUnitsByNames({unit}, &units).ok() || units.empty()) return "";
  return units[0].ActiveState;
}

TEST(PluginRestartTest, StagedVolumeOutlivesThePlugin) {
  const char* mnt = getenv("SYSTEMD_SANDBOX_MNT");
  ASSERT_NE(mnt, nullptr) << "run through ctest (fixture systemd)";
  const s3test::Server& ceph = s3test::Ceph();
  const std::string bucket = s3test::UniqueBucketName("plugin-restart");
  ASSERT_TRUE(s3test::ClientOf(ceph)->CreateBucket(bucket).ok());
  const std::string volume_id = bucket + "/pvc-restart";
  const std::string staging = std::string(mnt) + "/plugin-restart";
  const std::string unit = mounter::unitName(volume_id);

  csi::v1::NodeStageVolumeRequest stage;
  stage.set_volume_id(volume_id);
  stage.set_staging_target_path(staging);
  stage.mutable_volume_capability()->mutable_mount();
  stage.mutable_volume_capability()->mutable_access_mode()->set_mode(
      csi::v1::VolumeCapability::AccessMode::MULTI_NODE_MULTI_WRITER);
  for (const auto& [key, value] : ceph.secrets()) (*stage.mutable_secrets())[key] = value;

  {
    testsupport::Plugin first;
    util::Status status = first.Start({"--nodeid=restart-node", "--v=4"});
    ASSERT_TRUE(status.ok()) << status.message();
    csi::v1::NodeStageVolumeResponse staged;
    grpc::Status rpc = first.Node()->NodeStageVolume(testsupport::Context().get(), stage, &staged);
    ASSERT_TRUE(rpc.ok()) << rpc.error_message() << "\n" << first.process().Stderr();
    ASSERT_TRUE(isMountPoint(staging));
    EXPECT_EQ(activeState(unit), "active");
    { std::ofstream(staging + "/before-restart.txt") << "written before the restart\n"; }
    first.process().Kill();
  }

  // The plugin is gone; its volume is not.
  EXPECT_TRUE(isMountPoint(staging));
  EXPECT_EQ(activeState(unit), "active");
  std::string content;
  EXPECT_TRUE(util::ReadFile(staging + "/before-restart.txt", &content).ok());
  EXPECT_EQ(content, "written before the restart\n");

  testsupport::Plugin second;
  util::Status status = second.Start({"--nodeid=restart-node", "--v=4"});
  ASSERT_TRUE(status.ok()) << status.message();
  csi::v1::NodeStageVolumeResponse again;
  grpc::Status rpc = second.Node()->NodeStageVolume(testsupport::Context().get(), stage, &again);
  EXPECT_TRUE(rpc.ok()) << rpc.error_message() << ": staging again finds the mount";

  csi::v1::NodeUnstageVolumeRequest unstage;
  unstage.set_volume_id(volume_id);
  unstage.set_staging_target_path(staging);
  csi::v1::NodeUnstageVolumeResponse unstaged;
  rpc = second.Node()->NodeUnstageVolume(testsupport::Context().get(), unstage, &unstaged);
  EXPECT_TRUE(rpc.ok()) << rpc.error_message() << "\n" << second.process().Stderr();
  // The plugin's standard error is read by a thread of its own, which may
  // lag behind the answer on a loaded machine.
  EXPECT_TRUE(second.process().WaitForLine("] Got [{" + unit + " ", std::chrono::seconds(30)).has_value())
      << "the new plugin found the volume through systemd\n" << second.process().Stderr();
  EXPECT_TRUE(Eventually([&] { return !isMountPoint(staging); }));
  EXPECT_TRUE(Eventually([&] { return activeState(unit) == "inactive"; }));

  rmdir(staging.c_str());
  s3test::DeleteBucketAndObjects(s3test::ClientOf(ceph)->api(), bucket);
}

}  // namespace
