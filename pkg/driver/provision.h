// The store side of the Controller service: creating, deleting and checking
// volumes in the object store. Plain functions, free of gRPC; every call
// builds its own S3 client from the request's secrets and drops it before
// returning. Failures are plain errors whose texts the caller sends as they
// are (the gRPC layer gives them the code Unknown).
#ifndef DRIVER_PROVISION_H_
#define DRIVER_PROVISION_H_

#include <map>
#include <string>
#include <string_view>

#include "pkg/driver/volume_id.h"
#include "pkg/util/deadline.h"
#include "pkg/util/status.h"

namespace driver {

using Secrets = std::map<std::string, std::string>;

// Makes the volume at `location` exist: creates the bucket when it is
// missing (an existing bucket is used as it is, whatever it holds) and, in
// prefix mode, writes the empty marker object "<prefix>/". Repeating it
// succeeds. A failure after the bucket was created leaves the bucket.
util::Status CreateVolumeInStore(const VolumeLocation& location, const Secrets& secrets,
                                 util::Deadline deadline);

// Removes the volume `volume_id` with all its objects: in prefix mode every
// object under "<prefix>/" and then the object "<prefix>" (the bucket stays);
// in bucket mode every object and then the bucket. A bucket-mode volume
// whose bucket the store reports missing ("The specified bucket does not
// exist") counts as removed. Logs "Prefix %s removed" / "Bucket %s removed"
// at V(4) whatever the outcome.
util::Status DeleteVolumeFromStore(std::string_view volume_id, const Secrets& secrets,
                                   util::Deadline deadline);

// Sets *exists to whether the bucket of `volume_id` exists; the prefix is
// not looked at. A failing check is answered with the store's own error.
util::Status VolumeBucketExists(std::string_view volume_id, const Secrets& secrets,
                                util::Deadline deadline, bool* exists);

}  // namespace driver

#endif  // DRIVER_PROVISION_H_
