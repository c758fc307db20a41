// Whatever a peer sends, the reader either refuses it or gives families that
// write back as text the reader takes again, unchanged.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "pkg/metrics/exposition.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<metrics::ParsedFamily> families;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (!metrics::ParseExposition(text, &families).ok()) return 0;
  std::string written;
  for (const auto& family : families) metrics::WriteFamily(family, true, &written);
  std::vector<metrics::ParsedFamily> again;
  if (!metrics::ParseExposition(written, &again).ok()) std::abort();
  std::string rewritten;
  for (const auto& family : again) metrics::WriteFamily(family, true, &rewritten);
  if (rewritten != written) std::abort();
  return 0;
}
