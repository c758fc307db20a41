#include "pkg/driver/inline_volume.h"

#include <map>
#include <string>

#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace driver {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using Attributes = std::map<std::string, std::string>;

TEST(InlineVolumeTest, MetaFromAttributes) {
  mounter::FSMeta meta;
  ASSERT_TRUE(InlineVolumeMeta({{"bucket", "data"},
                                {"prefix", "sets/2024"},
                                {"mounter", "rclone"},
                                {"options", "--s3-provider=Other --read-only"},
                                {"csi.storage.k8s.io/ephemeral", "true"},
                                {"csi.storage.k8s.io/pod.name", "job-1"}},
                               &meta)
                  .ok());
  EXPECT_EQ(meta.bucket_name, "data");
  EXPECT_EQ(meta.prefix, "sets/2024");
  EXPECT_EQ(meta.mounter, "rclone");
  EXPECT_THAT(meta.mount_options, ElementsAre("--s3-provider=Other", "--read-only"));

  ASSERT_TRUE(InlineVolumeMeta({{"bucket", "data"}}, &meta).ok());
  EXPECT_EQ(meta.prefix, "") << "the whole bucket";
  EXPECT_EQ(meta.mounter, "");
}

TEST(InlineVolumeTest, RefusedAttributes) {
  struct Case {
    Attributes attributes;
    std::string message;
  };
  const std::vector<Case> cases = {
      {{}, "the attribute \"bucket\" is missing"},
      {{{"bucket", ""}, {"prefix", "p"}}, "the attribute \"bucket\" is missing"},
      {{{"bucket", "a"}}, "name no volume"},
      {{{"bucket", "data/x"}}, "name no volume: the bucket holds a \"/\""},
      {{{"bucket", "data"}, {"prefix", "../other"}}, "name no volume"},
      {{{"bucket", "data"}, {"prefix", "a//b"}}, "name no volume"},
      {{{"bucket", "data"}, {"prefix", "a/"}}, "name no volume"},
      {{{"bucket", "data"}, {"capacity", "1Gi"}}, "unknown attribute \"capacity\""},
      {{{"bucket", "data"}, {"options", "--log-file=/etc/passwd"}},
       "option \"--log-file=/etc/passwd\" is not allowed in an inline volume"},
      {{{"bucket", "data"}, {"mounter", "s3fs"}, {"options", "-o passwd_file=/etc/shadow"}},
       "option \"passwd_file=/etc/shadow\" is not allowed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.attributes));
    mounter::FSMeta meta;
    util::Status s = InlineVolumeMeta(c.attributes, &meta);
    EXPECT_EQ(s.code(), util::Code::kInvalidArgument);
    EXPECT_THAT(s.message(), HasSubstr(c.message));
  }
}

TEST(InlineVolumeTest, Handles) {
  EXPECT_TRUE(CheckInlineVolumeHandle("csi-" + std::string(64, 'a')).ok()) << "the kubelet's";
  EXPECT_TRUE(CheckInlineVolumeHandle("Any.name_at-all").ok());
  for (const std::string& bad : {std::string(), std::string(129, 'a'), std::string("a\nb"),
                                 std::string("a\0b", 3), std::string("a/b"), std::string("a b")}) {
    EXPECT_EQ(CheckInlineVolumeHandle(bad).code(), util::Code::kInvalidArgument);
  }
}

TEST(InlineVolumeTest, OnlyTheKubeletsMarkMakesAVolumeInline) {
  EXPECT_TRUE(IsInlineVolume({{"csi.storage.k8s.io/ephemeral", "true"}}));
  EXPECT_FALSE(IsInlineVolume({{"csi.storage.k8s.io/ephemeral", "false"}}));
  EXPECT_FALSE(IsInlineVolume({{"bucket", "data"}}));
}

TEST(InlineVolumeTest, StagingPathIsOneComponentPerTarget) {
  const std::string a = InlineStagingPath("/plugin/inline", "/pods/a/mount");
  EXPECT_EQ(a.rfind("/plugin/inline/", 0), 0u);
  EXPECT_EQ(a.size(), std::string("/plugin/inline/").size() + 64);
  EXPECT_NE(a, InlineStagingPath("/plugin/inline", "/pods/b/mount"));
  EXPECT_EQ(a, InlineStagingPath("/plugin/inline", "/pods/a/mount"));
}

}  // namespace
}  // namespace driver
