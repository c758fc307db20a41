#include "pkg/quillfs/options.h"

#include <gtest/gtest.h>

#include <map>

namespace quillfs {
namespace {

// Stands in for getenv: a plain function, as the parser takes a function pointer, that returns
// nullptr for names it does not hold. The map is static so that the returned pointers stay valid
// after the call.
const char* FakeEnv(const char* name) {
  static const std::map<std::string, std::string> env = {
      {"AWS_ACCESS_KEY_ID", "AK"}, {"AWS_SECRET_ACCESS_KEY", "SK"}, {"TMPDIR", "/var/tmp"}};
  auto it = env.find(name);
  return it == env.end() ? nullptr : it->second.c_str();
}

ParseOutcome Parse(std::vector<std::string> args, Options* options, std::string* message) {
  return ParseCommandLine(args, FakeEnv, options, message);
}

TEST(ParseCommandLine, PluginCommandLines) {
  struct Case {
    std::vector<std::string> args;
    std::string bucket, prefix, mountpoint;
    bool foreground;
  };
  // The rows differ in flag syntax and in the shape of the source. "b:" must give an empty prefix,
  // and "bucket:/a/b/" loses its outer slashes but keeps the inner one.
  const Case cases[] = {
      // Direct mode, as the plugin writes it.
      {{"--endpoint", "http://s3:80", "-o", "allow_other", "--log-file", "/dev/stderr",
        "--region", "R", "--setuid", "65534", "--setgid", "65534", "b:p", "/staging/x"},
       "b", "p", "/staging/x", false},
      // systemd mode; a whole bucket.
      {{"-f", "-o", "allow_other", "--endpoint", "http://s3", "--setuid", "65534", "--setgid",
        "65534", "b:", "/t"},
       "b", "", "/t", true},
      // A nested prefix, "=" syntax, slashes around the prefix dropped.
      {{"--endpoint=http://s3", "-f=true", "bucket:/a/b/", "/t"}, "bucket", "a/b", "/t", true},
  };
  for (const Case& c : cases) {
    // Fresh for each row, so that a value left by one command line cannot satisfy the checks of
    // the next.
    Options options;
    std::string message;
    ASSERT_EQ(Parse(c.args, &options, &message), ParseOutcome::kRun) << message;
    EXPECT_EQ(options.bucket, c.bucket);
    EXPECT_EQ(options.prefix, c.prefix);
    EXPECT_EQ(options.mountpoint, c.mountpoint);
    EXPECT_EQ(options.foreground, c.foreground);
    // The credentials appear in none of the rows; they can only have come through FakeEnv.
    EXPECT_EQ(options.access_key_id, "AK");
    EXPECT_EQ(options.secret_access_key, "SK");
  }
}

TEST(ParseCommandLine, ValuesOfOptions) {
  Options options;
  std::string message;
  // Nearly every value differs from its default, so a flag wired to the wrong field shows up. The
  // two -o flags add up instead of the second replacing the first.
  ASSERT_EQ(Parse({"--setuid", "65534", "--setgid", "100", "-o", "allow_other,ro", "-o",
                   "noexec", "--uid", "1000", "--gid", "1001", "--file-mode", "0640",
                   "--dir-mode", "750", "--stat-ttl", "250ms", "--dir-ttl", "0", "--part-size",
                   "16M", "--write-buffer", "1G", "--read-ahead", "32MiB", "--parallel", "8",
                   "--temp-dir", "/scratch", "--region", "eu", "--cache-dir", "/var/cache/q",
                   "--cache-size", "20G", "--endpoint-address", "fd00::7", "--metadata=false", "b:p",
                   "/m"},
                  &options, &message),
            ParseOutcome::kRun)
      << message;
  EXPECT_EQ(options.setuid, 65534u);
  EXPECT_EQ(options.setgid, 100u);
  // "ro" from the first -o ends up here and is absent from the list checked next, which the parser
  // closes with its own default_permissions.
  EXPECT_TRUE(options.read_only);
  EXPECT_EQ(options.mount_options,
            (std::vector<std::string>{"allow_other", "noexec", "default_permissions"}));
  EXPECT_EQ(options.uid, 1000u);
  EXPECT_EQ(options.gid, 1001u);
  EXPECT_EQ(options.file_mode, 0640u);
  // Given as "750" without a leading zero, and still read as octal.
  EXPECT_EQ(options.dir_mode, 0750u);
  EXPECT_EQ(options.stat_ttl.count(), 250);
  // A bare "0" is the one duration allowed without a unit.
  EXPECT_EQ(options.dir_ttl.count(), 0);
  EXPECT_EQ(options.part_size, 16u << 20);
  EXPECT_EQ(options.write_buffer, 1u << 30);
  EXPECT_EQ(options.read_ahead, 32u << 20);
  EXPECT_EQ(options.parallel, 8);
  EXPECT_EQ(options.temp_dir, "/scratch");
  EXPECT_EQ(options.region, "eu");
  EXPECT_EQ(options.cache_dir, "/var/cache/q");
  EXPECT_EQ(options.cache_size, 20ull << 30);
  EXPECT_EQ(options.endpoint_address, "fd00::7");
  EXPECT_FALSE(options.metadata);
}

TEST(ParseCommandLine, Defaults) {
  Options options;
  std::string message;
  ASSERT_EQ(Parse({"b:p", "/m"}, &options, &message), ParseOutcome::kRun) << message;
  EXPECT_FALSE(options.setuid.has_value());
  EXPECT_FALSE(options.foreground);
  EXPECT_EQ(options.file_mode, 0666u);
  EXPECT_EQ(options.dir_mode, 0777u);
  EXPECT_TRUE(options.metadata);
  EXPECT_EQ(options.temp_dir, "/var/tmp");  // from TMPDIR
  EXPECT_EQ(options.mount_options, std::vector<std::string>{"default_permissions"});
  EXPECT_EQ(options.cache_dir, "");  // no node cache
}

TEST(ParseCommandLine, Refusals) {
  struct Case {
    std::vector<std::string> args;
    std::string says;
  };
  // Some rows rest on exact numbers. 4294967295 is (uid_t)-1, the first id refused. 6M is a valid
  // size but lies below the default part size of 8M. 1099511627776h is 2^40 hours, the most
  // ParseDuration takes, so it must get past that function and be caught by the 1000h bound.
  const Case cases[] = {
      {{"--no-such-option", "b:p", "/m"}, "flag provided but not defined: -no-such-option"},
      {{"-o", "allow_other,bogus", "b:p", "/m"}, "unknown mount option \"bogus\""},
      {{"--setuid", "nobody", "b:p", "/m"}, "not a numeric id"},
      {{"--setuid", "4294967295", "b:p", "/m"}, "not a numeric id"},
      {{"--file-mode", "0999", "b:p", "/m"}, "octal mode"},
      {{"--part-size", "1M", "b:p", "/m"}, "--part-size must be between 5M and 5G"},
      {{"--part-size", "8X", "b:p", "/m"}, "invalid size"},
      {{"--write-buffer", "6M", "b:p", "/m"}, "--write-buffer must be at least --part-size"},
      {{"--stat-ttl", "5", "b:p", "/m"}, "invalid duration"},
      {{"--parallel", "0", "b:p", "/m"}, "--parallel must be between 1 and 256"},
      {{"--stat-ttl", "1001h", "b:p", "/m"}, "--stat-ttl and --dir-ttl must be at most 1000h"},
      {{"--dir-ttl", "1099511627776h", "b:p", "/m"}, "must be at most 1000h"},
      {{"--read-ahead", "2G", "b:p", "/m"}, "--read-ahead must be at most 1G"},
      {{"--cache-size", "64K", "b:p", "/m"}, "--cache-size must be at least 1M"},
      {{"--setuid", "65534", "b:p", "/m"}, "--setuid and --setgid must be given together"},
      {{"--setgid", "65534", "b:p", "/m"}, "--setuid and --setgid must be given together"},
      {{"b", "/m"}, "must be BUCKET:PREFIX"},
      {{":p", "/m"}, "has no bucket name"},
      {{"b:p", "relative"}, "must be an absolute path"},
      {{"b:p"}, "expected BUCKET:PREFIX and MOUNTPOINT"},
      {{"b:p", "/m", "extra"}, "expected BUCKET:PREFIX and MOUNTPOINT"},
      {{"--endpoint-address", "s3.example.com", "b:p", "/m"},
       "--endpoint-address \"s3.example.com\" must be an IPv4 or IPv6 address"},
      {{"--endpoint-address", "10.0.0.300", "b:p", "/m"}, "must be an IPv4 or IPv6 address"},
  };
  for (const Case& c : cases) {
    Options options;
    std::string message;
    EXPECT_EQ(Parse(c.args, &options, &message), ParseOutcome::kError) << c.says;
    // Searches for a piece of the text, since a message can also carry the usage text after the
    // reason. Expectations are used instead of assertions, so one failing row does not hide the
    // rest.
    EXPECT_NE(message.find(c.says), std::string::npos) << message;
  }
}

TEST(ParseCommandLine, HelpListsEveryOption) {
  Options options;
  std::string message;
  ASSERT_EQ(Parse({"--help"}, &options, &message), ParseOutcome::kHelp);
  // A hand-kept list: a new flag is covered only once its name is added here.
  for (const char* name : {"-endpoint", "-endpoint-address", "-region", "-f", "-log-file", "-setuid",
                           "-setgid", "-o", "-uid", "-gid", "-file-mode", "-dir-mode", "-stat-ttl", "-dir-ttl",
                           "-part-size", "-write-buffer", "-read-ahead", "-parallel",
                           "-temp-dir", "-cache-dir", "-cache-size", "-metadata"}) {
    // The line break and indent tie the match to the start of an entry, so a mention inside
    // another flag's description does not count.
    std::string line = std::string("\n  ") + name;
    // The character after the name matters as well: without it "-endpoint" would match
    // "-endpoint-address", and "-f" would match "-file-mode". Which character follows depends on
    // the kind of flag, hence up to three searches.
    size_t at = message.find(line + " ");
    if (at == std::string::npos) at = message.find(line + "\t");  // short booleans
    if (at == std::string::npos) at = message.find(line + "\n");  // long booleans
    EXPECT_NE(at, std::string::npos) << name;
  }
}

TEST(ParseDuration, Units) {
  // "m" means minutes, so 3m is 3 * 60 * 1000 = 180000, while "ms" is matched as a unit of its
  // own.
  const std::pair<const char*, int64_t> cases[] = {
      {"0", 0}, {"0s", 0}, {"250ms", 250}, {"2s", 2000}, {"3m", 180000}, {"1h", 3600000},
  };
  for (const auto& [text, want] : cases) {
    std::chrono::milliseconds got{};
    ASSERT_TRUE(ParseDuration(text, &got).ok()) << text;
    EXPECT_EQ(got.count(), want) << text;
  }
  // "5" fails for its missing unit although "0" passes above. "1.5s" fails because the digits end
  // at the dot, leaving ".5s" as an unknown unit.
  for (const char* bad : {"", "s", "5", "1.5s", "-1s", "1d"}) {
    std::chrono::milliseconds got{};
    EXPECT_FALSE(ParseDuration(bad, &got).ok()) << bad;
  }
}

}  // namespace
}  // namespace quillfs
