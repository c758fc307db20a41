// The metrics of the node's quillfs mounts, served by the plugin as its
// own: each quillfs serves its mount's series on a Unix socket in the
// metrics directory (QuillfsMounter passes "--metrics-dir" in both modes);
// the plugin reads every socket there at each scrape and adds the label
// `volume` (the volume id, bucket or bucket/prefix, from the mount's
// quillfs_mount_info series), so that one scrape of a node shows all its
// mounts.
//
// What a socket sends is judged, not trusted (quillfs serves as nobody):
// only well-formed text (metrics/exposition.h) and only quillfs_ families
// are taken, a `volume` label it sends itself is replaced, and each read is
// bounded in time and size. A socket that refuses connections belongs to a
// quillfs that ended without removing it (its rights were dropped): it is
// removed.
//
// The counters are quillfs's own: a quillfs that restarts starts them at
// zero, while a restart of the plugin changes nothing about them.
#ifndef MOUNTER_QUILLFS_METRICS_H_
#define MOUNTER_QUILLFS_METRICS_H_

#include <chrono>
#include <string>
#include <vector>

namespace mounter {

// The directory of the sockets as the plugin sees it; the host sees it in
// its plugin directory (PluginDir() + "/metrics").
inline constexpr char kMetricsDirInside[] = "/csi/metrics";

// Appends the series of the mounts whose exposition texts are `texts`, with
// their `volume` label, one family at a time. Texts that do not parse or
// name no mount are left out and counted in `*refused`.
void MergeMountMetrics(const std::vector<std::string>& texts, std::string* out, int* refused);

// Reads every socket in `dir` (within `budget` altogether) and appends what
// MergeMountMetrics makes of them.
void CollectQuillfsMetrics(const std::string& dir, std::string* out,
                           std::chrono::milliseconds budget = std::chrono::seconds(5));

}  // namespace mounter

#endif  // MOUNTER_QUILLFS_METRICS_H_
