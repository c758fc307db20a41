// Removal of volumes (RemovePrefix, RemoveBucket) against the real servers,
// behind the fault-injecting proxy of test/support so that the store can be
// made to refuse DeleteObjects, fail chosen keys or cut a listing short, and
// so that we can see what the client sent.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <sstream>

#include "pkg/s3/client.h"
#include "pkg/s3/signer.h"
#include "pkg/util/format.h"
#include "test/support/fault_proxy.h"
#include "test/support/s3_servers.h"

namespace s3 {
namespace {

using s3test::RecordedRequest;
using s3test::Server;

class RemovalTest : public ::testing::TestWithParam<Server> {
 protected:
  void SetUp() override {
    direct_ = s3test::ClientOf(GetParam());
    ASSERT_NE(direct_, nullptr);
    bucket_ = s3test::UniqueBucketName("removal");
    util::Status s = direct_->CreateBucket(bucket_);
    ASSERT_TRUE(s.ok()) << s.message();
    std::string upstream = GetParam().endpoint.substr(std::string("http://").size());
    s = s3test::FaultProxy::Start(upstream, &proxy_);
    ASSERT_TRUE(s.ok()) << s.message();
    Config config = GetParam().config();
    ASSERT_TRUE(ParseEndpoint(proxy_->endpoint(), &config.endpoint).ok());
    client_ = s3test::ClientOf(config);
    ASSERT_NE(client_, nullptr);
  }
  void TearDown() override {
    if (direct_) s3test::DeleteBucketAndObjects(direct_->api(), bucket_);
  }

  void Put(const std::vector<std::string>& keys) {
    for (const std::string& key : keys) {
      util::Status s = direct_->api().PutObject(bucket_, key, "data", {}, nullptr);
      ASSERT_TRUE(s.ok()) << key << ": " << s.message();
    }
  }
  std::vector<std::string> Keys(const std::string& prefix = "") {
    std::vector<std::string> keys;
    util::Status s = s3test::ListKeys(direct_->api(), bucket_, prefix, &keys);
    EXPECT_TRUE(s.ok()) << s.message();
    return keys;
  }
  void Configure(const std::string& rules) {
    util::Status s = proxy_->Configure(rules);
    ASSERT_TRUE(s.ok()) << s.message();
  }
  std::map<std::string, long> Stats() {
    std::map<std::string, long> stats;
    util::Status s = proxy_->Stats(&stats);
    EXPECT_TRUE(s.ok()) << s.message();
    return stats;
  }
  std::vector<RecordedRequest> Recorded() {
    std::vector<RecordedRequest> requests;
    util::Status s = proxy_->Recorded(&requests);
    EXPECT_TRUE(s.ok()) << s.message();
    return requests;
  }
  // Runs `op` and answers its result and what it logged.
  template <typename Op>
  util::Status Logged(Op op, std::string* log) {
    ::testing::internal::CaptureStderr();
    util::Status s = op();
    *log = ::testing::internal::GetCapturedStderr();
    return s;
  }

  std::unique_ptr<Client> direct_;
  std::unique_ptr<Client> client_;  // through the proxy
  std::unique_ptr<s3test::FaultProxy> proxy_;
  std::string bucket_;
};

// The severity letter (I, W, E, F) of the logged line whose message begins
// with `message`, or '?' when no line does.
char Severity(const std::string& log, const std::string& message) {
  size_t at = log.find("] " + message);
  if (at == std::string::npos) return '?';
  size_t line = log.rfind('\n', at);
  return log[line == std::string::npos ? 0 : line + 1];
}

std::vector<RecordedRequest> MultiDeletes(const std::vector<RecordedRequest>& requests) {
  std::vector<RecordedRequest> out;
  for (const RecordedRequest& r : requests) {
    if (r.method == "POST" && r.url.find("?delete") != std::string::npos) out.push_back(r);
  }
  return out;
}

std::vector<std::string> KeysOfDeleteBody(const std::string& body) {
  std::vector<std::string> keys;
  for (size_t at = body.find("<Key>"); at != std::string::npos; at = body.find("<Key>", at)) {
    at += 5;
    keys.push_back(body.substr(at, body.find("</Key>", at) - at));
  }
  return keys;
}

TEST_P(RemovalTest, BulkPathDeletesInBatchesOfAThousandInListingOrder) {
  ASSERT_TRUE(s3test::PutNumberedObjects(direct_->api(), bucket_, "pvc-big/", 2500).ok());
  Put({"pvc-big", "pvc-big0/keep"});
  // One batch is answered 500 after the store deleted it, as s3rver does when
  // concurrent deletions race on the directory they emptied: the client
  // sends that batch again, and the batches stay the same.
  Configure("record 1\nfailMultiDeletes 1\n");

  util::Status s = client_->RemovePrefix(bucket_, "pvc-big");
  ASSERT_TRUE(s.ok()) << s.message();
  EXPECT_EQ(Keys(), std::vector<std::string>{"pvc-big0/keep"});

  std::vector<RecordedRequest> requests = Recorded();
  std::vector<RecordedRequest> sends = MultiDeletes(requests);
  // A batch is its body; a retry sends the same body again.
  std::set<std::string> bodies;
  for (const RecordedRequest& send : sends) {
    EXPECT_EQ(send.headers.at("x-amz-bypass-governance-retention"), "true");
    EXPECT_EQ(send.headers.at("content-md5"), Md5Base64(send.body));
    EXPECT_NE(send.body.find("<Quiet>true</Quiet>"), std::string::npos);
    bodies.insert(send.body);
  }
  EXPECT_GT(sends.size(), bodies.size()) << "the refused batch was sent again";
  // Batches may finish in any order, but each holds consecutive keys of the
  // listing, and together they hold the listing in order.
  std::vector<std::vector<std::string>> batch_keys;
  for (const std::string& body : bodies) batch_keys.push_back(KeysOfDeleteBody(body));
  std::sort(batch_keys.begin(), batch_keys.end());
  std::vector<std::string> sent;
  for (const auto& keys : batch_keys) sent.insert(sent.end(), keys.begin(), keys.end());
  std::vector<size_t> sizes;
  for (const auto& keys : batch_keys) sizes.push_back(keys.size());
  EXPECT_EQ(sizes, (std::vector<size_t>{1000, 1000, 500}));
  ASSERT_EQ(sent.size(), 2500u);
  for (int i = 0; i < 2500; ++i) ASSERT_EQ(sent[i], util::Sprintf("pvc-big/%05d", i));
  // The only single deletion is the prefix key itself.
  std::vector<std::string> single_deletes;
  for (const RecordedRequest& r : requests) {
    if (r.method == "DELETE") single_deletes.push_back(r.url);
  }
  EXPECT_EQ(single_deletes, std::vector<std::string>{"/" + bucket_ + "/pvc-big"});
}

TEST_P(RemovalTest, EmptyBucketSendsOnlyListingAndBucketDeletion) {
  Configure("record 1\n");
  util::Status s = client_->RemoveBucket(bucket_);
  ASSERT_TRUE(s.ok()) << s.message();
  std::vector<std::string> sent;
  for (const RecordedRequest& r : Recorded()) sent.push_back(r.method + " " + r.url);
  // The region lookup comes first: the client learns the bucket's region.
  ASSERT_EQ(sent.size(), 3u) << ::testing::PrintToString(sent);
  EXPECT_EQ(sent[0], "GET /" + bucket_ + "?location=");
  EXPECT_EQ(sent[1].substr(0, sent[1].find('?')), "GET /" + bucket_);
  EXPECT_NE(sent[1].find("list-type=2"), std::string::npos);
  EXPECT_EQ(sent[2], "DELETE /" + bucket_);
}

const std::vector<std::string> kAwkwardKeys = {
    "esc/a&b", "esc/<x>", "esc/q\"'", "esc/sp ace+plus~", "esc/\xc3\xbc\xe2\x82\xac"};

TEST_P(RemovalTest, KeysAreEscapedInTheDeleteDocument) {
  Put(kAwkwardKeys);
  Configure("record 1\n");
  std::vector<ObjectId> objects;
  for (const std::string& key : kAwkwardKeys) objects.push_back({key, ""});
  std::vector<DeleteFailure> failures;
  util::Status s = client_->api().DeleteObjects(bucket_, objects, {}, &failures);
  ASSERT_TRUE(s.ok()) << s.message();
  EXPECT_TRUE(failures.empty());
  for (const std::string& key : kAwkwardKeys) {
    ObjectInfo info;
    EXPECT_TRUE(IsNotFound(direct_->api().HeadObject(bucket_, key, &info))) << key;
  }
  auto batches = MultiDeletes(Recorded());
  ASSERT_EQ(batches.size(), 1u);
  const std::string& body = batches[0].body;
  for (const char* escaped : {"<Key>esc/a&amp;b</Key>", "<Key>esc/&lt;x&gt;</Key>",
                              "<Key>esc/q&quot;&apos;</Key>"}) {
    EXPECT_NE(body.find(escaped), std::string::npos) << escaped << " in " << body;
  }
}

TEST_P(RemovalTest, RemovesAwkwardKeys) {
  if (GetParam().name == "s3rver") {
    GTEST_SKIP() << "s3rver escapes XML entities twice in listings, so it lists such keys "
                    "under names that do not exist";
  }
  std::vector<std::string> keys = kAwkwardKeys;
  keys.push_back("esc/dir/./../x");
  // A CR must reach the store as a character reference (s3rver does not
  // decode those either).
  keys.push_back("esc/cr\rlf\n");
  // Not XML text at all: deleted on its own, still with the bypass header.
  keys.push_back("esc/ctl\x01key");
  Put(keys);
  Configure("record 1\n");
  std::string log;
  util::Status s = Logged([&] { return client_->RemovePrefix(bucket_, "esc"); }, &log);
  ASSERT_TRUE(s.ok()) << s.message() << log;
  EXPECT_TRUE(Keys().empty());
  EXPECT_EQ(log, "");
  int singles = 0;
  std::vector<RecordedRequest> requests = Recorded();
  auto batches = MultiDeletes(requests);
  ASSERT_EQ(batches.size(), 1u);
  EXPECT_NE(batches[0].body.find("<Key>esc/cr&#13;lf\n</Key>"), std::string::npos);
  for (const RecordedRequest& r : requests) {
    if (r.method == "DELETE" && r.url == "/" + bucket_ + "/esc/ctl%01key") {
      ++singles;
      EXPECT_EQ(r.headers.at("x-amz-bypass-governance-retention"), "true");
    }
  }
  EXPECT_EQ(singles, 1);
}

TEST_P(RemovalTest, FallbackWhenMultiDeleteIsRefused) {
  ASSERT_TRUE(s3test::PutNumberedObjects(direct_->api(), bucket_, "pvc/", 40).ok());
  Put({"pvc"});
  Configure("refuseMultiDelete 1\ndeleteDelayMs 30\nrecord 1\n");
  std::string log;
  util::Status s = Logged([&] { return client_->RemovePrefix(bucket_, "pvc"); }, &log);
  ASSERT_TRUE(s.ok()) << s.message();
  EXPECT_TRUE(Keys().empty());
  EXPECT_EQ(Severity(log, "Failed to remove object , error: A header you provided implies "
                          "functionality that is not implemented"),
            'E')
      << log;
  EXPECT_EQ(Severity(log, "removeObjects failed with: Failed to remove all objects of bucket " +
                              bucket_ + ", will try removeObjectsOneByOne"),
            'W')
      << log;
  auto stats = Stats();
  EXPECT_EQ(stats["multiDeletes"], 1) << "a refusal (501) is not retried";
  // 40 objects and the prefix key, each once but for the tries a loaded
  // server's transient error asked for.
  long retried = 0;
  std::istringstream lines(log);
  for (std::string line; std::getline(lines, line);) {
    if (line.find("] DELETE ") != std::string::npos && line.find("trying again") != std::string::npos) {
      ++retried;
    }
  }
  EXPECT_EQ(stats["deletes"], 41 + retried) << log;
  EXPECT_LE(stats["maxInFlightDeletes"], 16);
  EXPECT_GE(stats["maxInFlightDeletes"], 1);
  std::set<std::string> deleted;
  // Only the bulk path asks to bypass governance retention.
  for (const RecordedRequest& r : Recorded()) {
    if (r.method != "DELETE") continue;
    deleted.insert(r.url);
    EXPECT_EQ(r.headers.count("x-amz-bypass-governance-retention"), 0u) << r.url;
  }
  EXPECT_EQ(deleted.size(), 41u);
}

TEST_P(RemovalTest, FallbackReportsFailedDeletions) {
  ASSERT_TRUE(s3test::PutNumberedObjects(direct_->api(), bucket_, "pvc/", 20).ok());
  Put({"pvc"});
  Configure("refuseMultiDelete 1\nfailKey ^pvc/0000[357]$\n");
  std::string log;
  util::Status s = Logged([&] { return client_->RemovePrefix(bucket_, "pvc"); }, &log);
  EXPECT_EQ(s.message(), "Failed to remove 3 objects out of total 20 of path " + bucket_);
  for (const char* key : {"pvc/00003", "pvc/00005", "pvc/00007"}) {
    EXPECT_EQ(Severity(log, std::string("Failed to remove object ") + key + ", error: Access Denied"),
              'E')
        << log;
  }
  // What failed stays, and so does the prefix key: no final deletion.
  std::vector<std::string> left = Keys();
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"pvc", "pvc/00003", "pvc/00005", "pvc/00007"}));
}

TEST_P(RemovalTest, BulkPathReportsKeysTheStoreDidNotDelete) {
  ASSERT_TRUE(s3test::PutNumberedObjects(direct_->api(), bucket_, "pvc/", 10).ok());
  // The proxy reports pvc/00004 as not deleted (the store did delete it).
  Configure("failKey ^pvc/00004$\n");
  std::string log;
  util::Status s = Logged([&] { return client_->RemovePrefix(bucket_, "pvc"); }, &log);
  EXPECT_TRUE(s.ok()) << s.message();
  EXPECT_EQ(Severity(log, "Failed to remove object pvc/00004, error: Access Denied"), 'E') << log;
  EXPECT_EQ(Severity(log, "removeObjects failed with: Failed to remove all objects of bucket " +
                              bucket_ + ", will try removeObjectsOneByOne"),
            'W')
      << log;
  EXPECT_TRUE(Keys().empty());
}

TEST_P(RemovalTest, ListingThatFailsMidwayKeepsTheRest) {
  ASSERT_TRUE(s3test::PutNumberedObjects(direct_->api(), bucket_, "pvc/", 1500).ok());
  Put({"pvc"});
  Configure("failListAfterPages 1\n");
  std::string log;
  util::Status s = Logged([&] { return client_->RemovePrefix(bucket_, "pvc"); }, &log);
  EXPECT_EQ(s.message(), "Access Denied");
  EXPECT_EQ(ErrorCode(s), "AccessDenied");
  EXPECT_EQ(Severity(log, "Error listing objects: Access Denied"), 'E') << log;
  EXPECT_EQ(Severity(log, "removeObjects failed with: Access Denied, will try removeObjectsOneByOne"),
            'W')
      << log;
  // The first page was deleted before the listing failed; the rest and the
  // prefix key stay.
  std::vector<std::string> left = Keys();
  std::sort(left.begin(), left.end());
  ASSERT_EQ(left.size(), 501u);
  EXPECT_EQ(left.front(), "pvc");
  EXPECT_EQ(left[1], "pvc/01000");
}

TEST_P(RemovalTest, MissingBucketFailsBothPathsWithTheListingError) {
  std::string missing = s3test::UniqueBucketName("missing");
  for (bool prefix_mode : {true, false}) {
    std::string log;
    util::Status s = Logged(
        [&] {
          return prefix_mode ? client_->RemovePrefix(missing, "pvc") : client_->RemoveBucket(missing);
        },
        &log);
    EXPECT_EQ(s.message(), "The specified bucket does not exist") << prefix_mode;
    EXPECT_EQ(Severity(log, "Error listing objects: The specified bucket does not exist"), 'E')
        << log;
    size_t first = log.find("Error listing objects: The specified bucket does not exist");
    ASSERT_NE(first, std::string::npos) << log;
    EXPECT_NE(log.find("Error listing objects: The specified bucket does not exist", first + 1),
              std::string::npos)
        << "both paths log the listing error: " << log;
  }
}

INSTANTIATE_TEST_SUITE_P(Servers, RemovalTest, ::testing::ValuesIn(s3test::StoreServers()),
                         s3test::ServerName<::testing::TestParamInfo<Server>>);

}  // namespace
}  // namespace s3
