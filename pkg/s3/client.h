// The short-lived S3 client of one call, built from the call's settings:
// bucket existence, bucket creation, the prefix marker, and the removal of
// a volume with all its objects.
#ifndef S3_CLIENT_H_
#define S3_CLIENT_H_

#include <chrono>
#include <memory>
#include <string>

#include "pkg/s3/config.h"
#include "pkg/s3/object_api.h"
#include "pkg/s3/volume_store.h"
#include "pkg/util/status.h"

namespace s3 {

// A client of the store for one call; never shared between calls.
// Errors are the store's or the request layer's, passed on unchanged.
class Client : public VolumeStore {
 public:
  const Config& config() const { return config_; }

  util::Status BucketExists(const std::string& bucket, bool* exists) override;
  // In Config.region (else the endpoint's region, else us-east-1).
  util::Status CreateBucket(const std::string& bucket) override;
  util::Status CreatePrefix(const std::string& bucket, const std::string& prefix) override;
  util::Status RemovePrefix(const std::string& bucket, const std::string& prefix) override;
  util::Status RemoveBucket(const std::string& bucket) override;

  // The request layer, for callers that need more than the operations above.
  ObjectClient& api() { return *api_; }

 private:
  friend util::Status NewClient(const Config& config, std::unique_ptr<Client>* out,
                                util::Deadline deadline);
  Client(Config config, std::unique_ptr<ObjectClient> api);

  // The two removal paths; `listing_prefix` is "" for a whole bucket.
  util::Status RemoveObjects(const std::string& bucket, const std::string& listing_prefix);
  util::Status RemoveObjectsOneByOne(const std::string& bucket, const std::string& listing_prefix);

  Config config_;
  std::unique_ptr<ObjectClient> api_;
};

// TLS exactly when the endpoint's scheme is "https"; only its host and port
// are used. Every store request of the client ends by `deadline` (its
// caller's) and fails once its connection has carried nothing for
// kStoreNoProgress.
util::Status NewClient(const Config& config, std::unique_ptr<Client>* out,
                       util::Deadline deadline = util::Deadline::Never());

inline constexpr std::chrono::seconds kStoreNoProgress{30};

// Opens a Client per call.
class ClientFactory : public VolumeStoreFactory {
 public:
  util::Status Open(const Config& config, util::Deadline deadline,
                    std::unique_ptr<VolumeStore>* out) override;
};

}  // namespace s3

#endif  // S3_CLIENT_H_
