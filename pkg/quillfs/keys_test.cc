/*
 * Checks the mapping from paths to keys and the path helpers with small tables of literal cases,
 * most of them at the edges: the root, an empty prefix, and names that merely share leading text.
 */
#include "pkg/quillfs/keys.h"

#include <gtest/gtest.h>

namespace quillfs {
namespace {

TEST(KeyMap, KeysOfPaths) {
  struct Case {
    const char* prefix;
    const char* path;
    const char* file_key;
    const char* dir_prefix;
  };
  // A null file_key marks the root, which FileKey does not accept, so those rows check the
  // directory forms alone.
  const Case cases[] = {
      {"pvc-1", "", nullptr, "pvc-1/"},
      {"pvc-1", "a", "pvc-1/a", "pvc-1/a/"},
      {"pvc-1", "a/b c", "pvc-1/a/b c", "pvc-1/a/b c/"},
      {"x/y", "f", "x/y/f", "x/y/f/"},
      {"", "", nullptr, ""},
      {"", "a/b", "a/b", "a/b/"},
  };
  for (const Case& c : cases) {
    KeyMap keys(c.prefix);
    if (c.file_key != nullptr) {
      EXPECT_EQ(keys.FileKey(c.path), c.file_key);
    }
    EXPECT_EQ(keys.DirPrefix(c.path), c.dir_prefix);
    EXPECT_EQ(keys.DirMarker(c.path), c.dir_prefix);
  }
}

TEST(Paths, JoinParentBase) {
  EXPECT_EQ(JoinPath("", "a"), "a");
  EXPECT_EQ(JoinPath("a/b", "c"), "a/b/c");
  EXPECT_EQ(ParentPath("a/b/c"), "a/b");
  EXPECT_EQ(ParentPath("c"), "");
  EXPECT_EQ(BaseName("a/b/c"), "c");
  EXPECT_EQ(BaseName("c"), "c");
}

TEST(Paths, IsBelow) {
  // "ab/c" against "a" and "a/bc" against "a/b" share text but not a whole path component, so they
  // must be false.
  const std::tuple<const char*, const char*, bool> cases[] = {
      {"a/b", "a", true},   {"a", "a", false},  {"ab/c", "a", false}, {"a", "", true},
      {"", "", false},      {"a/b/c", "a/b", true}, {"a/bc", "a/b", false},
  };
  for (const auto& [path, dir, below] : cases) {
    EXPECT_EQ(IsBelow(path, dir), below) << path << " below " << dir;
  }
}

TEST(Paths, ValidNames) {
  for (const char* good : {"a", "a b", ".hidden", "..x", "\xc3\xa9"}) {
    EXPECT_TRUE(IsValidName(good)) << good;
  }
  // The explicit length 3 keeps the NUL inside the view; built from a plain C string it would end
  // after "a".
  for (std::string_view bad : {std::string_view(""), std::string_view("."), std::string_view(".."),
                               std::string_view("a/b"), std::string_view("a\0b", 3)}) {
    EXPECT_FALSE(IsValidName(bad)) << bad;
  }
}

}  // namespace
}  // namespace quillfs
