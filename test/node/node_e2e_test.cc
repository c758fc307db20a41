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
#include <functional>
#include <map>
#include <future>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "pkg/util/mount.h"
#include "pkg/util/proc.h"
#include "test/support/eventually.h"
#include "test/support/fault_proxy.h"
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

// Those of ProcessesServing(path) that hold /dev/fuse: the mount's servers.
std::vector<pid_t> FuseServers(const std::string& path) {
  std::vector<pid_t> servers;
  for (pid_t pid : ProcessesServing(path)) {
    if (util::HoldsOpen(pid, "/dev/fuse")) servers.push_back(pid);
  }
  return servers;
}

// Kills every process of ProcessesServing(path), as a crash or a restart of
// the plugin's container does: helpers first, so that none of them can
// tidy up after the server.
void KillTool(const std::string& path) {
  std::vector<pid_t> pids = ProcessesServing(path);
  std::vector<pid_t> servers = FuseServers(path);
  std::stable_partition(pids.begin(), pids.end(), [&](pid_t pid) {
    return std::find(servers.begin(), servers.end(), pid) == servers.end();
  });
  for (pid_t pid : pids) kill(pid, SIGKILL);
  EXPECT_TRUE(testsupport::Eventually([&] { return ProcessesServing(path).empty(); }, std::chrono::seconds(60)));
}

// How many entries of the mount table are mounted exactly on `path`.
int MountsOn(const std::string& path) {
  std::vector<std::string> paths;
  EXPECT_TRUE(util::MountUtil().MountPaths(&paths).ok());
  return static_cast<int>(std::count(paths.begin(), paths.end(), path));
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
                    .Start({"-v=5", "--nodeid=node-e2e", "--inline-staging-dir=" + dir_ + "/inline"},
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

  grpc::Status Stage(const std::string& volume_id, const std::string& staging, const Tool& tool,
                     const std::string& endpoint = "",
                     testsupport::Duration timeout = std::chrono::seconds(30)) {
    csi::v1::NodeStageVolumeRequest req;
    req.set_volume_id(volume_id);
    req.set_staging_target_path(staging);
    req.mutable_volume_capability()->mutable_mount();
    for (const auto& [k, v] : tool.server.secrets()) (*req.mutable_secrets())[k] = v;
    if (!endpoint.empty()) (*req.mutable_secrets())["endpoint"] = endpoint;
    (*req.mutable_volume_context())["mounter"] = tool.mounter;
    if (!tool.options.empty()) (*req.mutable_volume_context())["options"] = tool.options;
    csi::v1::NodeStageVolumeResponse resp;
    return node_->NodeStageVolume(testsupport::Context(timeout).get(), req, &resp);
  }

  // The kubelet gives an unstage two minutes; so does this, since sixteen
  // servers ending at once under a sanitizer on two cores take their time.
  grpc::Status Unstage(const std::string& volume_id, const std::string& staging) {
    csi::v1::NodeUnstageVolumeRequest req;
    req.set_volume_id(volume_id);
    req.set_staging_target_path(staging);
    csi::v1::NodeUnstageVolumeResponse resp;
    return node_->NodeUnstageVolume(testsupport::Context(std::chrono::minutes(2)).get(), req,
                                    &resp);
  }

  grpc::Status Publish(const std::string& volume_id, const std::string& staging,
                       const std::string& target, bool readonly, const Tool& tool) {
    csi::v1::NodePublishVolumeRequest req;
    req.set_volume_id(volume_id);
    req.set_staging_target_path(staging);
    req.set_target_path(target);
    req.set_readonly(readonly);
    req.mutable_volume_capability()->mutable_mount();
    (*req.mutable_volume_context())["mounter"] = tool.mounter;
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

  // NodePublishVolume of an inline volume of `bucket` and `prefix`, as the
  // kubelet makes it.
  static csi::v1::NodePublishVolumeRequest InlinePublish(const std::string& handle,
                                                         const std::string& target,
                                                         const std::string& bucket,
                                                         const std::string& prefix,
                                                         const Tool& tool) {
    csi::v1::NodePublishVolumeRequest req;
    req.set_volume_id(handle);
    req.set_target_path(target);
    req.mutable_volume_capability()->mutable_mount();
    for (const auto& [k, v] : tool.server.secrets()) (*req.mutable_secrets())[k] = v;
    auto& attributes = *req.mutable_volume_context();
    attributes["csi.storage.k8s.io/ephemeral"] = "true";
    attributes["csi.storage.k8s.io/pod.name"] = "inline-pod";
    attributes["bucket"] = bucket;
    if (!prefix.empty()) attributes["prefix"] = prefix;
    attributes["mounter"] = tool.mounter;
    if (!tool.options.empty()) attributes["options"] = tool.options;
    return req;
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

  ASSERT_TRUE(Publish(volume_id, staging, rw, false, tool).ok());
  ASSERT_TRUE(Publish(volume_id, staging, rw, false, tool).ok()) << "published again";
  ASSERT_TRUE(Publish(volume_id, staging, ro, true, tool).ok());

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

  struct stat st;
  EXPECT_NE(stat(rw.c_str(), &st), 0) << "unpublishing removed the target directory";

  s = Unstage(volume_id, staging);
  ASSERT_TRUE(s.ok()) << s.error_message();
  EXPECT_FALSE(IsMountPoint(staging));
  EXPECT_TRUE(ProcessesServing(staging).empty()) << "unstaging waited for the tool to end";

  // The staging path is a plain directory of the node's disk now: a pod
  // must not get it.
  s = Publish(volume_id, staging, rw, false, tool);
  EXPECT_EQ(s.error_code(), grpc::StatusCode::FAILED_PRECONDITION) << s.error_message();
  EXPECT_EQ(MountsOn(rw), 0);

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

// The tools on Ceph, for the tests that need each tool once.
std::vector<Tool> CephTools() { return {Tools()[0], Tools()[2], Tools()[4]}; }

class NodeDeadToolTest : public NodeTest, public ::testing::WithParamInterface<Tool> {};

TEST_P(NodeDeadToolTest, KilledToolIsMountedAnewForARestartedPod) {
  const Tool& tool = GetParam();
  const std::string volume_id = NewVolume(tool.server, "pvc-killed");
  const std::string bucket = volume_id.substr(0, volume_id.find('/'));
  const std::string staging = dir_ + "/staging-killed";
  const std::string target = dir_ + "/pods/a/mount";
  ASSERT_TRUE(Stage(volume_id, staging, tool).ok());
  ASSERT_TRUE(Publish(volume_id, staging, target, false, tool).ok());
  ASSERT_EQ(WriteFile(target + "/kept.txt", "kept"), 0);
  auto client = s3test::ClientOf(tool.server);
  ASSERT_TRUE(testsupport::Eventually([&] {
    std::string body;
    return client->api().GetObject(bucket, "pvc-killed/kept.txt", 0, 0, &body).ok() && body == "kept";
  }, std::chrono::seconds(60))) << "the file reached the store";

  // The tool dies; the mounts stay, dead.
  KillTool(staging);
  ASSERT_EQ(MountsOn(staging), 1);

  // A second pod cannot be given the dead volume.
  const std::string other = dir_ + "/pods/b/mount";
  grpc::Status refused = Publish(volume_id, staging, other, false, tool);
  EXPECT_EQ(refused.error_code(), grpc::StatusCode::FAILED_PRECONDITION) << refused.error_message();
  EXPECT_THAT(refused.error_message(), ::testing::HasSubstr("is a dead mount"));
  EXPECT_EQ(MountsOn(other), 0);

  // The kubelet's sequence for the restarted pod: stage, publish.
  grpc::Status s = Stage(volume_id, staging, tool);
  ASSERT_TRUE(s.ok()) << s.error_message();
  EXPECT_EQ(MountsOn(staging), 1) << "the dead mount was replaced, not covered";
  s = Publish(volume_id, staging, target, false, tool);
  ASSERT_TRUE(s.ok()) << s.error_message();
  EXPECT_EQ(MountsOn(target), 1);
  EXPECT_EQ(ReadFileOrEmpty(target + "/kept.txt"), "kept");

  // Dead again: unpublishing and unstaging succeed and leave nothing.
  KillTool(staging);
  s = Unpublish(volume_id, target);
  EXPECT_TRUE(s.ok()) << s.error_message();
  s = Unstage(volume_id, staging);
  EXPECT_TRUE(s.ok()) << s.error_message();
  EXPECT_FALSE(AnyMountBelow(dir_));
}

INSTANTIATE_TEST_SUITE_P(Tools, NodeDeadToolTest, ::testing::ValuesIn(CephTools()),
                         [](const auto& param_info) { return param_info.param.name; });

TEST_F(NodeTest, ConcurrentStagesOfOnePathMountOnce) {
  // The kubelet retries a stage whose first call ran out of time: the calls
  // run one after another, and the later ones find the mount.
  const Tool tool = Tools()[4];
  const std::string volume_id = NewVolume(tool.server, "pvc-retried");
  const std::string staging = dir_ + "/staging-retried";
  std::vector<std::future<grpc::Status>> calls;
  for (int i = 0; i < 8; ++i) {
    calls.push_back(std::async(std::launch::async, [&] { return Stage(volume_id, staging, tool); }));
  }
  for (auto& call : calls) {
    grpc::Status s = call.get();
    EXPECT_TRUE(s.ok()) << s.error_message();
  }
  EXPECT_EQ(MountsOn(staging), 1);
  EXPECT_EQ(FuseServers(staging).size(), 1u);

  grpc::Status s = Unstage(volume_id, staging);
  ASSERT_TRUE(s.ok()) << s.error_message() << "\n" << plugin_.process().Stderr();
  EXPECT_EQ(MountsOn(staging), 0);
  EXPECT_TRUE(ProcessesServing(staging).empty());
}

TEST_F(NodeTest, UnstageWaitsForTheServerNotForWhoeverNamesThePath) {
  // A process that has the staging path on its command line, holds
  // /dev/fuse open and comes first in /proc (another FUSE tool, a shell
  // that opened the device) is not the server: the server is the process
  // whose descriptor is this mount's FUSE connection.
  const Tool tool = Tools()[4];
  const std::string volume_id = NewVolume(tool.server, "pvc-named");
  const std::string staging = dir_ + "/staging-named";
  testsupport::Process bystander;
  // In a process group of its own, so that its sleep ends with it.
  ASSERT_TRUE(
      bystander.Start({"setsid", "sh", "-c", "exec 3<>/dev/fuse; sleep 600", "bystander", staging})
          .ok());
  ASSERT_TRUE(Stage(volume_id, staging, tool).ok());
  ASSERT_EQ(FuseServers(staging).size(), 2u) << "the bystander and the server";

  grpc::Status s = Unstage(volume_id, staging);
  ASSERT_TRUE(s.ok()) << s.error_message();
  EXPECT_EQ(MountsOn(staging), 0);
  EXPECT_EQ(FuseServers(staging).size(), 1u) << "the server has ended, the bystander has not";
  EXPECT_EQ(kill(bystander.pid(), 0), 0) << "the bystander was left alone";
  kill(-bystander.pid(), SIGKILL);
}

TEST_F(NodeTest, CallerPathsAreNeitherFollowedNorRelative) {
  const Tool tool = Tools()[4];
  const std::string volume_id = NewVolume(tool.server, "pvc-paths");
  const std::string elsewhere = dir_ + "/elsewhere";
  ASSERT_EQ(mkdir(elsewhere.c_str(), 0755), 0);
  ASSERT_EQ(WriteFile(elsewhere + "/own.txt", "own"), 0);
  const std::string staging_link = dir_ + "/staging-link";
  const std::string target_link = dir_ + "/target-link";
  ASSERT_EQ(symlink(elsewhere.c_str(), staging_link.c_str()), 0);
  ASSERT_EQ(symlink(elsewhere.c_str(), target_link.c_str()), 0);
  const std::string staging = dir_ + "/staging-paths";
  ASSERT_TRUE(Stage(volume_id, staging, tool).ok());

  struct Case {
    std::string name;
    std::function<grpc::Status()> call;
  };
  const std::vector<Case> cases = {
      {"stage on a link", [&] { return Stage(volume_id, staging_link, tool); }},
      {"stage on a link with a trailing slash", [&] { return Stage(volume_id, staging_link + "/", tool); }},
      {"stage below a link", [&] { return Stage(volume_id, staging_link + "/sub", tool); }},
      {"stage through ..", [&] { return Stage(volume_id, dir_ + "/x/../staging-dots", tool); }},
      {"publish on a link with a trailing slash", [&] { return Publish(volume_id, staging, target_link + "/", false, tool); }},
      {"publish below a link", [&] { return Publish(volume_id, staging, target_link + "/pod", false, tool); }},
      {"stage on a relative path", [&] { return Stage(volume_id, "relative/staging", tool); }},
      {"publish on a link", [&] { return Publish(volume_id, staging, target_link, false, tool); }},
      {"publish on a relative path", [&] { return Publish(volume_id, staging, "relative/target", false, tool); }},
      {"publish from a linked staging path", [&] { return Publish(volume_id, staging_link, dir_ + "/t", false, tool); }},
      {"unpublish of a relative path", [&] { return Unpublish(volume_id, "relative/target"); }},
      {"unstage of a relative path", [&] { return Unstage(volume_id, "relative/staging"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    grpc::Status s = c.call();
    EXPECT_EQ(s.error_code(), grpc::StatusCode::INVALID_ARGUMENT) << s.error_message();
  }
  EXPECT_FALSE(IsMountPoint(elsewhere)) << "nothing was mounted on a link's destination";
  EXPECT_EQ(ReadFileOrEmpty(elsewhere + "/own.txt"), "own");
  struct stat st;
  EXPECT_NE(stat((plugin_.dir() + "/relative").c_str(), &st), 0) << "nothing made below the plugin's directory";
  ASSERT_TRUE(Unstage(volume_id, staging).ok());
}

TEST_F(NodeTest, FailedStagesLeaveNothingBehind) {
  const Tool tool = Tools()[4];
  const std::string volume_id = NewVolume(tool.server, "pvc-failed");
  struct Case {
    std::string name;
    std::string staging;
    std::string volume_id;
  };
  const std::string file = dir_ + "/staging-file";
  ASSERT_EQ(WriteFile(file, "a file"), 0);
  const std::vector<Case> cases = {
      {"staging path is a regular file", file, volume_id},
      {"bucket the store does not have", dir_ + "/staging-missing", s3test::UniqueBucketName("missing")},
      // After "--" this is a bucket name (a bad one), not an option.
      {"volume id that reads like an option", dir_ + "/staging-option", "--log-file=option.log"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    grpc::Status s = Stage(c.volume_id, c.staging, tool);
    EXPECT_FALSE(s.ok());
    EXPECT_EQ(MountsOn(c.staging), 0);
    EXPECT_TRUE(testsupport::Eventually([&] { return ProcessesServing(c.staging).empty(); }));
  }
  struct stat st;
  EXPECT_NE(stat((plugin_.dir() + "/option.log:").c_str(), &st), 0) << "the volume id was read as an option";
  EXPECT_EQ(ReadFileOrEmpty(file), "a file");
}

TEST_F(NodeTest, HugeInputsGetTheirOwnErrors) {
  // An error that quoted the input whole would reach the caller only as
  // RESOURCE_EXHAUSTED (metadata too large).
  const std::string volume_id = NewVolume(Tools()[4].server, "pvc-huge");
  Tool open_quote = Tools()[4];
  open_quote.options = "--no-systemd \"" + std::string(100 << 10, 'o');
  struct Case {
    std::string name;
    std::string volume_id;
    Tool tool;
  };
  const std::vector<Case> cases = {
      {"1 MB volume id", std::string(1 << 20, 'v'), Tools()[4]},
      {"100 KB options with an open quote", volume_id, open_quote},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    grpc::Status s = Stage(c.volume_id, dir_ + "/staging-huge", c.tool);
    EXPECT_FALSE(s.ok());
    EXPECT_NE(s.error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED) << s.error_message();
    EXPECT_LE(s.error_message().size(), 4096u);
  }
  EXPECT_EQ(MountsOn(dir_ + "/staging-huge"), 0);
}

TEST_F(NodeTest, ToolThatCannotBeStartedNamesTheCause) {
  testsupport::Plugin plugin;
  ASSERT_TRUE(plugin.Start({"-v=5"}, {"HOME=" + dir_, "PATH=" + dir_}).ok());
  const Tool tool = Tools()[4];
  csi::v1::NodeStageVolumeRequest req;
  req.set_volume_id(NewVolume(tool.server, "pvc-notool"));
  req.set_staging_target_path(dir_ + "/staging-notool");
  req.mutable_volume_capability()->mutable_mount();
  for (const auto& [k, v] : tool.server.secrets()) (*req.mutable_secrets())[k] = v;
  (*req.mutable_volume_context())["options"] = tool.options;
  csi::v1::NodeStageVolumeResponse resp;
  grpc::Status s = plugin.Node()->NodeStageVolume(testsupport::Context().get(), req, &resp);
  EXPECT_THAT(s.error_message(), ::testing::HasSubstr("exec: \"quillfs\": executable file not found in $PATH"));
}

TEST_F(NodeTest, ToolThatFailsAtStartGivesItsReason) {
  // rclone refuses to start without the CA bundle that its environment
  // names; why is on its standard error only.
  testsupport::Plugin plugin;
  const char* path = getenv("PATH");
  ASSERT_TRUE(plugin.Start({"-v=5"}, {"HOME=" + dir_, "AWS_CA_BUNDLE=" + dir_ + "/no-such-ca.pem",
                                      std::string("PATH=") + (path ? path : "")})
                  .ok());
  const Tool tool = Tools()[2];
  csi::v1::NodeStageVolumeRequest req;
  req.set_volume_id(NewVolume(tool.server, "pvc-noca"));
  req.set_staging_target_path(dir_ + "/staging-noca");
  req.mutable_volume_capability()->mutable_mount();
  for (const auto& [k, v] : tool.server.secrets()) (*req.mutable_secrets())[k] = v;
  (*req.mutable_volume_context())["mounter"] = tool.mounter;
  (*req.mutable_volume_context())["options"] = tool.options;
  csi::v1::NodeStageVolumeResponse resp;
  grpc::Status s = plugin.Node()->NodeStageVolume(testsupport::Context().get(), req, &resp);
  EXPECT_FALSE(s.ok());
  EXPECT_THAT(s.error_message(), ::testing::HasSubstr("\nstandard error: "));
  EXPECT_THAT(s.error_message(), ::testing::HasSubstr("no-such-ca.pem"));
  EXPECT_EQ(MountsOn(dir_ + "/staging-noca"), 0);
}

TEST_F(NodeTest, StalledStoreEndsTheStageAtItsDeadline) {
  // The store takes every request and never answers. Each staging call
  // ends soon after its caller's deadline, and none leaves a tool behind.
  std::unique_ptr<s3test::FaultProxy> proxy;
  const std::string& ceph = s3test::Ceph().endpoint;
  ASSERT_TRUE(s3test::FaultProxy::Start(ceph.substr(ceph.find("://") + 3), &proxy).ok());
  ASSERT_TRUE(proxy->Configure("neverAnswer 1\n").ok());
  const Tool tool = Tools()[4];
  const std::string volume_id = NewVolume(tool.server, "pvc-stalled");
  const std::string staging = dir_ + "/staging-stalled";
  for (int attempt = 0; attempt < 3; ++attempt) {
    grpc::Status s = Stage(volume_id, staging, tool, proxy->endpoint(), std::chrono::seconds(3));
    EXPECT_EQ(s.error_code(), grpc::StatusCode::DEADLINE_EXCEEDED) << s.error_message();
  }
  EXPECT_TRUE(testsupport::Eventually([&] { return ProcessesServing(staging).empty(); }, std::chrono::seconds(60)))
      << "a launch that did not mount left its tool running";
  EXPECT_EQ(MountsOn(staging), 0);
  std::map<std::string, long> stats;
  ASSERT_TRUE(proxy->Stats(&stats).ok());
  EXPECT_GE(stats["held"], 1);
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
  const std::vector<Tool> tools = CephTools();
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

// An inline volume as the kubelet has it published and unpublished, with a
// restart of the plugin in between (the tool, which detached, keeps
// serving): the unpublish finds the private staging from the target alone,
// waits for the tool, and leaves no mount, process, credentials or
// directory.
class NodeInlineTest : public NodeTest, public ::testing::WithParamInterface<Tool> {};

TEST_P(NodeInlineTest, PublishedThenUnpublishedByARestartedPlugin) {
  const Tool& tool = GetParam();
  const std::string bucket = NewVolume(tool.server, "");
  const std::string handle = "csi-" + std::string(64, 'e');
  const std::string target = dir_ + "/pods/p1/volumes/kubernetes.io~csi/data/mount";
  ASSERT_EQ(mkdir((dir_ + "/pods").c_str(), 0750), 0);
  // A prefix without a marker object: nobody created the volume.
  const csi::v1::NodePublishVolumeRequest req = InlinePublish(handle, target, bucket, "sets/a", tool);
  csi::v1::NodePublishVolumeResponse resp;
  grpc::Status s = node_->NodePublishVolume(testsupport::Context().get(), req, &resp);
  ASSERT_TRUE(s.ok()) << s.error_message() << "\n" << plugin_.process().Stderr();
  EXPECT_TRUE(IsMountPoint(target));
  EXPECT_EQ(WriteFile(target + "/result.txt", "written by the pod\n"), 0);
  s = node_->NodePublishVolume(testsupport::Context().get(), req, &resp);
  EXPECT_TRUE(s.ok()) << "published again: " << s.error_message();
  EXPECT_EQ(MountsOn(target), 1);
  std::vector<std::string> stagings;
  {
    std::vector<std::string> paths;
    ASSERT_TRUE(util::MountUtil().MountPaths(&paths).ok());
    for (const std::string& p : paths) {
      if (p.rfind(dir_ + "/inline/", 0) == 0) stagings.push_back(p);
    }
  }
  ASSERT_EQ(stagings.size(), 1u) << "one private staging";
  ASSERT_FALSE(ProcessesServing(stagings[0]).empty());

  plugin_.process().Kill();
  testsupport::Plugin restarted;
  const char* path = getenv("PATH");
  ASSERT_TRUE(restarted
                  .Start({"-v=5", "--inline-staging-dir=" + dir_ + "/inline"},
                         {"HOME=" + dir_, std::string("PATH=") + QUILLFS_DIR + ":" + (path ? path : "")})
                  .ok());
  csi::v1::NodeUnpublishVolumeRequest unpublish;
  unpublish.set_volume_id(handle);
  unpublish.set_target_path(target);
  csi::v1::NodeUnpublishVolumeResponse unpublished;
  s = restarted.Node()->NodeUnpublishVolume(testsupport::Context(std::chrono::minutes(2)).get(),
                                            unpublish, &unpublished);
  ASSERT_TRUE(s.ok()) << s.error_message() << "\n" << restarted.process().Stderr();
  EXPECT_FALSE(AnyMountBelow(dir_ + "/inline"));
  EXPECT_FALSE(AnyMountBelow(dir_ + "/pods"));
  EXPECT_TRUE(ProcessesServing(stagings[0]).empty()) << "the unpublish waited for the tool";
  struct stat st;
  EXPECT_NE(stat(stagings[0].c_str(), &st), 0) << "the staging directory went";
  EXPECT_NE(stat(target.c_str(), &st), 0) << "the target went";
  std::string body;
  ASSERT_TRUE(s3test::ClientOf(tool.server)->api().GetObject(bucket, "sets/a/result.txt", 0, 0, &body).ok());
  EXPECT_EQ(body, "written by the pod\n");
  // The kubelet may ask again; the answer is the same.
  s = restarted.Node()->NodeUnpublishVolume(testsupport::Context().get(), unpublish, &unpublished);
  EXPECT_TRUE(s.ok()) << s.error_message();
}

// The tools on the emulator: each tool once.
INSTANTIATE_TEST_SUITE_P(Tools, NodeInlineTest,
                         ::testing::Values(Tools()[1], Tools()[3], Tools()[5]),
                         [](const auto& param_info) { return param_info.param.name; });

}  // namespace
