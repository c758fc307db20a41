// The rules of the Controller service over an in-memory store: the checks
// of every request, the codes of its answers, and what reaches the store.
// Nothing here reaches a server, apart from one call to a loopback port
// where nothing listens.
#include "pkg/driver/controllerserver.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "pkg/s3/client.h"
#include "pkg/s3/store_error.h"
#include "pkg/s3/testing/fake_volume_stores.h"
#include "pkg/util/proc.h"
#include "pkg/util/flags.h"
#include "pkg/util/log.h"

namespace driver {
namespace {

using csi::v1::VolumeCapability;

void AddCapability(google::protobuf::RepeatedPtrField<VolumeCapability>* capabilities) {
  capabilities->Add()->mutable_access_mode()->set_mode(VolumeCapability::AccessMode::MULTI_NODE_MULTI_WRITER);
}

struct Outcome {
  grpc::StatusCode code;
  std::string message;
};

void ExpectStatus(const grpc::Status& got, const Outcome& want, const char* name) {
  EXPECT_EQ(got.error_code(), want.code) << name;
  EXPECT_EQ(got.error_message(), want.message) << name;
}

// Secrets that name a store; the fake never connects anywhere.
const std::map<std::string, std::string> kSecrets = {
    {"endpoint", "http://store.test:9000"}, {"accessKeyID", "AK"}, {"secretAccessKey", "SK"}};

// The service over a fresh in-memory store, and its three store calls.
struct Controller {
  Controller() {
    d_.AddControllerServiceCapabilities({csi::v1::ControllerServiceCapability::RPC::CREATE_DELETE_VOLUME});
  }

  grpc::Status Create(const std::string& name, const std::string& bucket,
                      const std::map<std::string, std::string>& secrets = kSecrets) {
    csi::v1::CreateVolumeRequest request;
    request.set_name(name);
    if (!bucket.empty()) (*request.mutable_parameters())["bucket"] = bucket;
    AddCapability(request.mutable_volume_capabilities());
    request.mutable_secrets()->insert(secrets.begin(), secrets.end());
    csi::v1::CreateVolumeResponse response;
    return server_.CreateVolume(nullptr, &request, &response);
  }

  grpc::Status Delete(const std::string& volume_id, const std::map<std::string, std::string>& secrets = kSecrets) {
    csi::v1::DeleteVolumeRequest request;
    request.set_volume_id(volume_id);
    request.mutable_secrets()->insert(secrets.begin(), secrets.end());
    csi::v1::DeleteVolumeResponse response;
    return server_.DeleteVolume(nullptr, &request, &response);
  }

  grpc::Status Validate(const std::string& volume_id, const std::map<std::string, std::string>& secrets = kSecrets) {
    csi::v1::ValidateVolumeCapabilitiesRequest request;
    request.set_volume_id(volume_id);
    AddCapability(request.mutable_volume_capabilities());
    request.mutable_secrets()->insert(secrets.begin(), secrets.end());
    csi::v1::ValidateVolumeCapabilitiesResponse response;
    return server_.ValidateVolumeCapabilities(nullptr, &request, &response);
  }

  Driver d_;
  s3::FakeVolumeStores stores_;
  ControllerServer server_{&d_, &stores_};
};

class ControllerRequestTest : public ::testing::Test, public Controller {};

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


bool StartsWith(const std::string& text, std::string_view start) { return text.rfind(start, 0) == 0; }

// Ids that no CreateVolume makes name no volume: every call refuses them
// before the store is asked, and no volume's objects are touched. A NUL
// would cut "shared/p\0x" to the volume "shared/p" on a command line; the
// doubled and trailing "/" would alias it on a node while DeleteVolume
// took them for volumes of their own.
TEST_F(ControllerRequestTest, IdsCreateVolumeCannotMakeAreRefusedByEveryCall) {
  stores_.AddObject("shared", "p/");
  stores_.AddObject("shared", "p/data");
  stores_.AddObject("lone", "data");
  const std::string ids[] = {
      std::string("shared/p\0x", 10), "shared//p", "shared/p/", "shared/p//", "shared/", "shared/./p",
      "shared/../p", "shared/p/..", "shared/p/../q", "/p", "sh\tared/p", "shared/p\n", "shared/p\x7f",
      "x", "lone!", "a..b/p", "192.168.1.1", std::string(64, 'b'),
  };
  for (const std::string& id : ids) {
    for (const grpc::Status& status : {Delete(id), Validate(id)}) {
      EXPECT_EQ(status.error_code(), grpc::StatusCode::INVALID_ARGUMENT) << util::Sprintf("%q", id);
      EXPECT_TRUE(StartsWith(status.error_message(), "Volume ID ")) << status.error_message();
    }
  }
  EXPECT_EQ(stores_.Calls(), std::vector<std::string>{}) << "no store was opened";
  EXPECT_EQ(stores_.Keys("shared"), (std::vector<std::string>{"p/", "p/data"}));
  EXPECT_EQ(stores_.Keys("lone"), std::vector<std::string>{"data"});

  // What CreateVolume makes passes.
  ASSERT_TRUE(Create("P", "shared").ok());
  EXPECT_TRUE(Validate("shared/p").ok());
  EXPECT_TRUE(Delete("shared/p").ok());
  EXPECT_EQ(stores_.Keys("shared"), std::vector<std::string>{});
}

// Names whose volume ids would break the same rules are refused before the
// store is asked; so is a new bucket's name against the stricter rules for
// new buckets, while an existing bucket of that name is used.
TEST_F(ControllerRequestTest, NamesThatGiveNoUsableIdAreRefused) {
  struct Case {
    std::string name, bucket;
    std::string message;
  } cases[] = {
      {std::string("p\0x", 3), "shared", "Volume ID \"shared/p\\x00x\" cannot name a volume: it holds a control character"},
      {"p\x01", "shared", "Volume ID \"shared/p\\x01\" cannot name a volume: it holds a control character"},
      {"x", "", "Volume ID \"x\" cannot name a volume: its bucket \"x\": "},
      {"a/b", "", "Name \"a/b\" cannot name a bucket: its volume id would read as a prefix of bucket \"a\""},
      {"b/", "", "Name \"b/\" cannot name a bucket: its volume id would read as a prefix of bucket \"b\""},
      {"p", "no", "Volume ID \"no/p\" cannot name a volume: its bucket \"no\": "},
  };
  for (const Case& c : cases) {
    grpc::Status status = Create(c.name, c.bucket);
    EXPECT_EQ(status.error_code(), grpc::StatusCode::INVALID_ARGUMENT) << util::Sprintf("%q", c.name);
    EXPECT_TRUE(StartsWith(status.error_message(), c.message)) << status.error_message();
  }
  EXPECT_EQ(stores_.Calls(), std::vector<std::string>{});

  grpc::Status status = Create("pvc_1", "");
  EXPECT_EQ(status.error_code(), grpc::StatusCode::INVALID_ARGUMENT);
  EXPECT_TRUE(StartsWith(status.error_message(), "failed to create bucket pvc_1: ")) << status.error_message();
  EXPECT_FALSE(stores_.HasBucket("pvc_1"));
  stores_.AddObject("pvc_1", "old");
  EXPECT_TRUE(Create("pvc_1", "").ok()) << "an existing bucket may keep an old-style name";
}

// Secrets that name no store are the caller's fault (as when the storage
// class's Secret was deleted): InvalidArgument, saying what is missing.
TEST_F(ControllerRequestTest, SecretsWithoutAStoreAreInvalidArguments) {
  struct Case {
    std::map<std::string, std::string> secrets;
    std::string message;
  } cases[] = {
      {{}, "failed to initialize S3 client: the call carried no secrets: "},
      {{{"accessKeyID", "AK"}, {"secretAccessKey", "SK"}}, "failed to initialize S3 client: the call's secrets have no \"endpoint\""},
      {{{"endpoint", ""}}, "failed to initialize S3 client: the call's secrets have no \"endpoint\""},
      {{{"endpoint", "s3.example.com"}}, "failed to initialize S3 client: Endpoint \"s3.example.com\" has no host"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.secrets));
    for (const grpc::Status& status : {Create("pvc-1", "shared", c.secrets), Delete("shared/pvc-1", c.secrets),
                                       Delete("pvc-1", c.secrets), Validate("pvc-1", c.secrets)}) {
      EXPECT_EQ(status.error_code(), grpc::StatusCode::INVALID_ARGUMENT);
      EXPECT_TRUE(StartsWith(status.error_message(), c.message)) << status.error_message();
    }
  }
  EXPECT_EQ(stores_.Calls(), std::vector<std::string>{});
}

// A store that cannot be reached or is overloaded answers Unavailable, a
// passed deadline DeadlineExceeded; the store's other answers stay plain
// errors. The texts are those of the failing step, as before.
TEST_F(ControllerRequestTest, StoreFailuresGetTheirCodes) {
  const util::Status refused =
      util::Status::WithCode(util::Code::kUnavailable, "HEAD http://store.test:9000/shared: Connection refused");
  const util::Status overloaded = s3::StoreError(503, "", "", false);
  const util::Status denied = s3::StoreError(403, "AccessDenied", "", false);
  const util::Status late = util::Status::WithCode(util::Code::kDeadlineExceeded, "deadline passed");
  enum Call { kCreateShared, kCreateBucket, kDeletePrefix, kDeleteBucket, kValidate };
  struct Case {
    const char* operation;
    util::Status failure;
    Call call;
    grpc::StatusCode code;
    std::string message;
  } cases[] = {
      {"BucketExists", refused, kCreateShared, grpc::StatusCode::UNAVAILABLE,
       "failed to check if bucket shared exists: HEAD http://store.test:9000/shared: Connection refused"},
      {"BucketExists", overloaded, kCreateShared, grpc::StatusCode::UNAVAILABLE,
       "failed to check if bucket shared exists: Service is unable to handle request."},
      {"BucketExists", denied, kCreateShared, grpc::StatusCode::UNKNOWN,
       "failed to check if bucket shared exists: Access Denied"},
      {"BucketExists", late, kCreateShared, grpc::StatusCode::DEADLINE_EXCEEDED,
       "failed to check if bucket shared exists: deadline passed"},
      {"CreateBucket", refused, kCreateBucket, grpc::StatusCode::UNAVAILABLE,
       "failed to create bucket pvc-2: HEAD http://store.test:9000/shared: Connection refused"},
      {"CreatePrefix", overloaded, kCreateShared, grpc::StatusCode::UNAVAILABLE,
       "failed to create prefix pvc-1: Service is unable to handle request."},
      {"RemovePrefix", refused, kDeletePrefix, grpc::StatusCode::UNAVAILABLE,
       "unable to remove prefix: HEAD http://store.test:9000/shared: Connection refused"},
      {"RemovePrefix", denied, kDeletePrefix, grpc::StatusCode::UNKNOWN, "unable to remove prefix: Access Denied"},
      {"RemoveBucket", overloaded, kDeleteBucket, grpc::StatusCode::UNAVAILABLE,
       "Service is unable to handle request."},
      {"BucketExists", refused, kValidate, grpc::StatusCode::UNAVAILABLE,
       "HEAD http://store.test:9000/shared: Connection refused"},
      {"BucketExists", denied, kValidate, grpc::StatusCode::UNKNOWN, "Access Denied"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.operation) + ": " + c.message);
    Controller controller;
    controller.stores_.AddObject("shared", "pvc-1/");
    controller.stores_.AddObject("pvc-1", "data");
    controller.stores_.Fail(c.operation, c.failure);
    grpc::Status status;
    switch (c.call) {
      case kCreateShared: status = controller.Create("pvc-1", "shared"); break;
      case kCreateBucket: status = controller.Create("pvc-2", ""); break;
      case kDeletePrefix: status = controller.Delete("shared/pvc-1"); break;
      case kDeleteBucket: status = controller.Delete("pvc-1"); break;
      case kValidate: status = controller.Validate("shared/pvc-1"); break;
    }
    EXPECT_EQ(status.error_code(), c.code);
    EXPECT_EQ(status.error_message(), c.message);
  }
}

// Through the real client: a store that refuses connections (nothing
// listens on this loopback port) is Unavailable, after the retries.
TEST(ControllerStoreTest, RefusedConnectionsAreUnavailable) {
  Driver d;
  s3::ClientFactory stores;
  ControllerServer server(&d, &stores);
  csi::v1::DeleteVolumeRequest request;
  request.set_volume_id("shared/pvc-1");
  (*request.mutable_secrets())["endpoint"] = "http://127.0.0.1:1";
  csi::v1::DeleteVolumeResponse response;
  grpc::Status status = server.DeleteVolume(nullptr, &request, &response);
  EXPECT_EQ(status.error_code(), grpc::StatusCode::UNAVAILABLE) << status.error_message();
  EXPECT_TRUE(StartsWith(status.error_message(), "unable to remove prefix: ")) << status.error_message();
}

// "Prefix ... removed" and "Bucket ... removed" are written once the
// removal has happened, never after a failed one.
TEST(ControllerLogTest, RemovalIsLoggedOnlyOnceDone) {
  FILE* log = tmpfile();
  ASSERT_NE(log, nullptr);
  util::log::Default().SetStderrForTest(fileno(log));
  util::FlagSet flags("test");
  util::log::RegisterFlags(&flags);
  ASSERT_TRUE(flags.Set("logtostderr", "true").ok());
  ASSERT_TRUE(flags.Set("v", "4").ok());
  auto written = [log] {
    fflush(log);
    std::string text;
    EXPECT_TRUE(util::ReadFile(util::Sprintf("/proc/self/fd/%d", fileno(log)), &text).ok());
    return text;
  };

  Controller failing;
  failing.stores_.AddObject("shared", "pvc-1/");
  failing.stores_.AddObject("pvc-2", "data");
  failing.stores_.Fail("RemovePrefix", s3::StoreError(403, "AccessDenied", "", false));
  failing.stores_.Fail("RemoveBucket", s3::StoreError(403, "AccessDenied", "", false));
  EXPECT_FALSE(failing.Delete("shared/pvc-1").ok());
  EXPECT_FALSE(failing.Delete("pvc-2").ok());
  std::string text = written();
  EXPECT_EQ(text.find("Prefix pvc-1 removed"), std::string::npos) << text;
  EXPECT_EQ(text.find("Bucket pvc-2 removed"), std::string::npos) << text;

  Controller working;
  working.stores_.AddObject("shared", "pvc-1/");
  working.stores_.AddObject("pvc-2", "data");
  EXPECT_TRUE(working.Delete("shared/pvc-1").ok());
  EXPECT_TRUE(working.Delete("pvc-2").ok());
  text = written();
  EXPECT_NE(text.find("Prefix pvc-1 removed"), std::string::npos) << text;
  EXPECT_NE(text.find("Bucket pvc-2 removed"), std::string::npos) << text;

  ASSERT_TRUE(flags.Set("v", "0").ok());
  util::log::Default().SetStderrForTest(STDERR_FILENO);
  fclose(log);
}

}  // namespace
}  // namespace driver
