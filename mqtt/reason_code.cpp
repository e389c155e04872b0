/*
 * Answers which packets a reason code may appear in and what it is called there, from one constant
 * table searched by code value. Each row holds a set of packet types as a bit mask, so the
 * permission check is a search followed by a mask test. The value 0x00 has a different name in
 * DISCONNECT and SUBACK, so both lookups settle those two packets before they search. The mapping
 * from v3 return codes is a separate switch that does not use the table.
 */
#include "mqtt/reason_code.h"

namespace mqtt {

namespace {

// The type's number is its bit position: AUTH, 15, gives 0x8000, the highest bit the mask can
// hold. A number of 16 or more would be cut off by the cast.
constexpr std::uint16_t bit(MessageType t) { return static_cast<std::uint16_t>(1u << static_cast<unsigned>(t)); }

constexpr std::uint16_t kConnack = bit(MessageType::Connack), kPuback = bit(MessageType::Puback),
                        kPubrec = bit(MessageType::Pubrec), kPubrel = bit(MessageType::Pubrel),
                        kPubcomp = bit(MessageType::Pubcomp), kSuback = bit(MessageType::Suback),
                        kUnsuback = bit(MessageType::Unsuback), kDisconnect = bit(MessageType::Disconnect),
                        kAuth = bit(kAuthType);

struct Row {
  std::uint8_t code;
  // Packet types OR-ed together; 0x92 carries kPubrel | kPubcomp and so is refused in a PUBACK.
  std::uint16_t packets;
  std::string_view name;
};

// The standard's table of reason codes.
constexpr Row kRows[] = {
    {0x00, kConnack | kPuback | kPubrec | kPubrel | kPubcomp | kUnsuback | kAuth, "Success"},
    {0x01, kSuback, "Granted QoS 1"},
    {0x02, kSuback, "Granted QoS 2"},
    {0x04, kDisconnect, "Disconnect with Will Message"},
    {0x10, kPuback | kPubrec, "No matching subscribers"},
    {0x11, kUnsuback, "No subscription existed"},
    {0x18, kAuth, "Continue authentication"},
    {0x19, kAuth, "Re-authenticate"},
    {0x80, kConnack | kPuback | kPubrec | kSuback | kUnsuback | kDisconnect, "Unspecified error"},
    {0x81, kConnack | kDisconnect, "Malformed Packet"},
    {0x82, kConnack | kDisconnect, "Protocol Error"},
    {0x83, kConnack | kPuback | kPubrec | kSuback | kUnsuback | kDisconnect, "Implementation specific error"},
    {0x84, kConnack, "Unsupported Protocol Version"},
    {0x85, kConnack, "Client Identifier not valid"},
    {0x86, kConnack, "Bad User Name or Password"},
    {0x87, kConnack | kPuback | kPubrec | kSuback | kUnsuback | kDisconnect, "Not authorized"},
    {0x88, kConnack, "Server unavailable"},
    {0x89, kConnack | kDisconnect, "Server busy"},
    {0x8A, kConnack, "Banned"},
    {0x8B, kDisconnect, "Server shutting down"},
    {0x8C, kConnack | kDisconnect, "Bad authentication method"},
    {0x8D, kDisconnect, "Keep Alive timeout"},
    {0x8E, kDisconnect, "Session taken over"},
    {0x8F, kSuback | kUnsuback | kDisconnect, "Topic Filter invalid"},
    {0x90, kConnack | kPuback | kPubrec | kDisconnect, "Topic Name invalid"},
    {0x91, kPuback | kPubrec | kSuback | kUnsuback, "Packet Identifier in use"},
    {0x92, kPubrel | kPubcomp, "Packet Identifier not found"},
    {0x93, kDisconnect, "Receive Maximum exceeded"},
    {0x94, kDisconnect, "Topic Alias invalid"},
    {0x95, kConnack | kDisconnect, "Packet too large"},
    {0x96, kDisconnect, "Message rate too high"},
    {0x97, kConnack | kPuback | kPubrec | kSuback | kDisconnect, "Quota exceeded"},
    {0x98, kDisconnect, "Administrative action"},
    {0x99, kConnack | kPuback | kPubrec | kDisconnect, "Payload format invalid"},
    {0x9A, kConnack | kDisconnect, "Retain not supported"},
    {0x9B, kConnack | kDisconnect, "QoS not supported"},
    {0x9C, kConnack | kDisconnect, "Use another server"},
    {0x9D, kConnack | kDisconnect, "Server moved"},
    {0x9E, kSuback | kDisconnect, "Shared Subscriptions not supported"},
    {0x9F, kConnack | kDisconnect, "Connection rate exceeded"},
    {0xA0, kDisconnect, "Maximum connect time"},
    {0xA1, kSuback | kDisconnect, "Subscription Identifiers not supported"},
    {0xA2, kSuback | kDisconnect, "Wildcard Subscriptions not supported"},
};

// Linear scan that stops at the first match, so a second row with the same code would never be
// seen. Null means the value is not in the table.
const Row* find(std::uint8_t code) {
  for (const Row& r : kRows)
    if (r.code == code) return &r;
  return nullptr;
}

}  // namespace

bool ReasonCodeAllowed(std::uint8_t code, MessageType t) {
  // Success is also "Normal disconnection" and "Granted QoS 0".
  if (code == 0x00 && (t == MessageType::Disconnect || t == MessageType::Suback)) return true;
  // The row for 0x00 lacks the DISCONNECT and SUBACK bits, so without the test above those two
  // would be refused here.
  const Row* r = find(code);
  return r && (r->packets & bit(t)) != 0;
}

std::string_view ReasonCodeName(ReasonCode code, MessageType t) {
  if (code == ReasonCode::Success) {
    if (t == MessageType::Disconnect) return "Normal disconnection";
    if (t == MessageType::Suback) return "Granted QoS 0";
  }
  const Row* r = find(static_cast<std::uint8_t>(code));
  // A known code gets its name even in a packet that may not carry it. The names are literals, so
  // the view stays valid after the call.
  return r ? r->name : std::string_view();
}

// The order differs between versions, so no fixed offset would do: 3 becomes 0x88 but 4 becomes
// 0x86. Zero, an accepted connection in v3, also reaches the default and yields UnspecifiedError.
ReasonCode FromConnackV3(std::uint8_t returnCode) {
  switch (returnCode) {
    case 1: return ReasonCode::UnsupportedProtocolVersion;
    case 2: return ReasonCode::ClientIdentifierNotValid;
    case 3: return ReasonCode::ServerUnavailable;
    case 4: return ReasonCode::BadUserNameOrPassword;
    case 5: return ReasonCode::NotAuthorized;
    default: return ReasonCode::UnspecifiedError;
  }
}

}  // namespace mqtt
