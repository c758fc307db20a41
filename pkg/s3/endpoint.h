// Parsing of the store's endpoint URL ("https://s3.example.com:8443").
#ifndef S3_ENDPOINT_H_
#define S3_ENDPOINT_H_

#include <string>
#include <string_view>

#include "pkg/util/status.h"

namespace s3 {

struct Endpoint {
  // The URL as given, without its user information: what a tool's command
  // line and a log line may show (the store ignores user information).
  std::string url;
  bool secure = false;  // scheme "https", compared in lower case
  std::string host;     // host, or host:port when the URL has a port
};

// Parses `url` with the generic URI syntax and keeps only what addresses the
// store: the scheme's security and the host with its port. Path, query,
// fragment and user information are ignored. Fails when `url` does not parse
// or has no host (a bare "host:port" has none: it reads as a scheme).
util::Status ParseEndpoint(std::string_view url, Endpoint* out);

// `url` without its user information ("http://user:pw@host:9000/p" gives
// "http://host:9000/p"): what may be shown on a command line or in a log.
// The store is reached the same way, as user information is ignored.
std::string WithoutUserInfo(std::string_view url);

}  // namespace s3

#endif  // S3_ENDPOINT_H_
