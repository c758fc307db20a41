// FileBuffer holds what has been written to one file and not yet uploaded,
// and uploads it:
//   - a file written in order from its first byte is streamed: each full
//     part goes up as a part of a multipart upload while writing goes on
//     (a few parts in flight), and flushing sends the rest and completes it;
//   - any other file (random writes, overwrites of an existing object,
//     truncation) first loads the object's bytes and is uploaded as a whole
//     on flush: one PUT up to the part size, parallel parts above it.
// A streamed file that is then read behind, written out of order or
// truncated is completed first, loaded back, and continues as a whole.
//
// Data stays in memory while the shared MemoryBudget allows, otherwise in a
// temporary file. A failed upload is reported by every later Flush until a
// Flush succeeds; nothing is dropped silently. A multipart upload that
// cannot complete is aborted (later, if the store is down).
//
// Thread-safe: one mutex serializes the calls of a file.
#ifndef QUILLFS_FILE_BUFFER_H_
#define QUILLFS_FILE_BUFFER_H_

#include <cstdint>
#include <deque>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/quillfs/content.h"
#include "pkg/quillfs/store.h"
#include "pkg/quillfs/thread_pool.h"
#include "pkg/quillfs/upload_aborts.h"
#include "pkg/util/status.h"

namespace quillfs {

class BlockCache;

// What transfers need; shared by all files of a mount.
struct TransferContext {
  Store* store = nullptr;
  UploadAborts* aborts = nullptr;  // for uploads that cannot complete
  ThreadPool* pool = nullptr;
  MemoryBudget* budget = nullptr;
  int temp_dir_fd = -1;
  uint64_t part_size = 8ull << 20;
  int max_parts_in_flight = 4;  // per streamed file
  BlockCache* cache = nullptr;   // null: reads always go to the store
};

class FileBuffer {
 public:
  // For an existing object of `base_size` bytes (0 for a new or truncated
  // file: then the buffer starts dirty, holding an empty file).
  FileBuffer(const TransferContext* context, uint64_t base_size, bool start_empty);
  ~FileBuffer();
  FileBuffer(const FileBuffer&) = delete;
  FileBuffer& operator=(const FileBuffer&) = delete;

  // `key` is the file's current key; it may change between calls (rename)
  // only while the buffer is clean.
  util::Status Write(const std::string& key, uint64_t offset, std::string_view data);
  // Reads what the file holds now. Only valid while Holds() is true.
  util::Status Read(const std::string& key, uint64_t offset, size_t size, char* buffer,
                    size_t* read);
  util::Status Truncate(const std::string& key, uint64_t size);
  // Uploads what is not yet in the store (nothing when clean).
  util::Status Flush(const std::string& key);
  // Makes the buffer hold the whole file for good, because its object is
  // about to go (the file is removed or replaced while open): loads what is
  // only in the store and stops streaming. Nothing is uploaded afterwards
  // unless Flush is called.
  util::Status Keep(const std::string& key);
  // The user metadata the object gets with the next upload (none at
  // first). A multipart upload that started with other metadata is given
  // this one when it completes, so a change made while the file streams
  // travels with it.
  void SetMetadata(Metadata metadata);

  uint64_t size();
  bool dirty();
  // Whether a multipart upload runs: parts of the file have left the node,
  // and its metadata is fixed but for changes made with SetMetadata (a copy
  // when it completes).
  bool streaming();
  // Whether a failed upload lost data for good (parts of a streamed file):
  // every later Flush fails.
  bool lost();
  // Whether reads must be answered from here (the store is behind).
  bool Holds();
  // The ETag the store gave what the last upload made, empty when it told
  // none (or a change of metadata afterwards made another) or while one
  // runs. A whole upload of up to a part also goes into the node cache
  // under it. Never waits for an upload: callable under the file system's
  // lock.
  std::string etag();

 private:
  util::Status LoadBase(const std::string& key);
  util::Status EndStream(const std::string& key);
  util::Status Materialize(const std::string& key);
  util::Status ShipFullParts(const std::string& key);
  util::Status StartPart(const std::string& key, std::string data);
  // Aborts the running multipart upload, which cannot complete, once none
  // of its parts is on its way any more (one that lands after the abort
  // would stay); later if the store refuses (UploadAborts).
  void AbandonStream();
  util::Status WaitParts(size_t keep);
  util::Status UploadWhole(const std::string& key);
  // Brings what this file counts into MountMetrics's series of data
  // waiting for upload up to date (mu_ held). Recount does it on leaving a
  // call, whichever way.
  void CountWaiting();
  struct Recount {
    FileBuffer* buffer;
    ~Recount() { buffer->CountWaiting(); }
  };

  const TransferContext* context_;
  std::mutex mu_;
  std::unique_ptr<Content> content_;
  uint64_t size_;       // the file's size
  bool loaded_;         // content_ holds [0, size_) (or the stream's tail)
  bool dirty_;          // the store is behind
  bool sequential_;     // written in order from byte 0 so far
  bool kept_ = false;   // Keep was called: nothing streams to the key again
  util::Status error_;  // a failed part upload, reported by Flush
  Metadata metadata_;
  // What CountWaiting last counted.
  bool counted_file_ = false;
  uint64_t counted_bytes_ = 0;

  // The running multipart upload of a streamed file.
  std::string upload_id_;
  std::string upload_key_;  // the key it was started for
  Metadata upload_metadata_;  // what StartUpload was given
  std::vector<Part> parts_;  // numbers; the etags arrive in etags_
  std::deque<std::future<util::Status>> in_flight_;
  void SetEtag(std::string etag);
  std::mutex etags_mu_;  // also guards etag_
  std::map<int, std::string> etags_;
  std::string etag_;  // see etag()
};

}  // namespace quillfs

#endif  // QUILLFS_FILE_BUFFER_H_
