// HTTP/1.1 requests over libcurl for the request layer: keep-alive
// connections and a DNS cache shared by every request of one transport, TLS
// 1.2 or newer with the system's roots plus the PEM file named by
// SSL_CERT_FILE (tls_roots.h), proxies from HTTPS_PROXY / HTTP_PROXY /
// NO_PROXY (or their lower-case forms; loopback is never proxied). No other
// environment variable changes what is sent.
// Safe for concurrent use from many threads.
#ifndef S3_HTTP_TRANSPORT_H_
#define S3_HTTP_TRANSPORT_H_

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "pkg/s3/signer.h"
#include "pkg/util/status.h"

namespace s3 {

struct HttpRequest {
  std::string method;  // GET, HEAD, PUT, POST or DELETE
  std::string url;
  HeaderList headers;
  std::string_view body;
  // Where the body of a 2xx answer goes: into `sink_buffer` (at most
  // `sink_capacity` bytes, the rest is dropped), else appended to
  // `*sink_string`, else into HttpResponse::body. Other answers always go to
  // HttpResponse::body.
  char* sink_buffer = nullptr;
  size_t sink_capacity = 0;
  std::string* sink_string = nullptr;
  // Bytes to drop from the front of a 200 answer to a ranged GET (a store
  // that ignores Range sends the whole object).
  uint64_t skip_on_full_answer = 0;
  // The whole exchange ends after this long (0: no limit) ...
  std::chrono::milliseconds timeout{0};
  // ... and a connection that carries no byte for this long fails.
  std::chrono::seconds no_progress_timeout{120};
  // Called once, on the sending thread, when no byte has moved for
  // `stall_notice` (before no_progress_timeout gives up); empty: never.
  std::function<void()> on_stall;
  std::chrono::seconds stall_notice{10};
};

struct HttpResponse {
  long status = 0;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
  size_t sink_written = 0;
  // Set with a network failure that asking again cannot mend: the peer's
  // certificate or the TLS set-up was refused.
  bool permanent_failure = false;
};

class HttpTransport {
 public:
  // `secure` selects the proxy variables (HTTPS_PROXY or HTTP_PROXY) and the
  // TLS settings; every request of a secure transport fails with the reason
  // when no root certificates can be found (FindTlsRoots). A non-empty
  // `fallback_address` (an IP address) serves the URLs' host once its name
  // does not resolve: the first request that fails so is sent again to it,
  // and so is every later one, still with the name for TLS and Host.
  explicit HttpTransport(bool secure, std::string fallback_address = "");
  ~HttpTransport();
  HttpTransport(const HttpTransport&) = delete;
  HttpTransport& operator=(const HttpTransport&) = delete;

  // Sends one request. Any HTTP answer is OK (look at response->status); a
  // network failure is an error whose text names the failure (see
  // HttpResponse::permanent_failure).
  util::Status Do(const HttpRequest& request, HttpResponse* response);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace s3

#endif  // S3_HTTP_TRANSPORT_H_
