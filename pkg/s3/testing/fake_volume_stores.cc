#include "pkg/s3/testing/fake_volume_stores.h"

#include "pkg/s3/bucket_name.h"
#include "pkg/s3/store_error.h"

namespace s3 {

class FakeVolumeStores::Store : public VolumeStore {
 public:
  explicit Store(FakeVolumeStores* all) : all_(all) {}

  util::Status BucketExists(const std::string& bucket, bool* exists) override {
    *exists = false;
    if (util::Status s = CheckBucketName(bucket); !s.ok()) return s;
    if (util::Status s = all_->Enter("BucketExists", bucket); !s.ok()) return s;
    std::lock_guard<std::mutex> lock(all_->mu_);
    *exists = all_->buckets_.count(bucket) > 0;
    return util::Status::OK();
  }

  util::Status CreateBucket(const std::string& bucket) override {
    if (util::Status s = CheckNewBucketName(bucket); !s.ok()) return s;
    if (util::Status s = all_->Enter("CreateBucket", bucket); !s.ok()) return s;
    std::lock_guard<std::mutex> lock(all_->mu_);
    if (!all_->buckets_.emplace(bucket, std::set<std::string>()).second) {
      return StoreError(409, "BucketAlreadyOwnedByYou", "", false);
    }
    return util::Status::OK();
  }

  util::Status CreatePrefix(const std::string& bucket, const std::string& prefix) override {
    if (prefix.empty()) return util::Status::OK();
    if (util::Status s = CheckBucketName(bucket); !s.ok()) return s;
    if (util::Status s = all_->Enter("CreatePrefix", bucket + " " + prefix); !s.ok()) return s;
    std::lock_guard<std::mutex> lock(all_->mu_);
    auto it = all_->buckets_.find(bucket);
    if (it == all_->buckets_.end()) return NoSuchBucket();
    it->second.insert(prefix + "/");
    return util::Status::OK();
  }

  util::Status RemovePrefix(const std::string& bucket, const std::string& prefix) override {
    if (util::Status s = CheckBucketName(bucket); !s.ok()) return s;
    if (util::Status s = all_->Enter("RemovePrefix", bucket + " " + prefix); !s.ok()) return s;
    std::lock_guard<std::mutex> lock(all_->mu_);
    auto it = all_->buckets_.find(bucket);
    if (it == all_->buckets_.end()) return NoSuchBucket();
    std::set<std::string>& keys = it->second;
    for (auto key = keys.lower_bound(prefix + "/"); key != keys.end() && key->starts_with(prefix + "/");) {
      key = keys.erase(key);
    }
    keys.erase(prefix);
    return util::Status::OK();
  }

  util::Status RemoveBucket(const std::string& bucket) override {
    if (util::Status s = CheckBucketName(bucket); !s.ok()) return s;
    if (util::Status s = all_->Enter("RemoveBucket", bucket); !s.ok()) return s;
    std::lock_guard<std::mutex> lock(all_->mu_);
    if (all_->buckets_.erase(bucket) == 0) return NoSuchBucket();
    return util::Status::OK();
  }

 private:
  static util::Status NoSuchBucket() { return StoreError(404, "NoSuchBucket", "", false); }

  FakeVolumeStores* all_;
};

util::Status FakeVolumeStores::Open(const Config& config, util::Deadline,
                                    std::unique_ptr<VolumeStore>* out) {
  if (util::Status s = Enter("Open", config.endpoint.url); !s.ok()) return s;
  std::lock_guard<std::mutex> lock(mu_);
  opened_.push_back(config);
  *out = std::make_unique<Store>(this);
  return util::Status::OK();
}

util::Status FakeVolumeStores::Enter(const std::string& operation, const std::string& call) {
  std::lock_guard<std::mutex> lock(mu_);
  calls_.push_back(operation + " " + call);
  auto failure = failures_.find(operation);
  return failure == failures_.end() ? util::Status::OK() : failure->second;
}

void FakeVolumeStores::Fail(const std::string& operation, util::Status failure) {
  std::lock_guard<std::mutex> lock(mu_);
  failures_[operation] = std::move(failure);
}

void FakeVolumeStores::AddObject(const std::string& bucket, const std::string& key) {
  std::lock_guard<std::mutex> lock(mu_);
  buckets_[bucket].insert(key);
}

bool FakeVolumeStores::HasBucket(const std::string& bucket) {
  std::lock_guard<std::mutex> lock(mu_);
  return buckets_.count(bucket) > 0;
}

std::vector<std::string> FakeVolumeStores::Keys(const std::string& bucket) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = buckets_.find(bucket);
  if (it == buckets_.end()) return {};
  return std::vector<std::string>(it->second.begin(), it->second.end());
}

std::vector<std::string> FakeVolumeStores::Calls() {
  std::lock_guard<std::mutex> lock(mu_);
  return calls_;
}

std::vector<Config> FakeVolumeStores::Opened() {
  std::lock_guard<std::mutex> lock(mu_);
  return opened_;
}

}  // namespace s3
