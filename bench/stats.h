// Counting what subscribers receive: a log-linear latency histogram and per-stream sequence
// tracking (loss, duplicates, reordering).
#pragma once

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace bench {

// Latencies in nanoseconds, 32 sub-buckets per power of two (about 3% resolution).
class Histogram {
 public:
  void add(std::uint64_t v) {
    ++buckets_[index(v)];
    ++count_;
    max_ = std::max(max_, v);
  }
  void merge(const Histogram& o) {
    for (std::size_t i = 0; i < buckets_.size(); ++i) buckets_[i] += o.buckets_[i];
    count_ += o.count_;
    max_ = std::max(max_, o.max_);
  }
  std::uint64_t count() const { return count_; }
  std::uint64_t max() const { return max_; }
  // Upper edge of the bucket that holds the q-quantile (0 < q <= 1).
  std::uint64_t quantile(double q) const {
    if (count_ == 0) return 0;
    const auto want = static_cast<std::uint64_t>(q * static_cast<double>(count_) + 0.5);
    std::uint64_t seen = 0;
    for (std::size_t i = 0; i < buckets_.size(); ++i) {
      seen += buckets_[i];
      if (seen >= std::max<std::uint64_t>(want, 1)) return std::min(upper(i), max_);
    }
    return max_;
  }

 private:
  static constexpr int kSubBits = 5;
  static std::size_t index(std::uint64_t v) {
    if (v < (1u << kSubBits)) return static_cast<std::size_t>(v);
    const int msb = 63 - std::countl_zero(v);
    const std::uint64_t sub = (v >> (msb - kSubBits)) & ((1u << kSubBits) - 1);
    return static_cast<std::size_t>((msb - kSubBits + 1) << kSubBits) + sub;
  }
  static std::uint64_t upper(std::size_t i) {
    if (i < (1u << kSubBits)) return i;
    const int msb = static_cast<int>(i >> kSubBits) + kSubBits - 1;
    const std::uint64_t sub = i & ((1u << kSubBits) - 1);
    return (((1ull << kSubBits) + sub + 1) << (msb - kSubBits)) - 1;
  }
  std::array<std::uint64_t, 64 << kSubBits> buckets_{};
  std::uint64_t count_ = 0;
  std::uint64_t max_ = 0;
};

struct RxCounts {
  std::uint64_t received = 0;   // every PUBLISH that carried a bench payload
  std::uint64_t unique = 0;     // distinct (stream, sequence) pairs
  std::uint64_t duplicate = 0;  // a sequence number seen before on the stream
  std::uint64_t reordered = 0;  // a new sequence number below the highest one seen
  void merge(const RxCounts& o) {
    received += o.received;
    unique += o.unique;
    duplicate += o.duplicate;
    reordered += o.reordered;
  }
};

// One subscriber's view of the streams it receives.
class StreamTracker {
 public:
  // Returns true when the message is new (not a duplicate).
  bool record(std::uint32_t stream, std::uint64_t seq, RxCounts& c) {
    State& s = lookup(stream);
    ++c.received;
    const std::size_t word = seq >> 6;
    if (word >= s.seen.size()) s.seen.resize(std::max(word + 1, s.seen.size() * 2), 0);
    const std::uint64_t bit = 1ull << (seq & 63);
    if (s.seen[word] & bit) {
      ++c.duplicate;
      return false;
    }
    s.seen[word] |= bit;
    ++c.unique;
    if (s.any && seq < s.maxSeq) ++c.reordered;
    s.any = true;
    s.maxSeq = std::max(s.maxSeq, seq);
    return true;
  }

 private:
  struct State {
    std::vector<std::uint64_t> seen;
    std::uint64_t maxSeq = 0;
    bool any = false;
  };
  State& lookup(std::uint32_t stream) {
    if (last_ && lastStream_ == stream) return *last_;
    last_ = &streams_[stream];
    lastStream_ = stream;
    return *last_;
  }
  std::unordered_map<std::uint32_t, State> streams_;
  State* last_ = nullptr;
  std::uint32_t lastStream_ = 0;
};

// The first bytes of every bench payload; the rest is padding.
struct PayloadHead {
  static constexpr std::uint32_t kMagic = 0x4e425154;  // "TQBN"
  static constexpr std::size_t kSize = 24;
  std::uint32_t stream = 0;
  std::uint64_t seq = 0;
  std::uint64_t sentNs = 0;

  void write(char* p) const {
    std::memcpy(p, &kMagic, 4);
    std::memcpy(p + 4, &stream, 4);
    std::memcpy(p + 8, &seq, 8);
    std::memcpy(p + 16, &sentNs, 8);
  }
  static bool read(std::string_view payload, PayloadHead& h) {
    std::uint32_t magic = 0;
    if (payload.size() < kSize) return false;
    std::memcpy(&magic, payload.data(), 4);
    if (magic != kMagic) return false;
    std::memcpy(&h.stream, payload.data() + 4, 4);
    std::memcpy(&h.seq, payload.data() + 8, 8);
    std::memcpy(&h.sentNs, payload.data() + 16, 8);
    return true;
  }
};

}  // namespace bench
