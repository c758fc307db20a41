#include "pkg/mounter/node_metrics.h"

#include <map>
#include <set>
#include <utility>

namespace mounter {
namespace {

constexpr std::string_view kTools[] = {"quillfs", "s3fs", "rclone"};

std::string Tool(std::string_view tool) {
  for (std::string_view known : kTools) {
    if (tool == known) return std::string(tool);
  }
  return tool.empty() ? "none" : "other";
}

std::string Mode(std::string_view mode) {
  return mode == "systemd" || mode == "direct" ? std::string(mode) : "none";
}

}  // namespace

std::string_view ToolOfFsType(std::string_view fs_type) {
  for (std::string_view known : kTools) {
    if (fs_type.starts_with("fuse.") && fs_type.substr(5) == known) return known;
  }
  return "other";
}

void CountFuseMounts(const std::vector<util::MountInfo>& mounts, const metrics::Emit& emit) {
  std::map<std::string_view, std::set<std::pair<unsigned, unsigned>>> connections;
  for (std::string_view tool : kTools) connections[tool];
  for (const util::MountInfo& mount : mounts) {
    std::string_view tool = ToolOfFsType(mount.fs_type);
    if (tool != "other") connections[tool].insert({mount.major, mount.minor});
  }
  for (const auto& [tool, devices] : connections) {
    emit({std::string(tool)}, static_cast<double>(devices.size()));
  }
}

NodeMetrics& NodeMetrics::Get() {
  static NodeMetrics* metrics = new NodeMetrics;
  return *metrics;
}

NodeMetrics::NodeMetrics()
    : dead_mounts_healed(metrics::DefaultRegistry()
                             .AddCounter("s3csi_dead_mounts_healed_total",
                                         "Dead FUSE mounts (their server gone) found on a "
                                         "staging or target path and unmounted.")
                             ->With()),
      credential_files_removed(metrics::DefaultRegistry()
                                   .AddCounter("s3csi_credential_files_removed_total",
                                               "Credential files of an earlier run of the plugin "
                                               "found and removed.")
                                   ->With()),
      mount_metrics_errors(metrics::DefaultRegistry()
                               .AddCounter("s3csi_mount_metrics_errors_total",
                                           "Reads of a quillfs mount's metrics that failed or "
                                           "were refused.")
                               ->With()),
      stages_(metrics::DefaultRegistry().AddCounter(
          "s3csi_stages_total", "NodeStageVolume mounts by tool, mode and result.",
          {"tool", "mode", "result"})),
      unstages_(metrics::DefaultRegistry().AddCounter(
          "s3csi_unstages_total",
          "NodeUnstageVolume calls by the tool and mode of what they took down, and result.",
          {"tool", "mode", "result"})) {
  metrics::DefaultRegistry().AddGaugeCallback(
      "s3csi_fuse_mounts",
      "FUSE mounts of each tool in the node's mount table, one per FUSE server.", {"tool"},
      [](const metrics::Emit& emit) {
        std::vector<util::MountInfo> mounts;
        if (util::ReadMountInfo(&mounts).ok()) CountFuseMounts(mounts, emit);
      });
}

void NodeMetrics::Staged(std::string_view tool, std::string_view mode,
                         const util::Status& result) {
  stages_->With({Tool(tool), Mode(mode), result.ok() ? "ok" : "error"})->Add();
}

void NodeMetrics::Unstaged(std::string_view tool, std::string_view mode,
                           const util::Status& result) {
  unstages_->With({Tool(tool), Mode(mode), result.ok() ? "ok" : "error"})->Add();
}

}  // namespace mounter
