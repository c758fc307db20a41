#include <gtest/gtest.h>

#include <string>

#include "pkg/mounter/systemd.h"
#include "pkg/util/format.h"

namespace mounter {
namespace {

// Builds a BusValue by hand; `type` decides which of the other arguments counts, and the rest are
// placeholders.
BusValue value(char type, std::string text, int64_t integer, std::vector<BusValue> items = {}) {
  BusValue v;
  v.type = type;
  v.text = std::move(text);
  v.integer = integer;
  v.items = std::move(items);
  return v;
}

TEST(UnitNameTest, EscapesTheVolumeID) {
  struct Case {
    std::string volume_id;
    std::string want;
  } cases[] = {
      {"pvc-1", "quillfs-pvc_2d1.service"},
      {"1bucket/dir", "quillfs-_31bucket_2fdir.service"},
      {"", "quillfs-_.service"},
      {"a\tb", "quillfs-a_9b.service"},
      {std::string("\x01") + "x", "quillfs-_1x.service"},
      {"\xc3\xa9t\xc3\xa9", "quillfs-_c3_a9t_c3_a9.service"},
      {"ABCxyz09", "quillfs-ABCxyz09.service"},
      {"9", "quillfs-_39.service"},
      {"b_c.d e", "quillfs-b_5fc_2ed_20e.service"},
      {std::string("a\0b", 3), "quillfs-a_0b.service"},
  };
  for (const auto& c : cases) EXPECT_EQ(UnitName(c.volume_id), c.want) << c.volume_id;
}

TEST(UnitNameTest, ObjectPathOfTheUnit) {
  EXPECT_EQ(UnitObjectPath(UnitName("pvc-1")),
            "/org/freedesktop/systemd1/unit/quillfs_2dpvc_5f2d1_2eservice");
  EXPECT_EQ(UnitObjectPath("dbus.service"), "/org/freedesktop/systemd1/unit/dbus_2eservice");
}

TEST(UnitNameTest, FormatsRecordsAsTheLogShowsThem) {
  std::vector<UnitStatus> units = {{"a.service", "A unit", "loaded", "active", "running", "",
                                    "/org/freedesktop/systemd1/unit/a_2eservice", 7, "stop",
                                    "/org/freedesktop/systemd1/job/7"}};
  // The two blanks after "running" surround the empty Followed field, which is printed as nothing
  // rather than skipped.
  EXPECT_EQ(util::Sprintf("Got %v", units),
            "Got [{a.service A unit loaded active running  "
            "/org/freedesktop/systemd1/unit/a_2eservice 7 stop /org/freedesktop/systemd1/job/7}]");
  EXPECT_EQ(util::Sprintf("Got %v", std::vector<UnitStatus>{}), "Got []");

  // Holds -1 under type 't' to show that its 64 bits print unsigned, as 18446744073709551615,
  // while -2 under 'i' keeps its sign.
  BusValue exec = value('a', "", 0,
                        {value('r', "", 0,
                               {value('s', "/bin/x", 0), value('b', "", 1), value('t', "", -1),
                                value('i', "", -2)})});
  EXPECT_EQ(util::Sprintf("%v", exec), "[{/bin/x 1 18446744073709551615 -2}]");
  EXPECT_EQ(util::Sprintf("%v", value('v', "", 0, {value('s', "inner", 0)})), "inner");
}

}  // namespace
}  // namespace mounter
