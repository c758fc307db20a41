/*
 * Runs GlobMatch over a table of patterns, names and wanted outcomes, then IsGlobPattern over a
 * few strings with and without special bytes. Each row passes through one loop that tells apart a
 * match, a plain mismatch and a refused pattern, so a new case needs only a new row.
 */
#include "pkg/util/glob.h"

#include <gtest/gtest.h>

#include <string>

namespace util {
namespace {

TEST(GlobMatchTest, Cases) {
  enum Want { kNo, kYes, kBad };
  struct Case {
    // The pattern comes first: in {"a", "b*[", kNo} the odd bytes sit in the name, where they are
    // plain text and cause no error.
    std::string pattern, name;
    Want want;
  } cases[] = {
      {"abc", "abc", kYes},
      {"abc", "abcd", kNo},
      {"*", "abc", kYes},
      {"*", "", kYes},
      {"*", "a/b", kNo},
      {"*c", "abc", kYes},
      {"a*", "a", kYes},
      {"a*/b", "abc/b", kYes},
      {"a*/b", "a/c/b", kNo},
      {"a*b*c*d*e*/f", "axbxcxdxe/f", kYes},
      {"a*b*c*d*e*/f", "axbxcxdxexxx/f", kYes},
      {"a*b*c*d*e*/f", "axbxcxdxe/xxx/f", kNo},
      {"a*b?c*x", "abxbbxdbxebxczzx", kYes},
      {"a*b?c*x", "abxbbxdbxebxczzy", kNo},
      {"ab[c]", "abc", kYes},
      {"ab[b-d]", "abc", kYes},
      {"ab[e-g]", "abc", kNo},
      {"ab[^c]", "abc", kNo},
      {"ab[^b-d]", "abe", kYes},
      {"a\\*b", "a*b", kYes},
      {"a\\*b", "ab", kNo},
      {"a?b", "a☺b", kNo},  // '?' takes one byte
      {"a???b", "a☺b", kYes},
      {"a?b", "a/b", kNo},
      {"[\\]a]", "]", kYes},
      {"[\\-]", "-", kYes},
      {"[x\\-]", "z", kNo},
      {"*/driver/*", "/driver/server", kYes},
      {"*x", "xxx", kYes},
      // Malformed patterns are refused whatever the name.
      {"[", "a", kBad},
      {"[^", "a", kBad},
      {"[]a]", "]", kBad},
      {"[-]", "-", kBad},
      {"[x-]", "x", kBad},
      {"[a-b-c]", "a", kBad},
      {"a\\", "a", kBad},
      {"[", "", kBad},
      {"x[", "abc", kBad},
      {"*x[", "abc", kBad},
      {"a", "b*[", kNo},
      {"a*[", "xyz", kBad},
  };
  for (const auto& c : cases) {
    // Starts as true, so a GlobMatch that returned without writing its result would fail the kNo
    // and kBad rows.
    bool matched = true;
    Status status = GlobMatch(c.pattern, c.name, &matched);
    if (c.want == kBad) {
      EXPECT_EQ(status.message(), "syntax error in pattern") << c.pattern << " " << c.name;
      EXPECT_FALSE(matched);
    } else {
      EXPECT_TRUE(status.ok()) << c.pattern << " " << c.name << ": " << status.message();
      EXPECT_EQ(matched, c.want == kYes) << c.pattern << " " << c.name;
    }
  }
}

TEST(IsGlobPatternTest, SpecialBytes) {
  // "x]" counts although its ']' closes no class: the answer depends on which bytes occur, not on
  // whether the pattern is well formed.
  for (const char* p : {"a*", "?", "[ab]", "x]", "a\\b"}) EXPECT_TRUE(IsGlobPattern(p)) << p;
  for (const char* p : {"", "server", "pkg/driver/server", "a.b-c"}) EXPECT_FALSE(IsGlobPattern(p)) << p;
}

}  // namespace
}  // namespace util
