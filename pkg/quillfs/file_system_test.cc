// FileSystem driven directly, as the FUSE session drives it, over the
// in-memory store: what reaches the store, what the caches spare, and what
// happens when the store fails or changes behind the mount's back. The
// real-mount tests (test/quillfs) prove the whole with a kernel and a server.
#include "pkg/quillfs/file_system.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "pkg/quillfs/memory_store.h"
#include "pkg/quillfs/xattrs.h"
#include "pkg/util/format.h"

namespace quillfs {
namespace {

using Op = MemoryStore::Op;

// Holds the requests that wait on it until it opens: a store that is slow
// exactly where a test needs it.
class Gate {
 public:
  void Wait() {
    std::unique_lock<std::mutex> lock(mu_);
    entered_ = true;
    changed_.notify_all();
    changed_.wait(lock, [&] { return open_; });
  }
  void AwaitEntered() {
    std::unique_lock<std::mutex> lock(mu_);
    changed_.wait(lock, [&] { return entered_; });
  }
  void Open() {
    std::lock_guard<std::mutex> lock(mu_);
    open_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  bool entered_ = false;
  bool open_ = false;
};

util::Status Refused() { return util::Status::Error("refused"); }

// The metadata without the times that the mount stamps (now, to the
// second), for the tests that look at the rest.
Metadata Untimed(Metadata metadata) {
  for (const char* time : {"atime", "ctime", "mtime"}) metadata.erase(time);
  return metadata;
}

class FileSystemTest : public ::testing::Test {
 protected:
  void SetUp() override {
    temp_dir_fd_ = open("/tmp", O_DIRECTORY | O_RDONLY | O_CLOEXEC);
    ASSERT_GE(temp_dir_fd_, 0);
    options_.prefix = "v";
    options_.stat_ttl = std::chrono::hours(1);
    options_.dir_ttl = std::chrono::hours(1);
    options_.part_size = 5 << 20;
    options_.parallel = 4;
  }
  void TearDown() override {
    fs_.reset();
    close(temp_dir_fd_);
  }

  // Starts the file system with `options_` (set them before).
  FileSystem& fs() {
    if (fs_ == nullptr) fs_ = std::make_unique<FileSystem>(options_, &store_, temp_dir_fd_);
    return *fs_;
  }

  // The inode of `path` ("" is the root), looked up component by component
  // as the kernel does; 0 with `*err` set when that fails.
  Ino Walk(const std::string& path, int* err = nullptr) {
    Ino ino = kRootIno;
    size_t start = 0;
    while (start < path.size()) {
      size_t slash = path.find('/', start);
      if (slash == std::string::npos) slash = path.size();
      Entry entry;
      int e = fs().Lookup(ino, path.substr(start, slash - start), &entry);
      if (e != 0) {
        if (err != nullptr) *err = e;
        return 0;
      }
      ino = entry.ino;
      start = slash + 1;
    }
    if (err != nullptr) *err = 0;
    return ino;
  }
  Ino Parent(const std::string& path) {
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? kRootIno : Walk(path.substr(0, slash));
  }
  static std::string Base(const std::string& path) { return path.substr(path.rfind('/') + 1); }

  // Opens `path` for writing (creating it when missing): the handle.
  uint64_t OpenForWriting(const std::string& path, int flags = O_WRONLY) {
    int err = 0;
    Ino ino = Walk(path, &err);
    uint64_t handle = 0;
    if (err == ENOENT) {
      Entry entry;
      EXPECT_EQ(
          fs().Create(Parent(path), Base(path), flags | O_CREAT, 0644, Caller{}, &entry, &handle),
          0);
    } else {
      EXPECT_EQ(fs().Open(ino, flags, &handle), 0);
    }
    return handle;
  }
  // What a shell's `printf DATA > PATH` does: the errno of the first failure.
  int WriteFile(const std::string& path, const std::string& data) {
    uint64_t handle = OpenForWriting(path, O_WRONLY | O_TRUNC);
    int err = fs().Write(handle, 0, data.data(), data.size());
    int flushed = fs().Flush(handle);
    int released = fs().Release(handle);
    return err != 0 ? err : flushed != 0 ? flushed : released;
  }
  std::string ReadHandle(uint64_t handle, uint64_t offset = 0, size_t size = 1 << 20) {
    std::string buffer(size, '\0');
    size_t read = 0;
    int err = fs().Read(handle, offset, size, buffer.data(), &read);
    if (err != 0) return "<" + std::string(strerror(err)) + ">";
    buffer.resize(read);
    return buffer;
  }
  std::string ReadFile(const std::string& path) {
    int err = 0;
    Ino ino = Walk(path, &err);
    if (err != 0) return "<" + std::string(strerror(err)) + ">";
    uint64_t handle = 0;
    err = fs().Open(ino, O_RDONLY, &handle);
    if (err != 0) return "<" + std::string(strerror(err)) + ">";
    std::string data = ReadHandle(handle);
    fs().Release(handle);
    return data;
  }
  std::set<std::string> List(const std::string& path) {
    std::set<std::string> names;
    uint64_t handle = 0;
    EXPECT_EQ(fs().OpenDir(Walk(path), &handle), 0);
    EXPECT_EQ(fs().ReadDir(handle, 0, false,
                           [&](const DirEntry& entry, uint64_t) {
                             names.insert(entry.name);
                             return true;
                           }),
              0);
    fs().ReleaseDir(handle);
    names.erase(".");
    names.erase("..");
    return names;
  }
  // The attributes a readdirplus of `path` hands out, by name; the lookups
  // it counts are given back at once, as a kernel short of memory does.
  std::map<std::string, struct stat> ListPlus(const std::string& path) {
    std::map<std::string, struct stat> listed;
    uint64_t handle = 0;
    EXPECT_EQ(fs().OpenDir(Walk(path), &handle), 0);
    EXPECT_EQ(fs().ReadDir(handle, 0, true,
                           [&](const DirEntry& entry, uint64_t) {
                             listed[entry.name] = entry.attr;
                             if (entry.ino != 0) fs().Forget(entry.ino, 1);
                             return true;
                           }),
              0);
    fs().ReleaseDir(handle);
    return listed;
  }
  std::string Object(const std::string& key) {
    std::string body;
    return store_.GetObject(key, &body) ? body : "<none>";
  }
  off_t SizeOf(const std::string& path) {
    struct stat st = {};
    int err = fs().GetAttr(Walk(path), &st);
    return err == 0 ? st.st_size : -err;
  }

  Options options_;
  MemoryStore store_;
  int temp_dir_fd_ = -1;
  std::unique_ptr<FileSystem> fs_;
};

TEST_F(FileSystemTest, FilesAndDirectoriesBecomeObjectsUnderThePrefix) {
  ASSERT_EQ(WriteFile("a", "hello"), 0);
  Entry dir;
  ASSERT_EQ(fs().Mkdir(kRootIno, "d", 0755, Caller{}, &dir), 0);
  ASSERT_EQ(WriteFile("d/b", "inner"), 0);
  uint64_t handle = OpenForWriting("d/empty");
  ASSERT_EQ(fs().Release(handle), 0);
  EXPECT_EQ(Object("v/a"), "hello");
  EXPECT_EQ(Object("v/d/"), "");
  EXPECT_EQ(Object("v/d/b"), "inner");
  EXPECT_EQ(Object("v/d/empty"), "");
  EXPECT_EQ(ReadFile("d/b"), "inner");
  EXPECT_EQ(List(""), (std::set<std::string>{"a", "d"}));
  EXPECT_EQ(List("d"), (std::set<std::string>{"b", "empty"}));
}

TEST_F(FileSystemTest, CachedNamesNeedNoRequests) {
  store_.SetObject("v/d/x", "12345");
  EXPECT_EQ(List("d"), std::set<std::string>{"x"});
  store_.ResetRequests();
  // The listing answers for its names and for the names it lacks.
  EXPECT_EQ(SizeOf("d/x"), 5);
  int err = 0;
  Walk("d/absent", &err);
  EXPECT_EQ(err, ENOENT);
  EXPECT_EQ(store_.requests(Op::kHead) + store_.requests(Op::kList), 0);
  // A name asked about once is answered from the cache the next time.
  Walk("elsewhere", &err);
  EXPECT_EQ(err, ENOENT);
  int heads = store_.requests(Op::kHead);
  Walk("elsewhere", &err);
  EXPECT_EQ(store_.requests(Op::kHead), heads);
}

TEST_F(FileSystemTest, AWalkListsEachDirectoryOnce) {
  for (int i = 0; i < 30; ++i) store_.SetObject(util::Sprintf("v/t/d%02d/f", i), "x");
  // Slow listings: prefetches are still on their way when the walk comes.
  store_.SetHook([](Op op, const std::string&) {
    if (op == Op::kList) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return util::Status::OK();
  });
  Ino top = Walk("t");
  store_.ResetRequests();
  // As find does: each directory read with readdirplus, then entered.
  std::function<void(Ino)> walk = [&](Ino dir) {
    uint64_t handle = 0;
    ASSERT_EQ(fs().OpenDir(dir, &handle), 0);
    std::vector<Ino> subdirs;
    ASSERT_EQ(fs().ReadDir(handle, 0, true,
                           [&](const DirEntry& entry, uint64_t) {
                             if (entry.ino != 0 && S_ISDIR(entry.attr.st_mode)) {
                               subdirs.push_back(entry.ino);
                             }
                             return true;
                           }),
              0);
    fs().ReleaseDir(handle);
    for (Ino subdir : subdirs) walk(subdir);
  };
  walk(top);
  EXPECT_EQ(store_.requests(Op::kList), 31);
  // And each entry's metadata asked for once: 30 directories, 30 files.
  EXPECT_EQ(store_.requests(Op::kHead), 60);
}

TEST_F(FileSystemTest, ExpiredNamesOfALargeDirectoryAreListedAgainNotAskedOneByOne) {
  // As `ls -l` of a large directory on a slow machine: the names are
  // stat'ed after the listing's attributes have expired.
  options_.stat_ttl = std::chrono::milliseconds(300);
  options_.dir_ttl = std::chrono::milliseconds(300);
  const int count = 2500;
  for (int i = 0; i < count; ++i) store_.SetObject(util::Sprintf("v/big/f%05d", i), "x");
  ASSERT_EQ(List("big").size(), static_cast<size_t>(count));
  Ino big = Walk("big");
  std::this_thread::sleep_for(std::chrono::milliseconds(350));
  store_.ResetRequests();
  for (int i = 0; i < count; ++i) {
    Entry entry;
    ASSERT_EQ(fs().Lookup(big, util::Sprintf("f%05d", i), &entry), 0) << i;
    EXPECT_EQ(entry.attr.st_size, 1) << i;
  }
  // A page of a thousand names at a time (their metadata with it), give or
  // take one that expires on a slow machine; not a lookup per name.
  EXPECT_LT(store_.requests(Op::kList), 20);
  EXPECT_LE(store_.requests(Op::kHead), count + 1000);
}

TEST_F(FileSystemTest, ChangesBehindTheMountShowOnceTheCachesExpire) {
  options_.stat_ttl = std::chrono::milliseconds(0);
  options_.dir_ttl = std::chrono::milliseconds(0);
  store_.SetObject("v/f", "old");
  EXPECT_EQ(ReadFile("f"), "old");
  store_.SetObject("v/f", "new and longer");
  EXPECT_EQ(SizeOf("f"), 14);
  EXPECT_EQ(ReadFile("f"), "new and longer");
  store_.SetObject("v/g", "g");
  EXPECT_EQ(List(""), (std::set<std::string>{"f", "g"}));
  store_.RemoveObject("v/f");
  int err = 0;
  Walk("f", &err);
  EXPECT_EQ(err, ENOENT);
}

TEST_F(FileSystemTest, RemovedOpenFileKeepsItsContentForItsHandle) {
  ASSERT_EQ(WriteFile("f", "content"), 0);
  uint64_t handle = OpenForWriting("f", O_RDWR);
  ASSERT_EQ(fs().Unlink(kRootIno, "f"), 0);
  EXPECT_EQ(Object("v/f"), "<none>");
  EXPECT_EQ(ReadHandle(handle), "content");
  ASSERT_EQ(fs().Write(handle, 7, "+more", 5), 0);
  EXPECT_EQ(ReadHandle(handle), "content+more");
  EXPECT_EQ(fs().Flush(handle), 0);
  EXPECT_EQ(fs().Release(handle), 0);
  EXPECT_EQ(Object("v/f"), "<none>");
  EXPECT_TRUE(List("").empty());
}

TEST_F(FileSystemTest, RenamedOpenFileIsWrittenUnderItsNewName) {
  uint64_t handle = OpenForWriting("from", O_RDWR);
  ASSERT_EQ(fs().Write(handle, 0, "abc", 3), 0);
  ASSERT_EQ(fs().Rename(kRootIno, "from", kRootIno, "to", false), 0);
  ASSERT_EQ(fs().Write(handle, 3, "def", 3), 0);
  EXPECT_EQ(fs().Release(handle), 0);
  EXPECT_EQ(Object("v/from"), "<none>");
  EXPECT_EQ(Object("v/to"), "abcdef");
  EXPECT_EQ(List(""), std::set<std::string>{"to"});
}

TEST_F(FileSystemTest, FailedUploadIsReportedAndKeptForTheNextFsync) {
  uint64_t handle = OpenForWriting("f", O_RDWR);
  ASSERT_EQ(fs().Write(handle, 0, "keep me", 7), 0);
  store_.SetHook([](Op op, const std::string&) {
    return op == Op::kPut ? util::Status::Error("refused") : util::Status::OK();
  });
  EXPECT_EQ(fs().Flush(handle), EIO);
  EXPECT_EQ(fs().Fsync(handle), EIO);
  store_.SetHook(nullptr);
  EXPECT_EQ(fs().Fsync(handle), 0);
  EXPECT_EQ(Object("v/f"), "keep me");
  EXPECT_EQ(fs().Release(handle), 0);
}

TEST_F(FileSystemTest, TruncateWithoutAHandleUploadsAtOnce) {
  ASSERT_EQ(WriteFile("f", "0123456789"), 0);
  struct stat values = {};
  values.st_size = 4;
  struct stat out;
  ASSERT_EQ(fs().SetAttr(Walk("f"), FileSystem::kSetSize, values, &out), 0);
  EXPECT_EQ(out.st_size, 4);
  EXPECT_EQ(Object("v/f"), "0123");
  EXPECT_EQ(ReadFile("f"), "0123");
}

TEST_F(FileSystemTest, StreamedFileGoesUpInParts) {
  const std::string part(5 << 20, 'p');
  uint64_t handle = OpenForWriting("big");
  ASSERT_EQ(fs().Write(handle, 0, part.data(), part.size()), 0);
  ASSERT_EQ(fs().Write(handle, part.size(), "tail", 4), 0);
  EXPECT_EQ(store_.requests(Op::kStartUpload), 1);
  EXPECT_EQ(fs().Release(handle), 0);
  EXPECT_EQ(Object("v/big"), part + "tail");
  EXPECT_EQ(store_.open_uploads(), 0);
}

// With --metadata (the default), modes, owners and times live in the
// objects' user metadata.
struct stat Values(mode_t mode, uid_t uid, time_t mtime) {
  struct stat values = {};
  values.st_mode = mode;
  values.st_uid = uid;
  values.st_mtim.tv_sec = mtime;
  return values;
}

TEST_F(FileSystemTest, ChangingAStoredFileIsOneCopyKeepingItsOtherMetadata) {
  store_.SetObject("v/f", "data", {{"color", "blue"}, {"mtime", "5"}});
  Ino ino = Walk("f");
  store_.ResetRequests();
  struct stat out;
  ASSERT_EQ(fs().SetAttr(ino, FileSystem::kSetMode | FileSystem::kSetUid,
                         Values(S_IFREG | 0600, 7, 0), &out),
            0);
  EXPECT_EQ(out.st_mode, S_IFREG | 0600u);
  EXPECT_EQ(out.st_uid, 7u);
  EXPECT_EQ(out.st_mtim.tv_sec, 5);
  EXPECT_EQ(store_.requests(Op::kReplaceMetadata), 1);
  EXPECT_EQ(store_.requests(Op::kPut) + store_.requests(Op::kCopy), 0);
  Metadata stored = store_.MetadataOf("v/f");
  EXPECT_EQ(stored.at("mtime"), "5");
  EXPECT_NE(stored["ctime"], "");  // changed now
  EXPECT_EQ(Untimed(stored), (Metadata{{"color", "blue"}, {"mode", "33152"}, {"uid", "7"}}));
  EXPECT_EQ(Object("v/f"), "data");
  // Another mount reads them back.
  fs_.reset();
  struct stat st = {};
  ASSERT_EQ(fs().GetAttr(Walk("f"), &st), 0);
  EXPECT_EQ(st.st_mode, S_IFREG | 0600u);
  EXPECT_EQ(st.st_uid, 7u);
}

TEST_F(FileSystemTest, AttributesOfAFileBeingWrittenTravelWithItsUpload) {
  uint64_t handle = OpenForWriting("new");
  ASSERT_EQ(fs().Write(handle, 0, "abc", 3), 0);
  struct stat out;
  ASSERT_EQ(fs().SetAttr(Walk("new"), FileSystem::kSetMode | FileSystem::kSetMtime,
                         Values(S_IFREG | 0640, 0, 1000000000), &out),
            0);
  EXPECT_EQ(fs().Release(handle), 0);
  EXPECT_EQ(store_.requests(Op::kReplaceMetadata), 0);
  Metadata stored = store_.MetadataOf("v/new");
  EXPECT_EQ(stored.at("mtime"), "1000000000");
  EXPECT_NE(stored["ctime"], "");
  EXPECT_EQ(Untimed(stored), (Metadata{{"gid", "0"}, {"mode", "33184"}, {"uid", "0"}}));
  // Rewritten, it keeps its mode; its times are those of the write, as
  // s3fs stores them.
  ASSERT_EQ(WriteFile("new", "rewritten"), 0);
  stored = store_.MetadataOf("v/new");
  EXPECT_NE(stored.at("mtime"), "1000000000");
  EXPECT_EQ(stored.at("atime"), stored.at("mtime"));
  EXPECT_EQ(stored.at("ctime"), stored.at("mtime"));
  EXPECT_EQ(Untimed(stored), (Metadata{{"gid", "0"}, {"mode", "33184"}, {"uid", "0"}}));
  // A streamed file, new or rewritten, starts its upload with them: no
  // copy when it completes.
  const std::string part(5 << 20, 'p');
  for (const char* path : {"big", "new"}) {
    SCOPED_TRACE(path);
    store_.ResetRequests();
    handle = OpenForWriting(path, O_WRONLY | O_TRUNC);
    ASSERT_EQ(fs().Write(handle, 0, part.data(), part.size()), 0);
    ASSERT_EQ(fs().Write(handle, part.size(), "tail", 4), 0);
    EXPECT_EQ(fs().Release(handle), 0);
    EXPECT_EQ(store_.requests(Op::kStartUpload), 1);
    EXPECT_EQ(store_.requests(Op::kReplaceMetadata), 0);
  }
  EXPECT_EQ(store_.MetadataOf("v/big").at("mode"), "33188");
  EXPECT_EQ(store_.MetadataOf("v/new").at("mode"), "33184");
}

TEST_F(FileSystemTest, ListingsShowMetadataWithAHeadPerEntry) {
  store_.SetObject("v/mine", "x", {{"mode", "33152"}, {"uid", "5"}, {"mtime", "1000000000"}});
  store_.SetObject("v/plain", "y");
  store_.SetObject("v/dir/", "", {{"mode", std::to_string(S_IFDIR | 0700)}});
  store_.SetObject("v/link", "mine", {{"mode", "41471"}});
  options_.uid = 99;
  for (bool metadata : {true, false}) {
    SCOPED_TRACE(metadata);
    options_.metadata = metadata;
    fs_.reset();
    store_.ResetRequests();
    std::map<std::string, struct stat> attrs;
    uint64_t handle = 0;
    ASSERT_EQ(fs().OpenDir(kRootIno, &handle), 0);
    ASSERT_EQ(fs().ReadDir(handle, 0, true,
                           [&](const DirEntry& entry, uint64_t) {
                             attrs[entry.name] = entry.attr;
                             return true;
                           }),
              0);
    fs().ReleaseDir(handle);
    EXPECT_EQ(store_.requests(Op::kHead), metadata ? 4 : 0);
    EXPECT_EQ(attrs["mine"].st_mode, metadata ? S_IFREG | 0600u : S_IFREG | 0666u);
    EXPECT_EQ(attrs["mine"].st_uid, metadata ? 5u : 99u);
    EXPECT_EQ(attrs["plain"].st_mode, S_IFREG | 0666u);
    EXPECT_EQ(attrs["plain"].st_uid, 99u);
    EXPECT_EQ(attrs["dir"].st_mode, metadata ? S_IFDIR | 0700u : S_IFDIR | 0777u);
    EXPECT_EQ(attrs["link"].st_mode, metadata ? S_IFLNK | 0777u : S_IFREG | 0666u);
    if (metadata) {
      EXPECT_EQ(attrs["mine"].st_mtim.tv_sec, 1000000000);
    }
    // A lookup shows what the listing showed, without asking again.
    store_.ResetRequests();
    struct stat st = {};
    ASSERT_EQ(fs().GetAttr(Walk("mine"), &st), 0);
    EXPECT_EQ(st.st_mode, attrs["mine"].st_mode);
    EXPECT_EQ(store_.requests(Op::kHead), 0);
  }
}

TEST_F(FileSystemTest, LongListingsStreamWithTheirHeads) {
  for (int i = 0; i < 2500; ++i) {
    store_.SetObject("v/big/f" + std::to_string(i), "x", {{"uid", std::to_string(i)}});
  }
  Ino dir = Walk("big");
  store_.ResetRequests();
  std::map<std::string, uid_t> owners;
  uint64_t handle = 0;
  ASSERT_EQ(fs().OpenDir(dir, &handle), 0);
  // Small batches, as the kernel asks, so that pages are fetched one by one.
  for (uint64_t offset = 0;;) {
    int added = 0;
    ASSERT_EQ(fs().ReadDir(handle, offset, false,
                           [&](const DirEntry& entry, uint64_t next) {
                             if (added == 100) return false;
                             if (entry.name != "." && entry.name != "..") {
                               owners[entry.name] = entry.attr.st_uid;
                             }
                             offset = next;
                             return ++added > 0;
                           }),
              0);
    if (added == 0) break;
  }
  fs().ReleaseDir(handle);
  ASSERT_EQ(owners.size(), 2500u);
  EXPECT_EQ(owners["f1234"], 1234u);
  EXPECT_EQ(store_.requests(Op::kList), 3);
  EXPECT_EQ(store_.requests(Op::kHead), 2500);
}

// find needs names and types only: a listing tells them for every object
// too large to be a symbolic link (whose target it holds) or a special file
// (empty), without asking for its metadata.
TEST_F(FileSystemTest, AWalkOfNamesAndTypesReadsNoMetadataOfLargeFiles) {
  const std::string big(5000, 'b');
  for (int i = 0; i < 20; ++i) {
    store_.SetObject(util::Sprintf("v/t/d%d/big%02d", i % 2, i), big, {{"uid", "7"}});
  }
  store_.SetObject("v/t/d0/empty", "", {{"uid", "7"}});
  store_.SetObject("v/t/d0/small", "s", {{"uid", "7"}});
  store_.SetObject("v/t/d0/link", "small", {{"mode", "41471"}});
  // A link's mode on what cannot be a link: shown as the file it is.
  store_.SetObject("v/t/d0/not-a-link", big, {{"mode", "41471"}});
  Ino top = Walk("t");
  store_.ResetRequests();
  std::map<std::string, DirEntry> seen;
  std::function<void(Ino, const std::string&)> walk = [&](Ino dir, const std::string& path) {
    uint64_t handle = 0;
    ASSERT_EQ(fs().OpenDir(dir, &handle), 0);
    std::vector<std::pair<Ino, std::string>> subdirs;
    ASSERT_EQ(fs().ReadDir(handle, 0, true,
                           [&](const DirEntry& entry, uint64_t) {
                             if (entry.name == "." || entry.name == "..") return true;
                             seen[path + "/" + entry.name] = entry;
                             if (S_ISDIR(entry.attr.st_mode)) {
                               subdirs.emplace_back(entry.ino, path + "/" + entry.name);
                             }
                             return true;
                           }),
              0);
    fs().ReleaseDir(handle);
    for (const auto& [ino, sub] : subdirs) walk(ino, sub);
  };
  walk(top, "t");
  ASSERT_EQ(seen.size(), 26u);
  // The directories' markers (their modes) and the objects that could be
  // links or special files are asked about; nothing else.
  EXPECT_EQ(store_.requests(Op::kHead), 2 + 3);
  EXPECT_EQ(store_.requests(Op::kGet), 0);
  EXPECT_EQ(seen["t/d1/big01"].ino, 0u);  // handed out without attributes
  EXPECT_EQ(seen["t/d1/big01"].attr.st_mode & S_IFMT, static_cast<mode_t>(S_IFREG));
  EXPECT_EQ(seen["t/d0/link"].attr.st_mode & S_IFMT, static_cast<mode_t>(S_IFLNK));
  EXPECT_NE(seen["t/d0/link"].ino, 0u);
  EXPECT_EQ(seen["t/d0/not-a-link"].attr.st_mode & S_IFMT, static_cast<mode_t>(S_IFREG));
  EXPECT_EQ(seen["t/d0/empty"].attr.st_mode & S_IFMT, static_cast<mode_t>(S_IFREG));
  // The number handed out is the one a lookup gives; the lookup reads the
  // metadata.
  Entry entry;
  ASSERT_EQ(fs().Lookup(Walk("t/d1"), "big01", &entry), 0);
  EXPECT_EQ(entry.ino, seen["t/d1/big01"].attr.st_ino);
  EXPECT_EQ(entry.attr.st_uid, 7u);
  struct stat st;
  ASSERT_EQ(fs().GetAttr(Walk("t/d0/not-a-link"), &st), 0);
  EXPECT_EQ(st.st_mode & S_IFMT, static_cast<mode_t>(S_IFREG));
  std::string target;
  EXPECT_EQ(fs().ReadLink(Walk("t/d0/not-a-link"), &target), EINVAL);
}

// ls -l asks for each name in turn after the listing: the metadata of the
// names that follow is read ahead, in parallel, and each lookup waits for
// its own read at most; once the kernel forgot the inodes (memory
// pressure), lookups are answered from what was read while it is fresh.
TEST_F(FileSystemTest, LookupsOfListedFilesReadAheadInParallelAndSurviveEviction) {
  const int count = 300;
  const std::string big(5000, 'b');
  for (int i = 0; i < count; ++i) {
    store_.SetObject(util::Sprintf("v/d/f%03d", i), big, {{"uid", std::to_string(i)}});
  }
  Ino dir = Walk("d");
  std::atomic<int> in_flight{0}, most{0};
  store_.SetHook([&](Op op, const std::string&) {
    if (op != Op::kHead) return util::Status::OK();
    int now = ++in_flight;
    for (int seen = most.load(); now > seen && !most.compare_exchange_weak(seen, now);) {
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    --in_flight;
    return util::Status::OK();
  });
  store_.ResetRequests();
  uint64_t handle = 0;
  ASSERT_EQ(fs().OpenDir(dir, &handle), 0);
  std::vector<std::string> names;
  std::vector<Ino> counted;
  // As the kernel reads it: batches of readdirplus, each name looked up
  // (stat) before the next batch.
  for (uint64_t offset = 0;;) {
    std::vector<std::string> batch;
    ASSERT_EQ(fs().ReadDir(handle, offset, true,
                           [&](const DirEntry& entry, uint64_t next) {
                             if (batch.size() == 50) return false;
                             offset = next;
                             if (entry.name != "." && entry.name != "..") {
                               batch.push_back(entry.name);
                             }
                             if (entry.ino != 0) counted.push_back(entry.ino);
                             return true;
                           }),
              0);
    if (batch.empty()) break;
    for (const std::string& name : batch) {
      Entry entry;
      ASSERT_EQ(fs().Lookup(dir, name, &entry), 0) << name;
      EXPECT_EQ(entry.attr.st_uid, static_cast<uid_t>(std::stoi(name.substr(1)))) << name;
      counted.push_back(entry.ino);
      names.push_back(name);
    }
  }
  fs().ReleaseDir(handle);
  ASSERT_EQ(names.size(), static_cast<size_t>(count));
  EXPECT_EQ(store_.requests(Op::kList), 1);
  EXPECT_EQ(store_.requests(Op::kHead), count);  // one each, never twice
  EXPECT_GT(most.load(), 8);
  // The kernel forgets every inode: no request while the reads are fresh.
  for (Ino ino : counted) fs().Forget(ino, 1);
  store_.ResetRequests();
  for (const std::string& name : names) {
    Entry entry;
    ASSERT_EQ(fs().Lookup(dir, name, &entry), 0);
    EXPECT_EQ(entry.attr.st_uid, static_cast<uid_t>(std::stoi(name.substr(1))));
  }
  EXPECT_EQ(store_.requests(Op::kHead) + store_.requests(Op::kList), 0);
}

// A walker slower than the attributes' time-out (a large directory whose
// listing is still being read, a slow machine): the files listed without
// their metadata are listed again from the name on, not asked one by one.
TEST_F(FileSystemTest, ListedFilesWhoseListingExpiredAreListedAgainFromTheName) {
  options_.stat_ttl = options_.dir_ttl = std::chrono::milliseconds(300);
  const std::string big(5000, 'b');
  for (int i = 0; i < 50; ++i) store_.SetObject(util::Sprintf("v/d/f%02d", i), big);
  EXPECT_EQ(List("d").size(), 50u);
  Ino dir = Walk("d");
  std::this_thread::sleep_for(std::chrono::milliseconds(310));
  store_.ResetRequests();
  for (int i = 0; i < 50; ++i) {
    Entry entry;
    ASSERT_EQ(fs().Lookup(dir, util::Sprintf("f%02d", i), &entry), 0);
    EXPECT_EQ(entry.attr.st_size, 5000);
  }
  // A listing, and a few more on a slow machine where they expire again;
  // not one per name.
  EXPECT_GE(store_.requests(Op::kList), 1);
  EXPECT_LE(store_.requests(Op::kList), 5);
  EXPECT_LE(store_.requests(Op::kHead), 100);
}

TEST_F(FileSystemTest, LookupsAfterAListingExpiredCostNoHeadPerEntry) {
  options_.dir_ttl = std::chrono::milliseconds(50);
  for (int i = 0; i < 50; ++i) store_.SetObject("v/d/f" + std::to_string(i), "x");
  EXPECT_EQ(List("d").size(), 50u);
  std::this_thread::sleep_for(std::chrono::milliseconds(60));
  store_.ResetRequests();
  int err = 0;
  Walk("d/new", &err);
  EXPECT_EQ(err, ENOENT);
  // The names are listed again, without a HEAD of any entry, and answer
  // for the next new name too (a directory being filled).
  EXPECT_EQ(store_.requests(Op::kHead), 0);
  EXPECT_EQ(store_.requests(Op::kList), 1);
  Walk("d/next", &err);
  EXPECT_EQ(err, ENOENT);
  EXPECT_EQ(store_.requests(Op::kList), 1);
  // A name that came behind the mount's back: the names differ, and the
  // name is asked about itself.
  std::this_thread::sleep_for(std::chrono::milliseconds(60));
  store_.SetObject("v/d/behind", "new");
  EXPECT_EQ(SizeOf("d/behind"), 3);
}

TEST_F(FileSystemTest, SymbolicLinksAreObjectsHoldingTheirTarget) {
  Entry entry;
  ASSERT_EQ(fs().Symlink(kRootIno, "link", "../target", Caller{5, 6}, &entry), 0);
  EXPECT_EQ(entry.attr.st_mode, S_IFLNK | 0777u);
  EXPECT_EQ(entry.attr.st_size, 9);
  EXPECT_EQ(Object("v/link"), "../target");
  EXPECT_EQ(Untimed(store_.MetadataOf("v/link")),
            (Metadata{{"gid", "6"}, {"mode", "41471"}, {"uid", "5"}}));
  EXPECT_EQ(store_.MetadataOf("v/link").at("mtime"), std::to_string(entry.attr.st_mtim.tv_sec));
  EXPECT_EQ(fs().Symlink(kRootIno, "link", "x", Caller{}, &entry), EEXIST);
  fs_.reset();
  std::string target;
  ASSERT_EQ(fs().ReadLink(Walk("link"), &target), 0);
  EXPECT_EQ(target, "../target");
  ASSERT_EQ(WriteFile("file", "data"), 0);
  EXPECT_EQ(fs().ReadLink(Walk("file"), &target), EINVAL);
  // Without metadata a link could not be told from a file.
  options_.metadata = false;
  fs_.reset();
  EXPECT_EQ(fs().Symlink(kRootIno, "other", "x", Caller{}, &entry), EPERM);
}

// The kernel sends RELEASE asynchronously: the release of a new file can
// upload it while (or after) the file is removed or replaced.
TEST_F(FileSystemTest, RemovalAndRenameWinOverALateRelease) {
  struct Case {
    const char* what;
    std::function<void(FileSystem&)> race;
    const char* want_b;  // the object v/b afterwards
  };
  const Case cases[] = {
      {"unlink", [](FileSystem& fs) { EXPECT_EQ(fs.Unlink(kRootIno, "b"), 0); }, "<none>"},
      {"rename over",
       [](FileSystem& fs) { EXPECT_EQ(fs.Rename(kRootIno, "a", kRootIno, "b", false), 0); },
       "renamed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs_.reset();
    for (const std::string& key : store_.Keys()) store_.RemoveObject(key);
    ASSERT_EQ(WriteFile("a", "renamed"), 0);
    uint64_t handle = OpenForWriting("b");  // touch b: created and closed,
    ASSERT_EQ(fs().Flush(handle), 0);       // the release still to come
    Gate gate;
    store_.SetHook([&](Op op, const std::string& key) {
      if (op == Op::kPut && key == "v/b") gate.Wait();
      return util::Status::OK();
    });
    std::thread release([&] { fs().Release(handle); });
    gate.AwaitEntered();
    std::thread racing([&] { c.race(fs()); });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // into the upload
    gate.Open();
    release.join();
    racing.join();
    store_.SetHook(nullptr);
    EXPECT_EQ(Object("v/b"), c.want_b);
    EXPECT_EQ(ReadFile("b"), c.want_b == std::string("<none>") ? "<No such file or directory>"
                                                                 : c.want_b);
  }
}

// Files created and still open are in no listing of the store: the mount
// adds them to their own directory's, follows them through a rename, and
// keeps their directory from being removed until they are uploaded.
TEST_F(FileSystemTest, FilesNotYetUploadedBelongToTheirDirectoryOnly) {
  options_.dir_ttl = std::chrono::seconds(0);  // every listing asks the store
  Entry entry;
  for (const char* dir : {"a", "b"}) ASSERT_EQ(fs().Mkdir(kRootIno, dir, 0755, Caller{}, &entry), 0);
  uint64_t handle = OpenForWriting("a/new");
  EXPECT_EQ(List("a"), std::set<std::string>{"new"});
  EXPECT_EQ(List("b"), std::set<std::string>{});
  EXPECT_EQ(List(""), (std::set<std::string>{"a", "b"}));
  EXPECT_EQ(fs().Rmdir(kRootIno, "a"), ENOTEMPTY);

  ASSERT_EQ(fs().Rename(Walk("a"), "new", Walk("b"), "moved", false), 0);
  EXPECT_EQ(List("a"), std::set<std::string>{});
  EXPECT_EQ(List("b"), std::set<std::string>{"moved"});
  EXPECT_EQ(fs().Rmdir(kRootIno, "b"), ENOTEMPTY);
  EXPECT_EQ(fs().Rmdir(kRootIno, "a"), 0);

  ASSERT_EQ(fs().Release(handle), 0);
  EXPECT_EQ(Object("v/b/moved"), "");
  EXPECT_EQ(List("b"), std::set<std::string>{"moved"});
  ASSERT_EQ(fs().Unlink(Walk("b"), "moved"), 0);
  EXPECT_EQ(fs().Rmdir(kRootIno, "b"), 0);
}

// A truncate by path while the file's last handle is released: the release
// sees the truncate's hold and leaves the upload to it.
TEST_F(FileSystemTest, TruncateRacingTheLastReleaseIsUploaded) {
  store_.SetObject("v/f", "0123456789");
  Ino ino = Walk("f");
  uint64_t handle = 0;
  ASSERT_EQ(fs().Open(ino, O_RDONLY, &handle), 0);
  Gate gate;
  store_.SetHook([&](Op op, const std::string& key) {
    if (op == Op::kGet && key == "v/f") gate.Wait();  // the truncate loads the kept part
    return util::Status::OK();
  });
  std::thread truncate([&] {
    struct stat values = {}, out;
    values.st_size = 4;
    EXPECT_EQ(fs().SetAttr(ino, FileSystem::kSetSize, values, &out), 0);
  });
  gate.AwaitEntered();
  EXPECT_EQ(fs().Release(handle), 0);
  gate.Open();
  truncate.join();
  store_.SetHook(nullptr);
  EXPECT_EQ(Object("v/f"), "0123");
  fs().Forget(ino, 1000);
  EXPECT_EQ(SizeOf("f"), 4);
}

// Once the kernel forgets an inode, a lookup answers from the caches: they
// must hold what this mount changed, not what the store said before.
TEST_F(FileSystemTest, ChangedSizeSurvivesTheKernelForgettingTheInode) {
  struct Case {
    const char* what;
    std::function<void(FileSystem&, Ino)> change;
    const char* want;
  };
  const Case cases[] = {
      {"ftruncate and close",
       [](FileSystem& fs, Ino ino) {
         uint64_t handle = 0;
         ASSERT_EQ(fs.Open(ino, O_RDWR, &handle), 0);
         struct stat values = {}, out;
         values.st_size = 4;
         ASSERT_EQ(fs.SetAttr(ino, FileSystem::kSetSize, values, &out), 0);
         ASSERT_EQ(fs.Flush(handle), 0);
         ASSERT_EQ(fs.Release(handle), 0);
       },
       "0123"},
      {"truncate by path",
       [](FileSystem& fs, Ino ino) {
         struct stat values = {}, out;
         values.st_size = 2;
         ASSERT_EQ(fs.SetAttr(ino, FileSystem::kSetSize, values, &out), 0);
       },
       "01"},
      {"O_TRUNC and write",
       [](FileSystem& fs, Ino ino) {
         uint64_t handle = 0;
         ASSERT_EQ(fs.Open(ino, O_WRONLY | O_TRUNC, &handle), 0);
         ASSERT_EQ(fs.Write(handle, 0, "abc", 3), 0);
         ASSERT_EQ(fs.Release(handle), 0);
       },
       "abc"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    store_.SetObject("v/f", "0123456789");
    fs_.reset();
    Ino ino = Walk("f");  // the store's size, 10, is cached now
    ASSERT_EQ(SizeOf("f"), 10);
    c.change(fs(), ino);
    fs().Forget(ino, 1000);
    EXPECT_EQ(SizeOf("f"), static_cast<off_t>(strlen(c.want)));
    EXPECT_EQ(ReadFile("f"), c.want);
    EXPECT_EQ(Object("v/f"), c.want);
  }
}

// tar, rsync and find compare inode numbers of what they saw before with
// what they see now: an object keeps its number whatever the kernel forgets.
TEST_F(FileSystemTest, AnObjectKeepsItsInodeNumberForTheMountsLife) {
  options_.stat_ttl = std::chrono::milliseconds(0);  // attributes expire at once
  for (const char* key : {"v/d/f", "v/d/sub/g", "v/d/sub/h", "v/t"}) store_.SetObject(key, "x");
  const std::vector<std::string> paths = {"d", "d/f", "d/sub", "d/sub/g", "t"};
  std::map<std::string, Ino> first;
  for (const std::string& path : paths) first[path] = Walk(path);
  EXPECT_EQ(std::set<Ino>({first["d"], first["d/f"], first["d/sub"], first["d/sub/g"],
                           first["t"], kRootIno})
                .size(),
            paths.size() + 1);
  auto forget_all = [&] {
    for (const auto& [path, ino] : first) fs().Forget(ino, 1000);
  };
  for (const std::string& path : paths) {
    SCOPED_TRACE(path);
    struct stat st;
    ASSERT_EQ(fs().GetAttr(first[path], &st), 0);  // asked again: expired
    EXPECT_EQ(st.st_ino, first[path]);
  }
  forget_all();
  for (const std::string& path : paths) EXPECT_EQ(Walk(path), first[path]) << path;
  // What a listing shows without a lookup (ls -i, find) is the same.
  uint64_t handle = 0;
  ASSERT_EQ(fs().OpenDir(first["d"], &handle), 0);
  std::map<std::string, Ino> listed;
  ASSERT_EQ(fs().ReadDir(handle, 0, false,
                         [&](const DirEntry& entry, uint64_t) {
                           listed[entry.name] = entry.attr.st_ino;
                           return true;
                         }),
            0);
  fs().ReleaseDir(handle);
  EXPECT_EQ(listed["f"], first["d/f"]);
  EXPECT_EQ(listed["sub"], first["d/sub"]);

  // Renamed, forgotten, looked up again: the same number; the old name's
  // new object gets another.
  ASSERT_EQ(fs().Rename(kRootIno, "t", kRootIno, "u", false), 0);
  forget_all();
  EXPECT_EQ(Walk("u"), first["t"]);
  ASSERT_EQ(WriteFile("t", "new"), 0);
  EXPECT_NE(Walk("t"), first["t"]);
  // A renamed directory: what is below keeps its number too, also what the
  // kernel had forgotten before (d/sub/h was never looked up).
  Ino h = Walk("d/sub/h");
  forget_all();
  fs().Forget(h, 1000);
  ASSERT_EQ(fs().Rename(kRootIno, "d", kRootIno, "e", false), 0);
  EXPECT_EQ(Walk("e"), first["d"]);
  forget_all();
  EXPECT_EQ(Walk("e/f"), first["d/f"]);
  EXPECT_EQ(Walk("e/sub"), first["d/sub"]);
  EXPECT_EQ(Walk("e/sub/g"), first["d/sub/g"]);
  EXPECT_EQ(Walk("e/sub/h"), h);
  // Removed and made again: the number may repeat, as on a local file
  // system, but never while the kernel still holds the old inode.
  Ino e_f = Walk("e/f");
  uint64_t open_handle = 0;
  ASSERT_EQ(fs().Open(e_f, O_RDONLY, &open_handle), 0);
  ASSERT_EQ(fs().Unlink(Walk("e"), "f"), 0);
  ASSERT_EQ(WriteFile("e/f", "again"), 0);
  EXPECT_NE(Walk("e/f"), e_f);
  EXPECT_EQ(fs().Release(open_handle), 0);
}

TEST_F(FileSystemTest, NamesBeyondTheLimitsAreTooLong) {
  struct statvfs vfs;
  ASSERT_EQ(fs().StatFs(&vfs), 0);
  EXPECT_EQ(vfs.f_namemax, 255u);
  const std::string long_name(256, 'n');
  const std::string longest(255, 'n');
  Entry entry;
  uint64_t handle = 0;
  EXPECT_EQ(fs().Lookup(kRootIno, long_name, &entry), ENAMETOOLONG);
  EXPECT_EQ(fs().Create(kRootIno, long_name, O_WRONLY, 0644, Caller{}, &entry, &handle), ENAMETOOLONG);
  EXPECT_EQ(fs().Mkdir(kRootIno, long_name, 0755, Caller{}, &entry), ENAMETOOLONG);
  EXPECT_EQ(fs().Unlink(kRootIno, long_name), ENAMETOOLONG);
  ASSERT_EQ(WriteFile("f", "x"), 0);
  EXPECT_EQ(fs().Rename(kRootIno, "f", kRootIno, long_name, false), ENAMETOOLONG);
  // Names within the limit whose key would pass the store's 1024 bytes:
  // "v/" and four directories of 250 bytes leave room for 18 more.
  Ino dir = kRootIno;
  for (char c : std::string("ABCD")) {
    ASSERT_EQ(fs().Mkdir(dir, std::string(250, c), 0755, Caller{}, &entry), 0);
    dir = entry.ino;
  }
  EXPECT_EQ(fs().Lookup(dir, std::string(19, 'k'), &entry), ENAMETOOLONG);
  EXPECT_EQ(fs().Create(dir, std::string(19, 'k'), O_WRONLY, 0644, Caller{}, &entry, &handle), ENAMETOOLONG);
  EXPECT_EQ(fs().Mkdir(dir, std::string(18, 'k'), 0755, Caller{}, &entry), ENAMETOOLONG);  // its marker
  ASSERT_EQ(fs().Create(dir, std::string(18, 'k'), O_WRONLY, 0644, Caller{}, &entry, &handle), 0);
  EXPECT_EQ(fs().Release(handle), 0);
  // A directory whose entries would pass the limit under the new name.
  ASSERT_EQ(fs().Mkdir(kRootIno, "short", 0755, Caller{}, &entry), 0);
  EXPECT_EQ(fs().Rename(kRootIno, std::string(250, 'A'), kRootIno, longest, false),
            ENAMETOOLONG);
  EXPECT_EQ(List(""), (std::set<std::string>{"f", "short", std::string(250, 'A')}));
}

TEST_F(FileSystemTest, FailedStreamIsAbortedAndTheMountShowsWhatTheStoreHolds) {
  store_.SetObject("v/old", "previous");
  std::atomic<bool> down{false};
  std::atomic<bool> refusing_aborts{true};
  store_.SetHook([&](Op op, const std::string&) {
    if (op == Op::kAbortUpload) return refusing_aborts ? Refused() : util::Status::OK();
    bool fails = op == Op::kUploadPart || op == Op::kFinishUpload;
    return down && fails ? Refused() : util::Status::OK();
  });
  const std::string data(11 << 20, 'd');
  for (const char* name : {"new", "old"}) {
    SCOPED_TRACE(name);
    uint64_t handle = OpenForWriting(name, O_WRONLY | O_TRUNC);
    down = true;
    int written = fs().Write(handle, 0, data.data(), data.size());
    int flushed = fs().Flush(handle);
    EXPECT_TRUE(written == EIO || flushed == EIO) << written << " " << flushed;
    EXPECT_EQ(fs().Release(handle), EIO);
    down = false;
  }
  EXPECT_EQ(store_.open_uploads(), 2);  // their aborts failed too
  int err = 0;
  Walk("new", &err);
  EXPECT_EQ(err, ENOENT);
  EXPECT_EQ(SizeOf("old"), 8);
  EXPECT_EQ(ReadFile("old"), "previous");
  EXPECT_EQ(List(""), std::set<std::string>{"old"});
  // The store is back: the next upload, or the one before exit, aborts them.
  refusing_aborts = false;
  ASSERT_EQ(WriteFile("later", "x"), 0);
  EXPECT_EQ(store_.open_uploads(), 0);
  EXPECT_TRUE(fs().FlushAll().ok());
}

TEST_F(FileSystemTest, StreamThatLostAPartIsAbortedOnceTheStoreIsBack) {
  // Parts fail while the writer goes on; the store refuses the aborts too.
  std::atomic<bool> down{false};
  store_.SetHook([&](Op op, const std::string&) {
    bool fails = op == Op::kUploadPart || op == Op::kAbortUpload;
    return down && fails ? Refused() : util::Status::OK();
  });
  uint64_t handle = OpenForWriting("big");
  const std::string chunk(1 << 20, 'b');
  int err = 0;
  for (uint64_t offset = 0; err == 0 && offset < (40u << 20); offset += chunk.size()) {
    if (offset == (6u << 20)) down = true;
    err = fs().Write(handle, offset, chunk.data(), chunk.size());
  }
  EXPECT_EQ(err, EIO);
  EXPECT_EQ(fs().Flush(handle), EIO);
  EXPECT_EQ(fs().Release(handle), EIO);
  EXPECT_EQ(store_.open_uploads(), 1);
  EXPECT_GE(store_.requests(Op::kAbortUpload), 1);
  // Back, with no other upload to notice it: the abort is tried again on
  // its own.
  down = false;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (store_.open_uploads() > 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(store_.open_uploads(), 0);
  EXPECT_EQ(store_.Keys(), std::vector<std::string>{});
}

TEST_F(FileSystemTest, TimesAgreeBetweenListingLookupAndOpen) {
  options_.stat_ttl = std::chrono::milliseconds(0);  // every call asks the store
  store_.SetObject("v/d/f", "content");
  std::map<std::string, timespec> listed;
  for (const auto& [name, attr] : ListPlus("d")) listed[name] = attr.st_mtim;
  ASSERT_EQ(listed.count("f"), 1u);
  auto same = [](const timespec& a, const timespec& b) {
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
  };
  Ino file = Walk("d/f");
  struct stat st;
  ASSERT_EQ(fs().GetAttr(file, &st), 0);
  EXPECT_TRUE(same(st.st_mtim, listed["f"])) << st.st_mtim.tv_nsec << " " << listed["f"].tv_nsec;
  uint64_t handle = 0;
  ASSERT_EQ(fs().Open(file, O_RDONLY, &handle), 0);
  ASSERT_EQ(fs().GetAttr(file, &st), 0);
  EXPECT_TRUE(same(st.st_mtim, listed["f"]));
  fs().Release(handle);
  // Directories keep one time, whenever they are asked about.
  struct stat first, second;
  ASSERT_EQ(fs().GetAttr(Walk("d"), &first), 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_EQ(fs().GetAttr(Walk("d"), &second), 0);
  EXPECT_TRUE(same(first.st_mtim, second.st_mtim));
  EXPECT_TRUE(same(first.st_mtim, listed["."]));
}

bool SameTime(const timespec& a, const timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

// make's question, asked before and after a remount: is the target older
// than its source? A written file shows its time to the second, as the
// store keeps it; a time set by utimens keeps its nanoseconds only where
// it is stored.
TEST_F(FileSystemTest, TimesShowWhatSurvivesARemount) {
  for (bool metadata : {true, false}) {
    SCOPED_TRACE(metadata ? "metadata" : "no metadata");
    options_.metadata = metadata;
    fs_.reset();
    const std::string source = metadata ? "source" : "plain-source";
    const std::string target = metadata ? "target" : "plain-target";
    ASSERT_EQ(WriteFile(target, "built"), 0);
    struct stat built = {};
    ASSERT_EQ(fs().GetAttr(Walk(target), &built), 0);
    EXPECT_EQ(built.st_mtim.tv_nsec, 0);
    EXPECT_TRUE(SameTime(built.st_atim, built.st_mtim));
    EXPECT_TRUE(SameTime(built.st_ctim, built.st_mtim));
    // The source, touched to a fraction of a second after the build.
    ASSERT_EQ(WriteFile(source, "edited"), 0);
    struct stat values = {};
    values.st_mtim = {built.st_mtim.tv_sec, 250000000};
    values.st_atim = {1000, 5};
    struct stat touched = {};
    ASSERT_EQ(fs().SetAttr(Walk(source), FileSystem::kSetMtime | FileSystem::kSetAtime, values,
                           &touched),
              0);
    if (metadata) {
      EXPECT_TRUE(SameTime(touched.st_mtim, values.st_mtim));
      EXPECT_TRUE(SameTime(touched.st_atim, values.st_atim));
    } else {
      // Not stored: no more precise than what shows after a remount.
      EXPECT_TRUE(SameTime(touched.st_mtim, built.st_mtim));
    }
    fs_.reset();
    struct stat after = {};
    ASSERT_EQ(fs().GetAttr(Walk(target), &after), 0);
    EXPECT_EQ(after.st_mtim.tv_nsec, 0);
    if (!metadata) continue;  // the store's LastModified shows now
    EXPECT_TRUE(SameTime(after.st_mtim, built.st_mtim));
    EXPECT_TRUE(SameTime(after.st_atim, built.st_atim));
    EXPECT_TRUE(SameTime(after.st_ctim, built.st_ctim));
    ASSERT_EQ(fs().GetAttr(Walk(source), &after), 0);
    EXPECT_TRUE(SameTime(after.st_mtim, touched.st_mtim));
    EXPECT_TRUE(SameTime(after.st_atim, touched.st_atim));
    EXPECT_TRUE(SameTime(after.st_ctim, touched.st_ctim));
    // chmod is a change of the attributes: the ctime only.
    struct stat changed = {};
    ASSERT_EQ(fs().SetAttr(Walk(source), FileSystem::kSetMode, Values(S_IFREG | 0600, 0, 0),
                           &changed),
              0);
    EXPECT_TRUE(SameTime(changed.st_mtim, touched.st_mtim));
    EXPECT_TRUE(SameTime(changed.st_atim, touched.st_atim));
    EXPECT_GE(changed.st_ctim.tv_sec, built.st_mtim.tv_sec);
    EXPECT_EQ(changed.st_ctim.tv_nsec, 0);
  }
}

TEST_F(FileSystemTest, DirectoryTimesChangeWithItsEntries) {
  Entry dir;
  ASSERT_EQ(fs().Mkdir(kRootIno, "d", 0755, Caller{}, &dir), 0);
  ASSERT_EQ(WriteFile("d/old", "x"), 0);
  ASSERT_EQ(fs().Mkdir(kRootIno, "other", 0755, Caller{}, &dir), 0);
  ASSERT_EQ(WriteFile("other/moving", "x"), 0);
  const Ino d = Walk("d");
  struct Case {
    const char* what;
    std::function<int()> change;
  };
  Entry made;
  uint64_t handle = 0;
  const Case cases[] = {
      {"create",
       [&] {
         int err = fs().Create(d, "new", O_WRONLY, 0644, Caller{}, &made, &handle);
         return err != 0 ? err : fs().Release(handle);
       }},
      {"mkdir", [&] { return fs().Mkdir(d, "sub", 0755, Caller{}, &made); }},
      {"symlink", [&] { return fs().Symlink(d, "link", "old", Caller{}, &made); }},
      {"mknod", [&] { return fs().Mknod(d, "fifo", S_IFIFO | 0644, 0, Caller{}, &made); }},
      {"unlink", [&] { return fs().Unlink(d, "old"); }},
      {"rmdir", [&] { return fs().Rmdir(d, "sub"); }},
      {"rename in", [&] { return fs().Rename(Walk("other"), "moving", d, "moved", false); }},
      {"rename out", [&] { return fs().Rename(d, "moved", kRootIno, "out", false); }},
  };
  for (const Case& c : cases) {
    struct stat out;
    ASSERT_EQ(fs().SetAttr(d, FileSystem::kSetMtime, Values(0, 0, 1000), &out), 0) << c.what;
    store_.ResetRequests();
    ASSERT_EQ(c.change(), 0) << c.what;
    // Kept on this mount, not stored: no copy of the marker.
    EXPECT_EQ(store_.requests(Op::kReplaceMetadata), 0) << c.what;
    struct stat st = {};
    ASSERT_EQ(fs().GetAttr(d, &st), 0) << c.what;
    EXPECT_GT(st.st_mtim.tv_sec, 1000) << c.what;
    EXPECT_TRUE(SameTime(st.st_ctim, st.st_mtim)) << c.what;
    EXPECT_TRUE(SameTime(ListPlus("")["d"].st_mtim, st.st_mtim)) << c.what;
  }
}

TEST_F(FileSystemTest, TimeSetWithoutMetadataHoldsOnThisMount) {
  options_.metadata = false;
  options_.stat_ttl = std::chrono::milliseconds(0);  // every call asks the store
  store_.SetObject("v/f", "data");
  struct stat values = {};
  values.st_mtim = {1000000000, 0};
  struct stat out;
  ASSERT_EQ(fs().SetAttr(Walk("f"), FileSystem::kSetMtime, values, &out), 0);
  auto shown = [&](const std::string& path) {
    Entry entry;
    int err = fs().Lookup(Parent(path), Base(path), &entry);
    if (err != 0) return -static_cast<time_t>(err);
    fs().Forget(entry.ino, 1);  // and the kernel forgets it at once
    return entry.attr.st_mtim.tv_sec;
  };
  EXPECT_EQ(shown("f"), 1000000000);
  // Forgotten by the kernel, listed, renamed (as rsync does): the time holds.
  fs().Forget(Walk("f"), 100);
  EXPECT_EQ(shown("f"), 1000000000);
  EXPECT_EQ(ListPlus("")["f"].st_mtim.tv_sec, 1000000000);
  ASSERT_EQ(fs().Rename(kRootIno, "f", kRootIno, "g", false), 0);
  EXPECT_EQ(shown("g"), 1000000000);
  // Written again here, or changed elsewhere: the new content's time.
  ASSERT_EQ(WriteFile("g", "other"), 0);
  EXPECT_NE(shown("g"), 1000000000);
  ASSERT_EQ(fs().SetAttr(Walk("g"), FileSystem::kSetMtime, values, &out), 0);
  store_.SetObject("v/g", "changed elsewhere");
  EXPECT_NE(shown("g"), 1000000000);
}

TEST_F(FileSystemTest, ExtendedAttributesAreKeptInS3fsLayoutThroughARemount) {
  store_.SetObject("v/f", "data", {{"mode", "33188"}});
  Ino file = Walk("f");
  store_.ResetRequests();
  const std::string binary("\0\1\2\xff", 4);
  ASSERT_EQ(fs().SetXattr(file, "user.color", "blue", 0), 0);
  ASSERT_EQ(fs().SetXattr(file, "user.bin", binary, XATTR_CREATE), 0);
  EXPECT_EQ(store_.requests(Op::kReplaceMetadata), 2);  // a copy each, nothing else
  EXPECT_EQ(store_.requests(Op::kPut) + store_.requests(Op::kCopy), 0);
  struct Refusal {
    const char* name;
    int flags;
    int err;
  };
  const Refusal refusals[] = {
      {"user.color", XATTR_CREATE, EEXIST},
      {"user.none", XATTR_REPLACE, ENODATA},
      {"trusted.x", 0, ENOTSUP},
      {"security.x", 0, ENOTSUP},
      {"user.with space", 0, ENOTSUP},
  };
  for (const Refusal& r : refusals) {
    EXPECT_EQ(fs().SetXattr(file, r.name, "v", r.flags), r.err) << r.name;
  }
  EXPECT_EQ(fs().SetXattr(file, "user.big", std::string(3000, 'b'), 0), ENOSPC);
  EXPECT_EQ(fs().SetXattr(kRootIno, "user.color", "red", 0), ENOTSUP);
  EXPECT_EQ(Object("v/f"), "data");
  EXPECT_EQ(XattrsOf(store_.MetadataOf("v/f")),
            (Xattrs{{"user.bin", binary}, {"user.color", "blue"}}));
  EXPECT_EQ(store_.MetadataOf("v/f").at("mode"), "33188");
  // On a directory, on its marker; on a file being written, with its upload.
  Entry dir;
  ASSERT_EQ(fs().Mkdir(kRootIno, "d", 0755, Caller{}, &dir), 0);
  ASSERT_EQ(fs().SetXattr(dir.ino, "user.d", "dv", 0), 0);
  uint64_t handle = OpenForWriting("new");
  ASSERT_EQ(fs().Write(handle, 0, "abc", 3), 0);
  store_.ResetRequests();
  ASSERT_EQ(fs().SetXattr(Walk("new"), "user.n", "nv", 0), 0);
  std::string value;
  ASSERT_EQ(fs().GetXattr(Walk("new"), "user.n", &value), 0);
  EXPECT_EQ(value, "nv");
  ASSERT_EQ(fs().Release(handle), 0);
  EXPECT_EQ(store_.requests(Op::kReplaceMetadata), 0);
  EXPECT_EQ(XattrsOf(store_.MetadataOf("v/new")), (Xattrs{{"user.n", "nv"}}));

  fs_.reset();
  file = Walk("f");
  ASSERT_EQ(fs().GetXattr(file, "user.bin", &value), 0);
  EXPECT_EQ(value, binary);
  EXPECT_EQ(fs().GetXattr(file, "user.none", &value), ENODATA);
  EXPECT_EQ(fs().GetXattr(file, "security.capability", &value), ENOTSUP);
  std::vector<std::string> names;
  ASSERT_EQ(fs().ListXattr(file, &names), 0);
  EXPECT_EQ(names, (std::vector<std::string>{"user.bin", "user.color"}));
  ASSERT_EQ(fs().GetXattr(Walk("d"), "user.d", &value), 0);
  EXPECT_EQ(value, "dv");
  ASSERT_EQ(fs().RemoveXattr(file, "user.color"), 0);
  EXPECT_EQ(fs().RemoveXattr(file, "user.color"), ENODATA);
  ASSERT_EQ(fs().RemoveXattr(file, "user.bin"), 0);
  EXPECT_EQ(store_.MetadataOf("v/f").count("xattr"), 0u);
  // Without metadata the kernel is told once that there are none.
  options_.metadata = false;
  fs_.reset();
  EXPECT_EQ(fs().GetXattr(Walk("f"), "user.color", &value), ENOSYS);
  EXPECT_EQ(fs().SetXattr(Walk("f"), "user.color", "x", 0), ENOSYS);
}

TEST_F(FileSystemTest, SpecialFilesAreObjectsWithTheirMode) {
  struct Case {
    const char* name;
    mode_t mode;
    dev_t rdev;
    const char* stored_rdev;  // "" for none
  };
  const Case cases[] = {
      {"fifo", S_IFIFO | 0640, 0, ""},
      {"socket", S_IFSOCK | 0755, 0, ""},
      {"char", S_IFCHR | 0644, makedev(1, 3), "259"},
      {"block", S_IFBLK | 0600, makedev(7, 0), "1792"},
      {"file", S_IFREG | 0644, 0, ""},
  };
  for (const Case& c : cases) {
    Entry entry;
    ASSERT_EQ(fs().Mknod(kRootIno, c.name, c.mode, c.rdev, Caller{5, 6}, &entry), 0) << c.name;
    EXPECT_EQ(entry.attr.st_mode, c.mode) << c.name;
    EXPECT_EQ(entry.attr.st_rdev, c.rdev) << c.name;
    EXPECT_EQ(Object(std::string("v/") + c.name), "") << c.name;
    Metadata stored = store_.MetadataOf(std::string("v/") + c.name);
    EXPECT_EQ(stored["mode"], std::to_string(c.mode)) << c.name;
    EXPECT_EQ(stored["rdev"], c.stored_rdev) << c.name;
    EXPECT_EQ(stored["uid"], "5") << c.name;
  }
  Entry entry;
  EXPECT_EQ(fs().Mknod(kRootIno, "fifo", S_IFIFO | 0600, 0, Caller{}, &entry), EEXIST);
  EXPECT_EQ(fs().Mknod(kRootIno, "dir", S_IFDIR | 0755, 0, Caller{}, &entry), EINVAL);

  fs_.reset();
  std::map<std::string, struct stat> listed = ListPlus("");
  for (const Case& c : cases) {
    struct stat st = {};
    ASSERT_EQ(fs().GetAttr(Walk(c.name), &st), 0) << c.name;
    EXPECT_EQ(st.st_mode, c.mode) << c.name;
    EXPECT_EQ(st.st_rdev, c.rdev) << c.name;
    EXPECT_EQ(st.st_uid, 5u) << c.name;
    EXPECT_EQ(listed[c.name].st_mode, c.mode) << c.name;
  }
  // Without metadata only a plain file can be made.
  options_.metadata = false;
  fs_.reset();
  EXPECT_EQ(fs().Mknod(kRootIno, "fifo2", S_IFIFO | 0600, 0, Caller{}, &entry), EPERM);
  EXPECT_EQ(fs().Mknod(kRootIno, "file2", S_IFREG | 0600, 0, Caller{}, &entry), 0);
}

// Old versions of s3fs made a directory "d" as an object "d" of the content
// type application/x-directory, without the "/".
TEST_F(FileSystemTest, DirectoryObjectsWithoutTheSlashAreDirectories) {
  store_.SetObject("v/empty", "", {}, "application/x-directory");
  store_.SetObject("v/full", "", {}, "application/x-directory");
  store_.SetObject("v/full/f", "in it");
  store_.SetObject("v/moved", "", {}, "application/x-directory");
  store_.SetObject("v/plain", "");
  std::map<std::string, struct stat> listed = ListPlus("");
  for (const char* name : {"empty", "full", "moved"}) {
    EXPECT_TRUE(S_ISDIR(listed[name].st_mode)) << name;
    struct stat st = {};
    ASSERT_EQ(fs().GetAttr(Walk(name), &st), 0) << name;
    EXPECT_TRUE(S_ISDIR(st.st_mode)) << name;
  }
  EXPECT_TRUE(S_ISREG(listed["plain"].st_mode));
  EXPECT_EQ(List("full"), std::set<std::string>{"f"});
  EXPECT_EQ(ReadFile("full/f"), "in it");
  // Removed and renamed with their objects, so that they do not come back.
  EXPECT_EQ(fs().Rmdir(kRootIno, "full"), ENOTEMPTY);
  ASSERT_EQ(fs().Rmdir(kRootIno, "empty"), 0);
  ASSERT_EQ(fs().Rename(kRootIno, "moved", kRootIno, "renamed", false), 0);
  EXPECT_EQ(Object("v/empty"), "<none>");
  EXPECT_EQ(Object("v/moved"), "<none>");
  fs_.reset();
  int err = 0;
  Walk("empty", &err);
  EXPECT_EQ(err, ENOENT);
  Walk("moved", &err);
  EXPECT_EQ(err, ENOENT);
  struct stat st = {};
  ASSERT_EQ(fs().GetAttr(Walk("renamed"), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  // Without metadata listings ask for no content type: the empty file it
  // is, in listings and lookups alike.
  store_.SetObject("v/old", "", {}, "application/x-directory");
  options_.metadata = false;
  fs_.reset();
  EXPECT_TRUE(S_ISREG(ListPlus("")["old"].st_mode));
  ASSERT_EQ(fs().GetAttr(Walk("old"), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
}

TEST_F(FileSystemTest, SealedMountRefusesChangesAndKeepsWhatWasAcknowledged) {
  uint64_t handle = OpenForWriting("open");
  ASSERT_EQ(fs().Write(handle, 0, "acknowledged", 12), 0);
  fs().Seal();
  EXPECT_EQ(fs().Write(handle, 12, " late", 5), EROFS);
  Entry entry;
  uint64_t other = 0;
  EXPECT_EQ(fs().Create(kRootIno, "new", O_WRONLY, 0644, Caller{}, &entry, &other), EROFS);
  EXPECT_EQ(fs().Mkdir(kRootIno, "dir", 0755, Caller{}, &entry), EROFS);
  EXPECT_EQ(fs().Rename(kRootIno, "open", kRootIno, "moved", false), EROFS);
  EXPECT_TRUE(fs().FlushAll().ok());
  EXPECT_EQ(Object("v/open"), "acknowledged");
  EXPECT_EQ(ReadHandle(handle), "acknowledged");
}

TEST_F(FileSystemTest, AbandonedCreateLeavesNothing) {
  Entry entry;
  uint64_t handle = 0;
  ASSERT_EQ(fs().Create(kRootIno, "interrupted", O_WRONLY, 0644, Caller{}, &entry, &handle), 0);
  fs().AbandonCreate(entry.ino, handle);
  EXPECT_EQ(fs().Release(handle), EBADF);
  EXPECT_TRUE(fs().FlushAll().ok());
  EXPECT_TRUE(store_.Keys().empty());
  EXPECT_TRUE(List("").empty());
  int err = 0;
  Walk("interrupted", &err);
  EXPECT_EQ(err, ENOENT);
}

// A write through the descriptor of a file being renamed waits for the
// rename: started in between, it would stream to the old name, and the
// rest of the file would go to an upload the new name does not have.
TEST_F(FileSystemTest, WriteRacingARenameLandsUnderTheNewName) {
  options_.part_size = 4096;  // every write below streams parts
  const std::string chunk(8192, 'w');
  uint64_t handle = OpenForWriting("a");
  Gate gate;
  store_.SetHook([&](Op op, const std::string& key) {
    if (op == Op::kCopy && key == "v/a") gate.Wait();
    return util::Status::OK();
  });
  std::thread rename([&] { EXPECT_EQ(fs().Rename(kRootIno, "a", kRootIno, "b", false), 0); });
  gate.AwaitEntered();  // flushed, not yet moved
  std::thread writer([&] { EXPECT_EQ(fs().Write(handle, 0, chunk.data(), chunk.size()), 0); });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));  // into the rename
  gate.Open();
  rename.join();
  writer.join();
  EXPECT_EQ(fs().Write(handle, chunk.size(), chunk.data(), chunk.size()), 0);
  EXPECT_EQ(fs().Release(handle), 0);
  EXPECT_EQ(Object("v/b"), chunk + chunk);
  EXPECT_EQ(Object("v/a"), "<none>");
  EXPECT_EQ(store_.open_uploads(), 0);
}

TEST_F(FileSystemTest, LookupAnsweredBeforeAnUploadDoesNotHideIt) {
  // A lookup whose store answer is read before an append of this mount is
  // uploaded, and that lands after it: the old size must not stay behind,
  // neither in the inode nor in the caches once the kernel forgets it,
  // also when the kernel forgot the inode before the late answer came.
  for (bool forgotten : {false, true}) {
    SCOPED_TRACE(forgotten ? "inode forgotten meanwhile" : "inode kept");
    store_.SetObject("v/f", "old");
    fs_.reset();
    Gate gate;
    std::atomic<bool> slowed{false}, headed{false};
    store_.SetHook([&](Op op, const std::string& key) {
      if (op == Op::kHead && key == "v/f") headed = true;
      if (op == Op::kList && key == "v/f/" && !slowed.exchange(true)) gate.Wait();
      return util::Status::OK();
    });
    std::thread late([&] {
      Entry entry;
      EXPECT_EQ(fs().Lookup(kRootIno, "f", &entry), 0);
      EXPECT_EQ(entry.attr.st_size, 6);
      fs().Forget(entry.ino, 1);
    });
    gate.AwaitEntered();
    while (!headed) std::this_thread::yield();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // its HEAD answered
    Ino ino = Walk("f");
    uint64_t handle = 0;
    ASSERT_EQ(fs().Open(ino, O_WRONLY | O_APPEND, &handle), 0);
    ASSERT_EQ(fs().Write(handle, 3, "new", 3), 0);
    ASSERT_EQ(fs().Flush(handle), 0);
    ASSERT_EQ(fs().Release(handle), 0);
    if (forgotten) fs().Forget(ino, 1);
    gate.Open();
    late.join();
    store_.SetHook(nullptr);
    EXPECT_EQ(SizeOf("f"), 6);
    fs().Forget(Walk("f"), 1000);
    EXPECT_EQ(SizeOf("f"), 6);
    EXPECT_EQ(ReadFile("f"), "oldnew");
  }
}

TEST_F(FileSystemTest, FailedUploadsWithoutAHandleShowWhatTheStoreHolds) {
  store_.SetObject("v/f", "0123456789");
  store_.SetHook([](Op op, const std::string&) {
    return op == Op::kPut ? Refused() : util::Status::OK();
  });
  // A truncate(2) whose upload fails...
  struct stat values = {}, out;
  values.st_size = 4;
  EXPECT_EQ(fs().SetAttr(Walk("f"), FileSystem::kSetSize, values, &out), EIO);
  EXPECT_EQ(SizeOf("f"), 10);
  EXPECT_EQ(ReadFile("f"), "0123456789");
  // ...and the last close of a new empty file whose upload fails.
  uint64_t handle = OpenForWriting("empty");
  EXPECT_EQ(fs().Release(handle), EIO);
  int err = 0;
  Walk("empty", &err);
  EXPECT_EQ(err, ENOENT);
  EXPECT_EQ(List(""), std::set<std::string>{"f"});
}

TEST_F(FileSystemTest, OpenFileIsReadInOneVersion) {
  const size_t size = 8 << 20;
  store_.SetObject("v/f", std::string(size, 'o'));
  uint64_t reader = 0;
  ASSERT_EQ(fs().Open(Walk("f"), O_RDONLY, &reader), 0);
  EXPECT_EQ(ReadHandle(reader, 0, 4096), std::string(4096, 'o'));
  // Replaced behind the mount's back: the rest is not read from the new one.
  store_.SetObject("v/f", std::string(size, 'n'));
  EXPECT_EQ(ReadHandle(reader, 6 << 20, 4096), "<Stale file handle>");
  EXPECT_EQ(fs().Release(reader), 0);
  EXPECT_EQ(ReadFile("f").substr(0, 3), "nnn");  // opened again: the new version
  // What this mount writes is no change behind a reader's back.
  ASSERT_EQ(fs().Open(Walk("f"), O_RDONLY, &reader), 0);
  EXPECT_EQ(ReadHandle(reader, 0, 3), "nnn");
  ASSERT_EQ(WriteFile("f", "mine"), 0);
  EXPECT_EQ(ReadHandle(reader, 0, 4096), "mine");
  EXPECT_EQ(fs().Release(reader), 0);
}

// An open tells the kernel to keep its page cache of the file only while
// that holds the store's current version, read through this mount.
TEST_F(FileSystemTest, KernelKeepsItsCacheOnlyOfTheCurrentVersion) {
  options_.stat_ttl = std::chrono::milliseconds(0);  // every open asks the store
  store_.SetObject("v/f", "first");
  // Opens and releases `f`, reading it unless `read` is false: whether the
  // kernel was told to keep its cache.
  auto open_keeps = [&](bool read = true) {
    uint64_t handle = 0;
    bool keep = true;
    EXPECT_EQ(fs().Open(Walk("f"), O_RDONLY, &handle, &keep), 0);
    if (read) ReadHandle(handle);
    EXPECT_EQ(fs().Release(handle), 0);
    return keep;
  };
  EXPECT_FALSE(open_keeps()) << "nothing read yet";
  EXPECT_TRUE(open_keeps()) << "read, unchanged";
  store_.SetObject("v/f", "other");  // same size, same second: only the ETag differs
  EXPECT_FALSE(open_keeps()) << "changed in the store";
  EXPECT_TRUE(open_keeps()) << "the new version read";
  store_.SetObject("v/f", "third");
  EXPECT_FALSE(open_keeps(false)) << "changed, not read";
  EXPECT_FALSE(open_keeps()) << "the open before dropped the cache without reading";
  EXPECT_TRUE(open_keeps());
  ASSERT_EQ(WriteFile("f", "fourth"), 0);
  EXPECT_FALSE(open_keeps()) << "written here";
  EXPECT_TRUE(open_keeps());

  // A reader of the old version still feeding the kernel's cache while a
  // reader of the new one does: bytes of both may be cached.
  const size_t size = 1 << 20;
  store_.SetObject("v/f", std::string(size, 'o'));
  EXPECT_FALSE(open_keeps());
  uint64_t old_reader = 0, new_reader = 0;
  ASSERT_EQ(fs().Open(Walk("f"), O_RDONLY, &old_reader), 0);
  EXPECT_EQ(ReadHandle(old_reader, 0, 1), "o");  // its read-ahead holds the rest
  store_.SetObject("v/f", std::string(size, 'n'));
  ASSERT_EQ(fs().Open(Walk("f"), O_RDONLY, &new_reader), 0);
  EXPECT_EQ(ReadHandle(old_reader, 4096, 1), "o");
  EXPECT_EQ(ReadHandle(new_reader, 0, 1), "n");
  EXPECT_EQ(fs().Release(old_reader), 0);
  EXPECT_EQ(fs().Release(new_reader), 0);
  EXPECT_FALSE(open_keeps()) << "two versions read";
  EXPECT_TRUE(open_keeps());
}

// Uploads that finish while a directory's names are listed again (a
// directory being filled, with uploads in the background) do not make the
// listing worthless: their names are added, and new names still need no
// request of their own.
TEST_F(FileSystemTest, UploadsDuringARelistingKeepItsNames) {
  options_.dir_ttl = std::chrono::milliseconds(20);
  Entry entry;
  ASSERT_EQ(fs().Mkdir(kRootIno, "d", 0755, Caller{}, &entry), 0);
  uint64_t handle = OpenForWriting("d/a");
  ASSERT_EQ(fs().Write(handle, 0, "a", 1), 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(30));  // the listing expired
  std::atomic<bool> uploaded{false};
  store_.SetHook([&](Op op, const std::string& key) {
    if (op == Op::kList && key == "v/d/" && !uploaded.exchange(true)) {
      EXPECT_EQ(fs().Fsync(handle), 0);
    }
    return util::Status::OK();
  });
  Ino dir = Walk("d");
  store_.ResetRequests();
  EXPECT_EQ(fs().Lookup(dir, "new", &entry), ENOENT);
  EXPECT_TRUE(uploaded);
  EXPECT_EQ(store_.requests(Op::kHead), 0);
  EXPECT_EQ(store_.requests(Op::kList), 1);
  EXPECT_EQ(fs().Lookup(dir, "other", &entry), ENOENT);
  EXPECT_EQ(store_.requests(Op::kList), 1);
  EXPECT_EQ(fs().Release(handle), 0);
}

// With --write-back a close returns while the upload waits in the queue:
// until the store has the file, this mount answers it from what it holds,
// also once the kernel forgot its inode, and unmounting (FlushAll) waits.
TEST_F(FileSystemTest, WriteBackClosesBeforeTheUploadAndTheMountSeesItsFiles) {
  options_.write_back = true;
  Entry entry;
  ASSERT_EQ(fs().Mkdir(kRootIno, "d", 0755, Caller{}, &entry), 0);
  Gate gate;
  store_.SetHook([&](Op op, const std::string&) {
    if (op == Op::kPut) gate.Wait();
    return util::Status::OK();
  });
  const std::vector<std::string> names = {"a", "b", "empty"};
  for (const std::string& name : names) {
    ASSERT_EQ(WriteFile("d/" + name, name == "empty" ? "" : "data of " + name), 0);
  }
  EXPECT_EQ(Object("v/d/a"), "<none>");
  EXPECT_EQ(fs().queued_uploads().files, 4u);  // and the directory's marker
  for (const std::string& name : names) fs().Forget(Walk("d/" + name), 2);
  store_.ResetRequests();
  EXPECT_EQ(List("d"), (std::set<std::string>{"a", "b", "empty"}));
  EXPECT_EQ(ReadFile("d/a"), "data of a");
  EXPECT_EQ(SizeOf("d/b"), 9);
  EXPECT_EQ(SizeOf("d/empty"), 0);
  for (Op op : {Op::kHead, Op::kGet, Op::kList}) EXPECT_EQ(store_.requests(op), 0);
  EXPECT_EQ(List(""), std::set<std::string>{"d"});

  std::atomic<bool> flushed{false};
  std::thread unmount([&] {
    EXPECT_TRUE(fs().FlushAll().ok());
    flushed = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(flushed);
  gate.Open();
  unmount.join();
  EXPECT_EQ(Object("v/d/a"), "data of a");
  EXPECT_EQ(Object("v/d/b"), "data of b");
  EXPECT_EQ(Object("v/d/empty"), "");
  EXPECT_EQ(Object("v/d/"), "");
  EXPECT_EQ(fs().queued_uploads().files, 0u);
}

TEST_F(FileSystemTest, WriteBackFsyncOfADirectoryUploadsItsQueuedEntries) {
  options_.write_back = true;
  Entry entry;
  ASSERT_EQ(fs().Mkdir(kRootIno, "d", 0755, Caller{}, &entry), 0);
  ASSERT_EQ(WriteFile("d/a", "in d"), 0);
  ASSERT_EQ(WriteFile("other", "elsewhere"), 0);
  ASSERT_EQ(fs().Rename(Walk("d"), "a", Walk("d"), "b", false), 0);
  ASSERT_EQ(fs().FsyncDir(Walk("d")), 0);
  EXPECT_EQ(Object("v/d/"), "");
  EXPECT_EQ(Object("v/d/b"), "in d");
  EXPECT_EQ(Object("v/d/a"), "<none>");
  EXPECT_TRUE(fs().FlushAll().ok());
  EXPECT_EQ(Object("v/other"), "elsewhere");
}

TEST_F(FileSystemTest, WriteBackFsyncWaitsForTheStore) {
  options_.write_back = true;
  Gate gate;
  store_.SetHook([&](Op op, const std::string&) {
    if (op == Op::kPut) gate.Wait();
    return util::Status::OK();
  });
  uint64_t handle = OpenForWriting("f");
  ASSERT_EQ(fs().Write(handle, 0, "durable", 7), 0);
  ASSERT_EQ(fs().Flush(handle), 0);
  std::atomic<bool> synced{false};
  std::thread fsync([&] {
    EXPECT_EQ(fs().Fsync(handle), 0);
    synced = true;
  });
  gate.AwaitEntered();
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(synced);
  gate.Open();
  fsync.join();
  EXPECT_EQ(Object("v/f"), "durable");
  EXPECT_EQ(fs().Release(handle), 0);
}

// A store that refuses the uploads: closes still succeed, the data stays
// readable here, every failure is counted and tried again, and unmounting
// fails (until its deadline) rather than drop anything; once the store
// takes uploads again, everything reaches it.
TEST_F(FileSystemTest, WriteBackKeepsWhatTheStoreRefusesAndUnmountingFails) {
  options_.write_back = true;
  options_.write_back_retry = std::chrono::milliseconds(10);
  std::atomic<bool> down{true};
  store_.SetHook([&](Op op, const std::string&) {
    return down && op == Op::kPut ? Refused() : util::Status::OK();
  });
  for (int i = 0; i < 3; ++i) ASSERT_EQ(WriteFile(util::Sprintf("f%d", i), "kept"), 0);
  util::Status flushed =
      fs().FlushAll(std::chrono::steady_clock::now() + std::chrono::milliseconds(300));
  EXPECT_FALSE(flushed.ok());
  EXPECT_EQ(flushed.message(), "3 closed files (12 bytes) are not in the store yet");
  EXPECT_GT(fs().queued_uploads().failures, 3u);
  EXPECT_EQ(List(""), (std::set<std::string>{"f0", "f1", "f2"}));
  EXPECT_EQ(ReadFile("f1"), "kept");
  EXPECT_TRUE(store_.Keys().empty());
  down = false;
  EXPECT_TRUE(fs().FlushAll().ok());
  EXPECT_EQ(store_.Keys(), (std::vector<std::string>{"v/f0", "v/f1", "v/f2"}));
}

TEST_F(FileSystemTest, WriteBackUploadsInParallel) {
  options_.write_back = true;
  std::atomic<int> in_flight{0}, most{0};
  store_.SetHook([&](Op op, const std::string&) {
    if (op != Op::kPut) return util::Status::OK();
    int now = ++in_flight;
    for (int seen = most; now > seen && !most.compare_exchange_weak(seen, now);) {
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    --in_flight;
    return util::Status::OK();
  });
  for (int i = 0; i < 8; ++i) ASSERT_EQ(WriteFile(util::Sprintf("f%d", i), "x"), 0);
  EXPECT_TRUE(fs().FlushAll().ok());
  EXPECT_EQ(store_.Keys().size(), 8u);
  EXPECT_EQ(most, 8);  // small files: all at once
}

// What changes a queued file before its upload changes what is uploaded:
// a removal leaves nothing, a rename lands under the new name, a chmod and
// a second write travel with it; likewise for a new directory's marker.
TEST_F(FileSystemTest, WriteBackUploadsWhatTheFileBecameAfterItsClose) {
  options_.write_back = true;
  options_.write_back_hold = std::chrono::milliseconds(500);  // for a slow machine
  store_.SetObject("v/to", "replaced");
  ASSERT_EQ(WriteFile("removed", "gone"), 0);
  ASSERT_EQ(WriteFile("from", "moved"), 0);
  ASSERT_EQ(WriteFile("changed", "first"), 0);
  store_.ResetRequests();
  ASSERT_EQ(fs().Unlink(kRootIno, "removed"), 0);
  ASSERT_EQ(fs().Rename(kRootIno, "from", kRootIno, "to", false), 0);
  struct stat values = {};
  values.st_mode = 0600;
  struct stat out;
  ASSERT_EQ(fs().SetAttr(Walk("changed"), FileSystem::kSetMode, values, &out), 0);
  ASSERT_EQ(WriteFile("changed", "second"), 0);
  Entry entry;
  for (const char* dir : {"gone", "kept"}) {
    ASSERT_EQ(fs().Mkdir(kRootIno, dir, 0755, Caller{}, &entry), 0);
  }
  ASSERT_EQ(fs().Rmdir(kRootIno, "gone"), 0);
  EXPECT_TRUE(fs().FlushAll().ok());
  EXPECT_EQ(store_.requests(Op::kCopy), 0);  // the rename moved only the upload
  EXPECT_EQ(store_.Keys(), (std::vector<std::string>{"v/changed", "v/kept/", "v/to"}));
  EXPECT_EQ(Object("v/to"), "moved");
  EXPECT_EQ(Object("v/changed"), "second");
  EXPECT_EQ(store_.MetadataOf("v/changed").at("mode"), "33152");  // S_IFREG | 0600
}

// A chmod of a directory or of a file at rest is a copy of its object onto
// itself; with --write-back it is queued like an upload, and this mount
// shows the new mode at once, without asking the store (tar sets the modes
// and times of every directory it made once it is done).
TEST_F(FileSystemTest, WriteBackStoresAttributesOfObjectsAtRestInTheBackground) {
  options_.write_back = true;
  options_.stat_ttl = std::chrono::milliseconds(0);
  store_.SetObject("v/d/", "");
  store_.SetObject("v/f", "at rest");
  Gate gate;
  store_.SetHook([&](Op op, const std::string&) {
    if (op == Op::kReplaceMetadata) gate.Wait();
    return util::Status::OK();
  });
  struct stat values = {};
  values.st_mode = 0700;
  struct stat out;
  for (const char* path : {"d", "f"}) {
    ASSERT_EQ(fs().SetAttr(Walk(path), FileSystem::kSetMode, values, &out), 0) << path;
    EXPECT_EQ(out.st_mode & 07777, 0700u) << path;
  }
  store_.ResetRequests();
  for (const char* path : {"d", "f"}) {
    ASSERT_EQ(fs().GetAttr(Walk(path), &out), 0) << path;
    EXPECT_EQ(out.st_mode & 07777, 0700u) << path;
  }
  EXPECT_EQ(store_.requests(Op::kHead), 0);
  EXPECT_EQ(store_.MetadataOf("v/f").count("mode"), 0u);
  gate.Open();
  EXPECT_TRUE(fs().FlushAll().ok());
  EXPECT_EQ(store_.MetadataOf("v/d/").at("mode"), "16832");  // S_IFDIR | 0700
  EXPECT_EQ(store_.MetadataOf("v/f").at("mode"), "33216");   // S_IFREG | 0700
  EXPECT_EQ(Object("v/f"), "at rest");
}

}  // namespace
}  // namespace quillfs
