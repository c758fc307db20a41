// Any text given as the endpoint parses or fails cleanly, and an accepted
// one splits into a scheme and an address that put it back together.
#include <cassert>
#include <cstddef>
#include <cstdint>
#include <string>

#include "pkg/rpc/endpoint.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string endpoint(reinterpret_cast<const char*>(data), size);
  std::string scheme, address;
  if (rpc::ParseEndpoint(endpoint, &scheme, &address).ok()) {
    assert(!address.empty());
    assert(scheme + "://" + address == endpoint);
  }
  return 0;
}
