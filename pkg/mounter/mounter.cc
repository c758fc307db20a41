#include "pkg/mounter/mounter.h"

#include <algorithm>
#include <cmath>
#include <optional>
#include <string_view>
#include <thread>

#include "pkg/mounter/node_metrics.h"
#include "pkg/mounter/quillfs.h"
#include "pkg/mounter/rclone.h"
#include "pkg/mounter/s3fs.h"
#include "pkg/mounter/systemd.h"
#include "pkg/s3/endpoint.h"
#include "pkg/util/format.h"
#include "pkg/util/log.h"
#include "pkg/util/mount.h"

namespace mounter {
namespace {

constexpr std::chrono::milliseconds kMountPollInterval{10};
// How many mounts on one path an unstage takes down before it gives up.
constexpr int kMaxStackedMounts = 8;
// A stopping unit is checked this often before the stop counts as hung:
// with pauses of at most kMaxUnitCheckDelay, about as long as the wait for
// a server in direct mode.
constexpr int kUnitChecks = 660;
constexpr std::chrono::milliseconds kMaxUnitCheckDelay{1000};
// How much of a tool's argument list and output a failure message quotes.
constexpr size_t kLaunchExcerptBytes = 2048;

// How many of the last lines of a failed tool's standard error its failure
// quotes.
constexpr int kReasonLines = 8;

// The last `count` lines of `text`, without the final line end.
std::string LastLines(std::string_view text, int count) {
  while (!text.empty() && text.back() == '\n') text.remove_suffix(1);
  size_t start = text.size();
  for (int lines = 0; lines < count; ++lines) {
    size_t newline = start == 0 ? std::string_view::npos : text.rfind('\n', start - 1);
    if (newline == std::string_view::npos) return std::string(text);
    start = newline;
  }
  return std::string(text.substr(start + 1));
}

// The mounters by name; a name not listed selects quillfs.
struct MounterKind {
  std::string_view name;
  std::unique_ptr<Mounter> (*make)(const FSMeta& meta, const s3::Config& cfg, Host* host,
                                   const NodeSettings& node);
};
// The node's settings go to the mounters that take them.
template <typename T>
std::unique_ptr<Mounter> Make(const FSMeta& meta, const s3::Config& cfg, Host* host,
                              const NodeSettings& node) {
  if constexpr (std::is_constructible_v<T, const FSMeta&, const s3::Config&, Host*,
                                        const NodeSettings&>) {
    return std::make_unique<T>(meta, cfg, host, node);
  } else {
    return std::make_unique<T>(meta, cfg, host);
  }
}
constexpr MounterKind kMounters[] = {
    {"s3fs", &Make<S3fsMounter>},
    {"rclone", &Make<RcloneMounter>},
    {"quillfs", &Make<QuillfsMounter>},
};
constexpr const MounterKind& kDefaultMounter = kMounters[2];

const MounterKind& KindOf(std::string_view mounter) {
  for (const MounterKind& candidate : kMounters) {
    if (candidate.name == mounter) return candidate;
  }
  return kDefaultMounter;
}

// The state of `unit` as ListUnitsByNames reports it ("inactive" for a unit
// systemd does not know).
util::Status UnitState(SystemdManager* conn, const std::string& unit, std::string* state) {
  std::vector<UnitStatus> units;
  util::Status status = conn->ListUnitsByNames({unit}, &units);
  if (!status.ok()) return status;
  V_INFOF(4, "systemd reports %v for %s", units, unit);
  *state = units.empty() ? "inactive" : units.front().active_state;
  return util::Status::OK();
}

bool IsUnitRunning(const std::string& state) { return state != "inactive" && state != "failed"; }

// The pauses between checks of a stopping unit: 50 ms, growing by half to
// at most a second.
std::chrono::milliseconds UnitCheckDelay(int check) {
  return std::min(kMaxUnitCheckDelay,
                  std::chrono::milliseconds(static_cast<long long>(50 * std::pow(1.5, check))));
}

// Waits for each of `servers` to end, at most until `deadline`; the first
// failure of a wait.
util::Status WaitForServers(Host* host, const std::vector<pid_t>& servers,
                            const std::string& path, util::Deadline deadline) {
  util::Status first;
  for (pid_t pid : servers) {
    INFOF("Found fuse pid %v of mount %s, checking if it still runs", pid, path);
    util::Status s = host->WaitForExit(pid, deadline);
    if (first.ok()) first = s;
  }
  return first;
}

}  // namespace

FuseMounter::FuseMounter(const FSMeta& meta, const s3::Config& cfg, Host* host)
    : meta_(meta),
      endpoint_(cfg.endpoint.url),
      endpoint_host_(cfg.endpoint.host),
      region_(cfg.region),
      access_key_id_(cfg.access_key_id),
      secret_access_key_(cfg.secret_access_key),
      host_(host) {}

std::vector<std::string> FuseMounter::CredentialEnvironment() const {
  return {"AWS_ACCESS_KEY_ID=" + access_key_id_, "AWS_SECRET_ACCESS_KEY=" + secret_access_key_};
}

std::string_view ToolName(std::string_view mounter) { return KindOf(mounter).name; }

bool IsMountOfTool(std::string_view fs_type, std::string_view tool) {
  const std::string_view known = ToolOfFsType(fs_type);
  if (known != "other") return known == tool;
  return fs_type == "fuse" || fs_type.starts_with("fuse.");
}

util::Status New(const FSMeta& meta, const s3::Config& cfg, Host* host, const NodeSettings& node,
                 std::unique_ptr<Mounter>* out) {
  *out = KindOf(meta.mounter).make(meta, cfg, host, node);
  return util::Status::OK();
}

util::Status FuseMount(Host* host, const std::string& path, const std::string& command,
                       const std::vector<std::string>& args,
                       const std::vector<std::string>& extra_env, util::Deadline deadline) {
  V_INFOF(3, "Mounting fuse with command: %s and args: %s", command, args);
  ToolOutput output;
  util::Status run = host->RunTool(command, args, extra_env, deadline, &output);
  if (!run.ok()) {
    DropFailedMount(host, path);
    std::string failure =
        util::Sprintf("Error fuseMount command: %s\nargs: %s\noutput: %s\nerror: %v", command,
                      util::Excerpt(util::Sprintf("%s", args), kLaunchExcerptBytes),
                      util::Excerpt(output.standard_output, kLaunchExcerptBytes), run);
    // The tool's own words on why: its last lines of standard error.
    const std::string reason = LastLines(output.error_tail, kReasonLines);
    if (!reason.empty()) failure += "\nstandard error: " + reason;
    return util::Status::Error(failure);
  }
  util::Status mounted = WaitForMount(host, path, kMountTimeout, deadline);
  if (!mounted.ok()) DropFailedMount(host, path);
  return mounted;
}

void DropFailedMount(Host* host, const std::string& path) {
  // A tool may serve one mount with several processes; a server that
  // cannot be killed ends the search after a few rounds.
  for (int round = 0; round < 4; ++round) {
    std::vector<pid_t> servers;
    if (!host->FuseServers(path, &servers).ok() || servers.empty()) break;
    WARNINGF("Stopping PID %v, which serves %s after its mount failed", servers.front(), path);
    // The mount never served anything: nothing of it needs to be saved.
    host->Kill(servers.front());
  }
  bool not_mount = true;
  util::Status test = host->IsNotMountPoint(path, &not_mount);
  if ((test.ok() && !not_mount) || util::IsCorruptedMount(test)) {
    if (util::Status s = host->Unmount(path); !s.ok()) ERRORF("%v", s);
  }
}

util::Status WaitForMount(Host* host, const std::string& path, std::chrono::milliseconds timeout,
                          util::Deadline deadline) {
  std::chrono::milliseconds elapsed{0};
  for (;;) {
    bool not_mount = true;
    if (util::Status s = host->IsNotMountPoint(path, &not_mount); !s.ok()) return s;
    if (!not_mount) return util::Status::OK();
    if (deadline.expired()) {
      return util::Status::WithCode(util::Code::kDeadlineExceeded,
                                    "Deadline of the call passed waiting for mount");
    }
    std::this_thread::sleep_for(kMountPollInterval);
    elapsed += kMountPollInterval;
    if (elapsed >= timeout) return util::Status::Error("Timeout waiting for mount");
  }
}

namespace {

// UnstageVolume; *mode tells how the tool was taken down.
util::Status Unstage(Host* host, const std::string& volume_id, const std::string& staging_path,
                     util::Deadline deadline, std::string_view* mode) {
  *mode = "none";
  // A mount whose tool has ended answers every test with an error and
  // has no process to search for: take it down first.
  bool not_mount = true;
  util::Status test = host->IsLikelyNotMountPoint(staging_path, &not_mount);
  if (util::IsCorruptedMount(test)) {
    WARNINGF("Staging path %s is a dead mount, unmounting it", staging_path);
    if (util::Status s = host->Unmount(staging_path); !s.ok()) {
      return util::Status::WithCode(util::Code::kInternal, s.message());
    }
    NodeMetrics::Get().dead_mounts_healed->Add();
  }
  // The server found before the unmount, and the helpers it started (the
  // quillfs unmount watcher), are the processes to wait for: after the
  // unmount, a server that still uploads may have let go of its
  // connection, and its helpers are no longer its children.
  std::vector<pid_t> servers;
  if (util::Status s = host->FuseServers(staging_path, &servers); !s.ok()) return s;
  if (!servers.empty()) {
    *mode = "direct";
    if (util::Status s = TakeDownMounts(host, staging_path); !s.ok()) return s;
    if (util::Status s = WaitForServers(host, servers, staging_path, deadline); !s.ok()) {
      return util::Status::WithCode(
          util::Code::kUnavailable,
          util::Sprintf("the FUSE server of %s has not ended yet (it may still be uploading "
                        "what it was given): %s",
                        staging_path, s.message()));
    }
    return util::Status::OK();
  }
  bool exists = false;
  bool stopped = false;
  util::Status s = SystemdUnmount(host, volume_id, deadline, &exists, &stopped);
  if (stopped) *mode = "systemd";
  if (exists && !s.ok()) return s;
  // Whatever is left on the path (a mount whose server is gone, or one that
  // no process of ours and no unit serves) goes as well.
  return TakeDownMounts(host, staging_path);
}

}  // namespace

util::Status UnstageVolume(Host* host, const std::string& volume_id,
                           const std::string& staging_path, util::Deadline deadline) {
  // The tool is read from the mount before it goes.
  std::optional<util::MountInfo> mount;
  std::string_view tool;
  if (host->MountAt(staging_path, &mount).ok() && mount.has_value()) {
    tool = ToolOfFsType(mount->fs_type);
  }
  std::string_view mode;
  util::Status status = Unstage(host, volume_id, staging_path, deadline, &mode);
  NodeMetrics::Get().Unstaged(tool, mode, status);
  return status;
}

util::Status TakeDownMounts(Host* host, const std::string& path) {
  for (int round = 0;; ++round) {
    bool not_mount = true;
    util::Status test = host->IsNotMountPoint(path, &not_mount);
    if ((test.ok() && not_mount) || test.sys_errno() == ENOENT) return util::Status::OK();
    if (!test.ok() && !util::IsCorruptedMount(test)) {
      return util::Status::WithCode(util::Code::kInternal, test.message());
    }
    if (round == kMaxStackedMounts) {
      return util::Status::WithCode(
          util::Code::kInternal,
          util::Sprintf("%s is still a mount point after %d unmounts", path, kMaxStackedMounts));
    }
    if (!test.ok()) WARNINGF("%s is a dead mount, unmounting it", path);
    if (util::Status s = host->Unmount(path); !s.ok()) {
      return util::Status::WithCode(util::Code::kInternal, s.message());
    }
  }
}

util::Status FuseUnmount(Host* host, const std::string& path, util::Deadline deadline) {
  if (util::Status s = host->Unmount(path); !s.ok()) return s;
  std::vector<pid_t> servers;
  if (util::Status s = host->FuseServers(path, &servers); !s.ok()) {
    ERRORF("Error getting PID of fuse mount: %s", s);
    return util::Status::OK();
  }
  if (servers.empty()) {
    WARNINGF("Unable to find PID of fuse mount %s, it must have finished already", path);
    return util::Status::OK();
  }
  return WaitForServers(host, servers, path, deadline);
}

util::Status SystemdUnmount(Host* host, const std::string& volume_id, util::Deadline deadline,
                            bool* exists, bool* stopped) {
  bool ignored = false;
  if (stopped == nullptr) stopped = &ignored;
  *exists = false;
  *stopped = false;
  std::unique_ptr<SystemdManager> conn;
  util::Status status = host->ConnectSystemd(&conn);
  if (!status.ok()) {
    ERRORF("Failed to connect to systemd dbus service: %v", status);
    return status;
  }
  const std::string unit = UnitName(volume_id);
  std::string state;
  status = UnitState(conn.get(), unit, &state);
  if (!status.ok()) {
    ERRORF("Failed to list systemd unit by name %v: %v", unit, status);
    return status;
  }
  *exists = true;
  if (!IsUnitRunning(state)) return util::Status::OK();
  *stopped = true;
  if (util::Status s = conn->StopUnit(unit, "replace"); !s.ok()) return s;
  // The stop is done once the unit has ended: its server has then uploaded
  // what it held and its mount is gone.
  for (int check = 0;; ++check) {
    std::this_thread::sleep_until(
        std::min(util::Deadline::Clock::now() + UnitCheckDelay(check), deadline.when()));
    if (util::Status s = UnitState(conn.get(), unit, &state); !s.ok()) return s;
    if (!IsUnitRunning(state)) return util::Status::OK();
    if (deadline.expired() || check == kUnitChecks) {
      return util::Status::WithCode(
          util::Code::kUnavailable,
          util::Sprintf("systemd unit %s is still %s: its quillfs has not ended yet", unit,
                        state));
    }
  }
}

}  // namespace mounter
