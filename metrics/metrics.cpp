/*
 * Keeps named counters, gauges and histograms in a registry and prints them in the Prometheus text
 * format. Registration goes through family(), which finds or makes the entry for a name, and then
 * metric(), which finds or makes the member for one set of labels and hands back a reference that
 * callers keep and update. Updates are relaxed atomics that do not take the registry's mutex,
 * whereas registration and Text() do. Text() reads the members' current values and asks the
 * collector callbacks for theirs at that moment.
 */
#include "metrics/metrics.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <type_traits>

namespace metrics {

namespace detail {

// Hands out shard indices in turn, wrapping at kShards. Relaxed order is enough, since only the
// uniqueness of each ticket matters and no other data is published through it.
std::uint32_t assignShard() {
  static std::atomic<std::uint32_t> next{0};
  return next.fetch_add(1, std::memory_order_relaxed) % kShards;
}

}  // namespace detail

namespace {

// Names beginning with "__" are refused because Prometheus reserves them for internal labels. A
// digit is accepted anywhere but first, and a colon, which ValidName allows in metric names, is
// not.
bool validLabelName(std::string_view s) {
  if (s.empty() || s.starts_with("__")) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || (i > 0 && c >= '0' && c <= '9');
    if (!ok) return false;
  }
  return true;
}

// With quote set, for label values, a double quote is escaped too; help text stands unquoted, so
// there it stays as it is.
void appendEscaped(std::string& out, std::string_view s, bool quote) {
  for (char c : s) {
    if (c == '\\') out += "\\\\";
    else if (c == '\n') out += "\\n";
    else if (quote && c == '"') out += "\\\"";
    else out.push_back(c);
  }
}

// Without labels and without an extra pair nothing is written, not even "{}". The extra pair comes
// last and its value is not escaped, so it must hold no quote, backslash or newline; Text() passes
// only formatted bounds and "+Inf".
void appendLabels(std::string& out, const Labels& labels, std::string_view extraName = {},
                  std::string_view extraValue = {}) {
  if (labels.empty() && extraName.empty()) return;
  out.push_back('{');
  bool first = true;
  for (const auto& [k, v] : labels) {
    if (!first) out.push_back(',');
    first = false;
    out += k;
    out += "=\"";
    appendEscaped(out, v, true);
    out.push_back('"');
  }
  if (!extraName.empty()) {
    if (!first) out.push_back(',');
    out += extraName;
    out += "=\"";
    out += extraValue;
    out.push_back('"');
  }
  out.push_back('}');
}

const char* typeName(Type t) {
  switch (t) {
    case Type::Counter: return "counter";
    case Type::Gauge: return "gauge";
    case Type::Histogram: return "histogram";
  }
  return "untyped";
}

}  // namespace

bool ValidName(std::string_view s) {
  if (s.empty()) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    const bool ok =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == ':' || (i > 0 && c >= '0' && c <= '9');
    if (!ok) return false;
  }
  return true;
}

std::string FormatValue(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  // Below 9.0e15 a whole double is exact and fits an int64, so 5.0 prints as "5". Other values
  // take the shortest form that reads back as the same double, 0.25 as "0.25", which fits well
  // within the 64 characters.
  if (v == std::trunc(v) && std::fabs(v) < 9.0e15) return std::to_string(static_cast<std::int64_t>(v));
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, end);
}

// ---- metrics ----

std::uint64_t Counter::Value() const {
  // The cells are read one after another while writers go on, so the total may miss updates made
  // during the loop.
  std::int64_t sum = 0;
  for (const auto& c : cells_) sum += c.v.load(std::memory_order_relaxed);
  return static_cast<std::uint64_t>(sum);
}

std::int64_t Gauge::Value() const {
  std::int64_t sum = 0;
  for (const auto& c : cells_) sum += c.v.load(std::memory_order_relaxed);
  return sum;
}

Histogram::Histogram(std::vector<double> bounds) : bounds_(std::move(bounds)) {
  // is_sorted lets equal neighbours pass, so {1, 1} is caught only by adjacent_find. Empty bounds
  // are valid and leave a single bucket.
  if (!std::is_sorted(bounds_.begin(), bounds_.end()) ||
      std::adjacent_find(bounds_.begin(), bounds_.end()) != bounds_.end())
    throw std::logic_error("histogram bounds must increase");
  // The extra slot counts values above the last bound.
  counts_ = std::make_unique<std::atomic<std::uint64_t>[]>(bounds_.size() + 1);
}

void Histogram::Observe(double v) {
  // Finds the first bound not less than v, so upper bounds are inclusive: with bounds {1, 2.5, 5},
  // 2.5 lands in slot 1 and 7 in slot 3, the extra one.
  const auto i = static_cast<std::size_t>(std::lower_bound(bounds_.begin(), bounds_.end(), v) - bounds_.begin());
  counts_[i].fetch_add(1, std::memory_order_relaxed);
  sum_.fetch_add(v, std::memory_order_relaxed);
}

Histogram::Snapshot Histogram::Read() const {
  Snapshot s;
  s.bounds = bounds_;
  std::uint64_t running = 0;
  for (std::size_t i = 0; i <= bounds_.size(); ++i) {
    // Slots hold separate counts and the output needs running totals: 2, 0, 3 become 2, 2, 5.
    // Taking count from the same pass keeps it equal to the last bucket even during concurrent
    // updates; sum is read apart and may differ by observations in flight.
    running += counts_[i].load(std::memory_order_relaxed);
    s.cumulative.push_back(running);
  }
  s.count = running;
  s.sum = sum_.load(std::memory_order_relaxed);
  return s;
}

std::vector<double> LatencyBuckets() {
  return {0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10};
}

// ---- registry ----

struct Registry::Family {
  std::string name;
  std::string help;
  Type type;
  // Exactly one of the three pointers is set, matching the family's type.
  struct Member {
    Labels labels;
    std::unique_ptr<Counter> counter;
    std::unique_ptr<Gauge> gauge;
    std::unique_ptr<Histogram> histogram;
  };
  std::vector<Member> members;
  std::vector<Collect> collectors;
};

// Defined here, where Family is a complete type.
Registry::Registry() = default;
Registry::~Registry() = default;

// Callers hold mu_. The help text of the first registration stays; a later one under the same name
// is ignored, but a different type throws.
Registry::Family& Registry::family(std::string_view name, std::string_view help, Type type) {
  if (!ValidName(name)) throw std::logic_error("invalid metric name: " + std::string(name));
  auto it = families_.find(name);
  if (it == families_.end()) {
    auto f = std::make_unique<Family>();
    f->name = std::string(name);
    f->help = std::string(help);
    f->type = type;
    it = families_.emplace(f->name, std::move(f)).first;
  } else if (it->second->type != type) {
    throw std::logic_error("metric " + std::string(name) + " registered with two types");
  }
  return *it->second;
}

template <class M, class... Args>
M& Registry::metric(Family& f, const Labels& labels, Args&&... args) {
  for (const auto& [k, v] : labels) {
    // "le" is kept for the bucket bound that Text() adds to histograms.
    if (!validLabelName(k) || k == "le") throw std::logic_error("invalid label name: " + k);
  }
  for (auto& m : f.members) {
    if (m.labels != labels) continue;
    // The pointer is set because family() has already refused a name registered with another type.
    // Arguments are ignored for an existing member, so a histogram keeps its first bounds.
    if constexpr (std::is_same_v<M, Counter>) return *m.counter;
    else if constexpr (std::is_same_v<M, Gauge>) return *m.gauge;
    else return *m.histogram;
  }
  Family::Member m;
  m.labels = labels;
  auto made = std::make_unique<M>(std::forward<Args>(args)...);
  M& ref = *made;
  if constexpr (std::is_same_v<M, Counter>) m.counter = std::move(made);
  else if constexpr (std::is_same_v<M, Gauge>) m.gauge = std::move(made);
  else m.histogram = std::move(made);
  // Growing the vector moves only the owning pointers, so references handed out earlier stay
  // valid.
  f.members.push_back(std::move(m));
  return ref;
}

Counter& Registry::counter(std::string_view name, std::string_view help, const Labels& labels) {
  std::lock_guard lk(mu_);
  return metric<Counter>(family(name, help, Type::Counter), labels);
}

Gauge& Registry::gauge(std::string_view name, std::string_view help, const Labels& labels) {
  std::lock_guard lk(mu_);
  return metric<Gauge>(family(name, help, Type::Gauge), labels);
}

Histogram& Registry::histogram(std::string_view name, std::string_view help, std::vector<double> bounds,
                               const Labels& labels) {
  std::lock_guard lk(mu_);
  return metric<Histogram>(family(name, help, Type::Histogram), labels, std::move(bounds));
}

void Registry::collector(std::string_view name, std::string_view help, Type type, Collect fn) {
  // A Sample carries a single value, which cannot express buckets.
  if (type == Type::Histogram) throw std::logic_error("a collector reports counters or gauges");
  std::lock_guard lk(mu_);
  family(name, help, type).collectors.push_back(std::move(fn));
}

std::string Registry::Text() const {
  std::string out;
  std::lock_guard lk(mu_);
  std::vector<Sample> samples;
  for (const auto& [name, f] : families_) {
    out += "# HELP " + name + " ";
    appendEscaped(out, f->help, false);
    out += "\n# TYPE " + name + " " + typeName(f->type) + "\n";
    for (const auto& m : f->members) {
      if (m.histogram) {
        const auto s = m.histogram->Read();
        // The pass where i equals bounds.size() writes the "+Inf" bucket.
        for (std::size_t i = 0; i <= s.bounds.size(); ++i) {
          out += name + "_bucket";
          appendLabels(out, m.labels, "le", i < s.bounds.size() ? FormatValue(s.bounds[i]) : "+Inf");
          out += " " + std::to_string(s.cumulative[i]) + "\n";
        }
        out += name + "_sum";
        appendLabels(out, m.labels);
        out += " " + FormatValue(s.sum) + "\n";
        out += name + "_count";
        appendLabels(out, m.labels);
        out += " " + std::to_string(s.count) + "\n";
        continue;
      }
      out += name;
      appendLabels(out, m.labels);
      out += " ";
      out += m.counter ? std::to_string(m.counter->Value()) : std::to_string(m.gauge->Value());
      out += "\n";
    }
    for (const auto& fn : f->collectors) {
      samples.clear();
      // Runs with mu_ held and the family being walked, so a collector must not register metrics
      // in this registry.
      fn(samples);
      for (const auto& s : samples) {
        out += name;
        appendLabels(out, s.labels);
        out += " " + FormatValue(s.value) + "\n";
      }
    }
  }
  return out;
}

Registry& Default() {
  static Registry* r = new Registry();  // never destroyed: metrics are updated until exit
  return *r;
}

}  // namespace metrics
