// S3Store is the Store of one bucket of an S3-compatible store, over our
// request layer (pkg/s3/object_api.h).
#ifndef QUILLFS_S3_STORE_H_
#define QUILLFS_S3_STORE_H_

#include <chrono>
#include <memory>
#include <string>

#include "pkg/quillfs/store.h"
#include "pkg/s3/config.h"
#include "pkg/s3/object_api.h"

namespace quillfs {

class S3Store : public Store {
 public:
  struct Options {
    // The store: empty keys mean anonymous requests; an empty region is
    // learned from the store.
    s3::Config config;
    // Serves the endpoint's host when the name does not resolve
    // (HttpTransport); empty for none.
    std::string fallback_address;
    std::string bucket;
  };
  static util::Status New(const Options& options, std::unique_ptr<S3Store>* out);

  // Bounded: it fails after kCheckTime, or once the store has sent
  // nothing for kCheckNoProgress.
  util::Status CheckBucket() override;
  static constexpr std::chrono::seconds kCheckTime{20};
  static constexpr std::chrono::seconds kCheckNoProgress{10};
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
  S3Store(std::unique_ptr<s3::ObjectClient> client, std::string bucket)
      : client_(std::move(client)), bucket_(std::move(bucket)) {}

  std::unique_ptr<s3::ObjectClient> client_;
  const std::string bucket_;
};

}  // namespace quillfs

#endif  // QUILLFS_S3_STORE_H_
