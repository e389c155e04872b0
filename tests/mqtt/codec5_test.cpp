// The MQTT 5 codec against byte vectors worked out by hand from the OASIS standard's packet
// layouts, and the property table against the standard's list.
#include "mqtt/codec5.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

namespace mqtt::v5 {
namespace {

using Bytes = std::vector<std::uint8_t>;

// "10 0e 00 04 'MQTT'" style: hex bytes, and quoted runs of ASCII.
Bytes B(std::string_view pattern) {
  // Spaces only separate, and hex must come as two digits per byte. For example, "10 'ab'" gives
  // 10 61 62. Spaces inside quotes are kept as bytes, and each quoted run must be closed.
  Bytes out;
  for (std::size_t i = 0; i < pattern.size();) {
    char c = pattern[i];
    if (c == ' ') {
      ++i;
    } else if (c == '\'') {
      std::size_t end = pattern.find('\'', i + 1);
      for (std::size_t k = i + 1; k < end; ++k) out.push_back(static_cast<std::uint8_t>(pattern[k]));
      i = end + 1;
    } else {
      out.push_back(static_cast<std::uint8_t>(std::stoul(std::string(pattern.substr(i, 2)), nullptr, 16)));
      i += 2;
    }
  }
  return out;
}

// A failed encoding is reported here but does not stop the caller, which goes on to compare
// whatever bytes were produced.
Bytes Enc(const Packet& p) {
  std::string s;
  EXPECT_TRUE(Encode(p, s));
  return Bytes(s.begin(), s.end());
}

// The default limit of 1 MiB is far above the vectors here; only the size limit case passes its
// own.
DecodeResult Dec(const Bytes& b, std::size_t max = 1 << 20) { return Decode(b, max); }

using P = PropertyId;

// ---- variable byte integers ----

TEST(VarInt, BoundariesOfEachLength) {
  // Each byte carries seven bits plus a continuation bit, so the length grows at 2^7, 2^14 and
  // 2^21. 128 has low bits 0 and a carry of 1, hence 80 01. Each pair takes the last value of one
  // length and the first of the next.
  const std::pair<std::uint32_t, const char*> cases[] = {
      {0, "00"},           {127, "7f"},           {128, "80 01"},           {16383, "ff 7f"},
      {16384, "80 80 01"}, {2097151, "ff ff 7f"}, {2097152, "80 80 80 01"}, {268435455, "ff ff ff 7f"},
  };
  for (const auto& [v, hex] : cases) {
    std::string s;
    ASSERT_TRUE(AppendVarInt(v, s));
    EXPECT_EQ(Bytes(s.begin(), s.end()), B(hex)) << v;
    EXPECT_EQ(VarIntSize(v), s.size()) << v;
    const VarIntResult r = ReadVarInt(B(hex));
    ASSERT_EQ(r.status, VarIntResult::Status::Ok) << v;
    EXPECT_EQ(r.value, v);
    EXPECT_EQ(r.size, s.size());
  }
  std::string s;
  // 268435456 is 2^28 and would need a fifth byte, which the format does not allow; the output
  // must stay untouched.
  EXPECT_FALSE(AppendVarInt(268435456, s));
  EXPECT_TRUE(s.empty());
  EXPECT_EQ(ReadVarInt(B("80 80 80 80 01")).status, VarIntResult::Status::Malformed) << "five bytes";
  // 80 00 would decode to 0, which fits in the single byte 00, so the longer form is malformed.
  EXPECT_EQ(ReadVarInt(B("80 00")).status, VarIntResult::Status::Malformed) << "not the shortest form";
  // Both bytes have the continuation bit set, so the value is unfinished but could still become
  // valid. That is NeedMore, not Malformed.
  EXPECT_EQ(ReadVarInt(B("ff 80")).status, VarIntResult::Status::NeedMore);
  EXPECT_EQ(ReadVarInt(B("")).status, VarIntResult::Status::NeedMore);
}

// ---- byte-exact packets ----

Connect fullConnect() {
  // Sets every CONNECT flag except the reserved one. In the vector they combine to ee: username
  // 80, password 40, will retain 20, will QoS 1 as 08, will 04, clean start 02. The properties
  // take 5 + 3 + 7 = 15 bytes, the 0f after the keep alive.
  Connect c;
  c.cleanStart = true;
  c.keepAlive = 60;
  c.props.Add(P::SessionExpiryInterval, 3600u);
  c.props.Add(P::ReceiveMaximum, 20u);
  c.props.Add(P::UserProperty, std::pair<std::string, std::string>("k", "v"));
  c.clientId = "c";
  Will w;
  w.qos = 1;
  w.retain = true;
  // The will has its own property list, written after the client identifier with its own length: 5
  // + 2 = 7 bytes.
  w.props.Add(P::WillDelayInterval, 5u);
  w.props.Add(P::PayloadFormatIndicator, 1u);
  w.topic = "w/t";
  w.payload = "bye";
  c.will = w;
  c.username = "u";
  c.password = "p";
  return c;
}

Publish fullPublish() {
  // DUP 8, QoS 1 as 2 and retain 1 turn the first byte 30 into 3b.
  Publish p;
  p.dup = true;
  p.qos = 1;
  p.retain = true;
  p.topic = "a/b";
  p.id = 7;
  p.props.Add(P::MessageExpiryInterval, 60u);
  p.props.Add(P::ContentType, std::string("text"));
  p.props.Add(P::CorrelationData, std::string("\x01\x02", 2));
  // 129 is just large enough to need two bytes as a variable byte integer, 81 01. That brings the
  // property length to 5 + 7 + 5 + 3 = 20, or 14 in hex.
  p.props.Add(P::SubscriptionIdentifier, 129u);
  p.payload = "hi";
  return p;
}

// One packet and its only expected encoding. Since it is checked in both directions, wire must be
// the shortest form, which is what the encoder writes.
struct Vector {
  const char* name;
  Packet packet;
  const char* wire;
};

std::vector<Vector> vectors() {
  Connack ack;
  ack.sessionPresent = true;
  ack.props.Add(P::AssignedClientIdentifier, std::string("a1"));
  ack.props.Add(P::TopicAliasMaximum, 10u);
  ack.props.Add(P::MaximumQos, 1u);
  // Without properties a CONNACK still ends with a zero property length, unlike a PUBACK, which
  // drops it.
  Connack refused;
  refused.reason = ReasonCode::UnsupportedProtocolVersion;
  Publish small;
  small.topic = "x";
  small.payload = "ab";
  Publish twoIds;
  twoIds.topic = "x";
  // A PUBLISH may carry several Subscription Identifiers, and their order has to survive because
  // the bytes are compared exactly.
  twoIds.props.Add(P::SubscriptionIdentifier, 1u);
  twoIds.props.Add(P::SubscriptionIdentifier, 2u);
  PubResponse pubrec{MessageType::Pubrec, 7, ReasonCode::NotAuthorized, {}};
  // A property forces the reason code and property length to be written: 2 for the identifier, 1 +
  // 1, and 5 for the string make the remaining length 9.
  pubrec.props.Add(P::ReasonString, std::string("no"));
  Subscribe sub;
  sub.id = 1;
  sub.props.Add(P::SubscriptionIdentifier, 5u);
  // The option bytes are 2d for the first filter (1 + 4 + 8 + 20 in hex) and 12 for the second
  // (QoS 2 plus handling 1 as 10).
  sub.filters = {{"a/+", {1, true, true, 2}}, {"b", {2, false, false, 1}}};
  Unsubscribe unsub;
  unsub.id = 2;
  unsub.props.Add(P::UserProperty, std::pair<std::string, std::string>("a", "b"));
  unsub.filters = {"a/+"};
  Disconnect withWill{ReasonCode::DisconnectWithWill, {}};
  // An explicit zero is not the same as an absent property, so it is written in full as 11 00 00
  // 00 00.
  withWill.props.Add(P::SessionExpiryInterval, 0u);
  Auth auth{ReasonCode::ContinueAuthentication, {}};
  // Method and data take 16 + 5 = 21 bytes, so the property length is 15 in hex. That happens to
  // equal the identifier of the method, which is why 15 appears twice in the vector.
  auth.props.Add(P::AuthenticationMethod, std::string("SCRAM-SHA-256"));
  auth.props.Add(P::AuthenticationData, std::string("\x01\x02", 2));
  return {
      {"connect", fullConnect(),
       "10 35 00 04 'MQTT' 05 ee 00 3c 0f 11 00 00 0e 10 21 00 14 26 00 01 'k' 00 01 'v' 00 01 'c' "
       "07 18 00 00 00 05 01 01 00 03 'w/t' 00 03 'bye' 00 01 'u' 00 01 'p'"},
      {"connack", ack, "20 0d 01 00 0a 12 00 02 'a1' 22 00 0a 24 01"},
      {"connack_refused", refused, "20 03 00 84 00"},
      {"publish", fullPublish(),
       "3b 1e 00 03 'a/b' 00 07 14 02 00 00 00 3c 03 00 04 'text' 09 00 02 01 02 0b 81 01 'hi'"},
      {"publish_qos0", small, "30 06 00 01 'x' 00 'ab'"},
      {"publish_two_subscription_ids", twoIds, "30 08 00 01 'x' 04 0b 01 0b 02"},
      {"puback", PubResponse{MessageType::Puback, 7, ReasonCode::Success, {}}, "40 02 00 07"},
      {"puback_no_subscribers", PubResponse{MessageType::Puback, 7, ReasonCode::NoMatchingSubscribers, {}},
       "40 03 00 07 10"},
      {"pubrec_refused", pubrec, "50 09 00 07 87 05 1f 00 02 'no'"},
      {"pubrel", PubResponse{MessageType::Pubrel, 7, ReasonCode::Success, {}}, "62 02 00 07"},
      {"pubrel_not_found", PubResponse{MessageType::Pubrel, 7, ReasonCode::PacketIdentifierNotFound, {}},
       "62 03 00 07 92"},
      {"pubcomp", PubResponse{MessageType::Pubcomp, 7, ReasonCode::Success, {}}, "70 02 00 07"},
      {"subscribe", sub, "82 0f 00 01 02 0b 05 00 03 'a/+' 2d 00 01 'b' 12"},
      {"suback",
       SubResponse{
           MessageType::Suback, 1, {}, {ReasonCode::GrantedQos1, ReasonCode::GrantedQos2, ReasonCode::NotAuthorized}},
       "90 06 00 01 00 01 02 87"},
      {"unsubscribe", unsub, "a2 0f 00 02 07 26 00 01 'a' 00 01 'b' 00 03 'a/+'"},
      {"unsuback", SubResponse{MessageType::Unsuback, 2, {}, {ReasonCode::Success, ReasonCode::NoSubscriptionExisted}},
       "b0 05 00 02 00 00 11"},
      {"disconnect", Disconnect{}, "e0 00"},
      {"disconnect_taken_over", Disconnect{ReasonCode::SessionTakenOver, {}}, "e0 01 8e"},
      {"disconnect_with_will", withWill, "e0 07 04 05 11 00 00 00 00"},
      {"auth", Auth{}, "f0 00"},
      {"auth_continue", auth, "f0 17 18 15 15 00 0d 'SCRAM-SHA-256' 16 00 02 01 02"},
      {"pingreq", Pingreq{}, "c0 00"},
      {"pingresp", Pingresp{}, "d0 00"},
  };
}

TEST(Codec5, EncodeAndDecodeByteExact) {
  for (const Vector& v : vectors()) {
    SCOPED_TRACE(v.name);
    const Bytes wire = B(v.wire);
    EXPECT_EQ(Enc(v.packet), wire);
    const DecodeResult r = Dec(wire);
    // Stops here on failure, since the packet and the consumed size mean nothing unless decoding
    // succeeded.
    ASSERT_EQ(r.status, DecodeResult::Status::Decoded) << r.error;
    EXPECT_EQ(r.consumed, wire.size());
    EXPECT_TRUE(r.packet == v.packet);
    // Every proper prefix needs more.
    for (std::size_t cut = 0; cut < wire.size(); ++cut) {
      // Cuts run from the empty input to one byte short of the end. None of them may be reported
      // as an error, because a stream reader has to be able to wait for the rest and try again.
      EXPECT_EQ(Dec(Bytes(wire.begin(), wire.begin() + static_cast<std::ptrdiff_t>(cut))).status,
                DecodeResult::Status::NeedMore)
          << cut;
    }
  }
}

// The longer forms the standard allows for an acknowledgement, DISCONNECT and AUTH decode to
// the same value as the shortest.
TEST(Codec5, OptionalReasonAndPropertiesMayBeSent) {
  // These go through the decoder only: encoding the same values would give the short form, so 40
  // 03 00 07 00 would come back as 40 02 00 07.
  const std::pair<const char*, Packet> cases[] = {
      {"40 03 00 07 00", PubResponse{MessageType::Puback, 7, ReasonCode::Success, {}}},
      {"40 04 00 07 00 00", PubResponse{MessageType::Puback, 7, ReasonCode::Success, {}}},
      {"e0 01 00", Disconnect{}},
      {"e0 02 00 00", Disconnect{}},
      {"f0 02 00 00", Auth{}},
  };
  for (const auto& [hex, want] : cases) {
    const DecodeResult r = Dec(B(hex));
    ASSERT_EQ(r.status, DecodeResult::Status::Decoded) << hex << ": " << r.error;
    EXPECT_TRUE(r.packet == want) << hex;
  }
}

// Each packet is wrong in one respect, and the expected reason tells two kinds apart.
// ProtocolError is for input that parses but breaks a rule, such as a repeated property or a
// forbidden zero. MalformedPacket is for bytes that cannot be parsed as the format defines, such
// as lengths past the end, reserved bits or invalid UTF-8. A CONNECT of another protocol level has
// its own reason.
TEST(Codec5, RefusedInput) {
  struct Case {
    const char* name;
    const char* wire;
    ReasonCode reason;
  } cases[] = {
      {"duplicate_message_expiry", "30 0e 00 01 'x' 0a 02 00 00 00 01 02 00 00 00 02", ReasonCode::ProtocolError},
      {"two_subscription_ids_in_subscribe", "82 0b 00 01 04 0b 01 0b 02 00 01 'a' 00", ReasonCode::ProtocolError},
      {"will_delay_in_connack", "20 08 00 00 05 18 00 00 00 01", ReasonCode::ProtocolError},
      {"subscription_id_0", "82 09 00 01 02 0b 00 00 01 'a' 00", ReasonCode::ProtocolError},
      {"receive_maximum_0", "10 10 00 04 'MQTT' 05 02 00 3c 03 21 00 00 00 00", ReasonCode::ProtocolError},
      {"maximum_qos_2", "20 05 00 00 02 24 02", ReasonCode::ProtocolError},
      {"retain_handling_3", "82 07 00 01 00 00 01 'a' 30", ReasonCode::ProtocolError},
      {"subscribe_without_filter", "82 03 00 01 00", ReasonCode::ProtocolError},
      {"unsubscribe_without_filter", "a2 03 00 01 00", ReasonCode::ProtocolError},
      {"publish_empty_topic_no_alias", "30 03 00 00 00", ReasonCode::ProtocolError},
      {"unknown_property", "40 06 00 07 00 02 05 00", ReasonCode::MalformedPacket},
      {"property_length_past_end", "40 05 00 07 00 05 1f", ReasonCode::MalformedPacket},
      {"property_value_past_length", "40 06 00 07 00 02 1f 00", ReasonCode::MalformedPacket},
      {"reason_not_for_puback", "40 03 00 07 04", ReasonCode::MalformedPacket},
      {"reason_not_for_disconnect", "e0 01 84", ReasonCode::MalformedPacket},
      {"reserved_option_bits", "82 07 00 01 00 00 01 'a' c0", ReasonCode::MalformedPacket},
      {"reserved_connect_flag", "10 0e 00 04 'MQTT' 05 03 00 3c 00 00 01 'c'", ReasonCode::MalformedPacket},
      {"will_qos_without_will", "10 0e 00 04 'MQTT' 05 0a 00 3c 00 00 01 'c'", ReasonCode::MalformedPacket},
      {"user_property_not_utf8", "40 0b 00 07 00 07 26 00 01 ff 00 01 'v'", ReasonCode::MalformedPacket},
      {"topic_not_utf8", "30 04 00 01 c0 00", ReasonCode::MalformedPacket},
      {"publish_qos_3", "36 05 00 01 'x' 00 01", ReasonCode::MalformedPacket},
      {"pubrel_flags", "60 02 00 07", ReasonCode::MalformedPacket},
      {"pingreq_with_body", "c0 01 00", ReasonCode::MalformedPacket},
      {"remaining_length_not_shortest", "c0 80 00", ReasonCode::MalformedPacket},
      {"reserved_type", "00 00", ReasonCode::MalformedPacket},
      {"level_4_connect", "10 0d 00 04 'MQTT' 04 02 00 3c 00 01 'c'", ReasonCode::UnsupportedProtocolVersion},
  };
  for (const Case& c : cases) {
    const DecodeResult r = Dec(B(c.wire));
    ASSERT_EQ(r.status, DecodeResult::Status::Error) << c.name;
    EXPECT_EQ(r.reason, c.reason) << c.name << ": " << r.error;
    // Every refusal must also come with a text, not just a code.
    EXPECT_FALSE(r.error.empty()) << c.name;
  }
  // The header announces 127 bytes against a limit of 100, and no body is present. The packet is
  // refused from its length alone, without first asking for more input.
  const DecodeResult big = Dec(B("30 7f"), 100);
  ASSERT_EQ(big.status, DecodeResult::Status::Error);
  EXPECT_EQ(big.reason, ReasonCode::PacketTooLarge);
}

TEST(Codec5, PacketsItCannotCarryAreNotEncoded) {
  Connack aliasInConnack;
  // Topic Alias belongs in a PUBLISH, so the encoder has to check the place of a property as well
  // as its value.
  aliasInConnack.props.Add(P::TopicAlias, 1u);
  Connect twoExpiries;
  twoExpiries.props.Add(P::SessionExpiryInterval, 1u);
  twoExpiries.props.Add(P::SessionExpiryInterval, 2u);
  Disconnect receiveMax;
  receiveMax.props.Add(P::ReceiveMaximum, 1u);
  Publish longTopic;
  // One byte more than a two-byte length prefix can express, whose maximum is 65535.
  longTopic.topic.assign(65536, 'a');
  Publish qos3;
  qos3.topic = "x";
  qos3.qos = 3;
  // A SUBSCRIBE needs at least one filter; the decoder refuses the empty list as well.
  Subscribe none;
  none.id = 1;
  Publish byteTooBig;
  byteTooBig.topic = "x";
  // The indicator is a byte on the wire but may only be 0 or 1, so 2 is refused although it would
  // fit.
  byteTooBig.props.Add(P::PayloadFormatIndicator, 2u);
  const Packet cases[] = {
      aliasInConnack,
      twoExpiries,
      receiveMax,
      PubResponse{MessageType::Puback, 1, ReasonCode::DisconnectWithWill, {}},
      SubResponse{MessageType::Suback, 1, {}, {ReasonCode::NoSubscriptionExisted}},
      longTopic,
      qos3,
      none,
      byteTooBig,
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    // Starting from a filled buffer shows that a refusal neither clears it nor leaves a
    // half-written packet behind, so callers can keep earlier output in the same string.
    std::string out = "kept";
    EXPECT_FALSE(Encode(cases[i], out)) << i;
    EXPECT_EQ(out, "kept") << i;
  }
}

// ---- the property table ----

// The standard's list of properties: identifier, type and where each may stand.
TEST(PropertyTable, AgreesWithTheStandard) {
  using T = PropertyType;
  using L = PropertyPlace;
  struct Row {
    std::uint8_t id;
    T type;
    std::vector<L> places;
  };
  // Every place a property can stand in. The will counts as a place of its own, separate from
  // CONNECT, because the two lists allow different properties.
  const std::vector<L> all = {L::Connect,     L::Connack,  L::Publish,    L::Will,      L::Puback,
                              L::Pubrec,      L::Pubrel,   L::Pubcomp,    L::Subscribe, L::Suback,
                              L::Unsubscribe, L::Unsuback, L::Disconnect, L::Auth};
  const Row rows[] = {
      {0x01, T::Byte, {L::Publish, L::Will}},
      {0x02, T::FourByteInteger, {L::Publish, L::Will}},
      {0x03, T::Utf8String, {L::Publish, L::Will}},
      {0x08, T::Utf8String, {L::Publish, L::Will}},
      {0x09, T::BinaryData, {L::Publish, L::Will}},
      {0x0B, T::VarInt, {L::Publish, L::Subscribe}},
      {0x11, T::FourByteInteger, {L::Connect, L::Connack, L::Disconnect}},
      {0x12, T::Utf8String, {L::Connack}},
      {0x13, T::TwoByteInteger, {L::Connack}},
      {0x15, T::Utf8String, {L::Connect, L::Connack, L::Auth}},
      {0x16, T::BinaryData, {L::Connect, L::Connack, L::Auth}},
      {0x17, T::Byte, {L::Connect}},
      {0x18, T::FourByteInteger, {L::Will}},
      {0x19, T::Byte, {L::Connect}},
      {0x1A, T::Utf8String, {L::Connack}},
      {0x1C, T::Utf8String, {L::Connack, L::Disconnect}},
      {0x1F,
       T::Utf8String,
       {L::Connack, L::Puback, L::Pubrec, L::Pubrel, L::Pubcomp, L::Suback, L::Unsuback, L::Disconnect, L::Auth}},
      {0x21, T::TwoByteInteger, {L::Connect, L::Connack}},
      {0x22, T::TwoByteInteger, {L::Connect, L::Connack}},
      {0x23, T::TwoByteInteger, {L::Publish}},
      {0x24, T::Byte, {L::Connack}},
      {0x25, T::Byte, {L::Connack}},
      {0x26, T::Utf8StringPair, all},
      {0x27, T::FourByteInteger, {L::Connect, L::Connack}},
      {0x28, T::Byte, {L::Connack}},
      {0x29, T::Byte, {L::Connack}},
      {0x2A, T::Byte, {L::Connack}},
  };
  // Equal sizes together with the lookup of each row mean the table has no entry beyond these,
  // unless one were repeated.
  EXPECT_EQ(PropertyTable().size(), std::size(rows));
  for (const Row& row : rows) {
    // An assertion, because def is dereferenced from here on.
    const PropertyDef* def = FindProperty(row.id);
    ASSERT_NE(def, nullptr) << int(row.id);
    EXPECT_EQ(def->type, row.type) << def->name;
    // One value of the property, encoded and decoded in every place: accepted exactly where
    // the standard allows it.
    PropertyValue v;
    // The variant must hold the alternative that fits the type: text and binary both use a string,
    // and every integer width uses a 32-bit number.
    switch (row.type) {
      case T::Utf8String:
      case T::BinaryData: v = std::string("v"); break;
      case T::Utf8StringPair: v = std::pair<std::string, std::string>("k", "v"); break;
      // 1 is used because some properties refuse 0, such as Receive Maximum, and single-byte flags
      // accept it; a larger minimum takes precedence.
      default: v = std::max<std::uint32_t>(def->min, 1); break;
    }
    Properties one;
    one.Add(def->id, v);
    for (L place : all) {
      // The row decides, not the table under test, so a wrong entry in the table shows up as a
      // mismatch in one of the places.
      const bool allowed = std::find(row.places.begin(), row.places.end(), place) != row.places.end();
      std::string wire;
      EXPECT_EQ(EncodeProperties(one, place, wire), allowed) << def->name << " place " << int(place);
      // The encoder refused this place, so the decoder needs bytes from elsewhere. The row's first
      // place always allows the property, and wire can be reused because the failed call wrote
      // nothing.
      if (!allowed) {
        // The same bytes, written for a place that allows them, are refused where it does not.
        ASSERT_TRUE(EncodeProperties(one, row.places[0], wire));
        Properties got;
        std::size_t used = 0;
        const auto err = DecodeProperties(std::span(reinterpret_cast<const std::uint8_t*>(wire.data()), wire.size()),
                                          place, got, used);
        ASSERT_TRUE(err.has_value()) << def->name;
        // 0x82 is Protocol Error: the bytes are well formed and only their place is wrong.
        EXPECT_EQ(err->reason, 0x82) << def->name;
        // The round trip and the repetition check below make sense only where a single property is
        // accepted.
        continue;
      }
      Properties got;
      std::size_t used = 0;
      const auto err = DecodeProperties(std::span(reinterpret_cast<const std::uint8_t*>(wire.data()), wire.size()),
                                        place, got, used);
      ASSERT_FALSE(err.has_value()) << def->name << ": " << err->text;
      // The consumed size covers the length prefix as well as the properties, since wire holds
      // both.
      EXPECT_EQ(used, wire.size());
      EXPECT_TRUE(got == one) << def->name;
      // Twice: only User Property everywhere, Subscription Identifier in a PUBLISH.
      Properties two = one;
      two.Add(def->id, v);
      std::string twice;
      // A second Subscription Identifier is thus refused in SUBSCRIBE, the other place where one
      // may stand, yet accepted in PUBLISH.
      const bool repeatable = row.id == 0x26 || (row.id == 0x0B && place == L::Publish);
      EXPECT_EQ(EncodeProperties(two, place, twice), repeatable) << def->name << " place " << int(place);
    }
  }
  // Covers every possible identifier byte, so unlisted ones must give null. The counter is wider
  // than a byte because a std::uint8_t would wrap to 0 and never reach 256.
  for (unsigned id = 0; id < 256; ++id) {
    const bool known = std::any_of(std::begin(rows), std::end(rows), [&](const Row& r) { return r.id == id; });
    EXPECT_EQ(FindProperty(static_cast<std::uint8_t>(id)) != nullptr, known) << id;
  }
}

TEST(ReasonCodes, PacketsAndNames) {
  EXPECT_TRUE(ReasonCodeAllowed(0x00, MessageType::Disconnect));
  // The value 0 is shared between packets and its name depends on the type: a normal disconnection
  // here, a granted QoS 0 in a SUBACK.
  EXPECT_EQ(ReasonCodeName(ReasonCode::Success, MessageType::Disconnect), "Normal disconnection");
  EXPECT_EQ(ReasonCodeName(ReasonCode::Success, MessageType::Suback), "Granted QoS 0");
  EXPECT_EQ(ReasonCodeName(ReasonCode::SessionTakenOver, MessageType::Disconnect), "Session taken over");
  // 0x8E and 0x84 are tested in opposite directions: a taken-over session can only end an existing
  // connection, and an unsupported version is reported only when connecting.
  EXPECT_TRUE(ReasonCodeAllowed(0x8E, MessageType::Disconnect));
  EXPECT_FALSE(ReasonCodeAllowed(0x8E, MessageType::Connack));
  EXPECT_TRUE(ReasonCodeAllowed(0x84, MessageType::Connack));
  EXPECT_FALSE(ReasonCodeAllowed(0x84, MessageType::Disconnect));
  EXPECT_TRUE(ReasonCodeAllowed(0x18, kAuthType));
  EXPECT_FALSE(ReasonCodeAllowed(0x18, MessageType::Connack));
  EXPECT_TRUE(ReasonCodeAllowed(0x92, MessageType::Pubcomp));
  EXPECT_FALSE(ReasonCodeAllowed(0x92, MessageType::Puback));
  EXPECT_FALSE(ReasonCodeAllowed(0x03, MessageType::Suback)) << "unknown value";
  EXPECT_FALSE(ReasonCodeAllowed(0x00, MessageType::Publish)) << "PUBLISH has no reason code";
  // Every defined code is valid somewhere; the count is the standard's 43 values.
  int defined = 0;
  for (unsigned c = 0; c < 256; ++c) {
    bool any = false;
    // Runs over every packet type from 1 to 15, including AUTH, and a code counts once however
    // many types allow it; adding the bool adds 0 or 1.
    for (unsigned t = 1; t <= 15; ++t) any = any || ReasonCodeAllowed(static_cast<std::uint8_t>(c), MessageType(t));
    defined += any;
  }
  EXPECT_EQ(defined, 43);
  // The older return codes 1 to 5 are small consecutive numbers, so they have to be mapped rather
  // than cast: 1 becomes 0x84 and 5 becomes 0x87.
  EXPECT_EQ(FromConnackV3(1), ReasonCode::UnsupportedProtocolVersion);
  EXPECT_EQ(FromConnackV3(5), ReasonCode::NotAuthorized);
}

}  // namespace
}  // namespace mqtt::v5
