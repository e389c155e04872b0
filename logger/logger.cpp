// The shared logger. One process-wide configuration (lowest level, stack traces) held in
// atomics, so every handle, named children included, follows SetDebug() at once and the level
// test on the per-packet path is one relaxed load.
//
// Sampling: entries are counted per level and message text in one-second windows; within a
// window the first 100 are written and after that every 100th. The counters live in a sharded
// table keyed by (level, message) so that distinct messages never share a count.
//
// Each entry is rendered into one buffer and written with a single write(2) under a mutex, so
// entries of different threads never interleave.
#include "logger/logger.h"

#include "util/json.h"

#define BOOST_STACKTRACE_LINK_NOT_REQUIRED 1
#include <boost/stacktrace.hpp>

#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <iostream>
#include <mutex>
#include <string>
#include <unordered_map>

namespace logger {
namespace {

constexpr std::int64_t samplingFirst = 100;
constexpr std::int64_t samplingThereafter = 100;
constexpr std::int64_t samplingTick = 1'000'000'000;  // ns

std::atomic<int> minLevel{static_cast<int>(Level::Info)};
std::atomic<bool> withStacktrace{false};
std::atomic<Sink> testSink{nullptr};
std::atomic<NowFunc> testNow{nullptr};

std::chrono::system_clock::time_point now() {
  if (auto f = testNow.load(std::memory_order_acquire)) return f();
  return std::chrono::system_clock::now();
}

const char* levelName(Level l) {
  switch (l) {
    case Level::Debug: return "debug";
    case Level::Info: return "info";
    case Level::Warn: return "warn";
    case Level::Error: return "error";
    case Level::Fatal: return "fatal";
  }
  return "info";
}

// --- sampling ---------------------------------------------------------------------------

struct SampleKey {
  int level;
  std::string msg;
  bool operator==(const SampleKey&) const = default;
};
struct SampleKeyHash {
  std::size_t operator()(const SampleKey& k) const noexcept {
    return std::hash<std::string>{}(k.msg) * 31u + static_cast<std::size_t>(k.level);
  }
};
struct SampleCount {
  std::int64_t windowEnd = 0;  // ns since epoch
  std::int64_t n = 0;
};
struct Shard {
  std::mutex mu;
  std::unordered_map<SampleKey, SampleCount, SampleKeyHash> counts;
};
constexpr std::size_t shardCount = 32;
constexpr std::size_t maxKeysPerShard = 4096;  // bounds memory when messages carry variable text

std::array<Shard, shardCount>& shards() {
  static std::array<Shard, shardCount> s;
  return s;
}

// true when the entry is to be written.
bool sample(Level level, std::string_view msg, std::int64_t nowNs) {
  SampleKey key{static_cast<int>(level), std::string(msg)};
  std::size_t h = SampleKeyHash{}(key);
  Shard& sh = shards()[h % shardCount];
  std::int64_t n;
  {
    std::lock_guard lk(sh.mu);
    auto it = sh.counts.find(key);
    if (it == sh.counts.end()) {
      if (sh.counts.size() >= maxKeysPerShard) {
        std::erase_if(sh.counts, [&](const auto& kv) { return kv.second.windowEnd <= nowNs; });
      }
      it = sh.counts.emplace(std::move(key), SampleCount{}).first;
    }
    SampleCount& c = it->second;
    if (nowNs >= c.windowEnd) {
      c.windowEnd = nowNs + samplingTick;
      c.n = 0;
    }
    n = ++c.n;
  }
  return n <= samplingFirst || (n - samplingFirst) % samplingThereafter == 0;
}

// --- rendering --------------------------------------------------------------------------

void appendJSON(std::string& out, const nlohmann::json& v) {
  out += v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

void appendString(std::string& out, std::string_view s) { util::AppendJSONString(out, s); }

// ISO 8601 local time with milliseconds and the zone offset (+hhmm, or Z at offset zero).
// The second-resolution part is cached per thread: localtime_r is the costly step.
void appendTime(std::string& out, std::chrono::system_clock::time_point tp) {
  using namespace std::chrono;
  auto ns = duration_cast<nanoseconds>(tp.time_since_epoch()).count();
  std::int64_t sec = ns / 1'000'000'000;
  std::int64_t ms = (ns / 1'000'000) % 1000;
  if (ms < 0) {
    ms += 1000;
    --sec;
  }
  thread_local std::int64_t cachedSec = INT64_MIN;
  thread_local char dateTime[80];
  thread_local char zone[8];
  if (sec != cachedSec) {
    std::time_t t = static_cast<std::time_t>(sec);
    std::tm tm{};
    localtime_r(&t, &tm);
    std::snprintf(dateTime, sizeof dateTime, "%04d-%02d-%02dT%02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1,
                  tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    long off = tm.tm_gmtoff;
    if (off == 0) {
      std::snprintf(zone, sizeof zone, "Z");
    } else {
      char sign = off < 0 ? '-' : '+';
      if (off < 0) off = -off;
      std::snprintf(zone, sizeof zone, "%c%02ld%02ld", sign, (off / 3600) % 100, (off / 60) % 60);
    }
    cachedSec = sec;
  }
  char buf[112];
  int n = std::snprintf(buf, sizeof buf, "\"%s.%03d%s\"", dateTime, static_cast<int>(ms), zone);
  out.append(buf, static_cast<std::size_t>(n));
}

// "dir/file.cpp:line": the last directory and the file name.
void appendCaller(std::string& out, const std::source_location& loc) {
  std::string_view path = loc.file_name();
  std::size_t cut = path.rfind('/');
  if (cut != std::string_view::npos && cut > 0) {
    std::size_t prev = path.rfind('/', cut - 1);
    if (prev != std::string_view::npos) path.remove_prefix(prev + 1);
  }
  appendString(out, std::string(path) + ":" + std::to_string(loc.line()));
}

void emit(const std::string& line) {
  if (Sink s = testSink.load(std::memory_order_acquire)) {
    s(line);
    return;
  }
  static std::mutex mu;
  std::lock_guard lk(mu);
  const char* p = line.data();
  std::size_t left = line.size();
  while (left > 0) {
    ssize_t w = ::write(STDERR_FILENO, p, left);
    if (w < 0) {
      if (errno == EINTR) continue;
      return;  // nowhere left to report it
    }
    p += w;
    left -= static_cast<std::size_t>(w);
  }
}

}  // namespace

bool Logger::Enabled(Level level) const { return static_cast<int>(level) >= minLevel.load(std::memory_order_relaxed); }

void Logger::write(Level level, std::string_view msg, const Fields& fields, const std::source_location& loc) const {
  if (!Enabled(level)) return;
  auto t = now();
  if (level != Level::Fatal) {
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
    if (!sample(level, msg, ns)) return;
  }
  std::string line;
  line.reserve(192 + msg.size());
  line += "{\"msg\":";
  appendString(line, msg);
  line += ",\"level\":\"";
  line += levelName(level);
  line += "\",\"time\":";
  appendTime(line, t);
  if (!name_.empty()) {
    line += ",\"logger\":";
    appendString(line, name_);
  }
  line += ",\"caller\":";
  appendCaller(line, loc);
  if (level >= Level::Error && withStacktrace.load(std::memory_order_relaxed)) {
    line += ",\"stacktrace\":";
    // Skip this frame and the Debug/Info/... wrapper.
    appendString(line, boost::stacktrace::to_string(boost::stacktrace::stacktrace(2, 64)));
  }
  for (const auto& f : fields) {
    line += ',';
    appendString(line, f.key);
    line += ':';
    if (f.value.is_string()) appendString(line, f.value.get_ref<const std::string&>());
    else appendJSON(line, f.value);
  }
  line += "}\n";
  emit(line);
}

void Logger::Fatal(std::string_view msg, const Fields& fields, std::source_location loc) const {
  // Console lines written before the failure must reach the terminal before the process ends.
  std::cout.flush();
  std::fflush(stdout);
  write(Level::Fatal, msg, fields, loc);
  // _Exit: other threads may still be running; static destructors must not race with them.
  std::_Exit(1);
}

Logger& Get() {
  static Logger root;
  return root;
}

void SetProd() {
  minLevel.store(static_cast<int>(Level::Info), std::memory_order_relaxed);
  withStacktrace.store(false, std::memory_order_relaxed);
}

void SetDebug() {
  minLevel.store(static_cast<int>(Level::Debug), std::memory_order_relaxed);
  withStacktrace.store(true, std::memory_order_relaxed);
}

void SetSinkForTest(Sink sink) { testSink.store(sink, std::memory_order_release); }
void SetNowForTest(NowFunc f) { testNow.store(f, std::memory_order_release); }

}  // namespace logger
