#include "pkg/mounter/testing/fake_host.h"

#include <cerrno>

#include "pkg/util/format.h"

namespace mounter {
namespace {

std::string ParentOf(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == 0 || slash == std::string::npos ? "/" : path.substr(0, slash);
}

util::Status Errno(int err, const std::string& what) { return util::Status::FromErrno(err, what); }

BusValue Text(const std::string& text) {
  BusValue value;
  value.type = 's';
  value.text = text;
  return value;
}

BusValue Of(char type, std::vector<BusValue> items) {
  BusValue value;
  value.type = type;
  value.items = std::move(items);
  return value;
}

}  // namespace

// The fake systemd manager of one connection.
class FakeHost::Manager : public SystemdManager {
 public:
  explicit Manager(FakeHost* host) : host_(host) {}

  util::Status GetUnitProperties(std::string_view unit,
                                 std::map<std::string, BusValue>* out) override {
    std::lock_guard<std::mutex> lock(host_->mu_);
    host_->Record("GetUnitProperties " + std::string(unit));
    auto it = host_->units_.find(std::string(unit));
    if (it == host_->units_.end()) return util::Status::Error("Unit " + std::string(unit) + " not loaded.");
    Advance(&it->second);
    (*out)["ActiveState"] = Text(it->second.active_state);
    BusValue argv = Of('a', {Text("/quillfs"), Text(it->second.target)});
    (*out)["ExecStart"] = Of('a', {Of('r', {Text("/quillfs"), argv})});
    return util::Status::OK();
  }

  util::Status ListUnitsByNames(const std::vector<std::string>& names,
                                std::vector<UnitStatus>* out) override {
    std::lock_guard<std::mutex> lock(host_->mu_);
    host_->Record("ListUnitsByNames");
    out->clear();
    for (const std::string& name : names) {
      UnitStatus status;
      status.name = name;
      auto it = host_->units_.find(name);
      if (it == host_->units_.end()) {
        status.load_state = "not-found";
        status.active_state = "inactive";
      } else {
        Advance(&it->second);
        status.load_state = "loaded";
        status.active_state = it->second.active_state;
      }
      out->push_back(status);
    }
    return util::Status::OK();
  }

  util::Status StopUnit(std::string_view unit, std::string_view mode) override {
    std::lock_guard<std::mutex> lock(host_->mu_);
    host_->Record("StopUnit " + std::string(unit) + " " + std::string(mode));
    auto it = host_->units_.find(std::string(unit));
    if (it == host_->units_.end()) return util::Status::Error("Unit not loaded.");
    if (it->second.active_state == "active") {
      it->second.stopping = true;
      it->second.active_state = "deactivating";
      Advance(&it->second);
    }
    return util::Status::OK();
  }

  util::Status ResetFailedUnit(std::string_view unit) override {
    std::lock_guard<std::mutex> lock(host_->mu_);
    host_->Record("ResetFailedUnit " + std::string(unit));
    return util::Status::OK();
  }

  util::Status StartTransientUnit(std::string_view unit, std::string_view,
                                  const std::vector<UnitProperty>& properties) override {
    std::lock_guard<std::mutex> lock(host_->mu_);
    host_->Record("StartTransientUnit " + std::string(unit));
    std::string target;
    for (const UnitProperty& p : properties) {
      if (const auto* exec = std::get_if<std::vector<ExecCommand>>(&p.value)) {
        if (!exec->empty() && !exec->front().argv.empty()) target = exec->front().argv.back();
      }
    }
    Unit u;
    u.target = target;
    u.server = host_->MountFuseLocked(target, "quillfs", "quillfs");
    host_->units_[std::string(unit)] = u;
    return util::Status::OK();
  }

 private:
  // A stop takes effect after the unit's polls_to_stop reads: the server
  // ends and its mount goes with it.
  void Advance(Unit* unit) {
    if (!unit->stopping) return;
    if (unit->polls_to_stop > 0) {
      --unit->polls_to_stop;
      return;
    }
    unit->stopping = false;
    unit->active_state = "inactive";
    if (!host_->mounts_[unit->target].empty()) host_->UnmountTopLocked(unit->target);
    host_->processes_[unit->server].running = false;
  }

  FakeHost* host_;
};

FakeHost::FakeHost() { tree_["/"] = Node::kDirectory; }

void FakeHost::Record(const std::string& call) { calls_.push_back(call); }

void FakeHost::AddNodeLocked(const std::string& path, Node node) {
  if (path != "/") AddNodeLocked(ParentOf(path), Node::kDirectory);
  auto it = tree_.find(path);
  if (it == tree_.end() || node != Node::kDirectory) tree_[path] = node;
}

void FakeHost::AddDirectory(const std::string& path) {
  std::lock_guard<std::mutex> lock(mu_);
  AddNodeLocked(path, Node::kDirectory);
}

void FakeHost::AddFile(const std::string& path) {
  std::lock_guard<std::mutex> lock(mu_);
  AddNodeLocked(path, Node::kFile);
}

void FakeHost::AddLink(const std::string& path) {
  std::lock_guard<std::mutex> lock(mu_);
  AddNodeLocked(path, Node::kLink);
}

bool FakeHost::IsDirectory(const std::string& path) const {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = tree_.find(path);
  return it != tree_.end() && it->second == Node::kDirectory;
}

pid_t FakeHost::MountFuseLocked(const std::string& path, const std::string& tool,
                                const std::string& source) {
  const pid_t pid = next_pid_++;
  processes_[pid] = Process{path};
  Mount m;
  m.info.id = next_mount_id_++;
  m.info.minor = next_minor_++;
  m.info.root = "/";
  m.info.mount_point = path;
  m.info.options = "rw,nosuid,nodev,relatime";
  m.info.fs_type = "fuse." + tool;
  m.info.source = source;
  m.server = pid;
  mounts_[path].push_back(m);
  return pid;
}

pid_t FakeHost::AddFuseMount(const std::string& path, const std::string& tool,
                             const std::string& source) {
  std::lock_guard<std::mutex> lock(mu_);
  AddNodeLocked(path, Node::kDirectory);
  return MountFuseLocked(path, tool, source);
}

void FakeHost::AddPlainMount(const std::string& path, const std::string& fs_type) {
  std::lock_guard<std::mutex> lock(mu_);
  AddNodeLocked(path, Node::kDirectory);
  Mount m;
  m.info.id = next_mount_id_++;
  m.info.minor = next_minor_++;
  m.info.root = "/";
  m.info.mount_point = path;
  m.info.options = "rw";
  m.info.fs_type = fs_type;
  m.info.source = fs_type;
  mounts_[path].push_back(m);
}

std::vector<FakeHost::Mount> FakeHost::MountsOn(const std::string& path) const {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = mounts_.find(path);
  return it == mounts_.end() ? std::vector<Mount>() : it->second;
}

void FakeHost::SetBusy(const std::string& path, bool busy) {
  std::lock_guard<std::mutex> lock(mu_);
  if (busy) {
    busy_.insert(path);
  } else {
    busy_.erase(path);
  }
}

void FakeHost::KillServer(pid_t pid) {
  std::lock_guard<std::mutex> lock(mu_);
  processes_[pid].running = false;
}

FakeHost::Process FakeHost::ProcessOf(pid_t pid) const {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = processes_.find(pid);
  return it == processes_.end() ? Process{"", false} : it->second;
}

void FakeHost::SetLingers(pid_t pid, bool lingers) {
  std::lock_guard<std::mutex> lock(mu_);
  processes_[pid].lingers = lingers;
}

void FakeHost::SetTool(const std::string& command, Tool tool) {
  std::lock_guard<std::mutex> lock(mu_);
  tools_[command] = std::move(tool);
}

void FakeHost::SetSystemdReachable(bool reachable) {
  std::lock_guard<std::mutex> lock(mu_);
  systemd_reachable_ = reachable;
}

void FakeHost::AddUnit(const std::string& unit, const std::string& target, int polls_to_stop) {
  std::lock_guard<std::mutex> lock(mu_);
  AddNodeLocked(target, Node::kDirectory);
  Unit u;
  u.target = target;
  u.server = MountFuseLocked(target, "quillfs", "quillfs");
  // The unit's server is systemd's child, not a process the plugin finds.
  processes_[u.server].path.clear();
  u.polls_to_stop = polls_to_stop;
  units_[unit] = u;
}

std::map<std::string, FakeHost::Unit> FakeHost::Units() const {
  std::lock_guard<std::mutex> lock(mu_);
  return units_;
}

std::vector<std::string> FakeHost::Calls() const {
  std::lock_guard<std::mutex> lock(mu_);
  return calls_;
}

util::Status FakeHost::Lookup(const std::string& path, PathKind* kind) {
  std::lock_guard<std::mutex> lock(mu_);
  *kind = PathKind::kMissing;
  for (size_t end = path.find('/', 1);; end = path.find('/', end + 1)) {
    const std::string prefix = path.substr(0, end);
    auto it = tree_.find(prefix);
    if (it == tree_.end()) return util::Status::OK();
    if (it->second == Node::kLink) return Errno(ELOOP, "look up " + path);
    if (end == std::string::npos) {
      *kind = it->second == Node::kDirectory ? PathKind::kDirectory : PathKind::kOther;
      return util::Status::OK();
    }
    if (it->second != Node::kDirectory) return Errno(ENOTDIR, "look up " + path);
  }
}

util::Status FakeHost::MakeDirs(const std::string& path, unsigned) {
  std::lock_guard<std::mutex> lock(mu_);
  Record("MakeDirs " + path);
  for (std::string p = path; p != "/"; p = ParentOf(p)) {
    auto it = tree_.find(p);
    if (it != tree_.end() && it->second != Node::kDirectory) return Errno(ENOTDIR, "mkdir " + path);
  }
  AddNodeLocked(path, Node::kDirectory);
  return util::Status::OK();
}

util::Status FakeHost::RemoveDir(const std::string& path) {
  std::lock_guard<std::mutex> lock(mu_);
  Record("RemoveDir " + path);
  auto it = tree_.find(path);
  if (it == tree_.end()) return util::Status::OK();
  if (it->second != Node::kDirectory) return Errno(ENOTDIR, "remove " + path);
  if (!mounts_[path].empty()) return Errno(EBUSY, "remove " + path);
  auto child = tree_.upper_bound(path + "/");
  if (child != tree_.end() && child->first.rfind(path + "/", 0) == 0) {
    return Errno(ENOTEMPTY, "remove " + path);
  }
  tree_.erase(it);
  return util::Status::OK();
}

util::Status FakeHost::TestLocked(const std::string& path, bool* not_mount) const {
  *not_mount = true;
  auto node = tree_.find(path);
  if (node == tree_.end()) return Errno(ENOENT, "stat " + path);
  auto it = mounts_.find(path);
  if (it == mounts_.end() || it->second.empty()) return util::Status::OK();
  const Mount& top = it->second.back();
  if (top.server != 0 && !processes_.at(top.server).running) {
    return Errno(ENOTCONN, "stat " + path);
  }
  *not_mount = false;
  return util::Status::OK();
}

util::Status FakeHost::IsLikelyNotMountPoint(const std::string& path, bool* not_mount) {
  std::lock_guard<std::mutex> lock(mu_);
  return TestLocked(path, not_mount);
}

util::Status FakeHost::IsNotMountPoint(const std::string& path, bool* not_mount) {
  std::lock_guard<std::mutex> lock(mu_);
  return TestLocked(path, not_mount);
}

util::Status FakeHost::MountAt(const std::string& path, std::optional<util::MountInfo>* out) {
  std::lock_guard<std::mutex> lock(mu_);
  out->reset();
  auto it = mounts_.find(path);
  if (it != mounts_.end() && !it->second.empty()) *out = it->second.back().info;
  return util::Status::OK();
}

util::Status FakeHost::Bind(const std::string& source, const std::string& target, bool readonly,
                            util::Deadline) {
  std::lock_guard<std::mutex> lock(mu_);
  Record(util::Sprintf("Bind %s %s%s", source, target, readonly ? " ro" : ""));
  auto failure = [&] {
    return util::Errorf("Error running mount --bind %v %v: %s", source, target, "");
  };
  auto src = tree_.find(source);
  auto tgt = tree_.find(target);
  if (src == tree_.end() || tgt == tree_.end() || tgt->second != Node::kDirectory) return failure();
  Mount m;
  auto below = mounts_.find(source);
  if (below != mounts_.end() && !below->second.empty()) {
    m = below->second.back();
  } else {
    // The directory itself: the node's own disk.
    m.info.fs_type = "ext4";
    m.info.source = "/dev/vda1";
    m.info.options = "rw";
  }
  m.info.id = next_mount_id_++;
  m.info.mount_point = target;
  m.info.options = readonly ? "ro,nosuid,nodev" : "rw,nosuid,nodev";
  mounts_[target].push_back(m);
  return util::Status::OK();
}

bool FakeHost::ConnectionInUseLocked(unsigned minor) const {
  for (const auto& [path, stack] : mounts_) {
    for (const Mount& m : stack) {
      if (m.info.minor == minor) return true;
    }
  }
  return false;
}

void FakeHost::UnmountTopLocked(const std::string& path) {
  Mount top = mounts_[path].back();
  mounts_[path].pop_back();
  // The last mount of a connection gone, its server is told to end.
  if (top.server != 0 && !ConnectionInUseLocked(top.info.minor)) {
    Process& server = processes_[top.server];
    if (!server.lingers) server.running = false;
  }
}

util::Status FakeHost::Unmount(const std::string& path) {
  std::lock_guard<std::mutex> lock(mu_);
  Record("Unmount " + path);
  auto it = mounts_.find(path);
  if (it == mounts_.end() || it->second.empty()) {
    return util::Errorf("Unmount failed: exit status 32\nUnmounting arguments: %s\nOutput: umount: %s: not mounted.\n", path, path);
  }
  if (busy_.count(path) != 0) {
    return util::Errorf("Unmount failed: exit status 32\nUnmounting arguments: %s\nOutput: umount: %s: target is busy.\n", path, path);
  }
  UnmountTopLocked(path);
  return util::Status::OK();
}

util::Status FakeHost::FuseServers(const std::string& path, std::vector<pid_t>* out) {
  std::lock_guard<std::mutex> lock(mu_);
  out->clear();
  for (const auto& [pid, process] : processes_) {
    if (process.running && process.path == path) out->push_back(pid);
  }
  return util::Status::OK();
}

util::Status FakeHost::WaitForExit(pid_t pid, util::Deadline) {
  std::lock_guard<std::mutex> lock(mu_);
  Record(util::Sprintf("WaitForExit %d", pid));
  auto it = processes_.find(pid);
  if (it == processes_.end() || !it->second.running) return util::Status::OK();
  return util::Errorf("Timeout waiting for PID %v to end", pid);
}

void FakeHost::Kill(pid_t pid) {
  std::lock_guard<std::mutex> lock(mu_);
  Record(util::Sprintf("Kill %d", pid));
  processes_[pid].running = false;
}

util::Status FakeHost::RunTool(const std::string& command, const std::vector<std::string>& args,
                               const std::vector<std::string>&, util::Deadline,
                               ToolOutput* output) {
  std::lock_guard<std::mutex> lock(mu_);
  Record("RunTool " + command);
  Tool tool;
  if (auto it = tools_.find(command); it != tools_.end()) tool = it->second;
  output->error_tail = tool.standard_error;
  if (tool.exit_status != 0) return util::Errorf("exit status %d", tool.exit_status);
  if (tool.mounts && !args.empty()) {
    const std::string& target = args.back();
    MountFuseLocked(target, command, args.size() >= 2 ? args[args.size() - 2] : command);
  }
  return util::Status::OK();
}

util::Status FakeHost::ConnectSystemd(std::unique_ptr<SystemdManager>* out) {
  std::lock_guard<std::mutex> lock(mu_);
  if (!systemd_reachable_) return util::Status::Error("cannot connect to the system bus");
  *out = std::make_unique<Manager>(this);
  return util::Status::OK();
}

}  // namespace mounter
