// Feeds arbitrary bytes to one of the XML readers (chosen at build time with
// S3_FUZZ_READER): what the store answers must never crash us.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/s3/xml.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view xml(reinterpret_cast<const char*>(data), size);
  std::string_view reader = S3_FUZZ_READER;
  if (reader == "list_page") {
    s3::ListPage page;
    s3::ParseListPage(xml, &page);
  } else if (reader == "delete_result") {
    std::vector<s3::DeleteFailure> failures;
    s3::ParseDeleteResult(xml, &failures);
  } else if (reader == "error_body") {
    s3::ErrorBody body;
    s3::ParseErrorBody(xml, &body);
    std::string etag;
    s3::ParseETagResult(xml, &etag);
  } else if (reader == "location") {
    std::string location;
    s3::ParseLocation(xml, &location);
  }
  return 0;
}
