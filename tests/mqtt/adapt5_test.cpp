// MQTT 5 packets as the broker's records and back (adapt5.h), against bytes worked out by hand.
#include "mqtt/adapt5.h"

#include "mqtt/codec5.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace mqtt::v5 {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes bytesOf(const std::string& s) { return Bytes(s.begin(), s.end()); }
// Takes ints so that hex numbers and character literals can be mixed in one list without narrowing
// errors.
Bytes hex(std::initializer_list<int> v) { return Bytes(v.begin(), v.end()); }

// A fixed time in seconds keeps the expiry arithmetic repeatable; no test here reads the clock.
constexpr std::int64_t kNow = 1'700'000'000;

TEST(Adapt5, PublishKeepsMessagePropertiesAndDatesExpiry) {
  Publish p;
  p.qos = 1;
  p.id = 7;
  p.topic = "a/b";
  p.payload = "hi";
  p.props.Add(PropertyId::MessageExpiryInterval, 30u);
  p.props.Add(PropertyId::TopicAlias, 2u);
  p.props.Add(PropertyId::ContentType, std::string("t"));
  p.props.Add(PropertyId::UserProperty, std::make_pair(std::string("k"), std::string("v")));
  ControlPacket rec;
  // FromV5 returns a fault, so an empty result means success. The assertion has to stop the test
  // on failure, because std::get would throw if the record held another type.
  ASSERT_FALSE(FromV5(Packet(p), kNow, rec));
  const auto& pub = std::get<PublishPacket>(rec);
  EXPECT_EQ(pub.TopicAlias, 2);
  EXPECT_EQ(pub.MessageID, 7);
  // The relative interval of 30 seconds becomes an absolute time, so that later deliveries can
  // work out what is left.
  EXPECT_EQ(pub.Body->ExpiresAt, kNow + 30);
  // Content Type, then the User Property: alias and expiry are not the body's.
  EXPECT_EQ(bytesOf(pub.Body->Props), hex({0x03, 0x00, 0x01, 't', 0x26, 0x00, 0x01, 'k', 0x00, 0x01, 'v'}));
  EXPECT_TRUE(Alive(*pub.Body, kNow + 29));
  // The expiry second itself already counts as expired: the message lives through kNow + 29 and is
  // gone at kNow + 30.
  EXPECT_FALSE(Alive(*pub.Body, kNow + 30));
}

TEST(Adapt5, PublishIsWrittenWithPerDeliveryProperties) {
  // The explicit length of 4 is needed because the bytes contain a zero, at which a plain literal
  // would be cut off.
  const PublishBody body("a/b", "hi", std::string("\x03\x00\x01t", 4), kNow + 30);
  Delivery d;
  d.qos = 1;
  d.id = 0x0102;
  d.subscriptionID = 200;  // two bytes as a variable byte integer: c8 01
  std::string out;
  ASSERT_TRUE(EncodePublish(body, d, kNow + 10, out));
  // 0x32 is PUBLISH with QoS 1. The remaining length 0x16 is 22: topic 5, packet identifier 2,
  // property length 1, properties 12 and payload 2. The 12 are 5 for the expiry, 3 for the
  // identifier and 4 for the stored Content Type, which follows the two per-delivery properties.
  const Bytes want = hex({0x32, 0x16, 0x00, 0x03, 'a',  '/', 'b', 0x01, 0x02,
                          0x0c,                                 // property length
                          0x02, 0x00, 0x00, 0x00, 0x14,         // Message Expiry Interval: 20 left
                          0x0b, 0xc8, 0x01,                     // Subscription Identifier 200
                          0x03, 0x00, 0x01, 't',  'h',  'i'});  // Content Type "t", payload
  EXPECT_EQ(bytesOf(out), want);
  // PublishSize must count the fixed header too, 24 bytes here, and needs the same time as
  // EncodePublish.
  EXPECT_EQ(PublishSize(body, d, kNow + 10), want.size());
  // The codec reads it back.
  DecodeResult r = Decode(want, 1000);
  ASSERT_EQ(r.status, DecodeResult::Status::Decoded) << r.error;
  EXPECT_EQ(std::get<Publish>(r.packet).props.Int(PropertyId::SubscriptionIdentifier), 200u);
}

TEST(Adapt5, PublishWithoutPropertiesHasAnEmptyList) {
  const PublishBody body("t", "x");
  std::string out;
  ASSERT_TRUE(EncodePublish(body, Delivery{}, kNow, out));
  // At QoS 0 no packet identifier is written, but the property length stays as a single zero byte.
  // The remaining length 5 is topic 3, property length 1, payload 1.
  EXPECT_EQ(bytesOf(out), hex({0x30, 0x05, 0x00, 0x01, 't', 0x00, 'x'}));
}

TEST(Adapt5, ClientPacketsABrokerRefuses) {
  struct Case {
    const char* name;
    Packet p;
  };
  // A Subscription Identifier is legal in a PUBLISH from server to client, so the codec accepts
  // it; refusing it from a client is up to FromV5.
  Publish withSubID;
  withSubID.topic = "t";
  withSubID.props.Add(PropertyId::SubscriptionIdentifier, 1u);
  const Case cases[] = {
      {"publish_with_subscription_id", withSubID},
      {"second_connect", Connect{}},
      {"connack", Connack{}},
      {"auth", Auth{}},
      {"pingresp", Pingresp{}},
      {"suback", SubResponse{}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    ControlPacket rec;
    auto fault = FromV5(Packet(tc.p), kNow, rec);
    // Must be an assertion, since the next line dereferences the fault.
    ASSERT_TRUE(fault);
    EXPECT_EQ(fault->reason, ReasonCode::ProtocolError);
  }
}

TEST(Adapt5, SubscribeKeepsOptionsAndIdentifier) {
  Subscribe s;
  s.id = 3;
  s.props.Add(PropertyId::SubscriptionIdentifier, 9u);
  s.filters.push_back({"a", SubscriptionOptions{1, true, true, 2}});
  ControlPacket rec;
  ASSERT_FALSE(FromV5(Packet(s), kNow, rec));
  const auto& sub = std::get<SubscribePacket>(rec);
  EXPECT_EQ(sub.SubscriptionID, 9u);
  EXPECT_EQ(sub.Qoss, std::vector<std::uint8_t>{1});
  // The byte packs QoS 1 in the low bits, No Local as 0x04, Retain As Published as 0x08 and
  // handling 2 shifted by four as 0x20: together 0x2D.
  EXPECT_EQ(sub.Options, std::vector<std::uint8_t>{0x2D});  // QoS 1, No Local, RAP, handling 2
}

TEST(Adapt5, DisconnectCarriesReasonAndInterval) {
  Disconnect d;
  d.reason = ReasonCode::DisconnectWithWill;
  // The interval travels in a property, while the record has a plain field for it, next to the
  // reason code.
  d.props.Add(PropertyId::SessionExpiryInterval, 5u);
  ControlPacket rec;
  ASSERT_FALSE(FromV5(Packet(d), kNow, rec));
  const auto& got = std::get<DisconnectPacket>(rec);
  EXPECT_EQ(got.ReasonCode, 0x04);
  EXPECT_EQ(got.SessionExpiry, 5u);
}

TEST(Adapt5, RecordsWrittenForAnMqtt5Client) {
  struct Case {
    const char* name;
    ControlPacket p;
    Bytes want;
  };
  PubackPacket ok;
  ok.MessageID = 1;
  PubackPacket refused;
  refused.MessageID = 1;
  refused.ReasonCode = 0x87;
  SubackPacket suback;
  suback.MessageID = 2;
  suback.ReturnCodes = {0x00, 0x02, 0x8F};
  UnsubackPacket unsuback;
  unsuback.MessageID = 3;
  unsuback.ReasonCodes = {0x00, 0x11};
  DisconnectPacket dis;
  dis.ReasonCode = 0x8E;
  dis.ReasonString = "x";
  // A successful PUBACK leaves out its reason code, and a refused one without properties leaves
  // out the property length. SUBACK and UNSUBACK write a zero property length in any case, which
  // is the fifth byte. In the DISCONNECT, 0x04 is the length of the Reason String property: 1f,
  // two length bytes and 'x'.
  const Case cases[] = {
      {"puback_success", ok, hex({0x40, 0x02, 0x00, 0x01})},
      {"puback_refused", refused, hex({0x40, 0x03, 0x00, 0x01, 0x87})},
      {"suback", suback, hex({0x90, 0x06, 0x00, 0x02, 0x00, 0x00, 0x02, 0x8F})},
      {"unsuback", unsuback, hex({0xB0, 0x05, 0x00, 0x03, 0x00, 0x00, 0x11})},
      {"disconnect", dis, hex({0xE0, 0x06, 0x8E, 0x04, 0x1F, 0x00, 0x01, 'x'})},
      {"pingresp", PingrespPacket{}, hex({0xD0, 0x00})},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    std::string out;
    ASSERT_TRUE(EncodeRecord(tc.p, out));
    EXPECT_EQ(bytesOf(out), tc.want);
  }
  // A reason code the packet does not know is not written.
  PubackPacket bad;
  // 0x8E is fine in the DISCONNECT above but not in a PUBACK, so validity depends on the packet
  // type. The refusal must leave the output empty.
  bad.ReasonCode = 0x8E;
  std::string out;
  EXPECT_FALSE(EncodeRecord(bad, out));
  EXPECT_TRUE(out.empty());
}

TEST(Adapt5, BodyPropsRoundTrip) {
  Properties p;
  p.Add(PropertyId::PayloadFormatIndicator, 1u);
  p.Add(PropertyId::CorrelationData, std::string("\x00\x01", 2));
  p.Add(PropertyId::WillDelayInterval, 5u);  // a will's: not the message's
  const std::string enc = BodyProps(p);
  Properties back = DecodeBodyProps(enc);
  // Three properties went in and two come back, because BodyProps drops the Will Delay Interval.
  ASSERT_EQ(back.list.size(), 2u);
  EXPECT_EQ(back.Int(PropertyId::PayloadFormatIndicator), 1u);
  // The indicator is read out of the encoded properties; a body without any counts as not text.
  EXPECT_TRUE(PayloadIsText(PublishBody("t", "x", enc, 0)));
  EXPECT_FALSE(PayloadIsText(PublishBody("t", "x")));
}

}  // namespace
}  // namespace mqtt::v5
