/*
 * Grades a CONNECT with a CONNACK return code and maps packet kinds to names and to default packet
 * values. TypeOf takes the kind from the fixed header inside the value, while NewControlPacket
 * chooses the struct from the kind. The two agree as long as a packet's FixedHeader.MessageType
 * keeps the default its struct gives it.
 */
#include "mqtt/packet.h"

namespace mqtt {

namespace {
constexpr std::size_t kMaxStringLength = 65535;
}  // namespace

std::uint8_t ConnectPacket::Validate() const {
  // MQTT 5 allows a password without a user name, and an empty identifier without Clean Start.
  const bool v5 = V5 && ProtocolName == "MQTT" && ProtocolVersion == 5;
  if (PasswordFlag && !UsernameFlag && !v5) return 4;
  if (ReservedBit) return 255;
  // A known name with the wrong level ends here: "MQTT" at level 6 gives 1, and so does "MQTT" at
  // level 5 when V5 is null. An unknown name passes this test and gets 255 from the next one.
  if ((ProtocolName == "MQIsdp" && ProtocolVersion != 3) || (ProtocolName == "MQTT" && ProtocolVersion != 4 && !v5)) {
    return 1;
  }
  if (ProtocolName != "MQIsdp" && ProtocolName != "MQTT") return 255;
  // These fields travel behind a two-byte length, so a longer value could not have come from the
  // wire or be written to it.
  if (ClientIdentifier.size() > kMaxStringLength || Username.size() > kMaxStringLength ||
      Password.size() > kMaxStringLength) {
    return 255;
  }
  if (ClientIdentifier.empty() && !CleanSession && !v5) return 2;
  return 0;
}

MessageType TypeOf(const ControlPacket& p) {
  // The generic lambda compiles only while every alternative of ControlPacket has a FixedHeader
  // with a MessageType.
  return std::visit([](const auto& pk) { return pk.FixedHeader.MessageType; }, p);
}

std::string_view TypeName(MessageType t) {
  switch (t) {
    case MessageType::Connect: return "ConnectPacket";
    case MessageType::Connack: return "ConnackPacket";
    case MessageType::Publish: return "PublishPacket";
    case MessageType::Puback: return "PubackPacket";
    case MessageType::Pubrec: return "PubrecPacket";
    case MessageType::Pubrel: return "PubrelPacket";
    case MessageType::Pubcomp: return "PubcompPacket";
    case MessageType::Subscribe: return "SubscribePacket";
    case MessageType::Suback: return "SubackPacket";
    case MessageType::Unsubscribe: return "UnsubscribePacket";
    case MessageType::Unsuback: return "UnsubackPacket";
    case MessageType::Pingreq: return "PingreqPacket";
    case MessageType::Pingresp: return "PingrespPacket";
    case MessageType::Disconnect: return "DisconnectPacket";
  }
  // Reached for a value with no enumerator, such as 15 cast to MessageType.
  return "UnknownPacket";
}

// A new PublishPacket has a null Body, which its TopicName and Payload accessors read as empty.
std::optional<ControlPacket> NewControlPacket(MessageType t) {
  switch (t) {
    case MessageType::Connect: return ConnectPacket{};
    case MessageType::Connack: return ConnackPacket{};
    case MessageType::Publish: return PublishPacket{};
    case MessageType::Puback: return PubackPacket{};
    case MessageType::Pubrec: return PubrecPacket{};
    case MessageType::Pubrel: return PubrelPacket{};
    case MessageType::Pubcomp: return PubcompPacket{};
    case MessageType::Subscribe: return SubscribePacket{};
    case MessageType::Suback: return SubackPacket{};
    case MessageType::Unsubscribe: return UnsubscribePacket{};
    case MessageType::Unsuback: return UnsubackPacket{};
    case MessageType::Pingreq: return PingreqPacket{};
    case MessageType::Pingresp: return PingrespPacket{};
    case MessageType::Disconnect: return DisconnectPacket{};
  }
  return std::nullopt;
}

}  // namespace mqtt
