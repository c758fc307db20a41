#include "pkg/quillfs/mount_metrics.h"

#include <ctime>

#include "pkg/quillfs/block_cache.h"
#include "pkg/s3/object_api.h"
#include "pkg/util/format.h"

namespace quillfs {
namespace {

constexpr const char* kFuseOpNames[] = {
    "lookup", "forget", "getattr",  "setattr", "open",    "create",
    "read",    "write",  "flush",  "fsync",    "release", "mkdir",   "symlink",
    "readlink", "unlink", "rmdir", "rename",   "opendir", "readdir", "readdirplus",
    "releasedir", "fsyncdir", "statfs", "setxattr", "getxattr", "listxattr", "removexattr",
    "link", "mknod",
};
static_assert(std::size(kFuseOpNames) == static_cast<size_t>(FuseOp::kCount));

constexpr const char* kStoreMethodNames[] = {
    "check_bucket", "head",         "get",         "put",           "copy",         "replace_metadata",
    "delete",       "list",         "start_upload", "upload_part",  "finish_upload", "abort_upload",
};
static_assert(std::size(kStoreMethodNames) == static_cast<size_t>(StoreMethod::kCount));

double Seconds(MountMetrics::Duration took) {
  return std::chrono::duration<double>(took).count();
}

}  // namespace

std::string_view StoreOutcome(const util::Status& status) {
  if (status.ok()) return "ok";
  if (status.code() == util::Code::kNotFound || s3::IsNotFound(status)) return "not_found";
  int http = s3::HttpStatus(status);
  if (http >= 400 && http < 500) return "client_error";
  if (http >= 500) return "server_error";
  return http == 0 && !status.has_code() ? "network_error" : "other";
}

MountMetrics& MountMetrics::Get() {
  static MountMetrics* metrics = new MountMetrics;
  return *metrics;
}

MountMetrics::MountMetrics()
    : read_bytes(registry_.AddCounter("quillfs_read_bytes_total",
                                      "Bytes read through the mount.")->With()),
      written_bytes(registry_.AddCounter("quillfs_written_bytes_total",
                                         "Bytes written through the mount.")->With()),
      store_retries(registry_.AddCounter("quillfs_store_retries_total",
                                         "Store requests sent again after a transient "
                                         "failure.")->With()),
      waiting_files(registry_.AddGauge("quillfs_upload_waiting_files",
                                       "Files holding written data that the store does not "
                                       "have yet.")->With()),
      waiting_bytes(registry_.AddGauge("quillfs_upload_waiting_bytes",
                                       "Written bytes that the store does not have yet.")->With()),
      uploads_failed(registry_.AddCounter("quillfs_uploads_failed_total",
                                          "Uploads of a file that failed (its close or fsync "
                                          "reported an error).")->With()),
      uploads_aborted(registry_.AddCounter("quillfs_uploads_aborted_total",
                                           "Multipart uploads given up and aborted.")->With()),
      readahead_bytes(registry_.AddCounter("quillfs_readahead_bytes_total",
                                           "Bytes requested from the store ahead of a reader "
                                           "reading in order.")->With()),
      readahead_resets(registry_.AddCounter("quillfs_readahead_resets_total",
                                            "Reads away from where a file was read in order, "
                                            "which drop its read-ahead.")->With()) {
  auto* fuse_seconds = registry_.AddHistogram(
      "quillfs_fuse_operation_seconds",
      "Time to answer a FUSE operation, by operation (its _count counts the operations).",
      {"operation"}, metrics::LatencyBuckets());
  auto* fuse_errors = registry_.AddCounter(
      "quillfs_fuse_errors_total", "FUSE operations answered with an error, by operation.",
      {"operation"});
  for (int op = 0; op < static_cast<int>(FuseOp::kCount); ++op) {
    fuse_seconds_[op].Bind(fuse_seconds, {kFuseOpNames[op]});
    fuse_errors_[op].Bind(fuse_errors, {kFuseOpNames[op]});
  }
  store_requests_ = registry_.AddCounter(
      "quillfs_store_requests_total",
      "Requests to the object store by method and outcome, each counted once whatever its "
      "retries.",
      {"method", "status"});
  auto* store_seconds = registry_.AddHistogram(
      "quillfs_store_request_seconds", "Time of a store request with its retries, by method.",
      {"method"}, metrics::LatencyBuckets());
  for (int method = 0; method < static_cast<int>(StoreMethod::kCount); ++method) {
    store_seconds_[method].Bind(store_seconds, {kStoreMethodNames[method]});
  }
  registry_.AddGauge("quillfs_start_time_seconds",
                     "When this quillfs process started, in seconds since the epoch: its "
                     "counters count from then.")
      ->With()
      ->Set(static_cast<int64_t>(std::time(nullptr)));
  mount_info_ = registry_.AddGauge("quillfs_mount_info",
                                   "The bucket and prefix this process serves; always 1.",
                                   {"bucket", "prefix"});
}

void MountMetrics::SetMount(const std::string& bucket, const std::string& prefix) {
  mount_info_->With({bucket, prefix})->Set(1);
}

void MountMetrics::WatchCache(BlockCache* cache) {
  using Field = uint64_t BlockCache::Stats::*;
  struct Series {
    const char* name;
    const char* help;
    bool counter;
    Field field;
  };
  static constexpr Series kSeries[] = {
      {"quillfs_cache_hits_total", "Reads answered from the node cache, in blocks or parts.",
       true, &BlockCache::Stats::hits},
      {"quillfs_cache_misses_total", "Blocks asked of the node cache that it did not hold.", true,
       &BlockCache::Stats::misses},
      {"quillfs_cache_stored_total", "Blocks this mount wrote into the node cache.", true,
       &BlockCache::Stats::stored},
      {"quillfs_cache_evictions_total",
       "Blocks dropped from the node cache to make room for this mount's.", true,
       &BlockCache::Stats::evictions},
      {"quillfs_cache_dropped_total",
       "Blocks of the node cache that failed their checks and were dropped.", true,
       &BlockCache::Stats::dropped},
      {"quillfs_cache_held_bytes",
       "Bytes the node cache holds, for all mounts that share its directory.", false,
       &BlockCache::Stats::bytes_held},
      {"quillfs_cache_capacity_bytes", "Bytes the node cache may hold.", false,
       &BlockCache::Stats::capacity},
  };
  for (const Series& series : kSeries) {
    auto read = [cache, field = series.field](const metrics::Emit& emit) {
      emit({}, static_cast<double>(cache->stats().*field));
    };
    if (series.counter) {
      registry_.AddCounterCallback(series.name, series.help, {}, read);
    } else {
      registry_.AddGaugeCallback(series.name, series.help, {}, read);
    }
  }
  registry_.AddGaugeCallback("quillfs_cache_off",
                             "1 once the node cache turned itself off after a disk failure.", {},
                             [cache](const metrics::Emit& emit) { emit({}, cache->stats().off); });
}

void MountMetrics::FuseOperation(FuseOp op, Duration took, bool failed) {
  fuse_seconds_[static_cast<int>(op)].Get()->Observe(Seconds(took));
  if (failed) fuse_errors_[static_cast<int>(op)].Get()->Add();
}

void MountMetrics::StoreRequest(StoreMethod method, const util::Status& status, Duration took) {
  store_seconds_[static_cast<int>(method)].Get()->Observe(Seconds(took));
  store_requests_->With({kStoreMethodNames[static_cast<int>(method)], std::string(StoreOutcome(status))})
      ->Add();
}

std::string MetricsSocketName(const std::string& mountpoint) {
  // FNV-1a: stable across builds, unlike std::hash.
  uint64_t hash = 14695981039346656037ull;
  for (unsigned char c : mountpoint) {
    hash ^= c;
    hash *= 1099511628211ull;
  }
  return util::Sprintf("%016x.sock", hash);
}

}  // namespace quillfs
