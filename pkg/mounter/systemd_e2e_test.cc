// Runs against the real systemd manager of the "systemd" ctest fixture,
// reached through DBUS_SYSTEM_BUS_ADDRESS. The units run plain programs of
// the machine (/bin/sleep, /bin/sh) inside the sandbox.
#include "pkg/mounter/systemd.h"

#include "pkg/mounter/mounter.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "pkg/util/format.h"
#include "test/support/eventually.h"
#include "test/support/plain_bus.h"
#include "test/support/scoped_env.h"

namespace mounter {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using ::testsupport::Eventually;
using ::testsupport::PlainBus;
using ::testsupport::ScopedEnv;

class SystemdTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(getenv("DBUS_SYSTEM_BUS_ADDRESS"), nullptr) << "run through ctest (fixture systemd)";
    util::Status status = SystemdConnection::Connect(&conn_);
    ASSERT_TRUE(status.ok()) << status.message();
  }

  // Starts `unit` running `argv`; collected units vanish once they stop.
  void startUnit(const std::string& unit, const std::vector<std::string>& argv, bool collect) {
    std::vector<UnitProperty> properties = {
        {"Description", std::string("test unit ") + unit},
        {"ExecStart", std::vector<ExecCommand>{{argv[0], argv, false}}},
    };
    if (collect) properties.push_back({"CollectMode", std::string("inactive-or-failed")});
    util::Status status = conn_->StartTransientUnit(unit, "replace", properties);
    ASSERT_TRUE(status.ok()) << status.message();
  }

  UnitStatus unitStatus(const std::string& unit) {
    std::vector<UnitStatus> units;
    util::Status status = conn_->ListUnitsByNames({unit}, &units);
    EXPECT_TRUE(status.ok()) << status.message();
    EXPECT_EQ(units.size(), 1u);
    return units.empty() ? UnitStatus{} : units[0];
  }

  bool reaches(const std::string& unit, const std::string& active_state) {
    return Eventually([&] { return unitStatus(unit).active_state == active_state; });
  }

  bool vanishes(const std::string& unit) {
    return Eventually([&] { return unitStatus(unit).load_state == "not-found"; });
  }

  std::unique_ptr<SystemdConnection> conn_;
};

TEST_F(SystemdTest, TransientUnitLifecycle) {
  const std::string unit = UnitName("connection/lifecycle");
  ASSERT_NO_FATAL_FAILURE(startUnit(unit, {"/bin/sleep", "1000"}, /*collect=*/true));
  ASSERT_TRUE(reaches(unit, "active"));

  std::map<std::string, BusValue> properties;
  util::Status status = conn_->GetUnitProperties(unit, &properties);
  ASSERT_TRUE(status.ok()) << status.message();
  EXPECT_EQ(properties["ActiveState"].text, "active");
  EXPECT_EQ(properties["Description"].text, "test unit " + unit);
  EXPECT_EQ(properties["CollectMode"].text, "inactive-or-failed");
  EXPECT_EQ(properties["Id"].text, unit);
  // Read back as a(sasbttttuii): path, argv, ignore flag, times, pid, codes.
  EXPECT_THAT(util::Sprintf("%v", properties["ExecStart"]),
              StartsWith("[{/bin/sleep [/bin/sleep 1000] 0 "));
  EXPECT_EQ(properties["MainPID"].type, 'u');
  EXPECT_GT(properties["MainPID"].integer, 0);

  status = conn_->StartTransientUnit(unit, "replace", {});
  EXPECT_THAT(status.message(), HasSubstr("already loaded")) << "a second unit of the same name";

  status = conn_->StopUnit(unit, "replace");
  ASSERT_TRUE(status.ok()) << status.message();
  ASSERT_TRUE(vanishes(unit));
  EXPECT_THAT(conn_->StopUnit(unit, "replace").message(), HasSubstr("not loaded"));
  EXPECT_THAT(conn_->ResetFailedUnit(unit).message(), HasSubstr("not loaded"));
}

TEST_F(SystemdTest, EnvironmentFilesReachTheProcess) {
  const std::string dir = std::string(getenv("SYSTEMD_SANDBOX_BASE")) + "/run";
  const std::string env_file = dir + "/envfiles-test.env";
  const std::string out_file = dir + "/envfiles-test.out";
  { std::ofstream(env_file) << "GREETING=hello there\n"; }
  unlink(out_file.c_str());
  // The sandbox sees its own /run at BASE/run.
  const std::string unit = UnitName("connection/envfiles");
  util::Status status = conn_->StartTransientUnit(
      unit, "replace",
      {{"Description", std::string("environment files")},
       {"ExecStart",
        std::vector<ExecCommand>{
            {"/bin/sh", {"/bin/sh", "-c", "echo \"$GREETING\" > /run/envfiles-test.out"}, false}}},
       {"EnvironmentFiles", std::vector<EnvironmentFile>{{"/run/envfiles-test.env", false},
                                                         {"/run/no-such.env", true}}},
       {"CollectMode", std::string("inactive-or-failed")}});
  ASSERT_TRUE(status.ok()) << status.message();
  ASSERT_TRUE(Eventually([&] {
    std::ifstream in(out_file);
    std::string line;
    return std::getline(in, line) && line == "hello there";
  }));
  unlink(env_file.c_str());
  unlink(out_file.c_str());
}

// Whether a line of `log` has the severity ERROR.
bool HasErrorLine(const std::string& log) {
  return log.starts_with("E") || log.find("\nE") != std::string::npos;
}

// What SystemdUnmount logs and answers for the states a unit can be in.
class SystemdUnmountTest : public SystemdTest {
 protected:
  util::Status unmount(const std::string& volume_id, bool* exists, std::string* log) {
    ::testing::internal::CaptureStderr();
    util::Status status = SystemdUnmount(SystemHost(), volume_id, util::Deadline::Never(), exists);
    *log = ::testing::internal::GetCapturedStderr();
    return status;
  }
};

TEST_F(SystemdUnmountTest, ActiveUnitIsStoppedAndWaitedFor) {
  const std::string volume = "unmount/active";
  const std::string unit = UnitName(volume);
  // The process takes a while to end after SIGTERM, as a quillfs that
  // uploads does: SystemdUnmount answers only once it has ended. It tells
  // when its trap is set.
  // The trap keeps the process id (exec): systemd signals processes that
  // appear in the unit while it stops it, but never the same id twice.
  const std::string ready = std::string(getenv("SYSTEMD_SANDBOX_BASE")) + "/run/active-unit.ready";
  unlink(ready.c_str());
  ASSERT_NO_FATAL_FAILURE(startUnit(unit,
                                    {"/bin/sh", "-c",
                                     "trap 'exec sleep 1' TERM; touch /run/active-unit.ready; "
                                     "while :; do sleep 0.1; done"},
                                    true));
  ASSERT_TRUE(Eventually([&] { return access(ready.c_str(), F_OK) == 0; }));
  unlink(ready.c_str());

  bool exists = false;
  std::string log;
  util::Status status = unmount(volume, &exists, &log);
  EXPECT_TRUE(status.ok()) << status.message();
  EXPECT_TRUE(exists);
  EXPECT_FALSE(HasErrorLine(log)) << log;
  UnitStatus after = unitStatus(unit);
  EXPECT_TRUE(after.active_state == "inactive" || after.active_state == "failed")
      << after.active_state << " " << after.job_type;
  EXPECT_EQ(after.job_type, "");
  EXPECT_TRUE(vanishes(unit));
}

TEST_F(SystemdUnmountTest, StoppedUnitsAreLeftAlone) {
  // A failed unit that is not collected stays "failed"; a name that was
  // never started is reported "inactive" (not-found); a name systemd cannot
  // hold (longer than 255 bytes) gets no record at all.
  const std::string failed_volume = "unmount/failed";
  const std::string failed_unit = UnitName(failed_volume);
  ASSERT_NO_FATAL_FAILURE(startUnit(failed_unit, {"/bin/false"}, /*collect=*/false));
  ASSERT_TRUE(reaches(failed_unit, "failed"));

  for (const std::string& volume_id :
       {failed_volume, std::string("unmount/never-started"), std::string(300, 'v')}) {
    bool exists = false;
    std::string log;
    util::Status status = unmount(volume_id, &exists, &log);
    EXPECT_TRUE(status.ok()) << status.message();
    EXPECT_TRUE(exists) << volume_id;
    EXPECT_FALSE(HasErrorLine(log)) << log;
  }
  UnitStatus after = unitStatus(failed_unit);
  EXPECT_EQ(after.active_state, "failed") << "no stop was requested";
  EXPECT_EQ(after.job_type, "");
  EXPECT_TRUE(conn_->ResetFailedUnit(failed_unit).ok());
}

TEST_F(SystemdUnmountTest, NoBus) {
  if (geteuid() == 0 && access("/run/systemd/private", F_OK) == 0) {
    GTEST_SKIP() << "the machine's own systemd answers on its private socket";
  }
  ScopedEnv bus("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/system_bus_socket");
  bool exists = true;
  std::string log;
  util::Status status = unmount("unmount/no-bus", &exists, &log);
  EXPECT_FALSE(status.ok());
  EXPECT_FALSE(exists);
  EXPECT_THAT(status.message(), HasSubstr("/nonexistent/system_bus_socket"));
  EXPECT_THAT(log, StartsWith("E"));
  EXPECT_THAT(log, HasSubstr("] Failed to connect to systemd dbus service: " + status.message()));
  EXPECT_THAT(log, Not(HasSubstr("Got")));
}

// Only root tries systemd's private socket after the bus.
TEST(SystemdConnectTest, PrivateSocketOnlyAsRoot) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to act as both";
  if (access("/run/systemd/private", F_OK) == 0) {
    GTEST_SKIP() << "the machine's own systemd answers on its private socket";
  }
  ScopedEnv bus("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/system_bus_socket");
  struct Case {
    uid_t euid;
    bool tries_private;
  } cases[] = {{0, true}, {65534, false}};
  for (const auto& c : cases) {
    ASSERT_EQ(seteuid(c.euid), 0);
    std::unique_ptr<SystemdConnection> conn;
    util::Status status = SystemdConnection::Connect(&conn);
    ASSERT_EQ(seteuid(0), 0);
    EXPECT_FALSE(status.ok());
    EXPECT_THAT(status.message(),
                HasSubstr("cannot connect to unix:path=/nonexistent/system_bus_socket"));
    EXPECT_EQ(status.message().find("/run/systemd/private") != std::string::npos, c.tries_private)
        << c.euid << ": " << status.message();
  }
}

// A real bus without systemd on it: the connection works, the listing fails.
TEST_F(SystemdUnmountTest, BusWithoutSystemd) {
  PlainBus plain(std::string(getenv("SYSTEMD_SANDBOX_BASE")) + "/plain-bus");
  ASSERT_TRUE(plain.ok());
  ScopedEnv bus("DBUS_SYSTEM_BUS_ADDRESS", plain.address());
  const std::string volume = "unmount/plain-bus";
  bool exists = true;
  std::string log;
  util::Status status = unmount(volume, &exists, &log);
  EXPECT_FALSE(status.ok());
  EXPECT_FALSE(exists);
  EXPECT_THAT(log, HasSubstr("] Failed to list systemd unit by name " + UnitName(volume) + ": " +
                             status.message() + "\n"));
}

}  // namespace
}  // namespace mounter
