#include "pkg/rpc/endpoint.h"

#include <algorithm>
#include <cctype>

#include "pkg/util/format.h"

namespace rpc {

util::Status ParseEndpoint(std::string_view ep, std::string* scheme, std::string* address) {
  std::string lower(ep);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (lower.starts_with("unix://") || lower.starts_with("tcp://")) {
    size_t sep = ep.find("://");
    if (sep + 3 < ep.size()) {
      *scheme = std::string(ep.substr(0, sep));
      *address = std::string(ep.substr(sep + 3));
      return util::Status::OK();
    }
  }
  return util::Errorf("Invalid endpoint: %v", ep);
}

}  // namespace rpc
