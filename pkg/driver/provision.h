// The store side of the Controller service: creating, deleting and checking
// volumes in the object store. Plain functions, free of gRPC; every call
// opens its own store from the request's secrets through `stores` and drops
// it before returning.
//
// Failures keep the texts the caller shows; they carry kInvalidArgument
// when the secrets cannot name a store, kUnavailable when the store could
// not be reached, kDeadlineExceeded when the call's deadline passed, and
// are plain errors (Unknown towards the caller) otherwise.
#ifndef DRIVER_PROVISION_H_
#define DRIVER_PROVISION_H_

#include <map>
#include <string>

#include "pkg/driver/volume_id.h"
#include "pkg/s3/volume_store.h"
#include "pkg/util/deadline.h"
#include "pkg/util/status.h"

namespace driver {

using Secrets = std::map<std::string, std::string>;

// Makes the volume at `location` exist: creates the bucket when it is
// missing (an existing bucket is used as it is, whatever it holds) and, in
// prefix mode, writes the empty marker object "<prefix>/". Repeating it
// succeeds. A failure after the bucket was created leaves the bucket.
util::Status CreateVolumeInStore(s3::VolumeStoreFactory* stores, const VolumeLocation& location,
                                 const Secrets& secrets, util::Deadline deadline);

// Removes the volume of `bucket` and `prefix` (a validated volume id) with
// all its objects: in prefix mode every object under "<prefix>/" and then
// the object "<prefix>" (the bucket stays); in bucket mode every object and
// then the bucket. A bucket-mode volume whose bucket the store reports
// missing ("The specified bucket does not exist") counts as removed.
// Logs "Prefix %s removed" / "Bucket %s removed" at V(4) once it is.
util::Status DeleteVolumeFromStore(s3::VolumeStoreFactory* stores, const std::string& bucket,
                                   const std::string& prefix, const Secrets& secrets,
                                   util::Deadline deadline);

// Sets *exists to whether `bucket` exists. A failing check is answered with
// the store's own error.
util::Status VolumeBucketExists(s3::VolumeStoreFactory* stores, const std::string& bucket,
                                const Secrets& secrets, util::Deadline deadline, bool* exists);

}  // namespace driver

#endif  // DRIVER_PROVISION_H_
