// The volume operations of Client against real S3 servers (the harness's
// Ceph gateway and s3rver).
#include "pkg/s3/client.h"

#include <gtest/gtest.h>

#include "test/support/s3_servers.h"

namespace s3 {
namespace {

using s3test::Server;

class ClientTest : public ::testing::TestWithParam<Server> {
 protected:
  void SetUp() override {
    client_ = s3test::ClientOf(GetParam());
    ASSERT_NE(client_, nullptr);
    bucket_ = s3test::UniqueBucketName("client");
  }
  void TearDown() override {
    if (client_) s3test::DeleteBucketAndObjects(client_->api(), bucket_);
  }

  std::vector<std::string> Keys() {
    std::vector<std::string> keys;
    util::Status s = s3test::ListKeys(client_->api(), bucket_, "", &keys);
    EXPECT_TRUE(s.ok()) << s.message();
    return keys;
  }

  std::unique_ptr<Client> client_;
  std::string bucket_;
};

TEST_P(ClientTest, CreatesBucketAndPrefixMarker) {
  bool exists = true;
  util::Status s = client_->BucketExists(bucket_, &exists);
  ASSERT_TRUE(s.ok()) << s.message();
  EXPECT_FALSE(exists);

  s = client_->CreateBucket(bucket_);
  ASSERT_TRUE(s.ok()) << s.message();
  s = client_->BucketExists(bucket_, &exists);
  ASSERT_TRUE(s.ok()) << s.message();
  EXPECT_TRUE(exists);

  ASSERT_TRUE(client_->CreatePrefix(bucket_, "").ok());
  EXPECT_TRUE(Keys().empty());
  s = client_->CreatePrefix(bucket_, "pvc-1");
  ASSERT_TRUE(s.ok()) << s.message();
  // Writing the marker again succeeds.
  s = client_->CreatePrefix(bucket_, "pvc-1");
  ASSERT_TRUE(s.ok()) << s.message();
  EXPECT_EQ(Keys(), std::vector<std::string>{"pvc-1/"});
  ObjectInfo info;
  s = client_->api().HeadObject(bucket_, "pvc-1/", &info);
  ASSERT_TRUE(s.ok()) << s.message();
  EXPECT_EQ(info.size, 0);
  EXPECT_EQ(info.content_type, "application/octet-stream");
}

TEST_P(ClientTest, RemovePrefixKeepsNeighbours) {
  ASSERT_TRUE(client_->CreateBucket(bucket_).ok());
  for (const char* key : {"pvc-1/", "pvc-1/a", "pvc-1/b/c", "pvc-1", "pvc-10/x", "pvc-2/y"}) {
    util::Status s = client_->api().PutObject(bucket_, key, "data", {}, nullptr);
    ASSERT_TRUE(s.ok()) << s.message();
  }
  util::Status s = client_->RemovePrefix(bucket_, "pvc-1");
  ASSERT_TRUE(s.ok()) << s.message();
  EXPECT_EQ(Keys(), (std::vector<std::string>{"pvc-10/x", "pvc-2/y"}));
}

TEST_P(ClientTest, RemovesEmptyPrefixVolume) {
  ASSERT_TRUE(client_->CreateBucket(bucket_).ok());
  util::Status s = client_->RemovePrefix(bucket_, "pvc-none");
  EXPECT_TRUE(s.ok()) << s.message();
  ASSERT_TRUE(client_->CreatePrefix(bucket_, "pvc-3").ok());
  s = client_->RemovePrefix(bucket_, "pvc-3");
  EXPECT_TRUE(s.ok()) << s.message();
  EXPECT_TRUE(Keys().empty());
}

TEST_P(ClientTest, RemoveBucketDeletesObjectsAndBucket) {
  ASSERT_TRUE(client_->CreateBucket(bucket_).ok());
  util::Status s = s3test::PutNumberedObjects(client_->api(), bucket_, "dir/obj-", 30);
  ASSERT_TRUE(s.ok()) << s.message();
  s = client_->RemoveBucket(bucket_);
  ASSERT_TRUE(s.ok()) << s.message();
  bool exists = true;
  ASSERT_TRUE(client_->BucketExists(bucket_, &exists).ok());
  EXPECT_FALSE(exists);
}

TEST_P(ClientTest, MissingBucketGivesStoreText) {
  util::Status prefix = client_->RemovePrefix(bucket_, "pvc-1");
  EXPECT_EQ(prefix.message(), "The specified bucket does not exist");
  util::Status bucket = client_->RemoveBucket(bucket_);
  EXPECT_EQ(bucket.message(), "The specified bucket does not exist");
  EXPECT_EQ(ErrorCode(bucket), "NoSuchBucket");
}

TEST_P(ClientTest, WrongSecretIsRefused) {
  Config config = GetParam().config();
  config.secret_access_key = "not-the-secret";
  std::unique_ptr<Client> client = s3test::ClientOf(config);
  ASSERT_NE(client, nullptr);
  bool exists = false;
  util::Status s = client->BucketExists(bucket_, &exists);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(ErrorCode(s), "SignatureDoesNotMatch");
  EXPECT_EQ(HttpStatus(s), 403);
  EXPECT_FALSE(s.message().empty());
}

TEST_P(ClientTest, InaccessibleBucketIsAnErrorNotMissing) {
  if (GetParam().name == "s3rver") GTEST_SKIP() << "s3rver lets anonymous clients in";
  ASSERT_TRUE(client_->CreateBucket(bucket_).ok());
  Config anonymous = GetParam().config();
  anonymous.access_key_id = "";
  anonymous.secret_access_key = "";
  std::unique_ptr<Client> client = s3test::ClientOf(anonymous);
  ASSERT_NE(client, nullptr);
  bool exists = true;
  util::Status s = client->BucketExists(bucket_, &exists);
  EXPECT_EQ(s.message(), "Access Denied");
  EXPECT_FALSE(exists);
}

INSTANTIATE_TEST_SUITE_P(Servers, ClientTest, ::testing::ValuesIn(s3test::StoreServers()),
                         s3test::ServerName<::testing::TestParamInfo<Server>>);

}  // namespace
}  // namespace s3
