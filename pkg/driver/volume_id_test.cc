#include "pkg/driver/volume_id.h"

#include <gtest/gtest.h>

#include <string>

#include "pkg/util/format.h"
#include "pkg/util/path.h"

namespace driver {
namespace {

TEST(SanitizeVolumeIDTest, Names) {
  const std::string a63(63, 'A');
  const std::string a64(64, 'A');
  // Lengths are measured after lower-casing: the Kelvin sign (3 bytes)
  // becomes "k" (1 byte), U+023A (2 bytes) becomes U+2C65 (3 bytes).
  const std::string kelvin_long = std::string(61, 'x') + "\u212A";  // 64 bytes, 62 lowered
  const std::string growing = std::string(61, 'x') + "\u023A";      // 63 bytes, 64 lowered
  struct Case {
    const char* name;
    std::string in;
    std::string want;
  } cases[] = {
      {"ordinary", "pvc-0b6f7a3e-3c2d-4f55-9a1e-0c8d9f2b1a77", "pvc-0b6f7a3e-3c2d-4f55-9a1e-0c8d9f2b1a77"},
      {"upper case", "PVC-7F3A", "pvc-7f3a"},
      {"63 bytes kept, lower-cased", a63, std::string(63, 'a')},
      // sha1 of 64 'a' characters
      {"64 bytes hashed", a64, "0098ba824b5c16427bd7a1122a5a442a25ec644d"},
      {"shrinks below the limit", kelvin_long, std::string(61, 'x') + "k"},
      {"grows over the limit", growing, "dbff364a3b79ca21469033647b2416ffb045840b"},
      {"empty", "", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(SanitizeVolumeID(c.in), c.want) << c.name;
  EXPECT_EQ(SanitizeVolumeID(a64), SanitizeVolumeID(std::string(64, 'a')));
}

TEST(VolumeIDToBucketPrefixTest, Splits) {
  struct Case {
    std::string id, bucket, prefix;
  } cases[] = {
      {"b", "b", ""},       {"b/pvc-1", "b", "pvc-1"}, {"b/x/y", "b", "x/y"},
      {"b/", "b", ""},      {"", "", ""},              {"/x", "", "x"},
  };
  for (const auto& c : cases) {
    std::string bucket = "stale", prefix = "stale";
    VolumeIDToBucketPrefix(c.id, &bucket, &prefix);
    EXPECT_EQ(bucket, c.bucket) << c.id;
    EXPECT_EQ(prefix, c.prefix) << c.id;
  }
}

// Volume ids in prefix mode are cleaned with util::CleanPath.
TEST(CleanPathTest, VolumeIDs) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"shared/pvc-1", "shared/pvc-1"},
      {"shared//a///b", "shared/a/b"},
      {"shared/./a/.", "shared/a"},
      {"shared/a/../b", "shared/b"},
      {"shared/a/", "shared/a"},
      {"shared/", "shared"},
      {"shared/x/../../victim", "victim"},
      {"shared/../..", ".."},
      {"shared/..", "."},
      {"../a", "../a"},
      {"/../a", "/a"},
      {"/", "/"},
      {"", "."},
      {"shared/..a/b..", "shared/..a/b.."},
  };
  for (const auto& c : cases) EXPECT_EQ(util::CleanPath(c.in), c.want) << c.in;
}

TEST(VolumeLocationTest, FromName) {
  const std::string long_name(70, 'N');
  const std::string long_id = SanitizeVolumeID(long_name);
  struct Case {
    std::string name, bucket_parameter;
    VolumeLocation want;
  } cases[] = {
      {"PVC-7F3A", "shared", {"shared", "pvc-7f3a", "shared/pvc-7f3a"}},
      {"PVC-7F3A", "", {"pvc-7f3a", "", "pvc-7f3a"}},
      {long_name, "", {long_id, "", long_id}},
      {long_name, "shared", {"shared", long_id, "shared/" + long_id}},
      // The store calls use the sanitized name as the prefix; only the id is
      // cleaned.
      {"a//b/./c/", "shared", {"shared", "a//b/./c/", "shared/a/b/c"}},
  };
  for (const auto& c : cases) {
    VolumeLocation got = VolumeLocationFromName(c.name, c.bucket_parameter);
    EXPECT_EQ(got.bucket, c.want.bucket) << c.name;
    EXPECT_EQ(got.prefix, c.want.prefix) << c.name;
    EXPECT_EQ(got.volume_id, c.want.volume_id) << c.name;
  }
}

TEST(CheckVolumeLocationTest, RefusesIdsOutsideTheBucket) {
  struct Case {
    std::string name, bucket_parameter;
    bool ok;
  } cases[] = {
      {"pvc-0b6f7a3e-3c2d-4f55-9a1e-0c8d9f2b1a77", "shared", true},
      {"PVC-7F3A", "", true},
      {"a/b", "shared", true},
      {"x/../y", "shared", false},          // id "shared/y": the volume named "y"
      {"a//b", "shared", false},            // id "shared/a/b", marker "a//b/"
      {"a/./b", "shared", false},           // id "shared/a/b"
      {"a/b/", "shared", false},            // id "shared/a/b", marker "a/b//"
      {"x/../../victim", "shared", false},  // id "victim": another bucket
      {"..", "shared", false},              // id "."
      {"../..", "shared", false},           // id ".."
      {".", "shared", false},               // id "shared": the whole bucket
      {"x/..", "shared", false},            // id "shared"
      {"/", "shared", false},               // id "shared"
      {"x", "team/shared", false},          // id "team/shared/x": bucket "team"
      {"x", "./shared", false},             // id "shared/x": another bucket text
      {"x/../../victim", "", false},        // bucket mode: would read as a prefix of "x"
      {"x", "", false},                     // bucket mode: too short for a bucket
  };
  for (const auto& c : cases) {
    util::Status status = CheckVolumeLocation(c.name, VolumeLocationFromName(c.name, c.bucket_parameter));
    EXPECT_EQ(status.ok(), c.ok) << c.name << " in " << c.bucket_parameter << ": " << status.message();
    EXPECT_EQ(status.code(), c.ok ? util::Code::kOk : util::Code::kInvalidArgument) << c.name;
  }
  util::Status escape = CheckVolumeLocation("x/../../victim", VolumeLocationFromName("x/../../victim", "shared"));
  EXPECT_EQ(escape.message(),
            "Name \"x/../../victim\" does not name a volume inside bucket \"shared\": its volume id would be "
            "\"victim\"");
  util::Status collision = CheckVolumeLocation("x/../pvc-10", VolumeLocationFromName("x/../pvc-10", "shared"));
  EXPECT_EQ(collision.message(),
            "Name \"x/../pvc-10\" does not name a prefix of its own: in bucket \"shared\" its volume id would be "
            "\"shared/pvc-10\"");
}

TEST(ValidateVolumeIDTest, OnlyIdsCreateVolumeCanMake) {
  struct Case {
    std::string id;
    std::string bucket, prefix;  // when valid
    std::string reason;          // when not: the message's end
  } cases[] = {
      {"bucket", "bucket", "", ""},
      {"shared/pvc-1", "shared", "pvc-1", ""},
      {"shared/a/b", "shared", "a/b", ""},
      {"shared/.hidden/..x", "shared", ".hidden/..x", ""},
      {"Legacy_Bucket/p", "Legacy_Bucket", "p", ""},  // older buckets may have such names
      {"", "", "", "it is empty"},
      {std::string("shared/p\0x", 10), "", "", "it holds a control character"},
      {"shared/p\r", "", "", "it holds a control character"},
      {"shared//p", "", "", "its prefix has an empty, \".\" or \"..\" segment"},
      {"shared/p/", "", "", "its prefix has an empty, \".\" or \"..\" segment"},
      {"shared/p//", "", "", "its prefix has an empty, \".\" or \"..\" segment"},
      {"shared/", "", "", "its prefix has an empty, \".\" or \"..\" segment"},
      {"shared/./p", "", "", "its prefix has an empty, \".\" or \"..\" segment"},
      {"shared/p/..", "", "", "its prefix has an empty, \".\" or \"..\" segment"},
      {"/p", "", "", "its bucket \"\": "},
      {"ab/p", "", "", "its bucket \"ab\": "},
      {"a..b", "", "", "its bucket \"a..b\": "},
      {"10.0.0.1/p", "", "", "its bucket \"10.0.0.1\": "},
  };
  for (const Case& c : cases) {
    std::string bucket = "unset", prefix = "unset";
    util::Status status = ValidateVolumeID(c.id, &bucket, &prefix);
    if (c.reason.empty()) {
      ASSERT_TRUE(status.ok()) << c.id << ": " << status.message();
      EXPECT_EQ(bucket, c.bucket) << c.id;
      EXPECT_EQ(prefix, c.prefix) << c.id;
      continue;
    }
    EXPECT_EQ(status.code(), util::Code::kInvalidArgument) << c.id;
    const std::string start = util::Sprintf("Volume ID %q cannot name a volume: ", c.id);
    EXPECT_EQ(status.message().rfind(start + c.reason, 0), 0u) << status.message();
    EXPECT_EQ(bucket, "unset") << "outputs untouched on error";
  }
}

}  // namespace
}  // namespace driver
