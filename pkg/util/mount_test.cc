#include "pkg/util/mount.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "test/support/temp_dir.h"

namespace util {
namespace {

using testsupport::TempDir;

// The temporary stream truncates the file and closes it at the end of the statement, so a later
// case replaces the table of an earlier one and the content can be read at once.
void WriteFile(const std::string& path, const std::string& content) {
  std::ofstream(path) << content;
}

TEST(MountInfoTest, Lines) {
  struct Case {
    std::string line;
    bool ok;
    std::string mount_point, fs_type, source;
    unsigned minor;
    bool read_only;
  };
  const std::vector<Case> cases = {
      {"36 35 98:0 /mnt1 /mnt/parent rw,noatime master:1 - ext3 /dev/root rw,errors=continue",
       true, "/mnt/parent", "ext3", "/dev/root", 0, false},
      {"120 30 0:53 / /st\\040a\\134b ro,nosuid - fuse.quillfs b:p rw,user_id=0", true,
       "/st a\\b", "fuse.quillfs", "b:p", 53, true},
      {"1 0 0:1 / / rw,relatime shared:1 master:2 - tmpfs none rw", true, "/", "tmpfs", "none",
       1, false},
      {"1 0 0:1 / / rw - tmpfs none", false, "", "", "", 0, false},
      {"1 0 01 / / rw - tmpfs none rw", false, "", "", "", 0, false},
      {"x 0 0:1 / / rw - tmpfs none rw", false, "", "", "", 0, false},
      {"1 0 0:1 / / rw shared:1 tmpfs none rw", false, "", "", "", 0, false},
      {"", false, "", "", "", 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    MountInfo info;
    Status s = ParseMountInfoLine(c.line, &info);
    ASSERT_EQ(s.ok(), c.ok) << s.message();
    if (!c.ok) continue;
    EXPECT_EQ(info.mount_point, c.mount_point);
    EXPECT_EQ(info.fs_type, c.fs_type);
    EXPECT_EQ(info.source, c.source);
    EXPECT_EQ(info.minor, c.minor);
    EXPECT_EQ(info.read_only(), c.read_only);
  }
  std::vector<MountInfo> own;
  ASSERT_TRUE(ReadMountInfo(&own).ok());
  ASSERT_FALSE(own.empty());
}

TEST(MountUtilTest, QuickTest) {
  TempDir dir("mount_test");
  struct Case {
    std::string path;
    bool want_not_mount;
    int want_errno;
  };
  // "/proc" is a file system of its own, so its device differs from that of "/"; the form with a
  // slash checks that the parent is still "/". The temporary directory shares its parent's device.
  const std::vector<Case> cases = {
      {"/proc", false, 0},
      {"/proc/", false, 0},
      {dir.path(), true, 0},
      {dir.path() + "/missing", true, ENOENT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    // Starts as false so that the cases expecting true prove that the call sets it, also when it
    // fails.
    bool not_mount = false;
    Status s = MountUtil().IsLikelyNotMountPoint(c.path, &not_mount);
    EXPECT_EQ(s.sys_errno(), c.want_errno) << s.message();
    EXPECT_EQ(not_mount, c.want_not_mount);
  }
}

TEST(MountUtilTest, FullTestFindsPathsInTheMountTable) {
  TempDir dir("mount_test");
  std::string plain = dir.path() + "/plain";
  std::string listed = dir.path() + "/listed";
  std::string deleted = dir.path() + "/deleted";
  std::string link = dir.path() + "/link";
  for (const std::string& d : {plain, listed, deleted}) ASSERT_EQ(mkdir(d.c_str(), 0755), 0);
  ASSERT_EQ(symlink(listed.c_str(), link.c_str()), 0);
  std::string table = dir.path() + "/mounts";
  // The empty second line must be skipped rather than rejected for its field count. The paths are
  // listed as TempDir gives them, so a match needs that directory's own path to be free of
  // symbolic links.
  WriteFile(table, "proc /proc proc rw 0 0\n\n"
                   "/dev/x " + listed + " ext4 rw,relatime 0 0\n"
                   "/dev/y " + deleted + "\\040(deleted) ext4 rw 0 0\n");
  struct Case {
    std::string path;
    bool want_not_mount;
  };
  const std::vector<Case> cases = {
      {plain, true}, {listed, false}, {link, false}, {deleted, false}, {"/proc", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    bool not_mount = true;
    Status s = MountUtil(table).IsNotMountPoint(c.path, &not_mount);
    ASSERT_TRUE(s.ok()) << s.message();
    EXPECT_EQ(not_mount, c.want_not_mount);
  }
}

TEST(MountUtilTest, FullTestErrors) {
  TempDir dir("mount_test");
  std::string table = dir.path() + "/mounts";
  struct Case {
    std::string name;
    std::string path;
    std::string table_content;  // empty: `table_path` is used as it is
    std::string table_path;
    std::string want_error;
  };
  // The quick test leaves dir.path() open, so the table is read and its faults surface. The
  // missing path fails in the quick test, before its table is opened.
  const std::vector<Case> cases = {
      {"seven fields", dir.path(), "a /b ext4 rw 0 0 extra\n", table,
       "wrong number of fields (expected 6, got 7): a /b ext4 rw 0 0 extra"},
      {"five fields", dir.path(), "a /b ext4 rw 0\n", table,
       "wrong number of fields (expected 6, got 5): a /b ext4 rw 0"},
      {"dump frequency not a number", dir.path(), "a /b ext4 rw x 0\n", table,
       "strconv.Atoi: parsing \"x\": invalid syntax"},
      {"pass number not a number", dir.path(), "a /b ext4 rw 0 1y\n", table,
       "strconv.Atoi: parsing \"1y\": invalid syntax"},
      // Each read of this kernel file gives a new random text.
      {"inconsistent reads", dir.path(), "", "/proc/sys/kernel/random/uuid",
       "could not get consistent content of /proc/sys/kernel/random/uuid after 3 attempts"},
      {"missing path", dir.path() + "/missing", "", table,
       "stat " + dir.path() + "/missing: No such file or directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.table_content.empty()) WriteFile(table, c.table_content);
    bool not_mount = false;
    Status s = MountUtil(c.table_path).IsNotMountPoint(c.path, &not_mount);
    EXPECT_EQ(s.message(), c.want_error);
  }
}

TEST(MountUtilTest, UnmountOfAPathThatIsNotMounted) {
  TempDir dir("mount_test");
  Status s = MountUtil().Unmount(dir.path());
  // This is the wording and exit status of the installed umount. Of the two final newlines, the
  // first ends umount's output and the second comes from the format in Unmount.
  EXPECT_EQ(s.message(), "Unmount failed: exit status 32\nUnmounting arguments: " + dir.path() +
                             "\nOutput: umount: " + dir.path() + ": not mounted.\n\n");
}

}  // namespace
}  // namespace util
