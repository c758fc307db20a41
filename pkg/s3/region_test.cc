/*
 * Checks the host, bucket and location rules with literal inputs, so no server or network is
 * needed. Region lookup runs over a table of hosts, while the other functions are checked by
 * single expectations.
 */
#include "pkg/s3/region.h"

#include <gtest/gtest.h>

namespace s3 {
namespace {

TEST(RegionTest, FromHost) {
  struct Case {
    const char* host;
    const char* region;
  };
  // The rows with an empty region fail at different points: "ec2" has the AWS suffix but no S3
  // label, the global host has no label after "s3", and the host that merely contains
  // "amazonaws.com" ends in another domain.
  const Case cases[] = {
      {"s3.amazonaws.com", ""},
      {"s3.eu-west-1.amazonaws.com", "eu-west-1"},
      {"S3.EU-WEST-1.AMAZONAWS.COM:443", "eu-west-1"},
      {"s3-eu-west-2.amazonaws.com", "eu-west-2"},
      {"s3.dualstack.ap-south-1.amazonaws.com", "ap-south-1"},
      {"s3-fips.us-gov-west-1.amazonaws.com", "us-gov-west-1"},
      {"s3-external-1.amazonaws.com", "us-east-1"},
      {"mybucket.s3.us-west-2.amazonaws.com", "us-west-2"},
      {"s3.cn-north-1.amazonaws.com.cn", "cn-north-1"},
      {"ec2.us-east-1.amazonaws.com", ""},
      {"127.0.0.1:7480", ""},
      {"minio.example.com", ""},
      {"s3.eu-west-1.amazonaws.com.evil.example", ""},
      {"storage.googleapis.com", ""},
  };
  // The host is streamed into the message because a failure would otherwise not tell which row
  // broke; EXPECT lets the remaining rows run.
  for (const Case& c : cases) EXPECT_EQ(RegionFromHost(c.host), c.region) << c.host;
}

TEST(RegionTest, Addressing) {
  EXPECT_TRUE(IsVirtualHostEndpoint("s3.amazonaws.com"));
  EXPECT_TRUE(IsVirtualHostEndpoint("s3.eu-west-1.amazonaws.com:443"));
  EXPECT_TRUE(IsVirtualHostEndpoint("storage.googleapis.com"));
  EXPECT_TRUE(IsVirtualHostEndpoint("oss-cn-hangzhou.aliyuncs.com"));
  EXPECT_FALSE(IsVirtualHostEndpoint("127.0.0.1:7480"));
  EXPECT_FALSE(IsVirtualHostEndpoint("s3.example.com"));

  // The pair with "a.b.c" differs only in the secure flag.
  EXPECT_TRUE(IsDnsCompatibleBucket("pvc-1", true));
  EXPECT_TRUE(IsDnsCompatibleBucket("a.b.c", false));
  EXPECT_FALSE(IsDnsCompatibleBucket("a.b.c", true));  // the wildcard certificate would not match
  EXPECT_FALSE(IsDnsCompatibleBucket("Upper", false));
  EXPECT_FALSE(IsDnsCompatibleBucket("under_score", false));
}

TEST(RegionTest, NormalizeLocation) {
  EXPECT_EQ(NormalizeLocation(""), "us-east-1");
  EXPECT_EQ(NormalizeLocation("default"), "us-east-1");
  EXPECT_EQ(NormalizeLocation("EU"), "eu-west-1");
  EXPECT_EQ(NormalizeLocation("eu-central-1"), "eu-central-1");
}

}  // namespace
}  // namespace s3
