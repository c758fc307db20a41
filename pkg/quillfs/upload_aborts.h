// UploadAborts sees to it that multipart uploads that cannot complete are
// aborted, so that their parts do not stay in the store (where they are
// kept, and billed, until aborted): an abort that fails, typically because
// the store is down, is remembered and tried again by Retry, which the file
// system calls whenever the store answers again and before it exits.
//
// Thread-safe.
#ifndef QUILLFS_UPLOAD_ABORTS_H_
#define QUILLFS_UPLOAD_ABORTS_H_

#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "pkg/quillfs/store.h"

namespace quillfs {

class UploadAborts {
 public:
  explicit UploadAborts(Store* store) : store_(store) {}
  UploadAborts(const UploadAborts&) = delete;
  UploadAborts& operator=(const UploadAborts&) = delete;

  // Aborts the upload now, or later if the store refuses.
  void Abort(const std::string& key, const std::string& upload_id);
  // Tries the remembered aborts again; answers how many still fail.
  size_t Retry();

 private:
  Store* const store_;
  std::mutex mu_;
  std::vector<std::pair<std::string, std::string>> pending_;  // key, upload id
};

}  // namespace quillfs

#endif  // QUILLFS_UPLOAD_ABORTS_H_
