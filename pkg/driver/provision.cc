#include "pkg/driver/provision.h"

#include <memory>

#include "pkg/s3/bucket_name.h"
#include "pkg/s3/config.h"
#include "pkg/s3/object_api.h"
#include "pkg/util/format.h"
#include "pkg/util/log.h"

namespace driver {
namespace {

// The store's message for a missing bucket; compared exactly, since that is
// all a bucket-mode deletion learns about an already deleted volume.
constexpr std::string_view kNoSuchBucketMessage = "The specified bucket does not exist";

// `answer` (whose text already tells of `failure`) with the code that the
// store's failure calls for.
util::Status Coded(const util::Status& failure, const util::Status& answer) {
  util::Code code = s3::StoreFailureCode(failure);
  if (code == util::Code::kUnknown) return answer;
  return util::Status::WithCode(code, answer.message());
}

util::Status OpenStore(s3::VolumeStoreFactory* stores, const Secrets& secrets, util::Deadline deadline,
                       std::unique_ptr<s3::VolumeStore>* store) {
  s3::Config config;
  util::Status status = s3::ConfigFromSecrets(secrets, &config);
  if (status.ok()) status = stores->Open(config, deadline, store);
  if (status.ok()) return status;
  util::Status answer = util::Errorf("failed to initialize S3 client: %s", status);
  return status.has_code() ? util::Status::WithCode(status.code(), answer.message()) : answer;
}

}  // namespace

util::Status CreateVolumeInStore(s3::VolumeStoreFactory* stores, const VolumeLocation& location,
                                 const Secrets& secrets, util::Deadline deadline) {
  std::unique_ptr<s3::VolumeStore> store;
  if (util::Status status = OpenStore(stores, secrets, deadline, &store); !status.ok()) return status;
  bool exists = false;
  if (util::Status status = store->BucketExists(location.bucket, &exists); !status.ok()) {
    return Coded(status, util::Errorf("failed to check if bucket %s exists: %v", util::Excerpt(location.bucket), status));
  }
  if (!exists) {
    // Names of existing buckets follow looser rules than new ones.
    if (util::Status status = s3::CheckNewBucketName(location.bucket); !status.ok()) {
      return util::Status::WithCode(util::Code::kInvalidArgument,
                                    util::Sprintf("failed to create bucket %s: %v", util::Excerpt(location.bucket), status));
    }
    if (util::Status status = store->CreateBucket(location.bucket); !status.ok()) {
      return Coded(status, util::Errorf("failed to create bucket %s: %v", util::Excerpt(location.bucket), status));
    }
  }
  if (util::Status status = store->CreatePrefix(location.bucket, location.prefix); !status.ok()) {
    return Coded(status, util::Errorf("failed to create prefix %s: %v", util::Excerpt(location.prefix), status));
  }
  return util::Status::OK();
}

util::Status DeleteVolumeFromStore(s3::VolumeStoreFactory* stores, const std::string& bucket,
                                   const std::string& prefix, const Secrets& secrets,
                                   util::Deadline deadline) {
  std::unique_ptr<s3::VolumeStore> store;
  if (util::Status status = OpenStore(stores, secrets, deadline, &store); !status.ok()) return status;
  if (!prefix.empty()) {
    if (util::Status status = store->RemovePrefix(bucket, prefix); !status.ok()) {
      return Coded(status, util::Errorf("unable to remove prefix: %w", status));
    }
    V_INFOF(4, "Prefix %s removed", prefix);
    return util::Status::OK();
  }
  if (util::Status status = store->RemoveBucket(bucket); !status.ok()) {
    if (status.message() != kNoSuchBucketMessage) return Coded(status, status);
    V_INFOF(4, "Bucket %s was already gone", bucket);
    return util::Status::OK();
  }
  V_INFOF(4, "Bucket %s removed", bucket);
  return util::Status::OK();
}

util::Status VolumeBucketExists(s3::VolumeStoreFactory* stores, const std::string& bucket,
                                const Secrets& secrets, util::Deadline deadline, bool* exists) {
  std::unique_ptr<s3::VolumeStore> store;
  if (util::Status status = OpenStore(stores, secrets, deadline, &store); !status.ok()) return status;
  util::Status status = store->BucketExists(bucket, exists);
  return status.ok() ? status : Coded(status, status);
}

}  // namespace driver
