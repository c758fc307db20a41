// FlagSet parses a command line with Go's flag-package syntax:
//   -name=value  --name=value  -name value  --name value
//   -flag  -flag=false (booleans; a boolean takes a value only joined by "=")
// Parsing stops at the first argument that is not a flag ("-" alone is not
// one), or after "--". "-h", "-help" (or with two dashes) ask for the usage
// text unless a flag of that name is defined. Errors and the usage text read
// exactly as Go's: "flag provided but not defined: -x",
// "invalid value \"v\" for flag -x: reason", "flag needs an argument: -x", ...
// Written by hand: no C++ flag library has exactly these semantics, and the
// plugin's callers rely on its messages and exit statuses.
#ifndef UTIL_FLAGS_H_
#define UTIL_FLAGS_H_

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/util/status.h"

namespace util {

// A flag's value: parsed from text, printed back as text.
class FlagValue {
 public:
  virtual ~FlagValue() = default;
  // Parses `text` into the value; the error's message is the reason printed
  // after "invalid value %q for flag -%s: ". A refused text leaves the value
  // unchanged.
  virtual Status Set(std::string_view text) = 0;
  // The current value as text (used for the default in the usage text).
  virtual std::string String() const = 0;
  // Booleans may be given by name alone.
  virtual bool IsBool() const { return false; }
  // The word after the flag's name in the usage text ("int", "string");
  // booleans show none.
  virtual std::string_view TypeName() const { return IsBool() ? "" : "value"; }
  // String() of the type's zero value: a default equal to it is not shown.
  virtual std::string ZeroString() const { return ""; }
};

class FlagSet {
 public:
  enum class Outcome { kOk, kHelp, kError };

  explicit FlagSet(std::string program);
  FlagSet(const FlagSet&) = delete;
  FlagSet& operator=(const FlagSet&) = delete;

  // Registration. Names are unique. The targets must outlive the FlagSet;
  // each is set to its default at once.
  void String(std::string name, std::string* target, std::string default_value, std::string usage);
  void Bool(std::string name, bool* target, bool default_value, std::string usage);
  // Accepts what Go's flag.Int accepts (strconv.ParseInt base 0: "0x10",
  // "010", "1_000", ...) within the range of int.
  void Int(std::string name, int* target, int default_value, std::string usage);
  // A size in bytes as ParseSize reads it ("8M", "4096"); shown with the
  // largest unit that divides it.
  void Size(std::string name, uint64_t* target, uint64_t default_value, std::string usage);
  // A flag with a custom value; `value.String()` at registration is its
  // default. `value` must outlive the FlagSet.
  void Var(std::string name, FlagValue* value, std::string usage);

  // Sets a registered flag as if given on the command line; the error is the
  // value's own reason, or "no such flag -NAME".
  Status Set(std::string_view name, std::string_view value);

  // Parses `args` (the arguments after the program name). On kError the
  // error message, a newline and the usage text, and on kHelp the usage
  // text, are written to `diagnostics`; the caller exits with 2 or 0.
  Outcome Parse(const std::vector<std::string>& args, std::string* diagnostics);

  // For main(): parses argv[1..argc); on a help request or an error writes
  // the diagnostics to standard error and ends the process with status 0 or
  // 2. Returns only when the command line was parsed.
  void ParseOrExit(int argc, char** argv);

  // The arguments left after the flags.
  const std::vector<std::string>& Args() const { return rest_; }

  // "Usage of PROGRAM:\n" and every flag in name order, in Go's layout:
  //   "  -name type\n    \tusage (default value)\n"
  std::string Usage() const;

 private:
  struct Flag {
    std::string name;
    std::string usage;
    std::string default_text;
    FlagValue* value;
  };
  enum class Step { kFlag, kDone, kHelp };
  Status ParseOne(const std::vector<std::string>& args, size_t* index, Step* step);
  void Add(std::string name, FlagValue* value, std::string usage);

  std::string program_;
  std::map<std::string, Flag, std::less<>> flags_;
  std::vector<std::unique_ptr<FlagValue>> owned_;
  std::vector<std::string> rest_;
};

}  // namespace util

#endif  // UTIL_FLAGS_H_
