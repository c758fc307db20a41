#include "pkg/mounter/quillfs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <map>
#include <mutex>

#include "pkg/mounter/environment_file.h"
#include "pkg/util/file.h"
#include "pkg/util/format.h"
#include "pkg/util/log.h"
#include "pkg/util/proc.h"

namespace mounter {

namespace {

constexpr char kNoSystemd[] = "--no-systemd";

// Serialises CopyBinary: two stagings never remove or write the copy at the
// same time, and the second one finds the first one's copy up to date.
std::mutex copy_binary_mu;

bool isRunning(const std::map<std::string, BusValue>& properties) {
  auto it = properties.find("ActiveState");
  if (it == properties.end() || !it->second.is_text()) return false;
  const std::string& state = it->second.text;
  return state == "active" || state == "activating" || state == "reloading";
}

// The directory a running unit serves: the last element of the argument
// vector of its first ExecStart entry; empty when that cannot be read.
std::string currentTarget(const std::map<std::string, BusValue>& properties) {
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

util::Status statError(const std::string& path) {
  return util::Errorf("Failed to stat %s: %w", path,
                      util::Status::FromErrno(errno, util::Sprintf("stat %s", path)));
}

util::Status copyError(const std::string& from, const std::string& to, const util::Status& cause) {
  return util::Errorf("Error copying %s to %s: %w", from, to, cause);
}

// Writes the content of `from` (status `from_st`) to a new file `to`, its
// times last.
util::Status writeCopy(const std::string& from, const struct stat& from_st, const std::string& to) {
  std::string content;
  util::Status status = util::ReadFile(from, &content);
  if (!status.ok()) return copyError(from, to, status);
  int fd = open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0755);
  if (fd < 0) {
    return copyError(from, to, util::Status::FromErrno(errno, util::Sprintf("open %s", to)));
  }
  status = util::WriteAll(fd, content, to);
  const struct timespec times[2] = {from_st.st_mtim, from_st.st_mtim};
  if (status.ok() && futimens(fd, times) != 0) {
    status = util::Status::FromErrno(errno, util::Sprintf("set the times of %s", to));
  }
  if (close(fd) != 0 && status.ok()) {
    status = util::Status::FromErrno(errno, util::Sprintf("close %s", to));
  }
  return status.ok() ? status : copyError(from, to, status);
}

}  // namespace

std::string pluginDir() {
  const char* dir = getenv("PLUGIN_DIR");
  return dir != nullptr && *dir != '\0' ? dir : kDefaultPluginDir;
}

quillfsMounter::quillfsMounter(const s3::FSMeta& meta, const s3::Config& cfg)
    : meta_(meta),
      endpoint_(cfg.Endpoint),
      region_(cfg.Region),
      accessKeyID_(cfg.AccessKeyID),
      secretAccessKey_(cfg.SecretAccessKey) {}

std::unique_ptr<Mounter> newQuillFSMounter(const s3::FSMeta& meta, const s3::Config& cfg) {
  return std::make_unique<quillfsMounter>(meta, cfg);
}

std::vector<std::string> quillfsMounter::commonArgs(const std::string& target,
                                                    bool* use_systemd) const {
  *use_systemd = true;
  std::vector<std::string> args;
  if (!region_.empty()) {
    args.push_back("--region");
    args.push_back(region_);
  }
  for (const char* arg : {"--setuid", "65534", "--setgid", "65534"}) args.push_back(arg);
  for (const std::string& option : meta_.MountOptions) {
    if (option == kNoSystemd) {
      *use_systemd = false;
      continue;
    }
    args.push_back(option);
  }
  // After "--" a volume id that begins with "-" cannot read as an option.
  args.push_back("--");
  args.push_back(util::Sprintf("%s:%s", meta_.BucketName, meta_.Prefix));
  args.push_back(target);
  return args;
}

std::vector<UnitProperty> quillfsMounter::unitProperties(const std::string& volumeID,
                                                         const std::string& plugin_dir,
                                                         const std::vector<std::string>& args,
                                                         const std::string& env_file) const {
  const std::string executable = plugin_dir + "/quillfs";
  std::vector<std::string> argv = {executable, "-f", "-o", "allow_other", "--endpoint", endpoint_};
  argv.insert(argv.end(), args.begin(), args.end());
  return {
      {"Description", "QuillFS mount for Kubernetes volume " + volumeID},
      {"ExecStart", std::vector<ExecCommand>{{executable, std::move(argv), false}}},
      {"EnvironmentFiles", std::vector<EnvironmentFile>{{env_file, false}}},
      {"CollectMode", std::string("inactive-or-failed")},
  };
}

util::Status quillfsMounter::Mount(const std::string& target, const std::string& volumeID,
                                   util::Deadline deadline) {
  bool use_systemd = true;
  const std::vector<std::string> args = commonArgs(target, &use_systemd);
  if (!use_systemd) return MountDirect(target, args, deadline);

  std::unique_ptr<SystemdConnection> conn;
  util::Status status = SystemdConnection::Connect(&conn);
  if (!status.ok()) {
    ERRORF("Failed to connect to systemd dbus service: %v, starting quillfs directly", status);
    return MountDirect(target, args, deadline);
  }
  // `conn` is closed when it goes out of scope, on every path.
  return mountWithSystemd(conn.get(), target, volumeID, args, deadline);
}

util::Status quillfsMounter::mountWithSystemd(SystemdConnection* conn, const std::string& target,
                                              const std::string& volumeID,
                                              const std::vector<std::string>& args,
                                              util::Deadline deadline) {
  util::Status status = CopyBinary(kQuillfsExecutable, kQuillfsCopy);
  if (!status.ok()) return status;

  const std::string unit = unitName(volumeID);
  std::map<std::string, BusValue> current;
  if (conn->GetUnitProperties(unit, &current).ok()) {
    if (isRunning(current)) {
      const std::string cur_path = currentTarget(current);
      if (cur_path == target) return util::Status::OK();
      return util::Errorf(
          "QuillFS for volume %v is already mounted on host, but in a different directory. We "
          "want %v, but it's in %v",
          volumeID, target, cur_path);
    }
    // Clear what is left of an earlier unit of this name; NoSuchUnit is the
    // normal answer, and nothing here depends on the results.
    (void)conn->StopUnit(unit, "replace");
    (void)conn->ResetFailedUnit(unit);
  }

  // The credentials go to a file only root can read, which systemd reads
  // when it starts the process; a unit property would show them to every
  // local user. Each volume has its own file, replaced whole.
  const std::string env_name = unit + ".env";
  const std::string env_inside = util::Sprintf("%s/%s", kPluginDirInside, env_name);
  status =
      util::WriteFileAtomic(env_inside,
                            formatEnvironmentFile({{"AWS_ACCESS_KEY_ID", accessKeyID_},
                                                   {"AWS_SECRET_ACCESS_KEY", secretAccessKey_}}),
                            0600);
  if (!status.ok()) {
    return util::Errorf("Error writing the credentials of systemd unit %s: %w", unit, status);
  }
  RemoveOnExit remove_env(env_inside);

  const std::string plugin_dir = pluginDir();
  status = conn->StartTransientUnit(
      unit, "replace", unitProperties(volumeID, plugin_dir, args, plugin_dir + "/" + env_name));
  if (!status.ok()) return util::Errorf("Error starting systemd unit %s on host: %w", unit, status);
  status = waitForMount(target, kMountTimeout, deadline);
  if (!status.ok()) {
    // A unit that has not mounted by now is not left to mount later.
    (void)conn->StopUnit(unit, "replace");
    dropFailedMount(target);
  }
  return status;
}

util::Status quillfsMounter::MountDirect(const std::string& target,
                                         const std::vector<std::string>& args,
                                         util::Deadline deadline) {
  std::vector<std::string> all = {"--endpoint",  endpoint_,    "-o",
                                  "allow_other", "--log-file", "/dev/stderr"};
  all.insert(all.end(), args.begin(), args.end());
  return fuseMount(
      target, "quillfs", all,
      {"AWS_ACCESS_KEY_ID=" + accessKeyID_, "AWS_SECRET_ACCESS_KEY=" + secretAccessKey_},
      deadline);
}

util::Status CopyBinary(const std::string& from, const std::string& to) {
  std::lock_guard<std::mutex> lock(copy_binary_mu);
  struct stat from_st;
  if (stat(from.c_str(), &from_st) != 0) return statError(from);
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
    return statError(to);
  }
  return writeCopy(from, from_st, to);
}

}  // namespace mounter
