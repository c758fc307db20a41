#include "pkg/util/exec.h"

#include <signal.h>

#include <cstdlib>
#include <chrono>
#include <future>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace util {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

TEST(RunCommandTest, Outcomes) {
  struct Case {
    std::string name;
    std::string command;
    std::vector<std::string> args;
    std::string want_error;  // empty: success
    std::string want_output;
  };
  const std::vector<Case> cases = {
      {"success collects stdout", "sh", {"-c", "echo out; echo err >&2"}, "", "out\n"},
      {"argument zero is the command name", "sh", {"-c", "echo $0"}, "", "sh\n"},
      {"stdin is the null device", "sh", {"-c", "cat; echo done"}, "", "done\n"},
      {"exit status", "sh", {"-c", "echo partial; exit 3"}, "exit status 3", "partial\n"},
      {"signal", "sh", {"-c", "kill -KILL $$"}, "signal: killed", ""},
      {"not on PATH", "no-such-tool-here", {}, "exec: \"no-such-tool-here\": executable file not found in $PATH", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string output = "stale";
    Status s = RunCommand(c.command, c.args, {}, &output);
    EXPECT_EQ(s.message(), c.want_error);
    EXPECT_EQ(output, c.want_output);
  }
}

TEST(RunCommandTest, CombinedCollectsBothStreams) {
  std::string output;
  Status s = RunCommandCombined("sh", {"-c", "echo out; echo err >&2; exit 32"}, &output);
  EXPECT_EQ(s.message(), "exit status 32");
  EXPECT_EQ(output, "out\nerr\n");
}

TEST(RunCommandTest, ExtraEnvironmentReachesOnlyItsChild) {
  ASSERT_EQ(setenv("EXEC_TEST_INHERITED", "parent", 1), 0);
  // Two launches at the same time with different credentials: each child
  // sees its own values, and the plugin's environment stays as it was.
  auto launch = [](const std::string& key) {
    std::string output;
    Status s = RunCommand("sh", {"-c", "sleep 0.2; echo $AWS_ACCESS_KEY_ID $EXEC_TEST_INHERITED"},
                          {"AWS_ACCESS_KEY_ID=" + key, "EXEC_TEST_INHERITED=" + key + "-override"},
                          &output);
    EXPECT_TRUE(s.ok()) << s.message();
    return output;
  };
  auto first = std::async(std::launch::async, launch, "key-one");
  auto second = std::async(std::launch::async, launch, "key-two");
  EXPECT_EQ(first.get(), "key-one key-one-override\n");
  EXPECT_EQ(second.get(), "key-two key-two-override\n");

  EXPECT_EQ(getenv("AWS_ACCESS_KEY_ID"), nullptr);
  EXPECT_STREQ(getenv("EXEC_TEST_INHERITED"), "parent");
  std::string output;
  ASSERT_TRUE(RunCommand("env", {}, {}, &output).ok());
  EXPECT_THAT(output, Not(HasSubstr("key-one")));
  EXPECT_THAT(output, HasSubstr("EXEC_TEST_INHERITED=parent\n"));
}

TEST(RunCommandTest, WaitsForEndOfOutputFromGrandchildren) {
  // A child that leaves a process holding its standard output: the call
  // answers only once that process has closed it too.
  std::string output;
  Status s = RunCommand("sh", {"-c", "(sleep 0.2; echo late) & echo early"}, {}, &output);
  ASSERT_TRUE(s.ok()) << s.message();
  EXPECT_EQ(output, "early\nlate\n");
}

TEST(RunCommandUntilTest, DeadlineKillsTheChildAndWhatItStarted) {
  // The child starts a process of its own and both hang: at the deadline
  // both are killed, and nothing of them is left.
  std::string output;
  auto started = std::chrono::steady_clock::now();
  Status s = RunCommandUntil("sh", {"-c", "echo $$; sleep 300 & echo $!; wait"}, {},
                             Deadline::In(std::chrono::milliseconds(300)), &output);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(60));
  EXPECT_EQ(s.code(), Code::kDeadlineExceeded);
  EXPECT_EQ(s.message(), "killed at its deadline");
  std::vector<pid_t> pids;
  std::stringstream lines(output);
  for (pid_t pid; lines >> pid;) pids.push_back(pid);
  ASSERT_EQ(pids.size(), 2u) << output;
  // The grandchild is not ours to collect: give init a moment to do it.
  for (int i = 0; i < 500 && kill(pids[1], 0) == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  for (pid_t pid : pids) EXPECT_NE(kill(pid, 0), 0) << pid << " still runs";
}

TEST(RunCommandUntilTest, EndsNormallyBeforeItsDeadline) {
  std::string output;
  Status s = RunCommandUntil("sh", {"-c", "echo done; exit 3"}, {},
                             Deadline::In(std::chrono::seconds(60)), &output);
  EXPECT_EQ(s.message(), "exit status 3");
  EXPECT_EQ(output, "done\n");
}

TEST(RunCommandKeepingErrorsTest, KeepsTheEndAndPassesEverythingOn) {
  struct Case {
    std::string name;
    std::string script;
    std::string want_error;
    std::string want_tail;
  };
  const std::string long_line(3000, 'x');
  const std::vector<Case> cases = {
      {"the reason of a failure", "echo out; echo 'cannot load the CA bundle' >&2; exit 1",
       "exit status 1", "cannot load the CA bundle\n"},
      {"only the last bytes", "printf '%s' " + long_line + " >&2; echo end >&2", "",
       long_line.substr(long_line.size() - kErrorTailBytes + 4) + "end\n"},
      {"nothing written", "true", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string output, tail = "stale";
    ::testing::internal::CaptureStderr();
    Status s = RunCommandKeepingErrors("sh", {"-c", c.script}, {}, Deadline::Never(), &output, &tail);
    const std::string ours = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(s.message(), c.want_error);
    EXPECT_EQ(tail, c.want_tail);
    EXPECT_THAT(ours, HasSubstr(c.want_tail)) << "passed on to our standard error";
  }
}

TEST(RunCommandKeepingErrorsTest, ADetachedProcessKeepsWritingThroughUs) {
  // The child leaves a process behind that holds its standard error and
  // writes later, as a FUSE tool's daemon does: the call does not wait for
  // it, and what it writes still arrives.
  const std::string marker = "written after the launcher exited";
  ::testing::internal::CaptureStderr();
  std::string output, tail;
  const auto start = std::chrono::steady_clock::now();
  Status s = RunCommandKeepingErrors(
      "sh", {"-c", "echo early >&2; (sleep 0.3; echo '" + marker + "' >&2) >/dev/null & exit 0"}, {},
      Deadline::In(std::chrono::seconds(10)), &output, &tail);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(250));
  std::this_thread::sleep_for(std::chrono::milliseconds(600));
  const std::string ours = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(s.ok()) << s.message();
  EXPECT_EQ(tail, "early\n");
  EXPECT_THAT(ours, HasSubstr(marker));
}

}  // namespace
}  // namespace util
