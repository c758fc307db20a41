#include "pkg/driver/nodeserver.h"

#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <map>
#include <memory>
#include <vector>

#include "pkg/driver/grpc_status.h"
#include "pkg/driver/volume_context.h"
#include "pkg/driver/volume_id.h"
#include "pkg/mounter/mounter.h"
#include "pkg/mounter/quillfs.h"
#include "pkg/s3/client.h"
#include "pkg/s3/config.h"
#include "pkg/util/exec.h"
#include "pkg/util/format.h"
#include "pkg/util/log.h"
#include "pkg/util/mount.h"
#include "pkg/util/path.h"

namespace driver {
namespace {

constexpr unsigned kCreatedPathMode = 0750;

grpc::Status InvalidArgument(const char* message) {
  return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, message);
}

grpc::Status Internal(const util::Status& status) {
  return ToGRPCStatus(util::Status::WithCode(util::Code::kInternal, status.message()));
}

// A path the caller names must be absolute, and its final component must
// not be a symbolic link: a mount on it would land on the link's
// destination and hide what is there.
grpc::Status CheckCallerPath(const char* what, const std::string& path) {
  if (path.front() != '/') {
    return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT,
                        util::Sprintf("%s %q is not an absolute path", what, util::Excerpt(path)));
  }
  struct stat st;
  if (lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
    return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT,
                        util::Sprintf("%s %q is a symbolic link", what, util::Excerpt(path)));
  }
  return grpc::Status::OK;
}

// Takes `names` for the call, waiting for other calls on them at most
// until the call's deadline.
grpc::Status Serialise(util::KeyedMutex* busy, const std::vector<std::string>& names,
                       const grpc::ServerContext* context, util::KeyedMutex::Guard* guard) {
  if (busy->LockUntil(names, DeadlineOf(context), guard)) return grpc::Status::OK;
  return grpc::Status(grpc::StatusCode::ABORTED,
                      "another operation on this volume or path is still in progress");
}

// Runs the host's mount with `args` until `deadline`; its standard error
// goes to ours.
util::Status RunMount(const std::vector<std::string>& args, util::Deadline deadline,
                      std::string* output) {
  return util::RunCommandUntil("mount", args, {}, deadline, output);
}

// Bind-mounts `source` onto `target`, read-only when `readonly`. The
// read-only bind is made in two steps: a bind mount given "ro" in one step
// loses nosuid and nodev, a remount of the bind keeps them. When the
// remount fails, the writable bind is taken down again: left in place, the
// next publish would find a mount point and answer success.
util::Status BindMount(const std::string& source, const std::string& target, bool readonly,
                       util::Deadline deadline) {
  auto failure = [&](const std::string& output) {
    return util::Errorf("Error running mount --bind %v %v: %s", source, target, output);
  };
  std::string output;
  if (!RunMount({"--bind", source, target}, deadline, &output).ok()) return failure(output);
  if (!readonly) return util::Status::OK();
  if (!RunMount({"-o", "remount,bind,ro", target}, deadline, &output).ok()) {
    if (util::Status s = mounter::Unmount(target); !s.ok()) {
      ERRORF("Could not undo the writable bind of %s: %s", target, s);
    }
    return failure(output);
  }
  return util::Status::OK();
}

// The start of a call on a staging path: the path is checked, and the
// call waits for other calls on the path or the volume.
grpc::Status BeginStagingCall(util::KeyedMutex* busy, const std::string& volumeID,
                              const std::string& path, const grpc::ServerContext* context,
                              util::KeyedMutex::Guard* guard) {
  if (grpc::Status s = CheckCallerPath("Staging target path", path); !s.ok()) return s;
  return Serialise(busy, {"staging:" + path, "volume:" + volumeID}, context, guard);
}

// The same for a call on a target path.
grpc::Status BeginTargetCall(util::KeyedMutex* busy, const std::string& path,
                             const grpc::ServerContext* context, util::KeyedMutex::Guard* guard) {
  if (grpc::Status s = CheckCallerPath("Target path", path); !s.ok()) return s;
  return Serialise(busy, {"target:" + path}, context, guard);
}

std::map<std::string, std::string> AsMap(const google::protobuf::Map<std::string, std::string>& m) {
  return std::map<std::string, std::string>(m.begin(), m.end());
}

}  // namespace

NodeServer* NewNodeServer(const Driver* d) {
  // A plugin killed during a staging left that staging's credentials.
  mounter::RemoveStaleCredentialFiles(mounter::kPluginDirInside);
  return new NodeServer(d);
}

util::Status checkMount(const std::string& path, bool* notMnt) {
  util::Status s = util::MountUtil().IsLikelyNotMountPoint(path, notMnt);
  if (util::IsCorruptedMount(s)) {
    WARNINGF("%s is a dead mount, unmounting it to mount it anew", path);
    if (util::Status unmounted = mounter::Unmount(path); !unmounted.ok()) {
      *notMnt = false;
      return unmounted;
    }
    s = util::MountUtil().IsLikelyNotMountPoint(path, notMnt);
  }
  if (s.ok()) return s;
  *notMnt = false;
  if (s.sys_errno() != ENOENT) return s;
  if (util::Status made = util::MkdirAll(path, kCreatedPathMode); !made.ok()) return made;
  *notMnt = true;
  return util::Status::OK();
}

grpc::Status NodeServer::NodeStageVolume(grpc::ServerContext* context,
                                         const csi::v1::NodeStageVolumeRequest* req,
                                         csi::v1::NodeStageVolumeResponse*) {
  const std::string& volumeID = req->volume_id();
  const std::string& stagingTargetPath = req->staging_target_path();
  std::string bucket, prefix;
  VolumeIDToBucketPrefix(volumeID, &bucket, &prefix);
  if (volumeID.empty()) return InvalidArgument("Volume ID missing in request");
  if (stagingTargetPath.empty()) return InvalidArgument("Target path missing in request");
  if (!req->has_volume_capability()) {
    return InvalidArgument("NodeStageVolume Volume Capability must be provided");
  }
  util::KeyedMutex::Guard guard;
  if (grpc::Status s = BeginStagingCall(&busy_, volumeID, stagingTargetPath, context, &guard);
      !s.ok()) {
    return s;
  }
  bool notMnt = false;
  if (util::Status s = checkMount(stagingTargetPath, &notMnt); !s.ok()) return Internal(s);
  if (!notMnt) return grpc::Status::OK;
  struct stat st;
  if (stat(stagingTargetPath.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) {
    return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT,
                        util::Sprintf("Staging target path %q is not a directory",
                                      util::Excerpt(stagingTargetPath)));
  }

  s3::Config config;
  if (util::Status s = s3::ConfigFromSecrets(AsMap(req->secrets()), &config); !s.ok()) {
    return ToGRPCStatus(util::Status::WithCode(s.code(), util::Sprintf("failed to initialize S3 client: %s", s)));
  }
  s3::FSMeta meta = GetMeta(bucket, prefix, AsMap(req->volume_context()));
  std::unique_ptr<mounter::Mounter> fuse;
  if (util::Status s = mounter::New(meta, config, &fuse); !s.ok()) return ToGRPCStatus(s);
  return ToGRPCStatus(fuse->Mount(stagingTargetPath, volumeID, DeadlineOf(context)));
}

grpc::Status NodeServer::NodeUnstageVolume(grpc::ServerContext* context,
                                           const csi::v1::NodeUnstageVolumeRequest* req,
                                           csi::v1::NodeUnstageVolumeResponse*) {
  const std::string& volumeID = req->volume_id();
  const std::string& stagingTargetPath = req->staging_target_path();
  if (volumeID.empty()) return InvalidArgument("Volume ID missing in request");
  if (stagingTargetPath.empty()) return InvalidArgument("Target path missing in request");
  util::KeyedMutex::Guard guard;
  if (grpc::Status s = BeginStagingCall(&busy_, volumeID, stagingTargetPath, context, &guard);
      !s.ok()) {
    return s;
  }
  if (util::Status s = mounter::UnstageVolume(volumeID, stagingTargetPath, DeadlineOf(context));
      !s.ok()) {
    return ToGRPCStatus(s);
  }
  V_INFOF(4, "s3: volume %s has been unmounted from stage path %v.", volumeID, stagingTargetPath);
  return grpc::Status::OK;
}

grpc::Status NodeServer::NodePublishVolume(grpc::ServerContext* context,
                                           const csi::v1::NodePublishVolumeRequest* req,
                                           csi::v1::NodePublishVolumeResponse*) {
  const std::string& volumeID = req->volume_id();
  const std::string& targetPath = req->target_path();
  const std::string& stagingTargetPath = req->staging_target_path();
  if (!req->has_volume_capability()) return InvalidArgument("Volume capability missing in request");
  if (volumeID.empty()) return InvalidArgument("Volume ID missing in request");
  if (stagingTargetPath.empty()) return InvalidArgument("Staging Target path missing in request");
  if (targetPath.empty()) return InvalidArgument("Target path missing in request");
  if (grpc::Status s = CheckCallerPath("Staging target path", stagingTargetPath); !s.ok()) return s;
  util::KeyedMutex::Guard guard;
  if (grpc::Status s = BeginTargetCall(&busy_, targetPath, context, &guard); !s.ok()) return s;
  bool notMnt = false;
  if (util::Status s = checkMount(targetPath, &notMnt); !s.ok()) return Internal(s);
  if (!notMnt) return grpc::Status::OK;

  std::vector<std::string> mountFlags;
  if (req->volume_capability().has_mount()) {
    const auto& flags = req->volume_capability().mount().mount_flags();
    mountFlags.assign(flags.begin(), flags.end());
  }
  V_INFOF(4, "target %v\nreadonly %v\nvolumeId %v\nattributes %v\nmountflags %v\n", targetPath,
          req->readonly(), volumeID, AsMap(req->volume_context()), mountFlags);
  V_INFOF(3, "Binding volume %v from %v to %v", volumeID, stagingTargetPath, targetPath);
  // A bind of a dead FUSE mount would give the pod a volume that answers
  // every access with ENOTCONN; only a new staging can mend it.
  bool stagingNotMnt = false;
  util::Status staged = util::MountUtil().IsLikelyNotMountPoint(stagingTargetPath, &stagingNotMnt);
  if (util::IsCorruptedMount(staged)) {
    return grpc::Status(grpc::StatusCode::FAILED_PRECONDITION,
                        util::Sprintf("Staging target path %q is a dead mount: its FUSE server has "
                                      "ended, and the volume must be staged again",
                                      util::Excerpt(stagingTargetPath)));
  }
  if (util::Status s = BindMount(stagingTargetPath, targetPath, req->readonly(), DeadlineOf(context)); !s.ok()) {
    return ToGRPCStatus(s);
  }
  V_INFOF(4, "s3: volume %s successfully mounted to %s", volumeID, targetPath);
  return grpc::Status::OK;
}

grpc::Status NodeServer::NodeUnpublishVolume(grpc::ServerContext* context,
                                             const csi::v1::NodeUnpublishVolumeRequest* req,
                                             csi::v1::NodeUnpublishVolumeResponse*) {
  const std::string& volumeID = req->volume_id();
  const std::string& targetPath = req->target_path();
  if (volumeID.empty()) return InvalidArgument("Volume ID missing in request");
  if (targetPath.empty()) return InvalidArgument("Target path missing in request");
  util::KeyedMutex::Guard guard;
  if (grpc::Status s = BeginTargetCall(&busy_, targetPath, context, &guard); !s.ok()) return s;

  // Unpublishing must be idempotent: after a node reboot, or when an earlier
  // call already unmounted, the kubelet retries until it hears success. A
  // target whose test fails otherwise (a dead FUSE connection behind the
  // bind) is still unmounted.
  bool notMnt = false;
  util::Status test = util::MountUtil().IsNotMountPoint(targetPath, &notMnt);
  if ((test.ok() && notMnt) || test.sys_errno() == ENOENT) {
    V_INFOF(4, "s3: target %s of volume %s is not mounted, nothing to unmount", targetPath,
            volumeID);
    return grpc::Status::OK;
  }
  if (util::Status s = mounter::Unmount(targetPath); !s.ok()) return Internal(s);
  V_INFOF(4, "s3: volume %s has been unmounted.", volumeID);
  return grpc::Status::OK;
}

grpc::Status NodeServer::NodeGetCapabilities(grpc::ServerContext*,
                                             const csi::v1::NodeGetCapabilitiesRequest*,
                                             csi::v1::NodeGetCapabilitiesResponse* resp) {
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
  return grpc::Status(grpc::StatusCode::UNIMPLEMENTED, "NodeExpandVolume is not implemented");
}

grpc::Status NodeServer::NodeGetVolumeStats(grpc::ServerContext*,
                                            const csi::v1::NodeGetVolumeStatsRequest*,
                                            csi::v1::NodeGetVolumeStatsResponse*) {
  return grpc::Status(grpc::StatusCode::UNIMPLEMENTED, "");
}

}  // namespace driver
