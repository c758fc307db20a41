// CacheFile over a temporary directory, with several opens of it standing
// for the processes of a node (each open is its own file description, so
// they take the file's locks against each other as processes do): what they
// share, the order blocks leave in, what becomes of files that are not
// ours, and that a user killed at any moment leaves an index the others
// repair.
#include "pkg/quillfs/cache_file.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "test/support/temp_dir.h"

namespace quillfs {
namespace {

constexpr uint64_t kBlock = CacheFile::kBlockSize;

// Room for `slots` blocks and their index.
uint64_t CapacityFor(uint64_t slots) { return slots * kBlock + (64 << 10); }

CacheFile::Name NameOf(int n) {
  CacheFile::Name name{};
  for (size_t i = 0; i < name.size(); ++i) name[i] = static_cast<uint8_t>(n * 31 + i * 7);
  return name;
}

// The bytes that block `n` holds, recognisable at every place.
std::string DataOf(int n, size_t size = kBlock) {
  std::string data(size, '\0');
  for (size_t i = 0; i < size; ++i) data[i] = static_cast<char>(n * 13 + i / 512);
  return data;
}

CacheFile::Checks ChecksOf(int n) {
  CacheFile::Checks checks{};
  checks[0] = static_cast<uint64_t>(n) * 1000003;
  return checks;
}

class CacheFileTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(dir_.empty()); }

  std::unique_ptr<CacheFile> Open(uint64_t slots, std::string* note = nullptr) {
    std::unique_ptr<CacheFile> file;
    std::string ignored;
    util::Status status = CacheFile::Open(dir_, CapacityFor(slots), std::nullopt, &file,
                                          note != nullptr ? note : &ignored);
    EXPECT_TRUE(status.ok()) << status.message();
    return file;
  }
  // Stores block `n` under its name; false when it was not reserved.
  static bool Store(CacheFile& file, int n) {
    CacheFile::Ref ref;
    bool reserved = false, evicted = false;
    std::string data = DataOf(n);
    if (!file.Reserve(NameOf(n), kBlock, &ref, &reserved, &evicted).ok() || !reserved) return false;
    return file.WriteSlot(ref.slot, data.data(), data.size()).ok() &&
           file.Commit(ref, ChecksOf(n)).ok();
  }
  // Whether block `n` is held with its checks (and bytes).
  static bool Holds(CacheFile& file, int n, bool bytes = true) {
    CacheFile::Block block;
    bool found = false;
    EXPECT_TRUE(file.Find(NameOf(n), &block, &found).ok());
    if (!found) return false;
    EXPECT_EQ(block.checks, ChecksOf(n)) << n;
    if (!bytes) return true;
    std::string data(kBlock, '\0');
    EXPECT_TRUE(file.ReadSlot(block.ref.slot, 0, kBlock, data.data()).ok());
    EXPECT_TRUE(data == DataOf(n)) << n;
    return true;
  }

  testsupport::TempDir temp_{"cache-file"};
  const std::string dir_ = temp_.path() + "/cache";
};

TEST_F(CacheFileTest, UsersShareBlocksAndOneOrderOfUse) {
  auto a = Open(3);
  auto b = Open(3);
  ASSERT_TRUE(a && b);
  EXPECT_EQ((std::filesystem::status(dir_).permissions() & std::filesystem::perms::all),
            std::filesystem::perms::owner_all);
  for (int n : {0, 1, 2}) ASSERT_TRUE(Store(*a, n)) << n;
  EXPECT_FALSE(Store(*b, 1)) << "held already";
  EXPECT_TRUE(Holds(*b, 0));  // 0 is now the most recent, 1 the least
  ASSERT_TRUE(Store(*b, 3));
  EXPECT_FALSE(Holds(*a, 1));
  for (int n : {0, 2, 3}) EXPECT_TRUE(Holds(*a, n)) << n;
  EXPECT_EQ(a->usage().blocks, 3u);
  EXPECT_EQ(a->usage().bytes_held, 3 * kBlock);

  // A block dropped, or one whose slot was taken before it was committed,
  // is not answered.
  CacheFile::Block block;
  bool found = false;
  ASSERT_TRUE(b->Find(NameOf(2), &block, &found).ok() && found);
  ASSERT_TRUE(a->Drop(block.ref).ok());
  EXPECT_FALSE(Holds(*b, 2));
  CacheFile::Ref stale;
  bool reserved = false, evicted = false;
  ASSERT_TRUE(a->Reserve(NameOf(7), kBlock, &stale, &reserved, &evicted).ok() && reserved);
  EXPECT_FALSE(evicted) << "the dropped block's slot was free";
  for (int n : {8, 9, 10}) ASSERT_TRUE(Store(*b, n));  // one of them takes 7's slot
  ASSERT_TRUE(a->Commit(stale, ChecksOf(7)).ok());
  EXPECT_FALSE(Holds(*a, 7));
  for (int n : {8, 9, 10}) EXPECT_TRUE(Holds(*a, n)) << n;
}

TEST_F(CacheFileTest, KeepsBlocksAcrossRunsWithinItsSize) {
  {
    auto a = Open(4);
    ASSERT_TRUE(a);
    for (int n = 0; n < 6; ++n) ASSERT_TRUE(Store(*a, n));
  }
  auto again = Open(4);
  ASSERT_TRUE(again);
  for (int n : {2, 3, 4, 5}) EXPECT_TRUE(Holds(*again, n)) << n;
  EXPECT_FALSE(Holds(*again, 0));
  uint64_t on_disk = 0;
  for (const auto& item : std::filesystem::directory_iterator(dir_)) {
    on_disk += item.file_size();
  }
  EXPECT_LE(on_disk, CapacityFor(4));

  // Another size is taken only once no one else uses the file.
  std::string note;
  auto other = Open(8, &note);
  ASSERT_TRUE(other);
  EXPECT_EQ(other->usage().slots, 4u);
  EXPECT_NE(note.find("keeps 4 blocks"), std::string::npos) << note;
  EXPECT_TRUE(Holds(*other, 5));
  other.reset();
  again.reset();
  auto resized = Open(8, &note);
  ASSERT_TRUE(resized);
  EXPECT_EQ(resized->usage().slots, 8u);
  EXPECT_TRUE(note.empty());
  EXPECT_FALSE(Holds(*resized, 5));
}

TEST_F(CacheFileTest, FilesThatAreNotOneOfOursAreMadeAnewOrRefused) {
  const std::string path = dir_ + "/" + CacheFile::kFileName;
  struct Case {
    const char* what;
    void (*damage)(const std::string& path);
    bool usable;
  };
  const Case cases[] = {
      {"truncated", [](const std::string& p) { std::filesystem::resize_file(p, 10000); }, true},
      {"grown", [](const std::string& p) {
         std::filesystem::resize_file(p, std::filesystem::file_size(p) + 4096);
       }, true},
      {"garbage of the same size",
       [](const std::string& p) {
         int fd = open(p.c_str(), O_WRONLY);
         std::string junk(8192, 'x');
         ASSERT_EQ(pwrite(fd, junk.data(), junk.size(), 0), 8192);
         close(fd);
       }, true},
      {"another layout's version",
       [](const std::string& p) {
         int fd = open(p.c_str(), O_WRONLY);
         uint32_t version = 99;
         ASSERT_EQ(pwrite(fd, &version, sizeof version, 8), 4);
         close(fd);
       }, true},
      {"readable by others", [](const std::string& p) { chmod(p.c_str(), 0644); }, false},
      {"a symbolic link",
       [](const std::string& p) {
         std::filesystem::remove(p);
         std::filesystem::create_symlink("/etc/passwd", p);
       }, false},
  };
  for (const Case& c : cases) {
    std::filesystem::remove_all(dir_);
    {
      auto a = Open(4);
      ASSERT_TRUE(a);
      ASSERT_TRUE(Store(*a, 1));
    }
    c.damage(path);
    std::unique_ptr<CacheFile> file;
    std::string note;
    util::Status status = CacheFile::Open(dir_, CapacityFor(4), std::nullopt, &file, &note);
    EXPECT_EQ(status.ok(), c.usable) << c.what << ": " << status.message();
    if (!status.ok()) {
      EXPECT_NE(status.message().find(dir_), std::string::npos) << status.message();
      continue;
    }
    EXPECT_FALSE(Holds(*file, 1)) << c.what;
    EXPECT_TRUE(Store(*file, 2)) << c.what;
    EXPECT_TRUE(Holds(*file, 2)) << c.what;
  }
  // Files of older layouts go once unused; other files stay.
  std::filesystem::remove_all(dir_);
  std::filesystem::create_directory(dir_);
  for (const char* name : {"quillfs-cache-v0", "notes"}) {
    int fd = open((dir_ + "/" + name).c_str(), O_CREAT | O_WRONLY, 0600);
    close(fd);
  }
  EXPECT_TRUE(Open(4));
  EXPECT_FALSE(std::filesystem::exists(dir_ + "/quillfs-cache-v0"));
  EXPECT_TRUE(std::filesystem::exists(dir_ + "/notes"));
  std::unique_ptr<CacheFile> file;
  std::string note;
  EXPECT_FALSE(CacheFile::Open(temp_.path() + "/no/such", CapacityFor(4), std::nullopt, &file,
                               &note).ok());
  EXPECT_FALSE(CacheFile::Open(dir_, kBlock - 1, std::nullopt, &file, &note).ok());
}

// A user that died in the middle of a change left the index marked and its
// links half changed: the next user to take the lock, while others still
// use the file, rebuilds it from the entries.
TEST_F(CacheFileTest, AChangeCutShortIsRepairedByTheNextUser) {
  auto a = Open(8);
  ASSERT_TRUE(a);
  for (int n = 0; n < 5; ++n) ASSERT_TRUE(Store(*a, n));
  int fd = open((dir_ + "/" + CacheFile::kFileName).c_str(), O_WRONLY);
  ASSERT_GE(fd, 0);
  const uint32_t marked = 1;
  const std::string scrambled(64, '\xff');
  ASSERT_EQ(pwrite(fd, scrambled.data(), 8, 56), 8);  // the order's ends
  ASSERT_EQ(pwrite(fd, scrambled.data(), scrambled.size(), 4096), 64);  // chain heads
  ASSERT_EQ(pwrite(fd, &marked, sizeof marked, 48), 4);  // "being changed"
  close(fd);
  for (int n = 0; n < 5; ++n) EXPECT_TRUE(Holds(*a, n)) << n;
  EXPECT_EQ(a->usage().blocks, 5u);
  for (int n = 5; n < 12; ++n) EXPECT_TRUE(Store(*a, n)) << n;
  EXPECT_EQ(a->usage().blocks, 8u);
  for (int n = 4; n < 12; ++n) EXPECT_TRUE(Holds(*a, n)) << n;
}

// Users killed at any moment, also inside a change of the index: whoever
// comes next repairs it, and every block then found holds its own bytes.
TEST_F(CacheFileTest, UsersKilledAnywhereLeaveAnIndexOthersRepair) {
  ASSERT_TRUE(Open(6));
  std::vector<pid_t> children;
  auto start = [&](int seed) {
    pid_t pid = fork();
    if (pid == 0) {
      std::unique_ptr<CacheFile> file;
      std::string note;
      if (!CacheFile::Open(dir_, CapacityFor(6), std::nullopt, &file, &note).ok()) _exit(2);
      for (int i = 0;; ++i) {
        int n = (i * 7 + seed) % 20;
        CacheFile::Block block;
        bool found = false;
        if (!file->Find(NameOf(n), &block, &found).ok()) _exit(3);
        if (found && block.checks != ChecksOf(n)) _exit(4);
        if (!found) Store(*file, n);
      }
    }
    return pid;
  };
  for (int seed = 0; seed < 4; ++seed) children.push_back(start(seed));
  for (int round = 0; round < 40; ++round) {
    usleep(static_cast<useconds_t>(5000 + (round * 7919) % 20000));
    size_t victim = static_cast<size_t>(round) % children.size();
    kill(children[victim], SIGKILL);
    int status = 0;
    waitpid(children[victim], &status, 0);
    EXPECT_TRUE(WIFSIGNALED(status)) << "a user found a wrong entry: exit " << WEXITSTATUS(status);
    children[victim] = start(round);
  }
  for (pid_t pid : children) {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
  }
  auto after = Open(6);
  ASSERT_TRUE(after);
  int held = 0;
  // (Bytes written by a user that died late may be in a slot that is
  // another's now: the blocks' own checksums are BlockCache's.)
  for (int n = 0; n < 20; ++n) held += Holds(*after, n, false) ? 1 : 0;
  EXPECT_LE(held, 6);
  EXPECT_EQ(after->usage().blocks, static_cast<uint64_t>(held));
  for (int n = 20; n < 30; ++n) EXPECT_TRUE(Store(*after, n)) << n;
}

}  // namespace
}  // namespace quillfs
