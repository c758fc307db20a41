// The mount description of one volume, made from its id and its volume
// context by the node service and read by the mounters.
#ifndef MOUNTER_FS_META_H_
#define MOUNTER_FS_META_H_

#include <cstdint>
#include <string>
#include <vector>

namespace mounter {

struct FSMeta {
  std::string bucket_name;
  std::string prefix;  // empty: the volume is the whole bucket
  std::string mounter;  // the tool the volume names; empty: the default
  std::vector<std::string> mount_options;
  int64_t capacity_bytes = 0;
};

}  // namespace mounter

#endif  // MOUNTER_FS_META_H_
