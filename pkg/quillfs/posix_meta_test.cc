#include "pkg/quillfs/posix_meta.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

namespace quillfs {
namespace {

// The two parts are added, so both carry the sign: At(-1, -250000000) is -1.25 s, while At(-1,
// 250000000) would be -0.75 s.
Clock::time_point At(int64_t seconds, int64_t nanos = 0) {
  return Clock::time_point(std::chrono::duration_cast<Clock::duration>(
      std::chrono::seconds(seconds) + std::chrono::nanoseconds(nanos)));
}

TEST(PosixMeta, ReadsWhatS3fsWrites) {
  // As s3fs 1.90 stored a file after chmod 0640, chown 1234:5678 and
  // touch -d '2001-02-03 04:05:06.789'.
  Metadata metadata = {{"mode", "33184"},
                       {"uid", "1234"},
                       {"gid", "5678"},
                       {"mtime", "981173106.789000000"},
                       {"atime", "981173106.789000000"},
                       {"ctime", "981173106.789000000"}};
  PosixMeta meta = ParsePosixMeta(metadata);
  EXPECT_EQ(meta.mode, S_IFREG | 0640);
  EXPECT_EQ(meta.uid, 1234u);
  EXPECT_EQ(meta.gid, 5678u);
  EXPECT_EQ(meta.mtime, At(981173106, 789000000));
  EXPECT_EQ(meta.atime, At(981173106, 789000000));
  EXPECT_EQ(meta.ctime, At(981173106, 789000000));
  EXPECT_EQ(ParsePosixMeta({{"mode", "41471"}}).mode, S_IFLNK | 0777);
  // Written, then chmod'ed a second later.
  meta = ParsePosixMeta({{"mtime", "1798599791"}, {"atime", "1798599791"}, {"ctime", "1798599792"}});
  EXPECT_EQ(meta.mtime, At(1798599791));
  EXPECT_EQ(meta.atime, At(1798599791));
  EXPECT_EQ(meta.ctime, At(1798599792));
}

TEST(PosixMeta, EpochTimes) {
  struct Case {
    const char* text;
    bool ok;
    int64_t seconds;
    int64_t nanos;
  };
  // "1.1234567891" has ten fraction digits, one over the limit, and the last text overflows 64
  // bits.
  const Case cases[] = {
      {"1797777046", true, 1797777046, 0},
      {"0", true, 0, 0},
      {"1.5", true, 1, 500000000},
      {"1564566839.123456789", true, 1564566839, 123456789},
      {"-1.25", true, -1, -250000000},
      {"", false, 0, 0},
      {"1.", false, 0, 0},
      {".5", false, 0, 0},
      {"1.1234567891", false, 0, 0},
      {"1e9", false, 0, 0},
      {" 1", false, 0, 0},
      {"2024-01-01T00:00:00Z", false, 0, 0},
      {"99999999999999999999", false, 0, 0},
  };
  for (const Case& c : cases) {
    Clock::time_point time;
    ASSERT_EQ(ParseEpochTime(c.text, &time), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(time, At(c.seconds, c.nanos)) << c.text;
    }
  }
}

TEST(PosixMeta, BadValuesCountAsAbsent) {
  PosixMeta meta = ParsePosixMeta({{"mode", "0x81a4"},
                                   {"uid", "-1"},
                                   {"gid", "4294967295"},  // (gid_t)-1
                                   {"mtime", "yesterday"},
                                   {"atime", "1.2.3"},
                                   {"ctime", ""}});
  EXPECT_EQ(meta, PosixMeta{});
  EXPECT_FALSE(ParsePosixMeta({{"mode", "262144"}}).mode.has_value());
  EXPECT_EQ(ParsePosixMeta({}), PosixMeta{});
}

TEST(PosixMeta, StoresInTheSameLayoutAndKeepsOtherEntries) {
  Metadata metadata = {{"atime", "5"}, {"color", "blue"}, {"mode", "33188"}};
  PosixMeta meta;
  meta.mode = S_IFREG | 0600;
  meta.uid = 0;
  meta.mtime = At(981173106, 789000000);
  meta.ctime = At(1798599792);
  StorePosixMeta(meta, &metadata);
  EXPECT_EQ(metadata, (Metadata{{"atime", "5"},
                                {"color", "blue"},
                                {"mode", "33152"},
                                {"uid", "0"},
                                {"mtime", "981173106.789000000"},
                                {"ctime", "1798599792"}}));
  meta.atime = At(5);
  EXPECT_EQ(ParsePosixMeta(metadata), meta);

  Metadata whole;
  PosixMeta times;
  times.mtime = At(1797777046);
  StorePosixMeta(times, &whole);
  EXPECT_EQ(whole, (Metadata{{"mtime", "1797777046"}}));
  times.mtime = At(-1, -250000000);
  StorePosixMeta(times, &whole);
  EXPECT_EQ(whole.at("mtime"), "-1.250000000");
  EXPECT_EQ(ParsePosixMeta(whole).mtime, At(-1, -250000000));
}

}  // namespace
}  // namespace quillfs
