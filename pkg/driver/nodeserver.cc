#include "pkg/driver/nodeserver.h"

#include <cerrno>
#include <map>
#include <optional>
#include <memory>
#include <string_view>
#include <vector>

#include "pkg/driver/grpc_status.h"
#include "pkg/driver/inline_volume.h"
#include "pkg/driver/volume_context.h"
#include "pkg/driver/volume_id.h"
#include "pkg/mounter/fs_meta.h"
#include "pkg/mounter/mounter.h"
#include "pkg/mounter/node_metrics.h"
#include "pkg/mounter/quillfs.h"
#include "pkg/s3/client.h"
#include "pkg/s3/object_api.h"
#include "pkg/s3/config.h"
#include "pkg/util/format.h"
#include "pkg/util/log.h"
#include "pkg/util/mount.h"

namespace driver {
namespace {

constexpr unsigned kCreatedPathMode = 0750;
// How many mounts on one target an unpublish takes down before it gives
// up: more than a few stacked binds means something else keeps mounting.
constexpr int kMaxStackedMounts = 8;

grpc::Status InvalidArgument(const std::string& message) {
  return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, message);
}

// InvalidArgument for an id that CreateVolume cannot have made: cut at a
// NUL or aliased by doubled or trailing "/", it would name another volume.
grpc::Status CheckVolumeID(const std::string& volume_id) {
  std::string bucket, prefix;
  return ToGRPCStatus(ValidateVolumeID(volume_id, &bucket, &prefix));
}

// Reports `status` as Internal whatever code it carried; only its message survives.
grpc::Status Internal(const util::Status& status) {
  return ToGRPCStatus(util::Status::WithCode(util::Code::kInternal, status.message()));
}

// Whether `path` has a "." or ".." component, or an empty one (a doubled
// or trailing "/").
bool IsUnclean(std::string_view path) {
  for (size_t start = 1; start <= path.size();) {
    size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    std::string_view component = path.substr(start, end - start);
    if (component.empty() || component == "." || component == "..") return true;
    start = end + 1;
  }
  return false;
}

// A path the caller names must be absolute and clean, and no component of
// it may be a symbolic link: a mount on it would land on the link's
// destination and hide what is there. *kind tells what the path is.
grpc::Status CheckCallerPath(mounter::Host* host, const char* what, const std::string& path,
                             mounter::PathKind* kind) {
  if (path.front() != '/') {
    return InvalidArgument(
        util::Sprintf("%s %q is not an absolute path", what, util::Excerpt(path)));
  }
  if (path.size() > 1 && IsUnclean(path)) {
    return InvalidArgument(util::Sprintf("%s %q has an empty, \".\" or \"..\" component", what,
                                         util::Excerpt(path)));
  }
  util::Status s = host->Lookup(path, kind);
  if (s.sys_errno() == ELOOP) {
    return InvalidArgument(
        util::Sprintf("%s %q goes through a symbolic link", what, util::Excerpt(path)));
  }
  if (s.sys_errno() == ENOTDIR) {
    return InvalidArgument(
        util::Sprintf("%s %q goes through a file that is not a directory", what,
                      util::Excerpt(path)));
  }
  if (!s.ok()) return Internal(s);
  return grpc::Status::OK;
}

// Takes `names` for the call, waiting for other calls on them at most
// until the call's deadline.
grpc::Status Serialise(util::KeyedMutex* busy, const std::vector<std::string>& names,
                       const grpc::ServerContext* context, util::KeyedMutex::Guard* guard) {
  // A false answer means the deadline passed while another call held one of the names. Aborted
  // tells the caller to retry later.
  if (busy->LockUntil(names, DeadlineOf(context), guard)) return grpc::Status::OK;
  return grpc::Status(grpc::StatusCode::ABORTED,
                      "another operation on this volume or path is still in progress");
}

// The staging path must be a live FUSE mount of the volume's tool: a
// bind of anything else (the plain directory a dead server's unmount left,
// a staging that never happened) would give the pod the node's own disk.
grpc::Status CheckStaged(mounter::Host* host, const std::string& staging_path,
                         const std::string& tool, std::optional<util::MountInfo>* staged) {
  bool not_mount = false;
  util::Status test = host->IsLikelyNotMountPoint(staging_path, &not_mount);
  if (util::IsCorruptedMount(test)) {
    return grpc::Status(grpc::StatusCode::FAILED_PRECONDITION,
                        util::Sprintf("Staging target path %q is a dead mount: its FUSE server has "
                                      "ended, and the volume must be staged again",
                                      util::Excerpt(staging_path)));
  }
  if (!test.ok() && test.sys_errno() != ENOENT) return Internal(test);
  if (util::Status s = host->MountAt(staging_path, staged); !s.ok()) return Internal(s);
  if (!test.ok() || !*staged || !mounter::IsMountOfTool((*staged)->fs_type, tool)) {
    return grpc::Status(
        grpc::StatusCode::FAILED_PRECONDITION,
        util::Sprintf("Staging target path %q is not staged: no %s mount of the volume is on it "
                      "(%s), and the volume must be staged first",
                      util::Excerpt(staging_path), tool,
                      *staged ? "a " + (*staged)->fs_type + " mount is" : std::string("nothing is")));
  }
  return grpc::Status::OK;
}

// A target that is mounted already: the same publish again is success; a
// publish that would need another mount there (another mode, another
// volume) is refused, since the first one stays.
grpc::Status CheckRepeatedPublish(mounter::Host* host, const std::string& target_path,
                                  const util::MountInfo& staged, bool readonly) {
  std::optional<util::MountInfo> published;
  if (util::Status s = host->MountAt(target_path, &published); !s.ok()) return Internal(s);
  if (!published || published->major != staged.major || published->minor != staged.minor) {
    return grpc::Status(grpc::StatusCode::ALREADY_EXISTS,
                        util::Sprintf("Target path %q has another mount than this volume's staging",
                                      util::Excerpt(target_path)));
  }
  if (published->read_only() != readonly) {
    return grpc::Status(grpc::StatusCode::ALREADY_EXISTS,
                        util::Sprintf("Target path %q is published %s already, not %s",
                                      util::Excerpt(target_path),
                                      published->read_only() ? "read-only" : "read-write",
                                      readonly ? "read-only" : "read-write"));
  }
  return grpc::Status::OK;
}

std::string MapValue(const google::protobuf::Map<std::string, std::string>& m,
                     const std::string& key) {
  auto it = m.find(key);
  return it == m.end() ? "" : it->second;
}

std::map<std::string, std::string> AsMap(const google::protobuf::Map<std::string, std::string>& m) {
  return std::map<std::string, std::string>(m.begin(), m.end());
}

// Whether the topmost mount on `target` is a bind of the one on
// `staging_path`; also when the mount table cannot be read, so that a
// staging a pod may use is never taken away on a guess.
bool HoldsStaging(mounter::Host* host, const std::string& target,
                  const std::string& staging_path) {
  std::optional<util::MountInfo> bound, staged;
  if (!host->MountAt(target, &bound).ok() || !host->MountAt(staging_path, &staged).ok()) {
    return true;
  }
  return bound && staged && bound->major == staged->major && bound->minor == staged->minor;
}

// The store settings of a call's secrets.
grpc::Status StoreConfig(const google::protobuf::Map<std::string, std::string>& secrets,
                         s3::Config* config) {
  if (util::Status s = s3::ConfigFromSecrets(AsMap(secrets), config); !s.ok()) {
    return ToGRPCStatus(util::Status::WithCode(
        s.code(), util::Sprintf("failed to initialize S3 client: %s", s)));
  }
  return grpc::Status::OK;
}

// Mounts the volume `meta` on `staging_path` through its tool, with the
// store of `config`.
grpc::Status MountVolume(mounter::Host* host, const mounter::NodeSettings& node,
                         const mounter::FSMeta& meta, const s3::Config& config,
                         const std::string& volume_id, const std::string& staging_path,
                         util::Deadline deadline) {
  std::unique_ptr<mounter::Mounter> fuse;
  if (util::Status s = mounter::New(meta, config, host, node, &fuse); !s.ok()) {
    return ToGRPCStatus(s);
  }
  util::Status mounted = fuse->Mount(staging_path, volume_id, deadline);
  mounter::NodeMetrics::Get().Staged(fuse->tool(), fuse->mode(), mounted);
  return ToGRPCStatus(mounted);
}

// Whether the inline volume's bucket exists and the Secret's credentials
// may reach it: some tools fail only later (s3fs drops its mount, rclone
// fails the pod's first access), and the pod should hear why at once.
grpc::Status CheckInlineBucket(s3::VolumeStoreFactory* stores, const s3::Config& config,
                               const std::string& bucket, util::Deadline deadline) {
  std::unique_ptr<s3::VolumeStore> store;
  bool exists = false;
  util::Status s = stores->Open(config, deadline, &store);
  if (s.ok()) s = store->BucketExists(bucket, &exists);
  if (!s.ok()) {
    const util::Code code = s3::StoreFailureCode(s);
    return ToGRPCStatus(util::Status::WithCode(
        code == util::Code::kUnknown ? util::Code::kPermissionDenied : code,
        util::Sprintf("inline volume: bucket %q cannot be used with the credentials of the "
                      "volume's Secret: %s",
                      util::Excerpt(bucket), s.message())));
  }
  if (!exists) {
    return grpc::Status(grpc::StatusCode::NOT_FOUND,
                        util::Sprintf("inline volume: bucket %q does not exist (an inline volume "
                                      "never creates one)",
                                      util::Excerpt(bucket)));
  }
  return grpc::Status::OK;
}

// Removes the directory `path` that a call made for `owner` (a volume);
// one that holds anything is not what the call made, and stays, with a
// warning that names it as `what`.
util::Status RemoveMadeDir(mounter::Host* host, const char* what, const std::string& path,
                           const std::string& owner) {
  util::Status s = host->RemoveDir(path);
  if (s.ok()) return s;
  if (s.sys_errno() != ENOTEMPTY) return util::Status::WithCode(util::Code::kInternal, s.message());
  WARNINGF("%s %s of %s is not empty and stays", what, path, owner);
  return util::Status::OK();
}

// Takes an inline volume's staging down as an unstage does, and removes
// its directory, the mark of the inline volume.
util::Status TakeDownInlineStaging(mounter::Host* host, const std::string& volume_id,
                                   const std::string& staging_path, util::Deadline deadline) {
  if (util::Status s = mounter::UnstageVolume(host, volume_id, staging_path, deadline); !s.ok()) {
    return s;
  }
  // Files under the mount point were not written through the volume.
  return RemoveMadeDir(host, "Staging directory", staging_path, "inline volume " + volume_id);
}

}  // namespace

NodeServer* NewNodeServer(const Driver* driver) {
  // A plugin killed during a staging left that staging's credentials.
  mounter::RemoveStaleCredentialFiles(mounter::kPluginDirInside);
  const std::string& cache_dir = driver->node_settings.quillfs_cache_dir;
  if (!cache_dir.empty()) {
    if (util::Status s = mounter::PrepareNodeCache(cache_dir); !s.ok()) {
      ERRORF("%v; every quillfs tries it again, and mounts without it when it cannot be used", s);
    }
  }
  return new NodeServer(driver, mounter::SystemHost(), new s3::ClientFactory);
}

util::Status CheckMount(mounter::Host* host, const std::string& path, bool* not_mount) {
  util::Status s = host->IsLikelyNotMountPoint(path, not_mount);
  if (util::IsCorruptedMount(s)) {
    WARNINGF("%s is a dead mount, unmounting it to mount it anew", path);
    if (util::Status unmounted = host->Unmount(path); !unmounted.ok()) {
      *not_mount = false;
      return unmounted;
    }
    mounter::NodeMetrics::Get().dead_mounts_healed->Add();
    s = host->IsLikelyNotMountPoint(path, not_mount);
  }
  if (s.ok()) return s;
  *not_mount = false;
  if (s.sys_errno() != ENOENT) return s;
  if (util::Status made = host->MakeDirs(path, kCreatedPathMode); !made.ok()) return made;
  *not_mount = true;
  return util::Status::OK();
}

grpc::Status NodeServer::NodeStageVolume(grpc::ServerContext* context,
                                         const csi::v1::NodeStageVolumeRequest* req,
                                         csi::v1::NodeStageVolumeResponse*) {
  const std::string& volume_id = req->volume_id();
  const std::string& staging_path = req->staging_target_path();
  if (volume_id.empty()) return InvalidArgument("Volume ID missing in request");
  if (staging_path.empty()) return InvalidArgument("Target path missing in request");
  if (!req->has_volume_capability()) {
    return InvalidArgument("NodeStageVolume Volume Capability must be provided");
  }
  std::string bucket, prefix;
  if (util::Status s = ValidateVolumeID(volume_id, &bucket, &prefix); !s.ok()) return ToGRPCStatus(s);
  mounter::PathKind kind;
  if (grpc::Status s = CheckCallerPath(host_, "Staging target path", staging_path, &kind);
      !s.ok()) {
    return s;
  }
  util::KeyedMutex::Guard guard;
  if (grpc::Status s = Serialise(&busy_, {"staging:" + staging_path, "volume:" + volume_id},
                                 context, &guard);
      !s.ok()) {
    return s;
  }
  bool not_mount = false;
  if (util::Status s = CheckMount(host_, staging_path, &not_mount); !s.ok()) return Internal(s);
  if (!not_mount) return grpc::Status::OK;
  if (kind == mounter::PathKind::kOther) {
    return InvalidArgument(util::Sprintf("Staging target path %q is not a directory",
                                         util::Excerpt(staging_path)));
  }

  s3::Config config;
  if (grpc::Status s = StoreConfig(req->secrets(), &config); !s.ok()) return s;
  const mounter::FSMeta meta = GetMeta(bucket, prefix, AsMap(req->volume_context()));
  return MountVolume(host_, driver_->node_settings, meta, config, volume_id, staging_path,
                     DeadlineOf(context));
}

grpc::Status NodeServer::NodeUnstageVolume(grpc::ServerContext* context,
                                           const csi::v1::NodeUnstageVolumeRequest* req,
                                           csi::v1::NodeUnstageVolumeResponse*) {
  const std::string& volume_id = req->volume_id();
  const std::string& staging_path = req->staging_target_path();
  if (volume_id.empty()) return InvalidArgument("Volume ID missing in request");
  if (staging_path.empty()) return InvalidArgument("Target path missing in request");
  if (grpc::Status s = CheckVolumeID(volume_id); !s.ok()) return s;
  mounter::PathKind kind;
  if (grpc::Status s = CheckCallerPath(host_, "Staging target path", staging_path, &kind);
      !s.ok()) {
    return s;
  }
  util::KeyedMutex::Guard guard;
  if (grpc::Status s = Serialise(&busy_, {"staging:" + staging_path, "volume:" + volume_id},
                                 context, &guard);
      !s.ok()) {
    return s;
  }
  if (util::Status s =
          mounter::UnstageVolume(host_, volume_id, staging_path, DeadlineOf(context));
      !s.ok()) {
    return ToGRPCStatus(s);
  }
  V_INFOF(4, "s3: volume %s has been unmounted from stage path %v.", volume_id, staging_path);
  return grpc::Status::OK;
}

grpc::Status NodeServer::NodePublishVolume(grpc::ServerContext* context,
                                           const csi::v1::NodePublishVolumeRequest* req,
                                           csi::v1::NodePublishVolumeResponse*) {
  const std::string& volume_id = req->volume_id();
  const std::string& target_path = req->target_path();
  const std::string& staging_path = req->staging_target_path();
  if (!req->has_volume_capability()) return InvalidArgument("Volume capability missing in request");
  if (IsInlineVolume(AsMap(req->volume_context()))) return PublishInlineVolume(context, req);
  if (volume_id.empty()) return InvalidArgument("Volume ID missing in request");
  if (staging_path.empty()) return InvalidArgument("Staging Target path missing in request");
  if (target_path.empty()) return InvalidArgument("Target path missing in request");
  if (grpc::Status s = CheckVolumeID(volume_id); !s.ok()) return s;
  mounter::PathKind staging_kind, target_kind;
  if (grpc::Status s = CheckCallerPath(host_, "Staging target path", staging_path, &staging_kind);
      !s.ok()) {
    return s;
  }
  if (grpc::Status s = CheckCallerPath(host_, "Target path", target_path, &target_kind);
      !s.ok()) {
    return s;
  }
  util::KeyedMutex::Guard guard;
  if (grpc::Status s = Serialise(&busy_, {"target:" + target_path}, context, &guard); !s.ok()) {
    return s;
  }
  const std::string_view tool = mounter::ToolName(MapValue(req->volume_context(), kMounterKey));
  return BindOnTarget(context, req, staging_path, tool, target_kind);
}

grpc::Status NodeServer::BindOnTarget(grpc::ServerContext* context,
                                      const csi::v1::NodePublishVolumeRequest* req,
                                      const std::string& staging_path, std::string_view tool,
                                      mounter::PathKind target_kind) {
  const std::string& volume_id = req->volume_id();
  const std::string& target_path = req->target_path();
  if (target_kind == mounter::PathKind::kOther) {
    return InvalidArgument(
        util::Sprintf("Target path %q is not a directory", util::Excerpt(target_path)));
  }
  std::optional<util::MountInfo> staged;
  if (grpc::Status s = CheckStaged(host_, staging_path, std::string(tool), &staged); !s.ok()) {
    return s;
  }
  bool not_mount = false;
  if (util::Status s = CheckMount(host_, target_path, &not_mount); !s.ok()) return Internal(s);
  if (!not_mount) return CheckRepeatedPublish(host_, target_path, *staged, req->readonly());

  std::vector<std::string> mount_flags;
  if (req->volume_capability().has_mount()) {
    const auto& flags = req->volume_capability().mount().mount_flags();
    mount_flags.assign(flags.begin(), flags.end());
  }
  V_INFOF(4, "target %v\nreadonly %v\nvolumeId %v\nattributes %v\nmountflags %v\n", target_path,
          req->readonly(), volume_id, AsMap(req->volume_context()), mount_flags);
  V_INFOF(3, "Binding volume %v from %v to %v", volume_id, staging_path, target_path);
  if (util::Status s =
          host_->Bind(staging_path, target_path, req->readonly(), DeadlineOf(context));
      !s.ok()) {
    return ToGRPCStatus(s);
  }
  V_INFOF(4, "s3: volume %s successfully mounted to %s", volume_id, target_path);
  return grpc::Status::OK;
}

grpc::Status NodeServer::PublishInlineVolume(grpc::ServerContext* context,
                                             const csi::v1::NodePublishVolumeRequest* req) {
  const std::string& volume_id = req->volume_id();
  const std::string& target_path = req->target_path();
  if (util::Status s = CheckInlineVolumeHandle(volume_id); !s.ok()) return ToGRPCStatus(s);
  if (target_path.empty()) return InvalidArgument("Target path missing in request");
  mounter::FSMeta meta;
  if (util::Status s = InlineVolumeMeta(AsMap(req->volume_context()), &meta); !s.ok()) {
    return ToGRPCStatus(s);
  }
  mounter::PathKind target_kind;
  if (grpc::Status s = CheckCallerPath(host_, "Target path", target_path, &target_kind);
      !s.ok()) {
    return s;
  }
  const std::string staging_path =
      InlineStagingPath(driver_->inline_staging_dir, target_path);
  util::KeyedMutex::Guard guard;
  if (grpc::Status s = Serialise(&busy_, {"target:" + target_path, "volume:" + volume_id},
                                 context, &guard);
      !s.ok()) {
    return s;
  }
  bool not_mount = false;
  if (util::Status s = CheckMount(host_, staging_path, &not_mount); !s.ok()) return Internal(s);
  grpc::Status published;
  if (not_mount) {
    s3::Config config;
    published = StoreConfig(req->secrets(), &config);
    if (published.ok()) {
      published = CheckInlineBucket(stores_, config, meta.bucket_name, DeadlineOf(context));
    }
    if (published.ok()) {
      published = MountVolume(host_, driver_->node_settings, meta, config, volume_id,
                              staging_path, DeadlineOf(context));
    }
  }
  if (published.ok()) {
    published = BindOnTarget(context, req, staging_path, mounter::ToolName(meta.mounter),
                             target_kind);
  }
  // The staging serves this one target: when the target has not got it,
  // nothing may stay behind (the kubelet unpublishes only what it saw
  // published).
  if (!published.ok() && !HoldsStaging(host_, target_path, staging_path)) {
    if (util::Status s = TakeDownInlineStaging(host_, volume_id, staging_path, DeadlineOf(context));
        !s.ok()) {
      ERRORF("Inline volume %s: taking its staging %s down after a failed publish: %v", volume_id,
             staging_path, s);
    }
  }
  return published;
}

grpc::Status NodeServer::NodeUnpublishVolume(grpc::ServerContext* context,
                                             const csi::v1::NodeUnpublishVolumeRequest* req,
                                             csi::v1::NodeUnpublishVolumeResponse*) {
  const std::string& volume_id = req->volume_id();
  const std::string& target_path = req->target_path();
  if (volume_id.empty()) return InvalidArgument("Volume ID missing in request");
  if (target_path.empty()) return InvalidArgument("Target path missing in request");
  mounter::PathKind kind;
  if (grpc::Status s = CheckCallerPath(host_, "Target path", target_path, &kind); !s.ok()) {
    return s;
  }
  // A staging directory of the target's own marks an inline volume.
  const std::string inline_staging =
      InlineStagingPath(driver_->inline_staging_dir, target_path);
  mounter::PathKind staging_kind = mounter::PathKind::kMissing;
  if (util::Status s = host_->Lookup(inline_staging, &staging_kind); !s.ok() && s.sys_errno() != ENOENT) {
    return Internal(s);
  }
  const bool is_inline = staging_kind != mounter::PathKind::kMissing;
  // Either kind of id: a retried unpublish of an inline volume may find its
  // staging gone already.
  if (grpc::Status s = CheckVolumeID(volume_id);
      !s.ok() && !CheckInlineVolumeHandle(volume_id).ok()) {
    return s;
  }
  util::KeyedMutex::Guard guard;
  if (grpc::Status s = Serialise(&busy_, {"target:" + target_path, "volume:" + volume_id},
                                 context, &guard);
      !s.ok()) {
    return s;
  }

  // Unpublishing must be idempotent: after a node reboot, or when an earlier
  // call already unmounted, the kubelet retries until it hears success. A
  // target whose test fails otherwise (a dead FUSE connection behind the
  // bind) is still unmounted, and so is every mount stacked there.
  for (int round = 0;; ++round) {
    bool not_mount = false;
    util::Status test = host_->IsNotMountPoint(target_path, &not_mount);
    if ((test.ok() && not_mount) || test.sys_errno() == ENOENT) break;
    if (round == kMaxStackedMounts) {
      return Internal(util::Errorf("%s is still a mount point after %d unmounts", target_path,
                                   kMaxStackedMounts));
    }
    if (util::Status s = host_->Unmount(target_path); !s.ok()) return Internal(s);
    V_INFOF(4, "s3: volume %s has been unmounted.", volume_id);
  }
  // The target is ours to remove.
  if (util::Status s = RemoveMadeDir(host_, "Target path", target_path, "volume " + volume_id);
      !s.ok()) {
    return ToGRPCStatus(s);
  }
  if (is_inline) {
    if (util::Status s =
            TakeDownInlineStaging(host_, volume_id, inline_staging, DeadlineOf(context));
        !s.ok()) {
      return ToGRPCStatus(s);
    }
    V_INFOF(4, "s3: inline volume %s has been unmounted from %v.", volume_id, inline_staging);
  }
  return grpc::Status::OK;
}

grpc::Status NodeServer::NodeGetCapabilities(grpc::ServerContext*,
                                             const csi::v1::NodeGetCapabilitiesRequest*,
                                             csi::v1::NodeGetCapabilitiesResponse* resp) {
  // This capability makes the orchestrator call NodeStageVolume before publishing and
  // NodeUnstageVolume afterwards. Without it, publish requests would come with no staging path,
  // which NodePublishVolume refuses.
  resp->add_capabilities()->mutable_rpc()->set_type(
      csi::v1::NodeServiceCapability::RPC::STAGE_UNSTAGE_VOLUME);
  return grpc::Status::OK;
}

grpc::Status NodeServer::NodeGetInfo(grpc::ServerContext*, const csi::v1::NodeGetInfoRequest*,
                                     csi::v1::NodeGetInfoResponse* resp) {
  V_INFOF(5, "Using default NodeGetInfo");
  resp->set_node_id(driver_->node_id);
  return grpc::Status::OK;
}

grpc::Status NodeServer::NodeExpandVolume(grpc::ServerContext*,
                                          const csi::v1::NodeExpandVolumeRequest*,
                                          csi::v1::NodeExpandVolumeResponse*) {
  // Neither expansion nor volume statistics is among the capabilities announced above, so a caller
  // that follows them does not get here.
  return grpc::Status(grpc::StatusCode::UNIMPLEMENTED, "NodeExpandVolume is not implemented");
}

grpc::Status NodeServer::NodeGetVolumeStats(grpc::ServerContext*,
                                            const csi::v1::NodeGetVolumeStatsRequest*,
                                            csi::v1::NodeGetVolumeStatsResponse*) {
  return grpc::Status(grpc::StatusCode::UNIMPLEMENTED, "");
}

}  // namespace driver
