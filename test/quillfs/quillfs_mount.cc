#include "test/quillfs/quillfs_mount.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <random>
#include <sstream>
#include <thread>

#include "pkg/util/file.h"
#include "pkg/util/format.h"
#include "pkg/util/proc.h"

extern char** environ;

namespace quillfs_test {
namespace {

// The pointers borrow the strings' storage, so the vector passed in must outlive the result and
// stay unchanged. execve needs the closing null to find the end.
std::vector<char*> Pointers(std::vector<std::string>& strings) {
  std::vector<char*> out;
  for (std::string& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

// Our environment with `extra` added (replacing entries of the same name).
std::vector<std::string> EnvironmentWith(const std::vector<std::string>& extra) {
  std::vector<std::string> out;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    std::string_view text(*entry);
    bool replaced = false;
    for (const std::string& e : extra) {
      // Names are compared with their "=", so "PATH=" does not match an entry starting "PATHX=".
      if (text.substr(0, text.find('=') + 1) == e.substr(0, e.find('=') + 1)) replaced = true;
    }
    if (!replaced) out.emplace_back(text);
  }
  out.insert(out.end(), extra.begin(), extra.end());
  return out;
}

// Success means only that the fork worked. A binary that cannot be executed shows up later as exit
// status 127.
util::Status Spawn(const std::vector<std::string>& args, const std::vector<std::string>& env,
                   const std::string& stderr_path, pid_t* pid) {
  std::vector<std::string> argv = {QUILLFS_BINARY};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<std::string> envp = EnvironmentWith(env);
  // Everything that allocates is done before the fork: another thread may hold the heap lock at
  // that moment, and in the child nobody would release it. The child therefore makes plain system
  // calls only.
  std::vector<char*> argv_ptrs = Pointers(argv);
  std::vector<char*> envp_ptrs = Pointers(envp);
  int err_fd = open(stderr_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (err_fd < 0) return util::Status::FromErrno(errno, stderr_path);
  *pid = fork();
  if (*pid == 0) {
    int null_fd = open("/dev/null", O_RDWR);
    dup2(null_fd, 0);
    dup2(null_fd, 1);
    // The copy on descriptor 2 does not inherit O_CLOEXEC, so it survives execve while err_fd
    // itself is closed.
    dup2(err_fd, 2);
    execve(argv_ptrs[0], argv_ptrs.data(), envp_ptrs.data());
    // Unlike exit, this skips the exit handlers and stdio buffers copied from the test process.
    _exit(127);
  }
  close(err_fd);
  if (*pid < 0) return util::Status::FromErrno(errno, "fork");
  return util::Status::OK();
}

}  // namespace

namespace {

// Removes the directories the tests made once they are done, except any
// still mounted (removing through a mount would delete objects).
class TempDirs : public ::testing::Environment {
 public:
  void Add(const std::string& path) {
    std::lock_guard<std::mutex> lock(mu_);
    paths_.push_back(path);
  }
  void TearDown() override {
    std::lock_guard<std::mutex> lock(mu_);
    for (const std::string& path : paths_) {
      std::error_code ignored;
      // The error_code overload keeps a failed removal from throwing out of the teardown.
      if (!IsMounted(path)) std::filesystem::remove_all(path, ignored);
    }
    paths_.clear();
  }

 private:
  std::mutex mu_;
  std::vector<std::string> paths_;
};

// Registered during static initialisation, before the tests run. GoogleTest owns the object and
// deletes it.
TempDirs* const temp_dirs =
    static_cast<TempDirs*>(::testing::AddGlobalTestEnvironment(new TempDirs));

}  // namespace

std::string MakeTempDir(std::string_view stem) {
  static std::atomic<int> counter{0};
  // With stem "mnt" in process 41 the first call yields "quillfs-mnt-41-0". The pid separates test
  // processes running at once, the counter the calls within one.
  std::string path = util::Sprintf("%squillfs-%s-%d-%d", ::testing::TempDir(), stem, getpid(),
                                   counter++);
  mkdir(path.c_str(), 0755);
  temp_dirs->Add(path);
  return path;
}

std::vector<std::string> ServerArgs(const s3test::Server& server) {
  return {"--endpoint", server.endpoint};
}

std::vector<std::string> ServerEnv(const s3test::Server& server) {
  return {"AWS_ACCESS_KEY_ID=" + server.access_key,
          "AWS_SECRET_ACCESS_KEY=" + server.secret_key};
}

util::Status RunQuillfs(const std::vector<std::string>& args, const std::vector<std::string>& env,
                        Launch* out) {
  std::string stderr_path = MakeTempDir("stderr") + "/stderr";
  pid_t pid = 0;
  util::Status status = Spawn(args, env, stderr_path, &pid);
  if (!status.ok()) return status;
  int wstatus = 0;
  if (waitpid(pid, &wstatus, 0) != pid) return util::Status::FromErrno(errno, "waitpid");
  // Death by a signal is reported as a shell does: SIGKILL, number 9, becomes 137.
  out->exit_status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
  // Reading a file does not wait for every writer to close it, so a detached server that kept
  // stderr open cannot block this, as it could with a pipe.
  return util::ReadFile(stderr_path, &out->stderr_text);
}

util::Status StartQuillfs(const std::vector<std::string>& args,
                          const std::vector<std::string>& env, const std::string& stderr_path,
                          pid_t* pid) {
  return Spawn(args, env, stderr_path, pid);
}

// Returns 0 when no process matches or the process list cannot be read.
pid_t FindServer(const std::string& mountpoint) {
  std::vector<pid_t> pids;
  if (!util::ListProcesses(&pids).ok()) return 0;
  for (pid_t pid : pids) {
    std::string cmdline, comm;
    if (!util::ReadFile(util::Sprintf("/proc/%d/cmdline", pid), &cmdline).ok() ||
        !util::ReadFile(util::Sprintf("/proc/%d/comm", pid), &comm).ok()) {
      // A process may end between the listing and these reads, so an unreadable one is passed
      // over.
      continue;
    }
    if (comm != "quillfs\n" || cmdline.empty()) continue;
    // Arguments are separated by NULs: "quillfs", "b:p", "/m" leaves "/m" after the last one once
    // the final NUL is dropped. The emptiness check above makes pop_back valid.
    cmdline.pop_back();  // the last NUL
    size_t last = cmdline.rfind('\0');
    if (last != std::string::npos && cmdline.substr(last + 1) == mountpoint) return pid;
  }
  return 0;
}

bool IsMounted(const std::string& path) {
  std::string table;
  if (!util::ReadFile("/proc/self/mountinfo", &table).ok()) return false;
  std::istringstream lines(table);
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    std::string id, parent, numbers, root, mountpoint;
    // The mount point is the fifth field, as in "40 25 0:35 / /tmp/m". The match is on exact text,
    // so the path must be spelled as the kernel lists it.
    if (fields >> id >> parent >> numbers >> root >> mountpoint && mountpoint == path) return true;
  }
  return false;
}

bool WaitGone(pid_t pid, double seconds) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (std::chrono::steady_clock::now() < deadline) {
    waitpid(pid, nullptr, WNOHANG);  // reaps it if it is our child
    std::string status;
    // A zombie counts as gone: it has ended, and if it is not our child we cannot reap it.
    if (!util::ReadFile(util::Sprintf("/proc/%d/status", pid), &status).ok() ||
        status.find("State:\tZ") != std::string::npos) {
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

util::Status ForgetKernelInodes() {
  int fd = open("/proc/sys/vm/drop_caches", O_WRONLY | O_CLOEXEC);
  if (fd < 0) return util::Status::FromErrno(errno, "cannot open /proc/sys/vm/drop_caches");
  // Writing 2 asks the kernel to free unused dentries and inodes but not the page cache.
  util::Status status = util::WriteAll(fd, "2\n", "/proc/sys/vm/drop_caches");
  close(fd);
  return status;
}

std::string RandomBytes(size_t size, unsigned seed) {
  std::mt19937_64 random(seed);
  std::string out(size, '\0');
  for (size_t i = 0; i + 8 <= size; i += 8) {
    uint64_t value = random();
    memcpy(out.data() + i, &value, 8);
  }
  return out;
}

util::Status Mount::Start(const s3test::Server& server, const std::string& bucket,
                          const std::string& prefix, const std::vector<std::string>& options,
                          Mount* out) {
  std::string path = MakeTempDir("mnt");
  std::vector<std::string> args = ServerArgs(server);
  args.insert(args.end(), {"-o", "allow_other"});
  args.insert(args.end(), options.begin(), options.end());
  args.push_back(bucket + ":" + prefix);
  args.push_back(path);
  Launch launch;
  util::Status status = RunQuillfs(args, ServerEnv(server), &launch);
  if (!status.ok()) return status;
  if (launch.exit_status != 0) {
    return util::Errorf("quillfs exited with %d: %s", launch.exit_status, launch.stderr_text);
  }
  if (!IsMounted(path)) return util::Errorf("quillfs exited 0 but %s is not mounted", path);
  // Set before the server is looked up, so that if none is found the Mount's destructor still
  // unmounts the path.
  out->path_ = path;
  out->server_ = FindServer(path);
  if (out->server_ == 0) return util::Errorf("no quillfs process serves %s", path);
  return util::Status::OK();
}

Mount::Mount(Mount&& other) noexcept : path_(std::move(other.path_)), server_(other.server_) {
  // Emptied so that only the new owner unmounts.
  other.path_.clear();
  other.server_ = 0;
}

Mount::~Mount() {
  if (!path_.empty()) Unmount();
}

util::Status Mount::Unmount() {
  if (path_.empty()) return util::Status::OK();
  if (IsMounted(path_) && umount2(path_.c_str(), 0) != 0) {
    // Kept because the lazy unmount below may overwrite errno. That second call detaches a busy
    // mount from the tree, yet the first error is still returned and the path stays set.
    int err = errno;
    umount2(path_.c_str(), MNT_DETACH);
    return util::Status::FromErrno(err, "umount " + path_);
  }
  // Generous: under a sanitizer on a loaded machine the server's last
  // uploads and its exit take seconds.
  if (server_ != 0 && !WaitGone(server_, 60)) {
    kill(server_, SIGKILL);
    return util::Errorf("quillfs %d did not end after its unmount", server_);
  }
  path_.clear();
  return util::Status::OK();
}

}  // namespace quillfs_test
