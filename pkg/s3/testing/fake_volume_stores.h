// An in-memory object store behind VolumeStoreFactory, for tests of the
// Controller service's rules: buckets hold sets of keys, bucket names are
// checked as the request layer checks them, and any operation can be made
// to fail with a given status.
#ifndef S3_TESTING_FAKE_VOLUME_STORES_H_
#define S3_TESTING_FAKE_VOLUME_STORES_H_

#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "pkg/s3/volume_store.h"

namespace s3 {

class FakeVolumeStores : public VolumeStoreFactory {
 public:
  util::Status Open(const Config& config, util::Deadline deadline,
                    std::unique_ptr<VolumeStore>* out) override;

  // Makes the operation named `operation` ("Open", "BucketExists",
  // "CreateBucket", "CreatePrefix", "RemovePrefix", "RemoveBucket") answer
  // `failure` from now on.
  void Fail(const std::string& operation, util::Status failure);

  void AddObject(const std::string& bucket, const std::string& key);
  bool HasBucket(const std::string& bucket);
  // The keys of `bucket`, in order; empty for a missing bucket.
  std::vector<std::string> Keys(const std::string& bucket);
  // The store operations called, as "Operation bucket[ prefix]", in order.
  std::vector<std::string> Calls();
  // The settings of every Open, in order.
  std::vector<Config> Opened();

 private:
  class Store;

  // OK, or the failure set for `operation`; records the call.
  util::Status Enter(const std::string& operation, const std::string& call);

  std::mutex mu_;
  std::map<std::string, std::set<std::string>> buckets_;
  std::map<std::string, util::Status> failures_;
  std::vector<std::string> calls_;
  std::vector<Config> opened_;
};

}  // namespace s3

#endif  // S3_TESTING_FAKE_VOLUME_STORES_H_
