// The Controller service against real S3 servers on loopback (the ceph and
// s3rver test fixtures): every store-facing case runs against both. The
// handler is called in-process; the store is inspected with our own object
// client.
#include "pkg/driver/controllerserver.h"

#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "pkg/driver/volume_id.h"
#include "pkg/s3/object_api.h"
#include "pkg/util/format.h"
#include "test/support/fault_proxy.h"
#include "test/support/s3_servers.h"

namespace driver {
namespace {

using csi::v1::VolumeCapability;
using Mode = csi::v1::VolumeCapability::AccessMode::Mode;
using s3test::UniqueBucketName;

VolumeCapability Capability(Mode mode) {
  VolumeCapability c;
  c.mutable_mount();
  c.mutable_access_mode()->set_mode(mode);
  return c;
}

class ControllerStoreTest : public ::testing::TestWithParam<s3test::Server> {
 protected:
  void SetUp() override {
    d_.AddControllerServiceCapabilities({csi::v1::ControllerServiceCapability::RPC::CREATE_DELETE_VOLUME});
    client_ = s3test::ClientOf(GetParam());
    ASSERT_NE(client_, nullptr);
  }

  void TearDown() override {
    for (const std::string& bucket : buckets_) s3test::DeleteBucketAndObjects(store(), bucket);
  }

  // A fresh bucket name, deleted with everything in it after the test.
  std::string BucketName(std::string_view stem) {
    buckets_.push_back(UniqueBucketName(stem));
    return buckets_.back();
  }

  template <typename Request>
  void AddSecrets(Request* request) const {
    for (const auto& [key, value] : GetParam().secrets()) (*request->mutable_secrets())[key] = value;
  }

  grpc::Status CreateVolumeNamed(const std::string& name, const std::map<std::string, std::string>& parameters,
                            int64_t required_bytes, csi::v1::CreateVolumeResponse* response) {
    csi::v1::CreateVolumeRequest request;
    request.set_name(name);
    if (required_bytes >= 0) request.mutable_capacity_range()->set_required_bytes(required_bytes);
    *request.add_volume_capabilities() = Capability(VolumeCapability::AccessMode::MULTI_NODE_MULTI_WRITER);
    for (const auto& [key, value] : parameters) (*request.mutable_parameters())[key] = value;
    AddSecrets(&request);
    return server_.CreateVolume(nullptr, &request, response);
  }

  // DeleteVolume with the request's secrets, its endpoint replaced by
  // `endpoint` when given.
  grpc::Status DeleteVolumeOf(const std::string& volume_id, const std::string& endpoint = "") {
    csi::v1::DeleteVolumeRequest request;
    request.set_volume_id(volume_id);
    AddSecrets(&request);
    if (!endpoint.empty()) (*request.mutable_secrets())["endpoint"] = endpoint;
    csi::v1::DeleteVolumeResponse response;
    return server_.DeleteVolume(nullptr, &request, &response);
  }

  s3::ObjectClient& store() { return client_->api(); }
  bool BucketExists(const std::string& bucket) { return store().HeadBucket(bucket).ok(); }

  void MakeBucket(const std::string& bucket) {
    util::Status status = store().CreateBucket(bucket, "");
    ASSERT_TRUE(status.ok()) << status.message();
  }

  void Put(const std::string& bucket, const std::string& key) {
    util::Status status = store().PutObject(bucket, key, "data", {}, nullptr);
    ASSERT_TRUE(status.ok()) << key << ": " << status.message();
  }

  // Every key of the bucket, sorted: s3rver does not list in key order.
  std::vector<std::string> Keys(const std::string& bucket) {
    std::vector<std::string> out;
    util::Status status = s3test::ListKeys(store(), bucket, "", &out);
    EXPECT_TRUE(status.ok()) << status.message();
    std::sort(out.begin(), out.end());
    return out;
  }

  Driver d_;
  s3::ClientFactory stores_;
  ControllerServer server_{&d_, &stores_};
  std::unique_ptr<s3::Client> client_;
  std::vector<std::string> buckets_;
};

TEST_P(ControllerStoreTest, CreateVolumeInPrefixMode) {
  const std::string bucket = BucketName("shared");
  const std::map<std::string, std::string> parameters = {
      {"bucket", bucket}, {"mounter", "s3fs"}, {"options", "--debug"}, {"capacity", "5"}};
  csi::v1::CreateVolumeResponse first;
  grpc::Status status = CreateVolumeNamed("PVC-7F3A", parameters, 1073741824, &first);
  ASSERT_TRUE(status.ok()) << status.error_message();

  EXPECT_EQ(first.volume().volume_id(), bucket + "/pvc-7f3a");
  EXPECT_EQ(first.volume().capacity_bytes(), 1073741824);
  const std::map<std::string, std::string> context(first.volume().volume_context().begin(),
                                                   first.volume().volume_context().end());
  const std::map<std::string, std::string> want_context = {
      {"bucket", bucket}, {"mounter", "s3fs"}, {"options", "--debug"}, {"capacity", "1073741824"}};
  EXPECT_EQ(context, want_context);
  EXPECT_EQ(Keys(bucket), std::vector<std::string>{"pvc-7f3a/"});
  s3::ObjectInfo marker;
  ASSERT_TRUE(store().HeadObject(bucket, "pvc-7f3a/", &marker).ok());
  EXPECT_EQ(marker.size, 0);

  // A repeat finds the bucket, writes the marker again and answers the same;
  // a second volume shares the bucket and leaves the first alone.
  Put(bucket, "pvc-7f3a/data");
  csi::v1::CreateVolumeResponse again;
  ASSERT_TRUE(CreateVolumeNamed("PVC-7F3A", parameters, 1073741824, &again).ok());
  EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals(again, first)) << again.DebugString();
  csi::v1::CreateVolumeResponse other;
  ASSERT_TRUE(CreateVolumeNamed("pvc-other", parameters, 1, &other).ok());
  EXPECT_EQ(Keys(bucket), (std::vector<std::string>{"pvc-7f3a/", "pvc-7f3a/data", "pvc-other/"}));
}

TEST_P(ControllerStoreTest, CreateVolumeInBucketMode) {
  const std::string bucket = BucketName("pvc-bucket");
  std::string name = bucket;
  name[0] = 'P';  // upper case in the name, lower case in the id
  // A "bucket" parameter with an empty value counts as absent.
  csi::v1::CreateVolumeResponse response;
  grpc::Status status = CreateVolumeNamed(name, {{"bucket", ""}}, -1, &response);
  ASSERT_TRUE(status.ok()) << status.error_message();
  EXPECT_EQ(response.volume().volume_id(), bucket);
  EXPECT_EQ(response.volume().capacity_bytes(), 0);
  EXPECT_EQ(response.volume().volume_context().at("capacity"), "0");
  EXPECT_TRUE(BucketExists(bucket));
  EXPECT_TRUE(Keys(bucket).empty());

  // An existing bucket is used as it is, whatever it holds.
  Put(bucket, "kept");
  ASSERT_TRUE(CreateVolumeNamed(name, {}, -1, &response).ok());
  EXPECT_EQ(Keys(bucket), std::vector<std::string>{"kept"});
}

TEST_P(ControllerStoreTest, LongNamesGiveDigestIds) {
  const std::string bucket = BucketName("shared-long");
  const std::string name(80, 'L');
  csi::v1::CreateVolumeResponse response;
  ASSERT_TRUE(CreateVolumeNamed(name, {{"bucket", bucket}}, 0, &response).ok());
  EXPECT_EQ(response.volume().volume_id(), bucket + "/" + SanitizeVolumeID(name));
  EXPECT_EQ(SanitizeVolumeID(name).size(), 40u);
}

TEST_P(ControllerStoreTest, DeleteVolumeOfAPrefixLeavesTheRest) {
  const std::string bucket = BucketName("shared-del");
  MakeBucket(bucket);
  for (const char* key : {"pvc-1/", "pvc-1/a", "pvc-1/b/c", "pvc-1", "pvc-10/x", "other/y"}) Put(bucket, key);
  grpc::Status status = DeleteVolumeOf(bucket + "/pvc-1");
  ASSERT_TRUE(status.ok()) << status.error_message();
  EXPECT_EQ(Keys(bucket), (std::vector<std::string>{"other/y", "pvc-10/x"}));
  EXPECT_TRUE(BucketExists(bucket));

  // Deleting it again, with nothing left under the prefix, succeeds.
  EXPECT_TRUE(DeleteVolumeOf(bucket + "/pvc-1").ok());
}

TEST_P(ControllerStoreTest, DeleteVolumeOfABucket) {
  const std::string bucket = BucketName("pvc-whole");
  MakeBucket(bucket);
  for (const char* key : {"a", "b/c", "d/e/f"}) Put(bucket, key);
  grpc::Status status = DeleteVolumeOf(bucket);
  ASSERT_TRUE(status.ok()) << status.error_message();
  EXPECT_FALSE(BucketExists(bucket));
}

TEST_P(ControllerStoreTest, DeleteVolumeWithTheBucketMissing) {
  const std::string bucket = BucketName("never-made");
  // Bucket mode: the store's NoSuchBucket text means already deleted.
  EXPECT_TRUE(DeleteVolumeOf(bucket).ok());
  // Prefix mode: the listing fails and the removal reports it.
  grpc::Status status = DeleteVolumeOf(bucket + "/pvc-1");
  EXPECT_EQ(status.error_code(), grpc::StatusCode::UNKNOWN);
  EXPECT_EQ(status.error_message(), "unable to remove prefix: The specified bucket does not exist");
}

// A bucket-mode volume counts as already deleted only when the store words
// the missing bucket exactly so; the proxy in front of the real server gives
// its NoSuchBucket answers other texts, which reach the caller unchanged.
TEST_P(ControllerStoreTest, DeleteVolumeJudgesAMissingBucketByItsText) {
  std::unique_ptr<s3test::FaultProxy> proxy;
  util::Status started = s3test::FaultProxy::Start(GetParam().endpoint.substr(std::string("http://").size()), &proxy);
  ASSERT_TRUE(started.ok()) << started.message();
  const std::string bucket = BucketName("never-made");
  struct Case {
    std::string message;
    bool deleted;
  } cases[] = {
      {"The specified bucket does not exist", true},
      {"", true},  // no text of its own: the standard one for NoSuchBucket
      {"The specified bucket does not exist.", false},
      {"the specified bucket does not exist", false},
      {"NoSuchBucket: The specified bucket does not exist", false},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(proxy->Configure("errorMessage " + c.message + "\n").ok());
    grpc::Status status = DeleteVolumeOf(bucket, proxy->endpoint());
    if (c.deleted) {
      EXPECT_TRUE(status.ok()) << "message " << c.message << ": " << status.error_message();
    } else {
      EXPECT_EQ(status.error_code(), grpc::StatusCode::UNKNOWN) << c.message;
      EXPECT_EQ(status.error_message(), c.message);
    }
  }
}

// A store without multi-object delete that refuses to delete one key (a
// fault-injecting proxy in front of the real server): the removal's own
// error reaches the caller, unchanged in bucket mode and wrapped in prefix
// mode, and what could not be deleted stays.
TEST_P(ControllerStoreTest, DeleteVolumeReportsRemovalFailures) {
  std::unique_ptr<s3test::FaultProxy> proxy;
  util::Status started = s3test::FaultProxy::Start(GetParam().endpoint.substr(std::string("http://").size()), &proxy);
  ASSERT_TRUE(started.ok()) << started.message();
  ASSERT_TRUE(proxy->Configure("refuseMultiDelete 1\nfailKey /?stuck$\n").ok());

  const std::string bucket = BucketName("pvc-stuck");
  MakeBucket(bucket);
  for (const char* key : {"a", "stuck", "b/c"}) Put(bucket, key);
  grpc::Status status = DeleteVolumeOf(bucket, proxy->endpoint());
  EXPECT_EQ(status.error_code(), grpc::StatusCode::UNKNOWN);
  EXPECT_EQ(status.error_message(), util::Sprintf("Failed to remove 1 objects out of total 3 of path %s", bucket));
  EXPECT_EQ(Keys(bucket), std::vector<std::string>{"stuck"});

  const std::string shared = BucketName("shared-stuck");
  MakeBucket(shared);
  for (const char* key : {"pvc-1/", "pvc-1/stuck", "pvc-1"}) Put(shared, key);
  status = DeleteVolumeOf(shared + "/pvc-1", proxy->endpoint());
  EXPECT_EQ(status.error_code(), grpc::StatusCode::UNKNOWN);
  EXPECT_EQ(status.error_message(),
            util::Sprintf("unable to remove prefix: Failed to remove 1 objects out of total 2 of path %s", shared));
  EXPECT_EQ(Keys(shared), (std::vector<std::string>{"pvc-1", "pvc-1/stuck"}));
}

TEST_P(ControllerStoreTest, CreateThenDeleteRoundTrip) {
  const std::string bucket = BucketName("shared-round");
  csi::v1::CreateVolumeResponse prefix_volume, bucket_volume;
  ASSERT_TRUE(CreateVolumeNamed("pvc-round", {{"bucket", bucket}}, 1, &prefix_volume).ok());
  ASSERT_TRUE(CreateVolumeNamed(BucketName("pvc-round"), {}, 1, &bucket_volume).ok());
  Put(bucket, "pvc-round/file");
  EXPECT_TRUE(DeleteVolumeOf(prefix_volume.volume().volume_id()).ok());
  EXPECT_TRUE(Keys(bucket).empty());
  EXPECT_TRUE(DeleteVolumeOf(bucket_volume.volume().volume_id()).ok());
  EXPECT_FALSE(BucketExists(bucket_volume.volume().volume_id()));
}

TEST_P(ControllerStoreTest, RefusesNamesThatLeaveTheSharedBucket) {
  const std::string bucket = BucketName("shared-esc");
  const std::string victim = BucketName("victim");
  MakeBucket(victim);
  Put(victim, "precious");
  csi::v1::CreateVolumeResponse response;
  grpc::Status status = CreateVolumeNamed("x/../../" + victim, {{"bucket", bucket}}, 1, &response);
  EXPECT_EQ(status.error_code(), grpc::StatusCode::INVALID_ARGUMENT);
  EXPECT_EQ(status.error_message(),
            util::Sprintf("Name %q does not name a volume inside bucket %q: its volume id would be %q",
                          "x/../../" + victim, bucket, victim));
  EXPECT_FALSE(response.has_volume());
  EXPECT_FALSE(BucketExists(bucket));
  EXPECT_EQ(Keys(victim), std::vector<std::string>{"precious"});

  // Ordinary names with "/" that stay inside are still served.
  ASSERT_TRUE(CreateVolumeNamed("team/pvc-1", {{"bucket", bucket}}, 1, &response).ok());
  EXPECT_EQ(response.volume().volume_id(), bucket + "/team/pvc-1");
}

TEST_P(ControllerStoreTest, ValidateVolumeCapabilities) {
  const std::string bucket = BucketName("shared-val");
  MakeBucket(bucket);
  constexpr Mode kMulti = VolumeCapability::AccessMode::MULTI_NODE_MULTI_WRITER;
  constexpr Mode kSingle = VolumeCapability::AccessMode::SINGLE_NODE_WRITER;
  VolumeCapability block_multi;
  block_multi.mutable_block();
  block_multi.mutable_access_mode()->set_mode(kMulti);
  VolumeCapability no_mode;
  no_mode.mutable_mount();
  struct Case {
    const char* name;
    std::vector<VolumeCapability> capabilities;
    bool confirmed;
  } cases[] = {
      {"multi writer", {Capability(kMulti)}, true},
      {"multi writer with any access type", {block_multi, Capability(kMulti)}, true},
      {"one mode differs", {Capability(kMulti), Capability(kSingle)}, false},
      {"no access mode", {no_mode}, false},
  };
  for (const auto& c : cases) {
    csi::v1::ValidateVolumeCapabilitiesRequest request;
    request.set_volume_id(bucket + "/pvc-1");
    for (const auto& cap : c.capabilities) *request.add_volume_capabilities() = cap;
    AddSecrets(&request);
    csi::v1::ValidateVolumeCapabilitiesResponse response;
    grpc::Status status = server_.ValidateVolumeCapabilities(nullptr, &request, &response);
    ASSERT_TRUE(status.ok()) << c.name << ": " << status.error_message();
    EXPECT_EQ(response.has_confirmed(), c.confirmed) << c.name;
    EXPECT_EQ(response.message(), "") << c.name;
    if (c.confirmed) {
      csi::v1::ValidateVolumeCapabilitiesResponse::Confirmed want;
      want.add_volume_capabilities()->mutable_access_mode()->set_mode(kMulti);
      EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals(response.confirmed(), want)) << c.name;
    }
  }

  csi::v1::ValidateVolumeCapabilitiesRequest missing;
  missing.set_volume_id(UniqueBucketName("gone") + "/pvc-1");
  *missing.add_volume_capabilities() = Capability(kMulti);
  AddSecrets(&missing);
  csi::v1::ValidateVolumeCapabilitiesResponse response;
  grpc::Status status = server_.ValidateVolumeCapabilities(nullptr, &missing, &response);
  EXPECT_EQ(status.error_code(), grpc::StatusCode::NOT_FOUND);
  EXPECT_EQ(status.error_message(),
            util::Sprintf("bucket of volume with id %s does not exist", missing.volume_id()));
}

// Requests that cannot name a store or a bucket are the caller's fault;
// the store's own refusal reaches the caller as the store said it.
TEST_P(ControllerStoreTest, CallerFaultsAndStoreRefusals) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> secrets;
    std::string volume_name;
    std::string want_prefix;
  } cases[] = {
      {"endpoint without scheme", {{"endpoint", GetParam().endpoint.substr(7)}}, "pvc-x", "failed to initialize S3 client: "},
      {"no secrets at all", {}, "pvc-x", "failed to initialize S3 client: the call carried no secrets"},
      {"bucket name against the S3 rules", GetParam().secrets(), "x", "Volume ID \"x\" cannot name a volume: "},
  };
  for (const auto& c : cases) {
    csi::v1::CreateVolumeRequest request;
    request.set_name(c.volume_name);
    *request.add_volume_capabilities() = Capability(VolumeCapability::AccessMode::MULTI_NODE_MULTI_WRITER);
    for (const auto& [key, value] : c.secrets) (*request.mutable_secrets())[key] = value;
    csi::v1::CreateVolumeResponse response;
    grpc::Status status = server_.CreateVolume(nullptr, &request, &response);
    EXPECT_EQ(status.error_code(), grpc::StatusCode::INVALID_ARGUMENT) << c.name;
    EXPECT_EQ(status.error_message().rfind(c.want_prefix, 0), 0u) << c.name << ": " << status.error_message();
    EXPECT_GT(status.error_message().size(), c.want_prefix.size()) << c.name;
  }

  // A wrong secret: the store refuses, and its answer reaches the caller.
  csi::v1::DeleteVolumeRequest request;
  request.set_volume_id(UniqueBucketName("shared-auth") + "/pvc-1");
  AddSecrets(&request);
  (*request.mutable_secrets())["secretAccessKey"] = "wrong";
  csi::v1::DeleteVolumeResponse response;
  grpc::Status status = server_.DeleteVolume(nullptr, &request, &response);
  EXPECT_EQ(status.error_code(), grpc::StatusCode::UNKNOWN);
  EXPECT_EQ(status.error_message().rfind("unable to remove prefix: ", 0), 0u) << status.error_message();
}

INSTANTIATE_TEST_SUITE_P(Servers, ControllerStoreTest, ::testing::ValuesIn(s3test::StoreServers()),
                         s3test::ServerName<::testing::TestParamInfo<s3test::Server>>);

}  // namespace
}  // namespace driver
