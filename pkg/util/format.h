// Sprintf formats with Go's verbs, type-safely, so that message texts can be
// written exactly as the system prints them ("failed to create bucket %s: %v").
// Written by hand: no packaged library formats with Go's verbs.
//
// Verbs:
//   %v %s  the value's plain text: strings as they are, integers in decimal,
//          bools as true/false, a Status as its message, a sequence as
//          "[a b c]", a map as "map[k:v k2:v2]" (keys in sorted order)
//   %d     an integer in decimal (flags "0" and a width are honoured: %04d)
//   %x     an integer in lower-case hexadecimal
//   %q     a string in double quotes with Go escapes
//   %w     an error's text (the cause itself is attached with Status::Wrap)
//   %#v    like %v; types with a Go-style literal form provide it through
//          FormatValue (see below)
//   %%     a percent sign
// A missing argument prints "%!v(MISSING)", extra arguments are appended as
// "%!(EXTRA ...)", as Go does.
//
// Other types take part by providing, next to the type (found by ADL):
//   void FormatValue(std::string* out, const T& value, bool sharp);
#ifndef UTIL_FORMAT_H_
#define UTIL_FORMAT_H_

#include <concepts>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "pkg/util/status.h"

namespace util {

// Appends `s` in double quotes with Go's escapes (as strconv.Quote).
void AppendQuoted(std::string* out, std::string_view s);

// What a message may quote of outside input (a volume id, an options text,
// a tool's output): texts longer than `limit` bytes keep their start, cut
// before a UTF-8 sequence, and say how long they were:
// "abc... (1048576 bytes)". An error message must stay small enough for
// the gRPC status that carries it.
inline constexpr size_t kExcerptBytes = 256;
std::string Excerpt(std::string_view text, size_t limit = kExcerptBytes);

namespace format_internal {

struct Spec {
  char verb = 'v';
  bool sharp = false;
  bool zero = false;
  int width = 0;
};

using Formatter = void (*)(std::string* out, const void* value, const Spec& spec);

struct Arg {
  const void* value;
  Formatter format;
};

void FormatString(std::string* out, std::string_view s, const Spec& spec);
void FormatSigned(std::string* out, long long v, const Spec& spec);
void FormatUnsigned(std::string* out, unsigned long long v, const Spec& spec);
void FormatDouble(std::string* out, double v, const Spec& spec);

template <typename T>
void Format(std::string* out, const T& value, const Spec& spec);

template <typename T>
void Erased(std::string* out, const void* value, const Spec& spec) {
  Format(out, *static_cast<const T*>(value), spec);
}

template <typename T>
concept HasFormatValue = requires(std::string* out, const T& v) {
  FormatValue(out, v, false);
};

template <typename T>
concept Sequence = requires(const T& v) {
  v.begin();
  v.end();
  typename T::value_type;
} && !std::is_convertible_v<T, std::string_view>;

template <typename T>
concept MapLike = Sequence<T> && requires { typename T::key_type; typename T::mapped_type; };

template <typename T>
void Format(std::string* out, const T& value, const Spec& spec) {
  if constexpr (std::is_same_v<T, bool>) {
    out->append(value ? "true" : "false");
  } else if constexpr (std::is_enum_v<T>) {
    FormatSigned(out, static_cast<long long>(value), spec);
  } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
    FormatSigned(out, value, spec);
  } else if constexpr (std::is_integral_v<T>) {
    FormatUnsigned(out, value, spec);
  } else if constexpr (std::is_floating_point_v<T>) {
    FormatDouble(out, value, spec);
  } else if constexpr (std::is_same_v<T, Status>) {
    FormatString(out, value.message(), spec);
  } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    FormatString(out, std::string_view(value), spec);
  } else if constexpr (HasFormatValue<T>) {
    FormatValue(out, value, spec.sharp);
  } else if constexpr (MapLike<T>) {
    // Go prints maps with their keys in sorted order.
    std::map<typename T::key_type, typename T::mapped_type> sorted(value.begin(), value.end());
    out->append("map[");
    bool first = true;
    for (const auto& [k, v] : sorted) {
      if (!first) out->push_back(' ');
      first = false;
      Format(out, k, spec);
      out->push_back(':');
      Format(out, v, spec);
    }
    out->push_back(']');
  } else if constexpr (Sequence<T>) {
    out->push_back('[');
    bool first = true;
    for (const auto& element : value) {
      if (!first) out->push_back(' ');
      first = false;
      Format(out, element, spec);
    }
    out->push_back(']');
  } else {
    static_assert(sizeof(T) == 0, "type cannot be formatted; provide FormatValue");
  }
}

inline void ErasedCharArray(std::string* out, const void* value, const Spec& spec) {
  FormatString(out, static_cast<const char*>(value), spec);
}

template <typename T>
Arg MakeArg(const T& value) {
  if constexpr (std::is_array_v<T>) {
    // A string literal: the array itself is the text.
    return Arg{value, &ErasedCharArray};
  } else {
    return Arg{&value, &Erased<T>};
  }
}

template <typename T>
const Status* AsStatus(const T& value) {
  if constexpr (std::is_same_v<T, Status>) {
    return &value;
  } else {
    return nullptr;
  }
}

std::string FormatArgs(std::string_view format, const Arg* args, size_t count);

}  // namespace format_internal

template <typename... Args>
std::string Sprintf(std::string_view format, const Args&... args) {
  if constexpr (sizeof...(Args) == 0) {
    return format_internal::FormatArgs(format, nullptr, 0);
  } else {
    const format_internal::Arg erased[] = {format_internal::MakeArg(args)...};
    return format_internal::FormatArgs(format, erased, sizeof...(Args));
  }
}

// Errorf builds a plain error from a format; a Status argument formatted
// with %w becomes the cause of the new error.
template <typename... Args>
Status Errorf(std::string_view format, const Args&... args) {
  std::string text = Sprintf(format, args...);
  const Status* cause = nullptr;
  if (format.find("%w") != std::string_view::npos) {
    ((cause = cause != nullptr ? cause : format_internal::AsStatus(args)), ...);
  }
  if (cause != nullptr && !cause->ok()) return Status::Wrap(std::move(text), *cause);
  return Status::Error(std::move(text));
}

}  // namespace util

#endif  // UTIL_FORMAT_H_
