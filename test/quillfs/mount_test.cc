// The file system through a real mount of the real quillfs, against each
// S3 server of the harness.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <random>
#include <set>
#include <sstream>

#include "test/quillfs/quillfs_mount.h"
#include "test/support/s3_servers.h"

namespace quillfs_test {
namespace {

std::string ReadFileAt(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream out;
  out << in.rdbuf();
  return out.str();
}

bool WriteFileAt(const std::string& path, const std::string& data) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) return false;
  bool ok = write(fd, data.data(), data.size()) == static_cast<ssize_t>(data.size());
  return close(fd) == 0 && ok;
}

std::set<std::string> Names(const std::string& dir) {
  std::set<std::string> names;
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return names;
  while (dirent* entry = readdir(d)) {
    std::string name = entry->d_name;
    if (name != "." && name != "..") names.insert(name);
  }
  closedir(d);
  return names;
}

std::string RandomBytes(size_t size, unsigned seed) {
  std::mt19937_64 random(seed);
  std::string out(size, '\0');
  for (size_t i = 0; i + 8 <= size; i += 8) {
    uint64_t value = random();
    memcpy(out.data() + i, &value, 8);
  }
  return out;
}

class MountTest : public ::testing::TestWithParam<s3test::Server> {
 protected:
  void SetUp() override {
    client_ = s3test::ClientOf(GetParam());
    bucket_ = s3test::UniqueBucketName("qfs");
    ASSERT_TRUE(api().CreateBucket(bucket_, "").ok());
    // As the plugin makes a prefix volume: its marker first.
    ASSERT_TRUE(api().PutObject(bucket_, "vol/", "", {}, nullptr).ok());
    util::Status status = Mount::Start(GetParam(), bucket_, "vol", {}, &mount_);
    ASSERT_TRUE(status.ok()) << status.message();
    root_ = mount_.path();
  }
  void TearDown() override {
    EXPECT_EQ(mount_.Unmount().message(), "");
    s3test::DeleteBucketAndObjects(api(), bucket_);
  }

  s3::ObjectClient& api() { return client_->api(); }
  std::string At(const std::string& path) const { return root_ + "/" + path; }
  std::string Object(const std::string& key) {
    std::string body;
    util::Status status = api().GetObject(bucket_, key, 0, 0, &body);
    return status.ok() ? body : "<" + status.message() + ">";
  }

  std::unique_ptr<s3::s3Client> client_;
  std::string bucket_;
  Mount mount_;
  std::string root_;
};

TEST_P(MountTest, FilesBecomeObjectsUnderThePrefix) {
  ASSERT_TRUE(WriteFileAt(At("a.txt"), "hello"));
  ASSERT_EQ(mkdir(At("d").c_str(), 0755), 0);
  ASSERT_TRUE(WriteFileAt(At("d/b"), "inner"));
  EXPECT_EQ(Object("vol/a.txt"), "hello");
  EXPECT_EQ(Object("vol/d/"), "");  // the directory's marker
  EXPECT_EQ(Object("vol/d/b"), "inner");
  EXPECT_EQ(ReadFileAt(At("a.txt")), "hello");
  // Names that need escaping in a request travel unchanged. (The emulator
  // cannot check signatures of queries holding ! ' ( ) *, so they are left
  // out here.)
  const std::string odd = "sp ace+plus%25&amp;=\xc3\xa9~;,@$";
  ASSERT_TRUE(WriteFileAt(At(odd), "odd"));
  EXPECT_EQ(Object("vol/" + odd), "odd");
  EXPECT_EQ(ReadFileAt(At(odd)), "odd");
  ASSERT_EQ(unlink(At(odd).c_str()), 0);
  EXPECT_EQ(Names(root_), (std::set<std::string>{"a.txt", "d"}));
  struct stat st;
  ASSERT_EQ(stat(At("a.txt").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_size, 5);
  // The modes they were made with.
  mode_t mask = umask(0);
  umask(mask);
  EXPECT_EQ(st.st_mode & 07777, 0644u & ~mask);
  ASSERT_EQ(stat(At("d").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0755u & ~mask);
}

TEST_P(MountTest, ObjectsWrittenElsewhereFormTheTree) {
  // Keys without markers: directories exist because keys lie below them.
  for (const char* key : {"vol/x/y/z.txt", "vol/x/top", "vol/plain", "other/outside"}) {
    ASSERT_TRUE(api().PutObject(bucket_, key, key, {}, nullptr).ok());
  }
  EXPECT_EQ(Names(root_), (std::set<std::string>{"plain", "x"}));
  EXPECT_EQ(Names(At("x")), (std::set<std::string>{"top", "y"}));
  EXPECT_EQ(ReadFileAt(At("x/y/z.txt")), "vol/x/y/z.txt");
  struct stat st;
  EXPECT_EQ(stat(At("outside").c_str(), &st), -1);
  EXPECT_EQ(errno, ENOENT);
  // Removing the only file of an implicit directory keeps the directory.
  ASSERT_EQ(unlink(At("x/y/z.txt").c_str()), 0);
  EXPECT_EQ(stat(At("x/y").c_str(), &st), 0);
  EXPECT_TRUE(Names(At("x/y")).empty());
}

TEST_P(MountTest, DirectoryRules) {
  struct Step {
    const char* what;
    int (*run)(const std::string& root);
    int want_errno;  // 0: succeeds
  };
  const Step steps[] = {
      {"mkdir d", [](const std::string& r) { return mkdir((r + "/d").c_str(), 0755); }, 0},
      {"mkdir d again", [](const std::string& r) { return mkdir((r + "/d").c_str(), 0755); },
       EEXIST},
      {"create d/f",
       [](const std::string& r) { return WriteFileAt(r + "/d/f", "x") ? 0 : -1; }, 0},
      {"rmdir non-empty d", [](const std::string& r) { return rmdir((r + "/d").c_str()); },
       ENOTEMPTY},
      {"rmdir a file", [](const std::string& r) { return rmdir((r + "/d/f").c_str()); }, ENOTDIR},
      {"unlink a directory", [](const std::string& r) { return unlink((r + "/d").c_str()); },
       EISDIR},
      {"rmdir missing", [](const std::string& r) { return rmdir((r + "/nope").c_str()); }, ENOENT},
      {"rename d into itself",
       [](const std::string& r) { return rename((r + "/d").c_str(), (r + "/d/sub").c_str()); },
       EINVAL},
      {"mkdir e", [](const std::string& r) { return mkdir((r + "/e").c_str(), 0755); }, 0},
      {"create e/g",
       [](const std::string& r) { return WriteFileAt(r + "/e/g", "y") ? 0 : -1; }, 0},
      {"rename d over non-empty e",
       [](const std::string& r) { return rename((r + "/d").c_str(), (r + "/e").c_str()); },
       ENOTEMPTY},
      {"rename a file over a directory",
       [](const std::string& r) { return rename((r + "/d/f").c_str(), (r + "/e").c_str()); },
       EISDIR},
      {"rename a directory over a file",
       [](const std::string& r) { return rename((r + "/e").c_str(), (r + "/d/f").c_str()); },
       ENOTDIR},
      {"unlink d/f", [](const std::string& r) { return unlink((r + "/d/f").c_str()); }, 0},
      {"rmdir empty d", [](const std::string& r) { return rmdir((r + "/d").c_str()); }, 0},
      {"rename e to d",
       [](const std::string& r) { return rename((r + "/e").c_str(), (r + "/d").c_str()); }, 0},
  };
  for (const Step& step : steps) {
    errno = 0;
    int result = step.run(root_);
    if (step.want_errno == 0) {
      EXPECT_EQ(result, 0) << step.what << ": " << strerror(errno);
    } else {
      EXPECT_EQ(result, -1) << step.what;
      EXPECT_EQ(errno, step.want_errno) << step.what << ": " << strerror(errno);
    }
  }
  EXPECT_EQ(Names(root_), std::set<std::string>{"d"});
  EXPECT_EQ(ReadFileAt(At("d/g")), "y");
  EXPECT_EQ(Object("vol/d/g"), "y");
  EXPECT_EQ(Object("vol/d/"), "");
  EXPECT_EQ(Object("vol/e/g").front(), '<');  // gone from the store
}

TEST_P(MountTest, RenamesMoveObjects) {
  ASSERT_EQ(mkdir(At("src").c_str(), 0755), 0);
  ASSERT_EQ(mkdir(At("src/deep").c_str(), 0755), 0);
  ASSERT_TRUE(WriteFileAt(At("src/deep/f"), "F"));
  ASSERT_TRUE(WriteFileAt(At("src/g"), "G"));
  ASSERT_TRUE(WriteFileAt(At("target"), "old"));
  ASSERT_EQ(rename(At("src").c_str(), At("dst").c_str()), 0);
  EXPECT_EQ(ReadFileAt(At("dst/deep/f")), "F");
  EXPECT_EQ(Names(At("dst")), (std::set<std::string>{"deep", "g"}));
  EXPECT_EQ(Object("vol/dst/deep/f"), "F");
  EXPECT_EQ(Object("vol/src/g").front(), '<');
  struct stat st;
  EXPECT_EQ(stat(At("src").c_str(), &st), -1);
  // A file over an existing file replaces it.
  ASSERT_EQ(rename(At("dst/g").c_str(), At("target").c_str()), 0);
  EXPECT_EQ(ReadFileAt(At("target")), "G");
  EXPECT_EQ(Object("vol/target"), "G");
  EXPECT_EQ(Names(At("dst")), std::set<std::string>{"deep"});
}

TEST_P(MountTest, WritesAtOffsetsTruncateAndOverwrite) {
  std::string path = At("f");
  ASSERT_TRUE(WriteFileAt(path, "0123456789"));
  // Overwrite the middle of an existing object through a new handle.
  int fd = open(path.c_str(), O_WRONLY);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(pwrite(fd, "AB", 2, 4), 2);
  ASSERT_EQ(pwrite(fd, "Z", 1, 14), 1);  // a hole of zeros before it
  ASSERT_EQ(close(fd), 0);
  EXPECT_EQ(ReadFileAt(path), std::string("0123AB6789\0\0\0\0Z", 15));
  EXPECT_EQ(Object("vol/f"), std::string("0123AB6789\0\0\0\0Z", 15));
  ASSERT_EQ(truncate(path.c_str(), 3), 0);
  EXPECT_EQ(Object("vol/f"), "012");
  ASSERT_EQ(truncate(path.c_str(), 5), 0);
  EXPECT_EQ(ReadFileAt(path), std::string("012\0\0", 5));
  // Appending, and reading back through the same handle before close.
  fd = open(path.c_str(), O_RDWR | O_APPEND);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, "tail", 4), 4);
  char back[9] = {};
  ASSERT_EQ(pread(fd, back, 9, 0), 9);
  EXPECT_EQ(std::string(back, 9), std::string("012\0\0tail", 9));
  ASSERT_EQ(fsync(fd), 0);
  EXPECT_EQ(Object("vol/f"), std::string("012\0\0tail", 9));
  ASSERT_EQ(close(fd), 0);
  // O_TRUNC on open empties it.
  fd = open(path.c_str(), O_WRONLY | O_TRUNC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(close(fd), 0);
  EXPECT_EQ(Object("vol/f"), "");
  // An empty new file exists as an empty object once closed: at once with
  // fsync, otherwise when the kernel releases it right after the close.
  fd = open(At("synced").c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(fsync(fd), 0);
  EXPECT_EQ(Object("vol/synced"), "");
  ASSERT_EQ(close(fd), 0);
  fd = open(At("empty").c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(close(fd), 0);
  for (int i = 0; i < 100 && Object("vol/empty") != ""; ++i) usleep(20000);
  EXPECT_EQ(Object("vol/empty"), "");
}

TEST_P(MountTest, LargeFilesStreamAndRewrite) {
  // Larger than a few parts (8 MiB): a streamed multipart upload.
  const std::string data = RandomBytes(3 * (8 << 20) + 12345, 7);
  std::string path = At("big");
  ASSERT_TRUE(WriteFileAt(path, data));
  EXPECT_TRUE(ReadFileAt(path) == data);
  EXPECT_TRUE(Object("vol/big") == data);
  // A write in the middle of the large object, then a read from the same
  // handle (the object is loaded, changed and written again on close).
  int fd = open(path.c_str(), O_RDWR);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(pwrite(fd, "patch", 5, 10 << 20), 5);
  char back[5];
  ASSERT_EQ(pread(fd, back, 5, 10 << 20), 5);
  EXPECT_EQ(std::string(back, 5), "patch");
  ASSERT_EQ(close(fd), 0);
  std::string want = data;
  want.replace(10 << 20, 5, "patch");
  EXPECT_TRUE(Object("vol/big") == want);
  // Reading behind a file still being streamed.
  fd = open(At("stream").c_str(), O_RDWR | O_CREAT, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, data.data(), 20 << 20), 20 << 20);
  ASSERT_EQ(pread(fd, back, 5, 100), 5);
  EXPECT_EQ(std::string(back, 5), data.substr(100, 5));
  ASSERT_EQ(write(fd, data.data() + (20 << 20), 1000), 1000);
  ASSERT_EQ(close(fd), 0);
  EXPECT_TRUE(Object("vol/stream") == data.substr(0, (20 << 20) + 1000));
}

TEST_P(MountTest, FileRemovedWhileStreamedLeavesNoObject) {
  // Several parts of a new file go up while it is written; it is removed
  // before it is closed, as temporary files are.
  const std::string data = RandomBytes(2 * (8 << 20) + 100, 11);
  int fd = open(At("scratch").c_str(), O_RDWR | O_CREAT, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, data.data(), data.size()), static_cast<ssize_t>(data.size()));
  ASSERT_EQ(unlink(At("scratch").c_str()), 0);
  std::string back(data.size(), '\0');
  EXPECT_EQ(pread(fd, back.data(), back.size(), 0), static_cast<ssize_t>(data.size()));
  EXPECT_TRUE(back == data);
  // Emptied and written again through its descriptor: still only here.
  ASSERT_EQ(ftruncate(fd, 0), 0);
  ASSERT_EQ(pwrite(fd, data.data(), data.size(), 0), static_cast<ssize_t>(data.size()));
  EXPECT_EQ(pread(fd, back.data(), back.size(), 0), static_cast<ssize_t>(data.size()));
  EXPECT_TRUE(back == data);
  EXPECT_EQ(close(fd), 0);
  std::string body;
  EXPECT_TRUE(s3::IsNotFound(api().GetObject(bucket_, "vol/scratch", 0, 0, &body)));
  EXPECT_EQ(Names(root_).count("scratch"), 0u);
  struct stat st;
  EXPECT_EQ(stat(root_.c_str(), &st), 0) << "the server ended: " << strerror(errno);
}

TEST_P(MountTest, ModesOwnersAndTimesChange) {
  std::string path = At("f");
  ASSERT_TRUE(WriteFileAt(path, "x"));
  EXPECT_EQ(chmod(path.c_str(), 0600), 0);
  EXPECT_EQ(chown(path.c_str(), 1234, 1234), 0);
  struct timespec times[2] = {{1000000000, 0}, {1000000000, 0}};
  EXPECT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(st.st_uid, 1234u);
  EXPECT_EQ(st.st_mtim.tv_sec, 1000000000);
  struct statvfs vfs;
  ASSERT_EQ(statvfs(root_.c_str(), &vfs), 0);
  EXPECT_GT(vfs.f_bavail, 0u);
}

TEST_P(MountTest, ChangesReachOtherMountsAfterClose) {
  Mount other;
  util::Status status = Mount::Start(GetParam(), bucket_, "vol", {"--stat-ttl", "0"}, &other);
  ASSERT_TRUE(status.ok()) << status.message();
  int fd = open(At("shared").c_str(), O_WRONLY | O_CREAT, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, "first", 5), 5);
  // Readers on this mount see it at once.
  EXPECT_EQ(ReadFileAt(At("shared")), "first");
  ASSERT_EQ(close(fd), 0);
  EXPECT_EQ(ReadFileAt(other.path() + "/shared"), "first");
  ASSERT_TRUE(WriteFileAt(At("shared"), "second, longer"));
  EXPECT_EQ(ReadFileAt(other.path() + "/shared"), "second, longer");
  EXPECT_EQ(other.Unmount().message(), "");
}

INSTANTIATE_TEST_SUITE_P(Servers, MountTest, ::testing::ValuesIn(s3test::StoreServers()),
                         s3test::ServerName<::testing::TestParamInfo<s3test::Server>>);

}  // namespace
}  // namespace quillfs_test
