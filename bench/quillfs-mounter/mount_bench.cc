// Staging latency of quillfs volumes, in systemd mode and in direct mode:
// NodeStageVolume on the real plugin, the mounter alone, and next to them
// quillfs and its unit started by hand (the mount point polled every
// millisecond), in the same run, against the same store.
//
//   mount_bench ROUNDS MNT_DIR
//
// The plugin is this build's (or $S3_CSI_PLUGIN). Needs the environment
// run.sh sets up: Ceph on 127.0.0.1:7480, a systemd
// manager at DBUS_SYSTEM_BUS_ADDRESS whose shared mount directory is
// MNT_DIR, quillfs installed as /usr/bin/quillfs, /csi and PLUGIN_DIR=/csi.
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "pkg/mounter/environment_file.h"
#include "pkg/mounter/mounter.h"
#include "pkg/mounter/quillfs.h"
#include "pkg/mounter/systemd.h"
#include "pkg/util/file.h"
#include "pkg/util/format.h"
#include "pkg/util/mount.h"
#include "test/support/eventually.h"
#include "test/support/plugin.h"
#include "test/support/s3_servers.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kBudget = std::chrono::seconds(120);  // for the whole run

bool isMountPoint(const std::string& path) {
  bool not_mount = true;
  return util::MountUtil().IsNotMountPoint(path, &not_mount).ok() && !not_mount;
}

// Polls `path` every millisecond, for up to 10 s, until its device number
// differs from `before`.
util::Status waitForDevice(const std::string& path, dev_t before) {
  for (int i = 0; i < 10000; i++) {
    struct stat now;
    if (stat(path.c_str(), &now) == 0 && now.st_dev != before) return util::Status::OK();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return util::Status::Error("no mount");
}

// Launches quillfs in its detaching mode the way an operator would and
// waits for its mount: spawn, wait for the launcher's exit, then poll the
// device number of the mount point every millisecond.
util::Status mountByHand(const s3::Config& cfg, const std::string& bucket_prefix,
                         const std::string& target) {
  struct stat before;
  if (stat(target.c_str(), &before) != 0) return util::Status::FromErrno(errno, "stat");
  std::vector<std::string> args = {"quillfs",     "--endpoint",  cfg.endpoint.url, "-o",
                                   "allow_other", bucket_prefix, target};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env = {"AWS_ACCESS_KEY_ID=" + cfg.access_key_id,
                                  "AWS_SECRET_ACCESS_KEY=" + cfg.secret_access_key};
  for (char** e = environ; *e != nullptr; e++) env.push_back(*e);
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawnp(&pid, "quillfs", nullptr, nullptr, argv.data(), envp.data()) != 0) {
    return util::Status::Error("cannot start quillfs");
  }
  int wstatus = 0;
  waitpid(pid, &wstatus, 0);
  if (!WIFEXITED(wstatus) || WEXITSTATUS(wstatus) != 0) {
    return util::Status::Error("quillfs failed");
  }
  return waitForDevice(target, before.st_dev);
}

// Starts the volume's unit the way the mounter does, without the mounter's
// checks and waits: one StartTransientUnit on a fresh connection, then the
// mount point polled every millisecond.
util::Status unitByHand(const s3::Config& cfg, const mounter::FSMeta& meta, const std::string& volume_id,
                        const std::string& target) {
  struct stat before;
  if (stat(target.c_str(), &before) != 0) return util::Status::FromErrno(errno, "stat");
  const std::string unit = mounter::UnitName(volume_id);
  const std::string env_file = "/csi/" + unit + ".env";
  util::Status status = util::WriteFileAtomic(
      env_file,
      mounter::formatEnvironmentFile(
          {{"AWS_ACCESS_KEY_ID", cfg.access_key_id}, {"AWS_SECRET_ACCESS_KEY", cfg.secret_access_key}}),
      0600);
  if (!status.ok()) return status;
  std::unique_ptr<mounter::SystemdConnection> conn;
  status = mounter::SystemdConnection::Connect(&conn);
  if (!status.ok()) return status;
  mounter::QuillfsMounter m(meta, cfg, mounter::SystemHost());
  bool use_systemd = true;
  status = conn->StartTransientUnit(
      unit, "replace",
      m.UnitProperties(volume_id, "/csi", m.CommonArgs(target, &use_systemd), env_file, ""));
  if (status.ok()) status = waitForDevice(target, before.st_dev);
  unlink(env_file.c_str());
  return status;
}

// NodeStageVolume of `volume_id` on `target` through the plugin, with the
// volume context `context`.
util::Status stageThroughPlugin(testsupport::Plugin& plugin, const s3test::Server& server,
                                const std::string& volume_id, const std::string& target,
                                const std::map<std::string, std::string>& context) {
  csi::v1::NodeStageVolumeRequest req;
  req.set_volume_id(volume_id);
  req.set_staging_target_path(target);
  req.mutable_volume_capability()->mutable_mount();
  req.mutable_volume_capability()->mutable_access_mode()->set_mode(
      csi::v1::VolumeCapability::AccessMode::MULTI_NODE_MULTI_WRITER);
  for (const auto& [key, value] : server.secrets()) (*req.mutable_secrets())[key] = value;
  for (const auto& [key, value] : context) (*req.mutable_volume_context())[key] = value;
  csi::v1::NodeStageVolumeResponse resp;
  grpc::Status rpc = plugin.Node()->NodeStageVolume(testsupport::Context().get(), req, &resp);
  return rpc.ok() ? util::Status::OK() : util::Status::Error(rpc.error_message());
}

struct Row {
  std::string name;
  std::vector<double> ms;
};

void printRow(const Row& row) {
  std::vector<double> v = row.ms;
  std::sort(v.begin(), v.end());
  if (v.empty()) {
    std::printf("%-44s %6s\n", row.name.c_str(), "failed");
    return;
  }
  auto at = [&](double q) { return v[std::min(v.size() - 1, static_cast<size_t>(q * v.size()))]; };
  std::printf("%-44s %6zu %9.1f %9.1f %9.1f\n", row.name.c_str(), v.size(), at(0.5), at(0.9),
              v.front());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s ROUNDS MNT_DIR\n", argv[0]);
    return 2;
  }
  const int rounds = std::atoi(argv[1]);
  const std::string mnt = argv[2];
  const s3test::Server& server = s3test::Ceph();
  const std::string bucket = s3test::UniqueBucketName("mount-bench");
  if (!s3test::ClientOf(server)->CreateBucket(bucket).ok()) {
    std::fprintf(stderr, "cannot create the bucket\n");
    return 1;
  }
  const s3::Config cfg = server.config();
  const std::string target = mnt + "/bench";
  mkdir(target.c_str(), 0750);

  testsupport::Plugin plugin;
  if (util::Status started = plugin.Start({"--nodeid=bench"}); !started.ok()) {
    std::fprintf(stderr, "cannot start the plugin: %s\n", started.message().c_str());
    return 1;
  }

  // Stops the unit and waits until systemd has dropped it.
  auto unmountSystemd = [&](const std::string& volume_id) {
    bool exists = false;
    (void)mounter::SystemdUnmount(mounter::SystemHost(), volume_id, util::Deadline::Never(), &exists);
    testsupport::Eventually([&] {
      std::unique_ptr<mounter::SystemdConnection> conn;
      std::vector<mounter::UnitStatus> units;
      return mounter::SystemdConnection::Connect(&conn).ok() &&
             conn->ListUnitsByNames({mounter::UnitName(volume_id)}, &units).ok() &&
             units.size() == 1 && units[0].load_state == "not-found";
    });
  };
  auto unmountDirect = [&](const std::string&) { (void)mounter::FuseUnmount(mounter::SystemHost(), target); };

  struct Mode {
    std::string name;
    std::function<util::Status(const std::string& volume_id, const mounter::FSMeta& meta)> mount;
    std::function<void(const std::string& volume_id)> unmount;
  } modes[] = {
      {"NodeStageVolume, systemd mode",
       [&](const std::string& id, const mounter::FSMeta&) {
         return stageThroughPlugin(plugin, server, id, target, {});
       },
       unmountSystemd},
      {"NodeStageVolume, direct mode (--no-systemd)",
       [&](const std::string& id, const mounter::FSMeta&) {
         return stageThroughPlugin(plugin, server, id, target, {{"options", "--no-systemd"}});
       },
       unmountDirect},
      {"Mount, systemd mode (unit on the host)",
       [&](const std::string& id, const mounter::FSMeta& meta) {
         return mounter::QuillfsMounter(meta, cfg, mounter::SystemHost()).Mount(target, id, util::Deadline::Never());
       },
       unmountSystemd},
      {"Mount, direct mode (--no-systemd)",
       [&](const std::string& id, const mounter::FSMeta& meta) {
         mounter::FSMeta direct = meta;
         direct.mount_options.push_back("--no-systemd");
         return mounter::QuillfsMounter(direct, cfg, mounter::SystemHost()).Mount(target, id, util::Deadline::Never());
       },
       unmountDirect},
      {"unit by hand (StartTransientUnit to mount)",
       [&](const std::string& id, const mounter::FSMeta& meta) {
         return unitByHand(cfg, meta, id, target);
       },
       unmountSystemd},
      {"quillfs by hand (launch to mount point)",
       [&](const std::string&, const mounter::FSMeta& meta) {
         return mountByHand(cfg, meta.bucket_name + ":" + meta.prefix, target);
       },
       unmountDirect},
  };

  const auto deadline = Clock::now() + kBudget;
  std::vector<Row> rows;
  for (const Mode& mode : modes) rows.push_back({mode.name, {}});
  // Rounds interleave the modes, so that a slow phase of the machine or the
  // store touches all of them alike.
  for (int round = 0; round < rounds && Clock::now() < deadline; round++) {
    for (size_t m = 0; m < std::size(modes); m++) {
      mounter::FSMeta meta;
      meta.bucket_name = bucket;
      meta.prefix = util::Sprintf("vol%d-%d", round, m);
      const std::string id = bucket + "/" + meta.prefix;
      const auto start = Clock::now();
      util::Status status = modes[m].mount(id, meta);
      const auto end = Clock::now();
      if (!status.ok()) {
        std::fprintf(stderr, "%s: %s\n", modes[m].name.c_str(), status.message().c_str());
      } else {
        rows[m].ms.push_back(std::chrono::duration<double, std::milli>(end - start).count());
      }
      modes[m].unmount(id);
      testsupport::Eventually([&] { return !isMountPoint(target); });
    }
  }

  std::printf("%-44s %6s %9s %9s %9s\n", "staging a quillfs volume (Ceph, loopback)", "n",
              "median ms", "p90 ms", "min ms");
  for (const Row& row : rows) printRow(row);
  s3test::DeleteBucketAndObjects(s3test::ClientOf(server)->api(), bucket);
  rmdir(target.c_str());
  return 0;
}
