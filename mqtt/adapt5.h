// The broker speaks MQTT 5 through the packet records of packet.h: an MQTT 5 packet a client
// sends becomes the record of its kind (with the fields MQTT 5 adds), and a record is encoded
// for an MQTT 5 client here. A PUBLISH keeps its message properties in its body (PublishBody::
// Props, ExpiresAt), so a message is the same value whichever version published it; a v3 client
// is sent it without them.
#pragma once

#include "mqtt/packet.h"
#include "mqtt/packet5.h"

#include <cstdint>
#include <string>

namespace mqtt::v5 {

// Why a packet from a client cannot become a record: the reason of the server's DISCONNECT.
struct AdaptFault {
  ReasonCode reason = ReasonCode::Success;
  std::string text;
};

// Turns a packet a client sent into its record; now (seconds since the Unix epoch) dates a
// Message Expiry Interval. A kind a client may not send after CONNECT (CONNACK, SUBACK,
// UNSUBACK, PINGRESP, a second CONNECT, AUTH) and a PUBLISH carrying a Subscription Identifier
// are Protocol Errors.
std::optional<AdaptFault> FromV5(Packet&& in, std::int64_t now, ControlPacket& out);

// The record of a CONNECT: the common fields filled, the whole packet kept in V5.
ConnectPacket ConnectRecord(Connect&& in);

// Appends p encoded for an MQTT 5 client (any kind but PUBLISH, which EncodePublish writes);
// false when it cannot be carried.
[[nodiscard]] bool EncodeRecord(const ControlPacket& p, std::string& out);

// Per-delivery parts of an MQTT 5 PUBLISH.
struct Delivery {
  std::uint8_t qos = 0;
  bool dup = false;
  bool retain = false;
  std::uint16_t id = 0;
  std::uint32_t subscriptionID = 0;  // 0: none
  std::uint16_t topicAlias = 0;      // 0: none
  bool omitTopic = false;            // the alias stands for the topic
};
// Appends the PUBLISH of body for an MQTT 5 client: its shared properties, and the interval left
// of its expiry at now (at least 1 while it has not expired). False when it cannot be carried.
[[nodiscard]] bool EncodePublish(const PublishBody& body, const Delivery& d, std::int64_t now, std::string& out);
// Bytes EncodePublish would append (0 when it would refuse).
std::size_t PublishSize(const PublishBody& body, const Delivery& d, std::int64_t now);

// Whether body may be delivered at now: false once its Message Expiry Interval has passed.
inline bool Alive(const PublishBody& body, std::int64_t now) { return body.ExpiresAt == 0 || body.ExpiresAt > now; }

// Whether body's properties mark its payload as UTF-8 (Payload Format Indicator 1).
bool PayloadIsText(const PublishBody& body);

// The message properties of props that a body keeps (everything but Topic Alias, Subscription
// Identifier and Message Expiry Interval), encoded without their length.
std::string BodyProps(const Properties& props);
// The body's properties decoded (Message Expiry Interval not among them).
Properties DecodeBodyProps(const std::string& props);

}  // namespace mqtt::v5
