#include "pkg/driver/provision.h"

#include <memory>

#include "pkg/s3/client.h"
#include "pkg/util/format.h"
#include "pkg/util/log.h"

namespace driver {
namespace {

// The store's message for a missing bucket; compared exactly, since that is
// all a bucket-mode deletion learns about an already deleted volume.
constexpr std::string_view kNoSuchBucketMessage = "The specified bucket does not exist";

util::Status NewStoreClient(const Secrets& secrets, util::Deadline deadline,
                       std::unique_ptr<s3::s3Client>* client) {
  util::Status status = s3::NewClientFromSecret(secrets, client, deadline);
  if (!status.ok()) return util::Errorf("failed to initialize S3 client: %s", status);
  return util::Status::OK();
}

}  // namespace

util::Status CreateVolumeInStore(const VolumeLocation& location, const Secrets& secrets,
                                 util::Deadline deadline) {
  std::unique_ptr<s3::s3Client> client;
  if (util::Status status = NewStoreClient(secrets, deadline, &client); !status.ok()) return status;
  bool exists = false;
  if (util::Status status = client->BucketExists(location.bucket, &exists); !status.ok()) {
    return util::Errorf("failed to check if bucket %s exists: %v", util::Excerpt(location.bucket), status);
  }
  if (!exists) {
    if (util::Status status = client->CreateBucket(location.bucket); !status.ok()) {
      return util::Errorf("failed to create bucket %s: %v", util::Excerpt(location.bucket), status);
    }
  }
  if (util::Status status = client->CreatePrefix(location.bucket, location.prefix); !status.ok()) {
    return util::Errorf("failed to create prefix %s: %v", util::Excerpt(location.prefix), status);
  }
  return util::Status::OK();
}

util::Status DeleteVolumeFromStore(std::string_view volume_id, const Secrets& secrets,
                                   util::Deadline deadline) {
  std::string bucket, prefix;
  VolumeIDToBucketPrefix(volume_id, &bucket, &prefix);
  std::unique_ptr<s3::s3Client> client;
  if (util::Status status = NewStoreClient(secrets, deadline, &client); !status.ok()) return status;
  util::Status result;
  if (!prefix.empty()) {
    if (util::Status status = client->RemovePrefix(bucket, prefix); !status.ok()) {
      result = util::Errorf("unable to remove prefix: %w", status);
    }
    V_INFOF(4, "Prefix %s removed", prefix);
  } else {
    if (util::Status status = client->RemoveBucket(bucket);
        !status.ok() && status.message() != kNoSuchBucketMessage) {
      result = status;
    }
    V_INFOF(4, "Bucket %s removed", bucket);
  }
  return result;
}

util::Status VolumeBucketExists(std::string_view volume_id, const Secrets& secrets,
                                util::Deadline deadline, bool* exists) {
  std::string bucket, prefix;
  VolumeIDToBucketPrefix(volume_id, &bucket, &prefix);
  std::unique_ptr<s3::s3Client> client;
  if (util::Status status = NewStoreClient(secrets, deadline, &client); !status.ok()) return status;
  return client->BucketExists(bucket, exists);
}

}  // namespace driver
