// MQTT 5 wire format. The fixed header is MQTT 3.1.1's; the variable header of most kinds ends
// in a property list (a variable byte integer length, then identifier-value pairs); CONNECT's
// will has a property list of its own. Acknowledgements may leave out a Success reason and
// empty properties, DISCONNECT and AUTH may be empty altogether.
#include "mqtt/codec5.h"

#include "util/utf8.h"

namespace mqtt::v5 {

namespace {

// The largest length the two-byte prefix of a text or binary field can express.
constexpr std::size_t kMaxText = 65535;

// Why a decode failed: the reason code and a text, both of which Decode copies into its result.
// The decode functions return it through Outcome, where an empty optional means the field or
// packet was read successfully.
struct Fault {
  ReasonCode reason;
  std::string text;
};
using Outcome = std::optional<Fault>;

Fault malformed(std::string text) { return {ReasonCode::MalformedPacket, "malformed packet: " + std::move(text)}; }
Fault protocolError(std::string text) { return {ReasonCode::ProtocolError, "protocol error: " + std::move(text)}; }
// Shared by every read that runs out of bytes. Decode builds a Reader only once the whole packet
// has arrived, so a short read here means the packet's inner lengths contradict its remaining
// length, not that more data is due.
const Fault kTruncated = malformed("field runs past the remaining length");

// NUL needs its own test because U+0000 is a well-formed one-byte UTF-8 sequence, while MQTT
// forbids it in strings.
bool goodText(std::string_view s) { return s.find('\0') == std::string_view::npos && util::ValidUTF8(s); }

// A cursor over the body of one packet. Each successful read drops the bytes it used from the
// front of d_, so the order of calls is the order of fields on the wire. It views the caller's
// buffer without owning it; strings are copied out.
class Reader {
 public:
  explicit Reader(std::span<const std::uint8_t> d) : d_(d) {}
  std::size_t left() const { return d_.size(); }
  bool u8(std::uint8_t& v) {
    if (d_.empty()) return false;
    v = d_[0];
    d_ = d_.subspan(1);
    return true;
  }
  // Big-endian: bytes 0x01 0x2C give 300. With fewer than two bytes left it consumes nothing.
  bool u16(std::uint16_t& v) {
    if (d_.size() < 2) return false;
    v = static_cast<std::uint16_t>((d_[0] << 8) | d_[1]);
    d_ = d_.subspan(2);
    return true;
  }
  // Reads a two-byte length and that many raw bytes. If the length is there but the bytes are not,
  // the prefix has already been consumed, so a caller must give up on false and not try another
  // read.
  bool binary(std::string& s) {
    std::uint16_t n = 0;
    if (!u16(n) || d_.size() < n) return false;
    s.assign(reinterpret_cast<const char*>(d_.data()), n);
    d_ = d_.subspan(n);
    return true;
  }
  // A UTF-8 Encoded String: a truncated one is kTruncated, an ill-formed one malformed.
  Outcome text(std::string& s, const char* what) {
    if (!binary(s)) return kTruncated;
    if (!goodText(s)) return malformed(std::string(what) + " is not valid UTF-8");
    return std::nullopt;
  }
  // DecodeProperties reports through used how many bytes the list took, and only then does the
  // cursor move past it. Its error is rebuilt as a Fault so that callers can pass it straight up.
  Outcome props(PropertyPlace place, Properties& out) {
    std::size_t used = 0;
    if (auto err = DecodeProperties(d_, place, out, used)) {
      return Fault{static_cast<ReasonCode>(err->reason), std::move(err->text)};
    }
    d_ = d_.subspan(used);
    return std::nullopt;
  }
  // The byte is checked against the packet type before the cast, so out never receives a code that
  // this kind of packet may not carry.
  Outcome reason(MessageType t, ReasonCode& out) {
    std::uint8_t r = 0;
    if (!u8(r)) return kTruncated;
    if (!ReasonCodeAllowed(r, t)) return malformed("reason code not valid in this packet");
    out = static_cast<ReasonCode>(r);
    return std::nullopt;
  }
  // Takes everything left and empties the cursor, which is what lets a PUBLISH payload, having no
  // length of its own, pass Decode's check for leftover bytes.
  std::string rest() {
    std::string s(reinterpret_cast<const char*>(d_.data()), d_.size());
    d_ = {};
    return s;
  }

 private:
  std::span<const std::uint8_t> d_;
};

Outcome decodeConnect(Reader& r, Connect& p) {
  std::string name;
  std::uint8_t level = 0, flags = 0;
  if (!r.binary(name) || !r.u8(level)) return kTruncated;
  // Tested before the flags are read, since another protocol level may lay out the rest
  // differently. It has its own reason code, distinct from a malformed packet.
  if (name != "MQTT" || level != kProtocolLevel) {
    return Fault{ReasonCode::UnsupportedProtocolVersion, "unsupported protocol name or level"};
  }
  if (!r.u8(flags) || !r.u16(p.keepAlive)) return kTruncated;
  if (flags & 0x01) return malformed("reserved CONNECT flag set");  // [MQTT-3.1.2-3]
  // Flags 0xCE, for example, are 1100 1110: user name, password, a will with QoS 1 and no retain,
  // and clean start.
  const bool willFlag = flags & 0x04;
  const std::uint8_t willQos = (flags >> 3) & 0x03;
  const bool willRetain = flags & 0x20;
  if (willQos == 3) return malformed("will QoS 3");
  if (!willFlag && (willQos != 0 || willRetain)) return malformed("will QoS or retain without a will");
  p.cleanStart = flags & 0x02;
  if (auto err = r.props(PropertyPlace::Connect, p.props)) return err;
  if (auto err = r.text(p.clientId, "client identifier")) return err;
  // The remaining fields have no markers of their own; the flag bits alone tell which are present,
  // and their order is fixed: will properties, will topic, will payload, user name, password.
  if (willFlag) {
    Will w;
    w.qos = willQos;
    w.retain = willRetain;
    if (auto err = r.props(PropertyPlace::Will, w.props)) return err;
    if (auto err = r.text(w.topic, "will topic")) return err;
    if (!r.binary(w.payload)) return kTruncated;
    p.will = std::move(w);
  }
  if (flags & 0x80) {
    std::string u;
    if (auto err = r.text(u, "user name")) return err;
    p.username = std::move(u);
  }
  // The password is binary data, like the will payload, so it gets no UTF-8 check, unlike the user
  // name. It is accepted without a user name too.
  if (flags & 0x40) {
    std::string pw;
    if (!r.binary(pw)) return kTruncated;
    p.password = std::move(pw);
  }
  return std::nullopt;
}

Outcome decodeConnack(Reader& r, Connack& p) {
  std::uint8_t ack = 0;
  if (!r.u8(ack)) return kTruncated;
  if (ack & 0xFE) return malformed("reserved CONNACK flags set");
  p.sessionPresent = ack & 0x01;
  if (auto err = r.reason(MessageType::Connack, p.reason)) return err;
  return r.props(PropertyPlace::Connack, p.props);
}

// These flags come from the fixed header's low four bits. A first byte of 0x3B gives flags 1011:
// dup set, QoS 1, retain set.
Outcome decodePublish(Reader& r, std::uint8_t flags, Publish& p) {
  p.dup = flags & 0x08;
  p.qos = (flags >> 1) & 0x03;
  p.retain = flags & 0x01;
  if (p.qos == 3) return malformed("PUBLISH with QoS 3");  // [MQTT-3.3.1-4]
  if (auto err = r.text(p.topic, "topic name")) return err;
  // The identifier is on the wire only above QoS 0. Reading it at QoS 0 would swallow the first
  // bytes of the property list.
  if (p.qos > 0) {
    if (!r.u16(p.id)) return kTruncated;
    if (p.id == 0) return malformed("packet identifier 0");
  }
  if (auto err = r.props(PropertyPlace::Publish, p.props)) return err;
  // This has to wait for the properties, because an empty topic is legal when an alias stands in
  // for it.
  if (p.topic.empty() && !p.props.Int(PropertyId::TopicAlias)) {
    return protocolError("empty topic name without a topic alias");
  }
  p.payload = r.rest();
  return std::nullopt;
}

// Shared by types 4 to 7, so the type is stored in the packet. The body may stop after the
// identifier or after the reason code: body 00 05 is identifier 5 and nothing more.
Outcome decodePubResponse(Reader& r, MessageType t, PubResponse& p) {
  p.type = t;
  if (!r.u16(p.id)) return kTruncated;
  if (r.left() == 0) return std::nullopt;  // Success, no properties
  if (auto err = r.reason(t, p.reason)) return err;
  if (r.left() == 0) return std::nullopt;
  return r.props(PlaceOf(t), p.props);
}

Outcome decodeSubscribe(Reader& r, Subscribe& p) {
  if (!r.u16(p.id)) return kTruncated;
  if (auto err = r.props(PropertyPlace::Subscribe, p.props)) return err;
  if (r.left() == 0) return protocolError("SUBSCRIBE without a topic filter");  // [MQTT-3.8.3-2]
  // Each round consumes at least three bytes, two of length and one of options, or returns a
  // fault, so the loop ends.
  while (r.left() > 0) {
    std::string filter;
    std::uint8_t o = 0;
    if (auto err = r.text(filter, "topic filter")) return err;
    if (!r.u8(o)) return kTruncated;
    if (o & 0xC0) return malformed("reserved subscription option bits set");  // [MQTT-3.8.3-5]
    // Options 0x2D, for example, are 0010 1101: QoS 1, no local, retain as published, retain
    // handling 2.
    SubscriptionOptions opt;
    opt.qos = o & 0x03;
    opt.noLocal = o & 0x04;
    opt.retainAsPublished = o & 0x08;
    opt.retainHandling = (o >> 4) & 0x03;
    if (opt.qos == 3) return malformed("subscription QoS 3");
    if (opt.retainHandling == 3) return protocolError("retain handling 3");
    p.filters.emplace_back(std::move(filter), opt);
  }
  return std::nullopt;
}

// Serves SUBACK and UNSUBACK, which share a layout. The type t selects both the properties and the
// reason codes that are allowed. The reasons keep their wire order, which is how they match up
// with the filters of the request.
Outcome decodeSubResponse(Reader& r, MessageType t, SubResponse& p) {
  p.type = t;
  if (!r.u16(p.id)) return kTruncated;
  if (auto err = r.props(PlaceOf(t), p.props)) return err;
  if (r.left() == 0) return protocolError("acknowledgement without a reason code");
  while (r.left() > 0) {
    ReasonCode rc;
    if (auto err = r.reason(t, rc)) return err;
    p.reasons.push_back(rc);
  }
  return std::nullopt;
}

Outcome decodeUnsubscribe(Reader& r, Unsubscribe& p) {
  if (!r.u16(p.id)) return kTruncated;
  if (auto err = r.props(PropertyPlace::Unsubscribe, p.props)) return err;
  if (r.left() == 0) return protocolError("UNSUBSCRIBE without a topic filter");  // [MQTT-3.10.3-2]
  while (r.left() > 0) {
    std::string filter;
    if (auto err = r.text(filter, "topic filter")) return err;
    p.filters.push_back(std::move(filter));
  }
  return std::nullopt;
}

// DISCONNECT and AUTH: an empty body is Success without properties.
template <class P>
Outcome decodeReasonAndProps(Reader& r, MessageType t, P& p) {
  if (r.left() == 0) return std::nullopt;
  if (auto err = r.reason(t, p.reason)) return err;
  if (r.left() == 0) return std::nullopt;
  return r.props(PlaceOf(t), p.props);
}

// Puts the right alternative into out first and then fills it in place, so after a fault out may
// hold a half-read packet. Decode has already turned away type 0, the only four-bit value without
// a case here.
Outcome decodeBody(unsigned type, std::uint8_t flags, Reader& r, Packet& out) {
  const auto t = static_cast<MessageType>(type);
  switch (type) {
    case 1: return decodeConnect(r, out.emplace<Connect>());
    case 2: return decodeConnack(r, out.emplace<Connack>());
    case 3: return decodePublish(r, flags, out.emplace<Publish>());
    case 4:
    case 5:
    case 6:
    case 7: return decodePubResponse(r, t, out.emplace<PubResponse>());
    case 8: return decodeSubscribe(r, out.emplace<Subscribe>());
    case 9:
    case 11: return decodeSubResponse(r, t, out.emplace<SubResponse>());
    case 10: return decodeUnsubscribe(r, out.emplace<Unsubscribe>());
    case 12: out.emplace<Pingreq>(); return std::nullopt;
    case 13: out.emplace<Pingresp>(); return std::nullopt;
    case 14: return decodeReasonAndProps(r, t, out.emplace<Disconnect>());
    case 15: return decodeReasonAndProps(r, t, out.emplace<Auth>());
    default: return malformed("reserved packet type");
  }
}

// ---- encoding ----

struct Writer {
  std::string b;
  bool ok = true;
  void u8(std::uint8_t v) { b.push_back(static_cast<char>(v)); }
  void u16(std::uint16_t v) {
    u8(static_cast<std::uint8_t>(v >> 8));
    u8(static_cast<std::uint8_t>(v & 0xFF));
  }
  // For a text over the limit the cast cuts the length short, so the bytes in b are then wrong;
  // clearing ok keeps them from being sent. It also serves for binary fields, as only the size is
  // checked.
  void text(const std::string& s) {
    if (s.size() > kMaxText) ok = false;
    u16(static_cast<std::uint16_t>(s.size()));
    b += s;
  }
  // Once ok is false the property encoder is no longer called, and a failure can't be undone by a
  // later success.
  void props(const Properties& p, PropertyPlace place) { ok = ok && EncodeProperties(p, place, b); }
  void reason(ReasonCode rc, MessageType t) {
    if (!ReasonCodeAllowed(static_cast<std::uint8_t>(rc), t)) ok = false;
    u8(static_cast<std::uint8_t>(rc));
  }
};

// Writes the body into w and returns the first byte of the fixed header, type in the high four
// bits and flags in the low four. The header can't be written first, because the remaining length
// is known only when the body is complete.
std::uint8_t encodeBody(const Packet& p, Writer& w) {
  struct Visitor {
    Writer& w;
    std::uint8_t operator()(const Connect& c) {
      w.text("MQTT");
      w.u8(kProtocolLevel);
      std::uint8_t flags = c.cleanStart ? 0x02 : 0;
      if (c.will) {
        if (c.will->qos > 2) w.ok = false;
        flags |= static_cast<std::uint8_t>(0x04 | (c.will->qos << 3) | (c.will->retain ? 0x20 : 0));
      }
      if (c.password) flags |= 0x40;
      if (c.username) flags |= 0x80;
      w.u8(flags);
      w.u16(c.keepAlive);
      w.props(c.props, PropertyPlace::Connect);
      w.text(c.clientId);
      if (c.will) {
        w.props(c.will->props, PropertyPlace::Will);
        w.text(c.will->topic);
        w.text(c.will->payload);
      }
      // User name comes before password, in the order decodeConnect reads them.
      if (c.username) w.text(*c.username);
      if (c.password) w.text(*c.password);
      return 0x10;
    }
    std::uint8_t operator()(const Connack& c) {
      w.u8(c.sessionPresent ? 1 : 0);
      w.reason(c.reason, MessageType::Connack);
      w.props(c.props, PropertyPlace::Connack);
      return 0x20;
    }
    std::uint8_t operator()(const Publish& p) {
      if (p.qos > 2) w.ok = false;
      w.text(p.topic);
      if (p.qos > 0) w.u16(p.id);
      w.props(p.props, PropertyPlace::Publish);
      w.b += p.payload;
      return static_cast<std::uint8_t>(0x30 | (p.dup ? 0x08 : 0) | ((p.qos & 3) << 1) | (p.retain ? 1 : 0));
    }
    std::uint8_t operator()(const PubResponse& p) {
      const auto type = static_cast<unsigned>(p.type);
      if (type < 4 || type > 7) w.ok = false;
      w.u16(p.id);
      // The short forms that decodePubResponse accepts: identifier alone for Success without
      // properties, and no property length when the list is empty. Properties force the reason out
      // even when it is Success, since they can only follow it.
      if (p.reason != ReasonCode::Success || !p.props.empty()) {
        w.reason(p.reason, p.type);
        if (!p.props.empty()) w.props(p.props, PlaceOf(p.type));
      }
      // PUBREL, type 6, becomes 0x62 with its required flag bits; PUBACK, type 4, becomes 0x40.
      return static_cast<std::uint8_t>((type << 4) | (p.type == MessageType::Pubrel ? 0x02 : 0));
    }
    std::uint8_t operator()(const Subscribe& s) {
      w.u16(s.id);
      w.props(s.props, PropertyPlace::Subscribe);
      if (s.filters.empty()) w.ok = false;
      for (const auto& [filter, o] : s.filters) {
        if (o.qos > 2 || o.retainHandling > 2) w.ok = false;
        w.text(filter);
        // The masks keep an out-of-range value from spilling into neighbouring bits; the packet
        // has already been marked as refused by then.
        w.u8(static_cast<std::uint8_t>((o.qos & 3) | (o.noLocal ? 0x04 : 0) | (o.retainAsPublished ? 0x08 : 0) |
                                       ((o.retainHandling & 3) << 4)));
      }
      return 0x82;
    }
    std::uint8_t operator()(const SubResponse& s) {
      if (s.type != MessageType::Suback && s.type != MessageType::Unsuback) w.ok = false;
      w.u16(s.id);
      w.props(s.props, PlaceOf(s.type));
      if (s.reasons.empty()) w.ok = false;
      for (ReasonCode rc : s.reasons) w.reason(rc, s.type);
      return static_cast<std::uint8_t>(static_cast<unsigned>(s.type) << 4);
    }
    std::uint8_t operator()(const Unsubscribe& u) {
      w.u16(u.id);
      w.props(u.props, PropertyPlace::Unsubscribe);
      if (u.filters.empty()) w.ok = false;
      for (const std::string& f : u.filters) w.text(f);
      return 0xA2;
    }
    std::uint8_t operator()(const Disconnect& d) {
      reasonAndProps(d.reason, d.props, MessageType::Disconnect);
      return 0xE0;
    }
    std::uint8_t operator()(const Auth& a) {
      reasonAndProps(a.reason, a.props, kAuthType);
      return 0xF0;
    }
    std::uint8_t operator()(const Pingreq&) { return 0xC0; }
    std::uint8_t operator()(const Pingresp&) { return 0xD0; }

    // Writes nothing for Success without properties, the empty body that decodeReasonAndProps
    // reads back as such.
    void reasonAndProps(ReasonCode rc, const Properties& props, MessageType t) {
      if (rc == ReasonCode::Success && props.empty()) return;
      w.reason(rc, t);
      if (!props.empty()) w.props(props, PlaceOf(t));
    }
  };
  return std::visit(Visitor{w}, p);
}

}  // namespace

// PubResponse and SubResponse each stand for several packet types, so their type comes from the
// value; for the others the alternative itself decides.
MessageType TypeOf(const Packet& p) {
  struct Visitor {
    MessageType operator()(const Connect&) { return MessageType::Connect; }
    MessageType operator()(const Connack&) { return MessageType::Connack; }
    MessageType operator()(const Publish&) { return MessageType::Publish; }
    MessageType operator()(const PubResponse& r) { return r.type; }
    MessageType operator()(const Subscribe&) { return MessageType::Subscribe; }
    MessageType operator()(const SubResponse& r) { return r.type; }
    MessageType operator()(const Unsubscribe&) { return MessageType::Unsubscribe; }
    MessageType operator()(const Disconnect&) { return MessageType::Disconnect; }
    MessageType operator()(const Auth&) { return kAuthType; }
    MessageType operator()(const Pingreq&) { return MessageType::Pingreq; }
    MessageType operator()(const Pingresp&) { return MessageType::Pingresp; }
  };
  return std::visit(Visitor{}, p);
}

// Checks run from the cheapest outwards: first byte, remaining length, size limit, then the body
// once it is all there. It keeps no state between calls, so after a short read the caller passes
// the same bytes again with more appended.
DecodeResult Decode(std::span<const std::uint8_t> data, std::size_t maxPacketSize) {
  DecodeResult res;
  // Turns res into an error and moves it out, so it must be the last use of res on its path.
  // Nothing is reported as consumed.
  auto fail = [&res](Fault f) {
    res.status = DecodeResult::Status::Error;
    res.consumed = 0;
    res.reason = f.reason;
    res.error = std::move(f.text);
    return std::move(res);
  };
  if (data.empty()) return res;
  const unsigned type = data[0] >> 4;
  const std::uint8_t flags = data[0] & 0x0F;
  if (type == 0) return fail(malformed("reserved packet type"));
  // [MQTT-2.1.3-1] the flags every kind but PUBLISH must carry.
  if (type != 3) {
    // PUBREL, SUBSCRIBE and UNSUBSCRIBE, types 6, 8 and 10, must carry 0010.
    const std::uint8_t want = (type == 6 || type == 8 || type == 10) ? 0x02 : 0x00;
    if (flags != want) return fail(malformed("reserved flags in fixed header"));
  }
  const VarIntResult len = ReadVarInt(data.subspan(1));
  if (len.status == VarIntResult::Status::NeedMore) return res;
  if (len.status == VarIntResult::Status::Malformed) return fail(malformed("bad remaining length"));
  // One type byte, the length field itself and the body: a remaining length of 300 takes two bytes
  // to write, so the total is 303.
  const std::size_t total = 1 + len.size + len.value;
  if (total > maxPacketSize) return fail({ReasonCode::PacketTooLarge, "packet too large"});
  // Set only after the limit check, so a caller that uses it to size a buffer gets no more than
  // maxPacketSize.
  res.packetSize = total;
  if (data.size() < total) return res;
  // The view ends with this packet, so a bad inner length can't read into the next packet in the
  // buffer.
  Reader r(data.subspan(1 + len.size, len.value));
  if ((type == 12 || type == 13) && len.value != 0) return fail(malformed("PINGREQ or PINGRESP with a body"));
  if (auto err = decodeBody(type, flags, r, res.packet)) return fail(std::move(*err));
  // Each kind must use up its body exactly; extra bytes would mean the fields and the remaining
  // length disagree.
  if (r.left() != 0) return fail(malformed("bytes left after the last field"));
  res.status = DecodeResult::Status::Decoded;
  res.consumed = total;
  return res;
}

// The body is built in a separate buffer and out is touched only after every check has passed, so
// on false it is exactly as the caller left it.
bool Encode(const Packet& p, std::string& out) {
  Writer w;
  const std::uint8_t first = encodeBody(p, w);
  if (!w.ok || w.b.size() > kMaxVarInt) return false;
  out.push_back(static_cast<char>(first));
  AppendVarInt(static_cast<std::uint32_t>(w.b.size()), out);
  out += w.b;
  return true;
}

}  // namespace mqtt::v5
