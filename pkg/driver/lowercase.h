// Unicode lower-casing for volume names.
#ifndef DRIVER_LOWERCASE_H_
#define DRIVER_LOWERCASE_H_

#include <string>
#include <string_view>

namespace driver {

// Returns the simple lower-case mapping of code point `c` (UnicodeData.txt,
// field 13), or `c` itself when it has none.
char32_t SimpleLower(char32_t c);

// Lower-cases UTF-8 text code point by code point with the Unicode simple
// lower-case mapping, without regard to locale. Bytes that do not form valid
// UTF-8 (stray continuation bytes, overlong forms, surrogates, values beyond
// U+10FFFF, truncated sequences) are copied unchanged, one byte at a time.
// The result may be shorter or longer than the input in bytes.
std::string LowerUnicode(std::string_view text);

}  // namespace driver

#endif  // DRIVER_LOWERCASE_H_
