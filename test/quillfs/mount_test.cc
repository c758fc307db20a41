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

// Makes file system calls on a mounted volume and compares what programs see with the objects read
// directly from the store. The fixture creates a bucket and the "vol/" marker, mounts that prefix,
// and offers At for paths in the mount and Object for the stored bytes. Tests about visibility,
// caching or replaced content start a second mount over the same prefix. Content usually has to be
// in the store once close returns, so most checks follow a close directly; where the kernel's
// later release matters, the tests poll or wait.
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
  // close comes first in the condition so that the descriptor is released even after a failed
  // write. Its result counts because data is sent to the store on close, and an upload error can
  // show up only there.
  return close(fd) == 0 && ok;
}

// The set makes comparisons independent of the listing order. A directory that cannot be opened
// also gives an empty set, so a test for emptiness needs a separate check that the directory
// exists.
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
    // Comparing the message instead of ok() prints the reason when unmounting fails.
    EXPECT_EQ(mount_.Unmount().message(), "");
    s3test::DeleteBucketAndObjects(api(), bucket_);
  }

  s3::ObjectClient& api() { return client_->api(); }
  std::string At(const std::string& path) const { return root_ + "/" + path; }
  // A failure is returned as text starting with '<'. Tests use this to tell a missing object from
  // an empty one, which gives "", and look at the first character to see that a key is gone.
  std::string Object(const std::string& key) {
    std::string body;
    util::Status status = api().GetObject(bucket_, key, 0, 0, &body);
    return status.ok() ? body : "<" + status.message() + ">";
  }

  std::unique_ptr<s3::Client> client_;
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
  // "%25" has to stay three characters and "+" must not turn into a space, so a name decoded once
  // too often or encoded once too little ends up under another key. The two bytes \xc3\xa9 are one
  // UTF-8 letter.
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
  // umask can only be read by setting it, so the old value is put back at once. With 022, the file
  // is expected to have 0644 and the directory 0755.
  umask(mask);
  EXPECT_EQ(st.st_mode & 07777, 0644u & ~mask);
  ASSERT_EQ(stat(At("d").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0755u & ~mask);
}

TEST_P(MountTest, ObjectsWrittenElsewhereFormTheTree) {
  // Keys without markers: directories exist because keys lie below them.
  for (const char* key : {"vol/x/y/z.txt", "vol/x/top", "vol/plain", "other/outside"}) {
    // Each object holds its own key as content, so a read also shows which object answered.
    ASSERT_TRUE(api().PutObject(bucket_, key, key, {}, nullptr).ok());
  }
  EXPECT_EQ(Names(root_), (std::set<std::string>{"plain", "x"}));
  EXPECT_EQ(Names(At("x")), (std::set<std::string>{"top", "y"}));
  EXPECT_EQ(ReadFileAt(At("x/y/z.txt")), "vol/x/y/z.txt");
  struct stat st;
  // "other/outside" lies beside the prefix and must not be reachable through the mount.
  EXPECT_EQ(stat(At("outside").c_str(), &st), -1);
  EXPECT_EQ(errno, ENOENT);
  // Removing the only file of an implicit directory keeps the directory.
  ASSERT_EQ(unlink(At("x/y/z.txt").c_str()), 0);
  // With z.txt gone, no key written by this test lies below vol/x/y/ any more. On a local file
  // system the directory would remain, so it has to remain here too. This check also gives meaning
  // to the empty listing that follows.
  EXPECT_EQ(stat(At("x/y").c_str(), &st), 0);
  EXPECT_TRUE(Names(At("x/y")).empty());
}

TEST_P(MountTest, DirectoryRules) {
  struct Step {
    const char* what;
    int (*run)(const std::string& root);
    int want_errno;  // 0: succeeds
  };
  // The steps build on each other and must keep their order: d gets f and e gets g, the refused
  // operations must leave both untouched, and only then is d emptied and removed so that e can
  // take its name.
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
    // Cleared so that an errno left by an earlier step cannot pass for this one's.
    errno = 0;
    int result = step.run(root_);
    if (step.want_errno == 0) {
      EXPECT_EQ(result, 0) << step.what << ": " << strerror(errno);
    } else {
      EXPECT_EQ(result, -1) << step.what;
      EXPECT_EQ(errno, step.want_errno) << step.what << ": " << strerror(errno);
    }
  }
  // Only e's content is left, now under the name d. Had a refused step changed something, these
  // names or contents would differ.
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
  // S3 has no rename for a prefix, so every key below has to move: vol/src/deep/f becomes
  // vol/dst/deep/f. The nested directory checks that more than the first level is carried over.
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
  // The file had 10 bytes, so writing at 14 makes it 15 long, with bytes 10 to 13 as zeros. The
  // expected strings below are given a length because they contain NULs.
  ASSERT_EQ(pwrite(fd, "Z", 1, 14), 1);  // a hole of zeros before it
  ASSERT_EQ(close(fd), 0);
  EXPECT_EQ(ReadFileAt(path), std::string("0123AB6789\0\0\0\0Z", 15));
  EXPECT_EQ(Object("vol/f"), std::string("0123AB6789\0\0\0\0Z", 15));
  ASSERT_EQ(truncate(path.c_str(), 3), 0);
  // No descriptor was open for the truncate, so there is no close to wait for: the store must have
  // the new size when the call returns.
  EXPECT_EQ(Object("vol/f"), "012");
  ASSERT_EQ(truncate(path.c_str(), 5), 0);
  EXPECT_EQ(ReadFileAt(path), std::string("012\0\0", 5));
  // Appending, and reading back through the same handle before close.
  fd = open(path.c_str(), O_RDWR | O_APPEND);
  ASSERT_GE(fd, 0);
  // O_APPEND puts the 4 bytes behind the 5 already there, and the read from offset 0 has to join
  // stored and unsent data into 9 bytes.
  ASSERT_EQ(write(fd, "tail", 4), 4);
  char back[9] = {};
  ASSERT_EQ(pread(fd, back, 9, 0), 9);
  EXPECT_EQ(std::string(back, 9), std::string("012\0\0tail", 9));
  ASSERT_EQ(fsync(fd), 0);
  // Checked before the close, to show that fsync alone brings the data to the store.
  EXPECT_EQ(Object("vol/f"), std::string("012\0\0tail", 9));
  ASSERT_EQ(close(fd), 0);
  // O_TRUNC on open empties it.
  fd = open(path.c_str(), O_WRONLY | O_TRUNC);
  ASSERT_GE(fd, 0);
  // Nothing is written through this handle, yet the truncation is a change that has to be stored.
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
  // Polls for up to 100 times 20 ms, 2 seconds. As long as the object is missing, Object returns
  // its error text, which is not "".
  for (int i = 0; i < 100 && Object("vol/empty") != ""; ++i) usleep(20000);
  EXPECT_EQ(Object("vol/empty"), "");
}

TEST_P(MountTest, LargeFilesStreamAndRewrite) {
  // Larger than a few parts (8 MiB): a streamed multipart upload.
  const std::string data = RandomBytes(3 * (8 << 20) + 12345, 7);
  std::string path = At("big");
  ASSERT_TRUE(WriteFileAt(path, data));
  // Compared inside EXPECT_TRUE because EXPECT_EQ would print both strings, many megabytes, on a
  // mismatch.
  EXPECT_TRUE(ReadFileAt(path) == data);
  EXPECT_TRUE(Object("vol/big") == data);
  // A write in the middle of the large object, then a read from the same
  // handle (the object is loaded, changed and written again on close).
  int fd = open(path.c_str(), O_RDWR);
  ASSERT_GE(fd, 0);
  // With parts of 8 MiB, offset 10 MiB lies in the second one, so a change that is neither at the
  // start nor at the end has to be merged in.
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
  // After 20 MiB, the first 8 MiB part may already have been sent. Offset 100 lies in it, so the
  // read has to work for bytes that are no longer waiting to be written.
  ASSERT_EQ(pread(fd, back, 5, 100), 5);
  EXPECT_EQ(std::string(back, 5), data.substr(100, 5));
  // pread does not move the file position, so this write continues at 20 MiB.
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
  // An open file outlives its name on POSIX systems: the descriptor must still read back all that
  // was written, including the parts already sent.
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
  // Closing must not finish the upload and bring the name back. IsNotFound is asked for
  // explicitly, since any other error would prove nothing about the object.
  EXPECT_TRUE(s3::IsNotFound(api().GetObject(bucket_, "vol/scratch", 0, 0, &body)));
  EXPECT_EQ(Names(root_).count("scratch"), 0u);
  // Any answer for the root shows that the process behind the mount is still running.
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
  // A store has no real limit to report, but programs that check for free space before writing
  // would give up on zero.
  EXPECT_GT(vfs.f_bavail, 0u);
}

TEST_P(MountTest, TimesFromListingsAndLookupsAgree) {
  ASSERT_TRUE(api().PutObject(bucket_, "vol/listed", "x", {}, nullptr).ok());
  // Here the attributes come from the directory listing, on the other mount
  // (no caching) from the object's own HEAD.
  Mount other;
  util::Status status = Mount::Start(GetParam(), bucket_, "vol", {"--stat-ttl", "0"}, &other);
  ASSERT_TRUE(status.ok()) << status.message();
  // The listing has to come before the stat calls, as it is what supplies the attributes on this
  // mount.
  ASSERT_EQ(Names(root_).count("listed"), 1u);
  struct stat listed, looked_up;
  ASSERT_EQ(stat(At("listed").c_str(), &listed), 0);
  ASSERT_EQ(stat((other.path() + "/listed").c_str(), &looked_up), 0);
  EXPECT_EQ(listed.st_mtim.tv_sec, looked_up.st_mtim.tv_sec);
  // S3 listings can carry fractions of a second, while the Last-Modified header of a HEAD has
  // whole seconds only. Both ways must end in the same time, or tools that compare times would see
  // a change.
  EXPECT_EQ(listed.st_mtim.tv_nsec, looked_up.st_mtim.tv_nsec);
  EXPECT_TRUE(other.Unmount().ok());
}

TEST_P(MountTest, NodeCacheAnswersOnlyWhatTheStoreHoldsNow) {
  std::string cache_dir = MakeTempDir("cache");
  Mount cached;
  util::Status status = Mount::Start(GetParam(), bucket_, "vol",
                                     {"--cache-dir", cache_dir, "--stat-ttl", "0"}, &cached);
  ASSERT_TRUE(status.ok()) << status.message();
  const std::string path = cached.path() + "/data";
  std::string first = RandomBytes(3 << 20, 1);
  ASSERT_TRUE(api().PutObject(bucket_, "vol/data", first, {}, nullptr).ok());
  EXPECT_EQ(ReadFileAt(path), first);
  EXPECT_EQ(ReadFileAt(path), first);  // now from the cache
  // Same size, other bytes: only the ETag tells them apart.
  std::string second = RandomBytes(3 << 20, 2);
  ASSERT_TRUE(api().PutObject(bucket_, "vol/data", second, {}, nullptr).ok());
  EXPECT_EQ(ReadFileAt(path), second);
  // Written through the mount itself.
  std::string third = RandomBytes(3 << 20, 3);
  ASSERT_TRUE(WriteFileAt(path, third));
  EXPECT_EQ(ReadFileAt(path), third);
  EXPECT_TRUE(cached.Unmount().ok());
  EXPECT_EQ(Names(cache_dir).count("quillfs-cache-v1"), 1u);  // kept for the next mount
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
  // The other mount has just read the 5-byte version. It must take both the new content and the
  // new length of 14, or the text would be cut off.
  EXPECT_EQ(ReadFileAt(other.path() + "/shared"), "second, longer");
  EXPECT_EQ(other.Unmount().message(), "");
}

TEST_P(MountTest, FileCreatedAndRemovedAtOnceStaysRemoved) {
  // touch + rm, and a test suite's create, close, unlink, rmdir: the
  // kernel's release of each new file arrives after its removal.
  ASSERT_EQ(mkdir(At("d").c_str(), 0755), 0);
  // The order of release and removal depends on timing, so the sequence is repeated to give a late
  // release many chances to bring a file back.
  for (int i = 0; i < 30; ++i) {
    std::string path = At("d/t" + std::to_string(i));
    int fd = open(path.c_str(), O_WRONLY | O_CREAT, 0644);
    ASSERT_GE(fd, 0) << strerror(errno);
    ASSERT_EQ(close(fd), 0);
    ASSERT_EQ(unlink(path.c_str()), 0) << strerror(errno);
  }
  usleep(200000);  // time for releases still on their way
  // Makes the kernel ask quillfs again, so the listing shows what quillfs knows and not what the
  // kernel remembers.
  ASSERT_EQ(ForgetKernelInodes().message(), "");
  EXPECT_TRUE(Names(At("d")).empty());
  // A file that had come back would make this fail with ENOTEMPTY. The key list then confirms it
  // in the store: only the volume's own marker is left, and the one for d is gone too.
  EXPECT_EQ(rmdir(At("d").c_str()), 0) << strerror(errno);
  std::vector<std::string> keys;
  ASSERT_TRUE(s3test::ListKeys(api(), bucket_, "vol/", &keys).ok());
  EXPECT_EQ(keys, std::vector<std::string>{"vol/"});
}

TEST_P(MountTest, SizeSetHereSurvivesTheKernelForgettingTheInode) {
  // The three ways to change a size: through an open descriptor, by path without one, and by
  // emptying and rewriting.
  struct Case {
    const char* what;
    int (*change)(const std::string& path);  // -1 on failure
    off_t want;
  };
  const Case cases[] = {
      {"ftruncate and close",
       [](const std::string& path) {
         int fd = open(path.c_str(), O_RDWR);
         if (fd < 0 || ftruncate(fd, 1000) != 0) return -1;
         return close(fd);
       },
       1000},
      {"truncate by path", [](const std::string& path) { return truncate(path.c_str(), 2000); },
       2000},
      {"O_TRUNC and a short write",
       [](const std::string& path) { return WriteFileAt(path, "short") ? 0 : -1; }, 5},
  };
  const std::string data = RandomBytes(300000, 3);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string path = At("f");
    // Every case starts again from 300000 bytes, a size none of them should end with, so a stale
    // value is easy to recognise.
    ASSERT_TRUE(WriteFileAt(path, data));
    ASSERT_EQ(ForgetKernelInodes().message(), "");
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);  // the store's size is known
    ASSERT_EQ(c.change(path), 0) << strerror(errno);
    // After this the kernel has no size of its own and must take the one quillfs reports. An old
    // answer kept from the stat above would show here as 300000.
    ASSERT_EQ(ForgetKernelInodes().message(), "");
    int fd = open(path.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(fstat(fd, &st), 0);
    EXPECT_EQ(st.st_size, c.want);
    // The size is checked in three ways, as fstat, a seek to the end and a read could each rely on
    // a different source. The buffer of 400000 bytes is larger than any expected size, so the read
    // ends at the end of the file.
    EXPECT_EQ(lseek(fd, 0, SEEK_END), c.want);
    std::string back(400000, '\0');
    EXPECT_EQ(pread(fd, back.data(), back.size(), 0), c.want);
    close(fd);
  }
}

TEST_P(MountTest, NamesBeyondTheLimitAreTooLong) {
  struct statvfs vfs;
  ASSERT_EQ(statvfs(root_.c_str(), &vfs), 0);
  EXPECT_EQ(vfs.f_namemax, 255u);
  // One more than the limit of 255. The limit applies to a single name, not to the whole path.
  const std::string too_long = At(std::string(256, 'n'));
  struct stat st;
  errno = 0;
  EXPECT_EQ(stat(too_long.c_str(), &st), -1);
  EXPECT_EQ(errno, ENAMETOOLONG) << strerror(errno);
  errno = 0;
  EXPECT_EQ(open(too_long.c_str(), O_WRONLY | O_CREAT, 0644), -1);
  EXPECT_EQ(errno, ENAMETOOLONG) << strerror(errno);
  errno = 0;
  EXPECT_EQ(mkdir(too_long.c_str(), 0755), -1);
  EXPECT_EQ(errno, ENAMETOOLONG) << strerror(errno);
  // The emulator keeps objects in files named after their keys, and so
  // holds shorter names only.
  const std::string longest = At(std::string(GetParam().name == "ceph" ? 255 : 200, 'n'));
  // The other side of the limit: a long name that is still allowed must work for writing and
  // reading.
  EXPECT_TRUE(WriteFileAt(longest, "longest"));
  EXPECT_EQ(ReadFileAt(longest), "longest");
}

TEST_P(MountTest, TimesDoNotChangeWhileNobodyWrites) {
  // No marker is made for vol/d/, so the directory has no object of its own to take a time from.
  ASSERT_TRUE(api().PutObject(bucket_, "vol/d/f", "content", {}, nullptr).ok());
  // The first answers come from a listing (as tar, ls -l or find walk), the
  // later ones, once the attributes expired (--stat-ttl 1s), from lookups.
  EXPECT_EQ(Names(At("d")), std::set<std::string>{"f"});
  struct stat listed_file, listed_dir, file, dir;
  ASSERT_EQ(stat(At("d/f").c_str(), &listed_file), 0);
  ASSERT_EQ(stat(At("d").c_str(), &listed_dir), 0);
  // Longer than the 1 second for which attributes are kept, so the answers below are fetched
  // again.
  usleep(1200000);
  int fd = open(At("d/f").c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(fstat(fd, &file), 0);
  close(fd);
  ASSERT_EQ(stat(At("d").c_str(), &dir), 0);
  EXPECT_EQ(file.st_mtim.tv_sec, listed_file.st_mtim.tv_sec);
  EXPECT_EQ(file.st_mtim.tv_nsec, listed_file.st_mtim.tv_nsec);
  EXPECT_EQ(file.st_ctim.tv_nsec, listed_file.st_ctim.tv_nsec);
  EXPECT_EQ(file.st_size, listed_file.st_size);
  // A time made up anew at each lookup would differ after the pause. Programs such as tar take a
  // changed time as a sign that something was modified while they were reading.
  EXPECT_EQ(dir.st_mtim.tv_sec, listed_dir.st_mtim.tv_sec);
  EXPECT_EQ(dir.st_mtim.tv_nsec, listed_dir.st_mtim.tv_nsec);
}

TEST_P(MountTest, ReaderOfAFileReplacedElsewhereGetsAnErrorNotMixedContent) {
  const size_t size = 16 << 20;
  ASSERT_TRUE(WriteFileAt(At("big"), std::string(size, 'o')));
  Mount other;
  // The small read-ahead keeps most of the 16 MiB unread when the file is replaced. With a large
  // one, the old content might already be buffered and no conflict would arise.
  util::Status status = Mount::Start(GetParam(), bucket_, "vol", {"--read-ahead", "2M"}, &other);
  ASSERT_TRUE(status.ok()) << status.message();
  int fd = open((other.path() + "/big").c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  std::string chunk(1 << 20, '\0');
  std::string got;
  for (int i = 0; i < 2; ++i) {
    ASSERT_EQ(read(fd, chunk.data(), chunk.size()), static_cast<ssize_t>(chunk.size()));
    got += chunk;
  }
  // The same size but other bytes, so the length cannot give the change away. The reader has taken
  // 2 MiB of 'o' so far and still has its descriptor open.
  ASSERT_TRUE(WriteFileAt(At("big"), std::string(size, 'n')));  // replaced meanwhile
  ssize_t n = 0;
  errno = 0;
  while ((n = read(fd, chunk.data(), chunk.size())) > 0) got.append(chunk.data(), n);
  // Saved before close, which may change errno.
  int err = errno;
  close(fd);
  // The read has to end in an error, not in 0, which a program would take for a complete file.
  // More old bytes may arrive before that from the read-ahead, but not a single 'n'.
  EXPECT_EQ(n, -1) << "read all " << got.size() << " bytes";
  EXPECT_TRUE(err == ESTALE || err == EIO) << strerror(err);
  EXPECT_EQ(got.find_first_not_of('o'), std::string::npos) << "old and new content mixed";
  EXPECT_TRUE(other.Unmount().ok());
}

INSTANTIATE_TEST_SUITE_P(Servers, MountTest, ::testing::ValuesIn(s3test::StoreServers()),
                         s3test::ServerName<::testing::TestParamInfo<s3test::Server>>);

}  // namespace
}  // namespace quillfs_test
