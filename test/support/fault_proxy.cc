/*
 * Runs a node script as a child process and talks to it over two channels. Its standard output is
 * read once, at start, for the port it listens on; everything after that is plain HTTP to paths
 * under /__proxy/ on that port. The configuration, reset, counter and recording calls all go
 * through Control, and Recorded builds on Stats. The child lives as long as its FaultProxy object,
 * which holds the write end of its standard input.
 */
#include "test/support/fault_proxy.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <sstream>

#include "pkg/s3/http_transport.h"
#include "pkg/util/format.h"

extern char** environ;

namespace s3test {

util::Status FaultProxy::Start(const std::string& upstream, std::unique_ptr<FaultProxy>* out) {
  int in_pipe[2];
  int out_pipe[2];
  if (pipe(in_pipe) != 0 || pipe(out_pipe) != 0) return util::Status::FromErrno(errno, "pipe");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in_pipe[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  // The child must not keep its own copy of this write end, or it would not see end of input when
  // the destructor closes ours.
  posix_spawn_file_actions_addclose(&actions, in_pipe[1]);
  posix_spawn_file_actions_addclose(&actions, out_pipe[0]);
  std::string script = FAULT_PROXY_JS;
  const char* argv[] = {"node", script.c_str(), upstream.c_str(), nullptr};
  pid_t pid;
  int rc = posix_spawnp(&pid, "node", &actions, nullptr, const_cast<char**>(argv), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(in_pipe[0]);
  // With our copy of the write end closed, the read loop below ends if node dies before printing a
  // line.
  close(out_pipe[1]);
  if (rc != 0) {
    close(in_pipe[1]);
    close(out_pipe[0]);
    // posix_spawnp returns the error number, so rc is reported here and not errno.
    return util::Status::FromErrno(rc, "start node");
  }
  // From here the object owns the child: the error return below destroys it, which stops and reaps
  // node.
  std::unique_ptr<FaultProxy> proxy(new FaultProxy());
  proxy->pid_ = pid;
  proxy->stdin_fd_ = in_pipe[1];
  std::string line;
  char c;
  while (read(out_pipe[0], &c, 1) == 1 && c != '\n') line.push_back(c);
  close(out_pipe[0]);
  if (std::sscanf(line.c_str(), "LISTENING %d", &proxy->port_) != 1) {
    return util::Errorf("fault proxy did not start (said %q)", line);
  }
  *out = std::move(proxy);
  return util::Status::OK();
}

FaultProxy::~FaultProxy() {
  if (stdin_fd_ >= 0) close(stdin_fd_);  // the proxy exits at end of input
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
  }
}

std::string FaultProxy::endpoint() const { return util::Sprintf("http://127.0.0.1:%d", port_); }

util::Status FaultProxy::Control(const std::string& method, const std::string& path,
                                 const std::string& body, std::string* answer) {
  s3::HttpTransport transport(false);
  s3::HttpRequest request;
  request.method = method;
  request.url = endpoint() + path;
  request.body = body;
  s3::HttpResponse response;
  util::Status s = transport.Do(request, &response);
  if (!s.ok()) return s;
  if (response.status != 200) {
    return util::Errorf("fault proxy: %s %s answered %d", method, path, response.status);
  }
  *answer = std::move(response.body);
  return util::Status::OK();
}

util::Status FaultProxy::Configure(const std::string& rules) {
  std::string answer;
  return Control("POST", "/__proxy/config", rules, &answer);
}

util::Status FaultProxy::Reset() {
  std::string answer;
  return Control("POST", "/__proxy/reset", "", &answer);
}

util::Status FaultProxy::Stats(std::map<std::string, long>* out) {
  std::string answer;
  util::Status s = Control("GET", "/__proxy/stats", "", &answer);
  if (!s.ok()) return s;
  std::istringstream lines(answer);
  std::string name;
  long value;
  out->clear();
  while (lines >> name >> value) (*out)[name] = value;
  return util::Status::OK();
}

util::Status FaultProxy::Recorded(std::vector<RecordedRequest>* out) {
  std::map<std::string, long> stats;
  util::Status s = Stats(&stats);
  if (!s.ok()) return s;
  out->clear();
  // The count is taken once, so requests recorded during the loop are left out. A missing
  // "recorded" counter reads as 0 and gives an empty list.
  for (long i = 0; i < stats["recorded"]; ++i) {
    std::string answer;
    s = Control("GET", util::Sprintf("/__proxy/request/%d", i), "", &answer);
    if (!s.ok()) return s;
    // The first empty line ends the head; later ones belong to the body. "PUT /b/k\nHost:
    // x\n\nabc" has head_end 16 and the body "abc".
    size_t head_end = answer.find("\n\n");
    if (head_end == std::string::npos) return util::Status::Error("fault proxy: bad recording");
    RecordedRequest request;
    request.body = answer.substr(head_end + 2);
    std::istringstream head(answer.substr(0, head_end));
    std::string line;
    std::getline(head, line);
    size_t blank = line.find(' ');
    request.method = line.substr(0, blank);
    request.url = line.substr(blank + 1);
    while (std::getline(head, line)) {
      size_t colon = line.find(": ");
      std::string name = line.substr(0, colon);
      for (char& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      request.headers[name] = colon == std::string::npos ? "" : line.substr(colon + 2);
    }
    out->push_back(std::move(request));
  }
  return util::Status::OK();
}

}  // namespace s3test
