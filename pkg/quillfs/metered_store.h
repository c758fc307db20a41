// MeteredStore counts and times every request that the file system makes
// of its Store (MountMetrics: by method and outcome) and passes it on
// unchanged.
#ifndef QUILLFS_METERED_STORE_H_
#define QUILLFS_METERED_STORE_H_

#include "pkg/quillfs/mount_metrics.h"
#include "pkg/quillfs/store.h"

namespace quillfs {

class MeteredStore : public Store {
 public:
  // `store` must outlive this.
  explicit MeteredStore(Store* store) : store_(store), metrics_(MountMetrics::Get()) {}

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
  // Runs `request`, counting it as `method`.
  template <typename Request>
  util::Status Count(StoreMethod method, Request request);

  Store* store_;
  MountMetrics& metrics_;
};

}  // namespace quillfs

#endif  // QUILLFS_METERED_STORE_H_
