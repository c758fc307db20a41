// The real machine as a Host: the mount utility, the host's mount and
// umount, /proc, the tools as children of the plugin, and sd-bus.
#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>
#include <chrono>

#include "pkg/mounter/fuse_process.h"
#include "pkg/mounter/host.h"
#include "pkg/util/exec.h"
#include "pkg/util/format.h"
#include "pkg/util/log.h"
#include "pkg/util/path.h"
#include "pkg/util/proc.h"

namespace mounter {
namespace {

// How long Kill waits for a killed process to be gone.
constexpr int kKillChecks = 20;
constexpr std::chrono::milliseconds kKillFirstDelay{10};

class FileDescriptor {
 public:
  explicit FileDescriptor(int fd = -1) : fd_(fd) {}
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  ~FileDescriptor() {
    if (fd_ >= 0) close(fd_);
  }
  int get() const { return fd_; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void reset(int fd) {
    if (fd_ >= 0) close(fd_);
    fd_ = fd;
  }

 private:
  int fd_;
};

// Opens `path` (O_PATH) one component at a time, each without following a
// link, so that no link anywhere in the path is followed; a trailing "/" is
// no way around it. A link is ELOOP. *missing tells that a component does
// not exist (then *out stays closed). A dead FUSE mount as the last
// component cannot be looked at: *st then has only S_IFDIR set.
util::Status OpenNoFollow(const std::string& path, FileDescriptor* out, struct stat* st,
                          bool* missing) {
  *missing = false;
  FileDescriptor dir(open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() < 0) return util::Status::FromErrno(errno, "open /");
  if (fstat(dir.get(), st) != 0) return util::Status::FromErrno(errno, "stat /");
  size_t start = 0;
  while (start < path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    const std::string component = path.substr(start, end - start);
    start = end + 1;
    if (component.empty()) continue;
    if (!S_ISDIR(st->st_mode)) {
      return util::Status::FromErrno(ENOTDIR, util::Sprintf("look up %s", path));
    }
    int fd = openat(dir.get(), component.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
      if (errno == ENOENT) {
        *missing = true;
        return util::Status::OK();
      }
      return util::Status::FromErrno(errno, util::Sprintf("look up %s", path));
    }
    dir.reset(fd);
    if (fstat(fd, st) != 0) {
      util::Status failed = util::Status::FromErrno(errno, util::Sprintf("look up %s", path));
      // The last component may be a dead FUSE mount: a mount point, and
      // so a directory, whose file system no longer answers.
      if (start < path.size() || !util::IsCorruptedMount(failed)) return failed;
      *st = {};
      st->st_mode = S_IFDIR;
      break;
    }
    if (S_ISLNK(st->st_mode)) {
      return util::Status::FromErrno(ELOOP, util::Sprintf("look up %s", path));
    }
  }
  out->reset(dir.release());
  return util::Status::OK();
}

// The path through which mount(2) reaches what `fd` is open on.
std::string FdPath(const FileDescriptor& fd) { return util::Sprintf("/proc/self/fd/%d", fd.get()); }

// The per-mount flags of the mount `fd` lies on, as a bind remount must
// give them again (else it clears them).
unsigned long MountFlagsOf(const FileDescriptor& fd) {
  struct statvfs sv;
  if (fstatvfs(fd.get(), &sv) != 0) return MS_NOSUID | MS_NODEV;
  unsigned long flags = 0;
  const std::pair<unsigned long, unsigned long> kFlags[] = {
      {ST_NOSUID, MS_NOSUID},     {ST_NODEV, MS_NODEV},         {ST_NOEXEC, MS_NOEXEC},
      {ST_NOATIME, MS_NOATIME}, {ST_NODIRATIME, MS_NODIRATIME}, {ST_RELATIME, MS_RELATIME},
  };
  for (const auto& [statvfs_flag, mount_flag] : kFlags) {
    if (sv.f_flag & statvfs_flag) flags |= mount_flag;
  }
  return flags;
}

class RealHost : public Host {
 public:
  util::Status Lookup(const std::string& path, PathKind* kind) override {
    *kind = PathKind::kMissing;
    FileDescriptor fd;
    struct stat st;
    bool missing = false;
    if (util::Status s = OpenNoFollow(path, &fd, &st, &missing); !s.ok() || missing) return s;
    *kind = S_ISDIR(st.st_mode) ? PathKind::kDirectory : PathKind::kOther;
    return util::Status::OK();
  }

  util::Status MakeDirs(const std::string& path, unsigned mode) override {
    return util::MkdirAll(path, mode);
  }

  util::Status RemoveDir(const std::string& path) override {
    if (rmdir(path.c_str()) == 0 || errno == ENOENT) return util::Status::OK();
    return util::Status::FromErrno(errno, util::Sprintf("remove %s", path));
  }

  util::Status IsLikelyNotMountPoint(const std::string& path, bool* not_mount) override {
    return util::MountUtil().IsLikelyNotMountPoint(path, not_mount);
  }

  util::Status IsNotMountPoint(const std::string& path, bool* not_mount) override {
    return util::MountUtil().IsNotMountPoint(path, not_mount);
  }

  util::Status MountAt(const std::string& path, std::optional<util::MountInfo>* out) override {
    out->reset();
    std::vector<util::MountInfo> mounts;
    if (util::Status s = util::ReadMountInfo(&mounts); !s.ok()) return s;
    for (util::MountInfo& m : mounts) {
      if (m.mount_point == path) *out = std::move(m);
    }
    return util::Status::OK();
  }

  // Both paths are opened first, following no link, and the bind is made
  // between the open descriptors, so that nothing can swap a component for
  // a link between the check and the mount. The read-only bind is made in
  // two steps: a bind mount given "ro" in one step loses nosuid and nodev,
  // a remount of the bind with the flags it has keeps them. When the
  // remount fails, the writable bind is taken down again: left in place,
  // the next publish would find a mount point and answer success.
  util::Status Bind(const std::string& source, const std::string& target, bool readonly,
                    util::Deadline) override {
    auto failure = [&](const std::string& why) {
      return util::Errorf("Error running mount --bind %v %v: %s", source, target, why);
    };
    FileDescriptor from, to;
    struct stat st;
    bool missing = false;
    for (auto [path, fd] : {std::pair{&source, &from}, std::pair{&target, &to}}) {
      util::Status s = OpenNoFollow(*path, fd, &st, &missing);
      if (!s.ok()) return failure(s.message());
      if (missing) return failure(util::Sprintf("%s does not exist", *path));
      if (!S_ISDIR(st.st_mode)) return failure(util::Sprintf("%s is not a directory", *path));
    }
    if (mount(FdPath(from).c_str(), FdPath(to).c_str(), nullptr, MS_BIND, nullptr) != 0) {
      return failure(strerror(errno));
    }
    if (!readonly) return util::Status::OK();
    // The target's descriptor is on the directory below the new mount; the
    // remount is of the mount on it, reached through its root.
    FileDescriptor bound;
    util::Status s = OpenNoFollow(target, &bound, &st, &missing);
    if (s.ok() && !missing &&
        mount(nullptr, FdPath(bound).c_str(), nullptr,
              MS_REMOUNT | MS_BIND | MS_RDONLY | MountFlagsOf(bound), nullptr) == 0) {
      return util::Status::OK();
    }
    const std::string why = s.ok() ? strerror(errno) : s.message();
    if (util::Status undone = Unmount(target); !undone.ok()) {
      ERRORF("Could not undo the writable bind of %s: %s", target, undone);
    }
    return failure(why);
  }

  util::Status Unmount(const std::string& path) override {
    return util::MountUtil().Unmount(path);
  }

  util::Status FuseServers(const std::string& path, std::vector<pid_t>* out) override {
    out->clear();
    std::optional<util::Process> server;
    if (util::Status s = FindFuseMountProcess(path, &server); !s.ok()) return s;
    if (server) *out = util::ProcessTree(server->pid());
    return util::Status::OK();
  }

  util::Status WaitForExit(pid_t pid, util::Deadline deadline) override {
    util::Process process(pid);
    return WaitForProcess(&process, kFuseUnmountChecks, kFirstProcessDelay, deadline);
  }

  void Kill(pid_t pid) override {
    util::Process process(pid);
    (void)process.Signal(SIGKILL);
    (void)WaitForProcess(&process, kKillChecks, kKillFirstDelay);
  }

  util::Status RunTool(const std::string& command, const std::vector<std::string>& args,
                       const std::vector<std::string>& extra_env, util::Deadline deadline,
                       ToolOutput* output) override {
    return util::RunCommandKeepingErrors(command, args, extra_env, deadline,
                                         &output->standard_output, &output->error_tail);
  }

  util::Status ConnectSystemd(std::unique_ptr<SystemdManager>* out) override {
    std::unique_ptr<SystemdConnection> conn;
    if (util::Status s = SystemdConnection::Connect(&conn); !s.ok()) return s;
    *out = std::move(conn);
    return util::Status::OK();
  }
};

}  // namespace

Host* SystemHost() {
  static Host* const host = new RealHost;
  return host;
}

}  // namespace mounter
