// Modes, owners, times, symbolic links, extended attributes and special
// files through real quillfs mounts on the Ceph gateway: kept in the
// objects' user metadata, read back after a
// remount, shared with Debian's s3fs in both directions, checked by the
// kernel (default_permissions), and left alone with --metadata=false.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <functional>

#include "pkg/util/exec.h"
#include "pkg/util/format.h"
#include "pkg/util/proc.h"
#include "test/quillfs/quillfs_mount.h"
#include "test/support/s3_servers.h"

namespace quillfs_test {
namespace {

// Builds small trees through a mount and checks them three ways: with system calls, by heading the
// objects directly, and through a second tool. The fixture gives each test its own bucket with a
// "vol/" marker and a mount over it; Remount starts a new mount, so attributes seen afterwards
// have to come from the store. MakeTree and ExpectTree take a function that maps names to paths,
// so one tree can be written on one mount and verified on another. The tests change owners and
// switch user ids, so they have to run as root.
constexpr uid_t kUser = 4321;
constexpr gid_t kGroup = 4321;
// 2001-02-03 04:05:06.789 UTC.
constexpr timespec kTime = {981173106, 789000000};

// Runs `body` in a child process with the ids of another user and umask
// 022; answers the errno it returns (0 for success).
int AsUser(uid_t uid, gid_t gid, const std::function<int()>& body) {
  // The ids are changed in a child because dropping root cannot be undone, and the parent still
  // needs it. The errno travels back as the exit status, which holds 8 bits; 255 stands for a
  // failed id change and 254 for a child that did not exit normally.
  pid_t pid = fork();
  if (pid == 0) {
    umask(022);
    // The order matters: supplementary groups and the group id go first, since after setresuid the
    // process may no longer change them. Groups left over from root could otherwise grant access
    // that the test expects to be refused.
    if (setgroups(0, nullptr) != 0 || setresgid(gid, gid, gid) != 0 ||
        setresuid(uid, uid, uid) != 0) {
      _exit(255);
    }
    // _exit skips the exit handlers and stdio buffers inherited from the test process, which would
    // otherwise run or be flushed a second time.
    _exit(body());
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 254;
}

int WriteAt(const std::string& path, const std::string& data, mode_t mode = 0644) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, mode);
  if (fd < 0) return errno;
  int err = write(fd, data.data(), data.size()) == static_cast<ssize_t>(data.size()) ? 0 : errno;
  // An error can also surface first at close, so it is reported too, but an earlier write error is
  // kept.
  if (close(fd) != 0 && err == 0) err = errno;
  return err;
}

std::string LinkTarget(const std::string& path) {
  char target[4096];
  ssize_t length = readlink(path.c_str(), target, sizeof target);
  // readlink adds no terminating NUL, so the length bounds the string. A failure becomes text in
  // angle brackets, which fails the comparison and shows the reason.
  return length < 0 ? "<" + std::string(strerror(errno)) + ">" : std::string(target, length);
}

// s3fs on a fresh directory, as a peer reading and writing the same
// prefix; unmounted (and waited for) by the destructor.
class S3fsMount {
 public:
  util::Status Start(const s3test::Server& server, const std::string& bucket,
                     const std::string& prefix) {
    path_ = MakeTempDir("s3fs");
    std::string passwd = MakeTempDir("s3fs-passwd") + "/passwd";
    std::ofstream(passwd) << server.access_key << ":" << server.secret_key << "\n";
    chmod(passwd.c_str(), 0600);
    std::string output;
    util::Status status = util::RunCommandCombined(
        "s3fs",
        {bucket + ":/" + prefix, path_, "-o",
         util::Sprintf("url=%s,use_path_request_style,passwd_file=%s,allow_other,"
                       "stat_cache_expire=1,use_xattr",
                       server.endpoint, passwd)},
        &output);
    if (!status.ok()) return util::Errorf("s3fs: %w: %s", status, output);
    for (int i = 0; i < 100 && !IsMounted(path_); ++i) usleep(100000);
    if (!IsMounted(path_)) return util::Errorf("s3fs did not mount: %s", output);
    pid_ = FindS3fs();
    return util::Status::OK();
  }
  ~S3fsMount() { Unmount(); }
  void Unmount() {
    if (!path_.empty() && IsMounted(path_) && umount2(path_.c_str(), 0) != 0) {
      umount2(path_.c_str(), MNT_DETACH);
    }
    if (pid_ != 0 && !WaitGone(pid_, 30)) kill(pid_, SIGKILL);
    pid_ = 0;
  }
  std::string At(const std::string& name) const { return path_ + "/" + name; }

 private:
  // s3fs keeps its mount point as its second argument.
  pid_t FindS3fs() const {
    std::vector<pid_t> pids;
    // With 0 as the answer, Unmount neither waits for a process nor kills one.
    if (!util::ListProcesses(&pids).ok()) return 0;
    for (pid_t pid : pids) {
      std::string cmdline;
      // A process may end between the listing and this read, so it is skipped rather than treated
      // as an error.
      if (!util::ReadFile(util::Sprintf("/proc/%d/cmdline", pid), &cmdline).ok()) continue;
      std::vector<std::string> args;
      size_t start = 0;
      // The kernel ends each argument with a NUL. For "s3fs\0b:/vol\0/tmp/m\0" the loop yields
      // three strings, and args[2] is "/tmp/m". Comparing it with path_ picks out this mount among
      // other s3fs processes.
      for (size_t end; (end = cmdline.find('\0', start)) != std::string::npos; start = end + 1) {
        args.push_back(cmdline.substr(start, end - start));
      }
      if (args.size() > 2 && args[0].ends_with("s3fs") && args[2] == path_) return pid;
    }
    return 0;
  }

  std::string path_;
  pid_t pid_ = 0;
};

class MetadataTest : public ::testing::Test {
 protected:
  void SetUp() override {
    client_ = s3test::ClientOf(s3test::Ceph());
    bucket_ = s3test::UniqueBucketName("qfsmeta");
    ASSERT_TRUE(api().CreateBucket(bucket_, "").ok());
    ASSERT_TRUE(api().PutObject(bucket_, "vol/", "", {}, nullptr).ok());
    Remount({});
  }
  void TearDown() override {
    // The mount goes first, so that it is no longer using the bucket while its objects are
    // deleted.
    EXPECT_TRUE(mount_.Unmount().ok());
    s3test::DeleteBucketAndObjects(api(), bucket_);
  }
  // Also serves for the first mount, so unmounting a Mount that was never started has to succeed.
  // The ASSERTs leave only this function; a caller continues after a failure unless it checks for
  // one.
  void Remount(const std::vector<std::string>& options) {
    ASSERT_TRUE(mount_.Unmount().ok());
    util::Status status = Mount::Start(s3test::Ceph(), bucket_, "vol", options, &mount_);
    ASSERT_TRUE(status.ok()) << status.message();
  }

  s3::ObjectClient& api() { return client_->api(); }
  std::string At(const std::string& name) const { return mount_.path() + "/" + name; }
  s3::ObjectInfo Head(const std::string& key) {
    s3::ObjectInfo info;
    util::Status status = api().HeadObject(bucket_, key, &info);
    // EXPECT is used because gtest's ASSERT macros cannot return from a function with a result.
    // After a failure the caller gets an info without the object's data, and its own checks fail
    // as well.
    EXPECT_TRUE(status.ok()) << key << ": " << status.message();
    return info;
  }
  // Uses lstat, so a symbolic link is described itself and not its target. After a failure the
  // zeroed struct is returned.
  struct stat Stat(const std::string& path) {
    struct stat st = {};
    EXPECT_EQ(lstat(path.c_str(), &st), 0) << path << ": " << strerror(errno);
    return st;
  }

  std::unique_ptr<s3::Client> client_;
  std::string bucket_;
  Mount mount_;
};

// What the tree below holds, made through a quillfs mount or through s3fs.
void MakeTree(const std::function<std::string(const std::string&)>& at) {
  ASSERT_EQ(WriteAt(at("file"), "content"), 0);
  ASSERT_EQ(chmod(at("file").c_str(), 0640), 0);
  ASSERT_EQ(chown(at("file").c_str(), 1234, 5678), 0);
  timespec times[2] = {kTime, kTime};
  ASSERT_EQ(utimensat(AT_FDCWD, at("file").c_str(), times, 0), 0);
  // Too large to be a link: a listing tells its type without its metadata.
  ASSERT_EQ(WriteAt(at("large"), std::string(5000, 'x'), 0600), 0);
  ASSERT_EQ(chown(at("large").c_str(), 1234, 5678), 0);
  ASSERT_EQ(mkdir(at("dir").c_str(), 0750), 0);
  ASSERT_EQ(symlink("../file", at("dir/link").c_str()), 0);
  ASSERT_EQ(symlink("/an absolute/target", at("abs").c_str()), 0);
  ASSERT_EQ(setxattr(at("file").c_str(), "user.color", "blue", 4, 0), 0) << strerror(errno);
  ASSERT_EQ(setxattr(at("dir").c_str(), "user.bin", "\0\xff", 2, 0), 0) << strerror(errno);
  ASSERT_EQ(mkfifo(at("fifo").c_str(), 0640), 0) << strerror(errno);
  ASSERT_EQ(mknod(at("char").c_str(), S_IFCHR | 0600, makedev(1, 3)), 0) << strerror(errno);
}

// The value of the extended attribute `name` of `path`, or "<error>".
std::string Xattr(const std::string& path, const char* name) {
  char value[64];
  ssize_t length = lgetxattr(path.c_str(), name, value, sizeof value);
  return length < 0 ? "<" + std::string(strerror(errno)) + ">" : std::string(value, length);
}

// ... and what it must look like when read back by either tool.
void ExpectTree(const std::function<std::string(const std::string&)>& at) {
  struct stat st = {};
  ASSERT_EQ(lstat(at("file").c_str(), &st), 0) << strerror(errno);
  EXPECT_EQ(st.st_mode, S_IFREG | 0640u);
  EXPECT_EQ(st.st_uid, 1234u);
  EXPECT_EQ(st.st_gid, 5678u);
  EXPECT_EQ(st.st_mtim.tv_sec, kTime.tv_sec);
  EXPECT_EQ(st.st_mtim.tv_nsec, kTime.tv_nsec);
  EXPECT_EQ(st.st_atim.tv_sec, kTime.tv_sec);
  EXPECT_EQ(st.st_atim.tv_nsec, kTime.tv_nsec);
  // s3fs gives it the time set, quillfs the time of the change.
  EXPECT_GE(st.st_ctim.tv_sec, kTime.tv_sec);
  EXPECT_EQ(st.st_size, 7);
  ASSERT_EQ(lstat(at("large").c_str(), &st), 0) << strerror(errno);
  EXPECT_EQ(st.st_mode, S_IFREG | 0600u);
  EXPECT_EQ(st.st_uid, 1234u);
  ASSERT_EQ(lstat(at("dir").c_str(), &st), 0) << strerror(errno);
  EXPECT_EQ(st.st_mode, S_IFDIR | 0750u);
  ASSERT_EQ(lstat(at("dir/link").c_str(), &st), 0) << strerror(errno);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  EXPECT_EQ(st.st_size, 7);
  EXPECT_EQ(LinkTarget(at("dir/link")), "../file");
  EXPECT_EQ(LinkTarget(at("abs")), "/an absolute/target");
  std::ifstream through(at("dir/link"));
  std::string content;
  std::getline(through, content);
  EXPECT_EQ(content, "content");
  EXPECT_EQ(Xattr(at("file"), "user.color"), "blue");
  EXPECT_EQ(Xattr(at("dir"), "user.bin"), std::string("\0\xff", 2));
  EXPECT_EQ(Xattr(at("file"), "user.none"), "<No data available>");
  ASSERT_EQ(lstat(at("fifo").c_str(), &st), 0) << strerror(errno);
  EXPECT_EQ(st.st_mode, S_IFIFO | 0640u);
  ASSERT_EQ(lstat(at("char").c_str(), &st), 0) << strerror(errno);
  EXPECT_EQ(st.st_mode, S_IFCHR | 0600u);
}

TEST_F(MetadataTest, KeptInS3fsLayoutThroughARemount) {
  MakeTree([&](const std::string& name) { return At(name); });
  ExpectTree([&](const std::string& name) { return At(name); });
  ASSERT_EQ(WriteAt(At("written"), "only written"), 0);
  struct stat written = Stat(At("written"));
  EXPECT_EQ(written.st_mtim.tv_nsec, 0);
  s3::ObjectInfo file = Head("vol/file");
  EXPECT_EQ(file.metadata["mode"], "33184");
  EXPECT_EQ(file.metadata["uid"], "1234");
  EXPECT_EQ(file.metadata["gid"], "5678");
  EXPECT_EQ(file.metadata["mtime"], "981173106.789000000");
  EXPECT_EQ(file.metadata["atime"], "981173106.789000000");
  EXPECT_NE(file.metadata["ctime"], "");
  std::string written_at = std::to_string(written.st_mtim.tv_sec);
  EXPECT_EQ(Head("vol/written").metadata["mtime"], written_at);
  EXPECT_EQ(Head("vol/written").metadata["ctime"], written_at);
  s3::ObjectInfo link = Head("vol/dir/link");
  EXPECT_EQ(link.metadata["mode"], std::to_string(S_IFLNK | 0777));
  EXPECT_EQ(Head("vol/dir/").metadata["mode"], std::to_string(S_IFDIR | 0750));
  std::string body;
  ASSERT_TRUE(api().GetObject(bucket_, "vol/dir/link", 0, 0, &body).ok());
  EXPECT_EQ(body, "../file");
  EXPECT_EQ(file.metadata["xattr"], "%7B%22user.color%22%3A%22Ymx1ZQ%3D%3D%22%7D");
  EXPECT_EQ(Head("vol/fifo").metadata["mode"], std::to_string(S_IFIFO | 0640));
  EXPECT_EQ(Head("vol/char").metadata["rdev"], std::to_string(makedev(1, 3)));
  // A FIFO works as one; a device node does not open: the mount is nodev.
  pid_t writer = fork();
  if (writer == 0) _exit(WriteAt(At("fifo"), "through the pipe") == 0 ? 0 : 1);
  std::string piped;
  {
    std::ifstream pipe(At("fifo"));
    std::getline(pipe, piped);
  }
  EXPECT_EQ(piped, "through the pipe");
  int status = 0;
  waitpid(writer, &status, 0);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(Stat(At("char")).st_rdev, makedev(1, 3));
  errno = 0;
  EXPECT_EQ(open(At("char").c_str(), O_RDONLY), -1);
  EXPECT_EQ(errno, EACCES) << strerror(errno);
  // Content types as s3fs names them, by the file name.
  ASSERT_EQ(WriteAt(At("page.html"), "<p>"), 0);
  EXPECT_EQ(Head("vol/page.html").content_type, "text/html");
  EXPECT_EQ(Head("vol/written").content_type, "application/octet-stream");
  EXPECT_EQ(Head("vol/dir/").content_type, "application/x-directory");
  // No hard links on a store.
  errno = 0;
  EXPECT_EQ(::link(At("written").c_str(), At("hard").c_str()), -1);
  EXPECT_EQ(errno, ENOTSUP) << strerror(errno);

  // A directory as old versions of s3fs made them.
  s3::PutOptions dir_object;
  dir_object.content_type = "application/x-directory";
  ASSERT_TRUE(api().PutObject(bucket_, "vol/olddir", "", dir_object, nullptr).ok());
  Remount({});
  ExpectTree([&](const std::string& name) { return At(name); });
  EXPECT_TRUE(S_ISDIR(Stat(At("olddir")).st_mode));
  struct stat again = Stat(At("written"));
  EXPECT_EQ(again.st_mtim.tv_sec, written.st_mtim.tv_sec);
  EXPECT_EQ(again.st_mtim.tv_nsec, 0);
  // A listing shows the same attributes as a lookup does.
  std::string output;
  ASSERT_TRUE(util::RunCommandCombined(
                  "sh", {"-c", "ls -ln --time-style=+%s.%N \"$0\" | tr -s ' '", At("")}, &output)
                  .ok());
  EXPECT_NE(output.find("-rw-r----- 1 1234 5678 7 981173106.789000000 file\n"), std::string::npos)
      << output;
  EXPECT_NE(output.find("-rw------- 1 1234 5678 5000 "), std::string::npos) << output;
  EXPECT_NE(output.find("lrwxrwxrwx 1 0 0 19 "), std::string::npos) << output;
  EXPECT_NE(output.find(" abs -> /an absolute/target\n"), std::string::npos) << output;
  // Types from the listing alone, as find takes them, on a fresh mount.
  Remount({});
  ASSERT_TRUE(util::RunCommandCombined(
                  "sh",
                  {"-c", "cd \"$0\" && find . -type l | sort; find . -type f -name '[fl]*' | sort",
                   At("")},
                  &output)
                  .ok());
  EXPECT_EQ(output, "./abs\n./dir/link\n./file\n./large\n");
}

TEST_F(MetadataTest, S3fsReadsWhatQuillfsWroteAndTheReverse) {
  ASSERT_EQ(mkdir(At("by-quillfs").c_str(), 0777), 0);
  MakeTree([&](const std::string& name) { return At("by-quillfs/" + name); });
  ASSERT_EQ(mkdir(At("by-s3fs").c_str(), 0777), 0);
  S3fsMount s3fs;
  util::Status status = s3fs.Start(s3test::Ceph(), bucket_, "vol");
  ASSERT_TRUE(status.ok()) << status.message();
  ExpectTree([&](const std::string& name) { return s3fs.At("by-quillfs/" + name); });
  MakeTree([&](const std::string& name) { return s3fs.At("by-s3fs/" + name); });
  // s3fs has to be finished before quillfs looks. The new mount then starts without anything the
  // old one remembered about by-s3fs, which was empty when that mount created it.
  s3fs.Unmount();
  Remount({});
  ExpectTree([&](const std::string& name) { return At("by-s3fs/" + name); });
}

TEST_F(MetadataTest, ChangesOfAStoredFileAreOneCopyKeepingContentAndOtherMetadata) {
  s3::PutOptions put;
  put.content_type = "text/plain";
  put.metadata = {{"color", "blue"}};
  ASSERT_TRUE(api().PutObject(bucket_, "vol/f", "data", put, nullptr).ok());
  // Without metadata of its own it shows the defaults and LastModified.
  struct stat st = Stat(At("f"));
  EXPECT_EQ(st.st_mode, S_IFREG | 0666u);
  EXPECT_EQ(st.st_uid, getuid());
  s3::ObjectInfo before = Head("vol/f");
  EXPECT_EQ(st.st_mtim.tv_sec, std::chrono::system_clock::to_time_t(before.last_modified));

  ASSERT_EQ(chmod(At("f").c_str(), 0600), 0);
  ASSERT_EQ(lchown(At("f").c_str(), 7, -1), 0);
  s3::ObjectInfo after = Head("vol/f");
  // The change time is that of the change.
  EXPECT_GE(after.metadata["ctime"],
            std::to_string(std::chrono::system_clock::to_time_t(before.last_modified)));
  after.metadata.erase("ctime");
  EXPECT_EQ(after.metadata, (s3::Metadata{{"color", "blue"}, {"mode", "33152"}, {"uid", "7"}}));
  EXPECT_EQ(after.content_type, "text/plain");
  EXPECT_EQ(after.etag, before.etag);  // the same content
  st = Stat(At("f"));
  EXPECT_EQ(st.st_mode, S_IFREG | 0600u);
  EXPECT_EQ(st.st_uid, 7u);
  EXPECT_EQ(st.st_gid, getgid());  // untouched: still the default
}

TEST_F(MetadataTest, ChangesOfAFileBeingWrittenTravelWithItsUpload) {
  std::string path = At("open");
  int fd = open(path.c_str(), O_WRONLY | O_CREAT, 0644);
  ASSERT_GE(fd, 0);
  std::string data(12 << 20, 'q');  // streamed: parts leave before the chmod
  ASSERT_EQ(write(fd, data.data(), data.size()), static_cast<ssize_t>(data.size()));
  // S3 takes an object's metadata when a multipart upload is started, not when it is completed. A
  // mode set after the first parts have left therefore has to reach the finished object in some
  // other way.
  ASSERT_EQ(fchmod(fd, 0604), 0);
  timespec times[2] = {kTime, kTime};
  ASSERT_EQ(futimens(fd, times), 0);
  ASSERT_EQ(close(fd), 0);
  s3::ObjectInfo info = Head("vol/open");
  EXPECT_EQ(info.size, static_cast<int64_t>(data.size()));
  EXPECT_EQ(info.metadata["mode"], std::to_string(S_IFREG | 0604));
  EXPECT_EQ(info.metadata["mtime"], "981173106.789000000");
  Remount({});
  struct stat st = Stat(At("open"));
  EXPECT_EQ(st.st_mode, S_IFREG | 0604u);
  EXPECT_EQ(st.st_mtim.tv_sec, kTime.tv_sec);
}

TEST_F(MetadataTest, NewEntriesBelongToTheirCreatorAndTheKernelChecksModes) {
  // The root of the volume must be writable for everyone, or the unprivileged child could not
  // create anything in it.
  ASSERT_EQ(chmod(At("").c_str(), 0777), 0);
  EXPECT_EQ(AsUser(kUser, kGroup, [&] { return WriteAt(At("mine"), "secret", 0600); }), 0);
  EXPECT_EQ(AsUser(kUser, kGroup, [&] { return mkdir(At("dir").c_str(), 0777) ? errno : 0; }), 0);
  s3::ObjectInfo info = Head("vol/mine");
  EXPECT_EQ(info.metadata["uid"], std::to_string(kUser));
  EXPECT_EQ(info.metadata["gid"], std::to_string(kGroup));
  EXPECT_EQ(info.metadata["mode"], std::to_string(S_IFREG | 0600));
  EXPECT_EQ(Head("vol/dir/").metadata["mode"], std::to_string(S_IFDIR | 0755));  // umask 022

  // The owners and modes checked below now have to come from the store, not from the mount that
  // created the entries.
  Remount({});
  // Neither the owner nor in the group, so only the last octal digit counts: 0600 gives no read
  // access to "mine", and 0755 gives no write access to "dir". Changing a mode is refused with
  // EPERM instead, because only the owner or root may do it.
  const uid_t other = kUser + 1;
  EXPECT_EQ(
      AsUser(other, other, [&] { return open(At("mine").c_str(), O_RDONLY) < 0 ? errno : 0; }),
      EACCES);
  EXPECT_EQ(AsUser(other, other, [&] { return WriteAt(At("dir/x"), "x"); }), EACCES);
  EXPECT_EQ(AsUser(other, other, [&] { return chmod(At("mine").c_str(), 0666) ? errno : 0; }),
            EPERM);
  EXPECT_EQ(
      AsUser(kUser, kGroup, [&] { return open(At("mine").c_str(), O_RDONLY) < 0 ? errno : 0; }), 0);
}

TEST_F(MetadataTest, OffLeavesObjectsAloneAndShowsTheDefaults) {
  ASSERT_TRUE(api().PutObject(bucket_, "vol/f", "data", {}, nullptr).ok());
  s3::PutOptions put;
  // Attributes that a mount with metadata enabled would show as mode 0600 and uid 5. Here the
  // mount has to ignore them and show --file-mode and its own user.
  put.metadata = {{"mode", "33152"}, {"uid", "5"}};
  ASSERT_TRUE(api().PutObject(bucket_, "vol/g", "data", put, nullptr).ok());
  Remount({"--metadata=false", "--file-mode", "0644"});
  s3::ObjectInfo before = Head("vol/f");
  // The call has to succeed even though nothing is stored, so that programs which set modes and
  // times as they copy do not fail.
  ASSERT_EQ(chmod(At("f").c_str(), 0600), 0);
  timespec times[2] = {kTime, kTime};
  ASSERT_EQ(utimensat(AT_FDCWD, At("f").c_str(), times, 0), 0);
  s3::ObjectInfo after = Head("vol/f");
  EXPECT_TRUE(after.metadata.empty());
  EXPECT_EQ(after.last_modified, before.last_modified);  // no copy
  EXPECT_EQ(Stat(At("g")).st_mode, S_IFREG | 0644u);
  EXPECT_EQ(Stat(At("g")).st_uid, getuid());
  // A link could not be told from a plain file without its stored mode, so creating one is refused
  // instead of leaving an ordinary object behind.
  EXPECT_EQ(symlink("f", At("link").c_str()), -1);
  EXPECT_EQ(errno, EPERM);
}

}  // namespace
}  // namespace quillfs_test
