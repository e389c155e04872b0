// MQTT 5 properties as data: one table holds every property identifier with its wire type, the
// packets that allow it and whether it may appear more than once there; one decoder and one
// encoder are driven by it. A property in a packet that does not allow it, a second copy of one
// allowed only once, or a value outside its range is refused by the table, not by each packet.
//
// Variable byte integers (the remaining length, property lengths, Subscription Identifier) are
// here too: 1 to 4 bytes, 7 bits each, least significant first, at most 268,435,455.
#pragma once

#include "mqtt/packet.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace mqtt {

inline constexpr std::uint32_t kMaxVarInt = 268'435'455;

// Appends v (at most kMaxVarInt) in its shortest form; false and nothing appended above it.
bool AppendVarInt(std::uint32_t v, std::string& out);
// Bytes AppendVarInt writes for v (0 above kMaxVarInt).
std::size_t VarIntSize(std::uint32_t v);

struct VarIntResult {
  enum class Status { Ok, NeedMore, Malformed };
  Status status = Status::NeedMore;
  std::uint32_t value = 0;
  std::size_t size = 0;  // bytes read, when Ok
};
// Reads a variable byte integer at the start of data. A fifth byte, or a form longer than
// needed for its value, is malformed ([MQTT-1.5.5-1]: the shortest form must be used).
VarIntResult ReadVarInt(std::span<const std::uint8_t> data);

enum class PropertyId : std::uint8_t {
  PayloadFormatIndicator = 0x01,
  MessageExpiryInterval = 0x02,
  ContentType = 0x03,
  ResponseTopic = 0x08,
  CorrelationData = 0x09,
  SubscriptionIdentifier = 0x0B,
  SessionExpiryInterval = 0x11,
  AssignedClientIdentifier = 0x12,
  ServerKeepAlive = 0x13,
  AuthenticationMethod = 0x15,
  AuthenticationData = 0x16,
  RequestProblemInformation = 0x17,
  WillDelayInterval = 0x18,
  RequestResponseInformation = 0x19,
  ResponseInformation = 0x1A,
  ServerReference = 0x1C,
  ReasonString = 0x1F,
  ReceiveMaximum = 0x21,
  TopicAliasMaximum = 0x22,
  TopicAlias = 0x23,
  MaximumQos = 0x24,
  RetainAvailable = 0x25,
  UserProperty = 0x26,
  MaximumPacketSize = 0x27,
  WildcardSubscriptionAvailable = 0x28,
  SubscriptionIdentifierAvailable = 0x29,
  SharedSubscriptionAvailable = 0x2A,
};

enum class PropertyType { Byte, TwoByteInteger, FourByteInteger, VarInt, Utf8String, BinaryData, Utf8StringPair };

// Where a property list stands: a packet kind, or the will properties of a CONNECT.
enum class PropertyPlace : std::uint8_t {
  Connect = 1,
  Connack,
  Publish,
  Puback,
  Pubrec,
  Pubrel,
  Pubcomp,
  Subscribe,
  Suback,
  Unsubscribe,
  Unsuback,
  Disconnect = 14,
  Auth = 15,
  Will = 16,
};
PropertyPlace PlaceOf(MessageType t);

struct PropertyDef {
  PropertyId id;
  PropertyType type;
  std::string_view name;
  std::uint32_t places;                     // bit (1 << PropertyPlace) for each place that allows it
  std::uint32_t repeatable;                 // the places where it may appear more than once
  std::uint32_t min = 0, max = 0xFFFFFFFF;  // the allowed range of an integer value
};
// The table row of an identifier; nullptr for an identifier MQTT 5 does not define.
const PropertyDef* FindProperty(std::uint8_t id);
std::span<const PropertyDef> PropertyTable();

using PropertyValue = std::variant<std::uint32_t, std::string, std::pair<std::string, std::string>>;

struct Property {
  PropertyId id;
  PropertyValue value;  // integers as uint32_t, strings and binary data as string, pairs as pair
  bool operator==(const Property&) const = default;
};

// A property list in wire order.
struct Properties {
  std::vector<Property> list;

  bool operator==(const Properties&) const = default;
  bool empty() const { return list.empty(); }
  // The first value of id, if present.
  std::optional<std::uint32_t> Int(PropertyId id) const;
  const std::string* Text(PropertyId id) const;
  void Add(PropertyId id, PropertyValue value) { list.push_back({id, std::move(value)}); }
};

// Why a property list (or a packet) was refused: MalformedPacket (0x81) or ProtocolError (0x82),
// as the standard classes the fault, with a text for the log.
struct PropertyError {
  std::uint8_t reason = 0x81;
  std::string text;
};

// Reads a property list (its variable byte integer length, then the properties) for place from
// the start of data; on success `used` is the number of bytes it took.
std::optional<PropertyError> DecodeProperties(std::span<const std::uint8_t> data, PropertyPlace place, Properties& out,
                                              std::size_t& used);

// Bytes EncodeProperties writes for props (its length included); nullopt when props cannot be
// carried in place (a property the place does not allow, a repeated one, a value out of range
// or too long).
std::optional<std::size_t> PropertiesSize(const Properties& props, PropertyPlace place);
// Appends the property list (length first); false, with nothing appended, where PropertiesSize
// gives nullopt.
bool EncodeProperties(const Properties& props, PropertyPlace place, std::string& out);

}  // namespace mqtt
