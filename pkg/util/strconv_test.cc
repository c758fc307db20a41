#include "pkg/util/strconv.h"

#include <gtest/gtest.h>

#include <string>

namespace util {
namespace {

// The out-of-range cases fail at different places: 9223372036854775808 fits in uint64_t and is
// refused by ParseInt's signed limit, while the 23-digit number already overflows in
// ParseUnsigned. "1_000" appears with both bases because underscores are accepted for base 0 only.
TEST(ParseIntTest, GoRules) {
  struct Case {
    std::string text;
    int base;
    int bits;
    int64_t want;
    Code error;  // kOk when the text is accepted
  } cases[] = {
      {"0", 0, 64, 0, Code::kOk},
      {"-42", 0, 64, -42, Code::kOk},
      {"+7", 0, 64, 7, Code::kOk},
      {"0x1F", 0, 64, 31, Code::kOk},
      {"0X1f", 0, 64, 31, Code::kOk},
      {"0o17", 0, 64, 15, Code::kOk},
      {"017", 0, 64, 15, Code::kOk},
      {"0b101", 0, 64, 5, Code::kOk},
      {"1_000", 0, 64, 1000, Code::kOk},
      {"0x_1f", 0, 64, 31, Code::kOk},
      {"9223372036854775807", 0, 64, INT64_MAX, Code::kOk},
      {"-9223372036854775808", 0, 64, INT64_MIN, Code::kOk},
      {"9223372036854775808", 0, 64, 0, Code::kOutOfRange},
      {"99999999999999999999999", 0, 64, 0, Code::kOutOfRange},
      {"2147483648", 10, 32, 0, Code::kOutOfRange},
      {"-2147483648", 10, 32, INT32_MIN, Code::kOk},
      {"", 0, 64, 0, Code::kInvalidArgument},
      {"-", 0, 64, 0, Code::kInvalidArgument},
      {"+-1", 0, 64, 0, Code::kInvalidArgument},
      {"0x", 0, 64, 0, Code::kInvalidArgument},
      {"08", 0, 64, 0, Code::kInvalidArgument},
      {"1__0", 0, 64, 0, Code::kInvalidArgument},
      {"_1", 0, 64, 0, Code::kInvalidArgument},
      {"1_", 0, 64, 0, Code::kInvalidArgument},
      {"1_000", 10, 64, 0, Code::kInvalidArgument},
      {"0x10", 10, 64, 0, Code::kInvalidArgument},
      {"12a", 10, 64, 0, Code::kInvalidArgument},
      {" 1", 10, 64, 0, Code::kInvalidArgument},
  };
  for (const auto& c : cases) {
    // No accepted case yields 12345, so finding it afterwards shows that a refused text wrote
    // nothing.
    int64_t got = 12345;
    Status status = ParseInt(c.text, c.base, c.bits, &got);
    EXPECT_EQ(status.code(), c.error) << c.text << ": " << status.message();
    EXPECT_EQ(got, c.error == Code::kOk ? c.want : 12345) << c.text;
  }
}

TEST(ParseIntTest, ErrorTexts) {
  int64_t got;
  EXPECT_EQ(ParseInt("x", 10, 32, &got).message(), "strconv.ParseInt: parsing \"x\": invalid syntax");
  // This magnitude fits in 64 bits, so the refusal comes from the 32-bit limit in ParseInt.
  EXPECT_EQ(ParseInt("-99999999999", 10, 32, &got).message(),
            "strconv.ParseInt: parsing \"-99999999999\": value out of range");
}

TEST(ParseBoolTest, GoSpellings) {
  for (const char* text : {"1", "t", "T", "TRUE", "true", "True"}) {
    // Starts as the opposite of the expected value, so a success that wrote nothing fails below.
    bool got = false;
    EXPECT_TRUE(ParseBool(text, &got).ok()) << text;
    EXPECT_TRUE(got) << text;
  }
  for (const char* text : {"0", "f", "F", "FALSE", "false", "False"}) {
    bool got = true;
    EXPECT_TRUE(ParseBool(text, &got).ok()) << text;
    EXPECT_FALSE(got) << text;
  }
  for (const char* text : {"", "yes", "tRUE", "2", " true", "on"}) {
    // Starts true, so a refusal that also stored false would be noticed.
    bool got = true;
    Status status = ParseBool(text, &got);
    EXPECT_EQ(status.code(), Code::kInvalidArgument) << text;
    EXPECT_TRUE(got) << text;
  }
  bool got;
  EXPECT_EQ(ParseBool("yes", &got).message(), "strconv.ParseBool: parsing \"yes\": invalid syntax");
}

TEST(ParseSize, Units) {
  const std::pair<const char*, uint64_t> cases[] = {
      {"0", 0}, {"4096", 4096}, {"8k", 8 << 10}, {"8M", 8 << 20}, {"8MiB", 8 << 20},
      {"2g", 2ull << 30}, {"3GB", 3ull << 30}, {"12b", 12},
  };
  for (const auto& [text, want] : cases) {
    uint64_t got = 0;
    ASSERT_TRUE(ParseSize(text, &got).ok()) << text;
    EXPECT_EQ(got, want) << text;
  }
  for (const char* bad : {"", "M", "-1", "1T", "1.5M", "99999999999999999999", "17179869184G"}) {
    uint64_t got = 7;
    EXPECT_FALSE(ParseSize(bad, &got).ok()) << bad;
    EXPECT_EQ(got, 7u) << bad;
  }
}

}  // namespace
}  // namespace util
