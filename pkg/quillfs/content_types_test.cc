#include "pkg/quillfs/content_types.h"

#include <gtest/gtest.h>

namespace quillfs {
namespace {

TEST(ContentTypes, ByTheExtensionOfTheLastComponent) {
  ContentTypes types = ContentTypes::Parse(
      "# comment\n"
      "text/html\t\t\thtml htm shtml\n"
      "application/x-empty\n"
      "not-a-type txt\n"
      "text/plain txt # trailing comment\r\n"
      "image/png png\n"
      "image/x-png png\n");  // a later line wins
  struct Case {
    const char* key;
    const char* type;
  };
  const Case cases[] = {
      {"site/index.html", "text/html"},
      {"site/INDEX.HTM", "text/html"},
      {"notes.txt", "text/plain"},
      {"a.b/picture.png", "image/x-png"},
      {"a.html/noext", "application/octet-stream"},
      {"dir/.htm", "application/octet-stream"},  // a hidden file, no extension
      {"trailing.", "application/octet-stream"},
      {"archive.tar.gz", "application/octet-stream"},
      {"volume/dir/", "application/x-directory"},
      {"", "application/octet-stream"},
  };
  for (const Case& c : cases) EXPECT_EQ(types.For(c.key), c.type) << c.key;
}

TEST(ContentTypes, TheHostsTableOrTheBuiltInOne) {
  // Either way, the common types of a web site are known.
  EXPECT_EQ(ContentTypes::System().For("index.html"), "text/html");
  EXPECT_EQ(ContentTypes::System().For("data.json"), "application/json");
  EXPECT_EQ(ContentTypes::System().For("logo.PNG"), "image/png");
}

}  // namespace
}  // namespace quillfs
