#include "pkg/driver/volume_context.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <map>
#include <string>
#include <vector>

namespace driver {
namespace {

using Options = std::vector<std::string>;

TEST(SplitMountOptionsTest, Grammar) {
  struct Case {
    std::string in;
    Options want;
  } cases[] = {
      {"-a 10 -b x", {"-a", "10", "-b", "x"}},
      {"--opt \"a b\"", {"--opt", "a b"}},
      {"x=\"a \\\"b\\\" c\"", {"x=a \"b\" c"}},
      {"\"a b\"c", {"a bc"}},
      {"a \"\" b", {"a", "", "b"}},
      {"a\\b", {"a\\b"}},
      {"\"unterminated x", {"unterminated", "x"}},
      {"a\"b", {"a", "b"}},
      {"", {}},
      {"  \t ", {}},
      // Only tab, LF, FF, CR and space separate; vertical tab and other
      // spaces stay inside a bare run.
      {"a\tb\nc\fd\re f", {"a", "b", "c", "d", "e", "f"}},
      {"a\vb", {"a\vb"}},
      {"a\u00A0b", {"a\u00A0b"}},
      // Quoted parts may hold white space and line breaks; a backslash in
      // them must be followed by a quote.
      {"\"line\nbreak\"", {"line\nbreak"}},
      {"\"a\\b\" c", {"a\\b", "c"}},
      {"\"a\\\"", {"a\\"}},
      {"x\"a\"y\"b\"z", {"xaybz"}},
      {"\"a\"\"b\"", {"ab"}},
      {"\"\"", {""}},
      {"\"", {}},
      {"\"a \"b", {"a b"}},
      {"-o allow_other,uid=1000 --debug", {"-o", "allow_other,uid=1000", "--debug"}},
  };
  for (const auto& c : cases) EXPECT_EQ(SplitMountOptions(c.in), c.want) << "options: " << c.in;
}

TEST(ParseCapacityTest, Texts) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  struct Case {
    std::string in;
    int64_t want;
  } cases[] = {
      {"1073741824", 1073741824},
      {"+5", 5},
      {"-5", -5},
      {"0", 0},
      {"007", 7},
      {"", 0},
      {"+", 0},
      {"-", 0},
      {"1e9", 0},
      {" 5", 0},
      {"5 ", 0},
      {"1_000", 0},
      {"0x10", 0},
      {"9223372036854775807", kMax},
      {"9223372036854775808", kMax},
      {"12345678901234567890", kMax},
      {"-9223372036854775808", kMin},
      {"-9223372036854775809", kMin},
      {"-99999999999999999999999", kMin},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseCapacity(c.in), c.want) << "capacity: " << c.in;
}

TEST(GetMetaTest, FromContext) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> context;
    std::string mounter;
    Options options;
    int64_t capacity;
  } cases[] = {
      {"empty context", {}, "", {}, 0},
      {"all keys",
       {{"mounter", "s3fs"}, {"options", "-o allow_other"}, {"capacity", "1073741824"}, {"bucket", "ignored"}},
       "s3fs",
       {"-o", "allow_other"},
       1073741824},
      {"empty values", {{"mounter", ""}, {"options", ""}, {"capacity", ""}}, "", {}, 0},
      {"capacity not a number", {{"capacity", "10Gi"}}, "", {}, 0},
  };
  for (const auto& c : cases) {
    mounter::FSMeta meta = GetMeta("shared", "pvc-1", c.context);
    EXPECT_EQ(meta.bucket_name, "shared") << c.name;
    EXPECT_EQ(meta.prefix, "pvc-1") << c.name;
    EXPECT_EQ(meta.mounter, c.mounter) << c.name;
    EXPECT_EQ(meta.mount_options, c.options) << c.name;
    EXPECT_EQ(meta.capacity_bytes, c.capacity) << c.name;
  }
}

}  // namespace
}  // namespace driver
