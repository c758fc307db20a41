#include "pkg/util/strconv.h"

#include <algorithm>
#include <cassert>
#include <cctype>
#include <string>

#include "pkg/util/format.h"

namespace util {
namespace {

// Sets the bit 0x20 that separates the ASCII cases. Other characters change too ('_' becomes
// 0x7f), but no non-letter becomes a letter, so comparing the result with letters is sound.
char Lower(char c) { return static_cast<char>(c | ('x' - 'X')); }

Status SyntaxError(std::string_view function, std::string_view text) {
  return Status::WithCode(Code::kInvalidArgument,
                          Sprintf("strconv.%s: parsing %q: invalid syntax", function, text));
}

Status RangeError(std::string_view function, std::string_view text) {
  return Status::WithCode(Code::kOutOfRange,
                          Sprintf("strconv.%s: parsing %q: value out of range", function, text));
}

// Whether the underscores in a base-0 literal only separate digits (Go's
// underscoreOK).
bool UnderscoresOK(std::string_view s) {
  char saw = '^';  // ^ start, 0 digit or prefix, _ underscore, ! other
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  size_t i = 0;
  bool hex = false;
  if (s.size() >= 2 && s[0] == '0' && (Lower(s[1]) == 'b' || Lower(s[1]) == 'o' || Lower(s[1]) == 'x')) {
    i = 2;
    // A prefix counts as a digit, so "0x_1f" passes while "_1" fails.
    saw = '0';
    hex = Lower(s[1]) == 'x';
  }
  for (; i < s.size(); ++i) {
    char c = s[i];
    if ((c >= '0' && c <= '9') || (hex && Lower(c) >= 'a' && Lower(c) <= 'f')) {
      saw = '0';
      continue;
    }
    if (c == '_') {
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    if (saw == '_') return false;
    saw = '!';
  }
  return saw != '_';
}

// strconv.ParseUint on the unsigned part; `function` and `whole` name the
// caller and its input in the error.
Status ParseUnsigned(std::string_view s, int base, int bit_size, std::string_view function,
                     std::string_view whole, uint64_t* out) {
  if (s.empty()) return SyntaxError(function, whole);
  const bool base0 = base == 0;
  const std::string_view s0 = s;
  if (base0) {
    base = 10;
    if (s[0] == '0') {
      // A prefix needs a third character. "0x" therefore falls through to octal, where 'x' is too
      // large a digit and gives a syntax error; a lone "0" leaves nothing to read and yields 0.
      if (s.size() >= 3 && Lower(s[1]) == 'b') {
        base = 2;
        s.remove_prefix(2);
      } else if (s.size() >= 3 && Lower(s[1]) == 'o') {
        base = 8;
        s.remove_prefix(2);
      } else if (s.size() >= 3 && Lower(s[1]) == 'x') {
        base = 16;
        s.remove_prefix(2);
      } else {
        base = 8;
        s.remove_prefix(1);
      }
    }
  }
  assert(base >= 2 && base <= 36);
  // Shifting a 64-bit value by 64 is undefined, so the full width is a case of its own.
  const uint64_t max = bit_size == 64 ? UINT64_MAX : (uint64_t{1} << bit_size) - 1;
  const uint64_t cutoff = UINT64_MAX / base + 1;  // first n with n*base overflowing
  bool underscores = false;
  uint64_t n = 0;
  for (char c : s) {
    int digit;
    if (c == '_' && base0) {
      underscores = true;
      continue;
    } else if (c >= '0' && c <= '9') {
      digit = c - '0';
    } else if (Lower(c) >= 'a' && Lower(c) <= 'z') {
      digit = Lower(c) - 'a' + 10;
    } else {
      return SyntaxError(function, whole);
    }
    if (digit >= base) return SyntaxError(function, whole);
    // For base 10 the cutoff is 1844674407370955162: ten times that is 18446744073709551620, just
    // past UINT64_MAX (18446744073709551615).
    if (n >= cutoff) return RangeError(function, whole);
    n *= base;
    uint64_t next = n + static_cast<uint64_t>(digit);
    // The product fits, but adding the digit can still wrap, which shows as a sum below n.
    if (next < n || next > max) return RangeError(function, whole);
    n = next;
  }
  if (underscores && !UnderscoresOK(s0)) return SyntaxError(function, whole);
  *out = n;
  return Status::OK();
}

}  // namespace

Status ParseInt(std::string_view text, int base, int bit_size, int64_t* out) {
  assert(bit_size >= 1 && bit_size <= 64);
  constexpr std::string_view kFunction = "ParseInt";
  if (text.empty()) return SyntaxError(kFunction, text);
  std::string_view digits = text;
  bool negative = false;
  if (digits[0] == '+' || digits[0] == '-') {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  uint64_t magnitude = 0;
  Status status = ParseUnsigned(digits, base, 64, kFunction, text, &magnitude);
  if (!status.ok()) return status;
  // For 32 bits this is 2147483648: refused as a positive value but accepted after '-', since the
  // negative range reaches one further.
  const uint64_t cutoff = uint64_t{1} << (bit_size - 1);
  if (!negative && magnitude >= cutoff) return RangeError(kFunction, text);
  // A magnitude of 2^63 has no positive int64_t, so the negation below is done in unsigned
  // arithmetic.
  if (negative && magnitude > cutoff) return RangeError(kFunction, text);
  *out = negative ? static_cast<int64_t>(0 - magnitude) : static_cast<int64_t>(magnitude);
  return Status::OK();
}

Status ParseBool(std::string_view text, bool* out) {
  for (std::string_view t : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (text == t) {
      *out = true;
      return Status::OK();
    }
  }
  for (std::string_view f : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (text == f) {
      *out = false;
      return Status::OK();
    }
  }
  return SyntaxError("ParseBool", text);
}

Status ParseSize(std::string_view text, uint64_t* out) {
  size_t digits = 0;
  while (digits < text.size() && std::isdigit(static_cast<unsigned char>(text[digits]))) ++digits;
  int64_t signed_number = 0;
  if (digits == 0 || !ParseInt(text.substr(0, digits), 10, 64, &signed_number).ok()) {
    return Errorf("invalid size %q", text);
  }
  const uint64_t number = static_cast<uint64_t>(signed_number);
  std::string unit(text.substr(digits));
  std::transform(unit.begin(), unit.end(), unit.begin(),
                 [](unsigned char c) { return std::tolower(c); });
  int shift = 0;
  if (unit.empty() || unit == "b") {
    shift = 0;
  } else if (unit == "k" || unit == "kib" || unit == "kb") {
    shift = 10;
  } else if (unit == "m" || unit == "mib" || unit == "mb") {
    shift = 20;
  } else if (unit == "g" || unit == "gib" || unit == "gb") {
    shift = 30;
  } else {
    return Errorf("invalid size %q: unit must be one of K, M, G (powers of 1024)", text);
  }
  if (number > (UINT64_MAX >> shift)) return Errorf("invalid size %q: too large", text);
  *out = number << shift;
  return Status::OK();
}

}  // namespace util
