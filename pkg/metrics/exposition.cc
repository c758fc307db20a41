#include "pkg/metrics/exposition.h"

#include <cmath>
#include <cstdlib>

#include "pkg/util/format.h"

namespace metrics {
namespace {

bool NameChar(char c, bool first, bool label) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_') return true;
  if (c == ':' && !label) return true;
  return !first && c >= '0' && c <= '9';
}

// Reads a name at the front of `*text`.
std::string_view TakeName(std::string_view* text, bool label) {
  size_t n = 0;
  while (n < text->size() && NameChar((*text)[n], n == 0, label)) ++n;
  std::string_view name = text->substr(0, n);
  text->remove_prefix(n);
  return name;
}

void SkipBlanks(std::string_view* text) {
  while (!text->empty() && (text->front() == ' ' || text->front() == '\t')) text->remove_prefix(1);
}

// A quoted label value with the escapes \\ \" \n.
bool TakeQuoted(std::string_view* text, std::string* out) {
  if (text->empty() || text->front() != '"') return false;
  text->remove_prefix(1);
  while (!text->empty()) {
    char c = text->front();
    text->remove_prefix(1);
    if (c == '"') return true;
    if (c != '\\') {
      *out += c;
      continue;
    }
    if (text->empty()) return false;
    char escaped = text->front();
    text->remove_prefix(1);
    if (escaped == 'n') {
      *out += '\n';
    } else if (escaped == '\\' || escaped == '"') {
      *out += escaped;
    } else {
      return false;
    }
  }
  return false;
}

bool TakeLabels(std::string_view* text, Sample* sample) {
  text->remove_prefix(1);  // '{'
  while (true) {
    SkipBlanks(text);
    if (!text->empty() && text->front() == '}') {
      text->remove_prefix(1);
      return true;
    }
    std::string_view label = TakeName(text, true);
    if (label.empty()) return false;
    SkipBlanks(text);
    if (text->empty() || text->front() != '=') return false;
    text->remove_prefix(1);
    SkipBlanks(text);
    std::string value;
    if (!TakeQuoted(text, &value)) return false;
    for (const std::string& known : sample->label_names) {
      if (known == label) return false;
    }
    sample->label_names.emplace_back(label);
    sample->label_values.push_back(std::move(value));
    SkipBlanks(text);
    if (!text->empty() && text->front() == ',') {
      text->remove_prefix(1);
    } else if (text->empty() || text->front() != '}') {
      return false;
    }
  }
}

bool ParseValue(std::string_view text, double* value) {
  if (text == "+Inf" || text == "Inf") {
    *value = INFINITY;
  } else if (text == "-Inf") {
    *value = -INFINITY;
  } else if (text == "NaN") {
    *value = NAN;
  } else {
    if (text.empty() || text.size() > 64) return false;
    std::string copy(text);
    char* end = nullptr;
    *value = std::strtod(copy.c_str(), &end);
    if (end != copy.c_str() + copy.size() || std::isnan(*value) || std::isinf(*value)) {
      return false;
    }
  }
  return true;
}

bool ParseSample(std::string_view line, Sample* sample) {
  std::string_view name = TakeName(&line, false);
  if (name.empty()) return false;
  sample->name = name;
  std::string_view after_name = line;
  SkipBlanks(&after_name);
  if (!after_name.empty() && after_name.front() == '{') {
    line = after_name;
    if (!TakeLabels(&line, sample)) return false;
  }
  if (line.empty() || (line.front() != ' ' && line.front() != '\t')) return false;
  SkipBlanks(&line);
  size_t end = line.find_first_of(" \t");
  std::string_view value = line.substr(0, end);
  if (!ParseValue(value, &sample->value)) return false;
  if (end == std::string_view::npos) return true;
  line.remove_prefix(end);
  SkipBlanks(&line);
  // A timestamp in milliseconds, dropped.
  if (line.starts_with('-')) line.remove_prefix(1);
  if (line.empty()) return true;
  for (char c : line) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

bool KnownType(std::string_view type) {
  return type == "counter" || type == "gauge" || type == "histogram" || type == "summary" ||
         type == "untyped";
}

// Whether a sample named `name` belongs to `family`.
bool BelongsTo(std::string_view name, const ParsedFamily& family) {
  if (name == family.name) return true;
  if (family.type != "histogram" && family.type != "summary") return false;
  if (!name.starts_with(family.name)) return false;
  std::string_view suffix = name.substr(family.name.size());
  return suffix == "_sum" || suffix == "_count" || (family.type == "histogram" && suffix == "_bucket");
}

// A "# HELP name text" or "# TYPE name type" line; other comments are
// left alone.
bool ParseComment(std::string_view line, std::vector<ParsedFamily>* out) {
  line.remove_prefix(1);
  SkipBlanks(&line);
  bool help = line.starts_with("HELP ") || line.starts_with("HELP\t");
  bool type = line.starts_with("TYPE ") || line.starts_with("TYPE\t");
  if (!help && !type) return true;
  line.remove_prefix(4);
  SkipBlanks(&line);
  std::string_view name = TakeName(&line, false);
  if (name.empty() || (!line.empty() && line.front() != ' ' && line.front() != '\t')) return false;
  SkipBlanks(&line);
  if (out->empty() || out->back().name != name) {
    for (const ParsedFamily& family : *out) {
      if (family.name == name) return false;  // a family comes in one piece
    }
    out->push_back(ParsedFamily{std::string(name), "", "", {}});
  }
  ParsedFamily& family = out->back();
  if (help) {
    // A carriage return would not survive the trip through a line.
    if (line.find('\r') != std::string_view::npos) return false;
    std::string text;
    for (size_t i = 0; i < line.size(); ++i) {
      if (line[i] == '\\' && i + 1 < line.size() && (line[i + 1] == '\\' || line[i + 1] == 'n')) {
        text += line[i + 1] == 'n' ? '\n' : '\\';
        ++i;
      } else {
        text += line[i];
      }
    }
    family.help = std::move(text);
    return true;
  }
  while (!line.empty() && (line.back() == ' ' || line.back() == '\t')) line.remove_suffix(1);
  if (!family.type.empty() || !family.samples.empty() || !KnownType(line)) return false;
  family.type = line;
  return true;
}

}  // namespace

util::Status ParseExposition(std::string_view text, std::vector<ParsedFamily>* out) {
  out->clear();
  int number = 0;
  while (!text.empty()) {
    size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    ++number;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    std::string_view trimmed = line;
    SkipBlanks(&trimmed);
    bool ok = true;
    if (trimmed.empty()) continue;
    if (trimmed.front() == '#') {
      ok = ParseComment(trimmed, out);
    } else {
      Sample sample;
      ok = ParseSample(trimmed, &sample) && !out->empty() && !out->back().type.empty() &&
           BelongsTo(sample.name, out->back());
      if (ok) out->back().samples.push_back(std::move(sample));
    }
    if (!ok) return util::Errorf("line %d does not parse: %q", number, util::Excerpt(line));
  }
  for (const ParsedFamily& family : *out) {
    if (family.type.empty()) return util::Errorf("family %s has no type", family.name);
  }
  return util::Status::OK();
}

void WriteFamily(const ParsedFamily& family, bool header, std::string* out) {
  if (header) AppendHeader(out, family.name, family.help, family.type);
  for (const Sample& sample : family.samples) {
    AppendSeriesName(out, sample.name, sample.label_names, sample.label_values);
    *out += ' ';
    AppendValue(out, sample.value);
    *out += '\n';
  }
}

}  // namespace metrics
