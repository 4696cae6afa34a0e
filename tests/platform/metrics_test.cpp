/*
 * Covers the metrics registry: families of counters, gauges and histograms, their children per
 * label set, and the text that render() produces for a scrape. A family is registered with a name,
 * help text and label names; with() then picks or creates the child for a set of label values, and
 * updates go to that child. Rendering shows families in the order they were registered and
 * children sorted by label values.
 */
#include "platform/metrics.h"

#include <cmath>
#include <limits>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace qb::metrics {
namespace {

TEST(Metrics, RendersCountersAndGaugesWithEscapedHelpAndLabels) {
  Registry r;
  auto& calls =
      r.counter("quaybox_x_calls_total", "Calls, by \\method\nand outcome.", {"method", "outcome"});
  calls.with({"chat.postMessage", "ok"}).inc(3);
  // Added second but rendered first: children are sorted, and "a" comes before "c". Quote,
  // backslash and newline in the value come out escaped.
  calls.with({"a\"b\\c\nd", "error"}).inc();
  r.gauge("quaybox_x_up", "Whether it is up.").get().set(1);
  r.gauge("quaybox_x_ratio", "A ratio.").get().set(0.25);
  EXPECT_EQ(r.render(),
            "# HELP quaybox_x_calls_total Calls, by \\\\method\\nand outcome.\n"
            "# TYPE quaybox_x_calls_total counter\n"
            "quaybox_x_calls_total{method=\"a\\\"b\\\\c\\nd\",outcome=\"error\"} 1\n"
            "quaybox_x_calls_total{method=\"chat.postMessage\",outcome=\"ok\"} 3\n"
            "# HELP quaybox_x_up Whether it is up.\n"
            "# TYPE quaybox_x_up gauge\n"
            "quaybox_x_up 1\n"
            "# HELP quaybox_x_ratio A ratio.\n"
            "# TYPE quaybox_x_ratio gauge\n"
            "quaybox_x_ratio 0.25\n");
}

TEST(Metrics, HistogramBucketsAreCumulativeWithSumAndCount) {
  Registry r;
  auto& h = r.histogram("quaybox_x_seconds", "Time.", {0.1, 1}, {"kind"});
  auto& a = h.with({"a"});
  a.observe(0.1);  // on the bound: counts in le="0.1"
  a.observe(0.5);
  // Above the last bound, so only le="+Inf" counts it. Buckets are cumulative, which gives 1, 2,
  // 3, and the sum is 0.1 + 0.5 + 2 = 2.6.
  a.observe(std::chrono::seconds(2));
  EXPECT_EQ(r.render(),
            "# HELP quaybox_x_seconds Time.\n"
            "# TYPE quaybox_x_seconds histogram\n"
            "quaybox_x_seconds_bucket{kind=\"a\",le=\"0.1\"} 1\n"
            "quaybox_x_seconds_bucket{kind=\"a\",le=\"1\"} 2\n"
            "quaybox_x_seconds_bucket{kind=\"a\",le=\"+Inf\"} 3\n"
            "quaybox_x_seconds_sum{kind=\"a\"} 2.6\n"
            "quaybox_x_seconds_count{kind=\"a\"} 3\n");
}

TEST(Metrics, CollectorsAddSamplesUntilTheirHandleGoes) {
  Registry r;
  // Declares name, help and labels only; the values come from the collector during a render, and
  // the header is shown even when there are none.
  r.collected("quaybox_x_free_bytes", "Free.", {"node", "drive"});
  auto handle = r.addCollector([](Samples& s) {
    s.add("quaybox_x_free_bytes", {"n1", "/b"}, 2);
    s.add("quaybox_x_free_bytes", {"n1", "/a"}, 1);
  });
  const std::string head = "# HELP quaybox_x_free_bytes Free.\n# TYPE quaybox_x_free_bytes gauge\n";
  EXPECT_EQ(r.render(), head + "quaybox_x_free_bytes{node=\"n1\",drive=\"/a\"} 1\n" +
                            "quaybox_x_free_bytes{node=\"n1\",drive=\"/b\"} 2\n");
  handle.reset();
  EXPECT_EQ(r.render(), head);
}

TEST(Metrics, LabelSetsBeyondTheLimitShareOneChild) {
  Registry r;
  auto& f = r.counter("quaybox_x_total", "X.", {"node"});
  // The first kMaxSeries values get children of their own and the last 10 fall into one shared
  // child labelled "other", which makes kMaxSeries + 1 in total.
  for (std::size_t i = 0; i < kMaxSeries + 10; ++i) f.with({std::to_string(i)}).inc();
  std::size_t children = 0;
  std::uint64_t other = 0;
  f.each([&](const auto& values, const Counter& c) {
    ++children;
    if (values[0] == "other") other = c.value();
  });
  EXPECT_EQ(children, kMaxSeries + 1);
  EXPECT_EQ(other, 10u);
}

TEST(Metrics, RegisteringANameAgainGivesTheSameFamily) {
  Registry r;
  auto& a = r.counter("quaybox_x_total", "X.", {"k"});
  auto& b = r.counter("quaybox_x_total", "X.", {"k"});
  EXPECT_EQ(&a, &b);
}

TEST(Metrics, ValuesFormat) {
  EXPECT_EQ(formatValue(3), "3");
  EXPECT_EQ(formatValue(-2), "-2");
  EXPECT_EQ(formatValue(0.125), "0.125");
  EXPECT_EQ(formatValue(std::numeric_limits<double>::infinity()), "+Inf");
  EXPECT_EQ(formatValue(-std::numeric_limits<double>::infinity()), "-Inf");
  EXPECT_EQ(formatValue(std::nan("")), "NaN");
}

// Counts from many threads add up while scrapes run beside them.
TEST(Metrics, ConcurrentUpdatesAndScrapes) {
  Registry r;
  auto& c = r.counter("quaybox_x_total", "X.", {"k"});
  auto& h = r.histogram("quaybox_x_seconds", "X.", {1}, {});
  auto& g = r.gauge("quaybox_x_in_flight", "X.");
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 10000; ++i) {
        // Odd threads count under "a" and even ones under "b": 2 times 10000 each, 40000 together.
        c.with({t % 2 ? "a" : "b"}).inc();
        h.get().observe(0.5);
        g.get().add(1);
        g.get().add(-1);
      }
    });
  }
  // The text is not checked here; the scrapes are there to run render() against live updates.
  std::thread scraper([&] {
    for (int i = 0; i < 50; ++i) (void)r.render();
  });
  for (auto& t : threads) t.join();
  scraper.join();
  EXPECT_EQ(c.with({"a"}).value() + c.with({"b"}).value(), 40000u);
  // 0.5 is below the single bound 1, so every observation lands in the first bucket.
  EXPECT_EQ(h.get().counts()[0], 40000u);
  EXPECT_EQ(g.get().value(), 0);
}

}  // namespace
}  // namespace qb::metrics
