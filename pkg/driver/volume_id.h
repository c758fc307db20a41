// Volume ids: how a CSI volume name becomes the id of a bucket-mode or a
// prefix-mode volume, and how an id is split back into bucket and prefix.
//
//   bucket mode:  "<bucket>"            the volume is the whole bucket
//   prefix mode:  "<bucket>/<prefix>"   the objects under "<prefix>/" of a
//                                       shared bucket; the prefix may itself
//                                       contain "/"
//
// Everything here is pure: no store, no file system, no logging.
#ifndef DRIVER_VOLUME_ID_H_
#define DRIVER_VOLUME_ID_H_

#include <string>
#include <string_view>

#include "pkg/util/status.h"

namespace driver {

// Names of up to this many bytes (after lower-casing) are used as they are.
inline constexpr size_t kMaxPlainVolumeIDBytes = 63;

// Lower-cases `name` with the Unicode simple lower-case mapping (invalid
// UTF-8 bytes stay as they are). A result of at most 63 bytes is returned;
// a longer one is replaced by the 40 lower-case hex digits of its SHA-1
// digest, so that names differing only in case give the same id.
std::string SanitizeVolumeID(std::string_view name);

// Splits a volume id at its first "/": the bucket is the text before it, the
// prefix everything after it. Without a "/" the whole id is the bucket and
// the prefix is empty (bucket mode); "b/" also gives an empty prefix.
void VolumeIDToBucketPrefix(std::string_view volume_id, std::string* bucket, std::string* prefix);

// Splits `volume_id` into bucket and prefix as VolumeIDToBucketPrefix does,
// and refuses with kInvalidArgument, naming the fault, an id that
// CreateVolume cannot have made, before anything uses it: an empty id; a
// control character (a NUL would cut the id short on a command line, so
// that it named another volume); a bucket that breaks the S3 bucket-name
// rules; a "/" without a prefix after it; a prefix with an empty, "." or
// ".." segment (doubled or trailing "/" included), which would alias
// another volume on a node while DeleteVolume took it for a volume of its
// own.
util::Status ValidateVolumeID(std::string_view volume_id, std::string* bucket, std::string* prefix);

// Where CreateVolume puts a volume.
struct VolumeLocation {
  std::string bucket;
  std::string prefix;  // the sanitized name in prefix mode; empty in bucket mode
  std::string volume_id;
};

// The location of the volume named `name` (the CSI name, not yet sanitized).
// With a non-empty `bucket_parameter` (the storage class's "bucket") the
// volume is a prefix of that bucket and its id is "<bucket>/<sanitized
// name>" cleaned lexically (util::CleanPath); otherwise the volume is the bucket
// named by the sanitized name, which is also the id. Never fails: names
// that give unusable locations are refused by CheckVolumeLocation.
VolumeLocation VolumeLocationFromName(std::string_view name, std::string_view bucket_parameter);

// Refuses, with InvalidArgument, a prefix-mode location whose id does not
// split back into the storage class's bucket and exactly the sanitized name
// as its prefix. Path cleaning could otherwise turn a name such as
// "x/../../victim" into the id of another bucket ("victim"), or "x/../pvc-1"
// into the id of another volume ("shared/pvc-1"), which DeleteVolume would
// then empty; and a marker written under an uncleaned name ("a//b/") would
// never be removed. Also refused: a location whose id ValidateVolumeID
// refuses, such as a bucket name against the S3 rules.
util::Status CheckVolumeLocation(std::string_view name, const VolumeLocation& location);

}  // namespace driver

#endif  // DRIVER_VOLUME_ID_H_
