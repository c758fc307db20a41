// Content holds the bytes [start, end) of a file being written: in memory
// while the shared MemoryBudget allows, in an unnamed temporary file once it
// does not (the content moves there as a whole and stays there).
//
// Not thread-safe: its owner (FileBuffer) serializes the calls.
#ifndef QUILLFS_CONTENT_H_
#define QUILLFS_CONTENT_H_

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

#include "pkg/util/status.h"

namespace quillfs {

// Bytes of written data held in memory by all files together.
class MemoryBudget {
 public:
  explicit MemoryBudget(uint64_t limit) : limit_(limit) {}
  // Reserves `bytes` if that keeps the total within the limit.
  bool TryReserve(uint64_t bytes);
  void Release(uint64_t bytes);
  // Reserves `bytes` of data about to be uploaded. While that would pass
  // the limit and other uploads are under way, waits for them to make
  // room; then reserves even beyond the limit, so that one upload can
  // always go ahead. Give it back with ReleaseUpload.
  void ReserveUpload(uint64_t bytes);
  void ReleaseUpload(uint64_t bytes);
  uint64_t used() const { return used_; }

 private:
  const uint64_t limit_;
  std::atomic<uint64_t> used_{0};
  std::mutex uploads_mu_;
  std::condition_variable upload_done_;
  uint64_t uploading_ = 0;  // guarded by uploads_mu_
};

class Content {
 public:
  // `temp_dir_fd` is a directory open for O_TMPFILE files.
  Content(MemoryBudget* budget, int temp_dir_fd);
  ~Content();
  Content(const Content&) = delete;
  Content& operator=(const Content&) = delete;

  uint64_t start() const { return start_; }
  uint64_t end() const { return end_; }
  bool in_memory() const { return fd_ < 0; }

  // Writes at `offset` >= start(); a gap past end() reads as zeros.
  util::Status Write(uint64_t offset, std::string_view data);
  // Copies up to `size` bytes from `offset` (>= start()) into `buffer`;
  // `*read` is short at end().
  util::Status Read(uint64_t offset, size_t size, char* buffer, size_t* read) const;
  // Moves end() to `end` (>= start()), cutting or adding zeros.
  util::Status Resize(uint64_t end);
  // Makes room in memory for `bytes` from start(), so that writing up to
  // there moves nothing (a hint: no effect in a temporary file).
  void Reserve(uint64_t bytes);
  // Removes the first `size` bytes (start() grows by `size`) and hands them
  // out; their memory reservation is released.
  util::Status TakeFront(size_t size, std::string* out);

 private:
  util::Status Spill();

  MemoryBudget* budget_;
  int temp_dir_fd_;
  uint64_t start_ = 0;
  uint64_t end_ = 0;
  std::string memory_;  // [start_, end_) while fd_ < 0
  int fd_ = -1;         // a temporary file holding bytes at their file offsets
};

}  // namespace quillfs

#endif  // QUILLFS_CONTENT_H_
