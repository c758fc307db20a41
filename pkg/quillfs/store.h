// Store is what the file system needs of an object store: the objects of one
// bucket, addressed by key. The S3 implementation is S3Store (s3_store.h);
// tests may wrap a Store to inject failures.
//
// Every method may be called from many threads at once. Errors are
// util::Status; a missing key is reported with the code kNotFound so that
// callers can map it to ENOENT without knowing the store's dialect.
#ifndef QUILLFS_STORE_H_
#define QUILLFS_STORE_H_

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/util/status.h"

namespace quillfs {

using Clock = std::chrono::system_clock;
// User metadata, names in lower case without the "x-amz-meta-" prefix.
using Metadata = std::map<std::string, std::string>;

struct ObjectAttr {
  std::string key;
  uint64_t size = 0;
  Clock::time_point mtime;  // the store's LastModified
  std::string etag;  // names this version of the content, as the store sends it
  // Head only.
  Metadata metadata;
  std::string content_type;
};

struct ListPage {
  std::vector<ObjectAttr> objects;           // keys below the prefix
  std::vector<std::string> common_prefixes;  // each ends with the delimiter
  std::string next_token;                    // empty when this is the last page
};

struct Part {
  int number = 0;
  std::string etag;
};

class Store {
 public:
  virtual ~Store() = default;

  // Checks that the bucket exists and that the credentials are accepted.
  virtual util::Status CheckBucket() = 0;

  virtual util::Status Head(const std::string& key, ObjectAttr* out) = 0;
  // Reads up to `length` bytes from `offset` into `buffer`; `*read` is short
  // only at the end of the object. `etag` (may be null) gets the ETag of the
  // object version the bytes came from, empty when none came.
  virtual util::Status Get(const std::string& key, uint64_t offset, size_t length, char* buffer,
                           size_t* read, std::string* etag) = 0;
  // Uploads (Put, StartUpload) get the content type their key names
  // (content_types.h). `etag` (may be null; here and in FinishUpload) gets
  // the ETag of the new object, empty when the store sent none.
  virtual util::Status Put(const std::string& key, std::string_view body,
                           const Metadata& metadata, std::string* etag) = 0;
  // Copies the object with its metadata and content type.
  virtual util::Status Copy(const std::string& from, const std::string& to) = 0;
  // Gives the object new user metadata and content type (empty: the one
  // its key names, as for an upload), keeping its content: one server-side
  // copy onto itself.
  virtual util::Status ReplaceMetadata(const std::string& key, const Metadata& metadata,
                                       const std::string& content_type) = 0;
  // Succeeds also when the key does not exist.
  virtual util::Status Delete(const std::string& key) = 0;
  // One page of at most `max_keys` keys that begin with `prefix`, grouped at
  // `delimiter` when it is not empty, continuing after `token`; without a
  // token, from the first key after `start_after` (empty: from the start).
  virtual util::Status List(const std::string& prefix, std::string_view delimiter,
                            const std::string& token, const std::string& start_after,
                            int max_keys, ListPage* out) = 0;

  virtual util::Status StartUpload(const std::string& key, const Metadata& metadata,
                                   std::string* upload_id) = 0;
  virtual util::Status UploadPart(const std::string& key, const std::string& upload_id, int number,
                                  std::string_view body, std::string* etag) = 0;
  virtual util::Status FinishUpload(const std::string& key, const std::string& upload_id,
                                    const std::vector<Part>& parts, std::string* etag) = 0;
  // kNotFound when the store knows no such upload (any more).
  virtual util::Status AbortUpload(const std::string& key, const std::string& upload_id) = 0;
};

}  // namespace quillfs

#endif  // QUILLFS_STORE_H_
