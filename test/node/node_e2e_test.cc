// Volumes staged, published, unpublished and unstaged by the real plugin
// through the real s3fs and rclone, against the harness S3 servers. Runs as
// root inside a loopback-only network namespace (scripts/test.sh).
#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <future>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "pkg/util/mount.h"
#include "pkg/util/proc.h"
#include "test/support/plugin.h"
#include "test/support/s3_servers.h"

namespace {

using std::chrono::milliseconds;

// One way of mounting: a tool against a server, with the volume options it
// needs there.
struct Tool {
  std::string name;
  std::string mounter;
  s3test::Server server;
  // rclone: path-style addressing for a local store, and uploads before the
  // unmount.
  std::string options;
};

void PrintTo(const Tool& tool, std::ostream* out) { *out << tool.name; }

const char kRcloneOptions[] = "--s3-provider=Other --vfs-write-back=0s";

std::vector<Tool> Tools() {
  return {
      {"s3fs_ceph", "s3fs", s3test::Ceph(), ""},
      // The emulator refuses s3fs's signed listing unless signatures are loose.
      {"s3fs_s3rver", "s3fs", s3test::S3rverLoose(), ""},
      {"rclone_ceph", "rclone", s3test::Ceph(), kRcloneOptions},
      {"rclone_s3rver", "rclone", s3test::S3rver(), kRcloneOptions},
      // The default tool as a child of the plugin; systemd mode has its
      // own tests with the systemd sandbox.
      {"quillfs_ceph", "quillfs", s3test::Ceph(), "--no-systemd"},
      {"quillfs_s3rver", "quillfs", s3test::S3rver(), "--no-systemd"},
  };
}

// The processes that carry `path` as one whole command-line argument.
std::vector<pid_t> ProcessesServing(const std::string& path) {
  std::vector<pid_t> pids, serving;
  EXPECT_TRUE(util::ListProcesses(&pids).ok());
  for (pid_t pid : pids) {
    std::string cmdline;
    if (!util::ReadFile("/proc/" + std::to_string(pid) + "/cmdline", &cmdline).ok()) continue;
    std::vector<std::string> args;
    std::stringstream in(cmdline);
    for (std::string arg; std::getline(in, arg, '\0');) args.push_back(arg);
    if (std::find(args.begin(), args.end(), path) != args.end()) serving.push_back(pid);
  }
  return serving;
}

bool IsMountPoint(const std::string& path) {
  bool not_mount = true;
  return util::MountUtil().IsNotMountPoint(path, &not_mount).ok() && !not_mount;
}

// Whether any mount of the mount table lies at or below `dir`.
bool AnyMountBelow(const std::string& dir) {
  std::vector<std::string> paths;
  EXPECT_TRUE(util::MountUtil().MountPaths(&paths).ok());
  return std::any_of(paths.begin(), paths.end(),
                     [&](const std::string& p) { return p.rfind(dir, 0) == 0; });
}

int WriteFile(const std::string& path, const std::string& content) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) return errno;
  int err = write(fd, content.data(), content.size()) == static_cast<ssize_t>(content.size()) ? 0 : errno;
  if (close(fd) != 0 && err == 0) err = errno;
  return err;
}

std::string ReadFileOrEmpty(const std::string& path) {
  std::string content;
  (void)util::ReadFile(path, &content);
  return content;
}

class NodeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The machine's CA bundle variable makes rclone fail at start.
    unsetenv("AWS_CA_BUNDLE");
    dir_ = testsupport::MakeTempDir("node_e2e");
    ASSERT_FALSE(dir_.empty());
    // s3fs's password file goes to the plugin's HOME: keep it in the test's
    // directory, not in root's home. quillfs is found through PATH.
    const char* path = getenv("PATH");
    ASSERT_TRUE(plugin_
                    .Start({"-v=5", "--nodeid=node-e2e"},
                           {"HOME=" + dir_, std::string("PATH=") + QUILLFS_DIR + ":" + (path ? path : "")})
                    .ok());
    node_ = plugin_.Node();
  }

  void TearDown() override {
    // A test that failed half-way leaves mounts: take them down, innermost
    // first, so that their tools end and the directory can go.
    std::vector<std::string> paths;
    (void)util::MountUtil().MountPaths(&paths);
    for (auto it = paths.rbegin(); it != paths.rend(); ++it) {
      if (it->rfind(dir_ + "/", 0) == 0) umount2(it->c_str(), MNT_DETACH);
    }
    for (const auto& [server, bucket] : buckets_) {
      s3test::DeleteBucketAndObjects(s3test::ClientOf(server)->api(), bucket);
    }
    testsupport::RemoveTempDir(dir_);
  }

  // A fresh bucket, and in it the prefix marker of a prefix-mode volume
  // whose id is returned.
  std::string NewVolume(const s3test::Server& server, const std::string& prefix) {
    std::string bucket = s3test::UniqueBucketName("node");
    auto client = s3test::ClientOf(server);
    EXPECT_TRUE(client->CreateBucket(bucket).ok());
    buckets_.emplace_back(server, bucket);
    if (prefix.empty()) return bucket;
    EXPECT_TRUE(client->CreatePrefix(bucket, prefix).ok());
    return bucket + "/" + prefix;
  }

  grpc::Status Stage(const std::string& volume_id, const std::string& staging, const Tool& tool) {
    csi::v1::NodeStageVolumeRequest req;
    req.set_volume_id(volume_id);
    req.set_staging_target_path(staging);
    req.mutable_volume_capability()->mutable_mount();
    for (const auto& [k, v] : tool.server.secrets()) (*req.mutable_secrets())[k] = v;
    (*req.mutable_volume_context())["mounter"] = tool.mounter;
    if (!tool.options.empty()) (*req.mutable_volume_context())["options"] = tool.options;
    csi::v1::NodeStageVolumeResponse resp;
    return node_->NodeStageVolume(testsupport::Context().get(), req, &resp);
  }

  grpc::Status Unstage(const std::string& volume_id, const std::string& staging) {
    csi::v1::NodeUnstageVolumeRequest req;
    req.set_volume_id(volume_id);
    req.set_staging_target_path(staging);
    csi::v1::NodeUnstageVolumeResponse resp;
    return node_->NodeUnstageVolume(testsupport::Context().get(), req, &resp);
  }

  grpc::Status Publish(const std::string& volume_id, const std::string& staging,
                       const std::string& target, bool readonly) {
    csi::v1::NodePublishVolumeRequest req;
    req.set_volume_id(volume_id);
    req.set_staging_target_path(staging);
    req.set_target_path(target);
    req.set_readonly(readonly);
    req.mutable_volume_capability()->mutable_mount();
    csi::v1::NodePublishVolumeResponse resp;
    return node_->NodePublishVolume(testsupport::Context().get(), req, &resp);
  }

  grpc::Status Unpublish(const std::string& volume_id, const std::string& target) {
    csi::v1::NodeUnpublishVolumeRequest req;
    req.set_volume_id(volume_id);
    req.set_target_path(target);
    csi::v1::NodeUnpublishVolumeResponse resp;
    return node_->NodeUnpublishVolume(testsupport::Context().get(), req, &resp);
  }

  std::string dir_;
  testsupport::Plugin plugin_;
  std::unique_ptr<csi::v1::Node::Stub> node_;
  std::vector<std::pair<s3test::Server, std::string>> buckets_;
};

class NodeToolTest : public NodeTest, public ::testing::WithParamInterface<Tool> {};

TEST_P(NodeToolTest, WholeLife) {
  const Tool& tool = GetParam();
  const std::string volume_id = NewVolume(tool.server, "pvc-life");
  const std::string staging = dir_ + "/plugins/staging/pv";  // missing: created 0750
  const std::string rw = dir_ + "/pods/a/mount";
  const std::string ro = dir_ + "/pods/b/mount";

  grpc::Status s = Stage(volume_id, staging, tool);
  ASSERT_TRUE(s.ok()) << s.error_message();
  ASSERT_TRUE(IsMountPoint(staging));
  // s3fs and rclone serve a mount with one process, quillfs with two.
  std::vector<pid_t> servers = ProcessesServing(staging);
  ASSERT_FALSE(servers.empty());
  // Staged again: success, and no second tool.
  s = Stage(volume_id, staging, tool);
  ASSERT_TRUE(s.ok()) << s.error_message();
  EXPECT_EQ(ProcessesServing(staging), servers);

  ASSERT_TRUE(Publish(volume_id, staging, rw, false).ok());
  ASSERT_TRUE(Publish(volume_id, staging, rw, false).ok()) << "published again";
  ASSERT_TRUE(Publish(volume_id, staging, ro, true).ok());

  EXPECT_EQ(WriteFile(rw + "/hello.txt", "hello from a pod\n"), 0);
  EXPECT_EQ(ReadFileOrEmpty(staging + "/hello.txt"), "hello from a pod\n");
  EXPECT_EQ(ReadFileOrEmpty(ro + "/hello.txt"), "hello from a pod\n");
  EXPECT_EQ(WriteFile(ro + "/refused.txt", "x"), EROFS);
  EXPECT_EQ(WriteFile(staging + "/staging.txt", "still writable"), 0);

  for (const std::string& target : {rw, ro}) {
    s = Unpublish(volume_id, target);
    ASSERT_TRUE(s.ok()) << s.error_message();
    EXPECT_FALSE(IsMountPoint(target));
  }
  s = Unpublish(volume_id, rw);
  EXPECT_TRUE(s.ok()) << "unpublishing again succeeds: " << s.error_message();

  s = Unstage(volume_id, staging);
  ASSERT_TRUE(s.ok()) << s.error_message();
  EXPECT_FALSE(IsMountPoint(staging));
  EXPECT_TRUE(ProcessesServing(staging).empty()) << "unstaging waited for the tool to end";

  // The file reached the store under the volume's prefix.
  const std::string bucket = volume_id.substr(0, volume_id.find('/'));
  std::string body;
  auto client = s3test::ClientOf(tool.server);
  ASSERT_TRUE(client->api().GetObject(bucket, "pvc-life/hello.txt", 0, 0, &body).ok());
  EXPECT_EQ(body, "hello from a pod\n");
}

TEST_P(NodeToolTest, BucketModeVolume) {
  const Tool& tool = GetParam();
  const std::string volume_id = NewVolume(tool.server, "");
  const std::string staging = dir_ + "/staging-bucket";
  grpc::Status s = Stage(volume_id, staging, tool);
  ASSERT_TRUE(s.ok()) << s.error_message();
  EXPECT_EQ(WriteFile(staging + "/top.txt", "top"), 0);
  ASSERT_TRUE(Unstage(volume_id, staging).ok());
  std::string body;
  ASSERT_TRUE(s3test::ClientOf(tool.server)->api().GetObject(volume_id, "top.txt", 0, 0, &body).ok());
  EXPECT_EQ(body, "top");
}

INSTANTIATE_TEST_SUITE_P(Tools, NodeToolTest, ::testing::ValuesIn(Tools()),
                         [](const auto& param_info) { return param_info.param.name; });

TEST_F(NodeTest, StagingPathWhoseDaemonWasKilled) {
  const Tool tool = Tools()[0];
  const std::string volume_id = NewVolume(tool.server, "pvc-killed");
  const std::string staging = dir_ + "/staging-killed";
  ASSERT_TRUE(Stage(volume_id, staging, tool).ok());
  std::vector<pid_t> servers = ProcessesServing(staging);
  ASSERT_EQ(servers.size(), 1u);
  ASSERT_EQ(kill(servers[0], SIGKILL), 0);
  for (int i = 0; i < 500 && kill(servers[0], 0) == 0; ++i) std::this_thread::sleep_for(milliseconds(10));

  // The mount remains, its connection broken: the status error is the answer.
  grpc::Status s = Stage(volume_id, staging, tool);
  EXPECT_EQ(s.error_code(), grpc::StatusCode::INTERNAL);
  EXPECT_EQ(s.error_message(), "stat " + staging + ": Transport endpoint is not connected");

  // Unstaging finds no process and no systemd, and unmounts the path.
  ASSERT_TRUE(Unstage(volume_id, staging).ok());
  EXPECT_FALSE(AnyMountBelow(staging));
}

TEST_F(NodeTest, UnstageWaitsForItsOwnProcessOnly) {
  // pv10 is staged first, so its process comes first in /proc; unstaging
  // pv1 must neither wait for it nor disturb it.
  const Tool tool = Tools()[0];
  const std::string volume_id = NewVolume(tool.server, "");
  const std::string pv1 = dir_ + "/staging/pv1";
  const std::string pv10 = dir_ + "/staging/pv10";
  ASSERT_TRUE(Stage(volume_id, pv10, tool).ok());
  ASSERT_TRUE(Stage(volume_id, pv1, tool).ok());
  const std::vector<pid_t> pv10_servers = ProcessesServing(pv10);
  ASSERT_FALSE(pv10_servers.empty());
  ASSERT_FALSE(ProcessesServing(pv1).empty());

  ASSERT_TRUE(Unstage(volume_id, pv1).ok());
  EXPECT_FALSE(IsMountPoint(pv1));
  EXPECT_TRUE(ProcessesServing(pv1).empty()) << "waited for the process of pv1";
  EXPECT_TRUE(IsMountPoint(pv10));
  EXPECT_EQ(ProcessesServing(pv10), pv10_servers);

  ASSERT_TRUE(Unstage(volume_id, pv10).ok());
  EXPECT_TRUE(ProcessesServing(pv10).empty());
}

TEST_F(NodeTest, S3fsOnAMissingBucketFailsInsteadOfHanging) {
  // s3fs exits 0 and then drops its mount when the bucket is missing: the
  // staging call sees the broken mount and answers its error.
  const Tool tool = Tools()[0];
  const std::string staging = dir_ + "/staging-missing";
  grpc::Status s = Stage(s3test::UniqueBucketName("missing"), staging, tool);
  EXPECT_FALSE(s.ok());
  EXPECT_FALSE(s.error_message().empty());
  std::this_thread::sleep_for(milliseconds(200));
  EXPECT_FALSE(AnyMountBelow(staging));
}

TEST_F(NodeTest, SixteenVolumesAtOnce) {
  constexpr int kVolumes = 16;
  // s3fs, rclone and quillfs on Ceph.
  const std::vector<Tool> tools = {Tools()[0], Tools()[2], Tools()[4]};
  const std::string bucket_volume = NewVolume(tools[0].server, "");
  auto client = s3test::ClientOf(tools[0].server);
  std::vector<std::string> ids, stagings;
  for (int i = 0; i < kVolumes; ++i) {
    std::string prefix = "pvc-" + std::to_string(i);
    ASSERT_TRUE(client->CreatePrefix(bucket_volume, prefix).ok());
    ids.push_back(bucket_volume + "/" + prefix);
    stagings.push_back(dir_ + "/staging/pv" + std::to_string(i));
  }
  auto all = [&](auto call) {
    std::vector<std::future<grpc::Status>> calls;
    for (int i = 0; i < kVolumes; ++i) calls.push_back(std::async(std::launch::async, call, i));
    for (int i = 0; i < kVolumes; ++i) {
      grpc::Status s = calls[i].get();
      EXPECT_TRUE(s.ok()) << ids[i] << ": " << s.error_message();
    }
  };
  all([&](int i) { return Stage(ids[i], stagings[i], tools[i % tools.size()]); });
  for (int i = 0; i < kVolumes; ++i) {
    EXPECT_TRUE(IsMountPoint(stagings[i])) << stagings[i];
    // pv1 and pv10 each have their own.
    EXPECT_FALSE(ProcessesServing(stagings[i]).empty()) << stagings[i];
  }
  all([&](int i) { return Unstage(ids[i], stagings[i]); });
  EXPECT_FALSE(AnyMountBelow(dir_ + "/staging/"));
  for (const std::string& staging : stagings) {
    EXPECT_TRUE(ProcessesServing(staging).empty()) << staging;
  }
}

}  // namespace
