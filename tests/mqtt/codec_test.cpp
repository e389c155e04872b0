/*
 * Checks the MQTT packet codec against wire bytes written out by hand, in both directions. Packets
 * built in code are encoded through Enc and compared with bytes spelled by B, and such bytes go
 * through Dec, whose result is checked by status, sizes and fields. Decoding and CONNECT
 * validation are tested apart: malformed bytes must give an error, while a CONNECT that is merely
 * refusable still decodes and gets its code from Validate. Later tests cover appending to buffers,
 * gathered PUBLISH headers and packets the encoder must refuse. The tests share no mutable state,
 * so their order does not matter.
 */
#include "mqtt/codec.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace mqtt {
namespace {

using Bytes = std::vector<std::uint8_t>;

// "10 0e 00 04 'MQTT'" style: hex bytes, and quoted runs of ASCII.
Bytes B(std::string_view pattern) {
  // Spaces only separate tokens. Hex bytes need exactly two digits, and a quoted run must be
  // closed, so "00 01 't'" gives the three bytes 00 01 74.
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
      // Takes two characters as base 16, so "1c" becomes 28. std::stoul throws on a token that
      // does not start with a hex digit, which fails the test using the pattern.
      out.push_back(static_cast<std::uint8_t>(std::stoul(std::string(pattern.substr(i, 2)), nullptr, 16)));
      i += 2;
    }
  }
  return out;
}

// EXPECT rather than ASSERT, because gtest's ASSERT macros return without a value and so cannot be
// used in a function that returns one. A refused packet is recorded as a failure here and the
// caller goes on with whatever was written.
Bytes Enc(const ControlPacket& p) {
  std::string s;
  EXPECT_TRUE(Encode(p, s));
  return Bytes(s.begin(), s.end());
}

DecodeResult Dec(const Bytes& b, std::size_t max = kDefaultMaxPacketSize) { return Decode(b, max); }

// Sets every optional part of a CONNECT. Its flag byte is 80 (username) + 40 (password) + 20 (will
// retain) + 08 (will QoS 1) + 04 (will) + 02 (clean session) = ee, as the first round-trip case
// expects. Other tests change single fields of it, so a new value here must be matched in their
// expectations.
ConnectPacket FullConnect() {
  ConnectPacket c;
  c.ProtocolName = "MQTT";
  c.ProtocolVersion = 4;
  c.UsernameFlag = c.PasswordFlag = c.WillRetain = c.WillFlag = c.CleanSession = true;
  c.WillQos = 1;
  c.Keepalive = 60;
  c.ClientIdentifier = "c1";
  c.WillTopic = "w";
  c.WillMessage = "bye";
  c.Username = "u";
  c.Password = "p";
  return c;
}

// Works for packet types with a MessageID member. The rest keeps its defaults, including the fixed
// header.
template <typename P>
P WithId(std::uint16_t id) {
  P p;
  p.MessageID = id;
  return p;
}

// One packet and the exact bytes it must encode to. The wire bytes are written by hand, not
// produced by the encoder, so an error made alike in encoder and decoder still shows.
struct RoundTrip {
  const char* name;
  ControlPacket packet;
  Bytes wire;
};

std::vector<RoundTrip> RoundTrips() {
  ConnectPacket v31;
  v31.ProtocolName = "MQIsdp";
  v31.ProtocolVersion = 3;
  v31.CleanSession = true;

  ConnackPacket present;
  present.SessionPresent = true;
  ConnackPacket refused;
  refused.ReturnCode = 5;

  // The constructor takes topic, payload, QoS, retain and message id, so Dup is set separately.
  // The first byte becomes 30 (PUBLISH) + 08 (dup) + 02 (QoS 1) + 01 (retain) = 3b.
  PublishPacket pubFlags("t", "x", 1, true, 0x1234);
  pubFlags.FixedHeader.Dup = true;

  // Topics and Qoss are parallel lists: entry i of one belongs to entry i of the other. On the
  // wire each filter is followed by its QoS, so the body is 2 (id) + 6 ('a/b') + 4 ('#') = 12
  // bytes, hence 0c.
  SubscribePacket sub = WithId<SubscribePacket>(10);
  sub.Topics = {"a/b", "#"};
  sub.Qoss = {1, 2};
  SubackPacket suback = WithId<SubackPacket>(10);
  suback.ReturnCodes = {0, 1, 2, 0x80};
  UnsubscribePacket unsub = WithId<UnsubscribePacket>(11);
  unsub.Topics = {"a/b", "#"};

  // The ids 0x1234 and 0xfffe have two different bytes, so a swapped byte order would be noticed.
  // An id such as 7 also pins the leading zero byte.
  return {
      {"connect_all_fields", FullConnect(),
       B("10 1c 00 04 'MQTT' 04 ee 00 3c 00 02 'c1' 00 01 'w' 00 03 'bye' 00 01 'u' 00 01 'p'")},
      {"connect_mqtt31_minimal", v31, B("10 0e 00 06 'MQIsdp' 03 02 00 00 00 00")},
      {"connack_session_present", present, B("20 02 01 00")},
      {"connack_refused", refused, B("20 02 00 05")},
      {"publish_qos0", PublishPacket("a/b", "hi"), B("30 07 00 03 'a/b' 'hi'")},
      {"publish_qos1_dup_retain", pubFlags, B("3b 06 00 01 't' 12 34 'x'")},
      {"publish_qos2_empty_payload", PublishPacket("t", "", 2, false, 1), B("34 05 00 01 't' 00 01")},
      {"publish_empty_topic", PublishPacket("", "p"), B("30 03 00 00 'p'")},
      {"puback", WithId<PubackPacket>(7), B("40 02 00 07")},
      {"pubrec", WithId<PubrecPacket>(0xfffe), B("50 02 ff fe")},
      {"pubrel", WithId<PubrelPacket>(8), B("62 02 00 08")},
      {"pubcomp", WithId<PubcompPacket>(9), B("70 02 00 09")},
      {"subscribe", sub, B("82 0c 00 0a 00 03 'a/b' 01 00 01 '#' 02")},
      {"suback", suback, B("90 06 00 0a 00 01 02 80")},
      {"unsubscribe", unsub, B("a2 0a 00 0b 00 03 'a/b' 00 01 '#'")},
      {"unsuback", WithId<UnsubackPacket>(11), B("b0 02 00 0b")},
      {"pingreq", PingreqPacket{}, B("c0 00")},
      {"pingresp", PingrespPacket{}, B("d0 00")},
      {"disconnect", DisconnectPacket{}, B("e0 00")},
  };
}

// Ties Encode, EncodedSize and Decode together for each table entry. EncodedSize must agree with
// the bytes really written.
TEST(CodecRoundTrip, EveryKindEncodesToKnownBytesAndDecodesBack) {
  for (const auto& tc : RoundTrips()) {
    SCOPED_TRACE(tc.name);
    EXPECT_EQ(Enc(tc.packet), tc.wire);
    EXPECT_EQ(EncodedSize(tc.packet), tc.wire.size());

    DecodeResult r = Dec(tc.wire);
    // ASSERT, since the checks below read r.packet, which is meaningful only after a successful
    // decode. It ends the whole test, not just this case.
    ASSERT_EQ(r.status, DecodeResult::Status::Packet) << r.error;
    EXPECT_EQ(r.consumed, tc.wire.size());
    EXPECT_EQ(r.packetSize, tc.wire.size());
    EXPECT_EQ(TypeOf(r.packet), TypeOf(tc.packet));
    // The decoded packet is compared by encoding it again, so a field that was lost or altered on
    // the way in shows up as different bytes.
    EXPECT_EQ(Enc(r.packet), tc.wire);
  }
}

TEST(CodecRoundTrip, AllFourteenKindsCovered) {
  // Fifteen slots let the type value index the vector directly. Slot 0 stays unused because packet
  // types run from 1 to 14. A kind removed from RoundTrips fails here by name.
  std::vector<bool> seen(15, false);
  for (const auto& tc : RoundTrips()) seen[static_cast<int>(TypeOf(tc.packet))] = true;
  for (int t = 1; t <= 14; ++t) EXPECT_TRUE(seen[t]) << TypeName(static_cast<MessageType>(t));
}

TEST(CodecDecode, ConnectFieldsAndFlags) {
  // The round trip compares only bytes, so two fields swapped in both directions would pass it.
  // Here each field is checked by name.
  DecodeResult r = Dec(Enc(FullConnect()));
  ASSERT_EQ(r.status, DecodeResult::Status::Packet) << r.error;
  const auto& c = std::get<ConnectPacket>(r.packet);
  EXPECT_EQ(c.ProtocolName, "MQTT");
  EXPECT_EQ(c.ProtocolVersion, 4);
  EXPECT_TRUE(c.UsernameFlag && c.PasswordFlag && c.WillRetain && c.WillFlag && c.CleanSession);
  EXPECT_FALSE(c.ReservedBit);
  EXPECT_EQ(c.WillQos, 1);
  EXPECT_EQ(c.Keepalive, 60);
  EXPECT_EQ(c.ClientIdentifier, "c1");
  EXPECT_EQ(c.WillTopic, "w");
  EXPECT_EQ(c.WillMessage, "bye");
  EXPECT_EQ(c.Username, "u");
  EXPECT_EQ(c.Password, "p");
  // 0x1c is 28: 10 bytes up to the keep alive, then 4 for the client id, 3 and 5 for the will, and
  // 3 each for username and password.
  EXPECT_EQ(c.FixedHeader.RemainingLength, 0x1cu);
}

TEST(CodecDecode, PublishFieldsAndBinaryPayload) {
  Bytes wire = B("3d 0a 00 03 'a/b' ab cd 00 ff 00");  // dup, QoS 2, retain
  DecodeResult r = Dec(wire);
  ASSERT_EQ(r.status, DecodeResult::Status::Packet) << r.error;
  const auto& p = std::get<PublishPacket>(r.packet);
  EXPECT_TRUE(p.FixedHeader.Dup);
  EXPECT_EQ(p.FixedHeader.Qos, 2);
  EXPECT_TRUE(p.FixedHeader.Retain);
  EXPECT_EQ(p.MessageID, 0xabcd);
  EXPECT_EQ(p.TopicName(), "a/b");
  // The explicit length 3 is needed because the payload starts with a zero byte. A PUBLISH payload
  // has no length field: it is what remains, here 10 - 5 (topic) - 2 (id) = 3 bytes.
  EXPECT_EQ(p.Payload(), std::string("\x00\xff\x00", 3));
}

TEST(CodecDecode, SubscribeListsInOrder) {
  DecodeResult r = Dec(B("82 0c 00 0a 00 03 'a/b' 01 00 01 '#' 03"));
  ASSERT_EQ(r.status, DecodeResult::Status::Packet) << r.error;
  const auto& s = std::get<SubscribePacket>(r.packet);
  EXPECT_EQ(s.MessageID, 10);
  EXPECT_EQ(s.Topics, (std::vector<std::string>{"a/b", "#"}));
  // QoS 3 is kept as read; the broker answers it with 0x80.
  EXPECT_EQ(s.Qoss, (std::vector<std::uint8_t>{1, 3}));
}

// CONNECTs that decode although the handshake refuses them: the CONNACK code says why.
TEST(CodecDecode, RefusableConnectsStillDecode) {
  // The code is what Validate must return after decoding. In the first case the flag byte 42 is
  // password (40) plus clean session (02) with no username, which gives 4.
  struct Case {
    const char* name;
    Bytes wire;
    std::uint8_t code;
  } cases[] = {
      {"password_without_username", B("10 11 00 04 'MQTT' 04 42 00 00 00 01 'c' 00 02 'pw'"), 4},
      {"reserved_bit", B("10 0d 00 04 'MQTT' 04 03 00 00 00 01 'c'"), 255},
      {"mqtt_level_3", B("10 0d 00 04 'MQTT' 03 02 00 00 00 01 'c'"), 1},
      {"unknown_protocol", B("10 0c 00 03 'MQX' 04 02 00 00 00 01 'c'"), 255},
      {"empty_id_without_clean", B("10 0c 00 04 'MQTT' 04 00 00 00 00 00"), 2},
      // The name and level are checked before the rest: an MQTT 5 CONNECT (properties after the
      // keep alive) gets return code 1 whatever follows the level.
      {"mqtt5_connect", B("10 10 00 04 'MQTT' 05 02 00 3c 03 21 00 0a 00 00"), 1},
      {"level_5_then_garbage", B("10 0a 00 04 'MQTT' 05 ff ff ff"), 1},
      {"level_5_then_nothing", B("10 07 00 04 'MQTT' 05"), 1},
      {"unknown_protocol_then_garbage", B("10 07 00 03 'MQX' 04 ff"), 255},
      {"mqisdp_level_4", B("10 0b 00 06 'MQIsdp' 04 ff ff"), 1},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    DecodeResult r = Dec(tc.wire);
    // Refusable must not turn into Error: Validate can give its code only if the decoder hands
    // over a packet, even one whose tail after the level is garbage.
    ASSERT_EQ(r.status, DecodeResult::Status::Packet) << r.error;
    EXPECT_EQ(std::get<ConnectPacket>(r.packet).Validate(), tc.code);
  }
  // Uses entry 0 of the table, so password_without_username has to stay first. The password must
  // be read although the username flag is off.
  DecodeResult r = Dec(cases[0].wire);
  EXPECT_EQ(std::get<ConnectPacket>(r.packet).Password, "pw");
}

TEST(CodecDecode, MalformedInputsAreErrors) {
  // Most entries break one rule in an otherwise complete packet. In connect_will_qos3 the flags 1e
  // are will QoS 3 (18), will (04) and clean session (02), and the 19 body bytes are all present,
  // so only the QoS can be the cause.
  struct Case {
    const char* name;
    Bytes wire;
  } cases[] = {
      {"type_0", B("00 00")},
      {"type_15", B("f0 00")},
      {"connect_flags", B("11 0d 00 04 'MQTT' 04 02 00 00 00 01 'c'")},
      {"connack_flags", B("28 02 00 00")},
      {"puback_flags", B("42 02 00 01")},
      {"pubrel_flags_0000", B("60 02 00 01")},
      {"pubrel_flags_0011", B("63 02 00 01")},
      {"subscribe_flags_0000", B("80 06 00 01 00 01 'a' 00")},
      {"unsubscribe_flags_0000", B("a0 05 00 01 00 01 'a'")},
      {"pingreq_flags", B("c1 00")},
      {"disconnect_flags", B("e2 00")},
      {"publish_qos3", B("36 05 00 01 't' 00 01")},
      {"remaining_length_5_bytes", B("30 80 80 80 80 01")},
      {"pingreq_with_body", B("c0 01 00")},
      {"puback_long", B("40 03 00 01 00")},
      {"puback_short", B("40 01 00")},
      {"connack_short", B("20 01 00")},
      {"connack_reserved_ack_bits", B("20 02 02 00")},
      {"publish_topic_past_end", B("30 03 00 05 'a'")},
      {"publish_missing_length", B("30 01 00")},
      {"publish_qos1_missing_id", B("32 03 00 01 'a'")},
      {"publish_qos1_id_0", B("32 05 00 01 'a' 00 00")},
      {"connect_empty", B("10 00")},
      {"connect_missing_client_id", B("10 0a 00 04 'MQTT' 04 02 00 3c")},
      {"connect_trailing_byte", B("10 0e 00 04 'MQTT' 04 02 00 00 00 01 'c' 00")},
      {"connect_will_missing", B("10 0d 00 04 'MQTT' 04 06 00 00 00 01 'c'")},
      {"connect_will_qos3", B("10 13 00 04 'MQTT' 04 1e 00 00 00 01 'c' 00 01 't' 00 01 'm'")},
      {"connect_username_missing", B("10 0d 00 04 'MQTT' 04 82 00 00 00 01 'c'")},
      {"connect_password_missing", B("10 0d 00 04 'MQTT' 04 42 00 00 00 01 'c'")},
      {"subscribe_no_filter", B("82 02 00 01")},
      {"subscribe_missing_qos", B("82 05 00 01 00 01 'a'")},
      {"subscribe_reserved_qos_bits", B("82 06 00 01 00 01 'a' 04")},
      {"subscribe_id_0", B("82 06 00 00 00 01 'a' 00")},
      {"suback_no_code", B("90 02 00 01")},
      {"suback_reserved_code", B("90 03 00 01 03")},
      {"unsubscribe_no_filter", B("a2 02 00 01")},
      {"unsubscribe_filter_past_end", B("a2 05 00 01 00 05 'a'")},
      {"unsubscribe_id_0", B("a2 05 00 00 00 01 'a'")},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    DecodeResult r = Dec(tc.wire);
    EXPECT_EQ(r.status, DecodeResult::Status::Error);
    EXPECT_FALSE(r.error.empty());
    // An error consumes nothing, so consumed never points past bytes that were not understood.
    EXPECT_EQ(r.consumed, 0u);
  }
}

// Errors visible in the fixed header are reported before the body arrives.
TEST(CodecDecode, HeaderErrorsNeedNoBody) {
  // In turn: PUBREL without its 0010 flags, PUBLISH with QoS 3, a fourth length byte that still
  // announces another, a PINGREQ with a body, and a PUBACK whose length is not 2. Answering
  // NeedMore would leave a reader waiting for bytes that cannot mend the packet.
  for (const Bytes& wire : {B("60"), B("36"), B("30 80 80 80 80"), B("c0 05"), B("40 03")}) {
    EXPECT_EQ(Dec(wire).status, DecodeResult::Status::Error);
  }
}

TEST(CodecDecode, ByteByByteAcrossSeveralPackets) {
  // The 300-byte payload makes a body of 5 + 2 + 300 = 307 bytes, which needs a two-byte length,
  // so the whole packet is 310 bytes. The others fit a one-byte length.
  std::vector<ControlPacket> packets = {FullConnect(), PublishPacket("a/b", std::string(300, 'x'), 1, false, 5),
                                        PingreqPacket{}, WithId<PubrelPacket>(5), DisconnectPacket{}};
  Bytes stream;
  std::vector<std::size_t> sizes;
  for (const auto& p : packets) {
    Bytes b = Enc(p);
    sizes.push_back(b.size());
    stream.insert(stream.end(), b.begin(), b.end());
  }

  Bytes buf;
  std::size_t next = 0;
  for (std::uint8_t byte : stream) {
    buf.push_back(byte);
    DecodeResult r = Dec(buf);
    ASSERT_NE(r.status, DecodeResult::Status::Error) << r.error;
    // Must come before sizes[next] and packets[next] are read, since next grows with each decoded
    // packet.
    ASSERT_LT(next, packets.size());
    // The size is known as soon as the remaining length is complete (2 bytes, or 3 for the
    // 300-byte PUBLISH).
    const std::size_t headerLen = sizes[next] > 129 ? 3 : 2;
    // Before the length is complete packetSize must be 0. For the PUBLISH it is 0 after one and
    // two bytes, then 310 from the third byte on.
    EXPECT_EQ(r.packetSize, buf.size() >= headerLen ? sizes[next] : 0u);
    if (r.status == DecodeResult::Status::Packet) {
      // The packet must appear exactly with its last byte, neither earlier nor later. That is also
      // why the buffer can simply be cleared.
      EXPECT_EQ(buf.size(), sizes[next]);
      EXPECT_EQ(TypeOf(r.packet), TypeOf(packets[next]));
      EXPECT_EQ(Enc(r.packet), Enc(packets[next]));
      buf.clear();
      ++next;
    }
  }
  // Together these show that the stream was used up, with no packet missing and no partial one
  // left over.
  EXPECT_EQ(next, packets.size());
  EXPECT_TRUE(buf.empty());
}

TEST(CodecDecode, ConsumesOnlyTheFirstPacket) {
  Bytes wire = B("c0 00 d0 00");
  DecodeResult r = Dec(wire);
  ASSERT_EQ(r.status, DecodeResult::Status::Packet);
  // Only the two bytes of the PINGREQ count. A caller drops the consumed bytes and decodes again
  // to reach the PINGRESP.
  EXPECT_EQ(r.consumed, 2u);
  EXPECT_EQ(TypeOf(r.packet), MessageType::Pingreq);
}

TEST(CodecDecode, RemainingLengthBoundaries) {
  // Each length byte carries seven bits, lowest group first, and its top bit says that another
  // follows. So 80 01 is 0 + 1 * 128 = 128, and ff 7f is 127 + 127 * 128 = 16383.
  struct Case {
    Bytes header;
    std::size_t remaining;
  } cases[] = {
      {B("30 7f"), 127},
      {B("30 80 01"), 128},
      {B("30 ff 7f"), 16383},
      {B("30 80 80 01"), 16384},
      {B("30 ff ff 7f"), 2097151},
      {B("30 80 80 80 01"), 2097152},
      {B("30 ff ff ff 7f"), kMaxRemainingLength},
  };
  for (const auto& tc : cases) {
    // SIZE_MAX takes the size limit out of play, because the default one refuses the largest
    // length. With only the header given, the answer is NeedMore and the full size, for example 3
    // + 128 = 131.
    DecodeResult r = Decode(tc.header, SIZE_MAX);
    EXPECT_EQ(r.status, DecodeResult::Status::NeedMore);
    EXPECT_EQ(r.packetSize, tc.header.size() + tc.remaining);
  }
  // Encoding picks the same lengths.
  for (std::size_t payload : {120u, 121u, 16370u, 16378u}) {
    PublishPacket p("t", std::string(payload, 'p'));
    Bytes b = Enc(p);
    // The 3 is the two-byte topic length plus 't'; QoS 0 carries no message id. A payload of 120
    // gives 123, a one-byte length and 125 bytes in total.
    std::size_t remaining = 3 + payload;
    std::size_t varLen = remaining < 128 ? 1 : remaining < 16384 ? 2 : 3;
    EXPECT_EQ(b.size(), 1 + varLen + remaining) << payload;
    DecodeResult r = Dec(b);
    ASSERT_EQ(r.status, DecodeResult::Status::Packet) << payload;
    EXPECT_EQ(std::get<PublishPacket>(r.packet).Payload().size(), payload);
  }
}

TEST(CodecDecode, SizeLimitAppliesAsSoonAsLengthIsKnown) {
  PublishPacket p("t", std::string(100, 'p'));
  Bytes wire = Enc(p);  // 2 + 103 bytes
  ASSERT_EQ(wire.size(), 105u);

  // The limit counts the fixed header too and is inclusive: 105 bytes pass a limit of 105 and fail
  // one of 104.
  EXPECT_EQ(Decode(wire, 105).status, DecodeResult::Status::Packet);
  Bytes header(wire.begin(), wire.begin() + 2);
  // Two header bytes are enough to refuse the packet, so a reader need not buffer an oversized
  // body. The size is still reported along with the error.
  DecodeResult r = Decode(header, 104);
  EXPECT_EQ(r.status, DecodeResult::Status::Error);
  EXPECT_EQ(r.packetSize, 105u);
  // With the type byte alone the length is unknown, so the limit cannot apply yet.
  EXPECT_EQ(Decode(Bytes(wire.begin(), wire.begin() + 1), 104).status, DecodeResult::Status::NeedMore);

  // A header announcing the largest remaining length fails at once under the default limit.
  r = Dec(B("30 ff ff ff 7f"));
  EXPECT_EQ(r.status, DecodeResult::Status::Error);
  EXPECT_EQ(r.packetSize, 5 + kMaxRemainingLength);
}

TEST(CodecValidate, ConnackReturnCodesInTableOrder) {
  // Starts from a CONNECT that Validate accepts and lets each case spoil it, so the returned code
  // comes from the edited fields alone.
  auto make = [](auto&& edit) {
    ConnectPacket c;
    c.ProtocolName = "MQTT";
    c.ProtocolVersion = 4;
    c.CleanSession = true;
    c.ClientIdentifier = "id";
    edit(c);
    return c;
  };
  // One byte more than a two-byte length can express. Such fields exist only in packets built in
  // code, never in decoded ones; big.substr(1) is the longest allowed, 65535.
  const std::string big(65536, 'x');
  // Cases with two faults pin the order of the checks. A reserved bit with level 3 must give 255
  // and not 1, and level 3 with an empty id must give 1 and not 2. Reordering the checks in
  // Validate breaks these.
  struct Case {
    const char* name;
    ConnectPacket c;
    std::uint8_t code;
  } cases[] = {
      {"accepted", make([](ConnectPacket&) {}), 0},
      {"mqtt31", make([](ConnectPacket& c) { c.ProtocolName = "MQIsdp", c.ProtocolVersion = 3; }), 0},
      {"password_no_user", make([](ConnectPacket& c) { c.PasswordFlag = true; }), 4},
      // The password rule comes before every other one.
      {"password_no_user_and_reserved",
       make([](ConnectPacket& c) { c.PasswordFlag = c.ReservedBit = true, c.ProtocolName = "x"; }), 4},
      {"reserved", make([](ConnectPacket& c) { c.ReservedBit = true; }), 255},
      {"reserved_before_level", make([](ConnectPacket& c) { c.ReservedBit = true, c.ProtocolVersion = 3; }), 255},
      {"mqtt_level_3", make([](ConnectPacket& c) { c.ProtocolVersion = 3; }), 1},
      {"mqtt_level_5", make([](ConnectPacket& c) { c.ProtocolVersion = 5; }), 1},
      {"mqisdp_level_4", make([](ConnectPacket& c) { c.ProtocolName = "MQIsdp"; }), 1},
      {"level_before_empty_id",
       make([](ConnectPacket& c) { c.ProtocolVersion = 3, c.ClientIdentifier = "", c.CleanSession = false; }), 1},
      {"other_name", make([](ConnectPacket& c) { c.ProtocolName = "mqtt"; }), 255},
      {"long_client_id", make([&](ConnectPacket& c) { c.ClientIdentifier = big; }), 255},
      {"long_username", make([&](ConnectPacket& c) { c.UsernameFlag = true, c.Username = big; }), 255},
      {"long_password", make([&](ConnectPacket& c) { c.UsernameFlag = c.PasswordFlag = true, c.Password = big; }), 255},
      {"max_length_ok", make([&](ConnectPacket& c) { c.ClientIdentifier = big.substr(1); }), 0},
      {"empty_id_no_clean", make([](ConnectPacket& c) { c.ClientIdentifier = "", c.CleanSession = false; }), 2},
      {"empty_id_clean", make([](ConnectPacket& c) { c.ClientIdentifier = ""; }), 0},
  };
  for (const auto& tc : cases) EXPECT_EQ(tc.c.Validate(), tc.code) << tc.name;
}

TEST(CodecEncode, PublishHeaderGatherMatchesEncode) {
  for (std::uint8_t qos : {0, 1, 2}) {
    // With the 10-byte topic these payloads need remaining lengths of one, one, two and three
    // bytes, so the head is tried at different sizes.
    for (std::size_t n : {0u, 10u, 200u, 20000u}) {
      PublishBody body("some/topic", std::string(n, 'z'));
      PublishPacket p("some/topic", std::string(n, 'z'), qos, true, 0x0102);
      p.FixedHeader.Dup = qos > 0;
      Bytes expect = Enc(p);

      // The header is built apart from the body, so one body can serve deliveries with different
      // QoS, flags and ids.
      std::optional<PublishHeader> made = MakePublishHeader(body, qos, qos > 0, true, 0x0102);
      ASSERT_TRUE(made);
      const PublishHeader& h = *made;
      ASSERT_GT(h.headLen, 0);
      // The order is the wire order: head with the fixed header and topic length, topic, message
      // id, payload. The id sits between two parts of the body, which is why it is kept separate
      // from the head.
      Bytes gathered(h.head, h.head + h.headLen);
      gathered.insert(gathered.end(), body.TopicName.begin(), body.TopicName.end());
      // At QoS 0 a PUBLISH has no id, so idLen must be 0 there even though 0x0102 was passed in.
      gathered.insert(gathered.end(), h.id, h.id + h.idLen);
      gathered.insert(gathered.end(), body.Payload.begin(), body.Payload.end());
      EXPECT_EQ(gathered, expect) << int(qos) << " " << n;

      // The prefix shows that EncodePublish appends and leaves earlier content alone.
      std::string out = "prefix";
      ASSERT_TRUE(EncodePublish(body, qos, qos > 0, true, 0x0102, out));
      EXPECT_EQ(out.substr(0, 6), "prefix");
      EXPECT_EQ(Bytes(out.begin() + 6, out.end()), expect);
    }
  }
}

TEST(CodecEncode, AppendsToExistingBuffer) {
  std::string out;
  // Two packets in one buffer must end up back to back, with nothing cleared in between.
  ASSERT_TRUE(Encode(PingreqPacket{}, out));
  ASSERT_TRUE(Encode(WithId<PubackPacket>(3), out));
  EXPECT_EQ(Bytes(out.begin(), out.end()), B("c0 00 40 02 00 03"));
}

TEST(CodecEncode, FlagsComeFromTheKind) {
  PubrelPacket rel = WithId<PubrelPacket>(1);
  rel.FixedHeader.Qos = 0;  // ignored: PUBREL always carries 0010
  EXPECT_EQ(Enc(rel), B("62 02 00 01"));
  PubackPacket ack = WithId<PubackPacket>(1);
  // Retain has a meaning only in PUBLISH, so the first byte must stay 40 and not become 41.
  ack.FixedHeader.Retain = true;
  EXPECT_EQ(Enc(ack), B("40 02 00 01"));
}

TEST(CodecEncode, RefusesWhatMqttCannotCarry) {
  const std::string big(65536, 't');
  SubscribePacket mismatched = WithId<SubscribePacket>(1);
  // Two filters with one QoS cannot be paired up, so the packet must be refused rather than cut
  // short.
  mismatched.Topics = {"a", "b"};
  mismatched.Qoss = {0};
  ConnectPacket longUser = FullConnect();
  longUser.Username = big;

  std::vector<ControlPacket> refused = {PublishPacket(big, "p"), PublishPacket("t", "p", 3, false, 1), mismatched,
                                        longUser};
  for (const auto& p : refused) {
    std::string out = "keep";
    EXPECT_FALSE(Encode(p, out)) << TypeName(TypeOf(p));
    // Refusal is all or nothing: no half-written packet may stay in a buffer that could already
    // hold others. EncodedSize signals it with 0, which no real packet has, as the smallest is two
    // bytes.
    EXPECT_EQ(out, "keep");
    EXPECT_EQ(EncodedSize(p), 0u);
  }
  PublishBody body(big, "p");
  EXPECT_FALSE(MakePublishHeader(body, 0, false, false, 0));
  // Dropping one byte gives a topic of 65535, which must be accepted, so the limit is pinned from
  // both sides.
  EXPECT_TRUE(MakePublishHeader(PublishBody(big.substr(1), "p"), 0, false, false, 0));
  std::string out;
  EXPECT_FALSE(EncodePublish(body, 0, false, false, 0, out));
  EXPECT_TRUE(out.empty());
}

TEST(CodecPacket, NamesAndEmptyPackets) {
  // Listed in the order of the type values, so type t has its name at t - 1.
  const char* names[] = {"ConnectPacket",  "ConnackPacket", "PublishPacket",   "PubackPacket",    "PubrecPacket",
                         "PubrelPacket",   "PubcompPacket", "SubscribePacket", "SubackPacket",    "UnsubscribePacket",
                         "UnsubackPacket", "PingreqPacket", "PingrespPacket",  "DisconnectPacket"};
  for (int t = 1; t <= 14; ++t) {
    auto type = static_cast<MessageType>(t);
    EXPECT_EQ(TypeName(type), names[t - 1]);
    auto p = NewControlPacket(type);
    ASSERT_TRUE(p.has_value());
    EXPECT_EQ(TypeOf(*p), type);
  }
  EXPECT_FALSE(NewControlPacket(static_cast<MessageType>(0)).has_value());
  // The QoS field covers flag bits 1 and 2, so QoS 1 is the 0010 that PUBREL must carry. A
  // default-built one is therefore already right.
  EXPECT_EQ(PubrelPacket{}.FixedHeader.Qos, 1);
}

}  // namespace
}  // namespace mqtt
