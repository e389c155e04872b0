// Replays the fuzz seed corpus, and a fixed set of mutations of it, through the decoder's
// properties (tests/fuzz/mqtt_decode_check.h), so the fuzz checks run with every unit test
// build, sanitizer builds included.
#include "tests/fuzz/mqtt_decode_check.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;

// The path starts from the source directory set at build time, so the working directory does not
// matter. Files are read in binary, byte for byte.
std::vector<std::pair<std::string, Bytes>> LoadCorpus() {
  const auto dir = std::filesystem::path(TARQ_SOURCE_DIR) / "tests" / "fuzz" / "corpus";
  std::vector<std::pair<std::string, Bytes>> seeds;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    std::ifstream in(e.path(), std::ios::binary);
    seeds.emplace_back(e.path().filename().string(),
                       Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()));
  }
  return seeds;
}

// Gives nullptr when the properties hold, otherwise a text naming the one that failed.
const char* Check(const Bytes& b) { return mqtt::fuzzcheck::CheckDecode(b.data(), b.size()); }

TEST(FuzzCorpus, SeedsHoldTheDecodeProperties) {
  auto seeds = LoadCorpus();
  ASSERT_GE(seeds.size(), 14u);
  std::size_t decoded = 0;
  for (const auto& [name, bytes] : seeds) {
    const char* failed = Check(bytes);
    // The message is only streamed on failure, when failed is not null.
    EXPECT_EQ(failed, nullptr) << name << ": " << failed;
    if (mqtt::Decode(bytes).status == mqtt::DecodeResult::Status::Packet) ++decoded;
  }
  // Most seeds are valid packets, so the round-trip checks are exercised.
  EXPECT_GE(decoded, 14u);
}

TEST(FuzzCorpus, MutationsHoldTheDecodeProperties) {
  // The fixed seed makes runs repeatable. One generator serves all corpus files in turn, so adding
  // a file changes the mutations of those after it.
  std::mt19937 rng(12345);
  auto seeds = LoadCorpus();
  ASSERT_FALSE(seeds.empty());
  for (const auto& [name, seed] : seeds) {
    for (int i = 0; i < 1500; ++i) {
      Bytes b = seed;
      const int edits = 1 + static_cast<int>(rng() % 4);
      for (int k = 0; k < edits; ++k) {
        // An index of an existing byte, or 0 when earlier edits emptied the buffer. The edits that
        // touch a byte therefore check for empty first, while inserting at 0 still works.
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
          // Keeps the first at bytes, so 10 bytes with at = 4 become 4, like a packet cut off in
          // transit.
          case 4: b.resize(at); break;
        }
      }
      const char* failed = Check(b);
      ASSERT_EQ(failed, nullptr) << name << " mutation " << i << ": " << failed;
    }
  }
}

}  // namespace
