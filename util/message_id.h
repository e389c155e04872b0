// Packet identifiers made from the clock, for messages that have none of their own (a QoS 0
// message the bridge stores, a publish through the HTTP API).
#pragma once

#include <cstdint>

namespace util {

// The low 16 bits of nanos (the time in nanoseconds since the Unix epoch), and 1 where those
// are 0: an identifier of 0 means "none" to the bridge, which never stores such a message.
std::uint16_t StoredMessageID(std::int64_t nanos);
// StoredMessageID of the current time.
std::uint16_t ClockMessageID();

}  // namespace util
