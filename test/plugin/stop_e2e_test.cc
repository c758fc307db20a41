// A stop of the real plugin by SIGTERM, as Kubernetes stops its pods: no
// new calls, the calls in flight finish (bounded), the FUSE servers the
// plugin started itself upload what they hold, and the process ends with
// status 0 long before the pod's grace period would end in SIGKILL. The
// plugin runs as PID 1 of a PID namespace of its own, as in its image
// (where a signal without a handler is ignored), and as an ordinary child
// there; against Ceph on loopback (fixture ceph), quillfs in direct mode.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "pkg/util/format.h"
#include "pkg/util/proc.h"
#include "test/support/fault_proxy.h"
#include "test/support/plugin.h"
#include "test/support/s3_servers.h"

namespace {

using csi::v1::VolumeCapability;
using namespace std::chrono_literals;

enum class Place { kPid1, kChildOfPid1 };

std::string PlaceName(const ::testing::TestParamInfo<Place>& info) {
  return info.param == Place::kPid1 ? "Pid1" : "ChildOfPid1";
}

class StopTest : public ::testing::TestWithParam<Place> {
 protected:
  void SetUp() override {
    plugin_binary_ = testsupport::PluginPath();
    dir_ = testsupport::MakeTempDir("stop_e2e");
    ASSERT_FALSE(dir_.empty());
    // The plugin in a PID namespace (and so a /proc and a mount namespace)
    // of its own: as PID 1, or as the child of a shell that is.
    const std::string wrapper = dir_ + "/plugin";
    const std::string inner = GetParam() == Place::kPid1 ? "exec \"$0\" \"$@\"" : "\"$0\" \"$@\" & wait $!";
    std::ofstream(wrapper) << "#!/bin/sh\nexec unshare --pid --fork --mount-proc --kill-child sh -c '" << inner
                           << "' " << plugin_binary_ << " \"$@\"\n";
    ASSERT_EQ(chmod(wrapper.c_str(), 0755), 0);
    setenv("S3_CSI_PLUGIN", wrapper.c_str(), 1);
    bucket_ = s3test::UniqueBucketName("stop");
    ASSERT_TRUE(s3test::ClientOf(s3test::Ceph())->CreateBucket(bucket_).ok());
  }

  void TearDown() override {
    unsetenv("S3_CSI_PLUGIN");
    s3test::DeleteBucketAndObjects(s3test::ClientOf(s3test::Ceph())->api(), bucket_);
    testsupport::RemoveTempDir(dir_);
  }

  // The plugin's own process, as this test's PID namespace numbers it.
  pid_t PluginPid() {
    for (pid_t pid : util::ProcessTree(plugin_.process().pid())) {
      char exe[4096];
      ssize_t n = readlink(util::Sprintf("/proc/%d/exe", pid).c_str(), exe, sizeof exe - 1);
      if (n > 0 && std::string(exe, n) == plugin_binary_) return pid;
    }
    ADD_FAILURE() << "no plugin process below " << plugin_.process().pid();
    return -1;
  }

  // Sends SIGTERM to the plugin and waits for its end; how long it took.
  std::chrono::milliseconds StopPlugin(testsupport::ExitInfo* exit) {
    pid_t pid = PluginPid();
    const auto start = std::chrono::steady_clock::now();
    if (pid > 0) kill(pid, SIGTERM);
    std::optional<testsupport::ExitInfo> ended = plugin_.process().Wait(60s);
    if (ended) *exit = *ended;
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  }

  // A proxy in front of Ceph that follows `rules` (fault_proxy.js).
  static std::unique_ptr<s3test::FaultProxy> CephBehind(const std::string& rules) {
    std::unique_ptr<s3test::FaultProxy> proxy;
    const std::string& ceph = s3test::Ceph().endpoint;
    if (!s3test::FaultProxy::Start(ceph.substr(ceph.find("://") + 3), &proxy).ok()) return nullptr;
    if (!proxy->Configure(rules).ok()) return nullptr;
    return proxy;
  }

  // A call on a new connection: refused once the plugin stops taking calls.
  grpc::Status NewProbe() {
    auto channel = grpc::CreateChannel(plugin_.target(), grpc::InsecureChannelCredentials());
    csi::v1::ProbeResponse response;
    return csi::v1::Identity::NewStub(channel)->Probe(testsupport::Context(2s).get(), {}, &response);
  }

  std::string plugin_binary_;
  std::string dir_;
  std::string bucket_;
  testsupport::Plugin plugin_;
};

TEST_P(StopTest, CallsInFlightFinishThenThePluginEnds) {
  // The store holds the last deletion of a volume for 3 s.
  std::unique_ptr<s3test::FaultProxy> proxy = CephBehind("deleteDelayMs 3000\n");
  ASSERT_NE(proxy, nullptr);
  ASSERT_TRUE(plugin_.Start({"-v=3"}).ok());

  csi::v1::DeleteVolumeRequest request;
  request.set_volume_id(bucket_ + "/pvc-stop");
  for (const auto& [key, value] : s3test::Ceph().secrets()) (*request.mutable_secrets())[key] = value;
  (*request.mutable_secrets())["endpoint"] = proxy->endpoint();
  grpc::Status in_flight;
  std::atomic<bool> answered{false};
  std::chrono::steady_clock::time_point answered_at, ended_at;
  std::thread call([&] {
    csi::v1::DeleteVolumeResponse response;
    in_flight = plugin_.Controller()->DeleteVolume(testsupport::Context(60s).get(), request, &response);
    answered_at = std::chrono::steady_clock::now();
    answered = true;
  });
  ASSERT_TRUE(plugin_.process().WaitForLine("GRPC call: /csi.v1.Controller/DeleteVolume", 10s));
  std::this_thread::sleep_for(500ms);  // the call now waits for the store

  testsupport::ExitInfo exit;
  std::thread stop([&] {
    (void)StopPlugin(&exit);
    ended_at = std::chrono::steady_clock::now();
  });
  ASSERT_TRUE(plugin_.process().WaitForLine("Received signal 15", 10s));
  bool refused = false;
  for (int i = 0; i < 20 && !refused; ++i) refused = !NewProbe().ok();
  EXPECT_TRUE(refused) << "no new calls once stopping";
  EXPECT_FALSE(answered) << "while the call in flight still runs";
  call.join();
  stop.join();
  EXPECT_TRUE(in_flight.ok()) << in_flight.error_message();
  EXPECT_TRUE(exit.exited && exit.code == 0) << "code " << exit.code << " signal " << exit.signal << "\n"
                                              << plugin_.process().Stderr();
  EXPECT_TRUE(plugin_.process().WaitForLine("] Stopped", 1s));
  // Once no call runs, the plugin ends at once, though the client's
  // connection is still open (the kubelet keeps its own).
  EXPECT_LT(ended_at - answered_at, 2s) << plugin_.process().Stderr();
}

TEST_P(StopTest, ACallThatNeverEndsDelaysTheStopBoundedly) {
  std::unique_ptr<s3test::FaultProxy> proxy = CephBehind("neverAnswer 1\n");
  ASSERT_NE(proxy, nullptr);
  ASSERT_TRUE(plugin_.Start({"-v=3"}).ok());

  csi::v1::CreateVolumeRequest request;
  request.set_name("pvc-stalled");
  request.add_volume_capabilities()->mutable_access_mode()->set_mode(VolumeCapability::AccessMode::MULTI_NODE_MULTI_WRITER);
  for (const auto& [key, value] : s3test::Ceph().secrets()) (*request.mutable_secrets())[key] = value;
  (*request.mutable_secrets())["endpoint"] = proxy->endpoint();
  grpc::Status in_flight;
  std::thread call([&] {
    csi::v1::CreateVolumeResponse response;
    in_flight = plugin_.Controller()->CreateVolume(testsupport::Context(120s).get(), request, &response);
  });
  ASSERT_TRUE(plugin_.process().WaitForLine("GRPC call: /csi.v1.Controller/CreateVolume", 10s));

  testsupport::ExitInfo exit;
  std::chrono::milliseconds took = StopPlugin(&exit);
  call.join();
  EXPECT_FALSE(in_flight.ok());
  EXPECT_TRUE(exit.exited && exit.code == 0) << "code " << exit.code << " signal " << exit.signal;
  // The calls' grace, the slack for handlers, and some room: far below the
  // 30 s after which Kubernetes would kill the pod.
  EXPECT_LT(took, 20s) << plugin_.process().Stderr();
}

// quillfs in direct mode is a child of the plugin's PID namespace: when the
// plugin ends, the kernel kills it. A file it still held open must reach the
// store first.
TEST_P(StopTest, DirectModeServersUploadWhatTheyHold) {
  const char* path = getenv("PATH");
  ASSERT_TRUE(plugin_.Start({"-v=3"}, {"HOME=" + dir_, std::string("PATH=") + QUILLFS_DIR + ":" + (path ? path : "")})
                  .ok());
  ASSERT_TRUE(s3test::ClientOf(s3test::Ceph())->CreatePrefix(bucket_, "pvc-held").ok());
  const std::string staging = dir_ + "/staging";
  csi::v1::NodeStageVolumeRequest stage;
  stage.set_volume_id(bucket_ + "/pvc-held");
  stage.set_staging_target_path(staging);
  stage.mutable_volume_capability()->mutable_mount();
  for (const auto& [key, value] : s3test::Ceph().secrets()) (*stage.mutable_secrets())[key] = value;
  csi::v1::NodeStageVolumeResponse staged;
  grpc::Status status = plugin_.Node()->NodeStageVolume(testsupport::Context(60s).get(), stage, &staged);
  ASSERT_TRUE(status.ok()) << status.error_message();

  // The mount lives in the plugin's mount namespace.
  const std::string file = util::Sprintf("/proc/%d/root%s/held", PluginPid(), staging);
  int fd = open(file.c_str(), O_WRONLY | O_CREAT, 0644);
  ASSERT_GE(fd, 0) << file << ": " << strerror(errno);
  const std::string data(4 << 20, 'h');
  ASSERT_EQ(write(fd, data.data(), data.size()), static_cast<ssize_t>(data.size()));

  testsupport::ExitInfo exit;
  (void)StopPlugin(&exit);
  close(fd);
  EXPECT_TRUE(exit.exited && exit.code == 0) << "code " << exit.code << " signal " << exit.signal;
  EXPECT_NE(plugin_.process().Stderr().find("Asking the FUSE server "), std::string::npos)
      << plugin_.process().Stderr();
  s3::ObjectInfo info;
  util::Status head = s3test::ClientOf(s3test::Ceph())->api().HeadObject(bucket_, "pvc-held/held", &info);
  ASSERT_TRUE(head.ok()) << head.message() << "\n" << plugin_.process().Stderr();
  EXPECT_EQ(info.size, static_cast<int64_t>(data.size()));
}

INSTANTIATE_TEST_SUITE_P(Places, StopTest, ::testing::Values(Place::kPid1, Place::kChildOfPid1), PlaceName);

}  // namespace
