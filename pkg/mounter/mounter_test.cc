// Unstaging over the in-memory host: when it answers, what it answers, and
// what it writes to the log on the way.
#include "pkg/mounter/mounter.h"

#include <chrono>
#include <string>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "pkg/mounter/testing/fake_host.h"

namespace mounter {
namespace {

using ::testing::HasSubstr;

constexpr char kVolume[] = "bucket/pvc-1";
constexpr char kStaging[] = "/staging/pv1";

// Whether a line of `log` has the severity WARNING or ERROR.
bool HasWarningOrError(const std::string& log) {
  for (const char* start : {"W", "E"}) {
    if (log.starts_with(start) || log.find(std::string("\n") + start) != std::string::npos) {
      return true;
    }
  }
  return false;
}

TEST(UnstageVolumeTest, SystemdUnitIsStoppedAndWaitedFor) {
  struct Case {
    std::string name;
    int polls_to_stop;
    std::chrono::milliseconds deadline;
    util::Code want;
  };
  const std::vector<Case> cases = {
      {"stops at once", 0, std::chrono::seconds(10), util::Code::kOk},
      {"stops after a few checks", 3, std::chrono::seconds(10), util::Code::kOk},
      {"still stopping at the deadline", 1000, std::chrono::milliseconds(300),
       util::Code::kUnavailable},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeHost host;
    host.SetSystemdReachable(true);
    host.AddUnit(UnitName(kVolume), kStaging, c.polls_to_stop);
    ::testing::internal::CaptureStderr();
    util::Status s = UnstageVolume(&host, kVolume, kStaging, util::Deadline::In(c.deadline));
    const std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(s.code(), c.want) << s.message();
    const bool stopped = c.want == util::Code::kOk;
    EXPECT_EQ(host.Units().at(UnitName(kVolume)).active_state,
              stopped ? "inactive" : "deactivating");
    if (stopped) {
      EXPECT_TRUE(host.MountsOn(kStaging).empty());
      EXPECT_FALSE(HasWarningOrError(log)) << "a normal unstage is no warning:\n" << log;
    } else {
      EXPECT_THAT(s.message(), HasSubstr("is still deactivating"));
    }
  }
}

TEST(UnstageVolumeTest, DirectModeLogsNoWarning) {
  FakeHost host;
  host.AddFuseMount(kStaging, "quillfs", "quillfs");
  ::testing::internal::CaptureStderr();
  util::Status s = UnstageVolume(&host, kVolume, kStaging, util::Deadline::Never());
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(s.ok()) << s.message();
  EXPECT_FALSE(HasWarningOrError(log)) << log;
}

TEST(UnstageVolumeTest, MountThatNoUnitServesIsUnmounted) {
  // systemd answers, but knows no unit of the volume: the mount is taken
  // down all the same.
  FakeHost host;
  host.SetSystemdReachable(true);
  host.AddPlainMount(kStaging, "fuse.quillfs");
  util::Status s = UnstageVolume(&host, kVolume, kStaging, util::Deadline::Never());
  EXPECT_TRUE(s.ok()) << s.message();
  EXPECT_TRUE(host.MountsOn(kStaging).empty());
}

TEST(FuseMountTest, AFailedToolGivesItsReason) {
  struct Case {
    std::string name;
    std::string standard_error;
    std::string want_suffix;  // of the message
  };
  std::string many;
  for (int i = 1; i <= 20; ++i) many += "line " + std::to_string(i) + "\n";
  const std::vector<Case> cases = {
      {"its last words", "NOTICE: starting\nFailed to create file system: LoadCustomCABundleError\n",
       "error: exit status 1\nstandard error: NOTICE: starting\nFailed to create file system: "
       "LoadCustomCABundleError"},
      {"only its last lines", many,
       "standard error: line 13\nline 14\nline 15\nline 16\nline 17\nline 18\nline 19\nline 20"},
      {"nothing said", "", "error: exit status 1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeHost host;
    host.AddDirectory(kStaging);
    host.SetTool("rclone", {.mounts = false, .exit_status = 1, .standard_error = c.standard_error});
    util::Status s = FuseMount(&host, kStaging, "rclone", {"mount", kStaging}, {},
                               util::Deadline::Never());
    EXPECT_TRUE(s.message().ends_with(c.want_suffix)) << s.message();
    EXPECT_TRUE(host.MountsOn(kStaging).empty());
  }
}

}  // namespace
}  // namespace mounter
