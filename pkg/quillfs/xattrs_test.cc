#include "pkg/quillfs/xattrs.h"

#include <gtest/gtest.h>

namespace quillfs {
namespace {

// As s3fs 1.90 with use_xattr stored user.color=blue, user.bin=00 01 02 ff
// and security.x=1 on a file.
constexpr char kS3fsEntry[] =
    "%7B%22security.x%22%3A%22MQ%3D%3D%22%2C%22user.bin%22%3A%22AAEC/w%3D%3D%22%2C%22user.color%"
    "22%3A%22Ymx1ZQ%3D%3D%22%7D";

TEST(Xattrs, ReadsAndWritesS3fsLayout) {
  Xattrs xattrs;
  ASSERT_TRUE(ParseXattrs(kS3fsEntry, &xattrs));
  EXPECT_EQ(xattrs, (Xattrs{{"security.x", "1"},
                            {"user.bin", std::string("\0\1\2\xff", 4)},
                            {"user.color", "blue"}}));
  EXPECT_EQ(FormatXattrs(xattrs), kS3fsEntry);
  // Every length of value, empty included, comes back as it went.
  for (size_t length = 0; length < 8; ++length) {
    Xattrs one = {{"user.v", std::string(length, '\xfe')}};
    Xattrs back;
    ASSERT_TRUE(ParseXattrs(FormatXattrs(one), &back)) << length;
    EXPECT_EQ(back, one) << length;
  }
}

TEST(Xattrs, MalformedEntriesHoldNothing) {
  const char* bad[] = {
      "",  "%7B",  "%7", "%ZZ", "%5B%5D",  // [] is no object
      "%7B%22a%22%3A1%7D",                 // {"a":1}
      "%7B%22a%22%3A%22%21%21%22%7D",      // {"a":"!!"}, no base64
      "%7B%22a%22%3A%22QQ%22%7D",          // unpadded
  };
  for (const char* entry : bad) {
    Xattrs xattrs = {{"left", "over"}};
    EXPECT_FALSE(ParseXattrs(entry, &xattrs)) << entry;
    EXPECT_TRUE(xattrs.empty()) << entry;
    EXPECT_TRUE(XattrsOf({{"xattr", entry}}).empty()) << entry;
  }
}

TEST(Xattrs, StoredBesideTheOtherEntries) {
  Metadata metadata = {{"mode", "33188"}};
  StoreXattrs({{"user.a", "b"}}, &metadata);
  EXPECT_EQ(metadata.size(), 2u);
  EXPECT_EQ(XattrsOf(metadata), (Xattrs{{"user.a", "b"}}));
  StoreXattrs({}, &metadata);
  EXPECT_EQ(metadata, (Metadata{{"mode", "33188"}}));
  EXPECT_TRUE(NameFits("user.color"));
  EXPECT_FALSE(NameFits("user.with space"));
  EXPECT_FALSE(NameFits("user.\xc3\xa9"));
  EXPECT_FALSE(NameFits(""));
}

}  // namespace
}  // namespace quillfs
