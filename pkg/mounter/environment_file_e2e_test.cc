// The file format is checked against systemd itself: the manager of the
// "systemd" fixture starts a unit with the file and the unit writes back
// what it received.
#include "pkg/mounter/environment_file.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "pkg/mounter/systemd.h"
#include "pkg/util/file.h"
#include "pkg/util/proc.h"
#include "test/support/eventually.h"

namespace mounter {
namespace {

TEST(EnvironmentFileTest, QuotesEveryValue) {
  EXPECT_EQ(formatEnvironmentFile({{"A", "plain"}, {"B", ""}, {"C", "a\"b\\c`d$e"}}),
            "A=\"plain\"\nB=\"\"\nC=\"a\\\"b\\\\c\\`d\\$e\"\n");
}

TEST(EnvironmentFileTest, SystemdReadsBackEveryByte) {
  const char* base = getenv("SYSTEMD_SANDBOX_BASE");
  ASSERT_NE(base, nullptr) << "run through ctest (fixture systemd)";
  std::unique_ptr<SystemdConnection> conn;
  util::Status status = SystemdConnection::Connect(&conn);
  ASSERT_TRUE(status.ok()) << status.message();

  const std::string values[] = {
      "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY",
      " leading and trailing blanks ",
      "# not a comment; nor this",
      "quotes \" ' and `backticks` and \\ backslashes \\\\ \\n",
      "$HOME ${HOME} $(id) %h %% ;",
      "tab\there\nnew line\r",
      "caf\xc3\xa9 \xe2\x82\xac",
      "",
  };
  int i = 0;
  for (const std::string& value : values) {
    SCOPED_TRACE(value);
    const std::string name = "envfile-" + std::to_string(i++);
    const std::string env_file = std::string(base) + "/run/" + name + ".env";
    const std::string out_file = std::string(base) + "/run/" + name + ".out";
    ASSERT_TRUE(util::WriteFileAtomic(env_file,
                                      formatEnvironmentFile({{"AWS_ACCESS_KEY_ID", "id"},
                                                             {"AWS_SECRET_ACCESS_KEY", value}}),
                                      0600)
                    .ok());
    // Inside the sandbox its /run is BASE/run.
    status = conn->StartTransientUnit(
        UnitName(name), "replace",
        {{"Description", std::string("environment file check")},
         {"ExecStart",
          std::vector<ExecCommand>{
              {"/bin/sh",
               {"/bin/sh", "-c",
                "printf '%s|%s' \"$AWS_ACCESS_KEY_ID\" \"$AWS_SECRET_ACCESS_KEY\" > /run/" + name +
                    ".tmp && mv /run/" + name + ".tmp /run/" + name + ".out"},
               false}}},
         {"EnvironmentFiles", std::vector<EnvironmentFile>{{"/run/" + name + ".env", false}}},
         {"CollectMode", std::string("inactive-or-failed")}});
    ASSERT_TRUE(status.ok()) << status.message();
    std::string got;
    EXPECT_TRUE(testsupport::Eventually([&] { return util::ReadFile(out_file, &got).ok(); }));
    EXPECT_EQ(got, "id|" + value);
    unlink(env_file.c_str());
    unlink(out_file.c_str());
  }
}

}  // namespace
}  // namespace mounter
