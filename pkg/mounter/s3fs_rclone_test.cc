// The argument lists, credentials and selection of the s3fs and rclone
// mounters (no tool is started here; the end-to-end tests in
// test/node mount with the real tools).
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "pkg/mounter/mounter.h"
#include "pkg/mounter/quillfs.h"
#include "pkg/mounter/rclone.h"
#include "pkg/mounter/s3fs.h"
#include "pkg/s3/config.h"
#include "pkg/util/proc.h"

namespace mounter {
namespace {

using Args = std::vector<std::string>;

s3::Config TestConfig(std::string region) {
  s3::Config cfg;
  cfg.access_key_id = "AKID";
  cfg.secret_access_key = "SECRET";
  cfg.region = std::move(region);
  EXPECT_TRUE(s3::ParseEndpoint("http://127.0.0.1:7480", &cfg.endpoint).ok());
  return cfg;
}

mounter::FSMeta TestMeta(std::string prefix, std::vector<std::string> options = {}) {
  mounter::FSMeta meta;
  meta.bucket_name = "bucket";
  meta.prefix = std::move(prefix);
  meta.mount_options = std::move(options);
  return meta;
}

TEST(S3fsMounterTest, Args) {
  struct Case {
    std::string name;
    mounter::FSMeta meta;
    std::string region;
    Args want;
  };
  const Args fixed = {"-o", "use_path_request_style", "-o", "url=http://127.0.0.1:7480",
                      "-o", "allow_other", "-o", "mp_umask=000"};
  auto with = [&](std::string source, Args options) {
    Args args = {"-o", "bucket=" + std::move(source)};
    args.insert(args.end(), fixed.begin(), fixed.end());
    args.insert(args.end(), options.begin(), options.end());
    args.push_back("/stage");
    return args;
  };
  mounter::FSMeta option_like = TestMeta("p");
  option_like.bucket_name = "--log-file=x,allow_root";
  const std::vector<Case> cases = {
      {"bucket mode, no region", TestMeta(""), "", with("bucket:/", {})},
      {"prefix kept with its slash", TestMeta("a/b/"), "", with("bucket:/a/b/", {})},
      {"region before the options", TestMeta("p", {"-o", "ro"}), "eu-1",
       with("bucket:/p", {"-o", "endpoint=eu-1", "-o", "ro"})},
      {"an id that reads like options stays one value", option_like, "",
       with("--log-file=x\\,allow_root:/p", {})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(S3fsMounter(c.meta, TestConfig(c.region), SystemHost()).Args("/stage"), c.want);
  }
}

TEST(RcloneMounterTest, Args) {
  struct Case {
    std::string name;
    mounter::FSMeta meta;
    std::string region;
    Args want;
  };
  auto with = [](std::string remote, Args tail) {
    Args args = {"mount", "--daemon", "--s3-provider=AWS", "--s3-env-auth=true",
                 "--s3-endpoint=http://127.0.0.1:7480", "--allow-other",
                 "--vfs-cache-mode=writes"};
    args.insert(args.end(), tail.begin(), tail.end());
    args.insert(args.end(), {"--", std::move(remote), "/stage"});
    return args;
  };
  const std::vector<Case> cases = {
      {"bucket mode, no region", TestMeta(""), "", with(":s3:bucket", {})},
      {"trailing slash dropped", TestMeta("a/b/"), "", with(":s3:bucket/a/b", {})},
      {"region before the options", TestMeta("p", {"--s3-provider=Other"}), "eu-1",
       with(":s3:bucket/p", {"--s3-region=eu-1", "--s3-provider=Other"})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RcloneMounter m(c.meta, TestConfig(c.region), SystemHost());
    EXPECT_EQ(m.Args("/stage"), c.want);
    EXPECT_EQ(m.CredentialEnvironment(), (Args{"AWS_ACCESS_KEY_ID=AKID", "AWS_SECRET_ACCESS_KEY=SECRET"}));
  }
}

TEST(S3fsRcloneTest, EndpointUserInformationReachesNoCommandLine) {
  s3::Config cfg = TestConfig("");
  EXPECT_TRUE(s3::ParseEndpoint("http://user:pw@127.0.0.1:7480", &cfg.endpoint).ok());
  const Args s3fs = S3fsMounter(TestMeta("p"), cfg, SystemHost()).Args("/stage");
  const Args rclone = RcloneMounter(TestMeta("p"), cfg, SystemHost()).Args("/stage");
  EXPECT_NE(std::find(s3fs.begin(), s3fs.end(), "url=http://127.0.0.1:7480"), s3fs.end());
  EXPECT_NE(std::find(rclone.begin(), rclone.end(), "--s3-endpoint=http://127.0.0.1:7480"), rclone.end());
  for (const Args& args : {s3fs, rclone}) {
    for (const std::string& arg : args) EXPECT_EQ(arg.find("pw"), std::string::npos) << arg;
  }
}

TEST(RcloneMounterTest, Remote) {
  const std::vector<std::tuple<std::string, std::string, std::string>> cases = {
      {"b", "", ":s3:b"},          {"b", "a/b/", ":s3:b/a/b"},   {"b", "a//b", ":s3:b/a/b"},
      {"b", "./a/./b", ":s3:b/a/b"}, {"b", "a/../c", ":s3:b/c"}, {"", "", ":s3:"},
  };
  for (const auto& [bucket, prefix, want] : cases) {
    EXPECT_EQ(RcloneRemote(bucket, prefix), want) << bucket << " " << prefix;
  }
}

TEST(NewTest, Selection) {
  enum Kind { kS3fs, kRclone, kQuillfs };
  struct Case {
    std::string mounter;
    Kind want;
  };
  const std::vector<Case> cases = {
      {"s3fs", kS3fs},     {"rclone", kRclone},   {"", kQuillfs},
      {"quillfs", kQuillfs}, {"S3FS", kQuillfs},  {"rclone ", kQuillfs},
      {"s3fs2", kQuillfs}, {"Rclone", kQuillfs},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("mounter " + c.mounter);
    mounter::FSMeta meta = TestMeta("");
    meta.mounter = c.mounter;
    std::unique_ptr<Mounter> m;
    ASSERT_TRUE(New(meta, TestConfig(""), SystemHost(), {}, &m).ok());
    switch (c.want) {
      case kS3fs:
        EXPECT_NE(dynamic_cast<S3fsMounter*>(m.get()), nullptr);
        break;
      case kRclone:
        EXPECT_NE(dynamic_cast<RcloneMounter*>(m.get()), nullptr);
        break;
      case kQuillfs:
        EXPECT_NE(dynamic_cast<QuillfsMounter*>(m.get()), nullptr);
        break;
    }
  }
}

// Points HOME at a fresh directory, because s3fsPasswordFile reads it at each call and the tests
// would otherwise overwrite the password file of whoever runs them.
class PasswordFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X's in place, so this must be a writable array and not a pointer to a
    // literal.
    char tmpl[] = "/tmp/s3fs_home.XXXXXX";
    home_ = mkdtemp(tmpl);
    const char* old = getenv("HOME");
    old_home_ = old != nullptr ? old : "";
    setenv("HOME", home_.c_str(), 1);
  }
  void TearDown() override {
    // Runs after each test, so it also undoes the HOME values that Failures sets and unsets.
    setenv("HOME", old_home_.c_str(), 1);
    std::system(("rm -rf " + home_).c_str());
  }
  std::string home_;
  std::string old_home_;
};

TEST_F(PasswordFileTest, RewrittenWithExactContentAndTightened) {
  const std::string path = home_ + "/.passwd-s3fs";
  EXPECT_EQ(S3fsPasswordFile(), path);
  std::ofstream(path) << "a-much-longer-access-key:and-a-much-longer-secret\n";
  ASSERT_EQ(chmod(path.c_str(), 0644), 0);

  ASSERT_TRUE(WriteS3fsPassword("AK:SK").ok());
  std::string content;
  ASSERT_TRUE(util::ReadFile(path, &content).ok());
  EXPECT_EQ(content, "AK:SK");
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

TEST_F(PasswordFileTest, Failures) {
  setenv("HOME", (home_ + "/missing").c_str(), 1);
  util::Status s = WriteS3fsPassword("AK:SK");
  EXPECT_EQ(s.message(), "open " + home_ + "/missing/.passwd-s3fs: No such file or directory");

  // s3fs is not started when the file cannot be written.
  mounter::FSMeta meta = TestMeta("");
  EXPECT_EQ(S3fsMounter(meta, TestConfig(""), SystemHost()).Mount(home_, "vol", util::Deadline::Never()).message(), s.message());

  unsetenv("HOME");
  EXPECT_EQ(S3fsPasswordFile(), "/.passwd-s3fs");
}

}  // namespace
}  // namespace mounter
