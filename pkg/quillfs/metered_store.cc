#include "pkg/quillfs/metered_store.h"

namespace quillfs {

template <typename Request>
util::Status MeteredStore::Count(StoreMethod method, Request request) {
  if constexpr (!metrics::kCounting) return request();
  auto start = std::chrono::steady_clock::now();
  util::Status status = request();
  metrics_.StoreRequest(method, status, std::chrono::steady_clock::now() - start);
  return status;
}

util::Status MeteredStore::CheckBucket() {
  return Count(StoreMethod::kCheckBucket, [&] { return store_->CheckBucket(); });
}

util::Status MeteredStore::Head(const std::string& key, ObjectAttr* out) {
  return Count(StoreMethod::kHead, [&] { return store_->Head(key, out); });
}

util::Status MeteredStore::Get(const std::string& key, uint64_t offset, size_t length,
                               char* buffer, size_t* read, std::string* etag) {
  return Count(StoreMethod::kGet,
               [&] { return store_->Get(key, offset, length, buffer, read, etag); });
}

util::Status MeteredStore::Put(const std::string& key, std::string_view body,
                               const Metadata& metadata, std::string* etag) {
  return Count(StoreMethod::kPut, [&] { return store_->Put(key, body, metadata, etag); });
}

util::Status MeteredStore::Copy(const std::string& from, const std::string& to) {
  return Count(StoreMethod::kCopy, [&] { return store_->Copy(from, to); });
}

util::Status MeteredStore::ReplaceMetadata(const std::string& key, const Metadata& metadata,
                                           const std::string& content_type) {
  return Count(StoreMethod::kReplaceMetadata,
               [&] { return store_->ReplaceMetadata(key, metadata, content_type); });
}

util::Status MeteredStore::Delete(const std::string& key) {
  return Count(StoreMethod::kDelete, [&] { return store_->Delete(key); });
}

util::Status MeteredStore::List(const std::string& prefix, std::string_view delimiter,
                                const std::string& token, const std::string& start_after,
                                int max_keys, ListPage* out) {
  return Count(StoreMethod::kList, [&] {
    return store_->List(prefix, delimiter, token, start_after, max_keys, out);
  });
}

util::Status MeteredStore::StartUpload(const std::string& key, const Metadata& metadata,
                                       std::string* upload_id) {
  return Count(StoreMethod::kStartUpload,
               [&] { return store_->StartUpload(key, metadata, upload_id); });
}

util::Status MeteredStore::UploadPart(const std::string& key, const std::string& upload_id,
                                      int number, std::string_view body, std::string* etag) {
  return Count(StoreMethod::kUploadPart,
               [&] { return store_->UploadPart(key, upload_id, number, body, etag); });
}

util::Status MeteredStore::FinishUpload(const std::string& key, const std::string& upload_id,
                                        const std::vector<Part>& parts, std::string* etag) {
  return Count(StoreMethod::kFinishUpload,
               [&] { return store_->FinishUpload(key, upload_id, parts, etag); });
}

util::Status MeteredStore::AbortUpload(const std::string& key, const std::string& upload_id) {
  return Count(StoreMethod::kAbortUpload, [&] { return store_->AbortUpload(key, upload_id); });
}

}  // namespace quillfs
