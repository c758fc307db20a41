#include "pkg/metrics/scrape.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "pkg/util/format.h"

namespace metrics {
namespace {

using SteadyClock = std::chrono::steady_clock;

struct Closer {
  int fd;
  ~Closer() { close(fd); }
};

util::Status Exchange(int fd, const std::string& path, SteadyClock::time_point deadline,
                      size_t max_bytes, std::string* answer) {
  const std::string request = "GET /metrics HTTP/1.0\r\nHost: localhost\r\n\r\n";
  if (send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
    return util::Status::FromErrno(errno, util::Sprintf("send to %s", path));
  }
  char buffer[16384];
  while (true) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SteadyClock::now());
    pollfd p{fd, POLLIN, 0};
    int n = left.count() > 0 ? poll(&p, 1, static_cast<int>(left.count())) : 0;
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return util::Errorf("%s did not answer in time", path);
    ssize_t got = recv(fd, buffer, sizeof buffer, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return util::Status::FromErrno(errno, util::Sprintf("read from %s", path));
    if (got == 0) return util::Status::OK();
    if (answer->size() + static_cast<size_t>(got) > max_bytes) {
      return util::Errorf("%s sent more than %d bytes", path, max_bytes);
    }
    answer->append(buffer, static_cast<size_t>(got));
  }
}

}  // namespace

util::Status Scrape(const std::string& path, std::chrono::milliseconds timeout, size_t max_bytes,
                    std::string* body) {
  SteadyClock::time_point deadline = SteadyClock::now() + timeout;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) return util::Errorf("socket path too long: %s", path);
  memcpy(addr.sun_path, path.data(), path.size());
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return util::Status::FromErrno(errno, "socket");
  Closer closer{fd};
  // A Unix socket connects at once or not at all (EAGAIN: its backlog is
  // full, as good as not answering).
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    return util::Status::FromErrno(errno, util::Sprintf("connect to %s", path));
  }
  std::string answer;
  util::Status status = Exchange(fd, path, deadline, max_bytes, &answer);
  if (!status.ok()) return status;
  size_t head_end = answer.find("\r\n\r\n");
  if (head_end == std::string::npos) return util::Errorf("%s sent no complete answer", path);
  if (!answer.starts_with("HTTP/1.1 200 ") && !answer.starts_with("HTTP/1.0 200 ")) {
    return util::Errorf("%s answered %q", path, util::Excerpt(answer.substr(0, answer.find('\r'))));
  }
  *body = answer.substr(head_end + 4);
  return util::Status::OK();
}

}  // namespace metrics
