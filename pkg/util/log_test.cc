#include "pkg/util/log.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "pkg/util/flags.h"
#include "pkg/util/log_file.h"

namespace util::log {
namespace {

// A logger of its own with its flags, writing "standard error" into a
// memory file the test reads back.
class TestLogger {
 public:
  explicit TestLogger(std::vector<std::string> args = {}) : flags_("prog") {
    logger.RegisterFlags(&flags_);
    // Set before the arguments are parsed, so that a plain TestLogger makes no files while the
    // file tests can still override it with "-logtostderr=false".
    EXPECT_TRUE(flags_.Set("logtostderr", "true").ok());
    std::string diagnostics;
    EXPECT_EQ(flags_.Parse(args, &diagnostics), FlagSet::Outcome::kOk) << diagnostics;
    stderr_fd_ = memfd_create("stderr", MFD_CLOEXEC);
    logger.SetStderrForTest(stderr_fd_);
  }
  ~TestLogger() { close(stderr_fd_); }

  Status Set(std::string_view name, std::string_view value) { return flags_.Set(name, value); }

  // What was written to "standard error" so far.
  std::string Stderr() const {
    // Seeking to the end gives the size and leaves the offset where the next line has to go. pread
    // then reads from the start without moving it, so a test may go on logging after a look at the
    // output.
    std::string out(static_cast<size_t>(lseek(stderr_fd_, 0, SEEK_END)), '\0');
    EXPECT_EQ(pread(stderr_fd_, out.data(), out.size(), 0), static_cast<ssize_t>(out.size()));
    return out;
  }

  LevelledLogger logger;

 private:
  FlagSet flags_;
  int stderr_fd_;
};

// A final newline adds no empty last element, but empty lines in between are kept: "a\n\nb\n"
// gives "a", "" and "b". The backtrace test relies on this to see the blank line before a stack.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// A file that cannot be opened reads as an empty string, so a caller that must tell a missing file
// from an empty one has to check by other means.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

// A fresh directory under the temporary space, removed when the test
// program ends.
std::string MakeTempDir() {
  // The initializer runs once, so one exit handler covers the directories of all calls. The vector
  // is on the heap and is not freed, which keeps it valid when the handler runs during exit.
  static std::vector<std::string>* made = [] {
    auto* dirs = new std::vector<std::string>;
    atexit([] {
      for (const auto& dir : *made) std::filesystem::remove_all(dir);
    });
    return dirs;
  }();
  std::string pattern = ::testing::TempDir() + "logtest.XXXXXX";
  // mkdtemp replaces the six X characters in place, which is why it gets the string's own writable
  // storage; afterwards the pattern is the path of the directory.
  EXPECT_NE(mkdtemp(pattern.data()), nullptr);
  made->push_back(pattern);
  return pattern;
}

// Sorted because readdir promises no order. A directory that cannot be opened gives an empty list,
// the same as an empty directory.
std::vector<std::string> DirEntries(const std::string& dir) {
  std::vector<std::string> names;
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return names;
  while (dirent* e = readdir(d)) {
    std::string name = e->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  closedir(d);
  std::sort(names.begin(), names.end());
  return names;
}

// A newline is added only when the message does not end with one: "" becomes "\n", while "ends
// twice\n\n" keeps both of its own and gets no third. Newlines inside the message pass through,
// and the second line of "two\nlines" gets no header.
TEST(LogLineTest, Format) {
  const std::string pid = Sprintf("%7d", getpid());
  struct Case {
    Severity severity;
    std::string message;
    std::string want_after_header;
  } cases[] = {
      {kInfo, "hello", "hello\n"},
      {kWarning, "already ends\n", "already ends\n"},
      {kError, "", "\n"},
      {kInfo, "two\nlines", "two\nlines\n"},
      {kInfo, "ends twice\n\n", "ends twice\n\n"},
  };
  for (const auto& c : cases) {
    TestLogger t;
    const int line = __LINE__ + 1;
    t.logger.Log(c.severity, "/some/dir/file_name.cc", line, c.message);
    std::string got = t.Stderr();
    std::smatch m;
    // The thread field is at least seven characters wide and padded on the left, so it is compared
    // with the "%7d" form of the process id: 123 appears after four extra spaces. The directory of
    // the source path must be gone.
    std::regex header(R"(^([IWEF])(\d\d)(\d\d) (\d\d):(\d\d):(\d\d)\.(\d{6}) (.{7,}) file_name\.cc:(\d+)\] )");
    ASSERT_TRUE(std::regex_search(got, m, header)) << got;
    // The severity serves as an index into the letters, so this depends on the values running from
    // 0 for INFO to 3 for FATAL.
    EXPECT_EQ(m[1].str(), std::string(1, "IWEF"[c.severity]));
    EXPECT_GE(std::stoi(m[2].str()), 1);
    EXPECT_LE(std::stoi(m[2].str()), 12);
    EXPECT_LE(std::stoi(m[4].str()), 23);
    EXPECT_EQ(m[8].str(), pid);
    EXPECT_EQ(m[9].str(), std::to_string(line));
    EXPECT_EQ(got.substr(m[0].length()), c.want_after_header);
  }
}

TEST(LogLineTest, LocalTime) {
  // The header carries the local time, not UTC.
  TestLogger t;
  time_t before = time(nullptr);
  t.logger.Log(kInfo, "f.cc", 1, "x");
  tm local;
  localtime_r(&before, &local);
  std::string got = t.Stderr();
  // In "Immdd hh:..." the letter is at 0, the date at 1 to 4, a space at 5 and the hour at 6 and
  // 7.
  EXPECT_EQ(got.substr(1, 4), Sprintf("%02d%02d", local.tm_mon + 1, local.tm_mday)) << got;
  EXPECT_EQ(got.substr(6, 2), Sprintf("%02d", local.tm_hour)) << got;
}

TEST(LogLineTest, CutAt14999Bytes) {
  // Only the length matters here, as the date and time fields have fixed widths. With a process id
  // of up to seven digits the header takes 38 bytes, which leaves 14961 for the message. A message
  // of 14961 bytes without a newline gives 14999 and one added newline, 15000 in total. If its
  // last byte is a newline, the line is complete at 14999. At 14962 bytes that newline falls to
  // the cut, and a new one brings the line to 15000.
  const size_t header = Sprintf("I0101 00:00:00.000000 %7d f.cc:1] ", getpid()).size();
  struct Case {
    size_t message_bytes;
    bool ends_with_newline;
    size_t want_bytes;  // newline included
  } cases[] = {
      {100, false, header + 101},
      {14999 - header, false, 15000},
      {14999 - header + 1, false, 15000},
      {20000, false, 15000},
      {14999 - header, true, 14999},      // its own newline fits
      {14999 - header + 1, true, 15000},  // its newline is cut, one is added
  };
  for (const auto& c : cases) {
    TestLogger t;
    std::string message(c.message_bytes, 'x');
    if (c.ends_with_newline) message.back() = '\n';
    t.logger.Log(kInfo, "f.cc", 1, message);
    std::string got = t.Stderr();
    EXPECT_EQ(got.size(), c.want_bytes) << c.message_bytes;
    EXPECT_EQ(got.back(), '\n');
    // The size alone would not show a newline in the wrong place; together with the check of the
    // last byte, this demands that the only newline be the final one.
    EXPECT_EQ(std::count(got.begin(), got.end(), '\n'), 1) << c.message_bytes;
  }
}

// Each thread logs its own letter at its own length and passes its index as the line number, so a
// line of output tells what its body must be. Thread 3 writes "f.cc:3] " followed by 3003 times
// "d". A torn or mixed line then fails the comparison, and a lost or split one changes the total
// of 800.
TEST(LogLineTest, ConcurrentLinesStayWhole) {
  TestLogger t;
  constexpr int kThreads = 8, kLines = 100;
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&t, i] {
      std::string message(3000 + i, static_cast<char>('a' + i));
      for (int n = 0; n < kLines; ++n) t.logger.Log(kInfo, "f.cc", i, message);
    });
  }
  for (auto& thread : threads) thread.join();
  std::vector<std::string> lines = Lines(t.Stderr());
  ASSERT_EQ(lines.size(), size_t{kThreads * kLines});
  for (const std::string& line : lines) {
    size_t end = line.find("] ");
    ASSERT_NE(end, std::string::npos) << line.substr(0, 80);
    // Reads one digit in front of the bracket, so kThreads must not exceed 10.
    int i = line[end - 1] - '0';
    ASSERT_TRUE(i >= 0 && i < kThreads) << line.substr(0, 80);
    EXPECT_EQ(line.substr(end + 2), std::string(3000 + i, static_cast<char>('a' + i))) << line.substr(0, 80);
  }
}

// A line is on when its level is at most the limit in force for its file, which is why "-v=-1"
// turns off even level 0. That limit is "v" unless a "vmodule" pattern matches. With
// "serv*=1,server=5" the file server.cc stops at the first pattern, so level 2 is off although the
// second would allow it. The extension is cut from the base name only: the dot in
// "/src/x.y/server" belongs to a directory, and the pattern "server.cc" matches nothing because it
// is compared with "server".
TEST(VerbosityTest, VAndVModule) {
  struct Case {
    std::vector<std::string> args;
    std::string file;
    int level;
    bool want;
  } cases[] = {
      {{}, "/src/pkg/driver/server.cc", 0, true},
      {{}, "/src/pkg/driver/server.cc", 1, false},
      {{"-v=3"}, "/src/pkg/driver/server.cc", 3, true},
      {{"-v=3"}, "/src/pkg/driver/server.cc", 4, false},
      {{"-v=-1"}, "/src/a.cc", 0, false},
      // Patterns are compared with the base name without extension.
      {{"-vmodule=server=5"}, "/src/pkg/driver/server.cc", 5, true},
      {{"-vmodule=server=5"}, "/src/pkg/driver/server.cc", 6, false},
      {{"-vmodule=server=5"}, "/src/pkg/driver/other.cc", 1, false},
      {{"-vmodule=server=5"}, "server.h", 5, true},
      {{"-vmodule=server=5"}, "/src/x.y/server", 5, true},
      {{"-vmodule=server.cc=5"}, "/src/pkg/driver/server.cc", 5, false},
      {{"-vmodule=serv=5"}, "/src/pkg/driver/server.cc", 5, false},
      // A matching pattern replaces "v", also downwards.
      {{"-v=4", "-vmodule=server=0"}, "/src/pkg/driver/server.cc", 1, false},
      {{"-v=4", "-vmodule=server=0"}, "/src/pkg/driver/other.cc", 4, true},
      // The first matching pattern wins.
      {{"-vmodule=serv*=1,server=5"}, "/src/pkg/driver/server.cc", 2, false},
      {{"-vmodule=server=5,serv*=1"}, "/src/pkg/driver/server.cc", 5, true},
      // Globs.
      {{"-vmodule=s?rver=2"}, "/a/server.cc", 2, true},
      {{"-vmodule=[rs]erver=2"}, "/a/server.cc", 2, true},
      {{"-vmodule=[^s]erver=2"}, "/a/server.cc", 2, false},
      {{"-vmodule=*=3"}, "/a/anything.cc", 3, true},
      {{"-vmodule=*_test=3"}, "/a/log_test.cc", 3, true},
      {{"-vmodule=*_test=3"}, "/a/log.cc", 3, false},
      // With a "/", the whole path without extension is compared.
      {{"-vmodule=/src/pkg/driver/server=4"}, "/src/pkg/driver/server.cc", 4, true},
      {{"-vmodule=driver/server=4"}, "/src/pkg/driver/server.cc", 4, false},
      {{"-vmodule=/src/*/driver/s*=4"}, "/src/pkg/driver/server.cc", 4, true},
      {{"-vmodule=/src/*/s*=4"}, "/src/pkg/driver/server.cc", 4, false},  // '*' stops at '/'
  };
  for (const auto& c : cases) {
    TestLogger t(c.args);
    // A new site for each case, so that the first call has to work the answer out and the second
    // can use what the site remembers.
    VSite site;
    EXPECT_EQ(t.logger.VEnabled(c.level, c.file.c_str(), site), c.want)
        << ::testing::PrintToString(c.args) << " " << c.file << " V(" << c.level << ")";
    // The cached answer is the same.
    EXPECT_EQ(t.logger.VEnabled(c.level, c.file.c_str(), site), c.want);
  }
}

// The same site is asked throughout, so an answer kept across a flag change would show. Level 3 is
// off at the default 0, on with v=3, off once "server=1" overrides that, and on again when the
// empty "vmodule" removes the pattern and v=3 applies once more.
TEST(VerbosityTest, CacheFollowsFlagChanges) {
  TestLogger t;
  VSite site;
  const char* file = "/src/pkg/driver/server.cc";
  EXPECT_FALSE(t.logger.VEnabled(3, file, site));
  ASSERT_TRUE(t.Set("v", "3").ok());
  EXPECT_TRUE(t.logger.VEnabled(3, file, site));
  ASSERT_TRUE(t.Set("vmodule", "server=1").ok());
  EXPECT_FALSE(t.logger.VEnabled(3, file, site));
  ASSERT_TRUE(t.Set("vmodule", "").ok());
  EXPECT_TRUE(t.logger.VEnabled(3, file, site));

  // A site shared by two loggers answers for each of them.
  TestLogger quiet;
  EXPECT_FALSE(quiet.logger.VEnabled(3, file, site));
  // Asked again after the other logger has used the site, because an "off" remembered for that
  // logger must not be returned for this one.
  EXPECT_TRUE(t.logger.VEnabled(3, file, site));
}

int evaluations = 0;
// Counts its calls, so a test can tell whether a logging macro evaluated its arguments, which the
// output alone would not show for a line that is off.
std::string Expensive() {
  ++evaluations;
  return "expensive";
}

TEST(VerbosityTest, OffLinesEvaluateNothing) {
  TestLogger t({"-v=2"});
  evaluations = 0;
  LOGGER_V_INFOF(t.logger, 3, "%s", Expensive());
  EXPECT_EQ(evaluations, 0);
  EXPECT_EQ(t.Stderr(), "");
  // This statement must stay exactly two lines above the final check, which works out the expected
  // line number as __LINE__ - 2.
  LOGGER_V_INFOF(t.logger, 2, "%s", Expensive());
  EXPECT_EQ(evaluations, 1);
  EXPECT_NE(t.Stderr().find("log_test.cc:" + std::to_string(__LINE__ - 2) + "] expensive\n"), std::string::npos);
}

// Neither a private logger at level 9 nor the "v" flag registered by the namespace's own
// RegisterFlags may raise this logger's verbosity: level 0 is on and level 1 stays off.
TEST(VerbosityTest, MountUtilLoggerIsFixedAtZero) {
  TestLogger t({"-v=9"});
  FlagSet flags("prog");
  RegisterFlags(&flags);
  ASSERT_TRUE(flags.Set("v", "9").ok());
  VSite site;
  EXPECT_TRUE(MountUtil().VEnabled(0, __FILE__, site));
  VSite site1;
  EXPECT_FALSE(MountUtil().VEnabled(1, __FILE__, site1));
  // Puts the level back, because the flags registered here act on a logger that is not this test's
  // own and may be used by later tests.
  ASSERT_TRUE(flags.Set("v", "0").ok());
}

TEST(LoggerFlagsTest, Values) {
  struct Case {
    std::string flag, value;
    std::string error;  // empty when accepted
  } cases[] = {
      {"stderrthreshold", "warning", ""},
      {"stderrthreshold", "WARNING", ""},
      {"stderrthreshold", "Error", ""},
      {"stderrthreshold", "fatal", ""},
      {"stderrthreshold", "0", ""},
      {"stderrthreshold", "3", ""},
      {"stderrthreshold", "7", "Severity 7 out of range (min 0, max 3)."},
      {"stderrthreshold", "-1", "Severity -1 out of range (min 0, max 3)."},
      {"stderrthreshold", "loud", "strconv.ParseInt: parsing \"loud\": invalid syntax"},
      {"v", "3", ""},
      {"v", "+3", ""},
      {"v", "x", "strconv.ParseInt: parsing \"x\": invalid syntax"},
      {"v", "0x3", "strconv.ParseInt: parsing \"0x3\": invalid syntax"},
      {"v", "4294967296", "strconv.ParseInt: parsing \"4294967296\": value out of range"},
      {"vmodule", "", ""},
      {"vmodule", "a=1,b*=2", ""},
      {"vmodule", "a=1,", ""},
      {"vmodule", ",,a=1", ""},
      {"vmodule", "a", "syntax error: expect comma-separated list of filename=N"},
      {"vmodule", "a=", "syntax error: expect comma-separated list of filename=N"},
      {"vmodule", "=1", "syntax error: expect comma-separated list of filename=N"},
      {"vmodule", "a=b", "syntax error: expect comma-separated list of filename=N"},
      {"vmodule", "a=1=2", "syntax error: expect comma-separated list of filename=N"},
      {"vmodule", "a=1;b=2", "syntax error: expect comma-separated list of filename=N"},
      {"vmodule", "[=1", "syntax error: expect comma-separated list of filename=N"},
      {"log_backtrace_at", "", ""},
      {"log_backtrace_at", "log_test.cc:10", ""},
      {"log_backtrace_at", "a.cc:1,b.h:2", ""},
      {"log_backtrace_at", "a.cc:0", ""},
      {"log_backtrace_at", "nodot:1", "syntax error: expect comma-separated list of file.cc:N"},
      {"log_backtrace_at", "a.cc", "syntax error: expect comma-separated list of file.cc:N"},
      {"log_backtrace_at", "a.cc:", "syntax error: expect comma-separated list of file.cc:N"},
      {"log_backtrace_at", "a.cc:x", "syntax error: expect comma-separated list of file.cc:N"},
      {"log_backtrace_at", "a.cc:1:2", "syntax error: expect comma-separated list of file.cc:N"},
      {"log_backtrace_at", "a.cc:-1", "negative value for line"},
      {"logbuflevel", "-1", ""},
      {"logbuflevel", "x", "parse error"},
      {"logtostderr", "maybe", "parse error"},
      {"log_dir", "/nonexistent", ""},
      {"log_link", "/tmp", ""},
  };
  for (const auto& c : cases) {
    TestLogger t;
    Status status = t.Set(c.flag, c.value);
    // An accepted value gives an empty message, so one comparison serves both outcomes. A missing
    // "log_dir" is accepted here; it fails only when a file has to be made, as WriteFailuresExit2
    // shows.
    EXPECT_EQ(status.message(), c.error) << c.flag << "=" << c.value;
  }
}

// Parse wraps the message of a refused value in a text that names the value and the flag. Both
// ways of passing a value are covered, "-flag=value" and "-flag value". Only the first line of the
// diagnostics is compared, so what follows it is left open.
TEST(LoggerFlagsTest, ErrorsOnTheCommandLine) {
  LevelledLogger logger;
  FlagSet flags("/bin/plugin");
  logger.RegisterFlags(&flags);
  std::string diagnostics;
  EXPECT_EQ(flags.Parse({"-stderrthreshold=7"}, &diagnostics), FlagSet::Outcome::kError);
  EXPECT_EQ(Lines(diagnostics)[0],
            "invalid value \"7\" for flag -stderrthreshold: Severity 7 out of range (min 0, max 3).");
  // Emptied so that element 0 below comes from the second Parse even if it appends to the string.
  diagnostics.clear();
  EXPECT_EQ(flags.Parse({"-vmodule", "x"}, &diagnostics), FlagSet::Outcome::kError);
  EXPECT_EQ(Lines(diagnostics)[0],
            "invalid value \"x\" for flag -vmodule: syntax error: expect comma-separated list of filename=N");
}

TEST(LoggerFlagsTest, Usage) {
  LevelledLogger logger;
  FlagSet flags("/bin/plugin");
  logger.RegisterFlags(&flags);
  // Changes a value first to show that the usage text does not follow it: "logtostderr" is still
  // listed without a default, while "stderrthreshold" shows its registered 2.
  ASSERT_TRUE(flags.Set("logtostderr", "true").ok());
  EXPECT_EQ(flags.Usage(),
            "Usage of /bin/plugin:\n"
            "  -alsologtostderr\n"
            "    \tlog to standard error as well as files\n"
            "  -log_backtrace_at value\n"
            "    \twhen logging hits line file:N, emit a stack trace\n"
            "  -log_dir string\n"
            "    \tIf non-empty, write log files in this directory\n"
            "  -log_link string\n"
            "    \tIf non-empty, add symbolic links in this directory to the log files\n"
            "  -logbuflevel int\n"
            "    \tBuffer log messages logged at this level or lower (-1 means don't buffer; 0 means buffer INFO "
            "only; ...). Has limited applicability on non-prod platforms.\n"
            "  -logtostderr\n"
            "    \tlog to standard error instead of files\n"
            "  -stderrthreshold value\n"
            "    \tlogs at or above this threshold go to stderr (default 2)\n"
            "  -v value\n"
            "    \tlog level for V logs\n"
            "  -vmodule value\n"
            "    \tcomma-separated list of pattern=N settings for file-filtered logging\n");
}

TEST(BacktraceAtTest, NamedPositionsGetAStack) {
  // Names the line of the LOGGER_LOGF call in the loop, four lines further down. Adding or
  // removing a line between the two breaks the test unless the offset changes with it. The calls
  // around the loop differ from the listed position in one part each, the first in the line and
  // the last in the file, so neither may get a stack.
  const int traced_line = __LINE__ + 4;
  TestLogger t({"-log_backtrace_at=other.cc:9,log_test.cc:" + std::to_string(traced_line)});
  t.logger.Log(kInfo, __FILE__, traced_line - 1, "plain before");
  for (int i = 0; i < 2; ++i) {
    LOGGER_LOGF(t.logger, kInfo, "traced %d", i);
  }
  t.logger.Log(kInfo, "/x/other.cc", traced_line, "same line, other file");
  std::string got = t.Stderr();
  std::vector<std::string> lines = Lines(got);
  // The least possible output: one plain line, twice a traced line with a blank line and at least
  // one frame, and the final line, so 1 + 2 * 3 + 1 = 8. The assertion also protects the indexing
  // below.
  ASSERT_GE(lines.size(), 8u) << got;
  EXPECT_NE(lines[0].find("] plain before"), std::string::npos);
  EXPECT_NE(lines[1].find("] traced 0"), std::string::npos);
  EXPECT_EQ(lines[2], "");
  EXPECT_EQ(lines[3].substr(0, 6), "    @ ") << lines[3];
  // The trace begins at the logging call, not inside the logger.
  EXPECT_EQ(got.find("LevelledLogger::Log"), std::string::npos) << got;
  EXPECT_EQ(got.find("CurrentStackTrace"), std::string::npos) << got;
  // The frame of the test framework shows that the trace runs on through the callers and does not
  // stop at the logging call.
  EXPECT_NE(got.find("testing::Test::Run()"), std::string::npos) << got;
  EXPECT_NE(got.find("] traced 1\n\n    @ "), std::string::npos) << got;
  EXPECT_NE(got.find("] same line, other file\n"), std::string::npos);
  // Ending with this line proves that no stack follows it, so a matching line number in a
  // different file is not enough.
  EXPECT_TRUE(got.ends_with("] same line, other file\n")) << got;
}

// File logging: "-logtostderr=false -log_dir=DIR".
class LogFilesTest : public ::testing::Test {
 protected:
  // Table-driven tests also call this directly for each case, to continue in an empty directory.
  void SetUp() override { dir_ = MakeTempDir(); }
  std::vector<std::string> Args(std::vector<std::string> more = {}) {
    std::vector<std::string> args = {"-logtostderr=false", "-log_dir=" + dir_};
    // The extra flags come last, so they win over the two fixed ones: a case with "-logtostderr"
    // undoes the "=false" above.
    args.insert(args.end(), more.begin(), more.end());
    return args;
  }
  std::string Path(const std::string& name) { return dir_ + "/" + name; }
  std::string Link(const std::string& severity) {
    char target[4096];
    ssize_t n = readlink(Path(std::string(program_invocation_short_name) + "." + severity).c_str(), target,
                         sizeof target);
    // readlink does not terminate the target, so the length it returns is needed. The result is a
    // bare file name that Path turns into a full one, or "" when there is no such link.
    return n < 0 ? "" : std::string(target, static_cast<size_t>(n));
  }
  // Lines of a log file after its five header lines.
  std::vector<std::string> Body(const std::string& severity) {
    std::vector<std::string> lines = Lines(ReadFile(Path(Link(severity))));
    // Guards the iterator arithmetic below, and lets a caller poll for a file whose header is not
    // yet complete.
    if (lines.size() < 5) return {};
    return std::vector<std::string>(lines.begin() + 5, lines.end());
  }
  std::string dir_;
};

TEST_F(LogFilesTest, NamesHeadersLinksAndRouting) {
  TestLogger t(Args());
  time_t before = time(nullptr);
  t.logger.Log(kInfo, "f.cc", 1, "info line");
  t.logger.Log(kWarning, "f.cc", 2, "warning line");
  t.logger.Log(kError, "f.cc", 3, "error line");
  // INFO lines are buffered by default, so without this the files would lack part of what is
  // compared below.
  t.logger.Flush();

  char host[256] = {};
  gethostname(host, sizeof host - 1);
  std::string short_host = std::string(host).substr(0, std::string(host).find('.'));
  std::string program = program_invocation_short_name;
  std::vector<std::string> entries = DirEntries(dir_);
  // Three files and three links; no FATAL file yet.
  ASSERT_EQ(entries.size(), 6u) << ::testing::PrintToString(entries);
  for (std::string severity : {"INFO", "WARNING", "ERROR"}) {
    std::string name = Link(severity);
    // The program name is escaped before it goes into the pattern, because characters such as "+"
    // or "." would otherwise act as operators.
    std::regex format(std::regex_replace(program, std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)") + "\\." +
                      short_host + R"(\.[A-Za-z0-9_]+\.log\.)" + severity + R"(\.(\d{8}-\d{6})\.)" +
                      std::to_string(getpid()));
    std::smatch m;
    EXPECT_TRUE(std::regex_match(name, m, format)) << name;
    tm local;
    localtime_r(&before, &local);
    // Only the eight digits of the date are compared. The seconds may already have moved on
    // between taking "before" and making the file.
    EXPECT_EQ(m[1].str().substr(0, 8),
              Sprintf("%04d%02d%02d", local.tm_year + 1900, local.tm_mon + 1, local.tm_mday));
    struct stat st;
    ASSERT_EQ(stat(Path(name).c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    std::vector<std::string> lines = Lines(ReadFile(Path(name)));
    ASSERT_GE(lines.size(), 5u);
    EXPECT_TRUE(std::regex_match(lines[0], std::regex(R"(Log file created at: \d{4}/\d\d/\d\d \d\d:\d\d:\d\d)")))
        << lines[0];
    EXPECT_EQ(lines[1], "Running on machine: " + short_host);
    EXPECT_EQ(lines[2].substr(0, 19), "Binary: Built with ");
    EXPECT_EQ(lines[3], "Previous log: <none>");
    EXPECT_EQ(lines[4], "Log line format: [IWEF]mmdd hh:mm:ss.uuuuuu threadid file:line] msg");
  }
  EXPECT_EQ(Link("FATAL"), "");

  // A line goes to the file of its severity and every lower one.
  auto messages = [](const std::vector<std::string>& lines) {
    // Drops the header of each line, which varies with time and process, by cutting after the
    // first "] ".
    std::vector<std::string> out;
    for (const auto& line : lines) out.push_back(line.substr(line.find("] ") + 2));
    return out;
  };
  EXPECT_EQ(messages(Body("INFO")), (std::vector<std::string>{"info line", "warning line", "error line"}));
  EXPECT_EQ(messages(Body("WARNING")), (std::vector<std::string>{"warning line", "error line"}));
  EXPECT_EQ(messages(Body("ERROR")), (std::vector<std::string>{"error line"}));
  // Standard error gets ERROR and above.
  EXPECT_EQ(messages(Lines(t.Stderr())), (std::vector<std::string>{"error line"}));
}

TEST_F(LogFilesTest, StderrRouting) {
  struct Case {
    std::vector<std::string> flags;
    std::vector<std::string> want_stderr;
  } cases[] = {
      {{}, {"E"}},
      {{"-stderrthreshold=warning"}, {"W", "E"}},
      {{"-stderrthreshold=0"}, {"I", "W", "E"}},
      {{"-stderrthreshold=FATAL"}, {}},
      {{"-alsologtostderr"}, {"I", "W", "E"}},
      {{"-alsologtostderr", "-stderrthreshold=FATAL"}, {"I", "W", "E"}},
      // logtostderr makes the others meaningless.
      {{"-logtostderr", "-stderrthreshold=FATAL"}, {"I", "W", "E"}},
  };
  for (const auto& c : cases) {
    SetUp();
    TestLogger t(Args(c.flags));
    t.logger.Log(kInfo, "f.cc", 1, "I");
    t.logger.Log(kWarning, "f.cc", 1, "W");
    t.logger.Log(kError, "f.cc", 1, "E");
    std::vector<std::string> got;
    for (const auto& line : Lines(t.Stderr())) got.push_back(line.substr(line.find("] ") + 2));
    EXPECT_EQ(got, c.want_stderr) << ::testing::PrintToString(c.flags);
    // Only the last case logs to standard error instead of files, and there the directory must
    // stay empty. The size is tested first because the first case has no flags to index.
    bool to_stderr = c.flags.size() == 2 && c.flags[0] == "-logtostderr";
    EXPECT_EQ(DirEntries(dir_).empty(), to_stderr) << ::testing::PrintToString(c.flags);
  }
}

TEST_F(LogFilesTest, DirectoryFromTmpdirAndLogLinkIgnored) {
  std::string link_dir = MakeTempDir();
  const char* old_tmpdir = getenv("TMPDIR");
  // Copied because setenv may invalidate the pointer that getenv returned.
  std::string saved = old_tmpdir ? old_tmpdir : "";
  setenv("TMPDIR", dir_.c_str(), 1);
  {
    // The inner scope ends the logger before the checks. Its line is buffered and no Flush is
    // called, so the test also depends on the logger writing its files out when it is destroyed.
    TestLogger t({"-logtostderr=false", "-log_link=" + link_dir});
    t.logger.Log(kInfo, "f.cc", 1, "to tmpdir");
  }
  if (old_tmpdir) {
    setenv("TMPDIR", saved.c_str(), 1);
  } else {
    // Unset rather than set to "", so that later code finds the environment as it was.
    unsetenv("TMPDIR");
  }
  EXPECT_EQ(DirEntries(dir_).size(), 2u);  // INFO file and link
  EXPECT_EQ(Body("INFO").size(), 1u);
  // "log_link" is accepted as a flag, but no link may appear in its directory.
  EXPECT_TRUE(DirEntries(link_dir).empty());
}

// A line takes 38 bytes of header, 8 for "line NN ", 200 of filler and a newline, 247 in all with
// a process id of up to seven digits. Forty of them make 9880 bytes, so files below 2000 bytes
// need at least five. They are written so quickly that several usually share a second, which
// exercises the numbered name suffixes too.
TEST_F(LogFilesTest, Rotation) {
  TestLogger t(Args());
  constexpr uint64_t kLimit = 2000;
  t.logger.SetRotationLimitForTest(kLimit);
  constexpr int kLines = 40;
  for (int i = 0; i < kLines; ++i) t.logger.Log(kInfo, "f.cc", 1, Sprintf("line %02d %s", i, std::string(200, 'x')));
  t.logger.Flush();

  // Follow the chain back from the newest file.
  std::vector<std::string> chain;
  std::string path = Path(Link("INFO"));
  while (path != "<none>") {
    chain.insert(chain.begin(), path);
    std::vector<std::string> lines = Lines(ReadFile(path));
    ASSERT_GE(lines.size(), 5u) << path;
    ASSERT_EQ(lines[3].substr(0, 14), "Previous log: ");
    path = lines[3].substr(14);
    ASSERT_LT(chain.size(), size_t{kLines}) << "the chain loops";
  }
  ASSERT_GT(chain.size(), 3u);
  // The extra entry is the link. A file outside the chain, or a name used twice, would make the
  // counts differ.
  EXPECT_EQ(DirEntries(dir_).size(), chain.size() + 1);  // no file lost or truncated

  std::vector<std::string> messages;
  for (size_t i = 0; i < chain.size(); ++i) {
    std::string text = ReadFile(chain[i]);
    bool last = i + 1 == chain.size();
    std::string trailer = last ? "" : "Next log: " + chain[i + 1] + "\nCONTINUED IN NEXT FILE\n";
    ASSERT_TRUE(text.ends_with(trailer)) << chain[i];
    // The limit holds for header and lines together and is strict, because a line that would bring
    // the file to exactly 2000 bytes already goes to the next one. The trailer comes on top and is
    // taken off first.
    EXPECT_LT(text.size() - trailer.size(), kLimit) << chain[i];
    std::vector<std::string> lines = Lines(text.substr(0, text.size() - trailer.size()));
    // Keeps the seven characters "line NN" after the header. Joined over the chain they must count
    // from 00 to 39, which shows that no line was lost, repeated or moved at a rotation.
    for (size_t n = 5; n < lines.size(); ++n) messages.push_back(lines[n].substr(lines[n].find("] ") + 2, 7));
  }
  ASSERT_EQ(messages.size(), size_t{kLines});
  for (int i = 0; i < kLines; ++i) EXPECT_EQ(messages[i], Sprintf("line %02d", i));
}

// The files are read while the logger is alive and without a Flush, so they show just what the
// logging call itself wrote out. A WARNING with "logbuflevel" 0 is above the level, so the WARNING
// file is flushed; the INFO file has received the line as well but keeps it in its buffer. With
// "logbuflevel" 1 the same line stays in both buffers.
TEST_F(LogFilesTest, BufferingAndFlushes) {
  // A line is written out at once when its severity is above "logbuflevel";
  // then the files of its severity and above are flushed.
  struct Case {
    std::string buf_level;
    Severity severity;
    std::vector<std::string> want_on_disk;  // files that hold the line
  } cases[] = {
      {"0", kInfo, {}},
      {"-1", kInfo, {"INFO"}},
      {"0", kWarning, {"WARNING"}},
      {"1", kWarning, {}},
      {"1", kError, {"ERROR"}},
      {"3", kError, {}},
  };
  for (const auto& c : cases) {
    SetUp();
    TestLogger t(Args({"-logbuflevel=" + c.buf_level, "-stderrthreshold=FATAL"}));
    t.logger.Log(c.severity, "f.cc", 1, "the line");
    std::vector<std::string> on_disk;
    // Visits the files that received the line, those of its own severity and below. The severity
    // doubles as an index into the names, which works because no case is FATAL.
    for (int s = kInfo; s <= c.severity; ++s) {
      std::string name = std::vector<std::string>{"INFO", "WARNING", "ERROR"}[s];
      if (!Body(name).empty()) on_disk.push_back(name);
    }
    EXPECT_EQ(on_disk, c.want_on_disk) << c.buf_level << " " << c.severity;
  }
}

TEST_F(LogFilesTest, FlushThread) {
  TestLogger t(Args());
  t.logger.Log(kInfo, "f.cc", 1, "buffered");
  // The header is written at once, the line is not.
  EXPECT_EQ(Lines(ReadFile(Path(Link("INFO")))).size(), 5u);
  t.logger.SetFlushIntervalForTest(std::chrono::milliseconds(20));
  // Polls instead of sleeping for a fixed time: it ends as soon as the line is on disk and gives
  // up after 500 rounds of 10 ms, about five seconds, against an interval of 20 ms.
  for (int i = 0; i < 500 && Body("INFO").empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(Body("INFO").size(), 1u);
}

TEST_F(LogFilesTest, PlantedLinksAreNotFollowed) {
  // Someone who may write to the directory links the names of the coming
  // seconds to a file of the logging user's.
  std::string victim = Path("victim");
  { std::ofstream(victim) << "precious"; }
  LogFileNaming naming = LogFileNaming::ForProcess(dir_);
  // A fixed program name and process id let the test work out the file's name in advance; the host
  // and user still come from ForProcess, so they agree with what LogFile uses.
  naming.program = "prog";
  naming.pid = 4242;
  time_t now = time(nullptr);
  // Covers the current second and the next two, so that Open still meets a planted name if the
  // clock ticks in between.
  for (time_t t = now; t < now + 3; ++t) {
    tm local;
    localtime_r(&t, &local);
    std::string name = Sprintf("prog.%s.%s.log.INFO.%04d%02d%02d-%02d%02d%02d.4242", naming.host, naming.user,
                               local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min,
                               local.tm_sec);
    ASSERT_EQ(symlink(victim.c_str(), Path(name).c_str()), 0);
  }
  LogFile file("INFO", naming);
  Status status = file.Open(time(nullptr));
  // ELOOP is what open reports for O_NOFOLLOW when the last part of the path is a symbolic link.
  // The content is compared as well, because O_TRUNC would have emptied the target had the link
  // been followed.
  EXPECT_EQ(status.sys_errno(), ELOOP) << status.message();
  EXPECT_EQ(ReadFile(victim), "precious");
}

// The child of a death test runs the test again from its start, so the
// directory is handed down in the environment.
class LogExitTest : public LogFilesTest {
 protected:
  static constexpr char kDirVariable[] = "LOG_EXIT_TEST_DIR";
  void SetUp() override {
    // In this style the child starts the test program afresh instead of continuing from a bare
    // fork, which matters when threads exist. It is also why SetUp runs a second time, in the
    // child.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    if (const char* dir = getenv(kDirVariable)) {
      // The child takes the parent's directory without recording it in MakeTempDir, so an exit
      // handler in the child cannot remove files that the parent has yet to read.
      dir_ = dir;
    } else {
      LogFilesTest::SetUp();
      setenv(kDirVariable, dir_.c_str(), 1);
    }
  }
  // Without this the next test of the fixture would find the variable and take itself for a child,
  // reusing the old directory.
  void TearDown() override { unsetenv(kDirVariable); }
};

// The lambda runs in the child, and the parent reads the files afterwards. The INFO line logged
// first is below the level that writes at once, so finding it on disk proves that the fatal line
// flushed the buffers before the exit.
TEST_F(LogExitTest, FatalFlushesDumpsStacksAndExits2) {
  auto fatal = [this] {
    LevelledLogger logger;
    FlagSet flags("prog");
    logger.RegisterFlags(&flags);
    std::string diagnostics;
    flags.Parse(Args(), &diagnostics);
    logger.Log(kInfo, "f.cc", 1, "buffered before");
    // Gives the process a second thread, so that the dump has a stack to show besides the one
    // marked "this thread". It is detached because pause does not return by itself, and destroying
    // a joinable std::thread would terminate the process.
    std::thread idle([] { pause(); });
    idle.detach();
    LOGGER_LOGF(logger, kFatal, "the end %d", 42);
  };
  EXPECT_EXIT(fatal(), ::testing::ExitedWithCode(2),
              "F[0-9]{4} .* log_test\\.cc:[0-9]+\\] the end 42\n\n    @ 0x.*\nthread [0-9]+ \\(this "
              "thread\\):\n    @ .*\nthread [0-9]+:\n");
  // The files were flushed: the INFO file holds both lines and the trace.
  std::string info = ReadFile(Path(Link("INFO")));
  EXPECT_NE(info.find("] buffered before\n"), std::string::npos) << info;
  EXPECT_NE(info.find("] the end 42\n\n    @ "), std::string::npos) << info;
  std::string fatal_file = ReadFile(Path(Link("FATAL")));
  EXPECT_NE(fatal_file.find("] the end 42\n"), std::string::npos);
}

TEST_F(LogExitTest, FlushThreadTakesNoSignalOfTheProcess) {
  // The plugin logs its first line, which starts the flush thread, before
  // it blocks the stop signals that it waits for.
  EXPECT_EXIT(
      {
        LevelledLogger logger;
        FlagSet flags("prog");
        logger.RegisterFlags(&flags);
        std::string diagnostics;
        flags.Parse(Args(), &diagnostics);
        logger.Log(kInfo, "f.cc", 1, "starts the flush thread");
        // Once the thread has flushed the line, it runs with its own mask.
        logger.SetFlushIntervalForTest(std::chrono::milliseconds(10));
        for (int i = 0; i < 500 && Body("INFO").empty(); ++i) {
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        sigset_t stop;
        sigemptyset(&stop);
        sigaddset(&stop, SIGTERM);
        pthread_sigmask(SIG_BLOCK, &stop, nullptr);
        kill(getpid(), SIGTERM);
        int number = 0;
        sigwait(&stop, &number);
        _exit(number == SIGTERM ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

// Uses a logger without registered flags. The leading "^" demands that the fatal line be the first
// thing on standard error, directly followed by its stack.
TEST_F(LogExitTest, FatalOnStderr) {
  EXPECT_EXIT(
      {
        LevelledLogger logger;
        logger.Log(kFatal, "main.cc", 7, "stop");
      },
      ::testing::ExitedWithCode(2), "^F.* main\\.cc:7\\] stop\n\n    @ ");
}

TEST_F(LogExitTest, WriteFailuresExit2) {
  // Standard error that cannot be written.
  EXPECT_EXIT(
      {
        LevelledLogger logger;
        logger.SetStderrForTest(open("/dev/full", O_WRONLY));
        logger.Log(kInfo, "f.cc", 1, "lost");
        logger.Log(kInfo, "f.cc", 1, "never reached");
        abort();
      },
      ::testing::ExitedWithCode(2), "");
  // Unless such lines are to be dropped.
  EXPECT_EXIT(
      {
        LevelledLogger logger;
        logger.SetStderrForTest(open("/dev/full", O_WRONLY));
        logger.DropUnwritableLines();
        logger.Log(kError, "f.cc", 1, "lost");
        _exit(7);
      },
      ::testing::ExitedWithCode(7), "");
  // A log file that may not grow.
  EXPECT_EXIT(
      {
        signal(SIGXFSZ, SIG_IGN);
        rlimit limit;
        limit.rlim_cur = limit.rlim_max = 4096;
        setrlimit(RLIMIT_FSIZE, &limit);
        LevelledLogger logger;
        FlagSet flags("prog");
        logger.RegisterFlags(&flags);
        std::string diagnostics;
        flags.Parse(Args({"-logbuflevel=-1"}), &diagnostics);
        for (int i = 0; i < 100; ++i) logger.Log(kInfo, "f.cc", 1, std::string(100, 'x'));
        abort();
      },
      ::testing::ExitedWithCode(2), "^log: exiting because of error: write .*: File too large\n$");
  // A log directory that does not exist: the line still reaches stderr.
  EXPECT_EXIT(
      {
        LevelledLogger logger;
        FlagSet flags("prog");
        logger.RegisterFlags(&flags);
        std::string diagnostics;
        flags.Parse({"-logtostderr=false", "-log_dir=" + dir_ + "/missing"}, &diagnostics);
        logger.Log(kInfo, "f.cc", 1, "somewhere");
        abort();
      },
      ::testing::ExitedWithCode(2),
      "\\] somewhere\nlog: exiting because of error: cannot create log file .*/missing/.*: No such file or "
      "directory\n$");
}

}  // namespace
}  // namespace util::log
