// FlagSet parses a command line with Go's flag-package syntax:
//   -name=value  --name=value  -name value  --name value
//   -flag (booleans only; a boolean takes a value only joined by "=")
// Parsing stops at the first argument that is not a flag, or after "--".
// Written by hand: no C++ flag library has exactly these semantics, and the
// plugin's callers rely on its messages and exit statuses.
#ifndef UTIL_FLAGS_H_
#define UTIL_FLAGS_H_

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
  // after "invalid value %q for flag -%s: ".
  virtual Status Set(std::string_view text) = 0;
  // The current value as text (used for the default in the usage text).
  virtual std::string String() const = 0;
  // Booleans may be given by name alone.
  virtual bool IsBool() const { return false; }
};

class FlagSet {
 public:
  enum class Outcome { kOk, kHelp, kError };

  explicit FlagSet(std::string program);

  // Registration. The targets must outlive the FlagSet; each is set to its
  // default at once.
  void String(std::string name, std::string* target, std::string default_value, std::string usage);
  void Bool(std::string name, bool* target, bool default_value, std::string usage);
  void Int(std::string name, int* target, int default_value, std::string usage);
  // A flag with a custom value; `value.String()` at registration is its default.
  void Var(std::string name, FlagValue* value, std::string usage);

  // Sets a registered flag as if given on the command line.
  Status Set(std::string_view name, std::string_view value);

  // Parses `args` (the arguments after the program name). On kError the
  // error message followed by the usage text, and on kHelp the usage text,
  // are written to `diagnostics`; the caller exits with 2 or 0.
  Outcome Parse(const std::vector<std::string>& args, std::string* diagnostics);

  // The arguments left after the flags.
  const std::vector<std::string>& Args() const { return rest_; }

  // "Usage of PROGRAM:\n" and every flag in name order.
  std::string Usage() const;

 private:
  struct Flag {
    std::string name;
    std::string usage;
    std::string default_text;
    FlagValue* value;
  };
  Status ParseOne(const std::vector<std::string>& args, size_t* index, bool* done);

  std::string program_;
  std::map<std::string, Flag, std::less<>> flags_;
  std::vector<std::unique_ptr<FlagValue>> owned_;
  std::vector<std::string> rest_;
};

}  // namespace util

#endif  // UTIL_FLAGS_H_
