// The Controller service through the socket of the real plugin binary,
// against the real S3 servers on loopback (fixtures ceph and s3rver): what a
// provisioner sees on the wire, and the verbose lines the plugin writes.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "test/support/fault_proxy.h"
#include "test/support/plugin.h"
#include "test/support/s3_servers.h"

namespace {

using csi::v1::VolumeCapability;
using namespace std::chrono_literals;

class ControllerPluginTest : public ::testing::TestWithParam<s3test::Server> {
 protected:
  void SetUp() override {
    util::Status status = plugin_.Start({"-v=5"});
    ASSERT_TRUE(status.ok()) << status.message();
    controller_ = plugin_.Controller();
  }

  template <typename Request>
  void AddSecrets(Request* request) const {
    for (const auto& [key, value] : GetParam().secrets()) (*request->mutable_secrets())[key] = value;
  }

  void ExpectLine(const std::string& line) {
    EXPECT_TRUE(plugin_.process().WaitForLine(line, 10s).has_value()) << "no line: " << line;
  }

  testsupport::Plugin plugin_;
  std::unique_ptr<csi::v1::Controller::Stub> controller_;
};

TEST_P(ControllerPluginTest, CreateAndDeleteThroughTheSocket) {
  const std::string bucket = s3test::UniqueBucketName("plugin");
  csi::v1::CreateVolumeRequest create;
  create.set_name("PVC-Plugin");
  create.mutable_capacity_range()->set_required_bytes(4096);
  create.add_volume_capabilities()->mutable_access_mode()->set_mode(VolumeCapability::AccessMode::MULTI_NODE_MULTI_WRITER);
  (*create.mutable_parameters())["bucket"] = bucket;
  AddSecrets(&create);
  csi::v1::CreateVolumeResponse created;
  grpc::Status status = controller_->CreateVolume(testsupport::Context().get(), create, &created);
  ASSERT_TRUE(status.ok()) << status.error_message();
  const std::string id = bucket + "/pvc-plugin";
  EXPECT_EQ(created.volume().volume_id(), id);
  EXPECT_EQ(created.volume().volume_context().at("capacity"), "4096");
  ExpectLine("] Got a request to create volume " + id);
  ExpectLine("] create volume " + id);

  csi::v1::DeleteVolumeRequest del;
  del.set_volume_id(id);
  AddSecrets(&del);
  csi::v1::DeleteVolumeResponse deleted;
  status = controller_->DeleteVolume(testsupport::Context().get(), del, &deleted);
  ASSERT_TRUE(status.ok()) << status.error_message();
  ExpectLine("] Deleting volume " + id);
  ExpectLine("] Prefix pvc-plugin removed");

  // A failed removal says so and claims no removal; the error reaches the
  // caller with the code Unknown.
  del.set_volume_id(bucket + "-gone/pvc-x");
  status = controller_->DeleteVolume(testsupport::Context().get(), del, &deleted);
  EXPECT_EQ(status.error_code(), grpc::StatusCode::UNKNOWN);
  EXPECT_EQ(status.error_message(), "unable to remove prefix: The specified bucket does not exist");
  ExpectLine("] GRPC error: rpc error: code = Unknown desc = unable to remove prefix: ");
  EXPECT_EQ(plugin_.process().Stderr().find("] Prefix pvc-x removed"), std::string::npos);

  // Bucket mode: a bucket that is already gone counts as deleted.
  del.set_volume_id(bucket + "-gone");
  status = controller_->DeleteVolume(testsupport::Context().get(), del, &deleted);
  EXPECT_TRUE(status.ok()) << status.error_message();
  ExpectLine("] Bucket " + bucket + "-gone was already gone");

  s3test::DeleteBucketAndObjects(s3test::ClientOf(GetParam())->api(), bucket);
}

TEST_P(ControllerPluginTest, CapabilitiesAndRefusals) {
  csi::v1::ControllerGetCapabilitiesResponse capabilities;
  ASSERT_TRUE(controller_->ControllerGetCapabilities(testsupport::Context().get(), {}, &capabilities).ok());
  ASSERT_EQ(capabilities.capabilities_size(), 1);
  EXPECT_EQ(capabilities.capabilities(0).rpc().type(),
            csi::v1::ControllerServiceCapability::RPC::CREATE_DELETE_VOLUME);
  ExpectLine("] Using default ControllerGetCapabilities");

  csi::v1::CreateVolumeRequest escape;
  escape.set_name("x/../../victim");
  escape.add_volume_capabilities()->mutable_access_mode()->set_mode(VolumeCapability::AccessMode::MULTI_NODE_MULTI_WRITER);
  (*escape.mutable_parameters())["bucket"] = "shared";
  AddSecrets(&escape);
  csi::v1::CreateVolumeResponse response;
  grpc::Status status = controller_->CreateVolume(testsupport::Context().get(), escape, &response);
  EXPECT_EQ(status.error_code(), grpc::StatusCode::INVALID_ARGUMENT);

  csi::v1::ListVolumesResponse volumes;
  status = controller_->ListVolumes(testsupport::Context().get(), {}, &volumes);
  EXPECT_EQ(status.error_code(), grpc::StatusCode::UNIMPLEMENTED);
  EXPECT_EQ(status.error_message(), "");
}

TEST_P(ControllerPluginTest, HostileRequestsGetTheirOwnErrors) {
  // Each request must be refused with its own error: an error that quoted
  // a huge input whole would reach the caller only as RESOURCE_EXHAUSTED.
  auto create = [&](auto edit) {
    csi::v1::CreateVolumeRequest request;
    request.set_name("pvc-hostile");
    request.add_volume_capabilities()->mutable_access_mode()->set_mode(
        VolumeCapability::AccessMode::MULTI_NODE_MULTI_WRITER);
    AddSecrets(&request);
    edit(&request);
    csi::v1::CreateVolumeResponse response;
    return controller_->CreateVolume(testsupport::Context().get(), request, &response);
  };
  using Edit = std::function<void(csi::v1::CreateVolumeRequest*)>;
  struct Case {
    std::string name;
    Edit edit;
    grpc::StatusCode want;  // OK: any error of the plugin's own
  };
  const std::vector<Case> cases = {
      {"negative required bytes", [](auto* r) { r->mutable_capacity_range()->set_required_bytes(-1); },
       grpc::StatusCode::INVALID_ARGUMENT},
      {"negative limit bytes", [](auto* r) { r->mutable_capacity_range()->set_limit_bytes(-5); },
       grpc::StatusCode::INVALID_ARGUMENT},
      {"1 MB shared bucket name",
       [](auto* r) { (*r->mutable_parameters())["bucket"] = std::string(1 << 20, 'b'); },
       grpc::StatusCode::OK},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    grpc::Status status = create(c.edit);
    EXPECT_FALSE(status.ok());
    if (c.want != grpc::StatusCode::OK) {
      EXPECT_EQ(status.error_code(), c.want) << status.error_message();
    }
    EXPECT_NE(status.error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED) << status.error_message();
    EXPECT_LE(status.error_message().size(), 4096u);
  }

  csi::v1::ValidateVolumeCapabilitiesRequest validate;
  validate.set_volume_id(std::string(1 << 20, 'v'));
  validate.add_volume_capabilities()->mutable_access_mode()->set_mode(
      VolumeCapability::AccessMode::MULTI_NODE_MULTI_WRITER);
  AddSecrets(&validate);
  csi::v1::ValidateVolumeCapabilitiesResponse validated;
  grpc::Status status = controller_->ValidateVolumeCapabilities(testsupport::Context().get(), validate, &validated);
  EXPECT_NE(status.error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED) << status.error_message();
  EXPECT_FALSE(status.ok());
  EXPECT_LE(status.error_message().size(), 4096u);
}

INSTANTIATE_TEST_SUITE_P(Servers, ControllerPluginTest, ::testing::ValuesIn(s3test::StoreServers()),
                         s3test::ServerName<::testing::TestParamInfo<s3test::Server>>);

TEST(ControllerStalledStoreTest, CallsEndAtTheCallersDeadline) {
  // A store that takes every request and never answers: each call gives up
  // soon after its caller's deadline instead of waiting for the store.
  std::unique_ptr<s3test::FaultProxy> proxy;
  const std::string& ceph = s3test::Ceph().endpoint;
  ASSERT_TRUE(s3test::FaultProxy::Start(ceph.substr(ceph.find("://") + 3), &proxy).ok());
  ASSERT_TRUE(proxy->Configure("neverAnswer 1\n").ok());
  testsupport::Plugin plugin;
  ASSERT_TRUE(plugin.Start({"-v=5"}).ok());
  auto controller = plugin.Controller();

  csi::v1::CreateVolumeRequest create;
  create.set_name("pvc-stalled");
  create.add_volume_capabilities()->mutable_access_mode()->set_mode(
      VolumeCapability::AccessMode::MULTI_NODE_MULTI_WRITER);
  for (const auto& [key, value] : s3test::Ceph().secrets()) (*create.mutable_secrets())[key] = value;
  (*create.mutable_secrets())["endpoint"] = proxy->endpoint();
  csi::v1::CreateVolumeResponse created;
  grpc::Status status = controller->CreateVolume(testsupport::Context(2s).get(), create, &created);
  EXPECT_EQ(status.error_code(), grpc::StatusCode::DEADLINE_EXCEEDED);
  // The plugin's own answer follows (logged), not minutes later when the
  // store gives up.
  EXPECT_TRUE(plugin.process().WaitForLine("GRPC error: ", 60s).has_value());
  std::map<std::string, long> stats;
  ASSERT_TRUE(proxy->Stats(&stats).ok());
  EXPECT_GE(stats["held"], 1);
}

}  // namespace
