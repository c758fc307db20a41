/*
 * Pins FlagSet's parsing, error messages and usage text by exact comparison. A fixture registers a
 * handful of flags, and a table of command lines runs against it, one new fixture per row so that
 * no value carries over. kUsage is the complete usage text of that fixture and serves both the
 * table and the defaults test, so a change to the registered flags has to be made there too. The
 * remaining tests build their own FlagSet for layout, custom values and a user-defined help flag.
 */
#include "pkg/util/flags.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace util {
namespace {

// The flags of a small program, in the shape the plugin registers them.
struct Program {
  std::string endpoint, nodeid;
  bool verbose = false, quiet = true;
  int level = 0;
  // Declared after its targets, so it is destroyed before them; the targets have to outlive the
  // FlagSet.
  FlagSet flags{"/usr/bin/prog"};

  Program() {
    flags.String("endpoint", &endpoint, "unix://tmp/csi.sock", "CSI endpoint");
    flags.String("nodeid", &nodeid, "", "node id");
    flags.Bool("verbose", &verbose, false, "talk more");
    flags.Bool("quiet", &quiet, true, "talk less");
    // The back-quoted word replaces the type name in the usage text and loses its quotes: "-level
    // number", then "a number of things".
    flags.Int("level", &level, 0, "a `number` of things");
  }
};

// Flags appear in name order, not in the order of registration. A default equal to the type's zero
// value is left out, as for level (0), nodeid (empty) and verbose (false), while quiet shows its
// true.
constexpr char kUsage[] =
    "Usage of /usr/bin/prog:\n"
    "  -endpoint string\n"
    "    \tCSI endpoint (default \"unix://tmp/csi.sock\")\n"
    "  -level number\n"
    "    \ta number of things\n"
    "  -nodeid string\n"
    "    \tnode id\n"
    "  -quiet\n"
    "    \ttalk less (default true)\n"
    "  -verbose\n"
    "    \ttalk more\n";

TEST(FlagSetTest, Syntax) {
  using O = FlagSet::Outcome;
  struct Case {
    std::vector<std::string> args;
    O outcome;
    std::string message;  // first line of the diagnostics; empty when OK
    // From here on, the values expected after Parse whatever its outcome: flags handled before a
    // stop stay applied, so "-nodeid=n1 -help=1 -bogus" leaves n1 and never reaches -bogus.
    std::string nodeid;
    bool verbose;
    int level;
    // Compared only for kOk; the other rows leave it empty.
    std::vector<std::string> rest;
  } cases[] = {
      {{}, O::kOk, "", "", false, 0, {}},
      {{"-nodeid=n1"}, O::kOk, "", "n1", false, 0, {}},
      {{"--nodeid=n1"}, O::kOk, "", "n1", false, 0, {}},
      {{"-nodeid", "n1"}, O::kOk, "", "n1", false, 0, {}},
      {{"--nodeid", "n1"}, O::kOk, "", "n1", false, 0, {}},
      {{"-nodeid="}, O::kOk, "", "", false, 0, {}},
      {{"-nodeid=a=b"}, O::kOk, "", "a=b", false, 0, {}},
      {{"-nodeid", "-verbose"}, O::kOk, "", "-verbose", false, 0, {}},
      {{"-nodeid=1", "-nodeid=2"}, O::kOk, "", "2", false, 0, {}},
      {{"-verbose"}, O::kOk, "", "", true, 0, {}},
      {{"--verbose=true"}, O::kOk, "", "", true, 0, {}},
      {{"-verbose=T"}, O::kOk, "", "", true, 0, {}},
      {{"-verbose=1", "-verbose=False"}, O::kOk, "", "", false, 0, {}},
      // A boolean never takes the next argument: "false" ends the flags.
      {{"-verbose", "false", "-nodeid=x"}, O::kOk, "", "", true, 0, {"false", "-nodeid=x"}},
      {{"-level=0x10"}, O::kOk, "", "", false, 16, {}},
      {{"-level", "-3"}, O::kOk, "", "", false, -3, {}},
      {{"-level=010"}, O::kOk, "", "", false, 8, {}},
      {{"-level=1_000"}, O::kOk, "", "", false, 1000, {}},
      // Parsing stops at the first non-flag, at "-" and after "--".
      {{"word", "-nodeid=n1"}, O::kOk, "", "", false, 0, {"word", "-nodeid=n1"}},
      {{"-verbose", "-", "-nodeid=n1"}, O::kOk, "", "", true, 0, {"-", "-nodeid=n1"}},
      {{"--", "-nodeid=n1"}, O::kOk, "", "", false, 0, {"-nodeid=n1"}},
      {{"-nodeid=a", "--", "--"}, O::kOk, "", "a", false, 0, {"--"}},
      {{""}, O::kOk, "", "", false, 0, {""}},
      // Help.
      {{"-h"}, O::kHelp, "Usage of /usr/bin/prog:", "", false, 0, {}},
      {{"--h"}, O::kHelp, "Usage of /usr/bin/prog:", "", false, 0, {}},
      {{"-help"}, O::kHelp, "Usage of /usr/bin/prog:", "", false, 0, {}},
      {{"--help"}, O::kHelp, "Usage of /usr/bin/prog:", "", false, 0, {}},
      {{"-nodeid=n1", "-help=1", "-bogus"}, O::kHelp, "Usage of /usr/bin/prog:", "n1", false, 0, {}},
      // Errors.
      {{"---x"}, O::kError, "bad flag syntax: ---x", "", false, 0, {}},
      {{"-=x"}, O::kError, "bad flag syntax: -=x", "", false, 0, {}},
      {{"--=x"}, O::kError, "bad flag syntax: --=x", "", false, 0, {}},
      {{"-bogus"}, O::kError, "flag provided but not defined: -bogus", "", false, 0, {}},
      {{"--bogus=1"}, O::kError, "flag provided but not defined: -bogus", "", false, 0, {}},
      {{"-Nodeid=1"}, O::kError, "flag provided but not defined: -Nodeid", "", false, 0, {}},
      {{"-nodeid"}, O::kError, "flag needs an argument: -nodeid", "", false, 0, {}},
      {{"-verbose=yes"}, O::kError, "invalid boolean value \"yes\" for -verbose: parse error", "", false, 0, {}},
      {{"-verbose="}, O::kError, "invalid boolean value \"\" for -verbose: parse error", "", false, 0, {}},
      {{"-level=ten"}, O::kError, "invalid value \"ten\" for flag -level: parse error", "", false, 0, {}},
      {{"-level", "1\n2"}, O::kError, "invalid value \"1\\n2\" for flag -level: parse error", "", false, 0, {}},
      {{"-level=99999999999"}, O::kError, "invalid value \"99999999999\" for flag -level: value out of range", "", false, 0, {}},
      {{"-level=999999999999999999999"}, O::kError,
       "invalid value \"999999999999999999999\" for flag -level: value out of range", "", false, 0, {}},
  };
  for (const auto& c : cases) {
    Program p;
    std::string diagnostics;
    std::string joined;
    // Brackets keep an empty argument visible in a failure message: one empty argument prints
    // "[]", no arguments print nothing.
    for (const auto& a : c.args) joined += "[" + a + "]";
    EXPECT_EQ(p.flags.Parse(c.args, &diagnostics), c.outcome) << joined;
    // Without a newline find returns npos and the whole text is taken, which for kOk is empty. A
    // newline inside a bad value is escaped by the quoting, so the first real newline still ends
    // the message.
    EXPECT_EQ(diagnostics.substr(0, diagnostics.find('\n')), c.message) << joined;
    EXPECT_EQ(p.nodeid, c.nodeid) << joined;
    EXPECT_EQ(p.verbose, c.verbose) << joined;
    EXPECT_EQ(p.level, c.level) << joined;
    std::string want_diagnostics = c.outcome == O::kError  ? c.message + "\n" + kUsage
                                   : c.outcome == O::kHelp ? kUsage
                                                           : "";
    EXPECT_EQ(diagnostics, want_diagnostics) << joined;
    if (c.outcome == O::kOk) {
      EXPECT_EQ(p.flags.Args(), c.rest) << joined;
    }
  }
}

TEST(FlagSetTest, UsageShowsDefaultsAsRegistered) {
  Program p;
  // Setting a flag before parsing (as the plugin does for "logtostderr")
  // does not change the default the usage shows.
  ASSERT_TRUE(p.flags.Set("verbose", "true").ok());
  // kUsage still names the unix socket, so the comparison below fails if Usage reads the current
  // value instead of the text stored at registration.
  ASSERT_TRUE(p.flags.Set("endpoint", "tcp://127.0.0.1:1").ok());
  EXPECT_TRUE(p.verbose);
  EXPECT_EQ(p.flags.Usage(), kUsage);
}

TEST(FlagSetTest, UsageLayout) {
  std::string s1, s2;
  bool b;
  int i1, i2;
  FlagSet flags("p");
  // A boolean with a one-letter name has its usage on the same line after a tab; the other flags
  // here start it on a new line.
  flags.Bool("x", &b, false, "one-letter boolean");
  // A newline within the usage gets the same indent as the first line, and the default follows the
  // last line.
  flags.Int("n", &i1, 3, "count\nsecond line");
  flags.Int("zero", &i2, 0, "zero int");
  // String defaults are printed quoted and escaped, so a"b shows as "a\"b".
  flags.String("s", &s1, "a\"b", "quoted default");
  flags.String("empty", &s2, "", "no default shown");
  EXPECT_EQ(flags.Usage(),
            "Usage of p:\n"
            "  -empty string\n"
            "    \tno default shown\n"
            "  -n int\n"
            "    \tcount\n"
            "    \tsecond line (default 3)\n"
            "  -s string\n"
            "    \tquoted default (default \"a\\\"b\")\n"
            "  -x\tone-letter boolean\n"
            "  -zero int\n"
            "    \tzero int\n");
}

// A custom value that refuses some texts, as the logger's flags do.
class EvenValue : public FlagValue {
 public:
  Status Set(std::string_view text) override {
    // Checked before the assignment, so a refused text leaves the old value, as FlagValue
    // requires.
    if (text.size() % 2 != 0) return Status::Error("odd length");
    text_ = text;
    return Status::OK();
  }
  std::string String() const override { return text_; }

 private:
  // Read through String() at registration, it becomes the default in the usage text; it is shown
  // because it differs from the empty ZeroString().
  std::string text_ = "ab";
};

TEST(FlagSetTest, CustomValuesAndHelpFlags) {
  EvenValue even;
  bool help = false;
  FlagSet flags("p");
  flags.Var("even", &even, "even-length text");
  flags.Bool("h", &help, false, "a flag named h");
  EXPECT_EQ(flags.Usage(),
            "Usage of p:\n"
            "  -even value\n"
            "    \teven-length text (default ab)\n"
            "  -h\ta flag named h\n");

  std::string diagnostics;
  EXPECT_EQ(flags.Parse({"-even=abc"}, &diagnostics), FlagSet::Outcome::kError);
  EXPECT_EQ(diagnostics.substr(0, diagnostics.find('\n')), "invalid value \"abc\" for flag -even: odd length");
  EXPECT_EQ(even.String(), "ab");

  // A defined "h" is an ordinary flag; "help" still asks for the usage.
  diagnostics.clear();
  // The same FlagSet parses again. As a boolean, -h does not take the next word, so -even is read
  // as a flag of its own with cdef as its value.
  EXPECT_EQ(flags.Parse({"-h", "-even", "cdef"}, &diagnostics), FlagSet::Outcome::kOk);
  EXPECT_TRUE(help);
  EXPECT_EQ(even.String(), "cdef");
  EXPECT_EQ(diagnostics, "");
  EXPECT_EQ(flags.Parse({"-help"}, &diagnostics), FlagSet::Outcome::kHelp);

  // Set returns the bare reason; the "invalid value ... for flag" prefix belongs to Parse's
  // messages.
  EXPECT_EQ(flags.Set("missing", "1").message(), "no such flag -missing");
  EXPECT_EQ(flags.Set("even", "x").message(), "odd length");
}

}  // namespace
}  // namespace util
