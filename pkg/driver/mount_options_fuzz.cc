// Fuzzes the options grammar and the capacity parse against independent
// references: the grammar's regular expressions run by std::regex (a
// backtracking, leftmost-first engine), and strtoll for the capacity. The
// patterns are the grammar's with two spellings changed: white space is
// listed, since std::regex's \s would also match vertical tab, and the
// inner runs "[^...]+" are written as single characters, which matches the
// same texts without the nested repetition that makes backtracking
// exponential.
#undef NDEBUG  // the invariants below are the point of the target
#include <cassert>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <regex>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/driver/volume_context.h"

namespace {

std::string UnquoteWithRegex(const std::string& token) {
  static const std::regex quoted(R"("([^"\\]|\\")*")");
  static const std::regex escape(R"(\\([\s\S]))");
  std::string out;
  auto last = token.cbegin();
  for (std::sregex_iterator it(token.begin(), token.end(), quoted), end; it != end; ++it) {
    out.append(last, (*it)[0].first);
    std::string content((*it)[0].first + 1, (*it)[0].second - 1);
    out += std::regex_replace(content, escape, "$1");
    last = (*it)[0].second;
  }
  out.append(last, token.cend());
  return out;
}

std::vector<std::string> SplitWithRegex(const std::string& options) {
  static const std::regex token(R"(([^\t\n\f\r "]|"([^"\\]|\\")*")+)");
  std::vector<std::string> tokens;
  for (std::sregex_iterator it(options.begin(), options.end(), token), end; it != end; ++it) {
    tokens.push_back(UnquoteWithRegex(it->str()));
  }
  return tokens;
}

int64_t ParseWithStrtoll(const std::string& text) {
  static const std::regex number(R"([+-]?[0-9]+)");
  if (!std::regex_match(text, number)) return 0;
  errno = 0;
  return std::strtoll(text.c_str(), nullptr, 10);  // clamps on overflow
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // std::regex recurses per character; keep its inputs short.
  if (size > 256) return 0;
  std::string input(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> got = driver::SplitMountOptions(input);
  assert(got == SplitWithRegex(input));
  assert(driver::ParseCapacity(input) == ParseWithStrtoll(input));
  return 0;
}
