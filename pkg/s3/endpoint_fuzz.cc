// Feeds arbitrary endpoint texts to ConfigFromSecrets and NewClient: it must fail cleanly or build
// a client, never crash. Nothing is sent.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "pkg/s3/client.h"
#include "pkg/s3/endpoint.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  s3::Endpoint endpoint;
  if (s3::ParseEndpoint(text, &endpoint).ok() && endpoint.host.empty()) __builtin_trap();
  s3::Config config;
  if (s3::ConfigFromSecrets({{"endpoint", text}}, &config).ok()) {
    std::unique_ptr<s3::Client> client;
    s3::NewClient(config, &client);
  }
  return 0;
}
