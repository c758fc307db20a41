// The volume context: the text map that CreateVolume answers and the node
// calls bring back. CreateVolume copies every storage-class parameter into
// it and then sets "capacity"; the node side reads "mounter", "options" and
// "capacity" with GetMeta. Everything here is pure and never fails.
#ifndef DRIVER_VOLUME_CONTEXT_H_
#define DRIVER_VOLUME_CONTEXT_H_

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/mounter/fs_meta.h"

namespace driver {

// Keys of the volume context (and of the storage-class parameters).
inline constexpr char kBucketKey[] = "bucket";
inline constexpr char kMounterKey[] = "mounter";
inline constexpr char kOptionsKey[] = "options";
inline constexpr char kCapacityKey[] = "capacity";

// Cuts an "options" value into mount options. Grammar:
//   token       = ( bare-run | quoted-part )+      (longest at each place)
//   bare-run    = one or more bytes that are neither white space nor '"'
//   quoted-part = '"' ( bytes other than '"' and '\' | '\"' )* '"'
// White space is exactly tab, LF, FF, CR and space (not vertical tab).
// Tokens are searched left to right; a byte where no token can start (white
// space, or a '"' that opens no complete quoted part) is skipped. Each token
// is unquoted: quoted parts lose their enclosing quotes and '\"' inside them
// becomes '"'; backslashes in bare runs are kept.
//   -a 10 -b x        -> [-a 10 -b x]
//   x="a \"b\" c"     -> [x=a "b" c]
//   "unterminated x   -> [unterminated x]
std::vector<std::string> SplitMountOptions(std::string_view options);

// Parses "capacity": an optional '+' or '-' and decimal digits only. Other
// text gives 0; a number beyond the int64 range gives the nearest bound.
int64_t ParseCapacity(std::string_view text);

// The mount description of a volume from the two parts of its id and its
// volume context (an absent key counts as empty).
mounter::FSMeta GetMeta(std::string_view bucket_name, std::string_view prefix,
                   const std::map<std::string, std::string>& context);

}  // namespace driver

#endif  // DRIVER_VOLUME_CONTEXT_H_
