/*
 * Compares whole output strings of Sprintf and Excerpt against tables, and checks what Errorf
 * keeps of a wrapped Status. The expected texts include those for missing and surplus arguments,
 * which format without failing.
 */
#include "pkg/util/format.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace util {
namespace {

TEST(SprintfTest, Verbs) {
  std::string s = "pvc-1";
  std::vector<std::string> args = {"mount", ":s3:b", "/mnt/x"};
  std::map<std::string, std::string> m = {{"b", "2"}, {"a", "1"}};
  // Each got is computed while the table is built, so the loop below only compares.
  struct Case {
    std::string got;
    std::string want;
  } cases[] = {
      {Sprintf("plain"), "plain"},
      {Sprintf("%s and %v", s, "lit"), "pvc-1 and lit"},
      {Sprintf("%d %v %d", 42, -7LL, 0u), "42 -7 0"},
      {Sprintf("%04d%02d", 7, 3), "000703"},
      {Sprintf("%7d|", 12), "     12|"},
      {Sprintf("%x", 255), "ff"},
      {Sprintf("%v %v", true, false), "true false"},
      {Sprintf("%s", args), "[mount :s3:b /mnt/x]"},
      {Sprintf("%v", std::vector<std::string>{}), "[]"},
      {Sprintf("%v", m), "map[a:1 b:2]"},
      {Sprintf("%q", std::string("a \"b\"\n")), "\"a \\\"b\\\"\\n\""},
      {Sprintf("100%%"), "100%"},
      {Sprintf("%s %s", "one"), "one %!s(MISSING)"},
      {Sprintf("%s", "one", 2), "one%!(EXTRA 2)"},
      {Sprintf("%v", Status::Error("boom")), "boom"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(ErrorfTest, WrapKeepsCause) {
  Status cause = Status::FromErrno(ENOENT, "stat /x");
  // The errno text becomes part of the message, and the number stays readable through the wrapper;
  // the wrapper's own code is still kUnknown.
  Status wrapped = Errorf("unable to remove prefix: %w", cause);
  EXPECT_EQ(wrapped.message(), "unable to remove prefix: stat /x: No such file or directory");
  ASSERT_NE(wrapped.cause(), nullptr);
  EXPECT_EQ(wrapped.sys_errno(), ENOENT);
  EXPECT_EQ(wrapped.code(), Code::kUnknown);

  // With %v the cause's text is printed just as with %w, but no cause is attached.
  Status plain = Errorf("failed: %v", cause);
  EXPECT_EQ(plain.cause(), nullptr);
}

TEST(ExcerptTest, LongInputIsCutAndMeasured) {
  struct Case {
    std::string text;
    // In bytes; a text of just this length is kept whole, as "exactly8" shows.
    size_t limit;
    std::string want;
  } cases[] = {
      {"short", 8, "short"},
      {"exactly8", 8, "exactly8"},
      {std::string(1 << 20, 'v'), 4, "vvvv... (1048576 bytes)"},
      // "é" is two bytes: the cut backs up to before it.
      {"abc\xC3\xA9xyz", 4, "abc... (8 bytes)"},
  };
  for (const Case& c : cases) EXPECT_EQ(Excerpt(c.text, c.limit), c.want);
}

}  // namespace
}  // namespace util
