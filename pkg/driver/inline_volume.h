// Inline volumes (CSI ephemeral volumes): a pod names a bucket, or a prefix
// of one, in its own spec, with a Secret of its namespace for the store.
// The kubelet then calls NodePublishVolume alone, with the volume's
// attributes, "csi.storage.k8s.io/ephemeral": "true" among them, and a
// volume id of its own making (a handle such as "csi-<hash>", not one of
// ours); NodeUnpublishVolume when the pod ends. Nothing is created or
// deleted in the store for such a volume.
//
// The node stages an inline volume privately, on a directory of its own
// inline staging directory named after the target path, and binds that
// onto the target, so that a FUSE tool, systemd mode and dead-mount
// healing work as for a persistent volume. That staging directory is the
// only mark an inline volume leaves: an unpublish whose target has one
// takes it down too. It survives a restart of the plugin, which keeps no
// state.
//
// The attributes are written by pod authors: only "bucket", "prefix",
// "mounter" and "options" are read, the options only from the list that
// mounter::CheckInlineOptions allows, and the kubelet's own
// "csi.storage.k8s.io/" keys are passed over.
#ifndef DRIVER_INLINE_VOLUME_H_
#define DRIVER_INLINE_VOLUME_H_

#include <map>
#include <string>
#include <string_view>

#include "pkg/mounter/fs_meta.h"
#include "pkg/util/status.h"

namespace driver {

// The kubelet's mark of an inline volume in the volume context.
inline constexpr char kEphemeralKey[] = "csi.storage.k8s.io/ephemeral";
// An inline volume's prefix in its bucket; absent or empty: the whole bucket.
inline constexpr char kPrefixKey[] = "prefix";

// Whether the volume context is that of an inline volume.
bool IsInlineVolume(const std::map<std::string, std::string>& context);

// Refuses, with kInvalidArgument, a handle that is empty, longer than 128
// bytes or holds other bytes than ASCII letters, digits, ".", "_" and "-"
// (the kubelet's are "csi-" and 64 hex digits): it names the volume's
// systemd unit and appears in the log, and since it holds no "/" it is
// never one of our ids of a prefix-mode volume.
util::Status CheckInlineVolumeHandle(std::string_view volume_id);

// The mount description of an inline volume from its attributes. Refused
// with kInvalidArgument, naming the fault: a missing "bucket"; a bucket or
// prefix that no volume id of ours could hold (bucket-name rules, an
// empty, "." or ".." prefix segment); an attribute other than the four
// and the kubelet's; an option that the volume's tool does not let pod
// authors set.
util::Status InlineVolumeMeta(const std::map<std::string, std::string>& attributes,
                              mounter::FSMeta* meta);

// The private staging directory, under `dir`, of the inline volume that is
// published on `target_path`: `dir`, "/" and the SHA-256 of the target
// path in hexadecimal.
std::string InlineStagingPath(std::string_view dir, std::string_view target_path);

}  // namespace driver

#endif  // DRIVER_INLINE_VOLUME_H_
