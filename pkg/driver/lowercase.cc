// Written by hand: the mapping table is generated at build time from
// Debian's unicode-data package (see lowercase_table_gen.cc), so that
// lower-casing covers all of Unicode without a dependency on ICU.
#include "pkg/driver/lowercase.h"

#include <algorithm>
#include <cstdint>
#include <iterator>

namespace driver {
namespace {

struct LowerRun {
  char32_t first;
  char32_t last;
  int32_t delta;
  uint8_t stride;  // 1: every code point of the run maps; 2: every second one
};

constexpr LowerRun kLowerRuns[] = {
#include "lowercase_table.inc"
};

// Decodes one UTF-8 sequence at the start of `s` (non-empty). Answers its
// length, or 0 when the bytes there are not valid UTF-8.
size_t DecodeUTF8(std::string_view s, char32_t* out) {
  auto byte = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char b0 = byte(0);
  if (b0 < 0x80) {
    *out = b0;
    return 1;
  }
  size_t len;
  char32_t min;
  char32_t c;
  if ((b0 & 0xE0) == 0xC0) {
    len = 2, min = 0x80, c = b0 & 0x1F;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3, min = 0x800, c = b0 & 0x0F;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4, min = 0x10000, c = b0 & 0x07;
  } else {
    return 0;
  }
  if (s.size() < len) return 0;
  for (size_t i = 1; i < len; ++i) {
    if ((byte(i) & 0xC0) != 0x80) return 0;
    c = (c << 6) | (byte(i) & 0x3F);
  }
  if (c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return 0;
  *out = c;
  return len;
}

void AppendUTF8(std::string* out, char32_t c) {
  if (c < 0x80) {
    out->push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out->push_back(static_cast<char>(0xC0 | (c >> 6)));
    out->push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out->push_back(static_cast<char>(0xE0 | (c >> 12)));
    out->push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out->push_back(static_cast<char>(0xF0 | (c >> 18)));
    out->push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

}  // namespace

char32_t SimpleLower(char32_t c) {
  // The first run that ends at or after c is the only one that can hold it.
  const LowerRun* run = std::lower_bound(std::begin(kLowerRuns), std::end(kLowerRuns), c,
                                         [](const LowerRun& r, char32_t v) { return r.last < v; });
  if (run == std::end(kLowerRuns) || c < run->first || (c - run->first) % run->stride != 0) return c;
  return static_cast<char32_t>(static_cast<int32_t>(c) + run->delta);
}

std::string LowerUnicode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    char32_t c;
    size_t len = DecodeUTF8(text, &c);
    if (len == 0) {
      out.push_back(text[0]);
      len = 1;
    } else {
      AppendUTF8(&out, SimpleLower(c));
    }
    text.remove_prefix(len);
  }
  return out;
}

}  // namespace driver
