// The Node service's rules over the in-memory host (FakeHost): what each
// call needs, what it answers when the machine is not as it expects, and
// what it leaves behind. The same calls on the real machine are in
// nodeserver_e2e_test.cc and test/node.
#include "pkg/driver/nodeserver.h"

#include <functional>
#include <future>
#include <string>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "pkg/driver/inline_volume.h"
#include "pkg/mounter/systemd.h"
#include "pkg/mounter/testing/fake_host.h"
#include "pkg/s3/store_error.h"
#include "pkg/s3/testing/fake_volume_stores.h"

namespace driver {
namespace {

using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;
using csi::v1::NodePublishVolumeRequest;
using csi::v1::NodeStageVolumeRequest;
using csi::v1::NodeUnpublishVolumeRequest;
using csi::v1::NodeUnstageVolumeRequest;

constexpr char kVolume[] = "bucket/pvc-1";
constexpr char kStaging[] = "/var/lib/kubelet/plugins/staging/pv1";
constexpr char kTarget[] = "/var/lib/kubelet/pods/a/volumes/pv1/mount";
constexpr char kInlineDir[] = "/var/lib/kubelet/plugins/io.kelvra.s3.csi/inline";
constexpr char kHandle[] = "csi-0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// NodePublishVolume as the kubelet sends it for an inline volume.
NodePublishVolumeRequest InlinePublish(const std::string& target,
                                       std::map<std::string, std::string> attributes = {}) {
  NodePublishVolumeRequest req;
  req.set_volume_id(kHandle);
  req.set_target_path(target);
  req.mutable_volume_capability()->mutable_mount();
  (*req.mutable_secrets())["accessKeyID"] = "AKID";
  (*req.mutable_secrets())["secretAccessKey"] = "SECRET";
  (*req.mutable_secrets())["endpoint"] = "http://127.0.0.1:9";
  attributes.emplace("bucket", "data");
  attributes.emplace("csi.storage.k8s.io/ephemeral", "true");
  attributes.emplace("csi.storage.k8s.io/pod.name", "job-1");
  for (const auto& [k, v] : attributes) (*req.mutable_volume_context())[k] = v;
  return req;
}

grpc::Status StageOn(NodeServer& server, const std::string& staging,
                     const std::string& mounter = "") {
  NodeStageVolumeRequest req;
  req.set_volume_id(kVolume);
  req.set_staging_target_path(staging);
  req.mutable_volume_capability()->mutable_mount();
  (*req.mutable_secrets())["accessKeyID"] = "AKID";
  (*req.mutable_secrets())["secretAccessKey"] = "SECRET";
  (*req.mutable_secrets())["endpoint"] = "http://127.0.0.1:9";
  if (!mounter.empty()) (*req.mutable_volume_context())["mounter"] = mounter;
  csi::v1::NodeStageVolumeResponse resp;
  return server.NodeStageVolume(nullptr, &req, &resp);
}

grpc::Status UnstageOn(NodeServer& server, const std::string& staging) {
  NodeUnstageVolumeRequest req;
  req.set_volume_id(kVolume);
  req.set_staging_target_path(staging);
  csi::v1::NodeUnstageVolumeResponse resp;
  return server.NodeUnstageVolume(nullptr, &req, &resp);
}

class NodeServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    record_.node_id = "node-7";
    record_.inline_staging_dir = kInlineDir;
    stores_.AddObject("data", "sets/a/x");
    host_.AddDirectory("/var/lib/kubelet/plugins/staging");
    host_.AddDirectory("/var/lib/kubelet/pods/a/volumes/pv1");
  }

  grpc::Status Stage(const std::string& staging, const std::string& mounter = "") {
    return StageOn(server_, staging, mounter);
  }

  grpc::Status Publish(const std::string& staging, const std::string& target, bool readonly,
                       const std::string& mounter = "") {
    NodePublishVolumeRequest req;
    req.set_volume_id(kVolume);
    req.set_staging_target_path(staging);
    req.set_target_path(target);
    req.set_readonly(readonly);
    req.mutable_volume_capability()->mutable_mount();
    if (!mounter.empty()) (*req.mutable_volume_context())["mounter"] = mounter;
    csi::v1::NodePublishVolumeResponse resp;
    return server_.NodePublishVolume(nullptr, &req, &resp);
  }

  grpc::Status Unpublish(const std::string& target, const std::string& volume_id = kVolume) {
    NodeUnpublishVolumeRequest req;
    req.set_volume_id(volume_id);
    req.set_target_path(target);
    csi::v1::NodeUnpublishVolumeResponse resp;
    return server_.NodeUnpublishVolume(nullptr, &req, &resp);
  }

  grpc::Status PublishInline(const NodePublishVolumeRequest& req) {
    csi::v1::NodePublishVolumeResponse resp;
    return server_.NodePublishVolume(nullptr, &req, &resp);
  }

  // What is left of inline volumes: directories of their staging, mounts,
  // running servers, units.
  void ExpectNothingLeftOfInlineVolumes(const std::string& target) {
    EXPECT_FALSE(host_.IsDirectory(InlineStagingPath(kInlineDir, target)));
    EXPECT_THAT(host_.MountsOn(InlineStagingPath(kInlineDir, target)), IsEmpty());
    EXPECT_THAT(host_.MountsOn(target), IsEmpty());
    EXPECT_FALSE(host_.IsDirectory(target));
    for (const auto& [name, unit] : host_.Units()) {
      EXPECT_NE(unit.active_state, "active") << name;
    }
  }

  grpc::Status Unstage(const std::string& staging) { return UnstageOn(server_, staging); }

  // The calls of the host that change something.
  std::vector<std::string> Changes() const {
    std::vector<std::string> changes;
    for (const std::string& call : host_.Calls()) {
      for (const char* kind : {"Bind", "Unmount", "MakeDirs", "RemoveDir", "RunTool", "Kill"}) {
        if (call.starts_with(kind)) changes.push_back(call);
      }
    }
    return changes;
  }

  mounter::FakeHost host_;
  Driver record_;
  s3::FakeVolumeStores stores_;
  NodeServer server_{&record_, &host_, &stores_};
};

// Compares the entire message, so a changed word in a handler's error text fails the test.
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
  EXPECT_THAT(Changes(), IsEmpty());
}

// Ids that CreateVolume cannot make alias another volume on a node: cut at
// the NUL on quillfs's command line, "bucket/pvc-1\0x" would mount the
// volume "bucket/pvc-1" for writing. Every call refuses them before it
// touches the host.
TEST_F(NodeServerTest, IdsCreateVolumeCannotMakeAreRefusedByEveryCall) {
  for (const std::string& id : {std::string("bucket/pvc-1\0x", 14), std::string("bucket//pvc-1"),
                                std::string("bucket/pvc-1/"), std::string("bucket/pvc-1//"),
                                std::string("bucket/./pvc-1"), std::string("bucket/x/../pvc-1"),
                                std::string("bucket\n/pvc-1"), std::string("b/pvc-1")}) {
    SCOPED_TRACE(::testing::PrintToString(id));
    NodeStageVolumeRequest stage;
    stage.set_volume_id(id);
    stage.set_staging_target_path(kStaging);
    stage.mutable_volume_capability()->mutable_mount();
    (*stage.mutable_secrets())["endpoint"] = "http://127.0.0.1:9";
    csi::v1::NodeStageVolumeResponse staged;
    NodePublishVolumeRequest publish;
    publish.set_volume_id(id);
    publish.set_staging_target_path(kStaging);
    publish.set_target_path(kTarget);
    publish.mutable_volume_capability()->mutable_mount();
    csi::v1::NodePublishVolumeResponse published;
    NodeUnpublishVolumeRequest unpublish;
    unpublish.set_volume_id(id);
    unpublish.set_target_path(kTarget);
    csi::v1::NodeUnpublishVolumeResponse unpublished;
    NodeUnstageVolumeRequest unstage;
    unstage.set_volume_id(id);
    unstage.set_staging_target_path(kStaging);
    csi::v1::NodeUnstageVolumeResponse unstaged;
    for (const grpc::Status& s : {server_.NodeStageVolume(nullptr, &stage, &staged),
                                  server_.NodePublishVolume(nullptr, &publish, &published),
                                  server_.NodeUnpublishVolume(nullptr, &unpublish, &unpublished),
                                  server_.NodeUnstageVolume(nullptr, &unstage, &unstaged)}) {
      EXPECT_EQ(s.error_code(), grpc::StatusCode::INVALID_ARGUMENT) << s.error_message();
      EXPECT_THAT(s.error_message(), StartsWith("Volume ID "));
    }
  }
  EXPECT_THAT(Changes(), IsEmpty());
}

TEST_F(NodeServerTest, FixedAnswers) {
  csi::v1::NodeGetInfoRequest info_req;
  csi::v1::NodeGetInfoResponse info;
  ASSERT_TRUE(server_.NodeGetInfo(nullptr, &info_req, &info).ok());
  EXPECT_EQ(info.node_id(), "node-7");
  EXPECT_FALSE(info.has_accessible_topology());
  // Zero is the CSI way to leave the limit on volumes per node to the orchestrator.
  EXPECT_EQ(info.max_volumes_per_node(), 0);

  csi::v1::NodeGetCapabilitiesRequest caps_req;
  csi::v1::NodeGetCapabilitiesResponse caps;
  ASSERT_TRUE(server_.NodeGetCapabilities(nullptr, &caps_req, &caps).ok());
  ASSERT_EQ(caps.capabilities_size(), 1);
  // This capability makes the orchestrator call NodeStageVolume before NodePublishVolume, which
  // depends on the staged mount.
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

TEST_F(NodeServerTest, StagePublishUnpublishUnstage) {
  ASSERT_TRUE(Stage(kStaging).ok());
  ASSERT_EQ(host_.MountsOn(kStaging).size(), 1u);
  EXPECT_EQ(host_.MountsOn(kStaging)[0].info.fs_type, "fuse.quillfs");
  const pid_t server = host_.MountsOn(kStaging)[0].server;
  ASSERT_TRUE(Stage(kStaging).ok()) << "staged again";
  ASSERT_TRUE(Publish(kStaging, kTarget, false).ok());
  EXPECT_TRUE(host_.ProcessOf(server).running) << "the bind keeps the connection";
  ASSERT_TRUE(Unpublish(kTarget).ok());
  ASSERT_TRUE(Unstage(kStaging).ok());
  EXPECT_THAT(host_.MountsOn(kStaging), IsEmpty());
  EXPECT_FALSE(host_.ProcessOf(server).running);
  EXPECT_EQ(Changes(), (std::vector<std::string>{
                           "MakeDirs " + std::string(kStaging),
                           "RunTool quillfs",
                           "MakeDirs " + std::string(kTarget),
                           "Bind " + std::string(kStaging) + " " + kTarget,
                           "Unmount " + std::string(kTarget),
                           "RemoveDir " + std::string(kTarget),
                           "Unmount " + std::string(kStaging),
                       }));
}

TEST_F(NodeServerTest, ConcurrentStagesOfOnePathMountOnce) {
  // The kubelet retries a stage whose first call ran out of time: the calls
  // take turns, and the later ones find the mount.
  std::vector<std::future<grpc::Status>> calls;
  for (int i = 0; i < 8; ++i) {
    calls.push_back(std::async(std::launch::async, [&] { return Stage(kStaging); }));
  }
  for (auto& call : calls) EXPECT_TRUE(call.get().ok());
  EXPECT_EQ(host_.MountsOn(kStaging).size(), 1u);
  int launches = 0;
  for (const std::string& change : Changes()) launches += change == "RunTool quillfs";
  EXPECT_EQ(launches, 1);
}

TEST_F(NodeServerTest, DeadStagingIsMountedAnew) {
  ASSERT_TRUE(Stage(kStaging).ok());
  host_.KillServer(host_.MountsOn(kStaging).at(0).server);
  ASSERT_TRUE(Stage(kStaging).ok());
  ASSERT_EQ(host_.MountsOn(kStaging).size(), 1u) << "replaced, not covered";
  EXPECT_TRUE(host_.ProcessOf(host_.MountsOn(kStaging)[0].server).running);
  EXPECT_TRUE(Publish(kStaging, kTarget, false).ok());
}

TEST_F(NodeServerTest, PublishNeedsALiveMountOfTheVolumesTool) {
  using mounter::FakeHost;
  struct Case {
    std::string name;
    std::function<void(FakeHost&)> prepare;  // on kStaging
    std::string mounter;
    grpc::StatusCode want;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"never staged: a plain directory", [](FakeHost& h) { h.AddDirectory(kStaging); }, "",
       grpc::StatusCode::FAILED_PRECONDITION, "is not staged"},
      {"no staging directory at all", [](FakeHost&) {}, "", grpc::StatusCode::FAILED_PRECONDITION,
       "is not staged"},
      {"its server died",
       [](FakeHost& h) { h.KillServer(h.AddFuseMount(kStaging, "quillfs", "quillfs")); }, "",
       grpc::StatusCode::FAILED_PRECONDITION, "is a dead mount"},
      {"its server died and its mount went with it",
       [](FakeHost& h) {
         h.KillServer(h.AddFuseMount(kStaging, "quillfs", "quillfs"));
         ASSERT_TRUE(h.Unmount(kStaging).ok());
       },
       "", grpc::StatusCode::FAILED_PRECONDITION, "is not staged"},
      {"another file system", [](FakeHost& h) { h.AddPlainMount(kStaging, "tmpfs"); }, "",
       grpc::StatusCode::FAILED_PRECONDITION, "a tmpfs mount is"},
      {"another tool's mount", [](FakeHost& h) { h.AddFuseMount(kStaging, "s3fs", "s3fs"); },
       "quillfs", grpc::StatusCode::FAILED_PRECONDITION, "no quillfs mount"},
      {"the volume's tool",
       [](FakeHost& h) { h.AddFuseMount(kStaging, "rclone", ":s3:bucket/pvc-1"); }, "rclone",
       grpc::StatusCode::OK, ""},
      {"a subtype the options renamed", [](FakeHost& h) { h.AddFuseMount(kStaging, "myfs", "myfs"); },
       "", grpc::StatusCode::OK, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeHost host;
    host.AddDirectory("/var/lib/kubelet/pods/a/volumes/pv1");
    c.prepare(host);
    NodeServer server(&record_, &host, &stores_);
    NodePublishVolumeRequest req;
    req.set_volume_id(kVolume);
    req.set_staging_target_path(kStaging);
    req.set_target_path(kTarget);
    req.mutable_volume_capability()->mutable_mount();
    if (!c.mounter.empty()) (*req.mutable_volume_context())["mounter"] = c.mounter;
    csi::v1::NodePublishVolumeResponse resp;
    grpc::Status s = server.NodePublishVolume(nullptr, &req, &resp);
    EXPECT_EQ(s.error_code(), c.want) << s.error_message();
    EXPECT_THAT(s.error_message(), HasSubstr(c.message));
    EXPECT_EQ(host.MountsOn(kTarget).size(), c.want == grpc::StatusCode::OK ? 1u : 0u);
  }
}

TEST_F(NodeServerTest, RepeatedPublish) {
  ASSERT_TRUE(Stage(kStaging).ok());
  ASSERT_TRUE(Publish(kStaging, kTarget, false).ok());
  EXPECT_TRUE(Publish(kStaging, kTarget, false).ok()) << "the same again";
  grpc::Status s = Publish(kStaging, kTarget, true);
  EXPECT_EQ(s.error_code(), grpc::StatusCode::ALREADY_EXISTS) << s.error_message();
  EXPECT_THAT(s.error_message(), HasSubstr("published read-write already, not read-only"));
  ASSERT_EQ(host_.MountsOn(kTarget).size(), 1u);
  EXPECT_FALSE(host_.MountsOn(kTarget)[0].info.read_only());

  // A read-only target stays read-only.
  const std::string ro = "/var/lib/kubelet/pods/b/mount";
  ASSERT_TRUE(Publish(kStaging, ro, true).ok());
  EXPECT_TRUE(Publish(kStaging, ro, true).ok());
  EXPECT_EQ(Publish(kStaging, ro, false).error_code(), grpc::StatusCode::ALREADY_EXISTS);

  // A target that holds another volume's mount.
  const std::string other_staging = "/var/lib/kubelet/plugins/staging/pv2";
  host_.AddFuseMount(other_staging, "quillfs", "quillfs");
  s = Publish(other_staging, kTarget, false);
  EXPECT_EQ(s.error_code(), grpc::StatusCode::ALREADY_EXISTS) << s.error_message();
  EXPECT_EQ(host_.MountsOn(kTarget).size(), 1u);
}

TEST_F(NodeServerTest, CallerPathsAreCleanAndFollowNoLink) {
  host_.AddDirectory("/k/dir");
  host_.AddLink("/k/link");       // to anywhere, /etc say
  host_.AddLink("/k/dir/inner");
  host_.AddFile("/k/file");
  host_.AddFuseMount("/k/staged", "quillfs", "quillfs");
  struct Case {
    std::string path;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"/k/link", "goes through a symbolic link"},
      {"/k/link/", "has an empty"},
      {"/k/link/x", "goes through a symbolic link"},
      {"/k/dir/inner/x", "goes through a symbolic link"},
      {"/k/dir/../link", "has an empty, \".\" or \"..\" component"},
      {"/k/./dir/x", "has an empty, \".\" or \"..\" component"},
      {"/k//dir/x", "has an empty"},
      {"/k/file/x", "goes through a file that is not a directory"},
      {"relative/x", "is not an absolute path"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    for (const grpc::Status& s :
         {Stage(c.path), Unstage(c.path), Publish(c.path, "/k/dir/t", false),
          Publish("/k/staged", c.path, false), Unpublish(c.path)}) {
      EXPECT_EQ(s.error_code(), grpc::StatusCode::INVALID_ARGUMENT) << s.error_message();
      EXPECT_THAT(s.error_message(), HasSubstr(c.message));
    }
  }
  EXPECT_THAT(Changes(), IsEmpty());
}

TEST_F(NodeServerTest, TargetAndStagingMustBeDirectories) {
  host_.AddFuseMount(kStaging, "quillfs", "quillfs");
  host_.AddFile("/k/target-file");
  ExpectStatus(Publish(kStaging, "/k/target-file", false), grpc::StatusCode::INVALID_ARGUMENT,
               "Target path \"/k/target-file\" is not a directory");
  host_.AddFile("/k/staging-file");
  ExpectStatus(Stage("/k/staging-file"), grpc::StatusCode::INVALID_ARGUMENT,
               "Staging target path \"/k/staging-file\" is not a directory");
  EXPECT_THAT(Changes(), IsEmpty());
}

TEST_F(NodeServerTest, UnpublishTakesEveryMountAndTheDirectoryAway) {
  ASSERT_TRUE(Stage(kStaging).ok());
  ASSERT_TRUE(Publish(kStaging, kTarget, false).ok());
  // A second bind stacked on the first, as an older plugin left them.
  ASSERT_TRUE(host_.Bind(kStaging, kTarget, false, util::Deadline::Never()).ok());
  ASSERT_TRUE(Unpublish(kTarget).ok());
  EXPECT_THAT(host_.MountsOn(kTarget), IsEmpty());
  EXPECT_FALSE(host_.IsDirectory(kTarget)) << "the target directory went";
  EXPECT_TRUE(host_.IsDirectory("/var/lib/kubelet/pods/a/volumes/pv1")) << "its parent stays";
  EXPECT_TRUE(Unpublish(kTarget).ok()) << "again";

  // A target that holds files is not removed.
  host_.AddFile(std::string(kTarget) + "/kept");
  EXPECT_TRUE(Unpublish(kTarget).ok());
  EXPECT_TRUE(host_.IsDirectory(kTarget));

  // A busy target stays mounted, and the caller hears it.
  const std::string busy = "/var/lib/kubelet/pods/c/mount";
  ASSERT_TRUE(Publish(kStaging, busy, false).ok());
  host_.SetBusy(busy, true);
  grpc::Status s = Unpublish(busy);
  EXPECT_EQ(s.error_code(), grpc::StatusCode::INTERNAL) << s.error_message();
  EXPECT_THAT(s.error_message(), StartsWith("Unmount failed: "));
  EXPECT_EQ(host_.MountsOn(busy).size(), 1u);
  EXPECT_TRUE(host_.IsDirectory(busy));
}

TEST_F(NodeServerTest, UnstageAnswersOnlyWhenTheServerHasEnded) {
  using mounter::FakeHost;
  struct Case {
    std::string name;
    std::function<void(FakeHost&, pid_t server)> prepare;  // after a stage of kStaging
    grpc::StatusCode want;
    bool mounted_after;
  };
  const std::vector<Case> cases = {
      {"the server ends after the unmount", [](FakeHost&, pid_t) {}, grpc::StatusCode::OK, false},
      {"the server does not end", [](FakeHost& h, pid_t server) { h.SetLingers(server, true); },
       grpc::StatusCode::UNAVAILABLE, false},
      {"the unmount fails", [](FakeHost& h, pid_t) { h.SetBusy(kStaging, true); },
       grpc::StatusCode::INTERNAL, true},
      {"the server died", [](FakeHost& h, pid_t server) { h.KillServer(server); },
       grpc::StatusCode::OK, false},
      {"a mount stacked on the staging",
       [](FakeHost& h, pid_t) { h.AddPlainMount(kStaging, "tmpfs"); }, grpc::StatusCode::OK,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeHost host;
    NodeServer server(&record_, &host, &stores_);
    ASSERT_TRUE(StageOn(server, kStaging).ok());
    const pid_t pid = host.MountsOn(kStaging).at(0).server;
    c.prepare(host, pid);
    grpc::Status s = UnstageOn(server, kStaging);
    EXPECT_EQ(s.error_code(), c.want) << s.error_message();
    EXPECT_EQ(!host.MountsOn(kStaging).empty(), c.mounted_after);
  }
  // Nothing on the path at all: nothing to do.
  EXPECT_TRUE(Unstage(kStaging).ok());
  EXPECT_TRUE(Unstage("/var/lib/kubelet/plugins/staging/never").ok());
}

// An inline volume: the publish stages it on a directory of the plugin's
// own and binds that; the unpublish takes both down and leaves nothing,
// also when the plugin was restarted in between (a new NodeServer over the
// same host) or the tool has died.
TEST_F(NodeServerTest, InlineVolumePublishedAndUnpublished) {
  for (const std::string mounter : {"quillfs", "s3fs", "rclone"}) {
    SCOPED_TRACE(mounter);
    const std::string staging = InlineStagingPath(kInlineDir, kTarget);
    ASSERT_TRUE(PublishInline(InlinePublish(kTarget, {{"mounter", mounter}, {"prefix", "sets/a"}})).ok());
    ASSERT_EQ(host_.MountsOn(staging).size(), 1u);
    EXPECT_EQ(host_.MountsOn(staging)[0].info.fs_type, "fuse." + mounter);
    const pid_t server = host_.MountsOn(staging)[0].server;
    ASSERT_EQ(host_.MountsOn(kTarget).size(), 1u);
    EXPECT_EQ(host_.MountsOn(kTarget)[0].server, server) << "a bind of the staging";
    EXPECT_TRUE(PublishInline(InlinePublish(kTarget, {{"mounter", mounter}, {"prefix", "sets/a"}})).ok())
        << "again";
    EXPECT_EQ(host_.MountsOn(staging).size(), 1u);
    EXPECT_EQ(host_.MountsOn(kTarget).size(), 1u);

    NodeServer restarted(&record_, &host_, &stores_);
    NodeUnpublishVolumeRequest req;
    req.set_volume_id(kHandle);
    req.set_target_path(kTarget);
    csi::v1::NodeUnpublishVolumeResponse resp;
    ASSERT_TRUE(restarted.NodeUnpublishVolume(nullptr, &req, &resp).ok());
    EXPECT_FALSE(host_.ProcessOf(server).running) << "its tool has ended";
    ExpectNothingLeftOfInlineVolumes(kTarget);
    EXPECT_TRUE(Unpublish(kTarget, kHandle).ok()) << "again";
  }
  EXPECT_TRUE(host_.IsDirectory(kInlineDir));
}

TEST_F(NodeServerTest, InlineVolumeNeedsNoStagingPathAndNoIdOfOurs) {
  NodePublishVolumeRequest req = InlinePublish(kTarget);
  req.set_staging_target_path("");
  ASSERT_TRUE(PublishInline(req).ok());
  // The kubelet's handle is no bucket name: the persistent rules would
  // refuse it.
  EXPECT_EQ(Unpublish(kTarget, kHandle).error_code(), grpc::StatusCode::OK);
  ExpectNothingLeftOfInlineVolumes(kTarget);
  // Without the kubelet's mark the request is a persistent one.
  req.mutable_volume_context()->erase("csi.storage.k8s.io/ephemeral");
  ExpectStatus(PublishInline(req), grpc::StatusCode::INVALID_ARGUMENT,
               "Staging Target path missing in request");
}

TEST_F(NodeServerTest, InlineVolumeThatCannotBePublishedLeavesNothing) {
  using mounter::FakeHost;
  struct Case {
    std::string name;
    std::function<void(FakeHost&, NodePublishVolumeRequest&)> prepare;
    grpc::StatusCode want;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"no secret", [](FakeHost&, NodePublishVolumeRequest& r) { r.clear_secrets(); },
       grpc::StatusCode::INVALID_ARGUMENT, "failed to initialize S3 client: "},
      {"the tool fails",
       [](FakeHost& h, NodePublishVolumeRequest&) {
         h.SetTool("quillfs", {.mounts = false, .exit_status = 1,
                               .standard_error = "quillfs: bucket data: Access Denied\n"});
       },
       grpc::StatusCode::UNKNOWN, "Access Denied"},
      {"the bind fails",
       [](FakeHost& h, NodePublishVolumeRequest&) {
         h.AddDirectory(kTarget);
         h.AddPlainMount(kTarget, "tmpfs");
       },
       grpc::StatusCode::ALREADY_EXISTS, "has another mount"},
      {"an option pod authors may not set",
       [](FakeHost&, NodePublishVolumeRequest& r) {
         (*r.mutable_volume_context())["options"] = "--temp-dir=/root";
       },
       grpc::StatusCode::INVALID_ARGUMENT, "is not allowed in an inline volume"},
      {"a bucket that does not exist",
       [](FakeHost&, NodePublishVolumeRequest& r) { (*r.mutable_volume_context())["bucket"] = "gone"; },
       grpc::StatusCode::NOT_FOUND, "inline volume: bucket \"gone\" does not exist"},
      {"a bad handle",
       [](FakeHost&, NodePublishVolumeRequest& r) { r.set_volume_id(std::string(200, 'x')); },
       grpc::StatusCode::INVALID_ARGUMENT, "longer than 128 bytes"},
      {"a target through a link",
       [](FakeHost& h, NodePublishVolumeRequest& r) {
         h.AddLink("/var/lib/kubelet/pods/link");
         r.set_target_path("/var/lib/kubelet/pods/link/mount");
       },
       grpc::StatusCode::INVALID_ARGUMENT, "goes through a symbolic link"},
      // Last: the store refuses every check from here on.
      {"credentials the store refuses",
       [this](FakeHost&, NodePublishVolumeRequest& r) {
         (*r.mutable_volume_context())["bucket"] = "locked";
         stores_.AddObject("locked", "x");
         stores_.Fail("BucketExists", s3::StoreError(403, "", "", false));
       },
       grpc::StatusCode::PERMISSION_DENIED,
       "inline volume: bucket \"locked\" cannot be used with the credentials of the volume's "
       "Secret"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeHost host;
    NodeServer server(&record_, &host, &stores_);
    NodePublishVolumeRequest req = InlinePublish(kTarget);
    c.prepare(host, req);
    csi::v1::NodePublishVolumeResponse resp;
    grpc::Status s = server.NodePublishVolume(nullptr, &req, &resp);
    EXPECT_EQ(s.error_code(), c.want) << s.error_message();
    EXPECT_THAT(s.error_message(), HasSubstr(c.message));
    const std::string staging = InlineStagingPath(kInlineDir, req.target_path());
    EXPECT_FALSE(host.IsDirectory(staging));
    EXPECT_THAT(host.MountsOn(staging), IsEmpty());
  }
}

TEST_F(NodeServerTest, InlineVolumeWithADeadToolIsMountedAnewOrTakenDown) {
  const std::string staging = InlineStagingPath(kInlineDir, kTarget);
  ASSERT_TRUE(PublishInline(InlinePublish(kTarget)).ok());
  host_.KillServer(host_.MountsOn(staging).at(0).server);
  // The kubelet publishes again (a restarted container of the pod).
  ASSERT_TRUE(PublishInline(InlinePublish(kTarget)).ok());
  ASSERT_EQ(host_.MountsOn(staging).size(), 1u);
  const pid_t server = host_.MountsOn(staging)[0].server;
  EXPECT_TRUE(host_.ProcessOf(server).running);
  ASSERT_EQ(host_.MountsOn(kTarget).size(), 1u);
  EXPECT_EQ(host_.MountsOn(kTarget)[0].server, server);

  host_.KillServer(server);
  ASSERT_TRUE(Unpublish(kTarget, kHandle).ok());
  ExpectNothingLeftOfInlineVolumes(kTarget);
}

TEST_F(NodeServerTest, InlineVolumeOfSystemdIsStoppedWithItsUnit) {
  // What a quillfs staging in systemd mode leaves: the volume's unit
  // serving the staging directory.
  host_.SetSystemdReachable(true);
  const std::string staging = InlineStagingPath(kInlineDir, kTarget);
  host_.AddDirectory(staging);
  host_.AddUnit(mounter::UnitName(kHandle), staging, /*polls_to_stop=*/2);
  ASSERT_TRUE(PublishInline(InlinePublish(kTarget)).ok());
  EXPECT_EQ(host_.MountsOn(kTarget).size(), 1u);
  ASSERT_TRUE(Unpublish(kTarget, kHandle).ok());
  ExpectNothingLeftOfInlineVolumes(kTarget);
  EXPECT_THAT(Changes(), ::testing::Not(::testing::Contains(StartsWith("RunTool"))));
}

TEST_F(NodeServerTest, PersistentUnpublishIsNotTakenForAnInlineOne) {
  ASSERT_TRUE(Stage(kStaging).ok());
  ASSERT_TRUE(Publish(kStaging, kTarget, false).ok());
  const std::string other = "/var/lib/kubelet/pods/b/volumes/inline/mount";
  ASSERT_TRUE(PublishInline(InlinePublish(other)).ok());
  ASSERT_TRUE(Unpublish(kTarget).ok());
  EXPECT_EQ(host_.MountsOn(kStaging).size(), 1u) << "the persistent staging stays";
  EXPECT_EQ(host_.MountsOn(InlineStagingPath(kInlineDir, other)).size(), 1u);
  EXPECT_EQ(host_.MountsOn(other).size(), 1u);
}

}  // namespace
}  // namespace driver
