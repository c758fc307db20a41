// What the node side of the plugin counts for operators (docs/metrics.md):
// stagings and unstagings by tool and mode, dead mounts healed, credential
// files cleaned up, and the FUSE mounts of each tool in the node's mount
// table. The series live in the process's default registry
// (metrics::DefaultRegistry), which the plugin's metrics endpoint serves.
#ifndef MOUNTER_NODE_METRICS_H_
#define MOUNTER_NODE_METRICS_H_

#include <string>
#include <string_view>
#include <vector>

#include "pkg/metrics/metrics.h"
#include "pkg/util/mount.h"
#include "pkg/util/status.h"

namespace mounter {

class NodeMetrics {
 public:
  static NodeMetrics& Get();

  // `tool`: "quillfs", "s3fs", "rclone", empty for none (anything else
  // counts as "other"); `mode`: "systemd", "direct", or "none" for an unstaging that
  // found nothing to stop.
  void Staged(std::string_view tool, std::string_view mode, const util::Status& result);
  void Unstaged(std::string_view tool, std::string_view mode, const util::Status& result);

  metrics::Counter* const dead_mounts_healed;
  metrics::Counter* const credential_files_removed;
  // Reads of a quillfs mount's metrics that failed or were refused
  // (quillfs_metrics.h).
  metrics::Counter* const mount_metrics_errors;

 private:
  NodeMetrics();
  metrics::Family<metrics::Counter>* stages_;
  metrics::Family<metrics::Counter>* unstages_;
};

// The tool of a FUSE mount from its file system type ("fuse.quillfs" ->
// "quillfs"); "other" for any other type.
std::string_view ToolOfFsType(std::string_view fs_type);

// The FUSE mounts of each tool in `mounts`: one per FUSE connection, so
// that the bind mounts of a staged volume into pods are not counted again.
void CountFuseMounts(const std::vector<util::MountInfo>& mounts, const metrics::Emit& emit);

}  // namespace mounter

#endif  // MOUNTER_NODE_METRICS_H_
