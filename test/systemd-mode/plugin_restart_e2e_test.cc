// What systemd mode is for: the FUSE daemon of a staged volume belongs to
// the host's systemd, so the volume stays mounted and readable while the
// plugin is killed and started again, and the new plugin unstages it.
//
// Real things only: the plugin binary (run through in-container, in PID and
// mount namespaces of its own as in a node's container, so that it finds
// the volume's service through systemd and not through /proc), our quillfs,
// the systemd manager of the "systemd" fixture and the Ceph gateway of the
// "ceph" fixture.
#include <dirent.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "pkg/mounter/quillfs.h"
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
  return units[0].active_state;
}

// Ends the contained plugin with `signal`: SIGKILL for the wrapper (which
// takes the plugin's PID namespace with it), any other to the plugin itself,
// which then ends on its own.
void EndPlugin(testsupport::Plugin& plugin, int signal) {
  if (signal == SIGKILL) {
    plugin.process().Kill();
    return;
  }
  const char* binary = getenv("CONTAINED_PLUGIN");
  for (pid_t pid : util::ProcessTree(plugin.process().pid())) {
    char exe[4096];
    ssize_t n = readlink(("/proc/" + std::to_string(pid) + "/exe").c_str(), exe, sizeof exe - 1);
    if (binary != nullptr && n > 0 && std::string(exe, n) == binary) kill(pid, signal);
  }
  std::optional<testsupport::ExitInfo> exit = plugin.process().Wait(std::chrono::seconds(30));
  ASSERT_TRUE(exit.has_value()) << "the plugin did not end on signal " << signal;
  EXPECT_TRUE(exit->exited && exit->code == 0) << plugin.process().Stderr();
}

// A stop by SIGTERM, as Kubernetes stops the plugin's pod, leaves the
// volumes that systemd serves alone, as a kill does.
class PluginRestartTest : public ::testing::TestWithParam<int> {};

TEST_P(PluginRestartTest, StagedVolumeOutlivesThePlugin) {
  const char* mnt = getenv("SYSTEMD_SANDBOX_MNT");
  ASSERT_NE(mnt, nullptr) << "run through ctest (fixture systemd)";
  const s3test::Server& ceph = s3test::Ceph();
  const std::string bucket = s3test::UniqueBucketName("plugin-restart");
  ASSERT_TRUE(s3test::ClientOf(ceph)->CreateBucket(bucket).ok());
  const std::string volume_id = bucket + "/pvc-restart";
  const std::string staging = std::string(mnt) + "/plugin-restart";
  const std::string unit = mounter::UnitName(volume_id);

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
    EndPlugin(first, GetParam());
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
  EXPECT_TRUE(second.process().WaitForLine("] systemd reports [{" + unit + " ", std::chrono::seconds(30)).has_value())
      << "the new plugin found the volume through systemd\n" << second.process().Stderr();
  EXPECT_FALSE(isMountPoint(staging)) << "the unit had ended when the unstage answered";
  EXPECT_NE(activeState(unit), "active");

  rmdir(staging.c_str());
  s3test::DeleteBucketAndObjects(s3test::ClientOf(ceph)->api(), bucket);
}

std::string EndName(const ::testing::TestParamInfo<int>& end) {
  return end.param == SIGKILL ? "Killed" : "Terminated";
}
INSTANTIATE_TEST_SUITE_P(Ends, PluginRestartTest, ::testing::Values(SIGKILL, SIGTERM), EndName);

// The credential files of `unit` in the plugin directory.
std::vector<std::string> credentialFiles(const std::string& unit) {
  std::vector<std::string> names;
  DIR* dir = opendir(mounter::kPluginDirInside);
  if (dir == nullptr) return names;
  while (dirent* e = readdir(dir)) {
    const std::string name = e->d_name;
    if (name.starts_with(unit + ".") && name.ends_with(".env")) names.push_back(name);
  }
  closedir(dir);
  return names;
}

TEST(PluginKillTest, CredentialsOfAStagingCutShortAreRemovedAtStart) {
  const char* mnt = getenv("SYSTEMD_SANDBOX_MNT");
  ASSERT_NE(mnt, nullptr) << "run through ctest (fixture systemd)";
  // A bucket that does not exist: quillfs gives up, and the staging waits
  // for its mount until the plugin is killed.
  const std::string volume_id = s3test::UniqueBucketName("never-made") + "/pvc-killed";
  const std::string staging = std::string(mnt) + "/killed-staging";
  csi::v1::NodeStageVolumeRequest stage;
  stage.set_volume_id(volume_id);
  stage.set_staging_target_path(staging);
  stage.mutable_volume_capability()->mutable_mount();
  for (const auto& [key, value] : s3test::Ceph().secrets()) (*stage.mutable_secrets())[key] = value;
  const std::string unit = mounter::UnitName(volume_id);
  const std::string foreign = std::string(mounter::kPluginDirInside) + "/" + unit + ".notes";
  { std::ofstream(foreign) << "not a credentials file\n"; }

  {
    testsupport::Plugin plugin;
    ASSERT_TRUE(plugin.Start({"--v=4"}).ok());
    std::thread call([&] {
      csi::v1::NodeStageVolumeResponse staged;
      (void)plugin.Node()->NodeStageVolume(testsupport::Context().get(), stage, &staged);
    });
    EXPECT_TRUE(Eventually([&] { return !credentialFiles(unit).empty(); })) << plugin.process().Stderr();
    plugin.process().Kill();
    call.join();
  }
  std::vector<std::string> left = credentialFiles(unit);
  ASSERT_EQ(left.size(), 1u) << "the killed staging could not remove its file";
  // Time passes; meanwhile another staging (of another plugin) is under way.
  const std::string dir = std::string(mounter::kPluginDirInside) + "/";
  const struct timespec long_ago[2] = {{time(nullptr) - 120, 0}, {time(nullptr) - 120, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, (dir + left[0]).c_str(), long_ago, 0), 0);
  const std::string live = unit + ".0123456789abcdef.env";
  { std::ofstream(dir + live) << "AWS_ACCESS_KEY_ID=\"x\"\n"; }

  testsupport::Plugin next;
  ASSERT_TRUE(next.Start({"--v=4"}).ok());
  EXPECT_THAT(credentialFiles(unit), ::testing::ElementsAre(live));
  // The file goes before the line that tells of it is written.
  const std::string removed =
      "] Removed the credentials file " + dir + left[0] + " that an earlier run left behind\n";
  EXPECT_TRUE(Eventually([&] { return next.process().Stderr().find(removed) != std::string::npos; }))
      << next.process().Stderr();
  struct stat st;
  EXPECT_EQ(stat(foreign.c_str(), &st), 0) << "other files of the plugin directory stay";
  unlink((dir + live).c_str());
  unlink(foreign.c_str());
  rmdir(staging.c_str());
}

// An inline volume in systemd mode: NodePublishVolume alone stages it on
// the plugin's private directory through the host's systemd, the volume
// outlives the plugin, and the NodeUnpublishVolume of a new plugin stops
// its unit and leaves no mount, unit, credentials file or directory.
TEST(InlineVolumeTest, ServedBySystemdAndTakenDownByANewPlugin) {
  const char* mnt = getenv("SYSTEMD_SANDBOX_MNT");
  ASSERT_NE(mnt, nullptr) << "run through ctest (fixture systemd)";
  const s3test::Server& ceph = s3test::Ceph();
  const std::string bucket = s3test::UniqueBucketName("inline");
  ASSERT_TRUE(s3test::ClientOf(ceph)->CreateBucket(bucket).ok());
  const std::string handle = "csi-" + std::string(64, 'c');
  const std::string unit = mounter::UnitName(handle);
  const std::string inline_dir = std::string(mnt) + "/inline";
  const std::string pods = std::string(mnt) + "/pods";
  const std::string target = pods + "/p1/volumes/kubernetes.io~csi/data/mount";
  ASSERT_EQ(mkdir(pods.c_str(), 0750), 0);
  const std::vector<std::string> args = {"--nodeid=restart-node", "--v=4",
                                         "--inline-staging-dir=" + inline_dir};

  csi::v1::NodePublishVolumeRequest publish;
  publish.set_volume_id(handle);
  publish.set_target_path(target);
  publish.mutable_volume_capability()->mutable_mount();
  for (const auto& [key, value] : ceph.secrets()) (*publish.mutable_secrets())[key] = value;
  (*publish.mutable_volume_context())["csi.storage.k8s.io/ephemeral"] = "true";
  (*publish.mutable_volume_context())["bucket"] = bucket;
  (*publish.mutable_volume_context())["prefix"] = "run-1";

  std::string staging;
  {
    testsupport::Plugin first;
    util::Status status = first.Start(args);
    ASSERT_TRUE(status.ok()) << status.message();
    csi::v1::NodePublishVolumeResponse published;
    grpc::Status rpc =
        first.Node()->NodePublishVolume(testsupport::Context().get(), publish, &published);
    ASSERT_TRUE(rpc.ok()) << rpc.error_message() << "\n" << first.process().Stderr();
    EXPECT_EQ(activeState(unit), "active");
    EXPECT_THAT(credentialFiles(unit), ::testing::IsEmpty()) << "gone once the mount was up";
    DIR* dir = opendir(inline_dir.c_str());
    ASSERT_NE(dir, nullptr);
    while (dirent* e = readdir(dir)) {
      if (e->d_name[0] != '.') staging = inline_dir + "/" + e->d_name;
    }
    closedir(dir);
    ASSERT_TRUE(isMountPoint(staging)) << staging;
    { std::ofstream(staging + "/result.txt") << "written before the restart\n"; }
    EndPlugin(first, SIGKILL);
  }
  EXPECT_TRUE(isMountPoint(staging));
  EXPECT_EQ(activeState(unit), "active");

  testsupport::Plugin second;
  util::Status status = second.Start(args);
  ASSERT_TRUE(status.ok()) << status.message();
  csi::v1::NodeUnpublishVolumeRequest unpublish;
  unpublish.set_volume_id(handle);
  unpublish.set_target_path(target);
  csi::v1::NodeUnpublishVolumeResponse unpublished;
  grpc::Status rpc = second.Node()->NodeUnpublishVolume(testsupport::Context().get(), unpublish,
                                                        &unpublished);
  EXPECT_TRUE(rpc.ok()) << rpc.error_message() << "\n" << second.process().Stderr();
  EXPECT_FALSE(isMountPoint(staging));
  EXPECT_NE(activeState(unit), "active");
  struct stat st;
  EXPECT_NE(stat(staging.c_str(), &st), 0) << "the staging directory went";
  EXPECT_NE(stat(target.c_str(), &st), 0) << "the target went";
  std::string body;
  EXPECT_TRUE(s3test::ClientOf(ceph)->api().GetObject(bucket, "run-1/result.txt", 0, 0, &body).ok());
  EXPECT_EQ(body, "written before the restart\n");

  std::system(("rm -rf --one-file-system " + pods + " " + inline_dir).c_str());
  s3test::DeleteBucketAndObjects(s3test::ClientOf(ceph)->api(), bucket);
}

}  // namespace
