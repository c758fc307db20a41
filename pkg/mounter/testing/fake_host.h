// An in-memory Host for tests of the node's rules: a file tree of
// directories, files and symbolic links; a mount table of stacks of mounts;
// FUSE servers as processes that end once their connection is unmounted;
// tools that mount when launched; and a systemd manager with units.
//
// A FUSE mount belongs to a connection (its minor device number) and a
// server process. A bind mount shares the connection of its source. When
// the last mount of a connection goes, the server may end: WaitForExit then
// succeeds, unless the server was made to linger. Killing a server leaves
// its mounts dead: every test of them fails with ENOTCONN.
#ifndef MOUNTER_TESTING_FAKE_HOST_H_
#define MOUNTER_TESTING_FAKE_HOST_H_

#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "pkg/mounter/host.h"

namespace mounter {

class FakeHost : public Host {
 public:
  struct Mount {
    util::MountInfo info;
    pid_t server = 0;  // 0: no FUSE server (a bind of a plain directory, tmpfs)
  };

  struct Process {
    std::string path;  // the mount it serves
    bool running = true;
    bool lingers = false;  // stays after its connection is gone
  };

  // What launching a tool does.
  struct Tool {
    bool mounts = true;  // a server mounts the target (the last argument)
    int exit_status = 0;
    std::string standard_error;  // written before it exits
  };

  struct Unit {
    std::string active_state = "active";
    std::string target;
    pid_t server = 0;
    int polls_to_stop = 0;  // property reads before a stop takes effect
    bool stopping = false;
  };

  FakeHost();

  // The file tree. Parents are made as needed.
  void AddDirectory(const std::string& path);
  void AddFile(const std::string& path);
  void AddLink(const std::string& path);
  bool IsDirectory(const std::string& path) const;

  // Mounts a FUSE file system of `tool` with a server of its own on `path`;
  // answers the server's pid.
  pid_t AddFuseMount(const std::string& path, const std::string& tool, const std::string& source);
  // Mounts a file system without a server (tmpfs and the like).
  void AddPlainMount(const std::string& path, const std::string& fs_type);
  // The mounts on `path`, lowest first.
  std::vector<Mount> MountsOn(const std::string& path) const;
  // Makes unmounts of `path` fail as for a busy mount.
  void SetBusy(const std::string& path, bool busy);

  // Kills the server `pid`: its mounts stay, dead.
  void KillServer(pid_t pid);
  Process ProcessOf(pid_t pid) const;
  void SetLingers(pid_t pid, bool lingers);

  void SetTool(const std::string& command, Tool tool);

  // systemd: unreachable unless turned on.
  void SetSystemdReachable(bool reachable);
  // A running unit that serves `target` (mounted as a quillfs mount).
  void AddUnit(const std::string& unit, const std::string& target, int polls_to_stop = 0);
  std::map<std::string, Unit> Units() const;

  // Every call made, one line each ("Bind /s /t ro", "Unmount /t", ...).
  std::vector<std::string> Calls() const;

  util::Status Lookup(const std::string& path, PathKind* kind) override;
  util::Status MakeDirs(const std::string& path, unsigned mode) override;
  util::Status RemoveDir(const std::string& path) override;
  util::Status IsLikelyNotMountPoint(const std::string& path, bool* not_mount) override;
  util::Status IsNotMountPoint(const std::string& path, bool* not_mount) override;
  util::Status MountAt(const std::string& path, std::optional<util::MountInfo>* out) override;
  util::Status Bind(const std::string& source, const std::string& target, bool readonly,
                    util::Deadline deadline) override;
  util::Status Unmount(const std::string& path) override;
  util::Status FuseServers(const std::string& path, std::vector<pid_t>* out) override;
  util::Status WaitForExit(pid_t pid, util::Deadline deadline) override;
  void Kill(pid_t pid) override;
  util::Status RunTool(const std::string& command, const std::vector<std::string>& args,
                       const std::vector<std::string>& extra_env, util::Deadline deadline,
                       ToolOutput* output) override;
  util::Status ConnectSystemd(std::unique_ptr<SystemdManager>* out) override;

 private:
  class Manager;
  enum class Node { kDirectory, kFile, kLink };

  // All under mu_.
  void Record(const std::string& call);
  util::Status TestLocked(const std::string& path, bool* not_mount) const;
  pid_t MountFuseLocked(const std::string& path, const std::string& tool, const std::string& source);
  void UnmountTopLocked(const std::string& path);
  void AddNodeLocked(const std::string& path, Node node);
  bool ConnectionInUseLocked(unsigned minor) const;

  mutable std::mutex mu_;
  std::map<std::string, Node> tree_;
  std::map<std::string, std::vector<Mount>> mounts_;
  std::set<std::string> busy_;
  std::map<pid_t, Process> processes_;
  std::map<std::string, Tool> tools_;
  std::map<std::string, Unit> units_;
  bool systemd_reachable_ = false;
  pid_t next_pid_ = 1000;
  unsigned next_minor_ = 100;
  int next_mount_id_ = 500;
  std::vector<std::string> calls_;
};

}  // namespace mounter

#endif  // MOUNTER_TESTING_FAKE_HOST_H_
