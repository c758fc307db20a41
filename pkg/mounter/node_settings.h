// NodeSettings: what the node plugin's own command line sets for the FUSE
// tools it starts, the same for every volume of the node (a volume's
// "options" come after them and may override them).
#ifndef MOUNTER_NODE_SETTINGS_H_
#define MOUNTER_NODE_SETTINGS_H_

#include <cstdint>
#include <string>

namespace mounter {

// The ids every quillfs serves as once mounted.
inline constexpr char kQuillfsUser[] = "65534";
inline constexpr unsigned kQuillfsUserId = 65534;

struct NodeSettings {
  // The node cache of every quillfs (its --cache-dir), the same path on
  // the host and in the plugin; empty: none.
  std::string quillfs_cache_dir;
  // Its size in bytes (--cache-size); 0: quillfs's default.
  uint64_t quillfs_cache_size = 0;
};

}  // namespace mounter

#endif  // MOUNTER_NODE_SETTINGS_H_
