// The quillfs mounter against the real things: our quillfs (installed as
// /usr/bin/quillfs for the run, copied to /csi/quillfs by the mounter), the
// systemd manager of the "systemd" fixture, which runs it as a transient
// service, and the Ceph gateway of the "ceph" fixture. Staging directories
// live below the sandbox's shared mount directory, so that the service's
// mounts are seen here too.
#include <dirent.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "pkg/mounter/mounter.h"
#include "pkg/mounter/fuse_process.h"
#include "pkg/metrics/testing/promtool.h"
#include "pkg/mounter/quillfs.h"
#include "pkg/mounter/quillfs_metrics.h"
#include "pkg/mounter/systemd.h"
#include "pkg/util/format.h"
#include "pkg/util/mount.h"
#include "pkg/util/proc.h"
#include "test/support/eventually.h"
#include "test/support/fault_proxy.h"
#include "test/support/plain_bus.h"
#include "test/support/quillfs_install.h"
#include "test/support/s3_servers.h"
#include "test/support/scoped_env.h"

namespace mounter {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using ::testsupport::Eventually;
using ::testsupport::PlainBus;
using ::testsupport::ScopedEnv;

bool isMountPoint(const std::string& path) {
  bool not_mount = true;
  return util::MountUtil().IsNotMountPoint(path, &not_mount).ok() && !not_mount;
}

bool exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

class QuillfsMountTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    bucket_ = new std::string(s3test::UniqueBucketName("quillfs-mounter"));
    auto client = s3test::ClientOf(s3test::Ceph());
    util::Status status = client->CreateBucket(*bucket_);
    ASSERT_TRUE(status.ok()) << status.message();
  }
  static void TearDownTestSuite() {
    s3test::DeleteBucketAndObjects(s3test::ClientOf(s3test::Ceph())->api(), *bucket_);
    delete bucket_;
  }

  void SetUp() override {
    const char* mnt = getenv("SYSTEMD_SANDBOX_MNT");
    ASSERT_NE(mnt, nullptr) << "run through ctest (fixture systemd)";
    mnt_ = mnt;
    util::Status status = SystemdConnection::Connect(&conn_);
    ASSERT_TRUE(status.ok()) << status.message();
  }

  void TearDown() override {
    for (const auto& staged : staged_) {
      const std::string& target = staged.second;
      bool unit_known = false;
      (void)SystemdUnmount(SystemHost(), staged.first, util::Deadline::Never(), &unit_known);
      if (isMountPoint(target)) (void)FuseUnmount(mounter::SystemHost(), target);
      Eventually([&] { return !isMountPoint(target); });
      rmdir(target.c_str());
    }
  }

  // A staging directory of its own, cleaned up after the test along with
  // whatever `volume` left running.
  std::string stagingDir(const std::string& volume, const std::string& name) {
    const std::string dir = mnt_ + "/" + name;
    mkdir(dir.c_str(), 0750);
    staged_.push_back({volume, dir});
    return dir;
  }

  mounter::FSMeta volume(const std::string& prefix, std::vector<std::string> options = {}) {
    mounter::FSMeta meta;
    meta.bucket_name = *bucket_;
    meta.prefix = prefix;
    meta.mount_options = std::move(options);
    return meta;
  }

  util::Status mount(const mounter::FSMeta& meta, const std::string& target,
                     const std::string& volume_id, std::string* log = nullptr,
                     const s3::Config& store = s3test::Ceph().config()) {
    QuillfsMounter mounter(meta, store, SystemHost());
    if (log != nullptr) ::testing::internal::CaptureStderr();
    util::Status status = mounter.Mount(target, volume_id, util::Deadline::Never());
    if (log != nullptr) *log = ::testing::internal::GetCapturedStderr();
    return status;
  }

  std::map<std::string, BusValue> properties(const std::string& unit) {
    std::map<std::string, BusValue> props;
    util::Status status = conn_->GetUnitProperties(unit, &props);
    EXPECT_TRUE(status.ok()) << status.message();
    return props;
  }

  std::string activeState(const std::string& unit) { return properties(unit)["ActiveState"].text; }

  // Files that this test's volumes left in the plugin directory (other
  // stagings on the machine may use it at the same time).
  static std::vector<std::string> leftoverFiles() {
    std::vector<std::string> names;
    DIR* dir = opendir(kPluginDirInside);
    if (dir == nullptr) return names;
    const std::string bucket_unit = UnitName(*bucket_);
    const std::string ours = bucket_unit.substr(0, bucket_unit.size() - strlen(".service"));
    while (dirent* e = readdir(dir)) {
      const std::string name = e->d_name;
      if (name.starts_with(ours)) names.push_back(name);
    }
    closedir(dir);
    return names;
  }

  static std::string* bucket_;
  std::string mnt_;
  std::unique_ptr<SystemdConnection> conn_;
  std::vector<std::pair<std::string, std::string>> staged_;
};

std::string* QuillfsMountTest::bucket_ = nullptr;
::testing::Environment* const installation =
    ::testing::AddGlobalTestEnvironment(new testsupport::QuillfsInstallation);


TEST_F(QuillfsMountTest, SystemdModeRunsTheUnitAndUnstagingStopsIt) {
  const std::string volume_id = *bucket_ + "/pvc-systemd";
  const std::string target = stagingDir(volume_id, "systemd-mode");
  const std::string unit = UnitName(volume_id);

  util::Status status = mount(volume("pvc-systemd"), target, volume_id);
  ASSERT_TRUE(status.ok()) << status.message();
  EXPECT_TRUE(isMountPoint(target));
  EXPECT_TRUE(leftoverFiles().empty()) << "the credentials file is removed after the wait";

  std::map<std::string, BusValue> props = properties(unit);
  EXPECT_EQ(props["ActiveState"].text, "active");
  EXPECT_EQ(props["Description"].text, "QuillFS mount for Kubernetes volume " + volume_id);
  EXPECT_EQ(props["CollectMode"].text, "inactive-or-failed");
  EXPECT_THAT(util::Sprintf("%v", props["ExecStart"]),
              StartsWith("[{/csi/quillfs [/csi/quillfs -f -o allow_other --endpoint " +
                         s3test::Ceph().endpoint +
                         " --metrics-dir /csi/metrics --setuid 65534 --setgid 65534 -- " + *bucket_ +
                         ":pvc-systemd " + target + "] 0 "));
  EXPECT_THAT(util::Sprintf("%v", props["EnvironmentFiles"]),
              ::testing::MatchesRegex("\\[\\{/csi/" + unit + "\\.[0-9a-f]{16}\\.env 0\\}\\]"));
  EXPECT_EQ(util::Sprintf("%v", props["Environment"]), "[]");
  for (const auto& [name, value] : props) {
    const std::string text = util::Sprintf("%v", value);
    EXPECT_THAT(text, Not(HasSubstr(s3test::Ceph().secret_key))) << name;
    EXPECT_THAT(text, Not(HasSubstr(s3test::Ceph().access_key))) << name;
  }

  // The file system works through the unit's mount.
  { std::ofstream(target + "/hello.txt") << "hello from the host's service\n"; }
  std::string content;
  ASSERT_TRUE(util::ReadFile(target + "/hello.txt", &content).ok());
  EXPECT_EQ(content, "hello from the host's service\n");

  // The unit's quillfs, serving as nobody, shows its metrics to the plugin
  // under the volume's id.
  std::string metrics;
  CollectQuillfsMetrics(kMetricsDirInside, &metrics);
  EXPECT_EQ(metrics::testing::SumOf(metrics, "quillfs_mount_info", {{"volume", volume_id}}), 1)
      << metrics;
  EXPECT_EQ(metrics::testing::SumOf(metrics, "quillfs_written_bytes_total", {{"volume", volume_id}}),
            30);

  bool unit_known = false;
  status = SystemdUnmount(SystemHost(), volume_id, util::Deadline::Never(), &unit_known);
  EXPECT_TRUE(status.ok()) << status.message();
  EXPECT_TRUE(unit_known);
  EXPECT_FALSE(isMountPoint(target)) << "the unit had ended, its mount with it, when the stop answered";
  EXPECT_TRUE(Eventually([&] { return properties(unit)["LoadState"].text == "not-found"; }));
}

TEST_F(QuillfsMountTest, SystemdModeStopsAUnitThatDidNotMountByTheDeadline) {
  // The store takes every request and never answers: the unit's quillfs
  // cannot mount. The staging call ends at its deadline and stops the unit,
  // which would otherwise mount whenever the store came back.
  std::unique_ptr<s3test::FaultProxy> proxy;
  const std::string& ceph = s3test::Ceph().endpoint;
  ASSERT_TRUE(s3test::FaultProxy::Start(ceph.substr(ceph.find("://") + 3), &proxy).ok());
  ASSERT_TRUE(proxy->Configure("neverAnswer 1\n").ok());
  s3::Config cfg = s3test::Ceph().config();
  ASSERT_TRUE(s3::ParseEndpoint(proxy->endpoint(), &cfg.endpoint).ok());
  const std::string volume_id = *bucket_ + "/pvc-stalled";
  const std::string target = stagingDir(volume_id, "stalled");
  QuillfsMounter mounter(volume("pvc-stalled"), cfg, SystemHost());
  util::Status status = mounter.Mount(target, volume_id, util::Deadline::In(std::chrono::seconds(3)));
  EXPECT_EQ(status.code(), util::Code::kDeadlineExceeded) << status.message();
  EXPECT_TRUE(Eventually([&] { return properties(UnitName(volume_id))["LoadState"].text == "not-found"; },
                         std::chrono::seconds(60)))
      << "the unit was stopped";
  EXPECT_FALSE(isMountPoint(target));
}

TEST_F(QuillfsMountTest, RepeatedStageOfTheSameTarget) {
  const std::string volume_id = *bucket_ + "/pvc-again";
  const std::string target = stagingDir(volume_id, "again");
  const std::string unit = UnitName(volume_id);
  ASSERT_TRUE(mount(volume("pvc-again"), target, volume_id).ok());
  const std::string invocation = util::Sprintf("%v", properties(unit)["InvocationID"]);
  const int64_t pid = properties(unit)["MainPID"].integer;

  util::Status status = mount(volume("pvc-again"), target, volume_id);
  EXPECT_TRUE(status.ok()) << status.message();
  EXPECT_EQ(util::Sprintf("%v", properties(unit)["InvocationID"]), invocation) << "no second unit";
  EXPECT_EQ(properties(unit)["MainPID"].integer, pid);

  const std::string other = stagingDir(volume_id, "again-elsewhere");
  status = mount(volume("pvc-again"), other, volume_id);
  EXPECT_EQ(status.message(), "QuillFS for volume " + volume_id +
                                  " is already mounted on host, but in a different directory. We "
                                  "want " +
                                  other + ", but it's in " + target);
  EXPECT_FALSE(isMountPoint(other));
  EXPECT_TRUE(isMountPoint(target));
}

TEST_F(QuillfsMountTest, StoppedUnitOfTheNameIsReplaced) {
  // A failed unit, which stays loaded without CollectMode, and one that
  // ended well.
  struct Case {
    std::string name;
    std::string program;
    std::string state;
  } cases[] = {{"failed", "/bin/false", "failed"}, {"inactive", "/bin/true", "inactive"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string volume_id = *bucket_ + "/pvc-" + c.name;
    const std::string unit = UnitName(volume_id);
    util::Status status = conn_->StartTransientUnit(
        unit, "replace",
        {{"ExecStart", std::vector<ExecCommand>{{c.program, {c.program}, false}}}});
    ASSERT_TRUE(status.ok()) << status.message();
    // A new unit reads "inactive" too until its start job has run.
    ASSERT_TRUE(Eventually([&] {
      std::vector<UnitStatus> units;
      return conn_->ListUnitsByNames({unit}, &units).ok() && units.size() == 1 &&
             units[0].active_state == c.state && units[0].job_type.empty();
    }));

    const std::string target = stagingDir(volume_id, "replaced-" + c.name);
    status = mount(volume("pvc-" + c.name), target, volume_id);
    ASSERT_TRUE(status.ok()) << status.message();
    EXPECT_EQ(activeState(unit), "active");
    EXPECT_TRUE(isMountPoint(target));
  }
}

TEST_F(QuillfsMountTest, DirectMode) {
  if (geteuid() == 0 && exists("/run/systemd/private")) {
    GTEST_SKIP() << "the machine's own systemd answers on its private socket";
  }
  struct Case {
    std::string name;
    std::vector<std::string> options;
    std::string bus;  // empty: the sandbox's
    bool logs_fallback;
  } cases[] = {
      {"no-systemd", {"--no-systemd"}, "", false},
      {"no-bus", {}, "unix:path=/nonexistent/system_bus_socket", true},
  };
  const std::string sandbox_bus = getenv("DBUS_SYSTEM_BUS_ADDRESS");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string volume_id = *bucket_ + "/pvc-direct-" + c.name;
    const std::string target = stagingDir(volume_id, "direct-" + c.name);
    std::string log;
    util::Status status;
    {
      ScopedEnv bus("DBUS_SYSTEM_BUS_ADDRESS", c.bus.empty() ? sandbox_bus : c.bus);
      status = mount(volume("pvc-direct-" + c.name, c.options), target, volume_id, &log);
    }
    ASSERT_TRUE(status.ok()) << status.message() << "\n" << log;
    EXPECT_TRUE(isMountPoint(target));
    EXPECT_EQ(log.find("Failed to connect to systemd dbus service: ") != std::string::npos,
              c.logs_fallback)
        << log;
    if (c.logs_fallback) {
      EXPECT_THAT(log, HasSubstr(", starting quillfs directly\n"));
    }
    EXPECT_EQ(properties(UnitName(volume_id))["LoadState"].text, "not-found") << "no unit";

    std::optional<util::Process> process;
    ASSERT_TRUE(FindFuseMountProcess(target, &process).ok());
    ASSERT_TRUE(process.has_value()) << "a quillfs process of the machine serves the mount";
    std::string cmdline;
    ASSERT_TRUE(GetCmdLine(process->pid(), &cmdline).ok());
    EXPECT_THAT(cmdline, StartsWith(std::string("quillfs\0--endpoint\0", 19)));
    EXPECT_THAT(cmdline, Not(HasSubstr("--no-systemd")));
    EXPECT_TRUE(FuseUnmount(mounter::SystemHost(), target).ok());
  }
}

// The node's cache reaches quillfs in both modes: its directory made the
// node's (0700, the ids quillfs serves as), the quillfs process started
// with it, and the cache's file made there by that process.
TEST_F(QuillfsMountTest, NodeCacheInBothModes) {
  const std::string cache_dir = mnt_ + "/node-cache/q";
  ASSERT_TRUE(PrepareNodeCache(cache_dir).ok());
  struct stat dir_stat;
  ASSERT_EQ(stat(cache_dir.c_str(), &dir_stat), 0);
  EXPECT_EQ(dir_stat.st_mode & 07777, 0700u);
  EXPECT_EQ(dir_stat.st_uid, kQuillfsUserId);
  EXPECT_EQ(dir_stat.st_gid, kQuillfsUserId);
  const NodeSettings node{cache_dir, 8 << 20};
  for (const char* mode : {"systemd", "direct"}) {
    SCOPED_TRACE(mode);
    const std::string prefix = std::string("pvc-cache-") + mode;
    const std::string volume_id = *bucket_ + "/" + prefix;
    const std::string target = stagingDir(volume_id, prefix);
    std::vector<std::string> options;
    if (std::string(mode) == "direct") options.push_back("--no-systemd");
    QuillfsMounter mounter(volume(prefix, options), s3test::Ceph().config(), SystemHost(), node);
    util::Status status = mounter.Mount(target, volume_id, util::Deadline::Never());
    ASSERT_TRUE(status.ok()) << status.message();
    { std::ofstream(target + "/f") << "cached"; }
    std::string content;
    ASSERT_TRUE(util::ReadFile(target + "/f", &content).ok());
    EXPECT_EQ(content, "cached");
    std::optional<util::Process> process;
    ASSERT_TRUE(FindFuseMountProcess(target, &process).ok());
    ASSERT_TRUE(process.has_value());
    std::string cmdline;
    ASSERT_TRUE(GetCmdLine(process->pid(), &cmdline).ok());
    EXPECT_THAT(cmdline, HasSubstr(std::string("\0--cache-dir\0", 13) + cache_dir +
                                   std::string("\0--cache-size\08388608\0", 22)));
    struct stat file_stat;
    ASSERT_EQ(stat((cache_dir + "/quillfs-cache-v1").c_str(), &file_stat), 0);
    EXPECT_EQ(file_stat.st_mode & 07777, 0600u);
    EXPECT_EQ(file_stat.st_uid, kQuillfsUserId);
    bool unit_known = false;
    if (std::string(mode) == "systemd") {
      EXPECT_TRUE(SystemdUnmount(SystemHost(), volume_id, util::Deadline::Never(), &unit_known).ok());
      EXPECT_TRUE(Eventually([&] { return !isMountPoint(target); }));
    } else {
      EXPECT_TRUE(FuseUnmount(SystemHost(), target).ok());
    }
  }
}

// A bus without systemd: the unit cannot be read, the start is still tried
// and its refusal answered; there is no fallback to direct mode.
TEST_F(QuillfsMountTest, BusWithoutSystemd) {
  PlainBus plain(std::string(getenv("SYSTEMD_SANDBOX_BASE")) + "/plain-bus-mount");
  ASSERT_TRUE(plain.ok());
  const std::string volume_id = *bucket_ + "/pvc-plain-bus";
  const std::string target = stagingDir(volume_id, "plain-bus");
  util::Status status;
  {
    ScopedEnv bus("DBUS_SYSTEM_BUS_ADDRESS", plain.address());
    status = mount(volume("pvc-plain-bus"), target, volume_id);
  }
  EXPECT_EQ(status.message(), "Error starting systemd unit " + UnitName(volume_id) +
                                  " on host: The name org.freedesktop.systemd1 was not provided "
                                  "by any .service files");
  EXPECT_FALSE(isMountPoint(target));
  EXPECT_TRUE(leftoverFiles().empty());
}

// Covers a directory with an empty read-only tmpfs for the life of the
// object (the tests run in a private mount namespace).
class ReadOnlyCover {
 public:
  explicit ReadOnlyCover(std::string path) : path_(std::move(path)) {
    covered_ = mount("read-only-cover", path_.c_str(), "tmpfs", MS_RDONLY, nullptr) == 0;
  }
  ReadOnlyCover(const ReadOnlyCover&) = delete;
  ReadOnlyCover& operator=(const ReadOnlyCover&) = delete;
  ~ReadOnlyCover() {
    if (covered_) umount2(path_.c_str(), MNT_DETACH);
  }
  bool covered() const { return covered_; }

 private:
  std::string path_;
  bool covered_ = false;
};

TEST_F(QuillfsMountTest, UnwritablePluginDirectory) {
  const std::string volume_id = *bucket_ + "/pvc-no-csi";
  const std::string target = stagingDir(volume_id, "no-csi");
  testsupport::Aside copy(kQuillfsCopy);
  ReadOnlyCover csi(kPluginDirInside);
  ASSERT_TRUE(csi.covered());
  util::Status status = mount(volume("pvc-no-csi"), target, volume_id);
  EXPECT_THAT(status.message(),
              StartsWith("Error copying /usr/bin/quillfs to /csi/quillfs: open /csi/quillfs: "));
  EXPECT_FALSE(isMountPoint(target)) << "no fallback to direct mode";
}

TEST_F(QuillfsMountTest, RefusedStartRemovesTheCredentials) {
  // A unit of the name that is still stopping blocks a new one: its process
  // ignores SIGTERM.
  const std::string volume_id = *bucket_ + "/pvc-stopping";
  const std::string unit = UnitName(volume_id);
  const std::string ready = std::string(getenv("SYSTEMD_SANDBOX_BASE")) + "/run/stopping.ready";
  util::Status status = conn_->StartTransientUnit(
      unit, "replace",
      {{"ExecStart",
        std::vector<ExecCommand>{
            {"/bin/sh",
             {"/bin/sh", "-c",
              "trap '' TERM; touch /run/stopping.ready; while :; do sleep 0.1; done"},
             false}}},
       {"CollectMode", std::string("inactive-or-failed")}});
  ASSERT_TRUE(status.ok()) << status.message();
  ASSERT_TRUE(Eventually([&] { return exists(ready); }));
  ASSERT_TRUE(conn_->StopUnit(unit, "replace").ok());
  ASSERT_TRUE(Eventually([&] { return activeState(unit) == "deactivating"; }));

  const std::string target = stagingDir(volume_id, "stopping");
  status = mount(volume("pvc-stopping"), target, volume_id);
  EXPECT_THAT(status.message(), StartsWith("Error starting systemd unit " + unit + " on host: "));
  EXPECT_TRUE(leftoverFiles().empty());
  // End the stuck unit for good.
  EXPECT_EQ(system(("busctl --system call org.freedesktop.systemd1 /org/freedesktop/systemd1 "
                    "org.freedesktop.systemd1.Manager KillUnit ssi " +
                    unit + " all 9")
                       .c_str()),
            0);
  unlink(ready.c_str());
}

TEST_F(QuillfsMountTest, ConcurrentStagings) {
  constexpr int kVolumes = 8;
  std::vector<std::string> ids, targets;
  for (int i = 0; i < kVolumes; i++) {
    ids.push_back(*bucket_ + "/pvc-many-" + std::to_string(i));
    targets.push_back(stagingDir(ids.back(), "many-" + std::to_string(i)));
  }
  unlink(kQuillfsCopy);  // every staging races to refresh the copy
  std::vector<util::Status> results(kVolumes);
  std::vector<std::thread> threads;
  for (int i = 0; i < kVolumes; i++) {
    threads.emplace_back([&, i] {
      QuillfsMounter mounter(volume("pvc-many-" + std::to_string(i)), s3test::Ceph().config(), SystemHost());
      results[i] = mounter.Mount(targets[i], ids[i], util::Deadline::Never());
    });
  }
  for (auto& t : threads) t.join();
  for (int i = 0; i < kVolumes; i++) {
    EXPECT_TRUE(results[i].ok()) << i << ": " << results[i].message();
    EXPECT_TRUE(isMountPoint(targets[i])) << i;
    std::ofstream(targets[i] + "/id") << i;
  }
  EXPECT_TRUE(leftoverFiles().empty());
  for (int i = 0; i < kVolumes; i++) {
    std::string content;
    EXPECT_TRUE(util::ReadFile(targets[i] + "/id", &content).ok());
    EXPECT_EQ(content, std::to_string(i)) << "each volume has its own credentials and prefix";
    bool unit_known = false;
    EXPECT_TRUE(SystemdUnmount(SystemHost(), ids[i], util::Deadline::Never(), &unit_known).ok());
  }
  for (int i = 0; i < kVolumes; i++) {
    EXPECT_TRUE(Eventually([&] { return !isMountPoint(targets[i]); })) << i;
  }
}

// Text that systemd would expand ("$NAME", "${NAME}") reaches quillfs as it
// is, and user information in the endpoint reaches neither the unit, nor
// the process's command line, nor the log.
TEST_F(QuillfsMountTest, DollarsAndUserInformation) {
  const std::string prefix = "pvc-$HOME-${PATH}-$$";
  const std::string volume_id = *bucket_ + "/" + prefix;
  const std::string target = stagingDir(volume_id, "dollar-$USER");
  const std::string unit = UnitName(volume_id);
  s3::Config store = s3test::Ceph().config();
  ASSERT_TRUE(s3::ParseEndpoint("http://somebody:pa55word@" + store.endpoint.url.substr(strlen("http://")), &store.endpoint).ok());

  std::string log;
  util::Status status = mount(volume(prefix, {"-o", "fsname=vol$NAME"}), target, volume_id, &log, store);
  ASSERT_TRUE(status.ok()) << status.message() << "\n" << log;
  { std::ofstream(target + "/f.txt") << "x"; }
  auto client = s3test::ClientOf(s3test::Ceph());
  s3::ObjectInfo info;
  EXPECT_TRUE(Eventually([&] { return client->api().HeadObject(*bucket_, prefix + "/f.txt", &info).ok(); }))
      << "the object lies under the prefix as given";

  std::string mounts;
  ASSERT_TRUE(util::ReadFile("/proc/self/mountinfo", &mounts).ok());
  EXPECT_THAT(mounts, HasSubstr(" " + target + " ")) << "the staging path as given";
  EXPECT_THAT(mounts, HasSubstr(" vol$NAME ")) << "the file system's name as given";

  std::map<std::string, BusValue> props = properties(unit);
  EXPECT_THAT(util::Sprintf("%v", props["ExecStart"]),
              HasSubstr(" --endpoint " + s3test::Ceph().endpoint + " "));
  for (const std::string& text : {util::Sprintf("%v", props["ExecStart"]), log}) {
    EXPECT_THAT(text, Not(HasSubstr("pa55word")));
    EXPECT_THAT(text, Not(HasSubstr("somebody")));
  }
}

// Two stagings of one volume at the same moment: they take turns (the
// second must not stop the first one's unit while it starts), and each has
// a credentials file of its own, so neither removes the file the other's
// unit reads.
TEST_F(QuillfsMountTest, SimultaneousStagingsOfOneVolume) {
  const std::string volume_id = *bucket_ + "/pvc-twice";
  const std::string target = stagingDir(volume_id, "twice");
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    util::Status results[2];
    std::thread first([&] { results[0] = mount(volume("pvc-twice"), target, volume_id); });
    std::thread second([&] { results[1] = mount(volume("pvc-twice"), target, volume_id); });
    first.join();
    second.join();
    EXPECT_TRUE(results[0].ok()) << results[0].message();
    EXPECT_TRUE(results[1].ok()) << results[1].message();
    EXPECT_TRUE(isMountPoint(target));
    EXPECT_TRUE(leftoverFiles().empty());
    bool unit_known = false;
    EXPECT_TRUE(SystemdUnmount(SystemHost(), volume_id, util::Deadline::Never(), &unit_known).ok());
    EXPECT_TRUE(Eventually([&] { return !isMountPoint(target); }));
    EXPECT_TRUE(Eventually([&] { return properties(UnitName(volume_id))["LoadState"].text == "not-found"; }));
  }
}

}  // namespace
}  // namespace mounter
