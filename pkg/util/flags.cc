#include "pkg/util/flags.h"

#include <cassert>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "pkg/util/format.h"
#include "pkg/util/strconv.h"

namespace util {
namespace {

// Go's flag package reports number errors without strconv's prefix.
Status FlagNumberError(const Status& parse_error) {
  // Only the code of the parse error survives; its message is dropped for one of two fixed texts.
  return Status::Error(parse_error.code() == Code::kOutOfRange ? "value out of range" : "parse error");
}

class StringValue : public FlagValue {
 public:
  explicit StringValue(std::string* target) : target_(target) {}
  Status Set(std::string_view text) override {
    target_->assign(text);
    return Status::OK();
  }
  std::string String() const override { return *target_; }
  std::string_view TypeName() const override { return "string"; }

 private:
  std::string* target_;
};

// Being a boolean changes the parsing: ParseOne sets it to "true" when the flag stands alone.
class BoolValue : public FlagValue {
 public:
  explicit BoolValue(bool* target) : target_(target) {}
  Status Set(std::string_view text) override {
    if (!ParseBool(text, target_).ok()) return Status::Error("parse error");
    return Status::OK();
  }
  std::string String() const override { return *target_ ? "true" : "false"; }
  bool IsBool() const override { return true; }
  std::string ZeroString() const override { return "false"; }

 private:
  bool* target_;
};

class SizeValue : public FlagValue {
 public:
  explicit SizeValue(uint64_t* target) : target_(target) {}
  Status Set(std::string_view text) override { return ParseSize(text, target_); }
  std::string String() const override {
    for (auto [shift, unit] : {std::pair{30, "G"}, std::pair{20, "M"}, std::pair{10, "K"}}) {
      uint64_t scale = uint64_t{1} << shift;
      if (*target_ != 0 && *target_ % scale == 0) return Sprintf("%d%s", *target_ / scale, unit);
    }
    return Sprintf("%d", *target_);
  }
  std::string_view TypeName() const override { return "size"; }

 private:
  uint64_t* target_;
};

class IntValue : public FlagValue {
 public:
  explicit IntValue(int* target) : target_(target) {}
  Status Set(std::string_view text) override {
    int64_t parsed = 0;
    Status status = ParseInt(text, 0, 64, &parsed);
    if (!status.ok()) return FlagNumberError(status);
    // The text is parsed as 64 bits and then narrowed, so 3000000000 parses but is refused here
    // for a 32-bit int, and the target keeps its value.
    if (parsed < INT_MIN || parsed > INT_MAX) return Status::Error("value out of range");
    *target_ = static_cast<int>(parsed);
    return Status::OK();
  }
  std::string String() const override { return std::to_string(*target_); }
  std::string_view TypeName() const override { return "int"; }
  std::string ZeroString() const override { return "0"; }

 private:
  int* target_;
};

}  // namespace

FlagSet::FlagSet(std::string program) : program_(std::move(program)) {}

// The common end of all registrations. It reads the default text from the value itself, so the
// target must hold its default before this call.
void FlagSet::Add(std::string name, FlagValue* value, std::string usage) {
  // The check for duplicates is gone when NDEBUG is defined; emplace then keeps the first flag of
  // that name.
  assert(!flags_.contains(name) && "flag redefined");
  std::string default_text = value->String();
  // The key is a copy of its own because the name is moved into the Flag in the same call.
  std::string key = name;
  flags_.emplace(std::move(key), Flag{std::move(name), std::move(usage), std::move(default_text), value});
}

void FlagSet::String(std::string name, std::string* target, std::string default_value, std::string usage) {
  *target = std::move(default_value);
  // The map holds only a plain pointer; owned_ keeps the wrapper alive behind it.
  owned_.push_back(std::make_unique<StringValue>(target));
  Add(std::move(name), owned_.back().get(), std::move(usage));
}

void FlagSet::Bool(std::string name, bool* target, bool default_value, std::string usage) {
  *target = default_value;
  owned_.push_back(std::make_unique<BoolValue>(target));
  Add(std::move(name), owned_.back().get(), std::move(usage));
}

void FlagSet::Int(std::string name, int* target, int default_value, std::string usage) {
  *target = default_value;
  owned_.push_back(std::make_unique<IntValue>(target));
  Add(std::move(name), owned_.back().get(), std::move(usage));
}

void FlagSet::Size(std::string name, uint64_t* target, uint64_t default_value,
                   std::string usage) {
  *target = default_value;
  owned_.push_back(std::make_unique<SizeValue>(target));
  Add(std::move(name), owned_.back().get(), std::move(usage));
}

// The value isn't added to owned_, so the caller must keep it alive as long as the flag set uses
// it.
void FlagSet::Var(std::string name, FlagValue* value, std::string usage) {
  Add(std::move(name), value, std::move(usage));
}

Status FlagSet::Set(std::string_view name, std::string_view value) {
  auto it = flags_.find(name);
  if (it == flags_.end()) return Errorf("no such flag -%v", name);
  return it->second.value->Set(value);
}

// Handles the flag at *index and moves the index past what it consumed. With kDone the index is at
// the first argument that isn't a flag, or at the end.
Status FlagSet::ParseOne(const std::vector<std::string>& args, size_t* index, Step* step) {
  *step = Step::kDone;
  if (*index >= args.size()) return Status::OK();
  const std::string& arg = args[*index];
  // A lone "-" counts as an ordinary argument and, like any other, ends the flags.
  if (arg.size() < 2 || arg[0] != '-') return Status::OK();
  size_t dashes = 1;
  if (arg[1] == '-') {
    dashes = 2;
    if (arg.size() == 2) {  // "--" ends the flags
      ++*index;
      return Status::OK();
    }
  }
  std::string_view name = std::string_view(arg).substr(dashes);
  // Refuses forms such as "---x", "-=x" and "--=x", with the index still on the argument.
  if (name.empty() || name[0] == '-' || name[0] == '=') return Errorf("bad flag syntax: %s", arg);
  ++*index;

  bool has_value = false;
  std::string_view value;
  // The first "=" splits name and value, and later ones belong to the value: "-o=a=b" sets o to
  // "a=b". An empty value, as in "-o=", still counts as given.
  if (size_t eq = name.find('=', 1); eq != std::string_view::npos) {
    value = name.substr(eq + 1);
    name = name.substr(0, eq);
    has_value = true;
  }

  auto it = flags_.find(name);
  if (it == flags_.end()) {
    // Reached only when no flag of that name is registered, so a program can define its own -h or
    // -help.
    if (name == "help" || name == "h") {
      *step = Step::kHelp;
      return Status::OK();
    }
    return Errorf("flag provided but not defined: -%s", name);
  }
  FlagValue* flag = it->second.value;
  if (flag->IsBool()) {
    // A boolean never takes the next argument as its value.
    if (has_value) {
      if (Status s = flag->Set(value); !s.ok()) {
        return Errorf("invalid boolean value %q for -%s: %v", value, name, s);
      }
    } else if (Status s = flag->Set("true"); !s.ok()) {
      return Errorf("invalid boolean flag %s: %v", name, s);
    }
  } else {
    // The next argument is taken whatever it looks like: "-n -5" gives n the value "-5", and even
    // "--" would be used up as a value.
    if (!has_value && *index < args.size()) {
      value = args[*index];
      ++*index;
      has_value = true;
    }
    if (!has_value) return Errorf("flag needs an argument: -%s", name);
    if (Status s = flag->Set(value); !s.ok()) {
      return Errorf("invalid value %q for flag -%s: %v", value, name, s);
    }
  }
  *step = Step::kFlag;
  return Status::OK();
}

// Parses the process arguments without argv[0]. It returns only on success; help exits with 0 and
// an error with 2, both after printing to stderr.
void FlagSet::ParseOrExit(int argc, char** argv) {
  std::string diagnostics;
  switch (Parse(std::vector<std::string>(argv + 1, argv + argc), &diagnostics)) {
    case Outcome::kOk:
      return;
    case Outcome::kHelp:
      fputs(diagnostics.c_str(), stderr);
      exit(0);
    case Outcome::kError:
      fputs(diagnostics.c_str(), stderr);
      exit(2);
  }
}

// Flags take effect one by one, so those before a bad argument keep their new values even though
// the result is kError. The remaining arguments are stored only on success.
FlagSet::Outcome FlagSet::Parse(const std::vector<std::string>& args, std::string* diagnostics) {
  size_t index = 0;
  rest_.clear();
  for (;;) {
    Step step;
    Status status = ParseOne(args, &index, &step);
    if (!status.ok()) {
      diagnostics->append(status.message()).append("\n").append(Usage());
      return Outcome::kError;
    }
    if (step == Step::kHelp) {
      diagnostics->append(Usage());
      return Outcome::kHelp;
    }
    if (step == Step::kDone) break;
  }
  rest_.assign(args.begin() + static_cast<std::ptrdiff_t>(index), args.end());
  return Outcome::kOk;
}

// Go's PrintDefaults: a back-quoted word in the usage names the value,
// one-letter booleans keep their usage on the same line, and a default is
// shown only when it differs from the type's zero value.
std::string FlagSet::Usage() const {
  std::string out = Sprintf("Usage of %s:\n", program_);
  for (const auto& [key, flag] : flags_) {
    std::string line = "  -" + flag.name;
    std::string usage = flag.usage;
    std::string type_name(flag.value->TypeName());
    // The usage "read `file` first" gives the value name "file" and the text "read file first".
    // Without a closing quote both stay as they are.
    if (size_t open = usage.find('`'); open != std::string::npos) {
      if (size_t close = usage.find('`', open + 1); close != std::string::npos) {
        type_name = usage.substr(open + 1, close - open - 1);
        usage = usage.substr(0, open) + type_name + usage.substr(close + 1);
      }
    }
    if (!type_name.empty()) line += " " + type_name;
    // Four characters are just "  -v": a one-letter flag with no value name. Its usage follows
    // after a tab, while longer lines put it on the next line.
    line += line.size() <= 4 ? "\t" : "\n    \t";
    for (char c : usage) {
      line.push_back(c);
      // Further lines of a usage text get the same indent as the first.
      if (c == '\n') line += "    \t";
    }
    if (flag.default_text != flag.value->ZeroString()) {
      // String defaults are quoted, so that spaces in them can be seen; other types print as they
      // are.
      if (dynamic_cast<const StringValue*>(flag.value) != nullptr) {
        line += Sprintf(" (default %q)", flag.default_text);
      } else {
        line += Sprintf(" (default %v)", flag.default_text);
      }
    }
    out += line + "\n";
  }
  return out;
}

}  // namespace util
