// Counters, gauges and histograms that any thread updates without contention, and a registry
// that writes them in the Prometheus text exposition format (version 0.0.4).
//
//   static metrics::Counter& dropped =
//       metrics::Default().counter("tarq_deliveries_dropped_total", "Deliveries dropped.", {{"reason", "queue_full"}});
//   dropped.Add();
//
// A Counter or Gauge is split into kShards cache-line-sized cells; each thread adds to the cell
// of its own slot with a relaxed atomic add, so threads on the message path never share a cache
// line, and a scrape sums the cells. Registration takes the registry's lock; keep the returned
// reference (a function-local or namespace-scope static) instead of looking it up per event.
// Metrics live as long as their registry; those of Default() until the process ends.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace metrics {

// The Content-Type of Registry::Text.
inline constexpr const char* kContentType = "text/plain; version=0.0.4; charset=utf-8";

inline constexpr std::size_t kShards = 32;

using Labels = std::vector<std::pair<std::string, std::string>>;

namespace detail {

struct alignas(64) Cell {
  std::atomic<std::int64_t> v{0};
};

// The slot of the calling thread, given out round-robin on its first use.
std::uint32_t assignShard();
inline thread_local std::uint32_t tShard = UINT32_MAX;
inline std::size_t shard() {
  std::uint32_t s = tShard;
  if (s == UINT32_MAX) [[unlikely]]
    s = tShard = assignShard();
  return s;
}

}  // namespace detail

// A count that only goes up.
class Counter {
 public:
  void Add(std::uint64_t n = 1) {
    cells_[detail::shard()].v.fetch_add(static_cast<std::int64_t>(n), std::memory_order_relaxed);
  }
  std::uint64_t Value() const;

 private:
  std::array<detail::Cell, kShards> cells_;
};

// A value that goes up and down (connections open now). Add and Sub may come from different
// threads; the sum is exact.
class Gauge {
 public:
  void Add(std::int64_t n = 1) { cells_[detail::shard()].v.fetch_add(n, std::memory_order_relaxed); }
  void Sub(std::int64_t n = 1) { Add(-n); }
  std::int64_t Value() const;

 private:
  std::array<detail::Cell, kShards> cells_;
};

// Observations counted into buckets by upper bound (le), with their sum and count.
class Histogram {
 public:
  // bounds: increasing upper bounds; the +Inf bucket is implied.
  explicit Histogram(std::vector<double> bounds);
  void Observe(double v);

  struct Snapshot {
    std::vector<double> bounds;
    std::vector<std::uint64_t> cumulative;  // one per bound, then +Inf (== count)
    double sum = 0;
    std::uint64_t count = 0;
  };
  Snapshot Read() const;

 private:
  std::vector<double> bounds_;
  std::unique_ptr<std::atomic<std::uint64_t>[]> counts_;  // bounds_.size() + 1
  std::atomic<double> sum_{0};
};

// Bounds for latencies in seconds: 0.5 ms to 10 s.
std::vector<double> LatencyBuckets();

enum class Type { Counter, Gauge, Histogram };

// One sample a collector reports: its labels and value.
struct Sample {
  Labels labels;
  double value = 0;
};

class Registry {
 public:
  Registry();
  ~Registry();
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  // The metric of this name and labels, made on first request. A name is one family of one
  // type: asking for it with another type, or with a malformed name or label name, is a
  // programming error (std::logic_error).
  Counter& counter(std::string_view name, std::string_view help, const Labels& labels = {});
  Gauge& gauge(std::string_view name, std::string_view help, const Labels& labels = {});
  Histogram& histogram(std::string_view name, std::string_view help, std::vector<double> bounds,
                       const Labels& labels = {});

  // A family whose samples are read at every scrape (sizes of tables, process figures). fn
  // appends its samples; it runs under the registry's lock and must not register anything.
  using Collect = std::function<void(std::vector<Sample>&)>;
  void collector(std::string_view name, std::string_view help, Type type, Collect fn);

  // Every family, sorted by name, in the Prometheus text format 0.0.4.
  std::string Text() const;

 private:
  struct Family;
  Family& family(std::string_view name, std::string_view help, Type type);
  template <class M, class... Args>
  M& metric(Family& f, const Labels& labels, Args&&... args);

  mutable std::mutex mu_;
  std::map<std::string, std::unique_ptr<Family>, std::less<>> families_;
};

// The process's registry, which /metrics serves.
Registry& Default();

// Whether text is a valid metric name ([a-zA-Z_:][a-zA-Z0-9_:]*).
bool ValidName(std::string_view text);

// A sample value as the text format writes it: integers without a fraction, +Inf, -Inf, NaN.
std::string FormatValue(double v);

}  // namespace metrics
