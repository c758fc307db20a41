// Number and boolean parsing with the rules of Go's strconv package, so that
// command-line values are accepted and refused exactly as Go programs do;
// and sizes with units, as quillfs and the plugin's flags write them.
// Written by hand: the standard library's from_chars knows neither Go's base
// prefixes nor its underscores nor its error texts.
#ifndef UTIL_STRCONV_H_
#define UTIL_STRCONV_H_

#include <cstdint>
#include <string_view>

#include "pkg/util/status.h"

namespace util {

// Parses `text` as strconv.ParseInt(text, base, bit_size) does: an optional
// sign, then digits of `base` (2..36), or, for base 0, Go's literal forms
// ("0x1f", "0o17", "017", "0b101", "1_000"). On failure *out is unchanged
// and the error is Go's: 'strconv.ParseInt: parsing "x": invalid syntax'
// with code kInvalidArgument, or '... value out of range' with kOutOfRange.
Status ParseInt(std::string_view text, int base, int bit_size, int64_t* out);

// Parses `text` as strconv.ParseBool does: 1 t T TRUE true True are true,
// 0 f F FALSE false False are false; anything else is an invalid-syntax
// error (code kInvalidArgument).
Status ParseBool(std::string_view text, bool* out);

// Parses a size in bytes: digits, then nothing or "b", or a unit K, M, G
// (powers of 1024; also "KiB", "KB", ...; any case): "8M", "512MiB",
// "4096". On failure *out is unchanged and the error names the text.
Status ParseSize(std::string_view text, uint64_t* out);

}  // namespace util

#endif  // UTIL_STRCONV_H_
