// Replays every fuzz target's corpus (tests/fuzz/corpus/<target>/: the seeds and the inputs
// that once failed), and a fixed set of mutations of it, through the target's check, so the
// fuzz properties hold in every unit test build, sanitizer builds included.
#include "mqtt/codec.h"
#include "tests/fuzz/checks.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <ostream>
#include <random>
#include <string>
#include <utility>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;
using Check = const char* (*)(const std::uint8_t*, std::size_t);

struct Target {
  const char* name;
  Check check;
  std::size_t minSeeds;
  int mutations;  // per seed
};

const Target targets[] = {
    {"mqtt_decode", fuzzcheck::MqttDecode, 14, 1500},
    {"topics", fuzzcheck::Topics, 8, 300},
    {"acl", fuzzcheck::AclRules, 6, 300},
    {"url", fuzzcheck::Url, 6, 500},
    {"jwt", fuzzcheck::Jwt, 6, 500},
    {"http", fuzzcheck::HttpRequest, 12, 30},
    {"ws_frames", fuzzcheck::WsFrames, 8, 1000},
};

std::vector<std::pair<std::string, Bytes>> loadCorpus(const std::string& target) {
  const auto dir = std::filesystem::path(TARQ_SOURCE_DIR) / "tests" / "fuzz" / "corpus" / target;
  std::vector<std::pair<std::string, Bytes>> seeds;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    std::ifstream in(e.path(), std::ios::binary);
    seeds.emplace_back(e.path().filename().string(),
                       Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()));
  }
  std::sort(seeds.begin(), seeds.end());
  return seeds;
}

// The request log of the HTTP target goes to standard output; keep it out of the test's own.
class quietStdout {
 public:
  quietStdout() : saved_(::dup(1)) {
    std::fflush(stdout);
    const int null = ::open("/dev/null", O_WRONLY);
    if (null >= 0) {
      ::dup2(null, 1);
      ::close(null);
    }
  }
  ~quietStdout() {
    std::fflush(stdout);
    if (saved_ >= 0) {
      ::dup2(saved_, 1);
      ::close(saved_);
    }
  }
  quietStdout(const quietStdout&) = delete;
  quietStdout& operator=(const quietStdout&) = delete;

 private:
  int saved_;
};

const char* run(const Target& t, const Bytes& b) {
  quietStdout quiet;
  return t.check(b.data(), b.size());
}

// The input as a C string literal, for a failure message.
std::string quoted(const Bytes& b) {
  std::string out = "\"";
  for (std::uint8_t c : b) {
    if (c >= 0x20 && c < 0x7f && c != '"' && c != '\\') {
      out.push_back(static_cast<char>(c));
    } else {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x", c);
      out += buf;
    }
  }
  return out + "\"";
}

void PrintTo(const Target& t, std::ostream* os) { *os << t.name; }

class FuzzCorpus : public ::testing::TestWithParam<Target> {};

TEST_P(FuzzCorpus, SeedsHoldTheProperties) {
  const Target& t = GetParam();
  auto seeds = loadCorpus(t.name);
  ASSERT_GE(seeds.size(), t.minSeeds);
  for (const auto& [name, bytes] : seeds) {
    const char* failed = run(t, bytes);
    EXPECT_FALSE(failed) << t.name << "/" << name << ": " << failed;
  }
}

TEST_P(FuzzCorpus, MutationsHoldTheProperties) {
  const Target& t = GetParam();
  std::mt19937 rng(12345);
  auto seeds = loadCorpus(t.name);
  ASSERT_FALSE(seeds.empty());
  for (const auto& [name, seed] : seeds) {
    for (int i = 0; i < t.mutations; ++i) {
      Bytes b = seed;
      const int edits = 1 + static_cast<int>(rng() % 4);
      for (int k = 0; k < edits; ++k) {
        const std::size_t at = b.empty() ? 0 : rng() % b.size();
        switch (rng() % 5) {
          case 0:
            if (!b.empty()) b[at] ^= static_cast<std::uint8_t>(1u << (rng() % 8));
            break;
          case 1:
            if (!b.empty()) b[at] = static_cast<std::uint8_t>(rng());
            break;
          case 2: b.insert(b.begin() + static_cast<long>(at), static_cast<std::uint8_t>(rng())); break;
          case 3:
            if (!b.empty()) b.erase(b.begin() + static_cast<long>(at));
            break;
          case 4: b.resize(at); break;
        }
      }
      const char* failed = run(t, b);
      ASSERT_FALSE(failed) << t.name << "/" << name << " mutation " << i << ": " << failed << "\n"
                           << "input: " << quoted(b);
    }
  }
}

// Most decoder seeds are whole packets, so the round-trip properties are exercised.
TEST(FuzzCorpusMqtt, MostSeedsArePackets) {
  std::size_t decoded = 0;
  for (const auto& [name, bytes] : loadCorpus("mqtt_decode")) {
    if (mqtt::Decode(bytes).status == mqtt::DecodeResult::Status::Packet) ++decoded;
  }
  EXPECT_GE(decoded, 14u);
}

INSTANTIATE_TEST_SUITE_P(Targets, FuzzCorpus, ::testing::ValuesIn(targets),
                         [](const ::testing::TestParamInfo<Target>& p) { return std::string(p.param.name); });

}  // namespace
