// The libFuzzer entry point of one fuzz target: TARQ_FUZZ_CHECK names its check (checks.h).
// A failed property is reported and ends the run like a crash, so libFuzzer keeps the input.
#include "tests/fuzz/checks.h"

#include <unistd.h>

#include <cstdlib>
#include <cstring>

namespace {

// Standard error as it was at start: libFuzzer may close the original (-close_fd_mask=2) to
// quiet a target's own output.
int reportFd = 2;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  if (const int fd = ::dup(2); fd >= 0) reportFd = fd;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (const char* failed = TARQ_FUZZ_CHECK(data, size)) {
    constexpr const char prefix[] = "==fuzz== property failed: ";
    [[maybe_unused]] auto a = ::write(reportFd, prefix, sizeof prefix - 1);
    [[maybe_unused]] auto b = ::write(reportFd, failed, std::strlen(failed));
    [[maybe_unused]] auto c = ::write(reportFd, "\n", 1);
    std::abort();
  }
  return 0;
}
