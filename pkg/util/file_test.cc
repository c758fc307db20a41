/*
 * Runs WriteFileAtomic in a fresh temporary directory and checks content, mode and directory
 * listing after each write. Successful writes reuse one path, so each after the first replaces a
 * file; two failing writes then show that no temporary file stays behind.
 */
#include "pkg/util/file.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <set>
#include <string>

#include "pkg/util/proc.h"

namespace util {
namespace {

std::set<std::string> entries(const std::string& dir) {
  std::set<std::string> names;
  DIR* d = opendir(dir.c_str());
  while (dirent* e = readdir(d)) {
    std::string name = e->d_name;
    if (name != "." && name != "..") names.insert(name);
  }
  closedir(d);
  return names;
}

TEST(WriteFileAtomicTest, ReplacesTheWholeFileWithItsMode) {
  char tmpl[] = "/tmp/file_test.XXXXXX";
  const std::string dir = mkdtemp(tmpl);
  const std::string path = dir + "/env";
  const mode_t old_umask = umask(022);

  struct Case {
    std::string content;
    // The order matters: the empty content and the short last one each follow longer content, so
    // leftover bytes would show.
    mode_t mode;
  } cases[] = {{"first\n", 0600}, {"", 0600}, {std::string(1 << 20, 'x'), 0755}, {"last", 0640}};
  for (const auto& c : cases) {
    Status status = WriteFileAtomic(path, c.content, c.mode);
    ASSERT_TRUE(status.ok()) << status.message();
    std::string got;
    ASSERT_TRUE(ReadFile(path, &got).ok());
    EXPECT_EQ(got, c.content);
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    // The mask drops the file type bits that st_mode also carries.
    EXPECT_EQ(st.st_mode & 07777, c.mode);
    EXPECT_EQ(entries(dir), std::set<std::string>{"env"}) << "no temporary file is left";
  }

  // The temporary file goes in the target's directory, so creating it already fails with ENOENT.
  Status status = WriteFileAtomic(dir + "/missing/env", "x", 0600);
  EXPECT_FALSE(status.ok());
  EXPECT_EQ(status.sys_errno(), ENOENT);
  // A directory in the way: the rename fails and the temporary file goes.
  ASSERT_EQ(mkdir((dir + "/sub").c_str(), 0755), 0);
  EXPECT_FALSE(WriteFileAtomic(dir + "/sub", "x", 0600).ok());
  EXPECT_EQ(entries(dir), (std::set<std::string>{"env", "sub"}));

  // The umask belongs to the whole process, so it is put back for later tests. The directories are
  // removed last, since rmdir needs them empty.
  umask(old_umask);
  unlink(path.c_str());
  rmdir((dir + "/sub").c_str());
  rmdir(dir.c_str());
}

}  // namespace
}  // namespace util
