// The command line of quillfs:
//   quillfs [options] BUCKET:PREFIX MOUNTPOINT
// Options use Go's flag syntax (-name value, --name=value, ...); "-o" may be
// repeated and takes comma-separated FUSE mount options. Every option is
// described by Usage() (quillfs --help) and docs/quillfs.md.
#ifndef QUILLFS_OPTIONS_H_
#define QUILLFS_OPTIONS_H_

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/util/status.h"

namespace quillfs {

struct Options {
  // Where the objects live.
  std::string endpoint = "https://s3.amazonaws.com";
  // The endpoint host's IP address as resolved elsewhere (the plugin's
  // cluster DNS), used only when its name does not resolve here.
  std::string endpoint_address;
  std::string region;
  std::string bucket;
  std::string prefix;  // without leading or trailing "/"; empty: whole bucket
  std::string mountpoint;
  // Credentials come from the environment, never from the command line.
  std::string access_key_id;
  std::string secret_access_key;

  // Process.
  bool foreground = false;
  std::string log_file;  // empty: standard error
  std::optional<uid_t> setuid;
  std::optional<gid_t> setgid;

  // FUSE mount options that pass to the kernel, already checked
  // ("allow_other", "noexec", ...); "ro"/"rw" we enforce ourselves.
  std::vector<std::string> mount_options;
  bool read_only = false;

  // What the tree looks like. With `metadata`, each object's mode, owner,
  // group and modification time are kept in its user metadata (the
  // defaults below show where it has none) and symbolic links exist;
  // without it every object shows the defaults, as for a bucket shared with
  // tools that must not see metadata copies.
  bool metadata = true;
  uid_t uid = 0;
  gid_t gid = 0;
  mode_t file_mode = 0666;
  mode_t dir_mode = 0777;

  // Caches.
  std::chrono::milliseconds stat_ttl{1000};
  std::chrono::milliseconds dir_ttl{1000};

  // Transfers.
  uint64_t part_size = 8ull << 20;
  // The defaults keep a mount that writes or reads one large file within
  // about 100 MiB: 8 parts of 8 MiB in flight, or 16 chunks of 2 MiB ahead.
  uint64_t write_buffer = 128ull << 20;  // memory for written data
  uint64_t read_ahead = 32ull << 20;     // largest read-ahead window per file
  int parallel = 16;                     // requests in flight for transfers
  std::string temp_dir;                  // for written data beyond write_buffer
  // Write-back: a close returns once the data is held here and queued, and
  // the upload follows in the background (upload_queue.h); fsync and
  // unmounting still wait for the store.
  bool write_back = false;
  // The longest wait between two tries of a failed background upload (not
  // on the command line: tests shorten it).
  std::chrono::milliseconds write_back_retry{30000};
  // How long a closed file waits before its upload starts, so that what a
  // writer does to it right after the close (rsync's utimensat, chmod and
  // rename, within a millisecond) travels with the upload. Every upload
  // finishes this much later: short (not on the command line: tests
  // lengthen it).
  std::chrono::milliseconds write_back_hold{20};

  // The local read cache: off while cache_dir is empty.
  std::string cache_dir;
  uint64_t cache_size = 1ull << 30;
  // Metrics: on a TCP address (host:port) and/or on a Unix socket in a
  // directory (named by MetricsSocketName); neither when empty.
  std::string metrics_address;
  std::string metrics_dir;
};

enum class ParseOutcome { kRun, kHelp, kError };

// Parses the arguments after the program name. On kError `*message` says
// why (followed by the usage text); on kHelp it holds the usage text.
// `environ_lookup` reads AWS_ACCESS_KEY_ID, AWS_SECRET_ACCESS_KEY, TMPDIR.
ParseOutcome ParseCommandLine(const std::vector<std::string>& args,
                              const char* (*environ_lookup)(const char*), Options* out,
                              std::string* message);

// Splits "BUCKET:PREFIX" (PREFIX may be empty; surrounding "/" are dropped).
util::Status ParseSource(std::string_view source, std::string* bucket, std::string* prefix);

// "1s", "500ms", "2m", "0" -> milliseconds.
util::Status ParseDuration(std::string_view text, std::chrono::milliseconds* out);

}  // namespace quillfs

#endif  // QUILLFS_OPTIONS_H_
