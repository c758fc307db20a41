// The real machine as a Host: the mount utility, the host's mount and
// umount, /proc, the tools as children of the plugin, and sd-bus.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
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
  void reset(int fd) {
    if (fd_ >= 0) close(fd_);
    fd_ = fd;
  }

 private:
  int fd_;
};

class RealHost : public Host {
 public:
  util::Status Lookup(const std::string& path, PathKind* kind) override {
    // One component at a time, each opened without following a link, so
    // that no link anywhere in the path is followed; a trailing "/" is
    // no way around it.
    *kind = PathKind::kMissing;
    FileDescriptor dir(open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (dir.get() < 0) return util::Status::FromErrno(errno, "open /");
    struct stat st;
    if (fstat(dir.get(), &st) != 0) return util::Status::FromErrno(errno, "stat /");
    size_t start = 0;
    while (start < path.size()) {
      size_t end = path.find('/', start);
      if (end == std::string::npos) end = path.size();
      const std::string component = path.substr(start, end - start);
      start = end + 1;
      if (component.empty()) continue;
      if (!S_ISDIR(st.st_mode)) {
        return util::Status::FromErrno(ENOTDIR, util::Sprintf("look up %s", path));
      }
      int fd = openat(dir.get(), component.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
      if (fd < 0) {
        if (errno == ENOENT) return util::Status::OK();
        return util::Status::FromErrno(errno, util::Sprintf("look up %s", path));
      }
      dir.reset(fd);
      if (fstat(fd, &st) != 0) {
        util::Status failed = util::Status::FromErrno(errno, util::Sprintf("look up %s", path));
        // The last component may be a dead FUSE mount: a mount point, and
        // so a directory, whose file system no longer answers.
        if (start >= path.size() && util::IsCorruptedMount(failed)) {
          *kind = PathKind::kDirectory;
          return util::Status::OK();
        }
        return failed;
      }
      if (S_ISLNK(st.st_mode)) {
        return util::Status::FromErrno(ELOOP, util::Sprintf("look up %s", path));
      }
    }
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

  // The read-only bind is made in two steps: a bind mount given "ro" in one
  // step loses nosuid and nodev, a remount of the bind keeps them. When the
  // remount fails, the writable bind is taken down again: left in place, the
  // next publish would find a mount point and answer success.
  util::Status Bind(const std::string& source, const std::string& target, bool readonly,
                    util::Deadline deadline) override {
    auto failure = [&](const std::string& output) {
      return util::Errorf("Error running mount --bind %v %v: %s", source, target, output);
    };
    std::string output;
    if (!util::RunCommandUntil("mount", {"--bind", source, target}, {}, deadline, &output).ok()) {
      return failure(output);
    }
    if (!readonly) return util::Status::OK();
    if (!util::RunCommandUntil("mount", {"-o", "remount,bind,ro", target}, {}, deadline, &output)
             .ok()) {
      if (util::Status s = Unmount(target); !s.ok()) {
        ERRORF("Could not undo the writable bind of %s: %s", target, s);
      }
      return failure(output);
    }
    return util::Status::OK();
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
