// libFuzzer target for the MQTT decoder. Built by CMake in a build directory of its own with
// clang and -DTARQ_FUZZ=ON (README, "Fuzzing"); run from the repository root, the first corpus
// directory collecting new inputs:
//
//   build-fuzz/tests/mqtt_decode_fuzz -max_total_time=60 /tmp/mqtt-corpus tests/fuzz/corpus
//
// The unit tests replay tests/fuzz/corpus through the same checks.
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
