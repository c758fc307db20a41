#include "pkg/metrics/http_server.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "pkg/util/format.h"
#include "pkg/util/listener.h"
#include "pkg/util/log.h"

namespace metrics {
namespace {

using SteadyClock = std::chrono::steady_clock;

const char* Reason(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 503:
      return "Service Unavailable";
    default:
      return "Bad Request";
  }
}

std::string Answer(int status, std::string_view body, bool send_body) {
  std::string out = util::Sprintf("HTTP/1.1 %d %s\r\n", status, Reason(status));
  out += status == 200 ? "Content-Type: text/plain; version=0.0.4; charset=utf-8\r\n"
                       : "Content-Type: text/plain; charset=utf-8\r\n";
  if (status == 405) out += "Allow: GET, HEAD\r\n";
  out += util::Sprintf("Content-Length: %d\r\nConnection: close\r\n\r\n", body.size());
  if (send_body) out += body;
  return out;
}

// Milliseconds until `deadline`, at least 0.
int Left(SteadyClock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SteadyClock::now());
  return left.count() < 0 ? 0 : static_cast<int>(left.count());
}

// Waits for `events` on `fd` until `deadline`; false when it passed.
bool WaitFor(int fd, short events, SteadyClock::time_point deadline) {
  while (true) {
    pollfd p{fd, events, 0};
    int n = poll(&p, 1, Left(deadline));
    if (n > 0) return true;
    if (n == 0 || errno != EINTR) return false;
  }
}

// Reads up to the end of the request head; false when the client sent too
// much, too slowly, or went away.
bool ReadHead(int fd, SteadyClock::time_point deadline, std::string* head) {
  char buffer[1024];
  while (head->find("\r\n\r\n") == std::string::npos && head->find("\n\n") == std::string::npos) {
    if (head->size() >= HttpServer::kMaxRequest || !WaitFor(fd, POLLIN, deadline)) return false;
    ssize_t n = recv(fd, buffer, std::min(sizeof buffer, HttpServer::kMaxRequest - head->size()), 0);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) return false;
    head->append(buffer, static_cast<size_t>(n));
  }
  return true;
}

void WriteAll(int fd, std::string_view text, SteadyClock::time_point deadline) {
  while (!text.empty()) {
    if (!WaitFor(fd, POLLOUT, deadline)) return;
    ssize_t n = send(fd, text.data(), text.size(), MSG_NOSIGNAL);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) return;
    text.remove_prefix(static_cast<size_t>(n));
  }
}

// Replaces a socket left behind by an earlier process; anything else at
// the path stays and makes the bind fail.
void RemoveStaleSocket(const std::string& path) {
  struct stat st;
  if (lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) unlink(path.c_str());
}

}  // namespace

RequestVerdict JudgeRequest(std::string_view head) {
  std::string_view line = head.substr(0, head.find('\n'));
  if (line.ends_with('\r')) line.remove_suffix(1);
  size_t first = line.find(' ');
  size_t second = first == std::string_view::npos ? first : line.find(' ', first + 1);
  if (second == std::string_view::npos) return {400, true};
  std::string_view method = line.substr(0, first);
  std::string_view target = line.substr(first + 1, second - first - 1);
  std::string_view version = line.substr(second + 1);
  if (version != "HTTP/1.1" && version != "HTTP/1.0") return {400, true};
  if (target.empty() || target.front() != '/') return {400, true};
  if (method != "GET" && method != "HEAD") return {405, true};
  bool body = method == "GET";
  std::string_view path = target.substr(0, target.find('?'));
  if (path != "/metrics") return {404, body};
  return {200, body};
}

util::Status HttpServer::Start(const std::string& address, std::function<std::string()> render,
                               std::unique_ptr<HttpServer>* out,
                               std::chrono::milliseconds timeout) {
  int fd = -1;
  util::ListenAddress bound;
  std::string unix_path;
  util::Status status;
  if (address.starts_with("unix:")) {
    unix_path = address.substr(5);
    RemoveStaleSocket(unix_path);
    status = util::Listen("unix", unix_path, &fd, &bound);
    // Only the owner (the plugin, root) may read a mount's metrics.
    if (status.ok()) chmod(unix_path.c_str(), 0600);
  } else {
    status = util::Listen("tcp", address, &fd, &bound);
  }
  if (!status.ok()) return util::Errorf("metrics endpoint: %w", status);
  std::string shown = unix_path.empty()
                          ? util::Sprintf(bound.ip.find(':') != std::string::npos ? "[%s]:%d"
                                                                                  : "%s:%d",
                                          bound.ip, bound.port)
                          : "unix:" + unix_path;
  out->reset(new HttpServer(fd, shown, unix_path, std::move(render), timeout));
  return util::Status::OK();
}

HttpServer::HttpServer(int listener, std::string address, std::string unix_path,
                       std::function<std::string()> render, std::chrono::milliseconds timeout)
    : listener_(listener),
      address_(std::move(address)),
      unix_path_(std::move(unix_path)),
      render_(std::move(render)),
      timeout_(timeout) {
  if (pipe2(wake_, O_CLOEXEC) != 0) wake_[0] = wake_[1] = -1;
  acceptor_ = std::thread([this] { AcceptLoop(); });
}

HttpServer::~HttpServer() {
  if (wake_[1] >= 0) {
    char byte = 0;
    (void)!write(wake_[1], &byte, 1);
  }
  acceptor_.join();
  {
    std::unique_lock<std::mutex> lock(mu_);
    idle_.wait(lock, [this] { return active_ == 0; });
  }
  close(listener_);
  if (wake_[0] >= 0) close(wake_[0]);
  if (wake_[1] >= 0) close(wake_[1]);
  if (!unix_path_.empty()) unlink(unix_path_.c_str());
}

void HttpServer::AcceptLoop() {
  while (true) {
    pollfd fds[2] = {{listener_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    int n = poll(fds, wake_[0] >= 0 ? 2 : 1, -1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 || (fds[1].revents & POLLIN)) return;
    int connection = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (connection < 0) {
      // Out of descriptors or the like: give others time to finish.
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
      continue;
    }
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (active_ >= kMaxConnections) {
        std::string busy = Answer(503, "", false);
        send(connection, busy.data(), busy.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        close(connection);
        continue;
      }
      ++active_;
    }
    std::thread([this, connection] { Serve(connection); }).detach();
  }
}

void HttpServer::Serve(int connection) {
  SteadyClock::time_point deadline = SteadyClock::now() + timeout_;
  std::string head;
  if (ReadHead(connection, deadline, &head)) {
    RequestVerdict verdict = JudgeRequest(head);
    std::string body = verdict.status == 200 ? render_() : std::string(Reason(verdict.status)) + "\n";
    WriteAll(connection, Answer(verdict.status, body, verdict.body), deadline);
  } else if (head.size() >= kMaxRequest) {
    WriteAll(connection, Answer(400, "request too large\n", true), deadline);
  }
  shutdown(connection, SHUT_WR);
  close(connection);
  std::lock_guard<std::mutex> lock(mu_);
  if (--active_ == 0) idle_.notify_all();
}

}  // namespace metrics
