// The launch frame and the process tracking, with real child processes and
// real mounts (tmpfs, no FUSE tool needed).
#include "pkg/mounter/mounter.h"
#include "pkg/mounter/fuse_process.h"

#include <spawn.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <string>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "pkg/util/proc.h"
#include "test/support/temp_dir.h"

extern char** environ;

namespace mounter {
namespace {

using std::chrono::milliseconds;
using testsupport::TempDir;

// Starts `argv` as a child in a process group of its own; Stop ends the
// whole group, so no grandchild outlives the test.
pid_t Start(std::vector<std::string> argv) {
  std::vector<char*> pointers;
  for (std::string& a : argv) pointers.push_back(a.data());
  pointers.push_back(nullptr);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  pid_t pid = 0;
  EXPECT_EQ(posix_spawnp(&pid, pointers[0], nullptr, &attr, pointers.data(), environ), 0);
  posix_spawnattr_destroy(&attr);
  return pid;
}

// A shell that sleeps and carries `path` as an argument of its own.
// A stand-in for a FUSE server of `path`: it names the path as an argument
// and holds /dev/fuse open, as a real server does.
pid_t StartHolding(const std::string& path) {
  return Start({"sh", "-c", "exec 3<>/dev/fuse; sleep 60; :", "fuse-tool", path});
}

// A process that merely names `path` (a shell, a monitoring agent).
pid_t StartNaming(const std::string& path) {
  return Start({"sh", "-c", "sleep 60; :", "agent", path});
}

void Stop(pid_t pid) {
  kill(-pid, SIGKILL);
  waitpid(pid, nullptr, 0);
}

TEST(ProcessCheckDelayTest, Schedule) {
  const std::vector<std::pair<int, long long>> cases = {
      {0, 100}, {1, 150}, {2, 225}, {3, 337}, {4, 506}, {5, 759}, {19, 221683},
  };
  long long total = 0;
  for (auto [backoff, want] : cases) {
    EXPECT_EQ(ProcessCheckDelay(backoff, kFirstProcessDelay).count(), want) << backoff;
  }
  for (int backoff = 0; backoff < 20; ++backoff) {
    total += ProcessCheckDelay(backoff, kFirstProcessDelay).count();
  }
  EXPECT_EQ((total + 500) / 1000, 665);  // about 11 minutes 5 seconds
}

TEST(WaitForMountTest, Outcomes) {
  TempDir dir("mounter_test");
  struct Case {
    std::string name;
    std::string path;
    std::string want_error;
  };
  const std::vector<Case> cases = {
      {"already a mount point", "/proc", ""},
      {"missing directory fails at once", dir.path() + "/missing",
       "stat " + dir.path() + "/missing: No such file or directory"},
      {"never mounted", dir.path(), "Timeout waiting for mount"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(WaitForMount(mounter::SystemHost(), c.path, milliseconds(50)).message(), c.want_error);
  }
}

TEST(WaitForMountTest, SeesAMountThatAppearsLater) {
  TempDir dir("mounter_test");
  std::thread mounter([&] {
    std::this_thread::sleep_for(milliseconds(100));
    ASSERT_EQ(mount("tmpfs", dir.path().c_str(), "tmpfs", 0, nullptr), 0) << errno;
  });
  util::Status s = WaitForMount(mounter::SystemHost(), dir.path(), kMountTimeout);
  mounter.join();
  EXPECT_TRUE(s.ok()) << s.message();
  umount(dir.path().c_str());
}

TEST(FuseMountTest, LaunchFailures) {
  TempDir dir("mounter_test");
  struct Case {
    std::string name;
    std::string command;
    std::vector<std::string> args;
    std::string want_error;
  };
  const std::vector<Case> cases = {
      {"not on PATH", "no-such-fuse-tool", {"a", "b"},
       "Error fuseMount command: no-such-fuse-tool\nargs: [a b]\noutput: \n"
       "error: exec: \"no-such-fuse-tool\": executable file not found in $PATH"},
      {"not executable", "/dev/null", {"a"},
       "Error fuseMount command: /dev/null\nargs: [a]\noutput: \n"
       "error: exec: \"/dev/null\": Permission denied"},
      {"non-zero exit", "sh", {"-c", "echo bad bucket; exit 1"},
       "Error fuseMount command: sh\nargs: [-c echo bad bucket; exit 1]\noutput: bad bucket\n\n"
       "error: exit status 1"},
      {"killed", "sh", {"-c", "kill -TERM $$"},
       "Error fuseMount command: sh\nargs: [-c kill -TERM $$]\noutput: \nerror: signal: terminated"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(FuseMount(mounter::SystemHost(), dir.path(), c.command, c.args, {}, util::Deadline::Never()).message(),
              c.want_error);
  }
}

TEST(FuseMountTest, WaitsForTheMountAfterTheToolDetached) {
  TempDir dir("mounter_test");
  // A "tool" that detaches a process which mounts a little later.
  util::Status s = FuseMount(mounter::SystemHost(), dir.path(), "sh",
                             {"-c", "(sleep 0.1; mount -t tmpfs tmpfs \"$1\") >/dev/null &", "tool",
                              dir.path()},
                             {}, util::Deadline::Never());
  EXPECT_TRUE(s.ok()) << s.message();
  EXPECT_EQ(umount(dir.path().c_str()), 0);
}

TEST(FindFuseMountProcessTest, MatchesAServerWithTheWholeArgumentOnly) {
  TempDir dir("mounter_test");
  const std::string pv1 = dir.path() + "/staging/pv1";
  const std::string pv10 = dir.path() + "/staging/pv10";
  // A process that only names pv1 and the one serving the longer path come
  // first in /proc.
  pid_t naming = StartNaming(pv1);
  pid_t longer = StartHolding(pv10);
  pid_t exact = StartHolding(pv1);
  std::this_thread::sleep_for(milliseconds(100));  // let both exec

  struct Case {
    std::string path;
    pid_t want;  // 0: none
  };
  const std::vector<Case> cases = {
      {pv1, exact},
      {pv10, longer},
      {dir.path() + "/staging/pv", 0},
      {"staging/pv1", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    std::optional<util::Process> found;
    ASSERT_TRUE(FindFuseMountProcess(c.path, &found).ok());
    EXPECT_EQ(found ? found->pid() : 0, c.want);
  }
  Stop(naming);
  Stop(longer);
  Stop(exact);
}

TEST(FindFuseMountProcessTest, SkipsThePluginItself) {
  std::string cmdline;
  ASSERT_TRUE(GetCmdLine(getpid(), &cmdline).ok());
  std::string own_argument = cmdline.substr(0, cmdline.find('\0'));
  std::optional<util::Process> found;
  ASSERT_TRUE(FindFuseMountProcess(own_argument, &found).ok());
  if (found) {
    EXPECT_NE(found->pid(), getpid());
  }
}

TEST(WaitForProcessTest, EndsEarlyWhenTheProcessIsGone) {
  // A child that has ended but was not collected shows an empty command
  // line; the final wait collects it.
  pid_t zombie = Start({"true"});
  siginfo_t info;
  ASSERT_EQ(waitid(P_PID, zombie, &info, WEXITED | WNOWAIT), 0);
  util::Process process(zombie);
  EXPECT_TRUE(WaitForProcess(&process, 1).ok());
  EXPECT_EQ(waitpid(zombie, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);

  // A process id that no longer exists.
  util::Process gone(zombie);
  EXPECT_TRUE(WaitForProcess(&gone, 1).ok());
}

TEST(WaitForProcessTest, EndsEarlyWhenNotPermittedToSignal) {
  // An unprivileged waiter may not signal PID 1: the first check ends the
  // wait with success (a limit of one check would otherwise time out).
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (setgid(65534) != 0 || setuid(65534) != 0) _exit(2);
    util::Process init(1);
    _exit(WaitForProcess(&init, 1).ok() ? 0 : 1);
  }
  int wstatus = 0;
  ASSERT_EQ(waitpid(child, &wstatus, 0), child);
  ASSERT_TRUE(WIFEXITED(wstatus));
  EXPECT_EQ(WEXITSTATUS(wstatus), 0);
}

TEST(WaitForProcessTest, TimesOutOnAProcessThatKeepsRunning) {
  pid_t running = StartHolding("/nowhere");
  std::this_thread::sleep_for(milliseconds(100));  // let it exec
  util::Process process(running);
  util::Status s = WaitForProcess(&process, 3, milliseconds(1));
  EXPECT_EQ(s.message(), "Timeout waiting for PID " + std::to_string(running) + " to end");
  // Released, not waited for: the process still runs.
  EXPECT_EQ(kill(running, 0), 0);
  Stop(running);
}

TEST(FuseUnmountTest, PathNotMountedFailsWithoutSearching) {
  TempDir dir("mounter_test");
  util::Status s = FuseUnmount(mounter::SystemHost(), dir.path());
  EXPECT_EQ(s.message(), "Unmount failed: exit status 32\nUnmounting arguments: " + dir.path() +
                             "\nOutput: umount: " + dir.path() + ": not mounted.\n\n");
}

TEST(FuseUnmountTest, WaitsForTheServingProcess) {
  TempDir dir("mounter_test");
  ASSERT_EQ(mount("tmpfs", dir.path().c_str(), "tmpfs", 0, nullptr), 0);
  // The "FUSE process" ends shortly after the unmount, as the tools do.
  pid_t server = Start({"sh", "-c", "exec 3<>/dev/fuse; sleep 0.3", "fuse-tool", dir.path()});
  util::Status s = FuseUnmount(mounter::SystemHost(), dir.path());
  EXPECT_TRUE(s.ok()) << s.message();
  EXPECT_EQ(waitpid(server, nullptr, WNOHANG), -1) << "collected by the wait";

  ASSERT_EQ(mount("tmpfs", dir.path().c_str(), "tmpfs", 0, nullptr), 0);
  EXPECT_TRUE(FuseUnmount(mounter::SystemHost(), dir.path()).ok()) << "no process: success";
}

}  // namespace
}  // namespace mounter
