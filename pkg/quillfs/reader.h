// Reader answers the reads of one open file from the store with ranged GETs
// and adaptive read-ahead: while reads go forward in order, it keeps a
// window of fixed-size chunks requested ahead of the reader (in parallel),
// doubling the window at each new chunk up to a limit; a read elsewhere
// drops the window and is served by one GET of just what was asked.
//
// Every read answers bytes of one version of the object: the ETag that the
// reader's first GET found. A GET that finds another ETag (the object was
// replaced, on another mount say) fails the read with the code kAborted,
// so that a reader never gets old and new content mixed.
//
// With a BlockCache in the context, bytes come from it block by block where
// it holds them (a read it holds whole is answered at once, without
// read-ahead: there is no wait to hide), and every block that arrives from
// the store (read-ahead included) goes into it. Blocks are taken from the cache only under the
// version that the reader's reads are of: the ETag its GETs found, or
// before any, the one its file's attributes tell (from the listing, lookup
// or open that came before), so that a file read again, by this process or
// a later one, needs no request while the store holds the same version.
//
// Thread-safe: the kernel may send several reads of one file at once.
#ifndef QUILLFS_READER_H_
#define QUILLFS_READER_H_

#include <cstdint>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "pkg/quillfs/block_cache.h"
#include "pkg/quillfs/file_buffer.h"
#include "pkg/util/status.h"

namespace quillfs {

class Reader {
 public:
  static constexpr uint64_t kChunkSize = 2ull << 20;
  // How near the last read one must be to start read-ahead.
  static constexpr uint64_t kStartSlack = 256 << 10;

  // `max_window` bytes at most are requested ahead. `known_etag` is the
  // version the file's attributes tell, empty when unknown.
  Reader(const TransferContext* context, uint64_t max_window, std::string known_etag = "");
  ~Reader();
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  // Reads up to `size` bytes at `offset` of the object `key`, which holds
  // `object_size` bytes; `*read` is short at the end.
  util::Status Read(const std::string& key, uint64_t object_size, uint64_t offset, size_t size,
                    char* buffer, size_t* read);
  // The version every read so far answered; empty before the first.
  std::string KnownEtag();

 private:
  struct Bytes {
    std::shared_ptr<char[]> data;  // not zeroed: the GET fills it; shared with the cache
    size_t size = 0;
  };
  struct Chunk {
    std::shared_ptr<Bytes> bytes;
    std::shared_future<util::Status> done;
  };
  void Request(const std::string& key, uint64_t object_size, uint64_t index);
  // Fills `buffer` with [offset, offset + size) of the object, through the
  // cache when there is one. When `owner` holds `buffer`, the cache may
  // keep what arrives there instead of a copy (the bytes must not change
  // after).
  util::Status Fetch(const std::string& key, uint64_t object_size, uint64_t offset, size_t size,
                     char* buffer, size_t* read, const std::shared_ptr<char[]>& owner = nullptr);
  // Fetch's way with a cache: hits copied, each run of missing blocks one GET.
  util::Status FetchBlocks(const std::string& key, uint64_t object_size, uint64_t offset,
                           size_t size, char* buffer, size_t* read,
                           const std::shared_ptr<char[]>& owner);
  // Answers a read the cache holds whole, without read-ahead (which has
  // nothing to hide then); false when it does not.
  bool ReadCached(const std::string& key, uint64_t object_size, uint64_t offset, size_t size,
                  char* buffer);
  // Copies the blocks of [offset, offset + size) that the cache holds into
  // `buffer`, under the version the reader's reads are of (`*etag`); `*hit`
  // tells which of the blocks it held. False when none.
  bool FromCache(const std::string& key, uint64_t object_size, uint64_t offset, size_t size,
                 char* buffer, std::vector<bool>* hit, std::string* etag);
  // Checks the version of bytes about to be answered against the reader's
  // (the first sets it).
  util::Status Pin(const std::string& key, const std::string& etag);

  const TransferContext* context_;
  const int max_chunks_;
  std::mutex mu_;
  std::map<uint64_t, Chunk> chunks_;  // by chunk index
  uint64_t next_offset_ = 0;          // where an in-order read continues
  uint64_t last_index_ = 0;           // chunk of the latest in-order read
  int window_ = 0;                    // chunks requested ahead
  // The cache's name of a version, made once per version read.
  BlockCache::Version VersionOf(const std::string& key, const std::string& etag,
                                uint64_t object_size);

  const std::string known_etag_;
  std::mutex etag_mu_;
  std::string etag_;  // what the first bytes answered were of; empty before
  BlockCache::Version version_;  // of version_key_ and version_etag_
  std::string version_key_;
  std::string version_etag_;
};

}  // namespace quillfs

#endif  // QUILLFS_READER_H_
