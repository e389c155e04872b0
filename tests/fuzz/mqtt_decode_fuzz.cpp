// libFuzzer target for the MQTT decoder. Build and run with clang:
//
//   clang++ -std=c++20 -O1 -g -fsanitize=fuzzer,address,undefined -I. \
//       tests/fuzz/mqtt_decode_fuzz.cpp mqtt/codec.cpp mqtt/packet.cpp -o /tmp/mqtt_decode_fuzz
//   /tmp/mqtt_decode_fuzz -max_total_time=60 /tmp/mqtt-corpus tests/fuzz/corpus
//
// (run from the repository root; the first corpus directory collects new inputs). The unit
// tests replay tests/fuzz/corpus through the same checks.
#include "tests/fuzz/mqtt_decode_check.h"

#include <cstdio>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (const char* failed = mqtt::fuzzcheck::CheckDecode(data, size)) {
    std::fprintf(stderr, "decode property failed: %s\n", failed);
    std::abort();
  }
  return 0;
}
