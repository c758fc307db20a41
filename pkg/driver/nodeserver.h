// The CSI Node service: stages a volume by mounting its bucket or prefix
// through a FUSE tool on the staging path, publishes it by bind-mounting the
// staging path onto each pod's target path, and takes both down again.
//
// The service keeps no state between calls: each call reads what it needs
// from its request, the mount table, the process list and systemd. The
// handlers validate the request and call the mounter module. Calls on one
// staging path or one volume (stage, unstage), and on one target path
// (publish, unpublish), run one at a time: a retried stage waits for the
// first and then finds its mount. Inline volumes (inline_volume.h) are
// staged by NodePublishVolume itself on a directory of the plugin's and
// taken down by NodeUnpublishVolume. Paths from the caller must be absolute
// and are never followed through a final symbolic link. A path that holds
// a dead FUSE mount (its tool ended) is unmounted and mounted anew.
#ifndef DRIVER_NODESERVER_H_
#define DRIVER_NODESERVER_H_

#include <string>

#include "pkg/driver/driver.h"
#include "pkg/mounter/host.h"
#include "pkg/s3/volume_store.h"
#include "pkg/util/keyed_mutex.h"
#include "pkg/util/status.h"
#include "proto/csi/v1/csi.grpc.pb.h"

namespace driver {

class NodeServer : public csi::v1::Node::Service {
 public:
  // `driver`, `host` and `stores` are not owned. `stores` opens the store
  // of an inline volume's Secret, to check it before a tool mounts it.
  NodeServer(const Driver* driver, mounter::Host* host, s3::VolumeStoreFactory* stores)
      : driver_(driver), host_(host), stores_(stores) {}

  grpc::Status NodeStageVolume(grpc::ServerContext* context,
                               const csi::v1::NodeStageVolumeRequest* req,
                               csi::v1::NodeStageVolumeResponse* resp) override;
  grpc::Status NodeUnstageVolume(grpc::ServerContext* context,
                                 const csi::v1::NodeUnstageVolumeRequest* req,
                                 csi::v1::NodeUnstageVolumeResponse* resp) override;
  grpc::Status NodePublishVolume(grpc::ServerContext* context,
                                 const csi::v1::NodePublishVolumeRequest* req,
                                 csi::v1::NodePublishVolumeResponse* resp) override;
  grpc::Status NodeUnpublishVolume(grpc::ServerContext* context,
                                   const csi::v1::NodeUnpublishVolumeRequest* req,
                                   csi::v1::NodeUnpublishVolumeResponse* resp) override;
  grpc::Status NodeGetCapabilities(grpc::ServerContext* context,
                                   const csi::v1::NodeGetCapabilitiesRequest* req,
                                   csi::v1::NodeGetCapabilitiesResponse* resp) override;
  grpc::Status NodeGetInfo(grpc::ServerContext* context, const csi::v1::NodeGetInfoRequest* req,
                           csi::v1::NodeGetInfoResponse* resp) override;
  grpc::Status NodeExpandVolume(grpc::ServerContext* context,
                                const csi::v1::NodeExpandVolumeRequest* req,
                                csi::v1::NodeExpandVolumeResponse* resp) override;
  grpc::Status NodeGetVolumeStats(grpc::ServerContext* context,
                                  const csi::v1::NodeGetVolumeStatsRequest* req,
                                  csi::v1::NodeGetVolumeStatsResponse* resp) override;

 private:
  // NodePublishVolume of an inline volume: stages it on its private
  // staging directory, then binds that onto the target.
  grpc::Status PublishInlineVolume(grpc::ServerContext* context,
                                   const csi::v1::NodePublishVolumeRequest* req);
  // Binds `staging_path`, a live mount of `tool`, onto the request's
  // target, whose lock the caller holds.
  grpc::Status BindOnTarget(grpc::ServerContext* context,
                            const csi::v1::NodePublishVolumeRequest* req,
                            const std::string& staging_path, std::string_view tool,
                            mounter::PathKind target_kind);

  const Driver* const driver_;
  mounter::Host* const host_;
  s3::VolumeStoreFactory* const stores_;
  util::KeyedMutex busy_;  // names: "staging:PATH", "volume:ID", "target:PATH"
};

// Removes what a killed plugin left behind and makes the service, on the
// real machine.
NodeServer* NewNodeServer(const Driver* driver);

// Whether `path` is likely not a mount point (the quick test: the devices of
// the path and of its parent are equal). A missing path is created with its
// parents, mode 0750, and counts as not mounted. A dead mount on the path
// (util::IsCorruptedMount) is unmounted and the test made again. Other test
// failures are answered with *not_mount false.
util::Status CheckMount(mounter::Host* host, const std::string& path, bool* not_mount);

}  // namespace driver

#endif  // DRIVER_NODESERVER_H_
