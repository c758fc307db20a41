// The in-memory store answers listings as an S3 store does, since the file
// system's tests rely on it for paging and grouping.
#include "pkg/quillfs/memory_store.h"

#include <gtest/gtest.h>

namespace quillfs {
namespace {

// A page's keys, then its common prefixes in brackets.
std::string Shown(const ListPage& page) {
  std::string out;
  for (const ObjectAttr& object : page.objects) out += object.key + " ";
  for (const std::string& common : page.common_prefixes) out += "[" + common + "] ";
  return out;
}

// Every entry of a listing, page by page: on each page its keys, then its
// common prefixes in brackets; a "|" between pages.
std::string ListAll(MemoryStore& store, const std::string& prefix, const std::string& delimiter,
                    int max_keys) {
  std::string out;
  std::string token;
  do {
    ListPage page;
    EXPECT_TRUE(store.List(prefix, delimiter, token, "", max_keys, &page).ok());
    if (!out.empty()) out += "|";
    out += Shown(page);
    token = page.next_token;
  } while (!token.empty());
  return out;
}

TEST(MemoryStoreTest, ListingsGroupAndPageAsS3Does) {
  MemoryStore store;
  for (const char* key : {"p/", "p/a", "p/b/1", "p/b/2", "p/c", "p/d/x/y", "q"}) {
    store.SetObject(key, "");
  }
  struct Case {
    const char* prefix;
    const char* delimiter;
    int max_keys;
    const char* want;
  } cases[] = {
      {"p/", "/", 1000, "p/ p/a p/c [p/b/] [p/d/] "},
      {"p/", "/", 2, "p/ p/a |p/c [p/b/] |[p/d/] "},
      {"p/", "", 3, "p/ p/a p/b/1 |p/b/2 p/c p/d/x/y "},
      {"p/b", "/", 1000, "[p/b/] "},
      {"r", "/", 1000, ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ListAll(store, c.prefix, c.delimiter, c.max_keys), c.want)
        << c.prefix << " " << c.delimiter << " " << c.max_keys;
  }
  // Without a token, from the first key after `start_after`, within the prefix.
  struct From {
    const char* start_after;
    const char* want;
  } froms[] = {{"p/a", "p/c [p/b/] [p/d/] "}, {"o", "p/ p/a p/c [p/b/] [p/d/] "}, {"p/z", ""}};
  for (const From& f : froms) {
    ListPage page;
    ASSERT_TRUE(store.List("p/", "/", "", f.start_after, 1000, &page).ok());
    EXPECT_EQ(Shown(page), f.want) << f.start_after;
  }
}

TEST(MemoryStoreTest, HookFailsRequestsWithoutChanges) {
  MemoryStore store;
  store.SetHook([](MemoryStore::Op op, const std::string&) {
    return op == MemoryStore::Op::kPut ? util::Status::Error("refused") : util::Status::OK();
  });
  EXPECT_FALSE(store.Put("k", "v", {}, nullptr).ok());
  std::string body;
  EXPECT_FALSE(store.GetObject("k", &body));
  EXPECT_EQ(store.requests(MemoryStore::Op::kPut), 1);
  ObjectAttr attr;
  EXPECT_EQ(store.Head("k", &attr).code(), util::Code::kNotFound);
}

}  // namespace
}  // namespace quillfs
