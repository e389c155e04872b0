/*
 * Turns the wall clock into a nonzero 16-bit packet identifier: 65,536 ns has low bits 0 and gives
 * 1, as 65,537 does.
 */
#include "util/message_id.h"

#include <chrono>

namespace util {

std::uint16_t StoredMessageID(std::int64_t nanos) {
  const auto id = static_cast<std::uint16_t>(static_cast<std::uint64_t>(nanos) & 0xFFFF);
  return id == 0 ? 1 : id;
}

std::uint16_t ClockMessageID() {
  using namespace std::chrono;
  return StoredMessageID(duration_cast<nanoseconds>(system_clock::now().time_since_epoch()).count());
}

}  // namespace util
