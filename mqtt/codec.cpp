// MQTT 3.1.1 wire format.
//
// Every control packet is a fixed header (type in the upper four bits of the first byte, flags
// in the lower four, then the remaining length as a variable-length integer of one to four
// bytes, seven bits each, least significant first) followed by a variable header and a payload
// of exactly that remaining length. Texts are a big-endian 16-bit length and that many bytes.
//
// Decode parses from one contiguous span and never reads past it; every read is bounds-checked
// against the packet's own end so that a remaining length that disagrees with the fields is
// found either as a truncated field or as bytes left over.
#include "mqtt/codec.h"

#include <cstring>

namespace mqtt {

namespace {

// The most a two-byte length can express. Writer::text narrows the size to 16 bits without a test,
// so the sizing functions check texts against this first.
constexpr std::size_t kMaxStringLength = 65535;

// Fixed-header flags that MQTT 3.1.1 requires for each kind ([MQTT-2.2.2-1]); PUBLISH is
// checked on its own.
constexpr std::uint8_t requiredFlags(unsigned type) {
  switch (static_cast<MessageType>(type)) {
    case MessageType::Pubrel:
    case MessageType::Subscribe:
    case MessageType::Unsubscribe: return 0x02;
    default: return 0x00;
  }
}

// Remaining length of the kinds whose size is fixed, or -1.
constexpr long fixedRemainingLength(MessageType t) {
  // Serves both directions: Decode refuses a wrong length before the body has arrived, and
  // remainingOf takes the size of these kinds from here. -1 means that the size depends on the
  // fields.
  switch (t) {
    case MessageType::Connack:
    case MessageType::Puback:
    case MessageType::Pubrec:
    case MessageType::Pubrel:
    case MessageType::Pubcomp:
    case MessageType::Unsuback: return 2;
    case MessageType::Pingreq:
    case MessageType::Pingresp:
    case MessageType::Disconnect: return 0;
    default: return -1;
  }
}

// A cursor over the body of one packet, from p_ up to but not including end_. Reads copy the bytes
// out, so a decoded packet does not point into the input. After a failed read the position may lie
// inside a field, so decoders stop at the first failure.
class Reader {
 public:
  Reader(const std::uint8_t* p, const std::uint8_t* end) : p_(p), end_(end) {}

  std::size_t left() const { return static_cast<std::size_t>(end_ - p_); }

  bool u8(std::uint8_t& v) {
    if (p_ == end_) return false;
    v = *p_++;
    return true;
  }
  bool u16(std::uint16_t& v) {
    if (left() < 2) return false;
    // Big-endian: the bytes 0x01 0x2C give 300.
    v = static_cast<std::uint16_t>((p_[0] << 8) | p_[1]);
    p_ += 2;
    return true;
  }
  bool text(std::string& s) {
    std::uint16_t n = 0;
    // The length has to be read first, as left() then counts only what follows it. A length of 0
    // gives an empty text.
    if (!u16(n) || left() < n) return false;
    s.assign(reinterpret_cast<const char*>(p_), n);
    p_ += n;
    return true;
  }
  // Takes all that is left, possibly nothing, so the check for trailing bytes passes afterwards.
  std::string rest() {
    std::string s(reinterpret_cast<const char*>(p_), left());
    p_ = end_;
    return s;
  }

 private:
  const std::uint8_t* p_;
  const std::uint8_t* end_;
};

// Each body decoder returns nullptr on success or the reason the packet is malformed.
using Error = const char*;

// Both are string literals, so an Error stays valid after its decoder returns and nobody has to
// free it.
constexpr Error kTruncated = "malformed packet: field runs past the remaining length";
constexpr Error kTrailing = "malformed packet: bytes left after the last field";

// Reads the fields in wire order, with the flags byte deciding which texts follow the client
// identifier. Each text sits behind its own flag, since an absent one has no length prefix that
// could be read.
Error decodeConnect(Reader& r, ConnectPacket& p) {
  if (!r.text(p.ProtocolName) || !r.u8(p.ProtocolVersion)) return kTruncated;
  // The name and level come first: a protocol this codec does not speak (MQTT 5, say) is
  // answered by its CONNACK return code (ConnectPacket::Validate), whatever follows, so the
  // rest is not parsed; the packet holds only the name and the level.
  if (!(p.ProtocolName == "MQTT" && p.ProtocolVersion == 4) &&
      !(p.ProtocolName == "MQIsdp" && p.ProtocolVersion == 3)) {
    // Skips the unparsed bytes; decodeInto would otherwise report them as trailing.
    r.rest();
    return nullptr;
  }
  std::uint8_t flags = 0;
  if (!r.u8(flags) || !r.u16(p.Keepalive)) return kTruncated;
  // For example 0xC2 means user name, password and clean session.
  p.UsernameFlag = flags & 0x80;
  p.PasswordFlag = flags & 0x40;
  p.WillRetain = flags & 0x20;
  p.WillQos = (flags >> 3) & 0x03;
  p.WillFlag = flags & 0x04;
  p.CleanSession = flags & 0x02;
  // Only recorded here, so a packet with this bit set still decodes.
  p.ReservedBit = flags & 0x01;
  // [MQTT-3.1.2-14]
  if (p.WillQos == 3) return "malformed packet: will QoS 3";
  if (!r.text(p.ClientIdentifier)) return kTruncated;
  // The order is that of the wire: will topic, will message, user name, password. Exchanging two
  // reads would put one text into the other's field.
  if (p.WillFlag && (!r.text(p.WillTopic) || !r.text(p.WillMessage))) return kTruncated;
  if (p.UsernameFlag && !r.text(p.Username)) return kTruncated;
  // Read even without the user name flag: the handshake answers such a CONNECT with code 4.
  if (p.PasswordFlag && !r.text(p.Password)) return kTruncated;
  return nullptr;
}

Error decodeConnack(Reader& r, ConnackPacket& p) {
  std::uint8_t ack = 0;
  // The results can be ignored, because Decode has already required a remaining length of exactly
  // 2.
  r.u8(ack);
  r.u8(p.ReturnCode);
  if (ack & 0xFE) return "malformed packet: reserved CONNACK flags set";  // [MQTT-3.2.2-1]
  p.SessionPresent = ack & 0x01;
  return nullptr;
}

Error decodePublish(Reader& r, PublishPacket& p) {
  std::string topic;
  if (!r.text(topic)) return kTruncated;
  // decodeInto has stored the fixed header before this runs. A QoS 0 PUBLISH has no identifier on
  // the wire, so MessageID keeps its initial value.
  if (p.FixedHeader.Qos > 0) {
    if (!r.u16(p.MessageID)) return kTruncated;
    if (p.MessageID == 0) return "malformed packet: packet identifier 0";  // [MQTT-2.3.1-1]
  }
  // The payload has no length of its own; it is what the topic and identifier leave. With
  // remaining length 12, a 3-byte topic and QoS 1, that is 12 - 5 - 2 = 5 bytes, and 0 bytes is
  // valid too.
  p.Body = std::make_shared<const PublishBody>(std::move(topic), r.rest());
  return nullptr;
}

Error decodeSubscribe(Reader& r, SubscribePacket& p) {
  if (!r.u16(p.MessageID)) return kTruncated;
  if (p.MessageID == 0) return "malformed packet: packet identifier 0";
  // [MQTT-3.8.3-3]
  if (r.left() == 0) return "malformed packet: SUBSCRIBE without topic filter";
  while (r.left() > 0) {
    std::string filter;
    std::uint8_t qos = 0;
    if (!r.text(filter) || !r.u8(qos)) return kTruncated;
    // [MQTT-3.8.3-4] The upper six bits are reserved. QoS 3 is kept: the broker answers it with
    // the failure code 0x80.
    if (qos & 0xFC) return "malformed packet: reserved bits in requested QoS";
    // Topics and Qoss grow together, so that entry i of both belongs to the same filter; writeBody
    // relies on this.
    p.Topics.push_back(std::move(filter));
    p.Qoss.push_back(qos);
  }
  return nullptr;
}

Error decodeSuback(Reader& r, SubackPacket& p) {
  if (!r.u16(p.MessageID)) return kTruncated;
  if (r.left() == 0) return "malformed packet: SUBACK without return code";
  while (r.left() > 0) {
    std::uint8_t code = 0;
    // Cannot fail, as the loop condition has just seen a byte.
    r.u8(code);
    // 0 to 2 are the granted QoS, 0x80 is a refused filter.
    if (code > 2 && code != 0x80) return "malformed packet: reserved SUBACK return code";
    p.ReturnCodes.push_back(code);
  }
  return nullptr;
}

Error decodeUnsubscribe(Reader& r, UnsubscribePacket& p) {
  if (!r.u16(p.MessageID)) return kTruncated;
  if (p.MessageID == 0) return "malformed packet: packet identifier 0";
  // [MQTT-3.10.3-2]
  if (r.left() == 0) return "malformed packet: UNSUBSCRIBE without topic filter";
  // A filter takes at least its two length bytes, so each round either advances or returns.
  while (r.left() > 0) {
    std::string filter;
    if (!r.text(filter)) return kTruncated;
    p.Topics.push_back(std::move(filter));
  }
  return nullptr;
}

template <typename P>
Error decodeIdOnly(Reader& r, P& p) {
  r.u16(p.MessageID);  // the length was checked against the fixed size already
  return nullptr;
}

// Decodes the body into a packet of kind P, stored into out.
template <typename P, typename F>
Error decodeInto(Reader& r, const FixedHeader& fh, ControlPacket& out, F&& body) {
  // Replaces whatever out held. On an error the half-filled packet stays there, so its content
  // counts only when the status is Packet.
  P& p = out.emplace<P>();
  // Must precede body, because decodePublish looks at the QoS in it.
  p.FixedHeader = fh;
  if (Error e = body(r, p)) return e;
  // The one place where leftover bytes are found, so the body decoders need not look for them.
  return r.left() == 0 ? nullptr : kTrailing;
}

Error decodeBody(Reader& r, const FixedHeader& fh, ControlPacket& out) {
  switch (fh.MessageType) {
    case MessageType::Connect: return decodeInto<ConnectPacket>(r, fh, out, decodeConnect);
    case MessageType::Connack: return decodeInto<ConnackPacket>(r, fh, out, decodeConnack);
    case MessageType::Publish: return decodeInto<PublishPacket>(r, fh, out, decodePublish);
    case MessageType::Puback: return decodeInto<PubackPacket>(r, fh, out, decodeIdOnly<PubackPacket>);
    case MessageType::Pubrec: return decodeInto<PubrecPacket>(r, fh, out, decodeIdOnly<PubrecPacket>);
    case MessageType::Pubrel: return decodeInto<PubrelPacket>(r, fh, out, decodeIdOnly<PubrelPacket>);
    case MessageType::Pubcomp: return decodeInto<PubcompPacket>(r, fh, out, decodeIdOnly<PubcompPacket>);
    case MessageType::Subscribe: return decodeInto<SubscribePacket>(r, fh, out, decodeSubscribe);
    case MessageType::Suback: return decodeInto<SubackPacket>(r, fh, out, decodeSuback);
    case MessageType::Unsubscribe: return decodeInto<UnsubscribePacket>(r, fh, out, decodeUnsubscribe);
    case MessageType::Unsuback: return decodeInto<UnsubackPacket>(r, fh, out, decodeIdOnly<UnsubackPacket>);
    // A null Error is success. There is nothing to read for the two pings and DISCONNECT, as
    // Decode has checked that their length is 0.
    case MessageType::Pingreq: return decodeInto<PingreqPacket>(r, fh, out, [](Reader&, auto&) { return Error{}; });
    case MessageType::Pingresp: return decodeInto<PingrespPacket>(r, fh, out, [](Reader&, auto&) { return Error{}; });
    case MessageType::Disconnect:
      return decodeInto<DisconnectPacket>(r, fh, out, [](Reader&, auto&) { return Error{}; });
  }
  return "malformed packet: reserved packet type";
}

// Marks r as failed with nothing consumed, and hands it back so that Decode can write return
// fail(...). packetSize keeps the value it had.
DecodeResult& fail(DecodeResult& r, std::string text) {
  r.status = DecodeResult::Status::Error;
  r.consumed = 0;
  r.error = std::move(text);
  return r;
}

// ---- encoding ----

std::size_t varIntSize(std::size_t n) { return n < 128 ? 1 : n < 16384 ? 2 : n < 2097152 ? 3 : 4; }

// Writes without any bounds check. The room must have been made beforehand, with exactly the size
// that the sizing functions give, and the memory must not move while the Writer is in use.
class Writer {
 public:
  explicit Writer(std::uint8_t* p) : p_(p) {}
  void u8(std::uint8_t v) { *p_++ = v; }
  void u16(std::uint16_t v) {
    p_[0] = static_cast<std::uint8_t>(v >> 8);
    p_[1] = static_cast<std::uint8_t>(v);
    p_ += 2;
  }
  void varInt(std::size_t n) {
    // Runs at least once, so 0 is written as one byte. 321 becomes 0xC1 0x02: the low seven bits
    // are 65, marked with 0x80 because 2 is still to come.
    do {
      std::uint8_t b = n & 0x7F;
      n >>= 7;
      if (n) b |= 0x80;
      *p_++ = b;
    } while (n);
  }
  void raw(std::string_view s) {
    // An empty view may hold a null pointer, which memcpy must not be given even for 0 bytes.
    if (!s.empty()) std::memcpy(p_, s.data(), s.size());
    p_ += s.size();
  }
  void text(std::string_view s) {
    u16(static_cast<std::uint16_t>(s.size()));
    raw(s);
  }
  // Lets MakePublishHeader work out how many bytes were written.
  std::uint8_t* pos() const { return p_; }

 private:
  std::uint8_t* p_;
};

bool textOk(std::string_view s) { return s.size() <= kMaxStringLength; }

// Remaining length of a packet, or 0 with ok=false when it cannot be encoded.
struct Sizing {
  std::size_t remaining = 0;
  bool ok = true;
};

Sizing remainingOf(const ConnectPacket& p) {
  Sizing s;
  // Name, level, flags, keepalive and client identifier, the texts with two length bytes each:
  // "MQTT" with an empty identifier is 2 + 4 + 1 + 1 + 2 + 2 + 0 = 12.
  s.remaining = 2 + p.ProtocolName.size() + 1 + 1 + 2 + 2 + p.ClientIdentifier.size();
  s.ok = textOk(p.ProtocolName) && textOk(p.ClientIdentifier) && p.WillQos <= 2;
  // The optional texts are counted under the same flags as in writeBody. A text whose flag is off
  // is neither counted nor checked.
  if (p.WillFlag) {
    s.remaining += 4 + p.WillTopic.size() + p.WillMessage.size();
    s.ok = s.ok && textOk(p.WillTopic) && textOk(p.WillMessage);
  }
  if (p.UsernameFlag) {
    s.remaining += 2 + p.Username.size();
    s.ok = s.ok && textOk(p.Username);
  }
  if (p.PasswordFlag) {
    s.remaining += 2 + p.Password.size();
    s.ok = s.ok && textOk(p.Password);
  }
  return s;
}

// A null body counts as an empty topic and an empty payload. The identifier's two bytes are there
// only above QoS 0.
Sizing publishRemaining(const PublishBody* body, std::uint8_t qos) {
  std::string_view topic = body ? std::string_view(body->TopicName) : std::string_view();
  std::string_view payload = body ? std::string_view(body->Payload) : std::string_view();
  return {2 + topic.size() + (qos > 0 ? 2 : 0) + payload.size(), textOk(topic) && qos <= 2};
}

template <typename P>
Sizing listRemaining(const P& p, std::size_t perTopicExtra) {
  // Starts with the packet identifier. Each filter adds its length prefix, its bytes and the
  // extra, which is 1 in a SUBSCRIBE for the QoS: the single filter "a/b" gives 2 + 2 + 3 + 1 = 8.
  Sizing s{2, true};
  for (const auto& t : p.Topics) {
    s.remaining += 2 + t.size() + perTopicExtra;
    s.ok = s.ok && textOk(t);
  }
  return s;
}

Sizing remainingOf(const ControlPacket& packet) {
  return std::visit(
      [](const auto& p) -> Sizing {
        using P = std::decay_t<decltype(p)>;
        if constexpr (std::is_same_v<P, ConnectPacket>) {
          return remainingOf(p);
        } else if constexpr (std::is_same_v<P, PublishPacket>) {
          return publishRemaining(p.Body.get(), p.FixedHeader.Qos);
        } else if constexpr (std::is_same_v<P, SubscribePacket>) {
          Sizing s = listRemaining(p, 1);
          // writeBody indexes Qoss by the position in Topics, so a shorter Qoss would be read past
          // its end.
          s.ok = s.ok && p.Qoss.size() == p.Topics.size();
          return s;
        } else if constexpr (std::is_same_v<P, UnsubscribePacket>) {
          return listRemaining(p, 0);
        } else if constexpr (std::is_same_v<P, SubackPacket>) {
          return {2 + p.ReturnCodes.size(), true};
        } else {
          // The size is looked up by the type in the packet's own header, not by P. The two have
          // to agree, or the room made by Encode would differ from what writeBody fills.
          long n = fixedRemainingLength(p.FixedHeader.MessageType);
          return {static_cast<std::size_t>(n < 0 ? 0 : n), true};
        }
      },
      packet);
}

std::uint8_t firstByte(MessageType t, bool dup, std::uint8_t qos, bool retain) {
  auto type = static_cast<unsigned>(t);
  if (t == MessageType::Publish) {
    // PUBLISH is type 3, so QoS 1 with retain gives 0x30 | 0x02 | 0x01 = 0x33.
    return static_cast<std::uint8_t>(type << 4 | (dup ? 0x08 : 0) | (qos & 0x03) << 1 | (retain ? 0x01 : 0));
  }
  // The other kinds ignore dup, qos and retain: SUBSCRIBE, type 8, is always 0x82.
  return static_cast<std::uint8_t>(type << 4 | requiredFlags(type));
}

// Has to write exactly the bytes remainingOf counted for the same packet, since the Writer has no
// limit of its own. A field added to one needs the same change in the other.
void writeBody(Writer& w, const ControlPacket& packet) {
  std::visit(
      [&w](const auto& p) {
        using P = std::decay_t<decltype(p)>;
        if constexpr (std::is_same_v<P, ConnectPacket>) {
          w.text(p.ProtocolName);
          w.u8(p.ProtocolVersion);
          w.u8(static_cast<std::uint8_t>((p.UsernameFlag ? 0x80 : 0) | (p.PasswordFlag ? 0x40 : 0) |
                                         (p.WillRetain ? 0x20 : 0) | (p.WillQos & 0x03) << 3 | (p.WillFlag ? 0x04 : 0) |
                                         (p.CleanSession ? 0x02 : 0) | (p.ReservedBit ? 0x01 : 0)));
          w.u16(p.Keepalive);
          w.text(p.ClientIdentifier);
          if (p.WillFlag) {
            w.text(p.WillTopic);
            w.text(p.WillMessage);
          }
          if (p.UsernameFlag) w.text(p.Username);
          if (p.PasswordFlag) w.text(p.Password);
        } else if constexpr (std::is_same_v<P, ConnackPacket>) {
          w.u8(p.SessionPresent ? 1 : 0);
          w.u8(p.ReturnCode);
        } else if constexpr (std::is_same_v<P, PublishPacket>) {
          w.text(p.TopicName());
          if (p.FixedHeader.Qos > 0) w.u16(p.MessageID);
          w.raw(p.Payload());
        } else if constexpr (std::is_same_v<P, SubscribePacket>) {
          w.u16(p.MessageID);
          for (std::size_t i = 0; i < p.Topics.size(); ++i) {
            w.text(p.Topics[i]);
            w.u8(p.Qoss[i]);
          }
        } else if constexpr (std::is_same_v<P, UnsubscribePacket>) {
          w.u16(p.MessageID);
          for (const auto& t : p.Topics) w.text(t);
        } else if constexpr (std::is_same_v<P, SubackPacket>) {
          w.u16(p.MessageID);
          for (auto c : p.ReturnCodes) w.u8(c);
        } else if constexpr (requires { p.MessageID; }) {
          // Reached by the acknowledgements, whose body is just the identifier. The pings and
          // DISCONNECT have no such member and write nothing.
          w.u16(p.MessageID);
        }
      },
      packet);
}

// Grows out by n bytes and returns where they start.
std::uint8_t* extend(std::string& out, std::size_t n) {
  // Kept as an offset because resize may move the buffer. For the same reason the returned pointer
  // holds only until out grows again.
  std::size_t at = out.size();
  out.resize(at + n);
  return reinterpret_cast<std::uint8_t*>(out.data() + at);
}

}  // namespace

// Looks at one packet at the start of data. If bytes are missing, r comes back with its initial
// status, and with packetSize set once the length is known; the caller then tries again with more
// data from the same start. Every check is made as early as its bytes allow, so a bad packet is
// refused without waiting for its body.
DecodeResult Decode(std::span<const std::uint8_t> data, std::size_t maxPacketSize) {
  DecodeResult r;
  if (data.empty()) return r;

  const std::uint8_t b0 = data[0];
  const unsigned type = b0 >> 4;
  const std::uint8_t flags = b0 & 0x0F;
  if (type == 0 || type == 15) return fail(r, "malformed packet: reserved packet type");

  FixedHeader fh;
  fh.MessageType = static_cast<MessageType>(type);
  if (fh.MessageType == MessageType::Publish) {
    fh.Dup = flags & 0x08;
    fh.Qos = (flags >> 1) & 0x03;
    fh.Retain = flags & 0x01;
    if (fh.Qos == 3) return fail(r, "malformed packet: PUBLISH with QoS 3");  // [MQTT-3.3.1-4]
  } else {
    if (flags != requiredFlags(type)) return fail(r, "malformed packet: reserved flags in fixed header");
    // The required flags 0x02 of PUBREL, SUBSCRIBE and UNSUBSCRIBE read as QoS 1, the rest as 0.
    fh.Qos = flags >> 1;
  }

  std::size_t remaining = 0;
  std::size_t i = 1;
  for (unsigned shift = 0;; shift += 7) {
    // The length itself is still incomplete, which is no error.
    if (i >= data.size()) return r;
    const std::uint8_t b = data[i++];
    // Seven bits per byte, lowest first: 0xC1 0x02 gives 65 + (2 << 7) = 321.
    remaining |= static_cast<std::size_t>(b & 0x7F) << shift;
    if (!(b & 0x80)) break;
    // i is 5 once the fourth length byte has been read, so a continuation bit on that byte would
    // ask for a fifth.
    if (i == 5) return fail(r, "malformed packet: remaining length longer than 4 bytes");
  }
  fh.RemainingLength = static_cast<std::uint32_t>(remaining);
  r.packetSize = i + remaining;
  // Tested before the body is complete, so the caller need not buffer a packet that will be
  // refused. The limit covers the fixed header too.
  if (r.packetSize > maxPacketSize) {
    return fail(r, "packet of " + std::to_string(r.packetSize) + " bytes exceeds the limit of " +
                       std::to_string(maxPacketSize));
  }
  const long fixed = fixedRemainingLength(fh.MessageType);
  if (fixed >= 0 && remaining != static_cast<std::size_t>(fixed)) {
    return fail(r, "malformed packet: wrong remaining length for " + std::string(TypeName(fh.MessageType)));
  }
  if (data.size() < r.packetSize) return r;

  // The reader ends with this packet and not with data, which may already hold the start of the
  // next one.
  Reader reader(data.data() + i, data.data() + r.packetSize);
  if (Error e = decodeBody(reader, fh, r.packet)) return fail(r, e);
  r.status = DecodeResult::Status::Packet;
  r.consumed = r.packetSize;
  return r;
}

// 0 cannot be mistaken for a size, as the smallest packet takes 2 bytes.
std::size_t EncodedSize(const ControlPacket& p) {
  Sizing s = remainingOf(p);
  if (!s.ok || s.remaining > kMaxRemainingLength) return 0;
  return 1 + varIntSize(s.remaining) + s.remaining;
}

bool Encode(const ControlPacket& packet, std::string& out) {
  Sizing s = remainingOf(packet);
  // Decided before out is extended, so a refused packet leaves out as it was.
  if (!s.ok || s.remaining > kMaxRemainingLength) return false;
  const FixedHeader& fh = std::visit([](const auto& p) -> const FixedHeader& { return p.FixedHeader; }, packet);
  // w points into out, so nothing may be appended to out until writeBody has finished.
  Writer w(extend(out, 1 + varIntSize(s.remaining) + s.remaining));
  w.u8(firstByte(TypeOf(packet), fh.Dup, fh.Qos, fh.Retain));
  w.varInt(s.remaining);
  writeBody(w, packet);
  return true;
}

// Builds only the bytes around the topic and payload, so a body shared by several deliveries needs
// no copy for the header. The parts go out in the order head, topic, id, payload.
std::optional<PublishHeader> MakePublishHeader(const PublishBody& body, std::uint8_t qos, bool dup, bool retain,
                                               std::uint16_t id) {
  // Zeroes all the fields, so idLen stays 0 at QoS 0.
  PublishHeader h{};
  Sizing s = publishRemaining(&body, qos);
  if (!s.ok || s.remaining > kMaxRemainingLength) return std::nullopt;
  Writer w(h.head);
  w.u8(firstByte(MessageType::Publish, dup, qos, retain));
  w.varInt(s.remaining);
  // The head ends with the topic's length, so it takes at most 1 + 4 + 2 = 7 bytes, and the topic
  // must follow it directly.
  w.u16(static_cast<std::uint16_t>(body.TopicName.size()));
  h.headLen = static_cast<std::uint8_t>(w.pos() - h.head);
  if (qos > 0) {
    h.id[0] = static_cast<std::uint8_t>(id >> 8);
    h.id[1] = static_cast<std::uint8_t>(id);
    h.idLen = 2;
  }
  return h;
}

bool EncodePublish(const PublishBody& body, std::uint8_t qos, bool dup, bool retain, std::uint16_t id,
                   std::string& out) {
  std::optional<PublishHeader> h = MakePublishHeader(body, qos, dup, retain, id);
  if (!h) return false;
  // The four parts add up to the whole packet: with topic "a/b", QoS 1 and 5 payload bytes that is
  // 4 + 3 + 2 + 5 = 14. At QoS 0 the id part is empty and adds nothing.
  Writer w(extend(out, h->headLen + body.TopicName.size() + h->idLen + body.Payload.size()));
  w.raw({reinterpret_cast<const char*>(h->head), h->headLen});
  w.raw(body.TopicName);
  w.raw({reinterpret_cast<const char*>(h->id), h->idLen});
  w.raw(body.Payload);
  return true;
}

}  // namespace mqtt
