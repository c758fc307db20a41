// UploadAborts sees to it that multipart uploads that cannot complete are
// aborted, so that their parts do not stay in the store (where they are
// kept, and billed, until aborted): an abort that fails, typically because
// the store is down, is remembered and tried again, by a thread of its own
// with growing delays (from `first_retry` up to five minutes) until the
// store takes it, and by Retry, which the file system calls whenever the
// store answers again and before it exits.
//
// Thread-safe.
#ifndef QUILLFS_UPLOAD_ABORTS_H_
#define QUILLFS_UPLOAD_ABORTS_H_

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "pkg/quillfs/store.h"

namespace quillfs {

class UploadAborts {
 public:
  explicit UploadAborts(Store* store,
                        std::chrono::milliseconds first_retry = std::chrono::seconds(1))
      : store_(store), first_retry_(first_retry) {}
  // Stops the retrying thread; aborts still failing are given up.
  ~UploadAborts();
  UploadAborts(const UploadAborts&) = delete;
  UploadAborts& operator=(const UploadAborts&) = delete;

  // Aborts the upload now, or later if the store refuses.
  void Abort(const std::string& key, const std::string& upload_id);
  // Tries the remembered aborts again; answers how many still fail.
  size_t Retry();

 private:
  void RetryInBackground();

  Store* const store_;
  const std::chrono::milliseconds first_retry_;
  std::mutex mu_;
  std::condition_variable changed_;
  std::vector<std::pair<std::string, std::string>> pending_;  // key, upload id
  bool stopping_ = false;
  std::thread retrier_;  // started with the first abort that fails
};

}  // namespace quillfs

#endif  // QUILLFS_UPLOAD_ABORTS_H_
