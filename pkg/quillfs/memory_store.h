// MemoryStore is a Store that keeps one bucket in memory, so that the file
// system can be tested on its own, without a server, in milliseconds (as a
// database is tested over an in-memory file system). Listings (prefix,
// delimiter, pages and continuation), ranged reads past the end, copies,
// multipart uploads and times (to the millisecond in listings, to the second
// in HEAD) answer as an S3 store does.
//
// Faults are injected with a hook that runs before every request: it may
// fail the request (the store then changes nothing), delay it, or change
// objects behind the caller's back through the direct accessors below,
// which bypass the hook and the request counts.
//
// Thread-safe. The hook runs outside the store's lock, on the requesting
// thread.
#ifndef QUILLFS_MEMORY_STORE_H_
#define QUILLFS_MEMORY_STORE_H_

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "pkg/quillfs/store.h"

namespace quillfs {

class MemoryStore : public Store {
 public:
  enum class Op {
    kCheckBucket,
    kHead,
    kGet,
    kPut,
    kCopy,
    kReplaceMetadata,
    kDelete,
    kList,
    kStartUpload,
    kUploadPart,
    kFinishUpload,
    kAbortUpload,
  };
  static constexpr int kOpCount = static_cast<int>(Op::kAbortUpload) + 1;
  // Runs before each request with its kind and key (the source key of a
  // copy, the prefix of a listing); a non-OK answer fails the request.
  using Hook = std::function<util::Status(Op op, const std::string& key)>;

  MemoryStore() = default;
  MemoryStore(const MemoryStore&) = delete;
  MemoryStore& operator=(const MemoryStore&) = delete;

  // Replaces the hook; an empty one removes it.
  void SetHook(Hook hook);
  // Requests of kind `op` so far, failed ones included.
  int requests(Op op) const;
  void ResetRequests();

  // Direct access, as another client of the bucket would have.
  void SetObject(const std::string& key, std::string body, Metadata metadata = {},
                 std::string content_type = "");
  void RemoveObject(const std::string& key);
  // Whether `key` exists, and then its body.
  bool GetObject(const std::string& key, std::string* body) const;
  // The user metadata of `key` (empty when it does not exist).
  Metadata MetadataOf(const std::string& key) const;
  std::vector<std::string> Keys() const;
  // Multipart uploads started and neither completed nor aborted.
  int open_uploads() const;

  util::Status CheckBucket() override;
  util::Status Head(const std::string& key, ObjectAttr* out) override;
  util::Status Get(const std::string& key, uint64_t offset, size_t length, char* buffer,
                   size_t* read, std::string* etag) override;
  util::Status Put(const std::string& key, std::string_view body,
                   const Metadata& metadata, std::string* etag) override;
  util::Status Copy(const std::string& from, const std::string& to) override;
  util::Status ReplaceMetadata(const std::string& key, const Metadata& metadata,
                               const std::string& content_type) override;
  util::Status Delete(const std::string& key) override;
  util::Status List(const std::string& prefix, std::string_view delimiter,
                    const std::string& token, const std::string& start_after, int max_keys,
                    ListPage* out) override;
  util::Status StartUpload(const std::string& key, const Metadata& metadata,
                           std::string* upload_id) override;
  util::Status UploadPart(const std::string& key, const std::string& upload_id, int number,
                          std::string_view body, std::string* etag) override;
  util::Status FinishUpload(const std::string& key, const std::string& upload_id,
                            const std::vector<Part>& parts, std::string* etag) override;
  util::Status AbortUpload(const std::string& key, const std::string& upload_id) override;

 private:
  struct Object {
    std::string body;
    Metadata metadata;
    Clock::time_point mtime;
    std::string content_type;
    std::string etag;  // new with every write
  };
  struct Upload {
    std::string key;
    Metadata metadata;
    std::map<int, std::string> parts;  // by number
  };

  // Counts the request and asks the hook (mu_ not held).
  util::Status Enter(Op op, const std::string& key);
  void Save(const std::string& key, std::string body, Metadata metadata);  // mu_ held
  // The upload `upload_id` of `key`, or null (mu_ held).
  Upload* FindUpload(const std::string& key, const std::string& upload_id);

  mutable std::mutex mu_;
  Hook hook_;
  int requests_[kOpCount] = {};
  std::map<std::string, Object> objects_;
  std::map<std::string, Upload> uploads_;  // by upload id
  uint64_t next_upload_ = 1;
  uint64_t writes_ = 0;
};

}  // namespace quillfs

#endif  // QUILLFS_MEMORY_STORE_H_
