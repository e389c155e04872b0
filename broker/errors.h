// The kinds of broker errors that callers act on; the texts stay those of the log.
#pragma once

#include <system_error>
#include <type_traits>

namespace broker {

enum class Errc {
  droppedQos0 = 1,     // a QoS 0 PUBLISH dropped for a client's full send queue
  connectionLost,      // the client has no connection any more
  messageIdInUse,      // an inbound QoS 2 identifier still awaits its PUBREL
  messageIdNotFound,   // a PUBREL for an identifier that awaits none
  tooManyAwaitingRel,  // the table of identifiers awaiting release is full
  writeFault,          // a packet could not be queued for a fault (out of memory)
  unencodable,         // a packet MQTT cannot carry (a text of more than 65,535 bytes)
  droppedQueueFull,    // a QoS 1 or 2 delivery dropped for a client's full outbox
  tooManyLevels,       // a filter or name with more levels than the store accepts
  invalidTopic,        // a topic name no filter can select (empty, or holding a wildcard)
  retainedMessages,    // retaining it would exceed maxRetainedMessages
  retainedBytes,       // retaining it would exceed maxRetainedBytes
  expired,             // the message's expiry interval has passed: not sent (counted where found)
  tooLargeForClient,   // larger than the Maximum Packet Size of the MQTT 5 client: not sent
};

const std::error_category& errorCategory();
inline std::error_code make_error_code(Errc e) { return {static_cast<int>(e), errorCategory()}; }

}  // namespace broker

template <>
struct std::is_error_code_enum<broker::Errc> : std::true_type {};
