#include "pkg/metrics/http_server.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <vector>

#include "pkg/metrics/scrape.h"
#include "test/support/temp_dir.h"

namespace metrics {
namespace {

using std::chrono::milliseconds;

int Connect(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Sends `request` and reads the whole answer (the server closes).
std::string Exchange(const std::string& path, const std::string& request) {
  int fd = Connect(path);
  if (fd < 0) return "no connection";
  send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  std::string answer;
  char buffer[4096];
  ssize_t n;
  while ((n = recv(fd, buffer, sizeof buffer, 0)) > 0) answer.append(buffer, n);
  close(fd);
  return answer;
}

class HttpServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir_.path().empty());
    path_ = dir_.path() + "/metrics.sock";
  }
  void StartServer(std::string body, milliseconds timeout = milliseconds(10000)) {
    util::Status status = HttpServer::Start(
        "unix:" + path_,
        [this, body] {
          ++renders_;
          return body;
        },
        &server_, timeout);
    ASSERT_TRUE(status.ok()) << status.message();
  }

  testsupport::TempDir dir_{"http-server-test"};
  std::string path_;
  std::atomic<int> renders_{0};
  std::unique_ptr<HttpServer> server_;
};

TEST_F(HttpServerTest, AnswersEachKindOfRequest) {
  StartServer("demo_total 1\n");
  struct Case {
    const char* request;
    const char* status_line;
    bool metrics;  // whether the answer carries the metrics
  } cases[] = {
      {"GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 200 OK\r\n", true},
      {"GET /metrics?name=x HTTP/1.0\n\n", "HTTP/1.1 200 OK\r\n", true},
      {"HEAD /metrics HTTP/1.1\r\n\r\n", "HTTP/1.1 200 OK\r\n", false},
      {"POST /metrics HTTP/1.1\r\nContent-Length: 3\r\n\r\nabc", "HTTP/1.1 405 ", false},
      {"GET /other HTTP/1.1\r\n\r\n", "HTTP/1.1 404 ", false},
      {"GET /metrics HTTP/2.0\r\n\r\n", "HTTP/1.1 400 ", false},
      {"GET metrics HTTP/1.1\r\n\r\n", "HTTP/1.1 400 ", false},
      {"\x01\x02\xff garbage\r\n\r\n", "HTTP/1.1 400 ", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    std::string answer = Exchange(path_, c.request);
    EXPECT_TRUE(answer.starts_with(c.status_line)) << answer;
    EXPECT_EQ(answer.ends_with("demo_total 1\n"), c.metrics) << answer;
  }
  EXPECT_EQ(renders_, 3);  // only the answers that carry metrics render them

  // A head larger than the bound is refused without waiting for its end.
  std::string huge = "GET /metrics HTTP/1.1\r\nX: " + std::string(HttpServer::kMaxRequest, 'a');
  EXPECT_TRUE(Exchange(path_, huge).starts_with("HTTP/1.1 400 "));

  // Only its owner may connect.
  struct stat st;
  ASSERT_EQ(stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(HttpServerTest, SilentAndSlowClientsCannotHoldItUp) {
  // A body far larger than the socket buffers: a client that never reads
  // it keeps its connection only until the time-out.
  StartServer(std::string(16 << 20, 'x'), milliseconds(500));
  std::vector<int> idle;
  for (int i = 0; i < HttpServer::kMaxConnections; ++i) {
    int fd = Connect(path_);
    ASSERT_GE(fd, 0);
    if (i % 2 == 0) {
      const char request[] = "GET /metrics HTTP/1.1\r\n\r\n";
      send(fd, request, sizeof request - 1, MSG_NOSIGNAL);  // and never read
    }
    idle.push_back(fd);
  }
  // Every slot is taken, so the next one is turned away at once.
  std::this_thread::sleep_for(milliseconds(50));
  std::string busy = Exchange(path_, "GET /metrics HTTP/1.1\r\n\r\n");
  EXPECT_TRUE(busy.starts_with("HTTP/1.1 503 ")) << busy.substr(0, 40);

  // Once their time is up the slots are free again.
  std::this_thread::sleep_for(milliseconds(800));
  std::string body;
  util::Status status = Scrape(path_, milliseconds(5000), 32 << 20, &body);
  EXPECT_TRUE(status.ok()) << status.message();
  EXPECT_EQ(body.size(), 16u << 20);
  for (int fd : idle) close(fd);
}

TEST_F(HttpServerTest, ScrapeIsBoundedAndKnowsAStaleSocket) {
  StartServer(std::string(1 << 20, 'x'));
  std::string body;
  EXPECT_FALSE(Scrape(path_, milliseconds(5000), 1000, &body).ok());  // too much
  server_.reset();
  EXPECT_NE(access(path_.c_str(), F_OK), 0);  // the server took its socket away

  // A socket whose server died without removing it refuses connections.
  int listener = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  strncpy(addr.sun_path, path_.c_str(), sizeof addr.sun_path - 1);
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  close(listener);
  util::Status refused = Scrape(path_, milliseconds(1000), 1000, &body);
  EXPECT_EQ(refused.sys_errno(), ECONNREFUSED) << refused.message();

  // A peer that takes the connection and never answers costs the time-out.
  unlink(path_.c_str());
  listener = socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(listen(listener, 4), 0);
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(Scrape(path_, milliseconds(300), 1000, &body).ok());
  EXPECT_LT(std::chrono::steady_clock::now() - start, milliseconds(2000));
  close(listener);

  // The server replaces a stale socket, but nothing else.
  StartServer("x");
  EXPECT_TRUE(Scrape(path_, milliseconds(5000), 1000, &body).ok());
  server_.reset();
  ASSERT_EQ(mkdir(path_.c_str(), 0700), 0);
  std::unique_ptr<HttpServer> other;
  EXPECT_FALSE(HttpServer::Start("unix:" + path_, [] { return std::string(); }, &other).ok());
}

TEST_F(HttpServerTest, SilentClientIsClosedAtTheTimeout) {
  StartServer("x", milliseconds(300));
  int fd = Connect(path_);
  ASSERT_GE(fd, 0);
  const char partial[] = "GET /metrics HTTP/1.1\r\n";
  send(fd, partial, sizeof partial - 1, MSG_NOSIGNAL);
  pollfd p{fd, POLLIN, 0};
  ASSERT_EQ(poll(&p, 1, 3000), 1);
  char byte;
  EXPECT_EQ(recv(fd, &byte, 1, 0), 0);  // closed without an answer
  close(fd);
}

}  // namespace
}  // namespace metrics
