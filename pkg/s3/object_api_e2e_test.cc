// The object operations quillfs builds on, against the real servers.
#include "pkg/s3/object_api.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "pkg/util/format.h"
#include "test/support/s3_servers.h"

namespace s3 {
namespace {

using s3test::Server;

class ObjectApiTest : public ::testing::TestWithParam<Server> {
 protected:
  void SetUp() override {
    client_ = s3test::ClientOf(GetParam());
    ASSERT_NE(client_, nullptr);
    bucket_ = s3test::UniqueBucketName("objects");
    util::Status s = client_->CreateBucket(bucket_);
    ASSERT_TRUE(s.ok()) << s.message();
  }
  void TearDown() override {
    if (client_) s3test::DeleteBucketAndObjects(api(), bucket_);
  }
  ObjectClient& api() { return client_->api(); }
  void Put(const std::string& key, std::string_view body, const PutOptions& options = {}) {
    util::Status s = api().PutObject(bucket_, key, body, options, nullptr);
    ASSERT_TRUE(s.ok()) << key << ": " << s.message();
  }

  std::unique_ptr<Client> client_;
  std::string bucket_;
};

TEST_P(ObjectApiTest, PutHeadAndRangedGet) {
  PutOptions options;
  options.content_type = "text/plain";
  options.metadata = {{"mode", "0644"}, {"uid", "1000"}};
  std::string etag;
  util::Status s = api().PutObject(bucket_, "dir/file one.txt", "0123456789", options, &etag);
  ASSERT_TRUE(s.ok()) << s.message();
  EXPECT_EQ(etag, "\"781e5e245d69b566979b86e28d23f2c7\"");  // MD5 of the body

  ObjectInfo info;
  s = api().HeadObject(bucket_, "dir/file one.txt", &info);
  ASSERT_TRUE(s.ok()) << s.message();
  EXPECT_EQ(info.size, 10);
  EXPECT_EQ(info.etag, etag);
  EXPECT_EQ(info.content_type, "text/plain");
  EXPECT_EQ(info.metadata, (Metadata{{"mode", "0644"}, {"uid", "1000"}}));
  auto age = Clock::now() - info.last_modified;
  EXPECT_LT(std::chrono::abs(age), std::chrono::minutes(10));

  struct Case {
    uint64_t offset;
    size_t length;
    std::string want;
  };
  const Case cases[] = {
      {0, 10, "0123456789"}, {3, 4, "3456"}, {8, 100, "89"}, {10, 5, ""}, {50, 5, ""}, {0, 0, ""},
  };
  for (const Case& c : cases) {
    char buffer[128];
    size_t read = 999;
    std::string got_etag = "stale";
    s = api().GetObject(bucket_, "dir/file one.txt", c.offset, c.length, buffer, &read, &got_etag);
    ASSERT_TRUE(s.ok()) << c.offset << "+" << c.length << ": " << s.message();
    EXPECT_EQ(std::string(buffer, read), c.want) << c.offset << "+" << c.length;
    // The bytes' object, to tell a changed one apart; none without bytes.
    EXPECT_EQ(got_etag, c.want.empty() ? "" : etag) << c.offset << "+" << c.length;
  }
  std::string text = "head:";
  s = api().GetObject(bucket_, "dir/file one.txt", 6, 0, &text);
  ASSERT_TRUE(s.ok()) << s.message();
  EXPECT_EQ(text, "head:6789");
  text.clear();
  s = api().GetObject(bucket_, "dir/file one.txt", 0, 2, &text);
  ASSERT_TRUE(s.ok()) << s.message();
  EXPECT_EQ(text, "01");
}

TEST_P(ObjectApiTest, MissingObjects) {
  ObjectInfo info;
  util::Status s = api().HeadObject(bucket_, "nothing", &info);
  EXPECT_TRUE(IsNotFound(s));
  EXPECT_EQ(ErrorCode(s), "NoSuchKey");
  EXPECT_EQ(HttpStatus(s), 404);
  std::string body;
  s = api().GetObject(bucket_, "nothing", 0, 0, &body);
  // Ceph sends no message: the standard text stands in.
  EXPECT_EQ(s.message(), "The specified key does not exist.");
  EXPECT_TRUE(IsNotFound(s));
  // Deleting what is not there succeeds.
  EXPECT_TRUE(api().DeleteObject(bucket_, {"nothing", ""}, {}).ok());
  s = api().HeadObject("no-such-bucket-" + bucket_.substr(8), "k", &info);
  EXPECT_TRUE(IsNotFound(s)) << s.message();
  EXPECT_EQ(api().HeadObject(bucket_, "", &info).message(), "Object name cannot be empty");
  EXPECT_EQ(api().HeadBucket("x").message(), "Bucket name cannot be shorter than 3 characters");
}

TEST_P(ObjectApiTest, DeleteNonEmptyBucketGivesStandardText) {
  Put("k", "v");
  util::Status s = api().DeleteBucket(bucket_);
  EXPECT_EQ(ErrorCode(s), "BucketNotEmpty");
  EXPECT_EQ(HttpStatus(s), 409);
  if (GetParam().name == "ceph") {
    EXPECT_EQ(s.message(), "The bucket you tried to delete is not empty");
  }
}

TEST_P(ObjectApiTest, CopyKeepsOrReplacesMetadata) {
  PutOptions options;
  options.content_type = "text/x-source";
  options.metadata = {{"mode", "0600"}};
  Put("src/a b", "payload", options);
  util::Status s = api().CopyObject(bucket_, "src/a b", bucket_, "dst/kept", nullptr);
  ASSERT_TRUE(s.ok()) << s.message();
  PutOptions replacement;
  replacement.content_type = "text/plain";
  replacement.metadata = {{"mode", "0755"}};
  s = api().CopyObject(bucket_, "src/a b", bucket_, "dst/replaced", &replacement);
  ASSERT_TRUE(s.ok()) << s.message();

  ObjectInfo kept, replaced;
  ASSERT_TRUE(api().HeadObject(bucket_, "dst/kept", &kept).ok());
  ASSERT_TRUE(api().HeadObject(bucket_, "dst/replaced", &replaced).ok());
  EXPECT_EQ(kept.metadata, (Metadata{{"mode", "0600"}}));
  EXPECT_EQ(kept.content_type, "text/x-source");
  EXPECT_EQ(replaced.metadata, (Metadata{{"mode", "0755"}}));
  EXPECT_EQ(replaced.content_type, "text/plain");
  std::string body;
  ASSERT_TRUE(api().GetObject(bucket_, "dst/replaced", 0, 0, &body).ok());
  EXPECT_EQ(body, "payload");
  s = api().CopyObject(bucket_, "src/missing", bucket_, "dst/x", nullptr);
  EXPECT_TRUE(IsNotFound(s)) << s.message();
}

TEST_P(ObjectApiTest, ListingPagesAndDelimiter) {
  for (const char* key : {"a/1", "a/2", "a/sub/3", "a/sub/4", "a/z", "b/5"}) Put(key, "x");
  ListRequest request;
  request.prefix = "a/";
  request.delimiter = "/";
  ListPage page;
  util::Status s = api().ListObjectsV2(bucket_, request, &page);
  ASSERT_TRUE(s.ok()) << s.message();
  std::vector<std::string> keys;
  for (const ObjectInfo& o : page.objects) keys.push_back(o.key);
  EXPECT_EQ(keys, (std::vector<std::string>{"a/1", "a/2", "a/z"}));
  EXPECT_EQ(page.common_prefixes, std::vector<std::string>{"a/sub/"});
  EXPECT_FALSE(page.truncated);
  EXPECT_EQ(page.objects[0].size, 1);
  EXPECT_FALSE(page.objects[0].etag.empty());

  // Pages of two, following the continuation tokens.
  request = ListRequest();
  request.max_keys = 2;
  keys.clear();
  int pages = 0;
  do {
    s = api().ListObjectsV2(bucket_, request, &page);
    ASSERT_TRUE(s.ok()) << s.message();
    for (const ObjectInfo& o : page.objects) keys.push_back(o.key);
    request.continuation_token = page.next_continuation_token;
    ASSERT_LT(++pages, 10);
  } while (page.truncated);
  EXPECT_EQ(pages, 3);
  EXPECT_EQ(keys, (std::vector<std::string>{"a/1", "a/2", "a/sub/3", "a/sub/4", "a/z", "b/5"}));

  request = ListRequest();
  request.start_after = "a/sub/4";
  ASSERT_TRUE(api().ListObjectsV2(bucket_, request, &page).ok());
  keys.clear();
  for (const ObjectInfo& o : page.objects) keys.push_back(o.key);
  EXPECT_EQ(keys, (std::vector<std::string>{"a/z", "b/5"}));
}

TEST_P(ObjectApiTest, MultipartUpload) {
  const std::string part1(5 << 20, 'a');
  const std::string part2 = "tail";
  std::string upload;
  util::Status s = api().CreateMultipartUpload(bucket_, "big", {}, &upload);
  ASSERT_TRUE(s.ok()) << s.message();
  std::vector<CompletedPart> parts(2);
  parts[0].part_number = 1;
  parts[1].part_number = 2;
  ASSERT_TRUE(api().UploadPart(bucket_, "big", upload, 1, part1, &parts[0].etag).ok());
  ASSERT_TRUE(api().UploadPart(bucket_, "big", upload, 2, part2, &parts[1].etag).ok());
  // (Ceph answers an empty ETag here, s3rver one without the part count.)
  s = api().CompleteMultipartUpload(bucket_, "big", upload, parts, nullptr);
  ASSERT_TRUE(s.ok()) << s.message();
  ObjectInfo info;
  ASSERT_TRUE(api().HeadObject(bucket_, "big", &info).ok());
  EXPECT_EQ(info.size, static_cast<int64_t>(part1.size() + part2.size()));
  std::string tail;
  ASSERT_TRUE(api().GetObject(bucket_, "big", part1.size() - 2, 0, &tail).ok());
  EXPECT_EQ(tail, "aatail");

  if (GetParam().name == "s3rver") return;  // s3rver cannot abort uploads
  std::string aborted;
  ASSERT_TRUE(api().CreateMultipartUpload(bucket_, "gone", {}, &aborted).ok());
  s = api().AbortMultipartUpload(bucket_, "gone", aborted);
  EXPECT_TRUE(s.ok()) << s.message();
  EXPECT_TRUE(IsNotFound(api().HeadObject(bucket_, "gone", &info)));
}

TEST_P(ObjectApiTest, UploadPartCopy) {
  const std::string source(6 << 20, 'b');
  Put("source", source);
  std::string upload;
  ASSERT_TRUE(api().CreateMultipartUpload(bucket_, "copy", {}, &upload).ok());
  std::vector<CompletedPart> parts(2);
  parts[0].part_number = 1;
  parts[1].part_number = 2;
  util::Status s = api().UploadPartCopy(bucket_, "copy", upload, 1, bucket_, "source", 0,
                                        (5 << 20) - 1, &parts[0].etag);
  ASSERT_TRUE(s.ok()) << s.message();
  ASSERT_TRUE(api().UploadPart(bucket_, "copy", upload, 2, "end", &parts[1].etag).ok());
  s = api().CompleteMultipartUpload(bucket_, "copy", upload, parts, nullptr);
  ASSERT_TRUE(s.ok()) << s.message();
  ObjectInfo info;
  ASSERT_TRUE(api().HeadObject(bucket_, "copy", &info).ok());
  EXPECT_EQ(info.size, (5 << 20) + 3);
}

TEST_P(ObjectApiTest, SharedByManyThreads) {
  constexpr int kThreads = 16;
  constexpr int kRounds = 10;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int r = 0; r < kRounds; ++r) {
        std::string key = util::Sprintf("t%02d/r%02d", t, r);
        std::string body = key + std::string(static_cast<size_t>(t * 100 + r), 'x');
        std::string back;
        if (!api().PutObject(bucket_, key, body, {}, nullptr).ok() ||
            !api().GetObject(bucket_, key, 0, 0, &back).ok() || back != body ||
            !api().DeleteObject(bucket_, {key, ""}, {}).ok()) {
          ++failures;
        }
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(failures.load(), 0);
}

INSTANTIATE_TEST_SUITE_P(Servers, ObjectApiTest, ::testing::ValuesIn(s3test::StoreServers()),
                         s3test::ServerName<::testing::TestParamInfo<Server>>);

}  // namespace
}  // namespace s3
