// MQTT 3.1.1 control packets as values. The codec (codec.h) turns bytes into these and back;
// nothing here does I/O.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace mqtt {

namespace v5 {
struct Connect;
}

enum class MessageType : std::uint8_t {
  Connect = 1,
  Connack = 2,
  Publish = 3,
  Puback = 4,
  Pubrec = 5,
  Pubrel = 6,
  Pubcomp = 7,
  Subscribe = 8,
  Suback = 9,
  Unsubscribe = 10,
  Unsuback = 11,
  Pingreq = 12,
  Pingresp = 13,
  Disconnect = 14,
};

struct FixedHeader {
  mqtt::MessageType MessageType = mqtt::MessageType::Connect;
  bool Dup = false;
  std::uint8_t Qos = 0;
  bool Retain = false;
  std::uint32_t RemainingLength = 0;
};

struct ConnectPacket {
  mqtt::FixedHeader FixedHeader{mqtt::MessageType::Connect};
  std::string ProtocolName;
  std::uint8_t ProtocolVersion = 0;
  bool CleanSession = false;
  bool WillFlag = false;
  std::uint8_t WillQos = 0;
  bool WillRetain = false;
  bool UsernameFlag = false;
  bool PasswordFlag = false;
  bool ReservedBit = false;
  std::uint16_t Keepalive = 0;
  std::string ClientIdentifier;
  std::string WillTopic;
  std::string WillMessage;
  std::string Username;
  std::string Password;
  // The whole MQTT 5 CONNECT (properties, will properties) when ProtocolVersion is 5; the
  // fields above then hold its common part.
  std::shared_ptr<const v5::Connect> V5;

  // The CONNACK return code for this CONNECT: 0 accepted, 1 bad protocol level, 2 identifier
  // rejected, 4 password without user name, 255 malformed. Checks run in a fixed order; the
  // first that applies gives the code.
  std::uint8_t Validate() const;
};

struct ConnackPacket {
  mqtt::FixedHeader FixedHeader{mqtt::MessageType::Connack};
  bool SessionPresent = false;
  std::uint8_t ReturnCode = 0;
};

// Topic and payload of a PUBLISH. Immutable once made and shared by reference between the
// retained store, every subscriber's write queue and in-flight map.
//
// A message published over MQTT 5 also carries its properties: Props holds those that go to
// every subscriber unchanged, encoded as on the wire without their length (User Property,
// Content Type, Payload Format Indicator, Response Topic, Correlation Data); the Message
// Expiry Interval is kept as the time it ends, ExpiresAt (seconds since the Unix epoch, 0:
// never), so that each sending can tell the interval left. Per-delivery properties (Topic
// Alias, Subscription Identifier) are never part of the body.
struct PublishBody {
  PublishBody(std::string topic, std::string payload) : TopicName(std::move(topic)), Payload(std::move(payload)) {}
  PublishBody(std::string topic, std::string payload, std::string props, std::int64_t expiresAt)
      : TopicName(std::move(topic)), Payload(std::move(payload)), Props(std::move(props)), ExpiresAt(expiresAt) {}
  const std::string TopicName;
  const std::string Payload;
  const std::string Props;
  const std::int64_t ExpiresAt = 0;
};

struct PublishPacket {
  mqtt::FixedHeader FixedHeader{mqtt::MessageType::Publish};
  std::uint16_t MessageID = 0;  // 0 at QoS 0
  // MQTT 5, per delivery or per received packet: the Topic Alias the packet carried (inbound,
  // resolved by the broker) and the Subscription Identifier of the subscription it is sent for
  // (outbound, 0: none).
  std::uint16_t TopicAlias = 0;
  std::uint32_t SubscriptionID = 0;
  std::shared_ptr<const PublishBody> Body;

  PublishPacket() = default;
  PublishPacket(std::string topic, std::string payload, std::uint8_t qos = 0, bool retain = false, std::uint16_t id = 0)
      : MessageID(id), Body(std::make_shared<const PublishBody>(std::move(topic), std::move(payload))) {
    FixedHeader.Qos = qos;
    FixedHeader.Retain = retain;
  }
  std::string_view TopicName() const { return Body ? std::string_view(Body->TopicName) : std::string_view(); }
  std::string_view Payload() const { return Body ? std::string_view(Body->Payload) : std::string_view(); }
};

struct PubackPacket {
  mqtt::FixedHeader FixedHeader{mqtt::MessageType::Puback};
  std::uint16_t MessageID = 0;
  std::uint8_t ReasonCode = 0;  // MQTT 5 only
};
struct PubrecPacket {
  mqtt::FixedHeader FixedHeader{mqtt::MessageType::Pubrec};
  std::uint16_t MessageID = 0;
  std::uint8_t ReasonCode = 0;  // MQTT 5 only
};
struct PubrelPacket {
  mqtt::FixedHeader FixedHeader{mqtt::MessageType::Pubrel, false, 1};  // [MQTT-3.6.1-1] QoS bits are 01
  std::uint16_t MessageID = 0;
  std::uint8_t ReasonCode = 0;  // MQTT 5 only
};
struct PubcompPacket {
  mqtt::FixedHeader FixedHeader{mqtt::MessageType::Pubcomp};
  std::uint16_t MessageID = 0;
  std::uint8_t ReasonCode = 0;  // MQTT 5 only
};

struct SubscribePacket {
  mqtt::FixedHeader FixedHeader{mqtt::MessageType::Subscribe, false, 1};  // [MQTT-3.8.1-1]
  std::uint16_t MessageID = 0;
  std::vector<std::string> Topics;
  std::vector<std::uint8_t> Qoss;
  // MQTT 5: each filter's options byte as sent (No Local 0x04, Retain As Published 0x08, Retain
  // Handling in 0x30), and the Subscription Identifier (0: none). Empty for MQTT 3.1.1.
  std::vector<std::uint8_t> Options;
  std::uint32_t SubscriptionID = 0;
};

struct SubackPacket {
  mqtt::FixedHeader FixedHeader{mqtt::MessageType::Suback};
  std::uint16_t MessageID = 0;
  std::vector<std::uint8_t> ReturnCodes;
};

struct UnsubscribePacket {
  mqtt::FixedHeader FixedHeader{mqtt::MessageType::Unsubscribe, false, 1};  // [MQTT-3.10.1-1]
  std::uint16_t MessageID = 0;
  std::vector<std::string> Topics;
};

struct UnsubackPacket {
  mqtt::FixedHeader FixedHeader{mqtt::MessageType::Unsuback};
  std::uint16_t MessageID = 0;
  std::vector<std::uint8_t> ReasonCodes;  // MQTT 5 only, one per filter
};

struct PingreqPacket {
  mqtt::FixedHeader FixedHeader{mqtt::MessageType::Pingreq};
};
struct PingrespPacket {
  mqtt::FixedHeader FixedHeader{mqtt::MessageType::Pingresp};
};
struct DisconnectPacket {
  mqtt::FixedHeader FixedHeader{mqtt::MessageType::Disconnect};
  // MQTT 5: the reason code, and the Session Expiry Interval when the client changes it.
  std::uint8_t ReasonCode = 0;
  std::optional<std::uint32_t> SessionExpiry;
  std::string ReasonString;  // MQTT 5, sent by the broker; empty: none
};

using ControlPacket = std::variant<ConnectPacket, ConnackPacket, PublishPacket, PubackPacket, PubrecPacket,
                                   PubrelPacket, PubcompPacket, SubscribePacket, SubackPacket, UnsubscribePacket,
                                   UnsubackPacket, PingreqPacket, PingrespPacket, DisconnectPacket>;

// The kind of a packet, and the name the dispatch's debug line uses for it ("PublishPacket").
MessageType TypeOf(const ControlPacket& p);
std::string_view TypeName(MessageType t);

// An empty packet of the given kind, with its fixed header as the kind requires; none for a
// value outside the fourteen kinds.
std::optional<ControlPacket> NewControlPacket(MessageType t);

}  // namespace mqtt
