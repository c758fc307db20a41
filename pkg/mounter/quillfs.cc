#include "pkg/mounter/quillfs.h"

#include <dirent.h>
#include <fcntl.h>
#include <netdb.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <mutex>

#include "pkg/mounter/environment_file.h"
#include "pkg/mounter/node_metrics.h"
#include "pkg/mounter/quillfs_metrics.h"
#include "pkg/util/file.h"
#include "pkg/util/format.h"
#include "pkg/util/keyed_mutex.h"
#include "pkg/util/log.h"
#include "pkg/util/path.h"
#include "pkg/util/proc.h"

namespace mounter {

namespace {

constexpr char kNoSystemd[] = "--no-systemd";

// Serialises CopyBinary: two stagings never remove or write the copy at the
// same time, and the second one finds the first one's copy up to date.
std::mutex copy_binary_mu;

bool IsRunning(const std::map<std::string, BusValue>& properties) {
  auto it = properties.find("ActiveState");
  if (it == properties.end() || !it->second.is_text()) return false;
  const std::string& state = it->second.text;
  return state == "active" || state == "activating" || state == "reloading";
}

// The directory a running unit serves: the last element of the argument
// vector of its first ExecStart entry; empty when that cannot be read.
std::string CurrentTarget(const std::map<std::string, BusValue>& properties) {
  auto it = properties.find("ExecStart");
  if (it == properties.end()) return "";
  const BusValue& exec = it->second;
  if (exec.type != 'a' || exec.items.empty() || exec.items[0].items.size() < 2) return "";
  const BusValue& argv = exec.items[0].items[1];
  if (argv.type != 'a' || argv.items.size() < 2) return "";
  for (const BusValue& arg : argv.items) {
    if (!arg.is_text()) return "";
  }
  return argv.items.back().text;
}

// Stagings of one volume in this process take turns in systemd mode: the
// second would otherwise find the first one's unit loaded but not yet
// started, take it for a stopped one and stop it. The second then finds
// the unit running for its target and answers at once.
util::KeyedMutex volume_turns;

// Removes a file when the scope ends, whatever way it ends.
class RemoveOnExit {
 public:
  explicit RemoveOnExit(std::string path) : path_(std::move(path)) {}
  RemoveOnExit(const RemoveOnExit&) = delete;
  RemoveOnExit& operator=(const RemoveOnExit&) = delete;
  ~RemoveOnExit() { unlink(path_.c_str()); }

 private:
  std::string path_;
};

// Credential files are named "<unit>.<16 hex digits>.env": one of its own
// for every staging, also for two of the same volume at the same time.
constexpr char kCredentialsPrefix[] = "quillfs-";
constexpr char kCredentialsSuffix[] = ".env";

std::string RandomHex() {
  unsigned char bytes[8] = {};
  size_t got = 0;
  while (got < sizeof bytes) {
    ssize_t n = getrandom(bytes + got, sizeof bytes - got, 0);
    if (n < 0 && errno != EINTR) break;  // the name is still created exclusively
    if (n > 0) got += static_cast<size_t>(n);
  }
  std::string hex;
  for (unsigned char b : bytes) hex += util::Sprintf("%02x", b);
  return hex;
}

// Writes the credentials to a new file of the plugin directory, readable by
// its owner only; a file of the chosen name that exists already (stale or
// not ours) is never reused or followed.
util::Status WriteCredentials(const std::string& unit, const std::string& content,
                              std::string* name) {
  *name = util::Sprintf("%s.%s%s", unit, RandomHex(), kCredentialsSuffix);
  const std::string path = util::Sprintf("%s/%s", kPluginDirInside, *name);
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return util::Status::FromErrno(errno, util::Sprintf("create %s", path));
  util::Status status = util::WriteAll(fd, content, path);
  if (close(fd) != 0 && status.ok()) {
    status = util::Status::FromErrno(errno, util::Sprintf("close %s", path));
  }
  if (!status.ok()) unlink(path.c_str());
  return status;
}

// Makes an ExecStart argument reach the program as it is: systemd replaces
// "$NAME" and "${NAME}" in the argument vector and reads "$$" as "$".
std::string ExecArgument(const std::string& arg) {
  std::string out;
  for (char c : arg) {
    if (c == '$') out.push_back('$');
    out.push_back(c);
  }
  return out;
}

util::Status StatError(const std::string& path) {
  return util::Errorf("Failed to stat %s: %w", path,
                      util::Status::FromErrno(errno, util::Sprintf("stat %s", path)));
}

util::Status CopyError(const std::string& from, const std::string& to, const util::Status& cause) {
  return util::Errorf("Error copying %s to %s: %w", from, to, cause);
}

// Writes the content of `from` (status `from_st`) to a new file `to`, its
// times last.
util::Status WriteCopy(const std::string& from, const struct stat& from_st, const std::string& to) {
  std::string content;
  util::Status status = util::ReadFile(from, &content);
  if (!status.ok()) return CopyError(from, to, status);
  int fd = open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0755);
  if (fd < 0) {
    return CopyError(from, to, util::Status::FromErrno(errno, util::Sprintf("open %s", to)));
  }
  status = util::WriteAll(fd, content, to);
  const struct timespec times[2] = {from_st.st_mtim, from_st.st_mtim};
  if (status.ok() && futimens(fd, times) != 0) {
    status = util::Status::FromErrno(errno, util::Sprintf("set the times of %s", to));
  }
  if (close(fd) != 0 && status.ok()) {
    status = util::Status::FromErrno(errno, util::Sprintf("close %s", to));
  }
  return status.ok() ? status : CopyError(from, to, status);
}

}  // namespace

std::string ResolveEndpointHost(std::string host) {
  if (!host.empty() && host.front() == '[') return "";  // an IPv6 literal
  host = host.substr(0, host.find(':'));
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0) return "";
  char text[NI_MAXHOST] = "";
  int rc = getnameinfo(found->ai_addr, found->ai_addrlen, text, sizeof text, nullptr, 0, NI_NUMERICHOST);
  freeaddrinfo(found);
  // An IP literal needs no help; a link-local address with its interface
  // means nothing on the host's side.
  return rc == 0 && host != text && std::strchr(text, '%') == nullptr ? text : "";
}

void RemoveStaleCredentialFiles(const std::string& dir) {
  DIR* entries = opendir(dir.c_str());
  if (entries == nullptr) return;  // no plugin directory: nothing was left
  const time_t stale_before = time(nullptr) - kCredentialsStaleAfter.count();
  while (dirent* entry = readdir(entries)) {
    const std::string name = entry->d_name;
    if (!name.starts_with(kCredentialsPrefix) || !name.ends_with(kCredentialsSuffix)) continue;
    const std::string path = dir + "/" + name;
    struct stat st;
    if (lstat(path.c_str(), &st) != 0 || st.st_mtime >= stale_before) continue;
    if (unlink(path.c_str()) == 0) {
      NodeMetrics::Get().credential_files_removed->Add();
      INFOF("Removed the credentials file %s that an earlier run left behind", path);
    } else {
      WARNINGF("Cannot remove the stale credentials file %s: %s", path, strerror(errno));
    }
  }
  closedir(entries);
}

util::Status PrepareNodeCache(const std::string& dir) {
  const uid_t id = kQuillfsUserId;
  util::Status status = util::MkdirAll(dir, 0700);
  if (status.ok() && chmod(dir.c_str(), 0700) != 0) status = util::Status::FromErrno(errno, "chmod");
  if (status.ok() && chown(dir.c_str(), id, id) != 0) status = util::Status::FromErrno(errno, "chown");
  if (!status.ok()) return util::Errorf("node cache directory %s: %w", dir, status);
  return util::Status::OK();
}

std::string PluginDir() {
  const char* dir = getenv("PLUGIN_DIR");
  return dir != nullptr && *dir != '\0' ? dir : kDefaultPluginDir;
}

std::vector<std::string> QuillfsMounter::CommonArgs(const std::string& target,
                                                    bool* use_systemd) const {
  *use_systemd = true;
  std::vector<std::string> args;
  if (!region_.empty()) {
    args.push_back("--region");
    args.push_back(region_);
  }
  for (const char* arg : {"--setuid", kQuillfsUser, "--setgid", kQuillfsUser}) args.push_back(arg);
  // The node's cache, before the volume's options: "--cache-dir=" among
  // them turns it off for the volume.
  if (!node_.quillfs_cache_dir.empty()) {
    args.insert(args.end(), {"--cache-dir", node_.quillfs_cache_dir});
    if (node_.quillfs_cache_size != 0) {
      args.insert(args.end(), {"--cache-size", std::to_string(node_.quillfs_cache_size)});
    }
  }
  for (const std::string& option : meta_.mount_options) {
    if (option == kNoSystemd) {
      *use_systemd = false;
      continue;
    }
    args.push_back(option);
  }
  // After "--" a volume id that begins with "-" cannot read as an option.
  args.push_back("--");
  args.push_back(util::Sprintf("%s:%s", meta_.bucket_name, meta_.prefix));
  args.push_back(target);
  return args;
}

std::vector<UnitProperty> QuillfsMounter::UnitProperties(const std::string& volume_id,
                                                         const std::string& plugin_dir,
                                                         const std::vector<std::string>& args,
                                                         const std::string& env_file,
                                                         const std::string& endpoint_address) const {
  const std::string executable = plugin_dir + "/quillfs";
  std::vector<std::string> argv = {executable, "-f", "-o", "allow_other", "--endpoint", endpoint_};
  if (!endpoint_address.empty()) {
    argv.push_back("--endpoint-address");
    argv.push_back(endpoint_address);
  }
  argv.insert(argv.end(), args.begin(), args.end());
  for (std::string& arg : argv) arg = ExecArgument(arg);
  return {
      {"Description", "QuillFS mount for Kubernetes volume " + volume_id},
      {"ExecStart", std::vector<ExecCommand>{{executable, std::move(argv), false}}},
      {"EnvironmentFiles", std::vector<EnvironmentFile>{{env_file, false}}},
      {"CollectMode", std::string("inactive-or-failed")},
  };
}

bool QuillfsMounter::MakeMetricsDir() const {
  PathKind kind = PathKind::kMissing;
  if (!host_->Lookup(kPluginDirInside, &kind).ok() || kind != PathKind::kDirectory) return false;
  util::Status made = host_->MakeDirs(kMetricsDirInside, 0700);
  if (!made.ok()) WARNINGF("quillfs mounts will have no metrics: %v", made);
  return made.ok();
}

util::Status QuillfsMounter::Mount(const std::string& target, const std::string& volume_id,
                                   util::Deadline deadline) {
  bool use_systemd = true;
  const std::vector<std::string> args = CommonArgs(target, &use_systemd);
  if (!use_systemd) return MountDirect(target, args, deadline);

  std::unique_ptr<SystemdManager> conn;
  util::Status status = host_->ConnectSystemd(&conn);
  if (!status.ok()) {
    ERRORF("Failed to connect to systemd dbus service: %v, starting quillfs directly", status);
    return MountDirect(target, args, deadline);
  }
  // `conn` is closed when it goes out of scope, on every path.
  mode_ = "systemd";
  return MountWithSystemd(conn.get(), target, volume_id, args, deadline);
}

util::Status QuillfsMounter::MountWithSystemd(SystemdManager* conn, const std::string& target,
                                              const std::string& volume_id,
                                              const std::vector<std::string>& args,
                                              util::Deadline deadline) {
  util::Status status = CopyBinary(kQuillfsExecutable, kQuillfsCopy);
  if (!status.ok()) return status;

  util::KeyedMutex::Guard turn;
  if (!volume_turns.LockUntil({volume_id}, deadline, &turn)) {
    return util::Errorf("deadline passed while another staging of volume %v was under way",
                        volume_id);
  }
  const std::string unit = UnitName(volume_id);
  std::map<std::string, BusValue> current;
  if (conn->GetUnitProperties(unit, &current).ok()) {
    if (IsRunning(current)) {
      const std::string cur_path = CurrentTarget(current);
      if (cur_path == target) return util::Status::OK();
      return util::Errorf(
          "QuillFS for volume %v is already mounted on host, but in a different directory. We "
          "want %v, but it's in %v",
          volume_id, target, cur_path);
    }
    // Clear what is left of an earlier unit of this name; NoSuchUnit is the
    // normal answer, and nothing here depends on the results.
    (void)conn->StopUnit(unit, "replace");
    (void)conn->ResetFailedUnit(unit);
  }

  // The credentials go to a file only root can read, which systemd reads
  // when it starts the process; a unit property would show them to every
  // local user. Each staging has its own file.
  RemoveStaleCredentialFiles(kPluginDirInside);
  std::string env_name;
  status = WriteCredentials(unit,
                            formatEnvironmentFile({{"AWS_ACCESS_KEY_ID", access_key_id_},
                                                   {"AWS_SECRET_ACCESS_KEY", secret_access_key_}}),
                            &env_name);
  if (!status.ok()) {
    return util::Errorf("Error writing the credentials of systemd unit %s: %w", unit, status);
  }
  RemoveOnExit remove_env(util::Sprintf("%s/%s", kPluginDirInside, env_name));

  const std::string plugin_dir = PluginDir();
  std::vector<std::string> unit_args = args;
  if (MakeMetricsDir()) unit_args.insert(unit_args.begin(), {"--metrics-dir", plugin_dir + "/metrics"});
  status = conn->StartTransientUnit(
      unit, "replace",
      UnitProperties(volume_id, plugin_dir, unit_args, plugin_dir + "/" + env_name,
                     ResolveEndpointHost(endpoint_host_)));
  if (!status.ok()) return util::Errorf("Error starting systemd unit %s on host: %w", unit, status);
  status = WaitForMount(host_, target, kMountTimeout, deadline);
  if (!status.ok()) {
    // A unit that has not mounted by now is not left to mount later.
    (void)conn->StopUnit(unit, "replace");
    DropFailedMount(host_, target);
  }
  return status;
}

util::Status QuillfsMounter::MountDirect(const std::string& target,
                                         const std::vector<std::string>& args,
                                         util::Deadline deadline) {
  std::vector<std::string> all = {"--endpoint",  endpoint_,    "-o",
                                  "allow_other", "--log-file", "/dev/stderr"};
  if (MakeMetricsDir()) all.insert(all.end(), {"--metrics-dir", kMetricsDirInside});
  all.insert(all.end(), args.begin(), args.end());
  return FuseMount(host_, target, "quillfs", all, CredentialEnvironment(), deadline);
}

util::Status CopyBinary(const std::string& from, const std::string& to) {
  std::lock_guard<std::mutex> lock(copy_binary_mu);
  struct stat from_st;
  if (stat(from.c_str(), &from_st) != 0) return StatError(from);
  struct stat to_st;
  if (stat(to.c_str(), &to_st) == 0) {
    if (to_st.st_size == from_st.st_size && to_st.st_mtim.tv_sec == from_st.st_mtim.tv_sec &&
        to_st.st_mtim.tv_nsec == from_st.st_mtim.tv_nsec) {
      return util::Status::OK();
    }
    // Unlinked, not rewritten in place: a unit still running the old copy
    // keeps its file.
    if (unlink(to.c_str()) != 0) {
      return util::Errorf("Error removing %s to update it: %w", to,
                          util::Status::FromErrno(errno, util::Sprintf("remove %s", to)));
    }
  } else if (errno != ENOENT) {
    return StatError(to);
  }
  return WriteCopy(from, from_st, to);
}

}  // namespace mounter
