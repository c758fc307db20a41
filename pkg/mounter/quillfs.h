// The default mounter: our quillfs tool, run on the host as a transient
// systemd service (so that the mount outlives a restart of the plugin), or
// as a detaching child of the plugin ("--no-systemd" among the mount
// options, or no connection to systemd).
//
// What systemd mode needs of the deployment (docs/systemd-mode.md): the tool
// at /usr/bin/quillfs in the plugin's image; the plugin directory mounted at
// /csi and known to the host as PLUGIN_DIR; the host's system bus or
// systemd's private socket reachable; staging paths identical on the host
// and in the plugin.
#ifndef MOUNTER_QUILLFS_H_
#define MOUNTER_QUILLFS_H_

#include <chrono>
#include <string>
#include <vector>

#include "pkg/mounter/mounter.h"
#include "pkg/mounter/node_settings.h"
#include "pkg/mounter/systemd.h"
#include "pkg/util/status.h"

namespace mounter {

// The tool in the plugin's image, and its copy in the plugin directory,
// which the host's systemd runs.
inline constexpr char kQuillfsExecutable[] = "/usr/bin/quillfs";
inline constexpr char kQuillfsCopy[] = "/csi/quillfs";
// The plugin directory as the plugin sees it, and as the host sees it when
// PLUGIN_DIR is unset or empty.
inline constexpr char kPluginDirInside[] = "/csi";
inline constexpr char kDefaultPluginDir[] = "/var/lib/kubelet/plugins/io.kelvra.s3.csi";

class QuillfsMounter : public FuseMounter {
 public:
  QuillfsMounter(const FSMeta& meta, const s3::Config& cfg, Host* host,
                 const NodeSettings& node = {})
      : FuseMounter(meta, cfg, host), node_(node) {}

  // Systemd mode, unless a mount option is "--no-systemd" or systemd cannot
  // be reached (then an ERROR line and direct mode): refreshes the copy of
  // the tool, and when the volume's unit already runs for `target` answers
  // success at once; when it runs for another directory fails with
  // "QuillFS for volume V is already mounted on host, but in a different
  // directory. We want T, but it's in C". Otherwise clears a stopped unit
  // of the name, starts the unit and waits for the mount. The credentials
  // reach the unit through a root-only environment file of this staging's
  // own in the plugin directory, removed once the wait has ended. The
  // endpoint's host as this process resolves it goes along as
  // "--endpoint-address": the host's resolver may not know a name that
  // cluster DNS knows. User information of the endpoint is left out.
  util::Status Mount(const std::string& target, const std::string& volume_id,
                     util::Deadline deadline) override;
  std::string_view tool() const override { return "quillfs"; }
  std::string_view mode() const override { return mode_; }

  // Runs quillfs as a detaching child with the direct-mode leading arguments
  // before `args`, the credentials in its environment only. In both modes
  // quillfs is given the metrics directory ("--metrics-dir") when it can be
  // made.
  util::Status MountDirect(const std::string& target, const std::vector<std::string>& args,
                           util::Deadline deadline);

  // The argument list both modes share: region, the dropped privileges, the
  // node's cache, the mount options without "--no-systemd", "--",
  // "bucket:prefix", the target.
  // *use_systemd is cleared when an option is "--no-systemd".
  std::vector<std::string> CommonArgs(const std::string& target, bool* use_systemd) const;

  // The four properties of the volume's unit: Description, ExecStart
  // (plugin_dir + "/quillfs" before `args`, with "--endpoint-address" and
  // `endpoint_address` when that is not empty; every "$" doubled, so that
  // systemd's variable expansion hands each argument over as it is),
  // EnvironmentFiles (`env_file`) and CollectMode.
  std::vector<UnitProperty> UnitProperties(const std::string& volume_id,
                                           const std::string& plugin_dir,
                                           const std::vector<std::string>& args,
                                           const std::string& env_file,
                                           const std::string& endpoint_address) const;

 private:
  const NodeSettings node_;

  // Makes the directory of the mounts' metrics sockets (kMetricsDirInside)
  // where the plugin directory exists; false when there is none.
  bool MakeMetricsDir() const;
  util::Status MountWithSystemd(SystemdManager* conn, const std::string& target,
                                const std::string& volume_id, const std::vector<std::string>& args,
                                util::Deadline deadline);

  std::string_view mode_ = "direct";
};

// Makes `to` an up-to-date copy of `from`: nothing is touched when `to` has
// the size and the modification time (to the nanosecond) of `from`;
// otherwise `to` is removed (a service still running it keeps its file),
// written anew with mode 0755, and given `from`'s modification time last,
// so that a copy cut short is redone by the next call. Runs under one
// process-wide lock. Errors: "Failed to stat F: E", "Error removing T to
// update it: E", "Error copying F to T: E".
util::Status CopyBinary(const std::string& from, const std::string& to);

// Makes `dir` the node cache's directory: made with its parents when
// missing, mode 0700, owned by the ids every quillfs serves as (and never
// visible to pods: it is the node's).
util::Status PrepareNodeCache(const std::string& dir);

// The host's path of the plugin directory: PLUGIN_DIR, or kDefaultPluginDir
// when that is unset or empty.
std::string PluginDir();

// The IP address this process resolves the endpoint's `host` (host, or
// host:port, as s3::Endpoint has it) to; "" when the host is an IP address
// itself or does not resolve.
std::string ResolveEndpointHost(std::string host);

// A staging's credentials file lives while systemd starts the unit and the
// mount is waited for: far less than this. An older one was left by a
// staging that was cut short (the plugin was killed).
inline constexpr std::chrono::seconds kCredentialsStaleAfter{60};

// Removes the credential files in `dir` older than kCredentialsStaleAfter,
// logging each: those that stagings of a plugin killed in the middle left
// behind (a staging removes its own file when it ends). Run at start-up
// and before every staging; files of stagings still under way, of this
// process or of another, are younger and stay.
void RemoveStaleCredentialFiles(const std::string& dir);

}  // namespace mounter

#endif  // MOUNTER_QUILLFS_H_
