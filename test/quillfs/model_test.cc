// A randomized model-based test: the same random sequence of file
// operations runs on a quillfs mount and on a local directory, and every
// result (return value, errno, bytes read, directory listing) and the final
// trees must agree. Besides plain calls, the steps keep a descriptor open
// across others (written, read, truncated, closed and reopened), read
// through mmap, remove files right after creating them, and make the
// kernel forget its inodes (drop_caches) now and then, as memory pressure
// does. Several fixed seeds run per server, each in a directory of its own
// (QUILLFS_MODEL_SEED runs one); the seed is printed with every failure, so
// a failing sequence can be run again.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <setjmp.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <map>
#include <random>
#include <set>
#include <string>

#include "pkg/util/format.h"
#include "test/quillfs/quillfs_mount.h"
#include "test/support/s3_servers.h"

namespace quillfs_test {
namespace {

// What one operation answered: the result, errno on failure, and data.
struct Outcome {
  long result = 0;
  int err = 0;
  std::string data;
  bool operator==(const Outcome&) const = default;
};

std::string Describe(const Outcome& o) {
  return util::Sprintf("result=%d errno=%s data(%d)=%q", o.result,
                       o.err == 0 ? "0" : strerror(o.err), o.data.size(),
                       o.data.size() > 64 ? o.data.substr(0, 64) + "..." : o.data);
}

std::string ParentOf(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? "" : path.substr(0, slash);
}

Outcome Result(long result) {
  Outcome o;
  o.result = result;
  if (result < 0) o.err = errno;
  return o;
}

Outcome WriteAt(const std::string& path, uint64_t offset, const std::string& data, bool trunc) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | (trunc ? O_TRUNC : 0), 0644);
  if (fd < 0) return Result(-1);
  ssize_t n = pwrite(fd, data.data(), data.size(), static_cast<off_t>(offset));
  Outcome o = Result(n);
  if (close(fd) != 0 && o.err == 0) o = Result(-1);
  return o;
}

Outcome ReadAt(const std::string& path, uint64_t offset, size_t size) {
  int fd = open(path.c_str(), O_RDONLY);
  if (fd < 0) return Result(-1);
  std::string buffer(size, '\0');
  ssize_t n = pread(fd, buffer.data(), size, static_cast<off_t>(offset));
  Outcome o = Result(n);
  if (n > 0) o.data = buffer.substr(0, static_cast<size_t>(n));
  close(fd);
  return o;
}

// A read through a shared mapping of the whole file, as the kernel pages it
// in; a SIGBUS (a mapping past what the file holds) is an outcome too.
sigjmp_buf bus_jump;
void OnBus(int) { siglongjmp(bus_jump, 1); }

// Copies mapped bytes; false when touching them raised SIGBUS.
bool CopyMapped(const char* from, size_t size, std::string* out) {
  if (sigsetjmp(bus_jump, 1) != 0) return false;
  out->assign(from, size);
  return true;
}

Outcome MappedRead(const std::string& path, uint64_t offset, size_t size) {
  int fd = open(path.c_str(), O_RDONLY);
  if (fd < 0) return Result(-1);
  struct stat st;
  Outcome o = Result(fstat(fd, &st));
  if (o.err != 0 || st.st_size == 0 || offset >= static_cast<uint64_t>(st.st_size)) {
    close(fd);
    return o;
  }
  size = std::min<uint64_t>(size, st.st_size - offset);
  void* map = mmap(nullptr, st.st_size, PROT_READ, MAP_SHARED, fd, 0);
  close(fd);
  if (map == MAP_FAILED) return Result(-1);
  struct sigaction bus = {}, previous;
  bus.sa_handler = OnBus;
  sigaction(SIGBUS, &bus, &previous);
  if (!CopyMapped(static_cast<const char*>(map) + offset, size, &o.data)) o.data = "<SIGBUS>";
  sigaction(SIGBUS, &previous, nullptr);
  munmap(map, st.st_size);
  return o;
}

void DropKernelCaches() {
  util::Status status = ForgetKernelInodes();
  ASSERT_TRUE(status.ok()) << status.message();
}

Outcome List(const std::string& path) {
  DIR* dir = opendir(path.c_str());
  if (dir == nullptr) return Result(-1);
  std::set<std::string> names;
  while (dirent* entry = readdir(dir)) names.insert(entry->d_name);
  closedir(dir);
  Outcome o;
  for (const std::string& name : names) o.data += name + "\n";
  return o;
}

Outcome Stat(const std::string& path) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return Result(-1);
  Outcome o;
  o.data = S_ISDIR(st.st_mode) ? "dir" : util::Sprintf("file %d", st.st_size);
  return o;
}

// Every path below `root` with its type and content, for the final check.
void Walk(const std::string& root, const std::string& rel, std::map<std::string, std::string>* out) {
  DIR* dir = opendir((root + rel).c_str());
  if (dir == nullptr) return;
  std::vector<std::string> names;
  while (dirent* entry = readdir(dir)) {
    std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  closedir(dir);
  for (const std::string& name : names) {
    std::string path = rel + "/" + name;
    struct stat st;
    if (stat((root + path).c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      (*out)[path] = "dir";
      Walk(root, path, out);
    } else {
      (*out)[path] = "file:" + ReadAt(root + path, 0, st.st_size + 1).data;
    }
  }
}

class ModelTest : public ::testing::TestWithParam<s3test::Server> {};

// Runs `operations` random steps of `seed` on both roots (the local one
// first) and compares every outcome and the trees at the end.
void RunSequence(unsigned seed, int operations, const std::string roots[2]) {
  SCOPED_TRACE(util::Sprintf("seed %d (rerun with QUILLFS_MODEL_SEED=%d)", seed, seed));
  const std::vector<std::string> paths = {"a",    "b",    "d1",      "d2",      "d1/a",
                                          "d1/c", "d1/e", "d1/e/f",  "d2/a",    "d1/e/g"};
  std::mt19937 random(seed);
  auto pick = [&]() { return paths[random() % paths.size()]; };
  auto bytes = [&](size_t size) {
    std::string data(size, '\0');
    for (char& c : data) c = static_cast<char>('a' + random() % 26);
    return data;
  };

  int succeeded = 0;
  int held[2] = {-1, -1};
  std::string held_path;
  std::string history;  // every step so far, for the failure message
  for (int step = 0; step < operations; ++step) {
    if (step % 20 == 19) {
      ASSERT_NO_FATAL_FAILURE(DropKernelCaches());
      history += util::Sprintf("    %d: (the kernel forgets its inodes)\n", step);
    }
    int kind = static_cast<int>(random() % 100);
    std::string path = pick();
    std::string other = pick();
    std::string what;
    Outcome outcomes[2];
    if (kind < 22) {
      bool large = random() % 50 == 0;
      size_t size = large ? (6 << 20) + random() % 1000 : random() % 20000;
      uint64_t offset = random() % 3 == 0 ? 0 : random() % 30000;
      bool trunc = random() % 4 == 0;
      std::string data = bytes(size);
      what = util::Sprintf("write %s at %d, %d bytes%s", path, offset, size, trunc ? ", O_TRUNC" : "");
      for (int i = 0; i < 2; ++i) outcomes[i] = WriteAt(roots[i] + "/" + path, offset, data, trunc);
    } else if (kind < 36) {
      uint64_t offset = random() % 30000;
      size_t size = 1 + random() % 40000;
      what = util::Sprintf("read %s at %d, %d bytes", path, offset, size);
      for (int i = 0; i < 2; ++i) outcomes[i] = ReadAt(roots[i] + "/" + path, offset, size);
    } else if (kind < 41) {
      uint64_t offset = random() % 30000;
      size_t size = 1 + random() % 40000;
      what = util::Sprintf("read %s through mmap at %d, %d bytes", path, offset, size);
      for (int i = 0; i < 2; ++i) outcomes[i] = MappedRead(roots[i] + "/" + path, offset, size);
    } else if (kind < 47) {
      off_t size = static_cast<off_t>(random() % 40000);
      what = util::Sprintf("truncate %s to %d", path, size);
      for (int i = 0; i < 2; ++i) outcomes[i] = Result(truncate((roots[i] + "/" + path).c_str(), size));
    } else if (kind < 56) {
      what = util::Sprintf("rename %s to %s", path, other);
      for (int i = 0; i < 2; ++i) {
        outcomes[i] = Result(rename((roots[i] + "/" + path).c_str(), (roots[i] + "/" + other).c_str()));
      }
    } else if (kind < 65) {
      what = "mkdir " + path;
      for (int i = 0; i < 2; ++i) outcomes[i] = Result(mkdir((roots[i] + "/" + path).c_str(), 0755));
    } else if (kind < 70) {
      what = "rmdir " + path;
      for (int i = 0; i < 2; ++i) outcomes[i] = Result(rmdir((roots[i] + "/" + path).c_str()));
    } else if (kind < 76) {
      what = "unlink " + path;
      for (int i = 0; i < 2; ++i) outcomes[i] = Result(unlink((roots[i] + "/" + path).c_str()));
    } else if (kind < 79) {
      // As touch followed by rm, or a test suite's create-then-unlink.
      what = "create, close and unlink " + path;
      for (int i = 0; i < 2; ++i) {
        std::string at = roots[i] + "/" + path;
        int fd = open(at.c_str(), O_WRONLY | O_CREAT, 0644);
        outcomes[i] = Result(fd < 0 ? -1 : close(fd));
        if (fd >= 0) outcomes[i] = Result(unlink(at.c_str()));
      }
    } else if (kind < 88) {
      // A descriptor kept open across the other operations: opened (also
      // creating), written, read and truncated through, closed, reopened.
      int action = static_cast<int>(random() % 5);
      if (held[0] < 0 && action != 0) action = 0;
      if (action == 0 && held[0] >= 0) action = 3;
      if (action == 0) {
        held_path = path;
        what = "open and keep " + path;
        for (int i = 0; i < 2; ++i) {
          held[i] = open((roots[i] + "/" + path).c_str(), O_RDWR | O_CREAT, 0644);
          outcomes[i] = Result(held[i] < 0 ? -1 : 0);
        }
      } else if (action == 1) {
        std::string data = bytes(random() % 9000);
        off_t offset = static_cast<off_t>(random() % 20000);
        what = util::Sprintf("write %d bytes at %d through the kept descriptor", data.size(), offset);
        for (int i = 0; i < 2; ++i) outcomes[i] = Result(pwrite(held[i], data.data(), data.size(), offset));
      } else if (action == 2) {
        size_t size = 1 + random() % 20000;
        off_t offset = static_cast<off_t>(random() % 20000);
        what = util::Sprintf("read %d bytes at %d through the kept descriptor", size, offset);
        for (int i = 0; i < 2; ++i) {
          std::string buffer(size, '\0');
          ssize_t n = pread(held[i], buffer.data(), size, offset);
          outcomes[i] = Result(n);
          if (n > 0) outcomes[i].data = buffer.substr(0, static_cast<size_t>(n));
        }
      } else if (action == 3) {
        // Closed, and opened again by name, as a program that reopens its
        // file every few operations: the size it finds is the one it left.
        bool reopen = random() % 2 == 0;
        what = reopen ? "close and reopen the kept descriptor (" + held_path + ")"
                      : "close the kept descriptor";
        for (int i = 0; i < 2; ++i) {
          outcomes[i] = Result(close(held[i]));
          held[i] = -1;
        }
        if (reopen) {
          ASSERT_NO_FATAL_FAILURE(DropKernelCaches());
          for (int i = 0; i < 2; ++i) {
            held[i] = open((roots[i] + "/" + held_path).c_str(), O_RDWR);
            struct stat st;
            if (held[i] < 0) {
              outcomes[i] = Result(-1);
            } else if (fstat(held[i], &st) == 0) {
              off_t end = lseek(held[i], 0, SEEK_END);
              outcomes[i].data = util::Sprintf("size %d, end %d", st.st_size, end);
            }
          }
        }
      } else {
        off_t size = static_cast<off_t>(random() % 30000);
        what = util::Sprintf("ftruncate the kept descriptor to %d", size);
        for (int i = 0; i < 2; ++i) outcomes[i] = Result(ftruncate(held[i], size));
      }
      if (held[0] < 0 && held[1] >= 0) {
        close(held[1]);
        held[1] = -1;
      }
    } else if (kind < 93) {
      std::string dir = random() % 3 == 0 ? "" : ParentOf(path);
      what = "readdir /" + dir;
      for (int i = 0; i < 2; ++i) outcomes[i] = List(roots[i] + "/" + dir);
    } else {
      what = "stat " + path;
      for (int i = 0; i < 2; ++i) outcomes[i] = Stat(roots[i] + "/" + path);
    }
    if (outcomes[0].err == 0) ++succeeded;
    ASSERT_EQ(outcomes[0], outcomes[1])
        << "step " << step << ": " << what << "\n  local: " << Describe(outcomes[0])
        << "\n  mount: " << Describe(outcomes[1]) << "\n  after:\n" << history;
    history += util::Sprintf("    %d: %s -> %s\n", step, what, Describe(outcomes[0]).substr(0, 40));
  }
  for (int fd : held) {
    if (fd >= 0) close(fd);
  }
  std::printf("seed %u: %d of %d operations succeeded\n", seed, succeeded, operations);
  ASSERT_NO_FATAL_FAILURE(DropKernelCaches());
  std::map<std::string, std::string> trees[2];
  for (int i = 0; i < 2; ++i) Walk(roots[i], "", &trees[i]);
  EXPECT_TRUE(trees[0] == trees[1]) << "the final trees differ";
  for (const auto& [path, content] : trees[0]) {
    auto it = trees[1].find(path);
    EXPECT_TRUE(it != trees[1].end() && it->second == content) << path;
  }
}

TEST_P(ModelTest, MountBehavesLikeALocalDirectory) {
  std::vector<unsigned> seeds;
  if (const char* env = getenv("QUILLFS_MODEL_SEED")) {
    seeds.push_back(std::strtoul(env, nullptr, 10));
  } else {
    for (unsigned i = 0; i < (GetParam().name == "ceph" ? 16u : 4u); ++i) seeds.push_back(20261220 + i);
  }
  const int operations = GetParam().name == "ceph" ? 250 : 150;

  std::unique_ptr<s3::Client> client = s3test::ClientOf(GetParam());
  std::string bucket = s3test::UniqueBucketName("qfsmodel");
  ASSERT_TRUE(client->api().CreateBucket(bucket, "").ok());
  Mount mount;
  // Small parts so that the sequence also streams multipart uploads.
  util::Status status =
      Mount::Start(GetParam(), bucket, "m", {"--part-size", "5M", "--write-buffer", "16M"}, &mount);
  ASSERT_TRUE(status.ok()) << status.message();
  const std::string local = MakeTempDir("model");
  for (unsigned seed : seeds) {
    const std::string name = util::Sprintf("/seed%d", seed);
    const std::string roots[2] = {local + name, mount.path() + name};
    for (const std::string& root : roots) ASSERT_EQ(mkdir(root.c_str(), 0755), 0) << root;
    RunSequence(seed, operations, roots);
    if (HasFatalFailure()) break;
  }
  EXPECT_TRUE(mount.Unmount().ok());
  s3test::DeleteBucketAndObjects(client->api(), bucket);
}

INSTANTIATE_TEST_SUITE_P(Servers, ModelTest, ::testing::ValuesIn(s3test::StoreServers()),
                         s3test::ServerName<::testing::TestParamInfo<s3test::Server>>);

}  // namespace
}  // namespace quillfs_test
