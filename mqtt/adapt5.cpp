/*
 * Translates between MQTT 5 packets and the broker's packet records. Inbound, FromV5 visits a
 * decoded packet and either fills the record or returns a fault; the properties of a PUBLISH are
 * split between the record, the body's expiry time and the body's encoded Props. Outbound,
 * EncodeRecord rebuilds an MQTT 5 packet and hands it to Encode, while EncodePublish writes its
 * bytes directly, placing the shared Props behind the per-delivery properties. Sizing runs before
 * any byte is written, so the sums there must match what EncodePublish appends.
 */
#include "mqtt/adapt5.h"

#include "mqtt/codec5.h"

#include <algorithm>

namespace mqtt::v5 {

namespace {

AdaptFault protocolError(std::string text) { return {ReasonCode::ProtocolError, "protocol error: " + std::move(text)}; }

std::uint8_t code(ReasonCode rc) { return static_cast<std::uint8_t>(rc); }

void appendU16(std::string& out, std::uint16_t v) {
  out.push_back(static_cast<char>(v >> 8));
  out.push_back(static_cast<char>(v & 0xFF));
}

void appendU32(std::string& out, std::uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<char>((v >> s) & 0xFF));
}

// Bytes of the per-delivery properties.
std::size_t deliveryPropsSize(const PublishBody& body, const Delivery& d) {
  // A property is one identifier byte and its value: 1 + 4 for the expiry, 1 + 2 for the alias,
  // and 1 + 2 for subscription identifier 200, a two-byte integer. The conditions must stay the
  // same as in EncodePublish, or the lengths it announces would be wrong.
  std::size_t n = 0;
  if (body.ExpiresAt != 0) n += 5;
  if (d.subscriptionID != 0) n += 1 + VarIntSize(d.subscriptionID);
  if (d.topicAlias != 0) n += 3;
  return n;
}

struct PublishSizing {
  bool ok = false;
  std::size_t props = 0;      // property bytes, without their length
  std::size_t remaining = 0;  // the remaining length
};

PublishSizing sizePublish(const PublishBody& body, const Delivery& d) {
  PublishSizing s;
  const std::size_t topic = d.omitTopic ? 0 : body.TopicName.size();
  // The topic's length prefix has 16 bits, and QoS has no value above 2.
  if (topic > 65535 || d.qos > 2) return s;
  s.props = body.Props.size() + deliveryPropsSize(body, d);
  // Checked before the sum below narrows the size to 32 bits for VarIntSize.
  if (s.props > kMaxVarInt) return s;
  // The property length is written even when it is 0: topic "a/b" at QoS 1 with no properties and
  // 5 payload bytes gives 2 + 3 + 2 + 1 + 0 + 5 = 13.
  s.remaining =
      2 + topic + (d.qos > 0 ? 2 : 0) + VarIntSize(static_cast<std::uint32_t>(s.props)) + s.props + body.Payload.size();
  s.ok = s.remaining <= kMaxVarInt;
  return s;
}

}  // namespace

ConnectPacket ConnectRecord(Connect&& in) {
  ConnectPacket p;
  p.ProtocolName = "MQTT";
  p.ProtocolVersion = kProtocolLevel;
  p.CleanSession = in.cleanStart;
  p.Keepalive = in.keepAlive;
  p.ClientIdentifier = in.clientId;
  if (in.will) {
    p.WillFlag = true;
    p.WillQos = in.will->qos;
    p.WillRetain = in.will->retain;
    p.WillTopic = in.will->topic;
    p.WillMessage = in.will->payload;
  }
  p.UsernameFlag = in.username.has_value();
  if (in.username) p.Username = *in.username;
  p.PasswordFlag = in.password.has_value();
  if (in.password) p.Password = *in.password;
  // Has to come last: it moves the whole packet away, which is why the fields above are copied out
  // of in rather than moved.
  p.V5 = std::make_shared<const Connect>(std::move(in));
  return p;
}

// The faults are returned before anything is emplaced, so out keeps its earlier value when there
// is one. On success in is left with moved-from texts.
std::optional<AdaptFault> FromV5(Packet&& in, std::int64_t now, ControlPacket& out) {
  struct Visitor {
    std::int64_t now;
    ControlPacket& out;
    std::optional<AdaptFault> operator()(Publish& p) {
      if (p.props.Int(PropertyId::SubscriptionIdentifier)) {
        return protocolError("PUBLISH from a client with a subscription identifier");  // [MQTT-3.3.4-6]
      }
      auto& r = out.emplace<PublishPacket>();
      r.FixedHeader.Dup = p.dup;
      r.FixedHeader.Qos = p.qos;
      r.FixedHeader.Retain = p.retain;
      r.MessageID = p.id;
      if (auto a = p.props.Int(PropertyId::TopicAlias)) r.TopicAlias = static_cast<std::uint16_t>(*a);
      std::int64_t expires = 0;
      // Turns the relative interval into a point in time: 60 seconds at now = 1000 gives 1060. An
      // interval of 0 gives now itself, which Alive already treats as passed, while a missing one
      // leaves 0, meaning no expiry.
      if (auto e = p.props.Int(PropertyId::MessageExpiryInterval)) expires = now + static_cast<std::int64_t>(*e);
      r.Body =
          std::make_shared<const PublishBody>(std::move(p.topic), std::move(p.payload), BodyProps(p.props), expires);
      return std::nullopt;
    }
    std::optional<AdaptFault> operator()(PubResponse& p) {
      switch (p.type) {
        case MessageType::Puback: out.emplace<PubackPacket>().MessageID = p.id; break;
        case MessageType::Pubrec: out.emplace<PubrecPacket>().MessageID = p.id; break;
        case MessageType::Pubrel: out.emplace<PubrelPacket>().MessageID = p.id; break;
        case MessageType::Pubcomp: out.emplace<PubcompPacket>().MessageID = p.id; break;
        default: return protocolError("unknown acknowledgement");
      }
      // The lambda is compiled for all record kinds, also those without a ReasonCode, so the
      // assignment must be behind the requires test; only the kind emplaced above runs.
      std::visit(
          [&p](auto& r) {
            if constexpr (requires { r.ReasonCode; }) r.ReasonCode = code(p.reason);
          },
          out);
      return std::nullopt;
    }
    std::optional<AdaptFault> operator()(Subscribe& s) {
      auto& r = out.emplace<SubscribePacket>();
      r.MessageID = s.id;
      if (auto id = s.props.Int(PropertyId::SubscriptionIdentifier)) r.SubscriptionID = *id;
      for (auto& [filter, o] : s.filters) {
        r.Topics.push_back(std::move(filter));
        r.Qoss.push_back(o.qos);
        // Rebuilds the options byte of the wire format: QoS 1 with noLocal and retain handling 2
        // gives 0x01 | 0x04 | 0x20 = 0x25. Topics, Qoss and Options get one entry per filter, so
        // an index means the same filter in all three.
        r.Options.push_back(static_cast<std::uint8_t>(o.qos | (o.noLocal ? 0x04 : 0) |
                                                      (o.retainAsPublished ? 0x08 : 0) | (o.retainHandling << 4)));
      }
      return std::nullopt;
    }
    std::optional<AdaptFault> operator()(Unsubscribe& u) {
      auto& r = out.emplace<UnsubscribePacket>();
      r.MessageID = u.id;
      r.Topics = std::move(u.filters);
      return std::nullopt;
    }
    std::optional<AdaptFault> operator()(Disconnect& d) {
      auto& r = out.emplace<DisconnectPacket>();
      r.ReasonCode = code(d.reason);
      r.SessionExpiry = d.props.Int(PropertyId::SessionExpiryInterval);
      return std::nullopt;
    }
    std::optional<AdaptFault> operator()(Pingreq&) {
      out.emplace<PingreqPacket>();
      return std::nullopt;
    }
    std::optional<AdaptFault> operator()(Connect&) { return protocolError("second CONNECT"); }  // [MQTT-3.1.0-2]
    std::optional<AdaptFault> operator()(Auth&) {
      return AdaptFault{ReasonCode::ProtocolError, "protocol error: AUTH without an authentication method"};
    }
    std::optional<AdaptFault> operator()(Connack&) { return protocolError("CONNACK from a client"); }
    std::optional<AdaptFault> operator()(SubResponse&) { return protocolError("SUBACK or UNSUBACK from a client"); }
    std::optional<AdaptFault> operator()(Pingresp&) { return protocolError("PINGRESP from a client"); }
  };
  // A named rvalue reference is an lvalue, so the overloads taking Publish& and the like can bind
  // and move texts out of in.
  return std::visit(Visitor{now, out}, in);
}

bool EncodeRecord(const ControlPacket& p, std::string& out) {
  struct Visitor {
    Packet operator()(const ConnectPacket&) { return Disconnect{ReasonCode::ProtocolError, {}}; }
    Packet operator()(const ConnackPacket& c) {
      Connack a;
      a.sessionPresent = c.SessionPresent;
      // The number is carried over unchanged, so the record must already hold an MQTT 5 reason
      // code and not a 3.1.1 return code.
      a.reason = static_cast<ReasonCode>(c.ReturnCode);
      return a;
    }
    Packet operator()(const PublishPacket&) { return Pingresp{}; }  // not here: EncodePublish
    Packet operator()(const PubackPacket& a) { return ack(MessageType::Puback, a.MessageID, a.ReasonCode); }
    Packet operator()(const PubrecPacket& a) { return ack(MessageType::Pubrec, a.MessageID, a.ReasonCode); }
    Packet operator()(const PubrelPacket& a) { return ack(MessageType::Pubrel, a.MessageID, a.ReasonCode); }
    Packet operator()(const PubcompPacket& a) { return ack(MessageType::Pubcomp, a.MessageID, a.ReasonCode); }
    Packet operator()(const SubscribePacket&) { return Pingresp{}; }
    Packet operator()(const SubackPacket& s) {
      SubResponse r;
      r.type = MessageType::Suback;
      r.id = s.MessageID;
      for (std::uint8_t c : s.ReturnCodes) r.reasons.push_back(static_cast<ReasonCode>(c));
      return r;
    }
    Packet operator()(const UnsubscribePacket&) { return Pingresp{}; }
    Packet operator()(const UnsubackPacket& s) {
      SubResponse r;
      r.type = MessageType::Unsuback;
      r.id = s.MessageID;
      for (std::uint8_t c : s.ReasonCodes) r.reasons.push_back(static_cast<ReasonCode>(c));
      return r;
    }
    Packet operator()(const PingreqPacket&) { return Pingreq{}; }
    Packet operator()(const PingrespPacket&) { return Pingresp{}; }
    Packet operator()(const DisconnectPacket& d) {
      Disconnect r;
      r.reason = static_cast<ReasonCode>(d.ReasonCode);
      if (!d.ReasonString.empty()) r.props.Add(PropertyId::ReasonString, d.ReasonString);
      return r;
    }
    static Packet ack(MessageType t, std::uint16_t id, std::uint8_t rc) {
      PubResponse r;
      r.type = t;
      r.id = id;
      r.reason = static_cast<ReasonCode>(rc);
      return r;
    }
  };
  // Refused before the visit. std::visit needs an overload for each kind, so these three have one,
  // but the Pingresp it returns is never encoded.
  if (std::holds_alternative<PublishPacket>(p) || std::holds_alternative<SubscribePacket>(p) ||
      std::holds_alternative<UnsubscribePacket>(p)) {
    return false;
  }
  return Encode(std::visit(Visitor{}, p), out);
}

// The time does not matter here, as the expiry interval takes four bytes whatever its value.
std::size_t PublishSize(const PublishBody& body, const Delivery& d, std::int64_t) {
  const PublishSizing s = sizePublish(body, d);
  return s.ok ? 1 + VarIntSize(static_cast<std::uint32_t>(s.remaining)) + s.remaining : 0;
}

bool EncodePublish(const PublishBody& body, const Delivery& d, std::int64_t now, std::string& out) {
  const PublishSizing s = sizePublish(body, d);
  if (!s.ok) return false;
  // 5 is the most the fixed header can take: one type byte and four length bytes.
  out.reserve(out.size() + 5 + s.remaining);
  // 0x30 is type 3 in the upper four bits; QoS 1 with retain gives 0x33.
  out.push_back(static_cast<char>(0x30 | (d.dup ? 0x08 : 0) | (d.qos << 1) | (d.retain ? 1 : 0)));
  AppendVarInt(static_cast<std::uint32_t>(s.remaining), out);
  // An omitted topic is still written, as a text of length 0, so the caller has to set topicAlias
  // along with omitTopic.
  const std::string_view topic = d.omitTopic ? std::string_view() : std::string_view(body.TopicName);
  appendU16(out, static_cast<std::uint16_t>(topic.size()));
  out += topic;
  if (d.qos > 0) appendU16(out, d.id);
  AppendVarInt(static_cast<std::uint32_t>(s.props), out);
  if (body.ExpiresAt != 0) {
    out.push_back(static_cast<char>(PropertyId::MessageExpiryInterval));
    // With ExpiresAt 1060, now = 1000 sends 60. A body already past its time would send 1, so the
    // caller has to ask Alive first; the upper bound keeps the cast to 32 bits exact.
    const std::int64_t left = std::clamp<std::int64_t>(body.ExpiresAt - now, 1, 0xFFFFFFFF);
    appendU32(out, static_cast<std::uint32_t>(left));
  }
  if (d.subscriptionID != 0) {
    out.push_back(static_cast<char>(PropertyId::SubscriptionIdentifier));
    AppendVarInt(d.subscriptionID, out);
  }
  if (d.topicAlias != 0) {
    out.push_back(static_cast<char>(PropertyId::TopicAlias));
    appendU16(out, d.topicAlias);
  }
  // Props carries no length of its own, so it simply continues the properties above; the length
  // written before them covers both.
  out += body.Props;
  out += body.Payload;
  return true;
}

bool PayloadIsText(const PublishBody& body) {
  if (body.Props.empty()) return false;
  return DecodeBodyProps(body.Props).Int(PropertyId::PayloadFormatIndicator).value_or(0) == 1;
}

std::string BodyProps(const Properties& props) {
  Properties kept;
  for (const Property& p : props.list) {
    // An alias belongs to one connection and a subscription identifier to one receiver, the expiry
    // is kept as ExpiresAt, and a will delay has no place in a PUBLISH.
    if (p.id == PropertyId::TopicAlias || p.id == PropertyId::SubscriptionIdentifier ||
        p.id == PropertyId::MessageExpiryInterval || p.id == PropertyId::WillDelayInterval) {
      continue;
    }
    kept.list.push_back(p);
  }
  if (kept.empty()) return {};
  std::string withLength;
  if (!EncodeProperties(kept, PropertyPlace::Publish, withLength)) return {};
  const VarIntResult len = ReadVarInt({reinterpret_cast<const std::uint8_t*>(withLength.data()), withLength.size()});
  // Cuts off the length that EncodeProperties puts in front: 10 property bytes come back as 11,
  // and the first is dropped. EncodePublish writes a new length that includes its own properties.
  return withLength.substr(len.size);
}

Properties DecodeBodyProps(const std::string& props) {
  Properties out;
  if (props.empty()) return out;
  std::string withLength;
  // Puts back the length that BodyProps cut off, since DecodeProperties expects one.
  AppendVarInt(static_cast<std::uint32_t>(props.size()), withLength);
  withLength += props;
  std::size_t used = 0;
  // A true result means the decoding failed; whatever out holds by then is dropped.
  if (DecodeProperties({reinterpret_cast<const std::uint8_t*>(withLength.data()), withLength.size()},
                       PropertyPlace::Publish, out, used)) {
    return {};
  }
  return out;
}

}  // namespace mqtt::v5
