#include "pkg/mounter/quillfs.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "pkg/util/file.h"
#include "pkg/util/format.h"
#include "pkg/util/proc.h"

namespace mounter {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

s3::Config config(const std::string& region) {
  s3::Config cfg;
  cfg.access_key_id = "AKID";
  cfg.secret_access_key = "very secret";
  cfg.region = region;
  EXPECT_TRUE(s3::ParseEndpoint("http://127.0.0.1:7480", &cfg.endpoint).ok());
  return cfg;
}

mounter::FSMeta meta(const std::string& prefix, std::vector<std::string> options) {
  mounter::FSMeta m;
  m.bucket_name = "b";
  m.prefix = prefix;
  m.mount_options = std::move(options);
  return m;
}

TEST(QuillfsArgsTest, CommonList) {
  struct Case {
    std::string region;
    std::string prefix;
    std::vector<std::string> options;
    std::vector<std::string> want;
    bool want_systemd;
    NodeSettings node = {};
  } cases[] = {
      {"", "p", {}, {"--setuid", "65534", "--setgid", "65534", "--", "b:p", "/t"}, true},
      {"eu-west-1",
       "",
       {"--uid=5"},
       {"--region", "eu-west-1", "--setuid", "65534", "--setgid", "65534", "--uid=5", "--", "b:", "/t"},
       true},
      {"",
       "p/q",
       {"-a", "--no-systemd", "-b", "--no-systemd"},
       {"--setuid", "65534", "--setgid", "65534", "-a", "-b", "--", "b:p/q", "/t"},
       false},
      {"",
       "p",
       {"--no-systemd=yes", " --no-systemd", "--No-systemd"},
       {"--setuid", "65534", "--setgid", "65534", "--no-systemd=yes", " --no-systemd",
        "--No-systemd", "--", "b:p", "/t"},
       true},
      // The node's cache goes before the volume's options, which may turn it
      // off again.
      {"",
       "p",
       {"--no-systemd", "--cache-dir="},
       {"--setuid", "65534", "--setgid", "65534", "--cache-dir", "/var/cache/q", "--cache-size",
        "21474836480", "--cache-dir=", "--", "b:p", "/t"},
       false,
       {"/var/cache/q", 20ull << 30}},
      {"",
       "p",
       {},
       {"--setuid", "65534", "--setgid", "65534", "--cache-dir", "/c", "--", "b:p", "/t"},
       true,
       {"/c", 0}},
  };
  for (const auto& c : cases) {
    QuillfsMounter mounter(meta(c.prefix, c.options), config(c.region), SystemHost(), c.node);
    bool use_systemd = !c.want_systemd;
    EXPECT_EQ(mounter.CommonArgs("/t", &use_systemd), c.want) << util::Sprintf("%v", c.options);
    EXPECT_EQ(use_systemd, c.want_systemd);
  }
}

TEST(QuillfsArgsTest, UnitProperties) {
  QuillfsMounter mounter(meta("p", {}), config("r"), SystemHost());
  bool use_systemd;
  std::vector<UnitProperty> properties = mounter.UnitProperties(
      "bkt/pvc-1", "/host/plugin", mounter.CommonArgs("/t", &use_systemd), "/host/plugin/x.env", "");
  ASSERT_EQ(properties.size(), 4u);
  EXPECT_EQ(properties[0].name, "Description");
  EXPECT_EQ(std::get<std::string>(properties[0].value),
            "QuillFS mount for Kubernetes volume bkt/pvc-1");
  EXPECT_EQ(properties[1].name, "ExecStart");
  const auto& exec = std::get<std::vector<ExecCommand>>(properties[1].value);
  ASSERT_EQ(exec.size(), 1u);
  EXPECT_EQ(exec[0].path, "/host/plugin/quillfs");
  EXPECT_THAT(exec[0].argv, ElementsAre("/host/plugin/quillfs", "-f", "-o", "allow_other",
                                        "--endpoint", "http://127.0.0.1:7480", "--region", "r",
                                        "--setuid", "65534", "--setgid", "65534", "--", "b:p", "/t"));
  EXPECT_FALSE(exec[0].ignore_failure);
  EXPECT_EQ(properties[2].name, "EnvironmentFiles");
  const auto& files = std::get<std::vector<EnvironmentFile>>(properties[2].value);
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0].path, "/host/plugin/x.env");
  EXPECT_FALSE(files[0].ignore_missing);
  EXPECT_EQ(properties[3].name, "CollectMode");
  EXPECT_EQ(std::get<std::string>(properties[3].value), "inactive-or-failed");
}

TEST(QuillfsArgsTest, ExecStartKeepsDollarsAndDropsUserInformation) {
  s3::Config cfg = config("");
  EXPECT_TRUE(s3::ParseEndpoint("http://user:pw@s3.example.com:9000", &cfg.endpoint).ok());
  QuillfsMounter mounter(meta("p-$HOME", {"--temp-dir=/$X/${Y}"}), cfg, SystemHost());
  bool use_systemd;
  std::vector<UnitProperty> properties = mounter.UnitProperties(
      "v", "/plugin$dir", mounter.CommonArgs("/t/$T", &use_systemd), "/e.env", "10.1.2.3");
  const auto& exec = std::get<std::vector<ExecCommand>>(properties[1].value);
  EXPECT_EQ(exec[0].path, "/plugin$dir/quillfs") << "the path is not expanded";
  EXPECT_THAT(exec[0].argv,
              ElementsAre("/plugin$$dir/quillfs", "-f", "-o", "allow_other", "--endpoint",
                          "http://s3.example.com:9000", "--endpoint-address", "10.1.2.3", "--setuid",
                          "65534", "--setgid", "65534", "--temp-dir=/$$X/$${Y}", "--", "b:p-$$HOME",
                          "/t/$$T"));
}

TEST(QuillfsArgsTest, ResolveEndpointHost) {
  EXPECT_THAT(ResolveEndpointHost("localhost:7480"), ::testing::AnyOf("127.0.0.1", "::1"));
  EXPECT_THAT(ResolveEndpointHost("localhost"), ::testing::AnyOf("127.0.0.1", "::1"));
  EXPECT_EQ(ResolveEndpointHost("127.0.0.1:7480"), "") << "an address needs no help";
  EXPECT_EQ(ResolveEndpointHost("[::1]:7480"), "");
  EXPECT_EQ(ResolveEndpointHost("no-such-host.invalid"), "");
}

TEST(QuillfsArgsTest, PluginDir) {
  const char* old = getenv("PLUGIN_DIR");
  const std::string saved = old != nullptr ? old : "";
  struct Case {
    const char* value;  // nullptr: unset
    std::string want;
  } cases[] = {
      {nullptr, "/var/lib/kubelet/plugins/io.kelvra.s3.csi"},
      {"", "/var/lib/kubelet/plugins/io.kelvra.s3.csi"},
      {"/opt/csi", "/opt/csi"},
  };
  for (const auto& c : cases) {
    if (c.value == nullptr) {
      unsetenv("PLUGIN_DIR");
    } else {
      setenv("PLUGIN_DIR", c.value, 1);
    }
    EXPECT_EQ(PluginDir(), c.want);
  }
  if (old != nullptr) {
    setenv("PLUGIN_DIR", saved.c_str(), 1);
  } else {
    unsetenv("PLUGIN_DIR");
  }
}

class CopyBinaryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/copy_binary_test.XXXXXX";
    // mkdtemp writes the chosen name into the array, so it cannot be a string literal.
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    from_ = dir_ + "/from";
    to_ = dir_ + "/to";
  }
  void TearDown() override {
    // A file that the test did not create makes unlink fail, which does no harm. Any further name
    // in the directory has to be removed by the test itself, or rmdir fails.
    unlink(from_.c_str());
    unlink(to_.c_str());
    rmdir(dir_.c_str());
  }

  // The times are set after the content, as writing would change them. Mode 0700 differs from the
  // 0755 that CopyBinary gives, so a copied mode would show. An ASSERT in here ends only this
  // helper, which is why callers wrap it in ASSERT_NO_FATAL_FAILURE.
  void write(const std::string& path, const std::string& content, time_t sec, long nsec) {
    ASSERT_TRUE(util::WriteFileAtomic(path, content, 0700).ok());
    const struct timespec times[2] = {{sec, nsec}, {sec, nsec}};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  }

  std::string content(const std::string& path) {
    std::string out;
    EXPECT_TRUE(util::ReadFile(path, &out).ok());
    return out;
  }

  struct stat status(const std::string& path) {
    struct stat st = {};
    EXPECT_EQ(stat(path.c_str(), &st), 0);
    return st;
  }

  std::string dir_, from_, to_;
};

// Both contents are four bytes long but differ, so a needless copy would show in the text, and a
// replaced file in the inode number.
TEST_F(CopyBinaryTest, EqualSizeAndTimeIsUpToDate) {
  ASSERT_NO_FATAL_FAILURE(write(from_, "new!", 1700000000, 123456789));
  ASSERT_NO_FATAL_FAILURE(write(to_, "old?", 1700000000, 123456789));
  const ino_t inode = status(to_).st_ino;
  ASSERT_TRUE(CopyBinary(from_, to_).ok());
  EXPECT_EQ(content(to_), "old?") << "same size and time: left as it is";
  EXPECT_EQ(status(to_).st_ino, inode);
}

// One case differs by a single nanosecond at equal size, the other by one byte (five against four)
// at equal time; either is enough for a new copy.
TEST_F(CopyBinaryTest, OtherTimeOrSizeIsReplaced) {
  struct Case {
    std::string old_content;
    long old_nsec;
  } cases[] = {
      {"old?", 123456788},   // one nanosecond apart
      {"older", 123456789},  // another size
  };
  for (const auto& c : cases) {
    ASSERT_NO_FATAL_FAILURE(write(from_, "new!", 1700000000, 123456789));
    ASSERT_NO_FATAL_FAILURE(write(to_, c.old_content, 1700000000, c.old_nsec));
    // A second name of the old file shows whether it was rewritten in place.
    const std::string old_link = dir_ + "/old";
    // Both names lead to the same file. Writing in place would change the content under both,
    // whereas removing `to` first leaves the old content under this one.
    ASSERT_EQ(link(to_.c_str(), old_link.c_str()), 0);
    util::Status s = CopyBinary(from_, to_);
    ASSERT_TRUE(s.ok()) << s.message();
    struct stat st = status(to_);
    EXPECT_EQ(st.st_mode & 0777, 0755u);
    EXPECT_EQ(st.st_mtim.tv_sec, 1700000000);
    EXPECT_EQ(st.st_mtim.tv_nsec, 123456789);
    EXPECT_EQ(st.st_atim.tv_nsec, 123456789);
    EXPECT_EQ(content(to_), "new!");
    EXPECT_EQ(content(old_link), c.old_content) << "unlinked and created anew, not rewritten";
    // The next round's link() would fail on an existing name, and so would the rmdir in TearDown.
    unlink(old_link.c_str());
  }
}

TEST_F(CopyBinaryTest, MissingCopyIsWritten) {
  ASSERT_NO_FATAL_FAILURE(write(from_, "tool", 1600000000, 5));
  ASSERT_TRUE(CopyBinary(from_, to_).ok());
  EXPECT_EQ(content(to_), "tool");
  EXPECT_EQ(status(to_).st_mtim.tv_nsec, 5);
}

TEST_F(CopyBinaryTest, Failures) {
  util::Status s = CopyBinary(dir_ + "/missing", to_);
  EXPECT_EQ(s.message(), "Failed to stat " + dir_ + "/missing: stat " + dir_ +
                             "/missing: No such file or directory");
  EXPECT_EQ(s.sys_errno(), ENOENT);

  ASSERT_NO_FATAL_FAILURE(write(from_, "tool", 1600000000, 5));
  // Here the directory of `to` is missing. That counts as "no copy yet", so the error comes from
  // the writing step and not from stat.
  s = CopyBinary(from_, dir_ + "/no-dir/quillfs");
  EXPECT_THAT(s.message(),
              StartsWith("Error copying " + from_ + " to " + dir_ + "/no-dir/quillfs: "));
  EXPECT_EQ(s.sys_errno(), ENOENT);

  // A path below a regular file fails with ENOTDIR. That does not mean the copy is merely absent,
  // so it is reported as a stat error and no copy is tried.
  s = CopyBinary(from_, from_ + "/x");
  EXPECT_THAT(s.message(), StartsWith("Failed to stat " + from_ + "/x: "));
  EXPECT_EQ(s.sys_errno(), ENOTDIR);
}

}  // namespace
}  // namespace mounter
