#include "pkg/quillfs/upload_aborts.h"

#include <algorithm>

#include "pkg/quillfs/mount_metrics.h"
#include "pkg/util/log.h"

namespace quillfs {
namespace {

constexpr std::chrono::milliseconds kLongestRetryDelay = std::chrono::minutes(5);

// An upload the store no longer knows is gone already.
bool Aborted(const util::Status& status) {
  return status.ok() || status.code() == util::Code::kNotFound;
}

}  // namespace

UploadAborts::~UploadAborts() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopping_ = true;
  }
  changed_.notify_all();
  if (retrier_.joinable()) retrier_.join();
}

void UploadAborts::Abort(const std::string& key, const std::string& upload_id) {
  MountMetrics::Get().uploads_aborted->Add();
  util::Status status = store_->AbortUpload(key, upload_id);
  if (Aborted(status)) return;
  WARNINGF("cannot abort the upload %s of %s, trying again later: %v", upload_id, key, status);
  {
    std::lock_guard<std::mutex> lock(mu_);
    pending_.emplace_back(key, upload_id);
    if (!retrier_.joinable()) retrier_ = std::thread([this] { RetryInBackground(); });
  }
  changed_.notify_all();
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
    if (Aborted(store_->AbortUpload(key, upload_id))) {
      INFOF("aborted the upload %s of %s", upload_id, key);
    } else {
      failed.emplace_back(std::move(key), std::move(upload_id));
    }
  }
  std::lock_guard<std::mutex> lock(mu_);
  pending_.insert(pending_.end(), failed.begin(), failed.end());
  return pending_.size();
}

void UploadAborts::RetryInBackground() {
  std::unique_lock<std::mutex> lock(mu_);
  std::chrono::milliseconds delay = first_retry_;
  while (!stopping_) {
    if (pending_.empty()) {
      delay = first_retry_;
      changed_.wait(lock, [&] { return stopping_ || !pending_.empty(); });
      continue;
    }
    if (changed_.wait_for(lock, delay, [&] { return stopping_; })) break;
    lock.unlock();
    size_t failing = Retry();
    lock.lock();
    if (failing > 0) delay = std::min(delay * 2, kLongestRetryDelay);
  }
}

}  // namespace quillfs
