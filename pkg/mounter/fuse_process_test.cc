// Which process serves a FUSE mount, over a /proc made of files: the
// processes, their command lines and their descriptors of /dev/fuse with
// the connections the kernel shows for them.
#include "pkg/mounter/fuse_process.h"

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "test/support/temp_dir.h"

namespace mounter {
namespace {

struct FakeProcess {
  pid_t pid;
  std::vector<std::string> args;
  // One descriptor of /dev/fuse per entry: the connection fdinfo shows,
  // or -1 for a kernel that shows none.
  std::vector<long> fuse_fds;
};

void Write(const std::string& path, const std::string& content) {
  std::ofstream(path, std::ios::binary) << content;
}

void AddProcess(const std::string& root, const FakeProcess& p) {
  const std::string dir = root + "/" + std::to_string(p.pid);
  ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
  ASSERT_EQ(mkdir((dir + "/fd").c_str(), 0755), 0);
  ASSERT_EQ(mkdir((dir + "/fdinfo").c_str(), 0755), 0);
  Write(dir + "/status", "Name:\tx\nPid:\t" + std::to_string(p.pid) + "\n");
  std::string cmdline;
  for (const std::string& arg : p.args) cmdline += arg + '\0';
  Write(dir + "/cmdline", cmdline);
  ASSERT_EQ(symlink("/dev/null", (dir + "/fd/0").c_str()), 0);
  for (size_t i = 0; i < p.fuse_fds.size(); ++i) {
    const std::string fd = std::to_string(3 + i);
    ASSERT_EQ(symlink("/dev/fuse", (dir + "/fd/" + fd).c_str()), 0);
    std::string info = "pos:\t0\nflags:\t02100002\nmnt_id:\t25\nino:\t84\n";
    if (p.fuse_fds[i] >= 0) info += "fuse_connection:\t" + std::to_string(p.fuse_fds[i]) + "\n";
    Write(dir + "/fdinfo/" + fd, info);
  }
}

TEST(FindFuseServerTest, TheServerOfTheMountsConnection) {
  const std::string kPath = "/staging/pv1";
  struct Case {
    std::string name;
    std::vector<FakeProcess> processes;  // in /proc order
    std::optional<uint64_t> connection;
    std::optional<pid_t> want;
  };
  const std::vector<Case> cases = {
      {"a bystander that holds /dev/fuse and names the path comes first",
       {{10, {"sh", "-c", "sleep 600", kPath}, {99}}, {20, {"quillfs", "b:p", kPath}, {58}}},
       58, 20},
      {"the server names another path", {{20, {"s3fs", "/elsewhere"}, {58}}}, 58, 20},
      // Whichever of the two /proc lists first.
      {"an unmounted server still uploading shows the number the kernel gave this mount",
       {{10, {"quillfs", "b:old", "/staging/old"}, {58}}, {20, {"quillfs", "b:p", kPath}, {58}}},
       58, 20},
      {"the same, the pids the other way round",
       {{10, {"quillfs", "b:p", kPath}, {58}}, {20, {"quillfs", "b:old", "/staging/old"}, {58}}},
       58, 10},
      {"nobody of ours serves it (the host's systemd does)",
       {{10, {"quillfs", "b:p", kPath}, {99}}}, 58, std::nullopt},
      {"a kernel that shows no connections: the command line decides",
       {{10, {"sleep", kPath}, {}}, {20, {"quillfs", "b:p", kPath}, {-1}}}, 58, 20},
      {"no FUSE mount on the path: the command line decides",
       {{10, {"tool", kPath + "0"}, {-1}}, {20, {"tool", kPath}, {-1}}}, std::nullopt, 20},
      {"a process that names the path without holding /dev/fuse",
       {{10, {"tool", kPath}, {}}}, std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::TempDir root("fake_proc");
    for (const FakeProcess& p : c.processes) AddProcess(root.path(), p);
    std::optional<util::Process> found;
    ASSERT_TRUE(FindFuseServer(kPath, c.connection, root.path(), &found).ok());
    ASSERT_EQ(found.has_value(), c.want.has_value());
    if (found) {
      EXPECT_EQ(found->pid(), *c.want);
    }
  }
}

}  // namespace
}  // namespace mounter
