#include "pkg/driver/nodeserver.h"

#include <cerrno>
#include <map>
#include <memory>
#include <vector>

#include "pkg/driver/utils.h"
#include "pkg/driver/volume_context.h"
#include "pkg/driver/volume_id.h"
#include "pkg/mounter/mounter.h"
#include "pkg/mounter/quillfs.h"
#include "pkg/mounter/systemd.h"
#include "pkg/s3/client.h"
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
  return grpc::Status(grpc::StatusCode::INTERNAL, status.message());
}

// Runs the host's mount with `args`; its standard error goes to ours.
util::Status RunMount(const std::vector<std::string>& args, std::string* output) {
  return util::RunCommand("mount", args, {}, output);
}

// Bind-mounts `source` onto `target`, read-only when `readonly`. The
// read-only bind is made in two steps: a bind mount given "ro" in one step
// loses nosuid and nodev, a remount of the bind keeps them. When the
// remount fails, the writable bind is taken down again: left in place, the
// next publish would find a mount point and answer success.
util::Status BindMount(const std::string& source, const std::string& target, bool readonly) {
  auto failure = [&](const std::string& output) {
    return util::Errorf("Error running mount --bind %v %v: %s", source, target, output);
  };
  std::string output;
  if (!RunMount({"--bind", source, target}, &output).ok()) return failure(output);
  if (!readonly) return util::Status::OK();
  if (!RunMount({"-o", "remount,bind,ro", target}, &output).ok()) {
    if (util::Status s = mounter::Unmount(target); !s.ok()) {
      ERRORF("Could not undo the writable bind of %s: %s", target, s);
    }
    return failure(output);
  }
  return util::Status::OK();
}

std::map<std::string, std::string> AsMap(const google::protobuf::Map<std::string, std::string>& m) {
  return std::map<std::string, std::string>(m.begin(), m.end());
}

}  // namespace

NodeServer* NewNodeServer(driver* d) {
  // A plugin killed during a staging left that staging's credentials.
  mounter::RemoveStaleCredentialFiles(mounter::kPluginDirInside);
  return new NodeServer(d);
}

util::Status checkMount(const std::string& path, bool* notMnt) {
  util::Status s = util::MountUtil().IsLikelyNotMountPoint(path, notMnt);
  if (s.ok()) return s;
  *notMnt = false;
  if (s.sys_errno() != ENOENT) return s;
  if (util::Status made = util::MkdirAll(path, kCreatedPathMode); !made.ok()) return made;
  *notMnt = true;
  return util::Status::OK();
}

grpc::Status NodeServer::NodeStageVolume(grpc::ServerContext*,
                                         const csi::v1::NodeStageVolumeRequest* req,
                                         csi::v1::NodeStageVolumeResponse*) {
  const std::string& volumeID = req->volume_id();
  const std::string& stagingTargetPath = req->staging_target_path();
  std::string bucket, prefix;
  volumeIDToBucketPrefix(volumeID, &bucket, &prefix);
  if (volumeID.empty()) return InvalidArgument("Volume ID missing in request");
  if (stagingTargetPath.empty()) return InvalidArgument("Target path missing in request");
  if (!req->has_volume_capability()) {
    return InvalidArgument("NodeStageVolume Volume Capability must be provided");
  }

  bool notMnt = false;
  if (util::Status s = checkMount(stagingTargetPath, &notMnt); !s.ok()) return Internal(s);
  if (!notMnt) return grpc::Status::OK;

  std::unique_ptr<s3::s3Client> client;
  if (util::Status s = s3::NewClientFromSecret(AsMap(req->secrets()), &client); !s.ok()) {
    return ToGRPCStatus(util::Errorf("failed to initialize S3 client: %s", s));
  }
  s3::FSMeta meta = getMeta(bucket, prefix, AsMap(req->volume_context()));
  std::unique_ptr<mounter::Mounter> fuse;
  if (util::Status s = mounter::New(meta, client->config(), &fuse); !s.ok()) {
    return ToGRPCStatus(s);
  }
  return ToGRPCStatus(fuse->Mount(stagingTargetPath, volumeID));
}

grpc::Status NodeServer::NodeUnstageVolume(grpc::ServerContext*,
                                           const csi::v1::NodeUnstageVolumeRequest* req,
                                           csi::v1::NodeUnstageVolumeResponse*) {
  const std::string& volumeID = req->volume_id();
  const std::string& stagingTargetPath = req->staging_target_path();
  if (volumeID.empty()) return InvalidArgument("Volume ID missing in request");
  if (stagingTargetPath.empty()) return InvalidArgument("Target path missing in request");

  std::optional<util::Process> process;
  if (util::Status s = mounter::FindFuseMountProcess(stagingTargetPath, &process); !s.ok()) {
    return ToGRPCStatus(s);
  }
  if (process) {
    (void)mounter::FuseUnmount(stagingTargetPath);
  } else {
    bool exists = false;
    util::Status s = mounter::SystemdUnmount(volumeID, &exists);
    if (exists && !s.ok()) return ToGRPCStatus(s);
    // systemd could not be asked: the tool may run as our child after all.
    if (!exists) (void)mounter::FuseUnmount(stagingTargetPath);
  }
  V_INFOF(4, "s3: volume %s has been unmounted from stage path %v.", volumeID, stagingTargetPath);
  return grpc::Status::OK;
}

grpc::Status NodeServer::NodePublishVolume(grpc::ServerContext*,
                                           const csi::v1::NodePublishVolumeRequest* req,
                                           csi::v1::NodePublishVolumeResponse*) {
  const std::string& volumeID = req->volume_id();
  const std::string& targetPath = req->target_path();
  const std::string& stagingTargetPath = req->staging_target_path();
  if (!req->has_volume_capability()) return InvalidArgument("Volume capability missing in request");
  if (volumeID.empty()) return InvalidArgument("Volume ID missing in request");
  if (stagingTargetPath.empty()) return InvalidArgument("Staging Target path missing in request");
  if (targetPath.empty()) return InvalidArgument("Target path missing in request");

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
  if (util::Status s = BindMount(stagingTargetPath, targetPath, req->readonly()); !s.ok()) {
    return ToGRPCStatus(s);
  }
  V_INFOF(4, "s3: volume %s successfully mounted to %s", volumeID, targetPath);
  return grpc::Status::OK;
}

grpc::Status NodeServer::NodeUnpublishVolume(grpc::ServerContext*,
                                             const csi::v1::NodeUnpublishVolumeRequest* req,
                                             csi::v1::NodeUnpublishVolumeResponse*) {
  const std::string& volumeID = req->volume_id();
  const std::string& targetPath = req->target_path();
  if (volumeID.empty()) return InvalidArgument("Volume ID missing in request");
  if (targetPath.empty()) return InvalidArgument("Target path missing in request");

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
  resp->set_node_id(Driver->nodeID);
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
