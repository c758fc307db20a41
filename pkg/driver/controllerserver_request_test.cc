// Requests the Controller service refuses before it talks to any store, and
// the RPCs that need no store at all. Nothing here reaches a server: the
// secrets point at a port where nothing listens, so a check that wrongly
// passed would show up as a different error.
#include <gtest/gtest.h>

#include <string>

#include "pkg/driver/controllerserver.h"

namespace driver {
namespace {

using csi::v1::VolumeCapability;

void AddCapability(google::protobuf::RepeatedPtrField<VolumeCapability>* capabilities) {
  capabilities->Add()->mutable_access_mode()->set_mode(VolumeCapability::AccessMode::MULTI_NODE_MULTI_WRITER);
}

// A status code with its full message text; both are compared exactly.
struct Outcome {
  grpc::StatusCode code;
  std::string message;
};

void ExpectStatus(const grpc::Status& got, const Outcome& want, const char* name) {
  EXPECT_EQ(got.error_code(), want.code) << name;
  EXPECT_EQ(got.error_message(), want.message) << name;
}

class ControllerRequestTest : public ::testing::Test {
 protected:
  void SetUp() override {
    d_.AddControllerServiceCapabilities({csi::v1::ControllerServiceCapability::RPC::CREATE_DELETE_VOLUME});
  }
  Driver d_;
  ControllerServer server_{&d_};
};

TEST_F(ControllerRequestTest, CreateVolumeChecksInOrder) {
  constexpr auto kInvalid = grpc::StatusCode::INVALID_ARGUMENT;
  struct Case {
    const char* name;
    std::string volume_name;
    std::string bucket;
    bool with_capabilities;
    Outcome want;
  } cases[] = {
      {"empty name", "", "", true, {kInvalid, "Name missing in request"}},
      {"empty name in prefix mode", "", "shared", true, {kInvalid, "Name missing in request"}},
      {"empty name before capabilities", "", "", false, {kInvalid, "Name missing in request"}},
      {"no capabilities", "pvc-1", "", false, {kInvalid, "Volume Capabilities missing in request"}},
      {"capabilities before the escape check", "x/../../victim", "shared", false,
       {kInvalid, "Volume Capabilities missing in request"}},
      {"escape", "x/../../victim", "shared", true,
       {kInvalid, "Name \"x/../../victim\" does not name a volume inside bucket \"shared\": its volume id would be "
                  "\"victim\""}},
  };
  for (const auto& c : cases) {
    csi::v1::CreateVolumeRequest request;
    request.set_name(c.volume_name);
    if (!c.bucket.empty()) (*request.mutable_parameters())["bucket"] = c.bucket;
    if (c.with_capabilities) AddCapability(request.mutable_volume_capabilities());
    (*request.mutable_secrets())["endpoint"] = "http://127.0.0.1:1";
    csi::v1::CreateVolumeResponse response;
    ExpectStatus(server_.CreateVolume(nullptr, &request, &response), c.want, c.name);
    EXPECT_FALSE(response.has_volume()) << c.name;
  }
}

TEST_F(ControllerRequestTest, DeleteAndValidateNeedAVolumeID) {
  csi::v1::DeleteVolumeRequest del;
  csi::v1::DeleteVolumeResponse del_response;
  ExpectStatus(server_.DeleteVolume(nullptr, &del, &del_response),
               {grpc::StatusCode::INVALID_ARGUMENT, "Volume ID missing in request"}, "delete");

  struct Case {
    const char* name;
    std::string volume_id;
    bool with_capabilities;
    Outcome want;
  } cases[] = {
      {"no id", "", true, {grpc::StatusCode::INVALID_ARGUMENT, "Volume ID missing in request"}},
      {"no id before capabilities", "", false, {grpc::StatusCode::INVALID_ARGUMENT, "Volume ID missing in request"}},
      {"no capabilities", "b/pvc-1", false,
       {grpc::StatusCode::INVALID_ARGUMENT, "Volume capabilities missing in request"}},
  };
  for (const auto& c : cases) {
    csi::v1::ValidateVolumeCapabilitiesRequest request;
    request.set_volume_id(c.volume_id);
    if (c.with_capabilities) AddCapability(request.mutable_volume_capabilities());
    csi::v1::ValidateVolumeCapabilitiesResponse response;
    ExpectStatus(server_.ValidateVolumeCapabilities(nullptr, &request, &response), c.want, c.name);
  }
}

TEST_F(ControllerRequestTest, CapabilitiesAndUnimplemented) {
  csi::v1::ControllerGetCapabilitiesRequest request;
  csi::v1::ControllerGetCapabilitiesResponse response;
  ASSERT_TRUE(server_.ControllerGetCapabilities(nullptr, &request, &response).ok());
  ASSERT_EQ(response.capabilities_size(), 1);
  EXPECT_EQ(response.capabilities(0).rpc().type(), csi::v1::ControllerServiceCapability::RPC::CREATE_DELETE_VOLUME);

  csi::v1::ControllerExpandVolumeRequest expand;
  csi::v1::ControllerExpandVolumeResponse expand_response;
  ExpectStatus(server_.ControllerExpandVolume(nullptr, &expand, &expand_response),
               {grpc::StatusCode::UNIMPLEMENTED, "ControllerExpandVolume is not implemented"}, "expand");

  csi::v1::Controller::Service& service = server_;
  const Outcome unimplemented{grpc::StatusCode::UNIMPLEMENTED, ""};
#define EXPECT_UNIMPLEMENTED(Method)                                                          \
  {                                                                                           \
    csi::v1::Method##Request req;                                                             \
    csi::v1::Method##Response resp;                                                           \
    ExpectStatus(service.Method(nullptr, &req, &resp), unimplemented, #Method);               \
  }
  EXPECT_UNIMPLEMENTED(ControllerGetVolume)
  EXPECT_UNIMPLEMENTED(ControllerPublishVolume)
  EXPECT_UNIMPLEMENTED(ControllerUnpublishVolume)
  EXPECT_UNIMPLEMENTED(CreateSnapshot)
  EXPECT_UNIMPLEMENTED(DeleteSnapshot)
  EXPECT_UNIMPLEMENTED(ListSnapshots)
  EXPECT_UNIMPLEMENTED(GetCapacity)
  EXPECT_UNIMPLEMENTED(ListVolumes)
#undef EXPECT_UNIMPLEMENTED
}

}  // namespace
}  // namespace driver
