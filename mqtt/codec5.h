// Bytes to MQTT 5 packets and back: bytes in, a packet value or an error out, no I/O. The
// fixed header and texts are as in MQTT 3.1.1 (codec.h); MQTT 5 adds properties, reason codes,
// subscription options and AUTH.
//
// Decoding is incremental like mqtt::Decode. A fault is either a Malformed Packet (0x81) or a
// Protocol Error (0x82), the reason a server puts in its DISCONNECT. Encoding writes the
// shortest form the standard allows (an acknowledgement with reason Success and no properties
// is two bytes; a DISCONNECT or AUTH with Success and no properties is empty).
#pragma once

#include "mqtt/packet5.h"

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace mqtt::v5 {

struct DecodeResult {
  enum class Status { NeedMore, Decoded, Error };
  Status status = Status::NeedMore;
  std::size_t consumed = 0;                 // bytes of the packet, when status is Decoded
  std::size_t packetSize = 0;               // whole size of the next packet once its fixed header is known, else 0
  Packet packet;                            // valid when status is Packet
  ReasonCode reason = ReasonCode::Success;  // MalformedPacket or ProtocolError, when status is Error
  std::string error;                        // text of the failure, when status is Error
};

// Decodes the first packet in data. A packet whose whole size exceeds maxPacketSize is an
// error (PacketTooLarge) as soon as its length is known.
DecodeResult Decode(std::span<const std::uint8_t> data, std::size_t maxPacketSize);

// Appends the encoding of p to out. A packet MQTT 5 cannot carry (a text above 65,535 bytes, a
// property its kind does not allow, a reason code its kind does not know, a QoS above 2, a
// packet above the largest remaining length) appends nothing and returns false.
[[nodiscard]] bool Encode(const Packet& p, std::string& out);

}  // namespace mqtt::v5
