// MountMetrics: what one quillfs process counts about its mount, for
// operators (docs/metrics.md lists every series). One per process (Get):
// the FUSE loop, the store, the file buffers, the readers and the cache all
// count into it without being handed it, and a quillfs process serves one
// mount.
//
// Each series is looked up once, here; the hot paths only add to a sharded
// counter or histogram (pkg/metrics/metrics.h).
#ifndef QUILLFS_MOUNT_METRICS_H_
#define QUILLFS_MOUNT_METRICS_H_

#include <chrono>
#include <string>

#include "pkg/metrics/metrics.h"
#include "pkg/util/status.h"

namespace quillfs {

class BlockCache;

// The FUSE operations we serve, as the "operation" label names them.
enum class FuseOp {
  kLookup, kForget, kGetAttr, kSetAttr, kOpen, kCreate, kRead, kWrite, kFlush, kFsync,
  kRelease, kMkdir, kSymlink, kReadLink, kUnlink, kRmdir, kRename, kOpenDir, kReadDir,
  kReadDirPlus, kReleaseDir, kFsyncDir, kStatFs, kSetXattr, kGetXattr, kListXattr, kRemoveXattr,
  kLink, kMknod,
  kCount
};

// The Store methods, as the "method" label names them.
enum class StoreMethod {
  kCheckBucket, kHead, kGet, kPut, kCopy, kReplaceMetadata, kDelete, kList, kStartUpload,
  kUploadPart, kFinishUpload, kAbortUpload,
  kCount
};

// The class of a store request's outcome, the "status" label: ok,
// not_found, client_error (another 4xx), server_error (5xx), network_error
// (no answer), other (an error that is none of these).
std::string_view StoreOutcome(const util::Status& status);

class MountMetrics {
  // First: the series below are made in it.
  metrics::Registry registry_;

 public:
  static MountMetrics& Get();

  metrics::Registry& registry() { return registry_; }
  // Sets the mount's identity series (quillfs_mount_info).
  void SetMount(const std::string& bucket, const std::string& prefix);
  // Serves the counters and sizes of the mount's node cache, which must
  // outlive the process's scrapes (it lives until the process ends).
  void WatchCache(BlockCache* cache);

  using Duration = std::chrono::steady_clock::duration;
  void FuseOperation(FuseOp op, Duration took, bool failed);
  void StoreRequest(StoreMethod method, const util::Status& status, Duration took);

  metrics::Counter* const read_bytes;
  metrics::Counter* const written_bytes;
  metrics::Counter* const store_retries;
  // Written data the store does not have yet.
  metrics::Gauge* const waiting_files;
  metrics::Gauge* const waiting_bytes;
  metrics::Counter* const uploads_failed;
  metrics::Counter* const uploads_aborted;
  metrics::Counter* const readahead_bytes;
  metrics::Counter* const readahead_resets;

 private:
  MountMetrics();

  metrics::LazySeries<metrics::Histogram> fuse_seconds_[static_cast<int>(FuseOp::kCount)];
  metrics::LazySeries<metrics::Counter> fuse_errors_[static_cast<int>(FuseOp::kCount)];
  metrics::LazySeries<metrics::Histogram> store_seconds_[static_cast<int>(StoreMethod::kCount)];
  metrics::Family<metrics::Counter>* store_requests_;
  metrics::Family<metrics::Gauge>* mount_info_;
};

// The name of the metrics socket of the mount on `mountpoint` in the
// directory the plugin gives (--metrics-dir): short enough for any socket
// path, and the same for every process serving that mount point, so that
// a restarted one replaces what a dead one left.
std::string MetricsSocketName(const std::string& mountpoint);

}  // namespace quillfs

#endif  // QUILLFS_MOUNT_METRICS_H_
