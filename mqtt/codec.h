// Bytes to packets and packets to bytes, MQTT 3.1.1 (and 3.1's CONNECT).
//
// Decoding is incremental: give Decode whatever bytes have arrived; it either needs more,
// yields one packet and the number of bytes it used, or reports the stream as malformed.
// Encoding appends the whole packet to a buffer, ready for one write.
#pragma once

#include "mqtt/packet.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace mqtt {

inline constexpr std::size_t kMaxRemainingLength = 268'435'455;
inline constexpr std::size_t kDefaultMaxPacketSize = 16 * 1024 * 1024;

struct DecodeResult {
  enum class Status { NeedMore, Packet, Error };
  Status status = Status::NeedMore;
  std::size_t consumed = 0;    // bytes of the packet, when status is Packet
  std::size_t packetSize = 0;  // whole size of the next packet once its fixed header is known, else 0
  ControlPacket packet;        // valid when status is Packet
  std::string error;           // text of the failure when status is Error
};

// Decodes the first packet in data. A packet whose whole size (fixed header included) exceeds
// maxPacketSize is an error as soon as its length is known, before its body arrives.
DecodeResult Decode(std::span<const std::uint8_t> data, std::size_t maxPacketSize = kDefaultMaxPacketSize);

// Appends the encoding of p to out. The fixed-header flags come from the kind (PUBREL,
// SUBSCRIBE and UNSUBSCRIBE always carry 0010) and, for PUBLISH, from Dup, Qos and Retain;
// RemainingLength is computed. A packet that MQTT cannot carry (a text longer than 65535
// bytes, a remaining length above kMaxRemainingLength, a QoS above 2) appends nothing and
// returns false: the caller must not send anything in its place.
[[nodiscard]] bool Encode(const ControlPacket& p, std::string& out);

// Appends a PUBLISH made of a shared body and per-delivery header fields (qos, dup, retain,
// id). The body's bytes are copied into out; use PublishHeader for a zero-copy gather write.
[[nodiscard]] bool EncodePublish(const PublishBody& body, std::uint8_t qos, bool dup, bool retain, std::uint16_t id,
                                 std::string& out);

// The bytes of a PUBLISH that are not its topic or payload, for a gather write of
// [head][topic][id][payload]: head is the fixed header, remaining length and topic length;
// id is empty at QoS 0. Nothing when the body cannot be carried (see Encode): the topic and
// payload must then not be written either.
struct PublishHeader {
  std::uint8_t head[7];
  std::uint8_t headLen = 0;
  std::uint8_t id[2];
  std::uint8_t idLen = 0;
};
[[nodiscard]] std::optional<PublishHeader> MakePublishHeader(const PublishBody& body, std::uint8_t qos, bool dup,
                                                             bool retain, std::uint16_t id);

// Number of bytes Encode would append (0 when it would refuse the packet).
std::size_t EncodedSize(const ControlPacket& p);

}  // namespace mqtt
