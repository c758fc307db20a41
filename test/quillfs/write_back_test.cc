// quillfs --write-back on a real mount, with the Ceph gateway behind the
// benchmarks' delaying proxy (a store 10 ms away) that is killed while
// uploads are queued and started again later: every file whose close
// succeeded must be in the store once the server, unmounted or stopped,
// has ended, and the server must not end before.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "pkg/util/format.h"
#include "test/quillfs/quillfs_mount.h"
#include "test/support/process.h"
#include "test/support/s3_servers.h"

namespace quillfs_test {
namespace {

// A port nobody listens on now.
int FreePort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  bind(fd, reinterpret_cast<sockaddr*>(&address), size);
  getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
  close(fd);
  return ntohs(address.sin_port);
}

class WriteBackTest : public ::testing::Test {
 protected:
  void SetUp() override {
    client_ = s3test::ClientOf(s3test::Ceph());
    bucket_ = s3test::UniqueBucketName("qfswb");
    ASSERT_TRUE(client_->api().CreateBucket(bucket_, "").ok());
    port_ = FreePort();
    ASSERT_NO_FATAL_FAILURE(StartStore());
  }
  void TearDown() override {
    mount_ = nullptr;
    s3test::DeleteBucketAndObjects(client_->api(), bucket_);
  }

  // The proxy in front of the gateway, on `port_`.
  void StartStore() {
    const std::string& upstream = s3test::Ceph().endpoint;
    proxy_ = std::make_unique<testsupport::Process>();
    ASSERT_TRUE(proxy_
                    ->Start({DELAY_PROXY, std::to_string(port_),
                             upstream.substr(upstream.rfind(':') + 1), "10"})
                    .ok());
    for (int i = 0; i < 100 && proxy_->Stdout().find("ready") == std::string::npos; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_NE(proxy_->Stdout().find("ready"), std::string::npos);
  }

  // Writes files under `prefix`, killing the store halfway, then `end`s
  // the server, starts the store again and checks what reached it.
  void WriteThroughAnOutage(
      const std::string& prefix,
      const std::function<void(const std::string& mountpoint, pid_t server)>& end);

  std::unique_ptr<s3::Client> client_;
  std::string bucket_;
  int port_ = 0;
  std::unique_ptr<testsupport::Process> proxy_;
  std::unique_ptr<Mount> mount_;
};

std::set<std::string> Names(const std::string& path) {
  std::set<std::string> names;
  DIR* dir = opendir(path.c_str());
  if (dir == nullptr) return names;
  while (dirent* entry = readdir(dir)) names.insert(entry->d_name);
  closedir(dir);
  return names;
}

std::string ContentOf(int i) { return util::Sprintf("file %d ", i) + std::string(4096, 'w'); }

// However the server is asked to end, it stays until the store has every
// file whose close succeeded.
TEST_F(WriteBackTest, EveryClosedFileReachesTheStoreThroughAnOutage) {
  struct Case {
    const char* how;
    std::function<void(const std::string& mountpoint, pid_t server)> end;
  };
  const Case cases[] = {
      {"umount",
       [](const std::string& mountpoint, pid_t) { ASSERT_EQ(umount2(mountpoint.c_str(), 0), 0); }},
      {"fusermount -u",
       [](const std::string& mountpoint, pid_t) {
         testsupport::CommandResult result =
             testsupport::RunCommand({"fusermount3", "-u", mountpoint});
         ASSERT_TRUE(result.exit.exited && result.exit.code == 0) << result.err;
       }},
      // As a systemd stop does: the server takes its mount away itself.
      {"SIGTERM", [](const std::string&, pid_t server) { ASSERT_EQ(kill(server, SIGTERM), 0); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.how);
    const std::string prefix = util::Sprintf("v%d", &c - cases);
    ASSERT_NO_FATAL_FAILURE(WriteThroughAnOutage(prefix, c.end));
  }
}

void WriteBackTest::WriteThroughAnOutage(
    const std::string& prefix,
    const std::function<void(const std::string& mountpoint, pid_t server)>& end) {
  s3test::Server through_proxy = s3test::Ceph();
  through_proxy.endpoint = util::Sprintf("http://127.0.0.1:%d", port_);
  mount_ = std::make_unique<Mount>();
  // New names in a new directory need no store while its listing is
  // fresh, nor does the kernel's walk through the directory while its
  // attributes are (a slow machine may take longer than the default second
  // between two files): files are created while the store is away.
  util::Status status =
      Mount::Start(through_proxy, bucket_, prefix,
                   {"--write-back", "--dir-ttl", "1h", "--stat-ttl", "1h"}, mount_.get());
  ASSERT_TRUE(status.ok()) << status.message();
  const std::string root = mount_->path() + "/d";
  ASSERT_EQ(mkdir(root.c_str(), 0755), 0);
  // Held open so that the kernel keeps the directory whatever other
  // programs do to the machine's caches: one it forgot is looked up again,
  // which asks the store unless a fresh listing of its parent answers, and
  // uploads that end during a listing keep it from being cached.
  int held = open(root.c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(held, 0) << strerror(errno);
  const int files = 200;
  auto write_file = [&](int i) {
    int fd = open(util::Sprintf("%s/f%03d", root, i).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0) << i << ": " << strerror(errno);
    const std::string content = ContentOf(i);
    ASSERT_EQ(write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
    ASSERT_EQ(close(fd), 0) << i;
  };
  for (int i = 0; i < files / 2; ++i) ASSERT_NO_FATAL_FAILURE(write_file(i));
  ASSERT_EQ(Names(mount_->path()), (std::set<std::string>{".", "..", "d"}));
  // Mid-queue: some files are in the store, most are not.
  proxy_->Kill();
  auto start = std::chrono::steady_clock::now();
  for (int i = files / 2; i < files; ++i) ASSERT_NO_FATAL_FAILURE(write_file(i));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10))
      << "closes wait for the store";
  // This mount shows those not uploaded from what it holds.
  ASSERT_EQ(ForgetKernelInodes().message(), "");
  EXPECT_EQ(Names(root).size(), static_cast<size_t>(files) + 2);
  for (int i : {files / 2, files - 1}) {
    int fd = open(util::Sprintf("%s/f%03d", root, i).c_str(), O_RDONLY);
    ASSERT_GE(fd, 0) << i << ": " << strerror(errno);
    std::string back(8192, '\0');
    back.resize(static_cast<size_t>(read(fd, back.data(), back.size())));
    close(fd);
    EXPECT_EQ(back, ContentOf(i)) << i;
  }

  close(held);

  // Asked to end while the store is away, the server stays to upload.
  pid_t server = mount_->server();
  ASSERT_NO_FATAL_FAILURE(end(mount_->path(), server));
  EXPECT_FALSE(WaitGone(server, 3)) << "the server ended with uploads queued";
  ASSERT_NO_FATAL_FAILURE(StartStore());
  EXPECT_TRUE(WaitGone(server, 90)) << "the server did not end once the store was back";
  EXPECT_FALSE(IsMounted(mount_->path()));

  std::vector<std::string> keys;
  ASSERT_TRUE(s3test::ListKeys(client_->api(), bucket_, prefix + "/d/", &keys).ok());
  EXPECT_EQ(keys.size(), static_cast<size_t>(files) + 1);  // and the marker
  for (int i = 0; i < files; ++i) {
    std::string body;
    const std::string key = util::Sprintf("%s/d/f%03d", prefix, i);
    ASSERT_TRUE(client_->api().GetObject(bucket_, key, 0, 0, &body).ok()) << key;
    EXPECT_EQ(body, ContentOf(i)) << key;
  }
  mount_ = nullptr;
}

}  // namespace
}  // namespace quillfs_test
