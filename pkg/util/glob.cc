#include "pkg/util/glob.h"

namespace util {
namespace {

// The pattern is cut into chunks, each a run of leading stars and the
// non-star text after them; every chunk is matched at the leftmost place
// that lets the rest match, as filepath.Match does.
struct Chunk {
  bool star;
  std::string_view text;
};

Chunk NextChunk(std::string_view* pattern) {
  Chunk chunk{false, {}};
  while (!pattern->empty() && pattern->front() == '*') {
    pattern->remove_prefix(1);
    chunk.star = true;
  }
  bool in_class = false;
  size_t i = 0;
  for (; i < pattern->size(); ++i) {
    char c = (*pattern)[i];
    if (c == '\\') {
      if (i + 1 < pattern->size()) ++i;
    } else if (c == '[') {
      in_class = true;
    } else if (c == ']') {
      in_class = false;
    } else if (c == '*' && !in_class) {
      break;
    }
  }
  chunk.text = pattern->substr(0, i);
  pattern->remove_prefix(i);
  return chunk;
}

enum class ChunkResult { kMatch, kNoMatch, kBadPattern };

// One byte of a class, unescaped; false when the class is malformed there.
bool ClassByte(std::string_view* chunk, unsigned char* out) {
  if (chunk->empty() || chunk->front() == '-' || chunk->front() == ']') return false;
  if (chunk->front() == '\\') {
    chunk->remove_prefix(1);
    if (chunk->empty()) return false;
  }
  *out = static_cast<unsigned char>(chunk->front());
  chunk->remove_prefix(1);
  return !chunk->empty();  // a class must still be closed
}

// Matches `chunk` (no stars) against the start of `s`; on a match *rest is
// what follows. After a mismatch the chunk is still read to the end so that
// a malformed pattern is reported whatever the name.
ChunkResult MatchChunk(std::string_view chunk, std::string_view s, std::string_view* rest) {
  bool failed = false;
  while (!chunk.empty()) {
    if (!failed && s.empty()) failed = true;
    char c = chunk.front();
    if (c == '[') {
      unsigned char b = failed ? 0 : static_cast<unsigned char>(s.front());
      if (!failed) s.remove_prefix(1);
      chunk.remove_prefix(1);
      bool negated = false;
      if (!chunk.empty() && chunk.front() == '^') {
        negated = true;
        chunk.remove_prefix(1);
      }
      bool in_class = false;
      for (int ranges = 0;; ++ranges) {
        if (!chunk.empty() && chunk.front() == ']' && ranges > 0) {
          chunk.remove_prefix(1);
          break;
        }
        unsigned char lo, hi;
        if (!ClassByte(&chunk, &lo)) return ChunkResult::kBadPattern;
        hi = lo;
        if (chunk.front() == '-') {
          chunk.remove_prefix(1);
          if (!ClassByte(&chunk, &hi)) return ChunkResult::kBadPattern;
        }
        if (lo <= b && b <= hi) in_class = true;
      }
      if (in_class == negated) failed = true;
      continue;
    }
    if (c == '?') {
      if (!failed) {
        if (s.front() == '/') failed = true;
        s.remove_prefix(1);
      }
      chunk.remove_prefix(1);
      continue;
    }
    if (c == '\\') {
      chunk.remove_prefix(1);
      if (chunk.empty()) return ChunkResult::kBadPattern;
    }
    if (!failed) {
      if (chunk.front() != s.front()) failed = true;
      s.remove_prefix(1);
    }
    chunk.remove_prefix(1);
  }
  if (failed) return ChunkResult::kNoMatch;
  *rest = s;
  return ChunkResult::kMatch;
}

Status BadPattern() { return Status::Error("syntax error in pattern"); }

// Reads the rest of the pattern only to find malformed chunks.
Status CheckRest(std::string_view pattern) {
  while (!pattern.empty()) {
    Chunk chunk = NextChunk(&pattern);
    std::string_view unused;
    if (MatchChunk(chunk.text, "", &unused) == ChunkResult::kBadPattern) return BadPattern();
  }
  return Status::OK();
}

}  // namespace

Status GlobMatch(std::string_view pattern, std::string_view name, bool* matched) {
  *matched = false;
  while (!pattern.empty()) {
    Chunk chunk = NextChunk(&pattern);
    if (chunk.star && chunk.text.empty()) {
      // A trailing star takes the rest of the name unless it has a '/'.
      *matched = name.find('/') == std::string_view::npos;
      return Status::OK();
    }
    std::string_view rest;
    ChunkResult result = MatchChunk(chunk.text, name, &rest);
    // The last chunk must use up the name.
    if (result == ChunkResult::kMatch && (rest.empty() || !pattern.empty())) {
      name = rest;
      continue;
    }
    if (result == ChunkResult::kBadPattern) return BadPattern();
    bool found = false;
    if (chunk.star) {
      // Let the star take more bytes, but never a '/'.
      for (size_t i = 0; i < name.size() && name[i] != '/' && !found; ++i) {
        result = MatchChunk(chunk.text, name.substr(i + 1), &rest);
        if (result == ChunkResult::kBadPattern) return BadPattern();
        if (result == ChunkResult::kMatch && (!pattern.empty() || rest.empty())) found = true;
      }
    }
    if (!found) return CheckRest(pattern);
    name = rest;
  }
  *matched = name.empty();
  return Status::OK();
}

bool IsGlobPattern(std::string_view pattern) {
  return pattern.find_first_of("\\*?[]") != std::string_view::npos;
}

}  // namespace util
