// quillfs: mounts a bucket, or a prefix in one, of an S3-compatible store
// as a file system. See docs/quillfs.md and `quillfs --help`.
#include <fcntl.h>
#include <malloc.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "pkg/metrics/http_server.h"
#include "pkg/quillfs/file_system.h"
#include "pkg/quillfs/fuse_server.h"
#include "pkg/quillfs/metered_store.h"
#include "pkg/quillfs/mount_metrics.h"
#include "pkg/quillfs/options.h"
#include "pkg/quillfs/process.h"
#include "pkg/quillfs/block_cache.h"
#include "pkg/quillfs/s3_store.h"
#include "pkg/s3/endpoint.h"
#include "pkg/util/format.h"
#include "pkg/util/log.h"
#include "pkg/util/proc.h"

namespace quillfs {
namespace {

// The launching process of a detaching mount waits for one word from the
// serving process: "ready", or the reason it failed.
constexpr char kReady[] = "ready";
// How long the uploads at the end may take before an ERROR tells why the
// process does not end yet (--write-back).
constexpr std::chrono::seconds kUploadRound(30);

// False when the text could not be written whole (the reader is gone).
bool WriteAll(int fd, const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// The standard error we were started with, when --log-file took fd 2
// over: why a start failed goes there too, since whoever started us reads
// it there and the log may be /dev/null or not writable at all.
int startup_stderr = -1;

// Writes "quillfs: REASON" where the starter reads it.
void TellStarter(const std::string& reason) {
  WriteAll(startup_stderr >= 0 ? startup_stderr : 2, "quillfs: " + reason + "\n");
}

// Ends the launch of a mount with `reason`.
int Fail(int ready_fd, const util::Status& reason) {
  if (ready_fd >= 0) {
    WriteAll(ready_fd, reason.message());
  } else {
    ERRORF("%v", reason);
    if (startup_stderr >= 0) TellStarter(reason.message());
  }
  util::log::Flush();
  return 1;
}

int WaitForServer(pid_t server, int ready_fd) {
  std::string answer;
  util::Status status = util::ReadToEnd(ready_fd, "the serving process", &answer);
  if (status.ok() && answer == kReady) return 0;
  // The server gave up and ends at once; collect it.
  waitpid(server, nullptr, 0);
  if (answer.empty()) answer = "the serving process ended before the mount was served";
  if (startup_stderr >= 0) ERRORF("%s", answer);
  TellStarter(answer);
  return 1;
}

// Uploads everything held before the process ends. Without --write-back a
// failure is final: the writers were told by their close. With it, the
// files were acknowledged by their close and live only here: they are
// tried again for as long as the process is let run (so that whoever waits
// for it to end, an unstage, fails and tries again later), with an ERROR
// every round, since killing it loses them.
util::Status UploadEverything(FileSystem& fs, const Options& options) {
  for (;;) {
    util::Status flushed = fs.FlushAll(options.write_back
                                           ? std::chrono::steady_clock::now() + kUploadRound
                                           : std::chrono::steady_clock::time_point::max());
    if (fs.queued_uploads().files == 0) return flushed;
    ERRORF("%v; trying again: ending quillfs now (SIGKILL) would lose them", flushed);
    util::log::Flush();
  }
}

// Ends the process without running destructors (other threads may still be
// busy). The metrics socket goes with us where our rights still allow it;
// otherwise the plugin removes it once it no longer answers.
[[noreturn]] void Leave(const std::string& metrics_socket, int code) {
  if (!metrics_socket.empty()) unlink(metrics_socket.c_str());
  util::log::Flush();
  _exit(code);
}

// Serves the mount's metrics where the options ask: a failure on the
// address given by hand fails the mount, one in the plugin's directory only
// costs the metrics.
// `*socket_path` gets the Unix socket served, if any.
util::Status ServeMetrics(const Options& options, const std::string& mountpoint,
                          std::vector<std::unique_ptr<metrics::HttpServer>>* servers,
                          std::string* socket_path) {
  MountMetrics& mount_metrics = MountMetrics::Get();
  mount_metrics.SetMount(options.bucket, options.prefix);
  auto render = [&mount_metrics] {
    std::string text;
    mount_metrics.registry().Write(&text);
    return text;
  };
  if (!options.metrics_dir.empty()) {
    std::unique_ptr<metrics::HttpServer> server;
    std::string path = options.metrics_dir + "/" + MetricsSocketName(mountpoint);
    util::Status status = metrics::HttpServer::Start("unix:" + path, render, &server);
    if (status.ok()) {
      servers->push_back(std::move(server));
      *socket_path = path;
    } else {
      WARNINGF("no metrics for the plugin: %v", status);
    }
  }
  if (!options.metrics_address.empty()) {
    std::unique_ptr<metrics::HttpServer> server;
    util::Status status = metrics::HttpServer::Start(options.metrics_address, render, &server);
    if (!status.ok()) return status;
    INFOF("serving metrics on %s", server->address());
    servers->push_back(std::move(server));
  }
  return util::Status::OK();
}

int Serve(const Options& options, int ready_fd) {
  // Termination signals are taken by a thread of our own (below); every
  // thread started from here on inherits the mask.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  signal(SIGPIPE, SIG_IGN);

  char resolved[PATH_MAX];
  if (realpath(options.mountpoint.c_str(), resolved) == nullptr) {
    return Fail(ready_fd, util::Status::FromErrno(
                              errno, util::Sprintf("mount point %s", options.mountpoint)));
  }
  const std::string mountpoint = resolved;
  int temp_dir_fd = open(options.temp_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (temp_dir_fd < 0) {
    return Fail(ready_fd, util::Status::FromErrno(
                              errno, util::Sprintf("temporary directory %s", options.temp_dir)));
  }

  // Opened before privileges are dropped; its files belong to the ids the
  // mount serves as. A cache that cannot be used leaves the mount without.
  std::unique_ptr<BlockCache> cache;
  if (!options.cache_dir.empty()) {
    std::optional<std::pair<uid_t, gid_t>> owner;
    if (options.setuid.has_value()) owner.emplace(*options.setuid, *options.setgid);
    util::Status opened = BlockCache::Open(
        options.cache_dir, options.cache_size, owner,
        {options.endpoint, options.bucket, options.access_key_id, options.secret_access_key},
        &cache);
    if (!opened.ok()) WARNINGF("node cache: %v; the mount goes on without it", opened);
    if (cache != nullptr) MountMetrics::Get().WatchCache(cache.get());
  }

  // A detached server must not keep the launcher's working directory busy;
  // everything relative has been opened by now.
  if (ready_fd >= 0 && chdir("/") != 0) {
    return Fail(ready_fd, util::Status::FromErrno(errno, "chdir /"));
  }

  S3Store::Options store_options;
  store_options.config.access_key_id = options.access_key_id;
  store_options.config.secret_access_key = options.secret_access_key;
  store_options.config.region = options.region;
  store_options.fallback_address = options.endpoint_address;
  store_options.bucket = options.bucket;
  std::unique_ptr<S3Store> s3_store;
  util::Status status = s3::ParseEndpoint(options.endpoint, &store_options.config.endpoint);
  if (!status.ok()) status = util::Errorf("invalid endpoint: %w", status);
  if (status.ok()) status = S3Store::New(store_options, &s3_store);
  std::unique_ptr<MeteredStore> store;
  if (status.ok()) {
    store = std::make_unique<MeteredStore>(s3_store.get());
    status = store->CheckBucket();
  }
  if (!status.ok()) {
    return Fail(ready_fd, util::Errorf("cannot use bucket %s at %s: %w", options.bucket,
                                       s3::WithoutUserInfo(options.endpoint), status));
  }

  // Before privileges are dropped: the socket's directory is root's.
  std::vector<std::unique_ptr<metrics::HttpServer>> metrics_servers;
  std::string metrics_socket;
  status = ServeMetrics(options, mountpoint, &metrics_servers, &metrics_socket);
  if (!status.ok()) return Fail(ready_fd, status);

  std::unique_ptr<FuseServer> server;
  status = FuseServer::Mount(options, &server);
  if (!status.ok()) return Fail(ready_fd, status);
  dev_t device = 0;
  status = FindMountDevice(mountpoint, &device);
  if (!status.ok()) {
    server->Unmount();  // closing the session alone would leave a dead mount
    return Fail(ready_fd, status);
  }

  UnmountWatcher watcher;
  if (options.setuid.has_value() || options.setgid.has_value()) {
    status = UnmountWatcher::Start(mountpoint, device, &watcher);
    if (status.ok()) status = DropPrivileges(options.setuid, options.setgid);
    if (!status.ok()) {
      if (watcher.running()) watcher.Request();
      UnmountIfOurs(mountpoint, device);
      return Fail(ready_fd, util::Errorf("cannot drop privileges: %w", status));
    }
  }
  auto unmount = [&] {
    if (watcher.running()) {
      watcher.Request();
    } else if (geteuid() == 0) {
      util::Status result = UnmountIfOurs(mountpoint, device);
      if (!result.ok()) WARNINGF("%v", result);
    } else {
      server->Unmount();
    }
  };

  FileSystem fs(options, store.get(), temp_dir_fd, cache.get());
  // Stopping: take the mount away first so that nothing new is opened,
  // refuse changes through descriptors still open (a lazy unmount leaves
  // them working), then upload every byte still held, then end.
  std::thread([&] {
    int signal_number = 0;
    sigwait(&stop_signals, &signal_number);
    INFOF("received signal %d, unmounting %s", signal_number, mountpoint);
    unmount();
    fs.Seal();
    util::Status flushed = UploadEverything(fs, options);
    if (!flushed.ok()) ERRORF("%v", flushed);
    if (cache != nullptr) cache->WaitIdle();  // what was read stays for the next mount
    Leave(metrics_socket, flushed.ok() ? 0 : 1);
  }).detach();

  INFOF("serving %s:%s on %s", options.bucket, options.prefix, mountpoint);
  status = server->Serve(&fs, [ready_fd, &unmount, &mountpoint] {
    // Started: from here on only the log hears from us.
    if (startup_stderr >= 0) close(startup_stderr);
    startup_stderr = -1;
    if (ready_fd < 0) return;
    bool told = WriteAll(ready_fd, kReady);
    close(ready_fd);
    if (!told) {
      // The launch was given up (its caller's deadline passed, it was
      // killed): nobody uses this mount, and nobody would take it down.
      WARNINGF("the launch of %s ended before the mount was ready, unmounting", mountpoint);
      unmount();
    }
  });
  if (!status.ok()) ERRORF("%v", status);
  util::Status flushed = UploadEverything(fs, options);
  if (!flushed.ok()) ERRORF("%v", flushed);
  unmount();
  if (cache != nullptr) cache->WaitIdle();  // what was read stays for the next mount
  INFOF("%s is unmounted", mountpoint);
  Leave(metrics_socket, status.ok() && flushed.ok() ? 0 : 1);
}

int Main(int argc, char** argv) {
  // Parts and chunks are allocated by request threads and freed by transfer
  // threads: with glibc's arena per thread the freed memory stays spread
  // over many arenas, and writing 1 GiB peaked at 157 MiB instead of 106.
  mallopt(M_ARENA_MAX, 1);
  Options options;
  std::string message;
  std::vector<std::string> args(argv + 1, argv + argc);
  switch (ParseCommandLine(args, [](const char* name) -> const char* { return getenv(name); },
                           &options, &message)) {
    case ParseOutcome::kHelp:
      std::fputs(message.c_str(), stdout);
      return 0;
    case ParseOutcome::kError:
      std::fprintf(stderr, "quillfs: %s", message.c_str());
      return 2;
    case ParseOutcome::kRun:
      break;
  }
  // A log that cannot be written must not end the mount and lose what it
  // holds.
  util::log::Default().DropUnwritableLines();
  if (!options.log_file.empty() && options.log_file != "/dev/stderr") {
    int fd = open(options.log_file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) {
      std::fprintf(stderr, "quillfs: cannot open log file %s: %s\n", options.log_file.c_str(),
                   strerror(errno));
      return 2;
    }
    startup_stderr = fcntl(2, F_DUPFD_CLOEXEC, 3);
    dup2(fd, 2);
    close(fd);
  }
  if (options.foreground) return Serve(options, -1);

  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) {
    TellStarter(util::Sprintf("pipe: %s", strerror(errno)));
    return 1;
  }
  pid_t pid = fork();
  if (pid < 0) {
    TellStarter(util::Sprintf("fork: %s", strerror(errno)));
    return 1;
  }
  if (pid > 0) {
    close(fds[1]);
    return WaitForServer(pid, fds[0]);
  }
  close(fds[0]);
  setsid();
  // Whoever started us may read our standard output to its end: let go of
  // it. Standard error stays, it carries the log.
  int null_fd = open("/dev/null", O_RDWR | O_CLOEXEC);
  if (null_fd >= 0) {
    dup2(null_fd, 0);
    dup2(null_fd, 1);
    close(null_fd);
  }
  return Serve(options, fds[1]);
}

}  // namespace
}  // namespace quillfs

int main(int argc, char** argv) { return quillfs::Main(argc, argv); }
