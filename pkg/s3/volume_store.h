// The object store as the Controller service sees it: whether a bucket
// exists, making a volume (a bucket, a prefix marker) and removing one with
// all its objects. The client of client.h is the real one; fakes live in
// pkg/s3/testing.
//
// A store is opened per call from the call's settings and dropped when the
// call answers. Errors are the store's or the request layer's, unchanged;
// StoreFailureCode (object_api.h) tells which of them mean the store could
// not be reached.
#ifndef S3_VOLUME_STORE_H_
#define S3_VOLUME_STORE_H_

#include <memory>
#include <string>

#include "pkg/s3/config.h"
#include "pkg/util/deadline.h"
#include "pkg/util/status.h"

namespace s3 {

class VolumeStore {
 public:
  virtual ~VolumeStore() = default;

  // True when the bucket exists; false, without error, when the store says
  // it does not.
  virtual util::Status BucketExists(const std::string& bucket, bool* exists) = 0;
  // Creates the bucket, without object locking.
  virtual util::Status CreateBucket(const std::string& bucket) = 0;
  // Writes the empty marker object "<prefix>/"; nothing for an empty prefix.
  virtual util::Status CreatePrefix(const std::string& bucket, const std::string& prefix) = 0;
  // Deletes every object under "<prefix>/", then the object named exactly
  // `prefix`. Objects outside the prefix (e.g. "<prefix>0/x") stay.
  virtual util::Status RemovePrefix(const std::string& bucket, const std::string& prefix) = 0;
  // Deletes every object of the bucket, then the bucket.
  virtual util::Status RemoveBucket(const std::string& bucket) = 0;
};

// Opens the store that a call's settings name. Safe for concurrent calls.
class VolumeStoreFactory {
 public:
  virtual ~VolumeStoreFactory() = default;

  // Every request of the store ends by `deadline`.
  virtual util::Status Open(const Config& config, util::Deadline deadline,
                            std::unique_ptr<VolumeStore>* out) = 0;
};

}  // namespace s3

#endif  // S3_VOLUME_STORE_H_
