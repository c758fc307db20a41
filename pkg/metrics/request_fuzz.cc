// Any request head gets one of the answers the server knows.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "pkg/metrics/http_server.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  metrics::RequestVerdict verdict =
      metrics::JudgeRequest(std::string_view(reinterpret_cast<const char*>(data), size));
  if (verdict.status != 200 && verdict.status != 400 && verdict.status != 404 &&
      verdict.status != 405) {
    std::abort();
  }
  return 0;
}
