/*
 * Expands a format string over type-erased arguments. FormatArgs scans the text, builds a Spec for
 * each verb and calls the next argument's function pointer, which for strings and numbers leads to
 * the formatters here; these finish in Pad, or in AppendQuoted for %q strings. Mistakes such as a
 * missing argument are written into the output instead of being reported as failures.
 */
#include "pkg/util/format.h"

#include <charconv>
#include <cstdio>

namespace util {

void AppendQuoted(std::string* out, std::string_view s) {
  static const char kHex[] = "0123456789abcdef";
  out->push_back('"');
  for (size_t i = 0; i < s.size(); ++i) {
    // Where char is signed, bytes of 0x80 and above would be negative and pass for control
    // characters below.
    unsigned char c = static_cast<unsigned char>(s[i]);
    switch (c) {
      // The continue belongs to the for loop, so a byte escaped here skips the code after the
      // switch.
      case '"': out->append("\\\""); continue;
      case '\\': out->append("\\\\"); continue;
      case '\a': out->append("\\a"); continue;
      case '\b': out->append("\\b"); continue;
      case '\f': out->append("\\f"); continue;
      case '\n': out->append("\\n"); continue;
      case '\r': out->append("\\r"); continue;
      case '\t': out->append("\\t"); continue;
      case '\v': out->append("\\v"); continue;
      default: break;
    }
    if (c < 0x20 || c == 0x7f) {
      out->append("\\x");
      out->push_back(kHex[c >> 4]);
      out->push_back(kHex[c & 15]);
    } else {
      // Bytes of 0x80 and above are kept: the texts are UTF-8.
      out->push_back(static_cast<char>(c));
    }
  }
  out->push_back('"');
}

std::string Excerpt(std::string_view text, size_t limit) {
  if (text.size() <= limit) return std::string(text);
  // The first byte to be dropped; text[cut] is in range because the text is longer than limit.
  size_t cut = limit;
  // Back up over continuation bytes so that no sequence is split.
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return Sprintf("%s... (%d bytes)", text.substr(0, cut), text.size());
}

namespace format_internal {
namespace {

void Pad(std::string* out, std::string_view digits, const Spec& spec) {
  int pad = spec.width - static_cast<int>(digits.size());
  if (pad > 0) {
    // The sign goes before the zeros: -7 under %04d has a pad of 2 and becomes "-007".
    if (spec.zero && !digits.empty() && digits[0] == '-') {
      out->push_back('-');
      out->append(static_cast<size_t>(pad), '0');
      out->append(digits.substr(1));
      return;
    }
    out->append(static_cast<size_t>(pad), spec.zero ? '0' : ' ');
  }
  out->append(digits);
}

}  // namespace

void FormatString(std::string* out, std::string_view s, const Spec& spec) {
  if (spec.verb == 'q') {
    AppendQuoted(out, s);
  } else {
    // Zero padding is switched off for text, which is filled with spaces; %q above ignores the
    // width.
    Pad(out, s, Spec{spec.verb, spec.sharp, false, spec.width});
  }
}

void FormatSigned(std::string* out, long long v, const Spec& spec) {
  // Ample for 64 bits in either base, so to_chars cannot fail; it writes no terminator, hence the
  // length taken from res.ptr.
  char buf[32];
  auto res = std::to_chars(buf, buf + sizeof buf, v, spec.verb == 'x' ? 16 : 10);
  Pad(out, std::string_view(buf, static_cast<size_t>(res.ptr - buf)), spec);
}

void FormatUnsigned(std::string* out, unsigned long long v, const Spec& spec) {
  char buf[32];
  auto res = std::to_chars(buf, buf + sizeof buf, v, spec.verb == 'x' ? 16 : 10);
  Pad(out, std::string_view(buf, static_cast<size_t>(res.ptr - buf)), spec);
}

void FormatDouble(std::string* out, double v, const Spec& spec) {
  char buf[64];
  // Without a precision, to_chars gives the shortest text that reads back as the same double.
  auto res = std::to_chars(buf, buf + sizeof buf, v);
  Pad(out, std::string_view(buf, static_cast<size_t>(res.ptr - buf)), spec);
}

std::string FormatArgs(std::string_view format, const Arg* args, size_t count) {
  std::string out;
  out.reserve(format.size() + 16 * count);
  size_t next = 0;
  for (size_t i = 0; i < format.size(); ++i) {
    char c = format[i];
    if (c != '%') {
      out.push_back(c);
      continue;
    }
    if (i + 1 >= format.size()) {
      out.append("%!(NOVERB)");
      break;
    }
    Spec spec;
    ++i;
    // A 0 is a flag only before the width's first other digit: %04d sets zero, then width 4, while
    // %10d leaves this loop at the 1 and gets width 10.
    for (; i < format.size(); ++i) {
      if (format[i] == '#') {
        spec.sharp = true;
      } else if (format[i] == '0' && spec.width == 0) {
        spec.zero = true;
      } else {
        break;
      }
    }
    while (i < format.size() && format[i] >= '0' && format[i] <= '9') {
      spec.width = spec.width * 10 + (format[i] - '0');
      ++i;
    }
    if (i >= format.size()) {
      out.append("%!(NOVERB)");
      break;
    }
    spec.verb = format[i];
    // Tested before the argument count, since %% uses up no argument.
    if (spec.verb == '%') {
      out.push_back('%');
      continue;
    }
    if (next >= count) {
      out.append("%!");
      out.push_back(spec.verb);
      out.append("(MISSING)");
      continue;
    }
    const Arg& arg = args[next++];
    arg.format(&out, arg.value, spec);
  }
  if (next < count) {
    out.append("%!(EXTRA ");
    for (size_t i = next; i < count; ++i) {
      if (i > next) out.append(", ");
      args[i].format(&out, args[i].value, Spec{});
    }
    out.push_back(')');
  }
  return out;
}

}  // namespace format_internal
}  // namespace util
