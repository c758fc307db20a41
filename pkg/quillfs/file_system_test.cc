// FileSystem driven directly, as the FUSE session drives it, over the
// in-memory store: what reaches the store, what the caches spare, and what
// happens when the store fails or changes behind the mount's back. The
// real-mount tests (test/quillfs) prove the whole with a kernel and a server.
#include "pkg/quillfs/file_system.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <map>
#include <memory>
#include <set>
#include <string>

#include "pkg/quillfs/memory_store.h"

namespace quillfs {
namespace {

using Op = MemoryStore::Op;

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
  EXPECT_EQ(store_.MetadataOf("v/f"),
            (Metadata{{"color", "blue"}, {"mode", "33152"}, {"mtime", "5"}, {"uid", "7"}}));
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
  EXPECT_EQ(store_.MetadataOf("v/new"),
            (Metadata{{"gid", "0"}, {"mode", "33184"}, {"mtime", "1000000000"}, {"uid", "0"}}));
  // Rewritten, it keeps its mode; its stored time goes, as it is no longer
  // when the content was written.
  ASSERT_EQ(WriteFile("new", "rewritten"), 0);
  EXPECT_EQ(store_.MetadataOf("v/new"), (Metadata{{"gid", "0"}, {"mode", "33184"}, {"uid", "0"}}));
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

TEST_F(FileSystemTest, SymbolicLinksAreObjectsHoldingTheirTarget) {
  Entry entry;
  ASSERT_EQ(fs().Symlink(kRootIno, "link", "../target", Caller{5, 6}, &entry), 0);
  EXPECT_EQ(entry.attr.st_mode, S_IFLNK | 0777u);
  EXPECT_EQ(entry.attr.st_size, 9);
  EXPECT_EQ(Object("v/link"), "../target");
  EXPECT_EQ(store_.MetadataOf("v/link"), (Metadata{{"gid", "6"}, {"mode", "41471"}, {"uid", "5"}}));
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

}  // namespace
}  // namespace quillfs
