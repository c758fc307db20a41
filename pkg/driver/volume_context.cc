// Written by hand: a small scanner for the options grammar rather than a
// regular-expression library (std::regex's \s also matches vertical tab,
// and RE2 would be a new dependency for three patterns). The fuzz target
// mount_options_fuzz.cc checks it against the patterns run by std::regex.
#include "pkg/driver/volume_context.h"

#include <limits>

namespace driver {
namespace {

bool IsOptionSpace(char c) { return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' '; }

// Length of the quoted part that starts at s[0] == '"', or 0 when the quote
// opens no complete quoted part (no closing quote, or a backslash that is
// not followed by a quote).
size_t QuotedPartLength(std::string_view s) {
  for (size_t i = 1; i < s.size(); ++i) {
    if (s[i] == '"') return i + 1;
    if (s[i] == '\\') {
      if (i + 1 == s.size() || s[i + 1] != '"') return 0;
      ++i;
    }
  }
  return 0;
}

// Appends the content of a complete quoted part without its quotes, each
// '\"' turned into '"'.
void AppendUnquoted(std::string* out, std::string_view quoted) {
  for (size_t i = 1; i + 1 < quoted.size(); ++i) {
    if (quoted[i] == '\\') ++i;
    out->push_back(quoted[i]);
  }
}

}  // namespace

std::vector<std::string> SplitMountOptions(std::string_view options) {
  std::vector<std::string> tokens;
  size_t pos = 0;
  while (pos < options.size()) {
    std::string token;
    bool found = false;
    while (pos < options.size()) {
      char c = options[pos];
      if (IsOptionSpace(c)) break;
      if (c == '"') {
        size_t length = QuotedPartLength(options.substr(pos));
        if (length == 0) break;
        AppendUnquoted(&token, options.substr(pos, length));
        pos += length;
      } else {
        token.push_back(c);
        ++pos;
      }
      found = true;
    }
    if (found) {
      tokens.push_back(std::move(token));
    } else {
      ++pos;  // white space, or a quote that opens nothing
    }
  }
  return tokens;
}

int64_t ParseCapacity(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return 0;
  // Accumulate the magnitude as unsigned so that the minimum fits.
  constexpr uint64_t kMaxMagnitude = uint64_t{1} << 63;  // |INT64_MIN|
  uint64_t magnitude = 0;
  bool overflow = false;
  for (char c : text) {
    if (c < '0' || c > '9') return 0;
    unsigned digit = static_cast<unsigned>(c - '0');
    if (!overflow && magnitude > (kMaxMagnitude - digit) / 10) overflow = true;
    if (!overflow) magnitude = magnitude * 10 + digit;
  }
  if (negative) {
    if (overflow) return std::numeric_limits<int64_t>::min();
    return magnitude == kMaxMagnitude ? std::numeric_limits<int64_t>::min()
                                      : -static_cast<int64_t>(magnitude);
  }
  if (overflow || magnitude > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
    return std::numeric_limits<int64_t>::max();
  }
  return static_cast<int64_t>(magnitude);
}

mounter::FSMeta GetMeta(std::string_view bucket_name, std::string_view prefix,
                   const std::map<std::string, std::string>& context) {
  auto value = [&](const char* key) -> std::string {
    auto it = context.find(key);
    return it == context.end() ? std::string() : it->second;
  };
  mounter::FSMeta meta;
  meta.bucket_name = bucket_name;
  meta.prefix = prefix;
  meta.mounter = value(kMounterKey);
  meta.mount_options = SplitMountOptions(value(kOptionsKey));
  meta.capacity_bytes = ParseCapacity(value(kCapacityKey));
  return meta;
}

}  // namespace driver
