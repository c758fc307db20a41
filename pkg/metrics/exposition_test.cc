#include "pkg/metrics/exposition.h"

#include <gtest/gtest.h>

namespace metrics {
namespace {

TEST(ExpositionTest, ReadsWhatPrometheusWrites) {
  const std::string text =
      "# A comment.\n"
      "# HELP quillfs_ops_total Ops.\n"
      "# TYPE quillfs_ops_total counter\n"
      "quillfs_ops_total{kind=\"read\",} 3 1700000000000\n"
      "quillfs_ops_total { kind = \"write\" } 1e3\r\n"
      "\n"
      "# TYPE quillfs_seconds histogram\n"
      "quillfs_seconds_bucket{le=\"+Inf\"} 2\n"
      "quillfs_seconds_sum -Inf\n"
      "quillfs_seconds_count 2\n"
      "# TYPE up gauge\n"
      "up NaN\n";
  std::vector<ParsedFamily> families;
  util::Status status = ParseExposition(text, &families);
  ASSERT_TRUE(status.ok()) << status.message();
  ASSERT_EQ(families.size(), 3u);
  EXPECT_EQ(families[0].help, "Ops.");
  ASSERT_EQ(families[0].samples.size(), 2u);
  EXPECT_EQ(families[0].samples[0].label_values, Labels{"read"});
  EXPECT_EQ(families[0].samples[1].value, 1000);
  EXPECT_EQ(families[1].type, "histogram");
  EXPECT_EQ(families[1].samples.size(), 3u);
  std::string out;
  WriteFamily(families[0], false, &out);
  EXPECT_EQ(out, "quillfs_ops_total{kind=\"read\"} 3\nquillfs_ops_total{kind=\"write\"} 1000\n");
}

TEST(ExpositionTest, RefusesWhatCouldCorruptTheMergedOutput) {
  const char* cases[] = {
      "quillfs_x 1\n",                                         // no TYPE
      "# TYPE quillfs_x counter\nother_y 1\n",                 // not its family
      "# TYPE quillfs_x counter\nquillfs_x_bucket 1\n",        // suffix of a counter
      "# TYPE quillfs_x counter\n# TYPE quillfs_x gauge\n",    // typed twice
      "# TYPE quillfs_x bogus\n",                              // unknown type
      "# TYPE quillfs_x counter\n# TYPE quillfs_y counter\n# TYPE quillfs_x counter\n",
      "# TYPE quillfs_x counter\nquillfs_x{a=\"1\",a=\"2\"} 1\n",  // label twice
      "# TYPE quillfs_x counter\nquillfs_x{a=\"1\"\n",            // unclosed
      "# TYPE quillfs_x counter\nquillfs_x{a=\"1} 1\n",           // unclosed quote
      "# TYPE quillfs_x counter\nquillfs_x{a=\"\\x\"} 1\n",       // unknown escape
      "# TYPE quillfs_x counter\nquillfs_x{1a=\"\"} 1\n",         // bad label name
      "# TYPE quillfs_x counter\nquillfs_x 1 2 3\n",             // trailing junk
      "# TYPE quillfs_x counter\nquillfs_x one\n",               // not a number
      "# TYPE quillfs_x counter\nquillfs_x 1e999\n",             // out of range
      "# TYPE quillfs_x counter\nquillfs_x\n",                   // no value
      "# TYPE quillfs_x counter\nquillfs_x{} 1\nquillfs_x} 1\n",
      "# HELP quillfs_x\n",                                      // help without type
  };
  for (const char* text : cases) {
    std::vector<ParsedFamily> families;
    EXPECT_FALSE(ParseExposition(text, &families).ok()) << text;
  }
}

}  // namespace
}  // namespace metrics
