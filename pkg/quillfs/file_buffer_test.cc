// FileBuffer's upload logic against the real Ceph gateway of the harness
// (S3Store): what goes up when, how much memory it holds, and what stays
// when the store fails (a Store wrapper that refuses on demand; the real
// store does the rest).
#include "pkg/quillfs/file_buffer.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>

#include "pkg/quillfs/block_cache.h"
#include "pkg/quillfs/s3_store.h"
#include "test/support/s3_servers.h"
#include "test/support/temp_dir.h"

namespace quillfs {
namespace {

// S3 refuses parts below 5 MiB except the last one, so this is the smallest size the multipart
// tests can use.
constexpr uint64_t kPart = 5 << 20;

// Forwards to a real store; fails every upload while `failing` is set, and
// counts the single PUTs and the multipart uploads started.
class Switchable : public Store {
 public:
  explicit Switchable(Store* store) : store_(store) {}
  // Atomic because UploadPart reads the switch on pool threads while the test thread sets it.
  std::atomic<bool> failing{false};
  std::atomic<int> puts{0};
  std::atomic<int> uploads{0};

  util::Status CheckBucket() override { return store_->CheckBucket(); }
  util::Status Head(const std::string& key, ObjectAttr* out) override {
    return store_->Head(key, out);
  }
  util::Status Get(const std::string& key, uint64_t offset, size_t length, char* buffer,
                   size_t* read, std::string* etag) override {
    return store_->Get(key, offset, length, buffer, read, etag);
  }
  util::Status Put(const std::string& key, std::string_view body, const Metadata& metadata,
                   std::string* etag) override {
    if (failing) return util::Status::Error("refused");
    puts++;
    return store_->Put(key, body, metadata, etag);
  }
  util::Status Copy(const std::string& from, const std::string& to) override {
    return store_->Copy(from, to);
  }
  util::Status ReplaceMetadata(const std::string& key, const Metadata& metadata,
                               const std::string& content_type) override {
    return store_->ReplaceMetadata(key, metadata, content_type);
  }
  util::Status Delete(const std::string& key) override { return store_->Delete(key); }
  util::Status List(const std::string& prefix, std::string_view delimiter,
                    const std::string& token, const std::string& start_after, int max_keys,
                    ListPage* out) override {
    return store_->List(prefix, delimiter, token, start_after, max_keys, out);
  }
  util::Status StartUpload(const std::string& key, const Metadata& metadata,
                           std::string* upload_id) override {
    if (failing) return util::Status::Error("refused");
    uploads++;
    return store_->StartUpload(key, metadata, upload_id);
  }
  util::Status UploadPart(const std::string& key, const std::string& upload_id, int number,
                          std::string_view body, std::string* etag) override {
    if (failing) return util::Status::Error("refused");
    return store_->UploadPart(key, upload_id, number, body, etag);
  }
  util::Status FinishUpload(const std::string& key, const std::string& upload_id,
                            const std::vector<Part>& parts, std::string* etag) override {
    if (failing) return util::Status::Error("refused");
    return store_->FinishUpload(key, upload_id, parts, etag);
  }
  util::Status AbortUpload(const std::string& key, const std::string& upload_id) override {
    return store_->AbortUpload(key, upload_id);
  }

 private:
  Store* store_;
};

class FileBufferTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const s3test::Server& ceph = s3test::Ceph();
    bucket_ = s3test::UniqueBucketName("qfsbuf");
    S3Store::Options options;
    options.config = ceph.config();
    options.bucket = bucket_;
    ASSERT_TRUE(S3Store::New(options, &s3_).ok());
    client_ = s3test::ClientOf(ceph);
    ASSERT_TRUE(client_->api().CreateBucket(bucket_, "").ok());
    store_ = std::make_unique<Switchable>(s3_.get());
    temp_fd_ = open(::testing::TempDir().c_str(), O_RDONLY | O_DIRECTORY);
    aborts_ = std::make_unique<UploadAborts>(store_.get());
    context_.store = store_.get();
    context_.aborts = aborts_.get();
    context_.pool = &pool_;
    context_.budget = &budget_;
    context_.temp_dir_fd = temp_fd_;
    context_.part_size = kPart;
    context_.max_parts_in_flight = 2;
  }
  void TearDown() override {
    close(temp_fd_);
    s3test::DeleteBucketAndObjects(client_->api(), bucket_);
  }
  std::string Object(const std::string& key) {
    std::string body;
    util::Status status = client_->api().GetObject(bucket_, key, 0, 0, &body);
    return status.ok() ? body : "<missing>";
  }
  static std::string Pattern(size_t size) {
    std::string data(size, '\0');
    for (size_t i = 0; i < size; ++i) data[i] = static_cast<char>('a' + (i * 7 + i / 4096) % 26);
    return data;
  }

  std::string bucket_;
  std::unique_ptr<S3Store> s3_;
  std::unique_ptr<s3::Client> client_;
  // Wraps s3_ by plain pointer, and aborts_ points to this one in turn. Members are destroyed in
  // reverse order, so each goes before what it points to.
  std::unique_ptr<Switchable> store_;
  std::unique_ptr<UploadAborts> aborts_;
  ThreadPool pool_{4};
  MemoryBudget budget_{3 * kPart};
  TransferContext context_;
  int temp_fd_ = -1;
};

// Five bytes stay below the part size, so Write ships nothing and Flush takes the single PUT path
// of UploadWhole.
TEST_F(FileBufferTest, SmallFileIsOnePutAtFlush) {
  FileBuffer buffer(&context_, 0, true);
  ASSERT_TRUE(buffer.Write("small", 0, "hello").ok());
  EXPECT_EQ(Object("small"), "<missing>");  // nothing before the flush
  ASSERT_TRUE(buffer.Flush("small").ok());
  EXPECT_EQ(Object("small"), "hello");
  EXPECT_EQ(store_->puts, 1);
  EXPECT_EQ(store_->uploads, 0);
  EXPECT_FALSE(buffer.dirty());
  ASSERT_TRUE(buffer.Flush("small").ok());  // clean: nothing more
  EXPECT_EQ(store_->puts, 1);
}

TEST_F(FileBufferTest, InOrderWritesStreamWithinTheBudget) {
  const std::string data = Pattern(6 * kPart + 777);
  FileBuffer buffer(&context_, 0, true);
  uint64_t most = 0;
  // Forty writes of 128 KiB fill one 5 MiB part, so six parts leave during the loop and the last
  // 777 bytes wait for Flush. substr clips the final piece to what is left.
  for (size_t offset = 0; offset < data.size(); offset += 128 << 10) {
    std::string_view piece = std::string_view(data).substr(offset, 128 << 10);
    ASSERT_TRUE(buffer.Write("stream", offset, piece).ok());
    most = std::max(most, budget_.used());
  }
  EXPECT_EQ(store_->uploads, 1);  // started while writing
  // Memory: the unshipped part plus the parts in flight, never the file.
  EXPECT_LE(most, 3 * kPart + (128 << 10));
  ASSERT_TRUE(buffer.Flush("stream").ok());
  // Compared inside EXPECT_TRUE because EXPECT_EQ would print both strings, some 30 MiB each, on a
  // mismatch.
  EXPECT_TRUE(Object("stream") == data);
  EXPECT_EQ(budget_.used(), 0u);
}

TEST_F(FileBufferTest, MetadataTravelsWithTheUpload) {
  struct Case {
    const char* key;
    uint64_t size;
  };
  // One PUT; a stream whose metadata changes after its first part left;
  // a rewrite as parallel parts.
  for (const Case& c : {Case{"put", 10}, Case{"stream", 2 * kPart + 1}}) {
    SCOPED_TRACE(c.key);
    const std::string data = Pattern(c.size);
    FileBuffer buffer(&context_, 0, true);
    buffer.SetMetadata({{"mode", "33188"}});
    ASSERT_TRUE(buffer.Write(c.key, 0, data).ok());
    // For the stream, the single Write above has already shipped two parts and started the upload
    // with the first metadata. Flush sends the last byte, completes the object and must then
    // replace its metadata; the 10 byte file has sent nothing yet and simply uses the new set.
    buffer.SetMetadata({{"mode", "33152"}, {"mtime", "1000000000"}});
    ASSERT_TRUE(buffer.Flush(c.key).ok());
    s3::ObjectInfo info;
    ASSERT_TRUE(client_->api().HeadObject(bucket_, c.key, &info).ok());
    EXPECT_EQ(info.metadata, (Metadata{{"mode", "33152"}, {"mtime", "1000000000"}}));
    EXPECT_TRUE(Object(c.key) == data);
  }
  // Not started empty, so the write at offset 1 loads the object left by the loop. Flush then
  // sends it as parts of kPart, kPart and 1 byte, with the metadata given from the start.
  FileBuffer rewrite(&context_, 2 * kPart + 1, false);
  rewrite.SetMetadata({{"uid", "7"}});
  ASSERT_TRUE(rewrite.Write("stream", 1, "Z").ok());
  ASSERT_TRUE(rewrite.Flush("stream").ok());
  s3::ObjectInfo info;
  ASSERT_TRUE(client_->api().HeadObject(bucket_, "stream", &info).ok());
  // The earlier mode and mtime must be gone: the new set replaces the old one and is not merged
  // with it.
  EXPECT_EQ(info.metadata, (Metadata{{"uid", "7"}}));
}

// What an upload made is known by the ETag the store gave it (the one its
// HEAD then tells), and a whole upload goes into the node cache under it.
TEST_F(FileBufferTest, UploadsTellTheirEtagAndFillTheNodeCache) {
  testsupport::TempDir dir("file-buffer-cache");
  std::unique_ptr<BlockCache> cache;
  ASSERT_TRUE(BlockCache::Open(dir.path() + "/cache", 64 << 20, std::nullopt,
                               {"http://store", "bucket", "key", "secret"}, &cache)
                  .ok());
  context_.cache = cache.get();
  auto head_etag = [&](const std::string& key) {
    ObjectAttr attr;
    EXPECT_TRUE(s3_->Head(key, &attr).ok());
    return attr.etag;
  };
  enum Told { kNone, kMaybe, kYes };  // Ceph's CompleteMultipartUploadResult has an empty ETag
  struct Case {
    const char* key;
    uint64_t size;
    bool change_metadata;  // after the first part left
    bool cached;
    Told etag_told;
  };
  for (const Case& c : {Case{"put", kPart - 5, false, true, kYes},
                        Case{"stream", 2 * kPart + 1, false, false, kMaybe},
                        Case{"restamped", 2 * kPart + 1, true, false, kNone}}) {
    SCOPED_TRACE(c.key);
    const std::string data = Pattern(c.size);
    FileBuffer buffer(&context_, 0, true);
    ASSERT_TRUE(buffer.Write(c.key, 0, data).ok());
    if (c.change_metadata) buffer.SetMetadata({{"mode", "33152"}});
    ASSERT_TRUE(buffer.Flush(c.key).ok());
    if (c.etag_told == kYes || (c.etag_told == kMaybe && !buffer.etag().empty())) {
      EXPECT_EQ(buffer.etag(), head_etag(c.key));
    } else {
      EXPECT_EQ(buffer.etag(), "");
    }
    cache->WaitIdle();
    BlockCache::Version version = cache->VersionOf(c.key, head_etag(c.key), c.size);
    const uint64_t last = (c.size - 1) / BlockCache::kBlockSize;
    std::string block(BlockCache::kBlockSize, '\0');
    ASSERT_EQ(cache->Get(version, last, 0, block.size(), block.data()), c.cached);
    if (c.cached) {
      block.resize(c.size - last * BlockCache::kBlockSize);
      EXPECT_TRUE(block == data.substr(last * BlockCache::kBlockSize));
    }
  }
}

TEST_F(FileBufferTest, ReadBehindAStreamCompletesAndContinues) {
  const std::string data = Pattern(2 * kPart + 10);
  FileBuffer buffer(&context_, 0, true);
  // Ships two full parts and keeps 10 bytes, so the local content starts at 2 * kPart and the read
  // at offset 1 lies before it.
  ASSERT_TRUE(buffer.Write("mixed", 0, data).ok());
  char back[4];
  size_t read = 0;
  ASSERT_TRUE(buffer.Read("mixed", 1, 4, back, &read).ok());  // behind the stream
  EXPECT_EQ(std::string(back, read), data.substr(1, 4));
  // The read above completed the stream and loaded the file back, so this changes local bytes and
  // Flush uploads the whole file again.
  ASSERT_TRUE(buffer.Write("mixed", 3, "XY").ok());  // out of order now
  ASSERT_TRUE(buffer.Flush("mixed").ok());
  std::string want = data;
  want.replace(3, 2, "XY");
  EXPECT_TRUE(Object("mixed") == want);
}

TEST_F(FileBufferTest, ChangingAnExistingObjectLoadsItFirst) {
  const std::string data = Pattern(kPart + 3);  // two parts when written back
  ASSERT_TRUE(client_->api().PutObject(bucket_, "old", data, {}, nullptr).ok());
  FileBuffer buffer(&context_, data.size(), false);
  EXPECT_FALSE(buffer.Holds());  // reads go to the store until changed
  ASSERT_TRUE(buffer.Write("old", 10, "new").ok());
  // Leaves kPart + 2 bytes, still above the part size, so Flush sends one full part and a second
  // of 2 bytes.
  ASSERT_TRUE(buffer.Truncate("old", data.size() - 1).ok());
  ASSERT_TRUE(buffer.Flush("old").ok());
  std::string want = data.substr(0, data.size() - 1);
  want.replace(10, 3, "new");
  EXPECT_TRUE(Object("old") == want);
  EXPECT_EQ(store_->uploads, 1);  // larger than a part: multipart
}

TEST_F(FileBufferTest, LargerThanTheBudgetSpillsAndStaysExact) {
  // Written backwards, so nothing streams: all of it must be held.
  const std::string data = Pattern(5 * kPart);
  FileBuffer buffer(&context_, 0, true);
  // The first piece lands at 24 MiB of an empty file, which ends sequential writing at once; the
  // other 24 pieces fill the gap downwards. The 25 MiB file cannot fit the 15 MiB budget and has
  // to move to a temporary file.
  for (size_t end = data.size(); end > 0;) {
    size_t start = end >= (1 << 20) ? end - (1 << 20) : 0;
    ASSERT_TRUE(buffer.Write("spilled", start, std::string_view(data).substr(start, end - start))
                    .ok());
    end = start;
  }
  EXPECT_LE(budget_.used(), 3 * kPart);
  ASSERT_TRUE(buffer.Flush("spilled").ok());
  EXPECT_TRUE(Object("spilled") == data);
}

TEST_F(FileBufferTest, FailedUploadIsReportedAndRetried) {
  FileBuffer buffer(&context_, 0, true);
  ASSERT_TRUE(buffer.Write("retry", 0, "precious").ok());
  store_->failing = true;
  // A refused PUT takes nothing out of the content and leaves error_ unset, so the buffer stays
  // dirty and each Flush makes a real new attempt.
  EXPECT_FALSE(buffer.Flush("retry").ok());
  EXPECT_FALSE(buffer.Flush("retry").ok());  // still failing, still reported
  EXPECT_TRUE(buffer.dirty());
  store_->failing = false;
  ASSERT_TRUE(buffer.Flush("retry").ok());
  EXPECT_EQ(Object("retry"), "precious");
}

TEST_F(FileBufferTest, FailedStreamKeepsFailing) {
  // Parts that could not be sent are gone from memory: the file is lost
  // and says so on every later call rather than succeed with a hole.
  FileBuffer buffer(&context_, 0, true);
  const std::string data = Pattern(3 * kPart);
  store_->failing = true;
  // Either call may be the one to report the loss. Here Write already does: it takes the first
  // part out of the content, StartUpload is refused, and the error is kept.
  EXPECT_FALSE(buffer.Write("lost", 0, data).ok() && buffer.Flush("lost").ok());
  store_->failing = false;
  // The store works again, yet the kept error is returned without a request, because the first
  // part no longer exists anywhere.
  EXPECT_FALSE(buffer.Flush("lost").ok());
  EXPECT_FALSE(buffer.Write("lost", data.size(), "more").ok());
  EXPECT_EQ(Object("lost"), "<missing>");
}

}  // namespace
}  // namespace quillfs
