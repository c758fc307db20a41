#include "pkg/quillfs/metadata_cache.h"

#include <gtest/gtest.h>

namespace quillfs {
namespace {

using std::chrono::milliseconds;

// A cache on a clock that moves only when told to.
class MetadataCacheTest : public ::testing::Test {
 protected:
  // Attribute and missing-name entries live 1000 ms, listings 5000 ms. The lambda reads now_ at
  // each call, so Advance takes effect without touching the cache.
  MetadataCache cache_{milliseconds(1000), milliseconds(5000), [this] { return now_; }};
  Clock::time_point now_ = Clock::time_point() + std::chrono::hours(1000);

  void Advance(milliseconds by) { now_ += by; }
  static NameInfo File(uint64_t size) { return NameInfo{Kind::kFile, size, Clock::time_point()}; }
  static NameInfo Dir() { return NameInfo{Kind::kDir, 0, Clock::time_point()}; }
  // "?" unknown, "-" missing, "d" directory, "f<size>" file.
  std::string Show(const std::string& path) const {
    // No value means the cache cannot answer, which differs from a stored answer that the name is
    // missing.
    std::optional<NameInfo> info = cache_.Find(path);
    if (!info.has_value()) return "?";
    switch (info->kind) {
      case Kind::kMissing: return "-";
      case Kind::kDir: return "d";
      case Kind::kFile: return "f" + std::to_string(info->size);
    }
    return "";
  }
};

TEST_F(MetadataCacheTest, AttributesAndMissingNamesLiveForTheStatTtl) {
  cache_.PutAttributes("a", File(3));
  cache_.PutMissing("b");
  EXPECT_EQ(Show("a"), "f3");
  EXPECT_EQ(Show("b"), "-");
  EXPECT_EQ(Show("c"), "?");
  // The lifetime's end is exclusive: an entry still answers at 999 ms and is gone at exactly 1000
  // ms.
  Advance(milliseconds(999));
  EXPECT_EQ(Show("a"), "f3");
  Advance(milliseconds(1));
  EXPECT_EQ(Show("a"), "?");
  EXPECT_EQ(Show("b"), "?");
}

TEST_F(MetadataCacheTest, EachKindOfEntryReplacesTheOther) {
  cache_.PutMissing("a");
  cache_.PutAttributes("a", File(1));
  EXPECT_EQ(Show("a"), "f1");
  cache_.PutMissing("a");
  EXPECT_EQ(Show("a"), "-");
  // Without a listing of the parent, an invalidated name becomes unknown, not missing.
  cache_.Invalidate("a");
  EXPECT_EQ(Show("a"), "?");
}

TEST_F(MetadataCacheTest, RenewedNamesAnswerForMissingNamesOnly) {
  cache_.PutListing("d", {{"x", File(7)}, {"sub", Dir()}});
  Advance(milliseconds(5000));
  EXPECT_EQ(Show("d/absent"), "?");
  // The names match the expired listing, so the directory's absent names are vouched for during
  // another 5000 ms. Renewal brings no attributes, hence d/x stays unknown.
  EXPECT_TRUE(cache_.RenewNames("d", {"sub", "x"}));
  EXPECT_EQ(Show("d/absent"), "-");
  EXPECT_EQ(Show("d/x"), "?") << "its attributes expired with the listing";
  Advance(milliseconds(5000));
  EXPECT_EQ(Show("d/absent"), "?");
  // Other names than those kept: the listing is of no use any more.
  EXPECT_FALSE(cache_.RenewNames("d", {"sub", "x", "y"}));
  EXPECT_FALSE(cache_.ListingSize("d").has_value());
  // The mismatch above dropped the listing, so even the names that once matched have nothing left
  // to renew.
  EXPECT_FALSE(cache_.RenewNames("d", {"sub", "x"}));
  EXPECT_EQ(Show("d/absent"), "?");
}

TEST_F(MetadataCacheTest, FreshListingAnswersForItsNames) {
  cache_.PutListing("d", {{"x", File(7)}, {"sub", Dir()}});
  EXPECT_EQ(Show("d/x"), "f7");
  EXPECT_EQ(Show("d/sub"), "d");
  EXPECT_EQ(Show("d/absent"), "-");  // complete: what it lacks is missing
  // A listing speaks for direct children only; d/sub has none of its own.
  EXPECT_EQ(Show("d/sub/deeper"), "?");
  EXPECT_EQ(Show("other/x"), "?");
  // Changes of this mount are carried into it.
  NameInfo grown = File(9);
  // A non-null info adds or replaces the name, while nullptr removes it and so makes it missing.
  cache_.UpdateListing("d/new", &grown);
  cache_.UpdateListing("d/x", nullptr);
  EXPECT_EQ(Show("d/new"), "f9");
  EXPECT_EQ(Show("d/x"), "-");
  // The listing survives and still counts as complete, so the dropped name reads as missing rather
  // than unknown.
  cache_.Invalidate("d/new");
  EXPECT_EQ(Show("d/new"), "-");
  // An attribute entry wins over the listing.
  cache_.PutAttributes("d/absent", File(2));
  EXPECT_EQ(Show("d/absent"), "f2");
}

TEST_F(MetadataCacheTest, ExpiredListingIsOnlyRemembered) {
  cache_.PutListing("d", {{"x", File(7)}});
  ASSERT_NE(cache_.FreshListing("d"), nullptr);
  Advance(milliseconds(5000));
  EXPECT_EQ(cache_.FreshListing("d"), nullptr);
  EXPECT_EQ(Show("d/absent"), "?");
  // Its size still says whether listing it again is worth one request.
  EXPECT_EQ(cache_.ListingSize("d"), std::optional<size_t>(1));
  cache_.DropListing("d");
  EXPECT_EQ(cache_.ListingSize("d"), std::nullopt);
}

TEST_F(MetadataCacheTest, ZeroTtlKeepsNoListing) {
  MetadataCache uncached(milliseconds(1000), milliseconds(0));
  uncached.PutListing("d", {{"x", File(7)}});
  EXPECT_EQ(uncached.ListingSize("d"), std::nullopt);
  EXPECT_EQ(uncached.Find("d/absent"), std::nullopt);
}

TEST_F(MetadataCacheTest, MovedAttributesKeepTheirExpiry) {
  cache_.PutAttributes("from", File(4));
  cache_.PutMissing("to");
  Advance(milliseconds(600));
  cache_.MoveAttributes("from", "to");
  EXPECT_EQ(Show("to"), "f4");
  EXPECT_EQ(Show("from"), "?");
  // 600 + 400 ms reaches the original limit of 1000 ms. Had the move restarted the lifetime, the
  // entry would last until 1600 ms.
  Advance(milliseconds(400));
  EXPECT_EQ(Show("to"), "?");
}

TEST_F(MetadataCacheTest, MarkedDirectoriesStayUntilForgotten) {
  cache_.MarkDir("d");
  // Far beyond both lifetimes: marks do not expire with time, but Clear removes them along with
  // the entries.
  Advance(std::chrono::hours(100));
  EXPECT_TRUE(cache_.IsMarked("d"));
  cache_.UnmarkDir("d");
  EXPECT_FALSE(cache_.IsMarked("d"));
  cache_.MarkDir("e");
  cache_.PutAttributes("a", File(1));
  cache_.Clear();
  EXPECT_FALSE(cache_.IsMarked("e"));
  EXPECT_EQ(Show("a"), "?");
}

// A listing tells what a file is, not its metadata: those "unread" files
// are kept in order, and a listing does not undo what a read learned.
TEST_F(MetadataCacheTest, UnreadFilesAreKeptInOrderUntilRead) {
  auto listed = [](uint64_t size, const char* etag) {
    NameInfo info = File(size);
    info.etag = etag;
    info.meta_unread = true;
    return info;
  };
  for (const char* name : {"d/c", "d/a", "d/b", "d/e", "other/a"}) {
    cache_.PutAttributes(name, listed(5000, "v1"));
  }
  EXPECT_EQ(cache_.UnreadAfter("d", "", 10), (std::vector<std::string>{"a", "b", "c", "e"}));
  EXPECT_EQ(cache_.UnreadAfter("d", "a", 2), (std::vector<std::string>{"b", "c"}));
  EXPECT_TRUE(cache_.ListedUnread("d/b"));
  // Read, removed, renamed: no longer unread here.
  NameInfo read = listed(5000, "v1");
  read.meta_unread = false;
  read.meta.uid = 7;
  cache_.PutAttributes("d/b", read);
  cache_.PutMissing("d/c");
  cache_.MoveAttributes("d/e", "d/f");
  EXPECT_EQ(cache_.UnreadAfter("d", "", 10), (std::vector<std::string>{"a", "f"}));
  EXPECT_FALSE(cache_.ListedUnread("d/b"));
  // Listed again: the same version keeps what was read, another does not.
  EXPECT_EQ(cache_.PutAttributes("d/b", listed(5000, "v1")).meta.uid, std::optional<uid_t>(7));
  EXPECT_FALSE(cache_.Find("d/b")->meta_unread);
  EXPECT_TRUE(cache_.PutAttributes("d/b", listed(5000, "v2")).meta_unread);
  // Expired, they are still known to have been listed, until swept.
  Advance(milliseconds(1000));
  EXPECT_EQ(cache_.UnreadAfter("d", "", 10), std::vector<std::string>{});
  EXPECT_TRUE(cache_.ListedUnread("d/a"));
  // A listing that lives longer than the attributes answers for them.
  cache_.PutListing("d", {{"a", listed(5000, "v1")}, {"f", listed(5000, "v1")}});
  EXPECT_EQ(cache_.UnreadAfter("d", "", 10), (std::vector<std::string>{"a", "f"}));
  cache_.Clear();
  EXPECT_FALSE(cache_.ListedUnread("d/a"));
}

TEST_F(MetadataCacheTest, SweepDropsExpiredEntriesOnceTheCachesDoubled) {
  const int many = 1 << 16;
  NameInfo unread = File(1);
  unread.meta_unread = true;
  cache_.PutAttributes("d/unread", unread);
  for (int i = 0; i < many - 2; ++i) cache_.PutMissing("old" + std::to_string(i));
  Advance(milliseconds(1000));
  EXPECT_EQ(cache_.size(), static_cast<size_t>(many - 1));
  cache_.PutAttributes("fresh", File(1));  // reaches the sweep threshold
  EXPECT_EQ(cache_.size(), 1u);
  EXPECT_EQ(Show("fresh"), "f1");
  EXPECT_FALSE(cache_.ListedUnread("d/unread"));
}

}  // namespace
}  // namespace quillfs
