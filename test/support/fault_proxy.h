// FaultProxy runs test/support/fault_proxy.js (a node HTTP proxy) in front of
// a real S3 server on loopback, to make the store refuse DeleteObjects, fail
// chosen keys, cut listings short, hold deletions, and to record and count
// what the client sends. See fault_proxy.js for the rules.
#ifndef TEST_SUPPORT_FAULT_PROXY_H_
#define TEST_SUPPORT_FAULT_PROXY_H_

#include <sys/types.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "pkg/util/status.h"

namespace s3test {

struct RecordedRequest {
  std::string method;
  std::string url;  // path and query as sent
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
};

class FaultProxy {
 public:
  // Starts the proxy in front of `upstream` ("127.0.0.1:7480").
  static util::Status Start(const std::string& upstream, std::unique_ptr<FaultProxy>* out);
  ~FaultProxy();

  // "http://127.0.0.1:<port>"
  std::string endpoint() const;
  // Replaces the rules, e.g. "refuseMultiDelete 1\nfailKey ^pvc/a$\n".
  util::Status Configure(const std::string& rules);
  // Clears counters and recordings.
  util::Status Reset();
  // Counters by name ("deletes", "multiDeletes", "lists",
  // "maxInFlightDeletes", "requests", "recorded").
  util::Status Stats(std::map<std::string, long>* out);
  // Every recorded request, in arrival order ("record 1" must be on).
  util::Status Recorded(std::vector<RecordedRequest>* out);

 private:
  FaultProxy() = default;
  util::Status Control(const std::string& method, const std::string& path,
                       const std::string& body, std::string* answer);
  pid_t pid_ = -1;
  int stdin_fd_ = -1;
  int port_ = 0;
};

}  // namespace s3test

#endif  // TEST_SUPPORT_FAULT_PROXY_H_
