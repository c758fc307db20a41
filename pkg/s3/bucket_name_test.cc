#include "pkg/s3/bucket_name.h"

#include <gtest/gtest.h>

#include <string>

namespace s3 {
namespace {

TEST(BucketNameTest, Rules) {
  struct Case {
    std::string name;
    bool valid;      // CheckBucketName
    bool valid_new;  // CheckNewBucketName
    const char* error = "";
  };
  const Case cases[] = {
      {"pvc-1", true, true},
      {"abc", true, true},
      {"a.b-c.d", true, true},
      {"123", true, true},
      {std::string(63, 'a'), true, true},
      {"Legacy_Bucket", true, false, "Bucket name contains invalid characters"},
      {"", false, false, "Bucket name cannot be empty"},
      {"ab", false, false, "Bucket name cannot be shorter than 3 characters"},
      {std::string(64, 'a'), false, false, "Bucket name cannot be longer than 63 characters"},
      {"192.168.1.1", false, false, "Bucket name cannot be an ip address"},
      {"a..b", false, false, "Bucket name contains invalid characters"},
      {"a.-b", false, false, "Bucket name contains invalid characters"},
      {"a-.b", false, false, "Bucket name contains invalid characters"},
      {"-abc", false, false, "Bucket name contains invalid characters"},
      {"abc-", false, false, "Bucket name contains invalid characters"},
      {".abc", false, false, "Bucket name contains invalid characters"},
      {"ab/c", false, false, "Bucket name contains invalid characters"},
      {"ab c", false, false, "Bucket name contains invalid characters"},
      {"ab?c", false, false, "Bucket name contains invalid characters"},
      {"_abc", false, false, "Bucket name contains invalid characters"},
      {std::string("ab\0c", 4), false, false, "Bucket name contains invalid characters"},
  };
  for (const Case& c : cases) {
    util::Status s = CheckBucketName(c.name);
    EXPECT_EQ(s.ok(), c.valid) << c.name;
    util::Status strict = CheckNewBucketName(c.name);
    EXPECT_EQ(strict.ok(), c.valid_new) << c.name;
    if (!c.valid_new) {
      EXPECT_EQ(strict.message(), c.error) << c.name;
    }
  }
}

}  // namespace
}  // namespace s3
