// Reader with a BlockCache, over the in-memory store, counting its GETs:
// what is answered from the cache, and that a changed object never is.
// (The reads themselves, without a cache, are tested through real mounts in
// test/quillfs.)
#include "pkg/quillfs/reader.h"

#include <gtest/gtest.h>


#include "pkg/quillfs/memory_store.h"
#include "pkg/quillfs/block_cache.h"
#include "pkg/quillfs/thread_pool.h"
#include "test/support/temp_dir.h"

namespace quillfs {
namespace {

constexpr uint64_t kBlock = BlockCache::kBlockSize;

std::string Pattern(size_t size, char seed) {
  std::string out(size, '\0');
  for (size_t i = 0; i < size; ++i) out[i] = static_cast<char>(seed + i % 251);
  return out;
}

class ReaderCacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(BlockCache::Open(dir_.path() + "/cache", 200 * kBlock, std::nullopt,
                                 {"http://store", "bucket", "key", "secret"}, &cache_)
                    .ok());
    context_.store = &store_;
    context_.pool = &pool_;
    context_.cache = cache_.get();
  }
  int gets() const { return store_.requests(MemoryStore::Op::kGet); }
  // The object's version as a lookup would tell it.
  std::string EtagOf(const std::string& key) {
    ObjectAttr attr;
    EXPECT_TRUE(store_.Head(key, &attr).ok());
    return attr.etag;
  }

  // Reads [offset, offset + size) through `reader` in reads of `step` bytes,
  // as the kernel would.
  std::string ReadRange(Reader& reader, uint64_t object_size, uint64_t offset, uint64_t size,
                        size_t step = 128 << 10) {
    std::string out;
    std::string buffer(step, '\0');
    for (uint64_t at = offset; at < offset + size;) {
      size_t read = 0;
      size_t want = std::min<uint64_t>(step, offset + size - at);
      util::Status status = reader.Read("k", object_size, at, want, buffer.data(), &read);
      EXPECT_TRUE(status.ok()) << status.message();
      if (!status.ok() || read == 0) break;
      out.append(buffer, 0, read);
      at += read;
    }
    return out;
  }

  MemoryStore store_;
  ThreadPool pool_{4};
  testsupport::TempDir dir_{"reader-cache"};
  std::unique_ptr<BlockCache> cache_;
  TransferContext context_;
};

TEST_F(ReaderCacheTest, ASecondReadAsksTheStoreOnlyOnce) {
  const uint64_t size = 6 * Reader::kChunkSize + 1000;  // a short last block too
  std::string body = Pattern(size, 'a');
  store_.SetObject("k", body);
  {
    Reader first(&context_, 8 * Reader::kChunkSize);
    ASSERT_EQ(ReadRange(first, size, 0, size), body);
  }
  cache_->WaitIdle();
  int before = gets();
  Reader again(&context_, 8 * Reader::kChunkSize);
  ASSERT_EQ(ReadRange(again, size, 0, size), body);
  // Its first GET finds the ETag unchanged; everything else is cached.
  EXPECT_EQ(gets() - before, 1);
  // Told the version by the file's attributes, a reader needs no GET at all:
  // read on in order (read-ahead) or at random.
  before = gets();
  Reader told(&context_, 8 * Reader::kChunkSize, EtagOf("k"));
  ASSERT_EQ(ReadRange(told, size, 0, size), body);
  Reader random(&context_, 8 * Reader::kChunkSize, EtagOf("k"));
  for (uint64_t offset : {5 * kBlock + 3, 17 * kBlock, 2 * kBlock + 100}) {
    EXPECT_EQ(ReadRange(random, size, offset, 4096, 4096), body.substr(offset, 4096)) << offset;
  }
  EXPECT_EQ(gets() - before, 0);
  EXPECT_EQ(told.KnownEtag(), EtagOf("k"));
}

// Read in order, a file whose start is cached: the start comes from the
// cache, and read-ahead takes over where the cache ends, a GET per chunk
// rather than one per read.
TEST_F(ReaderCacheTest, ReadAheadTakesOverWhereTheCacheEnds) {
  const uint64_t size = 8 * Reader::kChunkSize;
  std::string body = Pattern(size, 'h');
  store_.SetObject("k", body);
  {
    Reader start(&context_, 8 * Reader::kChunkSize);
    ASSERT_EQ(ReadRange(start, size, 0, 3 * Reader::kChunkSize), body.substr(0, 3 * Reader::kChunkSize));
  }
  cache_->WaitIdle();
  const int before = gets();
  Reader reader(&context_, 8 * Reader::kChunkSize, EtagOf("k"));
  ASSERT_EQ(ReadRange(reader, size, 0, size), body);
  EXPECT_LE(gets() - before, 5);
  EXPECT_GE(cache_->stats().hits, 3 * Reader::kChunkSize / kBlock);
}

TEST_F(ReaderCacheTest, RandomReadsOfCachedBlocksNeedNoRequest) {
  const uint64_t size = 160 * kBlock;
  std::string body = Pattern(size, 'r');
  store_.SetObject("k", body);
  Reader reader(&context_, Reader::kChunkSize);
  struct Read {
    uint64_t offset;
    size_t size;
    int new_gets;
  };
  // Each far enough below the first that none counts as reading on in order.
  for (const Read& r : std::vector<Read>{{150 * kBlock + 5, 4096, 1},
                                         {120 * kBlock + 100, 4096, 1},
                                         {120 * kBlock + 9000, 4096, 0},    // same block
                                         {121 * kBlock - 10, 4096, 1},      // one old, one new
                                         {80 * kBlock + 7, 2 * kBlock, 1},  // a run of three
                                         {81 * kBlock + 1, 100, 0}}) {
    cache_->WaitIdle();
    int before = gets();
    std::string got(r.size, '\0');
    size_t read = 0;
    ASSERT_TRUE(reader.Read("k", size, r.offset, r.size, got.data(), &read).ok());
    EXPECT_EQ(got.substr(0, read), body.substr(r.offset, r.size)) << r.offset;
    EXPECT_EQ(gets() - before, r.new_gets) << r.offset;
  }
  // One that falls a few blocks past the furthest is no stream either: it
  // fetches its own block, not the chunk around it.
  cache_->WaitIdle();
  const uint64_t stored = cache_->stats().stored;
  std::string got(4096, '\0');
  size_t read = 0;
  ASSERT_TRUE(reader.Read("k", size, 153 * kBlock, got.size(), got.data(), &read).ok());
  EXPECT_EQ(got, body.substr(153 * kBlock, got.size()));
  cache_->WaitIdle();
  EXPECT_EQ(cache_->stats().stored, stored + 1);
}

TEST_F(ReaderCacheTest, AChangedObjectIsNeverAnsweredFromTheCache) {
  const uint64_t size = 64 * kBlock;
  store_.SetObject("k", Pattern(size, 'o'));
  {
    Reader old_reader(&context_, Reader::kChunkSize);
    ASSERT_EQ(ReadRange(old_reader, size, 0, size), Pattern(size, 'o'));
  }
  cache_->WaitIdle();
  const std::string old_etag = EtagOf("k");
  // Opened anew after the change: its first GET finds the new ETag, also
  // when the attributes it was opened with still told the old one (then
  // nothing had been answered yet in that version), and the cache is asked
  // under the new one.
  store_.SetObject("k", Pattern(size, 'n'));
  for (const std::string& told : {std::string(), EtagOf("k"), old_etag + "-gone"}) {
    Reader reader(&context_, Reader::kChunkSize, told);
    EXPECT_EQ(ReadRange(reader, size, 0, size), Pattern(size, 'n')) << told;
  }

  // Changed while open, between a block that is cached and its neighbours
  // that are not: their GET finds another ETag, and the read fails rather
  // than answer two versions.
  store_.SetObject("k", Pattern(size, 'x'));
  Reader open_reader(&context_, Reader::kChunkSize);
  std::string got(2 * kBlock, '\0');
  size_t read = 0;
  ASSERT_TRUE(open_reader.Read("k", size, 50 * kBlock, 4096, got.data(), &read).ok());
  cache_->WaitIdle();
  ASSERT_EQ(got.substr(0, read), Pattern(size, 'x').substr(50 * kBlock, 4096));
  store_.SetObject("k", Pattern(size, 'y'));
  EXPECT_EQ(open_reader.Read("k", size, 50 * kBlock, 2 * kBlock, got.data(), &read).code(),
            util::Code::kAborted);
}

}  // namespace
}  // namespace quillfs
