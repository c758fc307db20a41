#include "pkg/driver/strip_secrets.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <utility>
#include <vector>

#include "proto/csi/v1/csi.pb.h"

namespace driver {

namespace {

using google::protobuf::FieldDescriptor;
using google::protobuf::Message;
using google::protobuf::Reflection;

// Already carries its JSON quotes, so it is appended as it is and not through AppendJSONString.
constexpr std::string_view kStripped = "\"***stripped***\"";

// Length of the valid UTF-8 sequence at the start of `s`, or 0.
size_t UTF8SequenceLength(std::string_view s) {
  // Plain char may be signed, and bytes from 0x80 up would then compare as negative numbers.
  auto byte = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  // The bounds check makes a sequence cut off by the end of the text count as invalid. The lead
  // byte is read without such a check, so `s` must not be empty.
  auto continuation = [&](size_t i) { return i < s.size() && (byte(i) & 0xC0) == 0x80; };
  unsigned char lead = byte(0);
  if (lead < 0x80) return 1;
  // 0xC0 and 0xC1 are left out because they could only start overlong forms of ASCII characters.
  if (lead >= 0xC2 && lead <= 0xDF) return continuation(1) ? 2 : 0;
  if (lead >= 0xE0 && lead <= 0xEF) {
    if (!continuation(1) || !continuation(2)) return 0;
    if (lead == 0xE0 && byte(1) < 0xA0) return 0;   // overlong
    if (lead == 0xED && byte(1) >= 0xA0) return 0;  // surrogate
    return 3;
  }
  if (lead >= 0xF0 && lead <= 0xF4) {
    if (!continuation(1) || !continuation(2) || !continuation(3)) return 0;
    if (lead == 0xF0 && byte(1) < 0x90) return 0;   // overlong
    if (lead == 0xF4 && byte(1) >= 0x90) return 0;  // beyond U+10FFFF
    return 4;
  }
  return 0;
}

// A JSON string with the escapes of Go's encoding/json: HTML-sensitive
// characters and the line separators escaped, invalid UTF-8 as U+FFFD.
void AppendJSONString(std::string* out, std::string_view s) {
  static const char kHex[] = "0123456789abcdef";
  out->push_back('"');
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out->append("\\\""); break;
        case '\\': out->append("\\\\"); break;
        case '\n': out->append("\\n"); break;
        case '\r': out->append("\\r"); break;
        case '\t': out->append("\\t"); break;
        default:
          if (c < 0x20 || c == '<' || c == '>' || c == '&') {
            out->append("\\u00");
            out->push_back(kHex[c >> 4]);
            out->push_back(kHex[c & 0xF]);
          } else {
            out->push_back(static_cast<char>(c));
          }
      }
      ++i;
      continue;
    }
    size_t n = UTF8SequenceLength(s.substr(i));
    if (n == 0) {
      out->append("\\ufffd");
      ++i;
      continue;
    }
    std::string_view seq = s.substr(i, n);
    if (seq == "\xE2\x80\xA8" || seq == "\xE2\x80\xA9") {
      out->append(seq == "\xE2\x80\xA8" ? "\\u2028" : "\\u2029");
    } else {
      out->append(seq);
    }
    i += n;
  }
  out->push_back('"');
}

template <typename T>
void AppendNumber(std::string* out, T value) {
  // JSON has no number for NaN or the infinities, so they are written as quoted strings.
  if constexpr (std::is_floating_point_v<T>) {
    if (!std::isfinite(value)) {
      AppendJSONString(out, std::isnan(value) ? "NaN" : (value > 0 ? "Infinity" : "-Infinity"));
      return;
    }
  }
  // to_chars ignores the locale and writes the shortest text that reads back as the same value. A
  // 64-bit integer needs at most 20 characters and a double about 24, so the buffer cannot run out
  // and the result's error code is not consulted.
  char buf[64];
  auto result = std::to_chars(buf, buf + sizeof buf, value);
  out->append(buf, result.ptr);
}

// "access_type" -> "AccessType", "rpc" -> "Rpc": the names a oneof group and
// its members have in the rendering.
std::string UpperCamel(std::string_view name) {
  std::string out;
  bool upper = true;
  for (char c : name) {
    if (c == '_') {
      upper = true;
      continue;
    }
    // toupper is undefined for negative values other than EOF, hence the cast to unsigned char.
    out.push_back(upper ? static_cast<char>(std::toupper(static_cast<unsigned char>(c))) : c);
    upper = false;
  }
  return out;
}

// A field without the option yields the extension's default, false, and is rendered in clear.
bool IsSecret(const FieldDescriptor* field) {
  return field->options().GetExtension(csi::v1::csi_secret);
}

// Declared early because AppendValue and AppendMessage call each other; the recursion goes as deep
// as the message is nested.
void AppendMessage(std::string* out, const Message& message);

// One value of `field`: the singular value when index < 0, else element
// `index` of the repeated field.
void AppendValue(std::string* out, const Message& message, const FieldDescriptor* field, int index) {
  const Reflection* r = message.GetReflection();
  bool repeated = index >= 0;
  switch (field->cpp_type()) {
    case FieldDescriptor::CPPTYPE_INT32:
      AppendNumber(out, repeated ? r->GetRepeatedInt32(message, field, index) : r->GetInt32(message, field));
      break;
    case FieldDescriptor::CPPTYPE_INT64:
      AppendNumber(out, repeated ? r->GetRepeatedInt64(message, field, index) : r->GetInt64(message, field));
      break;
    case FieldDescriptor::CPPTYPE_UINT32:
      AppendNumber(out, repeated ? r->GetRepeatedUInt32(message, field, index) : r->GetUInt32(message, field));
      break;
    case FieldDescriptor::CPPTYPE_UINT64:
      AppendNumber(out, repeated ? r->GetRepeatedUInt64(message, field, index) : r->GetUInt64(message, field));
      break;
    case FieldDescriptor::CPPTYPE_DOUBLE:
      AppendNumber(out, repeated ? r->GetRepeatedDouble(message, field, index) : r->GetDouble(message, field));
      break;
    case FieldDescriptor::CPPTYPE_FLOAT:
      AppendNumber(out, repeated ? r->GetRepeatedFloat(message, field, index) : r->GetFloat(message, field));
      break;
    case FieldDescriptor::CPPTYPE_BOOL:
      out->append((repeated ? r->GetRepeatedBool(message, field, index) : r->GetBool(message, field)) ? "true"
                                                                                                     : "false");
      break;
    case FieldDescriptor::CPPTYPE_ENUM:
      // Reads the number and not the value descriptor, so a value the enum does not define, such
      // as 99, is rendered like any other.
      AppendNumber(out, repeated ? r->GetRepeatedEnumValue(message, field, index) : r->GetEnumValue(message, field));
      break;
    case FieldDescriptor::CPPTYPE_STRING: {
      // The returned reference may point into scratch, so scratch has to live until the text is
      // appended.
      std::string scratch;
      const std::string& text = repeated ? r->GetRepeatedStringReference(message, field, index, &scratch)
                                         : r->GetStringReference(message, field, &scratch);
      AppendJSONString(out, text);
      break;
    }
    case FieldDescriptor::CPPTYPE_MESSAGE:
      AppendMessage(out, repeated ? r->GetRepeatedMessage(message, field, index) : r->GetMessage(message, field));
      break;
  }
}

// A map field as a JSON object with its keys as texts, sorted by the keys'
// own bytes (not by their escaped form, which orders "a\"" after "a#").
void AppendMap(std::string* out, const Message& message, const FieldDescriptor* field) {
  const Reflection* r = message.GetReflection();
  const FieldDescriptor* key_field = field->message_type()->map_key();
  const FieldDescriptor* value_field = field->message_type()->map_value();
  std::vector<std::pair<std::string, std::string>> entries;
  // Reflection presents a map as a repeated field of entry messages, each with a key and a value
  // field.
  for (int i = 0, n = r->FieldSize(message, field); i < n; ++i) {
    const Message& entry = r->GetRepeatedMessage(message, field, i);
    std::string key;
    // String keys stay raw here and are escaped only when written, after the sort. Other key types
    // become text first, so the integer keys 9 and 10 come out as "10", "9".
    if (key_field->cpp_type() == FieldDescriptor::CPPTYPE_STRING) {
      key = entry.GetReflection()->GetString(entry, key_field);
    } else {
      AppendValue(&key, entry, key_field, -1);
    }
    std::string value;
    AppendValue(&value, entry, value_field, -1);
    entries.emplace_back(std::move(key), std::move(value));
  }
  // Pairs compare by key first, and std::string compares bytes as unsigned: a" (0x22), a# (0x23),
  // a& (0x26), a' (0x27).
  std::sort(entries.begin(), entries.end());
  out->push_back('{');
  for (size_t i = 0; i < entries.size(); ++i) {
    if (i > 0) out->push_back(',');
    AppendJSONString(out, entries[i].first);
    out->push_back(':');
    out->append(entries[i].second);
  }
  out->push_back('}');
}

void AppendField(std::string* out, const Message& message, const FieldDescriptor* field) {
  // Tested before the map and list cases, so a secret map or list collapses into one marker that
  // gives away neither its keys nor its length.
  if (IsSecret(field)) {
    out->append(kStripped);
  } else if (field->is_map()) {
    AppendMap(out, message, field);
  } else if (field->is_repeated()) {
    out->push_back('[');
    for (int i = 0, n = message.GetReflection()->FieldSize(message, field); i < n; ++i) {
      if (i > 0) out->push_back(',');
      AppendValue(out, message, field, i);
    }
    out->push_back(']');
  } else {
    AppendValue(out, message, field, -1);
  }
}

void AppendMessage(std::string* out, const Message& message) {
  // ListFields yields exactly the members that are set: present messages,
  // non-empty lists and maps, non-zero scalars.
  std::vector<const FieldDescriptor*> fields;
  message.GetReflection()->ListFields(message, &fields);
  std::vector<std::pair<std::string, std::string>> members;
  members.reserve(fields.size());
  for (const FieldDescriptor* field : fields) {
    std::string value;
    AppendField(&value, message, field);
    // The real_ variant skips the synthetic oneof that protobuf creates for a proto3 `optional`
    // field, so such a field keeps its plain name.
    if (const auto* oneof = field->real_containing_oneof()) {
      std::string wrapped;
      AppendJSONString(&wrapped, UpperCamel(field->name()));
      wrapped.push_back(':');
      // A set `mount` in `access_type` becomes "AccessType":{"Mount":...}. At most one member of a
      // oneof is set, so the group name occurs once per message.
      members.emplace_back(UpperCamel(oneof->name()), "{" + wrapped + value + "}");
    } else {
      members.emplace_back(field->name(), std::move(value));
    }
  }
  // Sorts by the final names, in which capitals precede lower case: "AccessType" comes before
  // "access_mode".
  std::sort(members.begin(), members.end());
  out->push_back('{');
  for (size_t i = 0; i < members.size(); ++i) {
    if (i > 0) out->push_back(',');
    AppendJSONString(out, members[i].first);
    out->push_back(':');
    out->append(members[i].second);
  }
  out->push_back('}');
}

}  // namespace

// A message with nothing set gives "{}".
std::string StripSecretsJSON(const Message& message) {
  std::string out;
  AppendMessage(&out, message);
  return out;
}

void FormatValue(std::string* out, const StripSecrets& value, bool) {
  AppendMessage(out, value.message);
}

}  // namespace driver
