// The store settings of a CSI call and the short-lived S3 client built from
// them: bucket existence, bucket creation, the prefix marker, and the removal
// of a volume with all its objects.
#ifndef S3_CLIENT_H_
#define S3_CLIENT_H_

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "pkg/s3/config.h"
#include "pkg/s3/object_api.h"
#include "pkg/util/status.h"

namespace s3 {

// A client of the store for one call; never shared between calls.
// Errors are the store's or the request layer's, passed on unchanged.
class s3Client {
 public:
  const Config& config() const { return Config_; }

  // HeadBucket: true when it exists; false, without error, when the store
  // says it does not (NoSuchBucket or a 404 without body).
  util::Status BucketExists(const std::string& bucket, bool* exists);
  // Creates the bucket in Config.Region (else the endpoint's region, else
  // us-east-1), without object locking.
  util::Status CreateBucket(const std::string& bucket);
  // Writes the empty marker object "<prefix>/"; nothing for an empty prefix.
  util::Status CreatePrefix(const std::string& bucket, const std::string& prefix);
  // Deletes every object under "<prefix>/", then the object named exactly
  // `prefix`. Objects outside the prefix (e.g. "<prefix>0/x") stay.
  util::Status RemovePrefix(const std::string& bucket, const std::string& prefix);
  // Deletes every object of the bucket, then the bucket.
  util::Status RemoveBucket(const std::string& bucket);

  // The request layer, for callers that need more than the operations above.
  ObjectClient& api() { return *api_; }

 private:
  friend util::Status NewClient(const Config& config, std::unique_ptr<s3Client>* out,
                                util::Deadline deadline);

// The checks NewClient makes of a Config, without building a client: for
// callers that hand the settings on to a tool.
util::Status ValidateConfig(const Config& config);
  s3Client(Config config, std::unique_ptr<ObjectClient> api);

  // The two removal paths; `listing_prefix` is "" for a whole bucket.
  util::Status removeObjects(const std::string& bucket, const std::string& listing_prefix);
  util::Status removeObjectsOneByOne(const std::string& bucket, const std::string& listing_prefix);

  Config Config_;
  std::unique_ptr<ObjectClient> api_;
};

// NewClient of ConfigFromSecrets(secrets) (config.h).
util::Status NewClientFromSecret(const std::map<std::string, std::string>& secrets,
                                 std::unique_ptr<s3Client>* out,
                                 util::Deadline deadline = util::Deadline::Never());

// Parses Config.Endpoint as a URL: TLS exactly when the scheme is "https" (any
// case); only host and port are used. Fails for an endpoint that does not
// parse or has no host ("host:port" without a scheme, "").
// Every store request of the client ends by `deadline` (its caller's) and
// fails once its connection has carried nothing for kStoreNoProgress.
util::Status NewClient(const Config& config, std::unique_ptr<s3Client>* out,
                       util::Deadline deadline = util::Deadline::Never());

inline constexpr std::chrono::seconds kStoreNoProgress{30};

// The checks NewClient makes of a Config, without building a client: for
// callers that hand the settings on to a tool.
util::Status ValidateConfig(const Config& config);

}  // namespace s3

#endif  // S3_CLIENT_H_
