#include "pkg/mounter/inline_options.h"

#include <string>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace mounter {
namespace {

using ::testing::HasSubstr;

struct Case {
  std::string tool;
  std::vector<std::string> options;
  std::string refused;  // empty: allowed; else the option the error names
};

TEST(InlineOptionsTest, OnlyOptionsThatTouchTheVolumeAlone) {
  const std::vector<Case> cases = {
      {"quillfs", {}, ""},
      {"quillfs", {"--file-mode=0640", "--uid=1000", "--write-back", "--metadata=false"}, ""},
      {"quillfs", {"--cache-dir=", "--no-systemd", "--stat-ttl=5s"}, ""},
      // Node paths, the node's network, other users, the store's address.
      {"quillfs", {"--log-file=/etc/cron.d/x"}, "--log-file=/etc/cron.d/x"},
      {"quillfs", {"--temp-dir=/root"}, "--temp-dir=/root"},
      {"quillfs", {"--cache-dir=/etc"}, "--cache-dir=/etc"},
      {"quillfs", {"--setuid=0"}, "--setuid=0"},
      {"quillfs", {"--metrics-address=0.0.0.0:80"}, "--metrics-address=0.0.0.0:80"},
      {"quillfs", {"--endpoint=http://169.254.169.254"}, "--endpoint=http://169.254.169.254"},
      {"quillfs", {"-o", "suid"}, "-o"},
      {"quillfs", {"-f"}, "-f"},
      // Spellings the tool's parser would read otherwise.
      {"quillfs", {"--uid", "0"}, "--uid"},
      {"quillfs", {"-uid=0"}, "-uid=0"},
      {"quillfs", {"--write-back=yes"}, "--write-back=yes"},
      {"quillfs", {"--no-systemd=false"}, "--no-systemd=false"},
      {"quillfs", {"--cache-dir"}, "--cache-dir"},
      // A bare word is a positional argument: a bucket or a mount point.
      {"quillfs", {"other-bucket:", "/etc"}, "other-bucket:"},
      {"rclone", {"--s3-provider=Other", "--vfs-write-back=0s", "--read-only"}, ""},
      {"rclone", {"--config=/root/.config/rclone/rclone.conf"}, "--config=/root/.config/rclone/rclone.conf"},
      {"rclone", {"--cache-dir=/"}, "--cache-dir=/"},
      {"rclone", {"--rc"}, "--rc"},
      {"rclone", {"--s3-provider", "Other"}, "--s3-provider"},
      {"rclone", {"--s3-provider="}, "--s3-provider="},
      {"rclone", {"--fuse-flag=suid"}, "--fuse-flag=suid"},
      {"s3fs", {"-o", "uid=1000,gid=1000", "-oumask=022,ro"}, ""},
      {"s3fs", {"-o", "passwd_file=/etc/shadow"}, "passwd_file=/etc/shadow"},
      {"s3fs", {"-o", "uid=1000,iam_role=auto"}, "iam_role=auto"},
      {"s3fs", {"-ouse_cache=/"}, "use_cache=/"},
      {"s3fs", {"-o", "credlib=/tmp/x.so"}, "credlib=/tmp/x.so"},
      // FUSE unescapes "\," inside a value: every comma splits here.
      {"s3fs", {"-o", "uid=1\\,suid"}, "suid"},
      {"s3fs", {"-o"}, "-o"},
      {"s3fs", {"-d"}, "-d"},
      {"s3fs", {"-o", "ro=1"}, "ro=1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tool + " " + ::testing::PrintToString(c.options));
    util::Status s = CheckInlineOptions(c.tool, c.options);
    if (c.refused.empty()) {
      EXPECT_TRUE(s.ok()) << s.message();
      continue;
    }
    EXPECT_EQ(s.code(), util::Code::kInvalidArgument);
    EXPECT_THAT(s.message(), HasSubstr("option \"" + c.refused + "\" is not allowed in an inline volume"));
  }
}

TEST(InlineOptionsTest, TheRefusalTellsWhatIsAllowed) {
  util::Status s = CheckInlineOptions("rclone", {"--rc"});
  EXPECT_THAT(s.message(), HasSubstr("--s3-provider"));
  EXPECT_THAT(s.message(), HasSubstr("--name=value"));
  s = CheckInlineOptions("s3fs", {"-f"});
  EXPECT_THAT(s.message(), HasSubstr("uid"));
}

}  // namespace
}  // namespace mounter
