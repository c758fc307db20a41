#include "pkg/quillfs/content_types.h"

#include <fcntl.h>
#include <unistd.h>

#include <cctype>

#include "pkg/util/proc.h"

namespace quillfs {
namespace {

constexpr char kDefaultType[] = "application/octet-stream";

// For hosts without /etc/mime.types: what web sites serve most.
constexpr char kBuiltInTable[] =
    "text/html html htm\n"
    "text/css css\n"
    "text/javascript js mjs\n"
    "text/plain txt\n"
    "text/csv csv\n"
    "text/markdown md\n"
    "application/json json\n"
    "application/xml xml\n"
    "application/pdf pdf\n"
    "application/zip zip\n"
    "application/gzip gz\n"
    "application/x-tar tar\n"
    "application/wasm wasm\n"
    "image/png png\n"
    "image/jpeg jpg jpeg\n"
    "image/gif gif\n"
    "image/svg+xml svg\n"
    "image/webp webp\n"
    "image/vnd.microsoft.icon ico\n"
    "audio/mpeg mp3\n"
    "video/mp4 mp4\n"
    "font/woff woff\n"
    "font/woff2 woff2\n";

std::string Lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool Blank(char c) { return c == ' ' || c == '\t' || c == '\r'; }

}  // namespace

ContentTypes ContentTypes::Parse(std::string_view table) {
  ContentTypes types;
  while (!table.empty()) {
    size_t end = table.find('\n');
    std::string_view line = table.substr(0, end);
    table = end == std::string_view::npos ? std::string_view() : table.substr(end + 1);
    line = line.substr(0, line.find('#'));
    std::string type;
    while (!line.empty()) {
      while (!line.empty() && Blank(line.front())) line.remove_prefix(1);
      size_t word_end = 0;
      while (word_end < line.size() && !Blank(line[word_end])) ++word_end;
      std::string_view word = line.substr(0, word_end);
      line.remove_prefix(word_end);
      if (word.empty()) break;
      if (type.empty()) {
        // A type has a "/" in it; a line that starts otherwise is no entry.
        if (word.find('/') == std::string_view::npos) break;
        type = std::string(word);
      } else {
        types.by_extension_[Lower(word)] = type;
      }
    }
  }
  return types;
}

const ContentTypes& ContentTypes::System() {
  static const ContentTypes* system = [] {
    std::string table;
    int fd = open("/etc/mime.types", O_RDONLY | O_CLOEXEC);
    if (fd < 0 || !util::ReadToEnd(fd, "/etc/mime.types", &table).ok()) table = kBuiltInTable;
    if (fd >= 0) close(fd);
    return new ContentTypes(Parse(table));
  }();
  return *system;
}

std::string ContentTypes::For(std::string_view key) const {
  if (!key.empty() && key.back() == '/') return kDirectoryType;
  std::string_view name = key.substr(key.rfind('/') + 1);
  size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return kDefaultType;
  auto it = by_extension_.find(Lower(name.substr(dot + 1)));
  return it == by_extension_.end() ? kDefaultType : it->second;
}

}  // namespace quillfs
