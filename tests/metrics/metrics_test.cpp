// Sharded counters, gauges, histograms and the text exposition.
#include "metrics/metrics.h"
#include "metrics/process.h"

#include <gtest/gtest.h>

#include <cmath>
#include <ctime>
#include <limits>
#include <stdexcept>
#include <thread>
#include <vector>

namespace metrics {
namespace {

// Reading happens after every thread has joined, so the expected totals are exact: 8 × 20000 =
// 160000 for the counter. For the gauge, four odd threads add 2 and four even ones subtract 2,
// 160000 up and 160000 down, which cancel to 0.
TEST(Counter, AddsFromManyThreadsSumExactly) {
  Counter c;
  Gauge g;
  constexpr int kThreads = 8, kAdds = 20000;
  std::vector<std::thread> ts;
  for (int t = 0; t < kThreads; ++t) {
    // The loop variable t is captured by value because it changes while the threads run; the
    // metrics are captured by reference, so all threads hit the same two objects.
    ts.emplace_back([&, t] {
      for (int i = 0; i < kAdds; ++i) {
        c.Add();
        // Half the threads open, the other half close: a gauge may go up on one thread and
        // down on another.
        if (t % 2) g.Add(2);
        else g.Sub(2);
      }
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(c.Value(), std::uint64_t{kThreads} * kAdds);
  EXPECT_EQ(g.Value(), 0);
  c.Add(5);
  EXPECT_EQ(c.Value(), std::uint64_t{kThreads} * kAdds + 5);
}

TEST(Histogram, BoundsAreInclusiveAndCountsCumulative) {
  Histogram h({0.1, 1, 10});
  // Two values fall to each bucket. 0.1, 1.0 and 10.0 sit exactly on a bound and count there, not
  // in the next bucket; 11 and 1e9 exceed the last bound and show up only in the fourth, unbounded
  // entry, which therefore equals the count.
  for (double v : {0.05, 0.1, 0.5, 1.0, 3.0, 10.0, 11.0, 1e9}) h.Observe(v);
  auto s = h.Read();
  EXPECT_EQ(s.cumulative, (std::vector<std::uint64_t>{2, 4, 6, 8}));
  EXPECT_EQ(s.count, 8u);
  EXPECT_DOUBLE_EQ(s.sum, 0.05 + 0.1 + 0.5 + 1.0 + 3.0 + 10.0 + 11.0 + 1e9);
  // Bounds must rise strictly: an equal pair is refused just like a descending one.
  EXPECT_THROW(Histogram({1, 1}), std::logic_error);
  EXPECT_THROW(Histogram({2, 1}), std::logic_error);
}

TEST(FormatValue, Table) {
  struct Case {
    double v;
    const char* want;
  } cases[] = {
      {0, "0"},
      {42, "42"},
      {-3, "-3"},
      {0.25, "0.25"},
      {1e-4, "1e-04"},  // shortest text that reads back as the same double
      {std::numeric_limits<double>::infinity(), "+Inf"},
      {-std::numeric_limits<double>::infinity(), "-Inf"},
      {std::nan(""), "NaN"},
  };
  // Comparing text lets NaN go through the same loop, although NaN never equals itself as a
  // double.
  for (const auto& c : cases) EXPECT_EQ(FormatValue(c.v), c.want) << c.want;
}

TEST(Registry, WritesTheTextFormatSortedByFamily) {
  Registry r;
  // The label value holds a quote, a backslash and a newline, the three characters that need
  // escaping there. In help text the newline and the backslash are escaped.
  r.counter("b_total", "Things counted.\nSecond line with \\.", {{"kind", "a\"b\\c\nd"}}).Add(3);
  r.counter("b_total", "ignored: the first help stays", {{"kind", "plain"}}).Add(1);
  r.gauge("a_now", "Open now.").Add(-2);
  // 0.25 falls under both bounds and 2 under neither, so the cumulative buckets read 1, 1, 2 with
  // a sum of 2.25.
  auto& h = r.histogram("c_seconds", "Latency.", {0.5, 1}, {{"op", "x"}});
  h.Observe(0.25);
  h.Observe(2);
  r.collector("d_size", "Read when scraped.", Type::Gauge, [](std::vector<Sample>& out) {
    out.push_back({{{"t", "1"}}, 7.5});
  });
  // Comparing the whole text also pins the order: a_now comes first although b_total was
  // registered before it, and HELP and TYPE appear once per family, not per label set.
  EXPECT_EQ(r.Text(),
            "# HELP a_now Open now.\n"
            "# TYPE a_now gauge\n"
            "a_now -2\n"
            "# HELP b_total Things counted.\\nSecond line with \\\\.\n"
            "# TYPE b_total counter\n"
            "b_total{kind=\"a\\\"b\\\\c\\nd\"} 3\n"
            "b_total{kind=\"plain\"} 1\n"
            "# HELP c_seconds Latency.\n"
            "# TYPE c_seconds histogram\n"
            "c_seconds_bucket{op=\"x\",le=\"0.5\"} 1\n"
            "c_seconds_bucket{op=\"x\",le=\"1\"} 1\n"
            "c_seconds_bucket{op=\"x\",le=\"+Inf\"} 2\n"
            "c_seconds_sum{op=\"x\"} 2.25\n"
            "c_seconds_count{op=\"x\"} 2\n"
            "# HELP d_size Read when scraped.\n"
            "# TYPE d_size gauge\n"
            "d_size{t=\"1\"} 7.5\n");
}

TEST(Registry, SameNameAndLabelsIsTheSameMetric) {
  Registry r;
  Counter& a = r.counter("x_total", "X.", {{"k", "1"}});
  // Addresses are compared, not values, since two separate counters would both read 0 here.
  EXPECT_EQ(&a, &r.counter("x_total", "X.", {{"k", "1"}}));
  EXPECT_NE(&a, &r.counter("x_total", "X.", {{"k", "2"}}));
}

TEST(Registry, RefusesProgrammingErrors) {
  Registry r;
  r.counter("x_total", "X.");
  EXPECT_THROW(r.gauge("x_total", "X."), std::logic_error);
  EXPECT_THROW(r.counter("1x", "bad name"), std::logic_error);
  EXPECT_THROW(r.counter("a-b", "bad name"), std::logic_error);
  // "le" is the label that histogram buckets use for their bound, so it is refused even on a
  // counter.
  EXPECT_THROW(r.counter("y_total", "bad label", {{"le", "1"}}), std::logic_error);
  EXPECT_THROW(r.counter("y_total", "bad label", {{"__x", "1"}}), std::logic_error);
  EXPECT_THROW(r.counter("y_total", "bad label", {{"a b", "1"}}), std::logic_error);
  EXPECT_THROW(r.collector("z", "histogram collector", Type::Histogram, nullptr), std::logic_error);
}

TEST(ProcessMetrics, ReportPlausibleFiguresOfThisProcess) {
  Registry r;
  RegisterProcessMetrics(r);
  std::string text = r.Text();
  auto value = [&](const std::string& name) {
    // The leading newline and trailing space match only a sample line; in HELP and TYPE lines the
    // name follows a space. The offset of size + 2 skips both characters, and stod stops at the
    // end of the number. A missing metric gives -1, so the check is reported instead of stod
    // throwing.
    auto at = text.find("\n" + name + " ");
    EXPECT_NE(at, std::string::npos) << name;
    return at == std::string::npos ? -1.0 : std::stod(text.substr(at + name.size() + 2));
  };
  EXPECT_GT(value("process_resident_memory_bytes"), 1e5);
  EXPECT_GT(value("process_virtual_memory_bytes"), value("process_resident_memory_bytes"));
  EXPECT_GE(value("process_cpu_seconds_total"), 0);
  // Standard input, output and error normally account for three descriptors.
  EXPECT_GE(value("process_open_fds"), 3);
  EXPECT_GE(value("process_max_fds"), value("process_open_fds"));
  EXPECT_GE(value("process_threads"), 1);
  const double started = value("process_start_time_seconds");
  const double now = static_cast<double>(std::time(nullptr));
  // One second of slack absorbs rounding between the two clocks readings; the lower limit is 365
  // days ago.
  EXPECT_LE(started, now + 1);
  EXPECT_GT(started, now - 24 * 3600 * 365.0);
}

}  // namespace
}  // namespace metrics
