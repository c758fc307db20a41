#include "pkg/metrics/metrics.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "pkg/metrics/exposition.h"
#include "pkg/metrics/testing/promtool.h"

namespace metrics {
namespace {

std::string Text(const Registry& registry) {
  std::string out;
  registry.Write(&out);
  return out;
}

TEST(MetricsTest, ExpositionIsWhatPrometheusAccepts) {
  Registry registry;
  Family<Counter>* ops = registry.AddCounter("demo_operations_total", "Operations by kind.", {"kind"});
  ops->With({"read"})->Add(3);
  ops->With({"write \"quoted\"\\\nline"})->Add();
  registry.AddGauge("demo_waiting_bytes", "Bytes waiting.\nSecond line \\ too.")->With()->Set(-5);
  Family<Histogram>* latency = registry.AddHistogram(
      "demo_latency_seconds", "Latency.", {"kind"}, LatencyBuckets());
  latency->With({"read"})->Observe(0.003);
  latency->With({"read"})->Observe(120);
  registry.AddGaugeCallback("demo_mounts", "Mounts by tool.", {"tool"}, [](const Emit& emit) {
    emit({"quillfs"}, 2);
    emit({"s3fs"}, 0);
  });

  std::string text = Text(registry);
  EXPECT_TRUE(testing::CheckWithPromtool(text).ok()) << testing::CheckWithPromtool(text).message() << text;
  EXPECT_NE(text.find("demo_operations_total{kind=\"read\"} 3\n"), std::string::npos) << text;
  EXPECT_NE(text.find("demo_operations_total{kind=\"write \\\"quoted\\\"\\\\\\nline\"} 1\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("# HELP demo_waiting_bytes Bytes waiting.\\nSecond line \\\\ too.\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("demo_waiting_bytes -5\n"), std::string::npos) << text;
  EXPECT_NE(text.find("demo_latency_seconds_bucket{kind=\"read\",le=\"0.001\"} 0\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("demo_latency_seconds_bucket{kind=\"read\",le=\"0.005\"} 1\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("demo_latency_seconds_bucket{kind=\"read\",le=\"60\"} 1\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("demo_latency_seconds_bucket{kind=\"read\",le=\"+Inf\"} 2\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("demo_latency_seconds_sum{kind=\"read\"} 120.003\n"), std::string::npos)
      << text;
  EXPECT_NE(text.find("demo_latency_seconds_count{kind=\"read\"} 2\n"), std::string::npos) << text;
  EXPECT_NE(text.find("demo_mounts{tool=\"s3fs\"} 0\n"), std::string::npos) << text;

  // What we write, our reader reads back to the same values.
  std::vector<ParsedFamily> families;
  ASSERT_TRUE(ParseExposition(text, &families).ok());
  ASSERT_EQ(families.size(), 4u);
  EXPECT_EQ(families[0].samples[1].label_values[0], "write \"quoted\"\\\nline");
  EXPECT_EQ(families[1].help, "Bytes waiting.\nSecond line \\ too.");
  std::string again;
  for (const ParsedFamily& family : families) WriteFamily(family, true, &again);
  EXPECT_EQ(again, text);
}

TEST(MetricsTest, ShardsAddUpAcrossThreads) {
  Registry registry;
  Counter* counter = registry.AddCounter("demo_total", "Demo.")->With();
  Histogram* histogram = registry.AddHistogram("demo_seconds", "Demo.", {}, {1, 2})->With();
  std::vector<std::thread> threads;
  for (int t = 0; t < 16; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 10000; ++i) {
        counter->Add();
        histogram->Observe(i % 3);  // 0, 1: first bucket; 2: second
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(counter->Value(), 160000u);
  Histogram::Snapshot snapshot = histogram->Read();
  ASSERT_EQ(snapshot.cumulative.size(), 3u);
  EXPECT_EQ(snapshot.cumulative[0], 16u * 6667);
  EXPECT_EQ(snapshot.cumulative[1], 160000u);
  EXPECT_EQ(snapshot.cumulative[2], 160000u);
  EXPECT_DOUBLE_EQ(snapshot.sum, 16.0 * (3333 * 1 + 3333 * 2));
}

TEST(MetricsTest, SeriesBeyondTheLimitShareOneSeries) {
  Registry registry;
  Family<Counter>* family = registry.AddCounter("demo_total", "Demo.", {"kind"});
  Counter* first = family->With({"k0"});
  for (size_t i = 1; i < kMaxSeries; ++i) family->With({"k" + std::to_string(i)});
  Counter* overflow = family->With({"one-too-many"});
  EXPECT_EQ(overflow, family->With({"another"}));
  EXPECT_EQ(first, family->With({"k0"}));  // known tuples still find theirs
  overflow->Add(2);
  EXPECT_NE(Text(registry).find("demo_total{kind=\"other\"} 2\n"), std::string::npos);
}

TEST(MetricsTest, LazySeriesAppearWithTheirFirstUse) {
  Registry registry;
  Family<Counter>* family = registry.AddCounter("demo_total", "Demo.", {"kind"});
  LazySeries<Counter> read, write;
  read.Bind(family, {"read"});
  write.Bind(family, {"write"});
  EXPECT_EQ(Text(registry).find("demo_total{"), std::string::npos);
  read.Get()->Add(2);
  EXPECT_EQ(read.Get(), family->With({"read"}));
  std::string text = Text(registry);
  EXPECT_NE(text.find("demo_total{kind=\"read\"} 2\n"), std::string::npos) << text;
  EXPECT_EQ(text.find("write"), std::string::npos) << text;
}

TEST(MetricsTest, ProgrammingErrorsAbort) {
  Registry registry;
  registry.AddCounter("demo_total", "Demo.");
  EXPECT_DEATH(registry.AddCounter("demo_total", "Again."), "registered twice");
  EXPECT_DEATH(registry.AddGauge("1bad", "Bad."), "malformed name");
  EXPECT_DEATH(registry.AddGauge("demo_gauge", "Bad.", {"le:x"}), "malformed name");
  Family<Counter>* labelled = registry.AddCounter("demo_labelled_total", "Demo.", {"kind"});
  EXPECT_DEATH(labelled->With({}), "takes 1 label values");
}

}  // namespace
}  // namespace metrics
