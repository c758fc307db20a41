// The grammar of a CSI endpoint, which the plugin listens on and csi-call
// connects to: "unix://ADDRESS" or "tcp://ADDRESS".
#ifndef RPC_ENDPOINT_H_
#define RPC_ENDPOINT_H_

#include <string>
#include <string_view>

#include "pkg/util/status.h"

namespace rpc {

// Splits an endpoint "unix://ADDRESS" or "tcp://ADDRESS" (scheme in any
// letter case, ADDRESS not empty) at its first "://". The scheme keeps its
// letters as written. Any other text fails with "Invalid endpoint: TEXT".
// Only parses; touches nothing.
util::Status ParseEndpoint(std::string_view ep, std::string* scheme, std::string* address);

}  // namespace rpc

#endif  // RPC_ENDPOINT_H_
