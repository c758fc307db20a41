#include "pkg/quillfs/upload_aborts.h"

#include "pkg/util/log.h"

namespace quillfs {

void UploadAborts::Abort(const std::string& key, const std::string& upload_id) {
  util::Status status = store_->AbortUpload(key, upload_id);
  // An upload the store no longer knows is gone already.
  if (status.ok() || status.code() == util::Code::kNotFound) return;
  WARNINGF("cannot abort the upload %s of %s, trying again later: %v", upload_id, key, status);
  std::lock_guard<std::mutex> lock(mu_);
  pending_.emplace_back(key, upload_id);
}

size_t UploadAborts::Retry() {
  std::vector<std::pair<std::string, std::string>> trying;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (pending_.empty()) return 0;
    trying.swap(pending_);
  }
  std::vector<std::pair<std::string, std::string>> failed;
  for (auto& [key, upload_id] : trying) {
    util::Status status = store_->AbortUpload(key, upload_id);
    if (status.ok() || status.code() == util::Code::kNotFound) {
      INFOF("aborted the upload %s of %s", upload_id, key);
    } else {
      failed.emplace_back(std::move(key), std::move(upload_id));
    }
  }
  std::lock_guard<std::mutex> lock(mu_);
  pending_.insert(pending_.end(), failed.begin(), failed.end());
  return pending_.size();
}

}  // namespace quillfs
