/*
 * Translates MQTT 5 property lists between wire bytes and Properties values, with kTable as the
 * one source of types, places, repeats and ranges. Decoding cuts the input to the announced
 * length, reads each value by its table type and passes it through check before storing it.
 * Encoding first runs PropertiesSize, which applies the same check, so the writing loop can rely
 * on each identifier, type and length. The variable byte integer functions serve the length prefix
 * as well as properties of that type.
 */
#include "mqtt/properties.h"

#include "util/utf8.h"

namespace mqtt {

namespace {

// One bit per place, so a set of places is an OR of masks: Publish is 3 and gives 0x8, Will is 16
// and gives 0x10000. A place numbered 32 or more would not fit the mask.
constexpr std::uint32_t at(PropertyPlace p) { return 1u << static_cast<unsigned>(p); }

constexpr std::uint32_t kWill = at(PropertyPlace::Will), kConnect = at(PropertyPlace::Connect),
                        kConnack = at(PropertyPlace::Connack), kPublish = at(PropertyPlace::Publish),
                        kPuback = at(PropertyPlace::Puback), kPubrec = at(PropertyPlace::Pubrec),
                        kPubrel = at(PropertyPlace::Pubrel), kPubcomp = at(PropertyPlace::Pubcomp),
                        kSubscribe = at(PropertyPlace::Subscribe), kSuback = at(PropertyPlace::Suback),
                        kUnsubscribe = at(PropertyPlace::Unsubscribe), kUnsuback = at(PropertyPlace::Unsuback),
                        kDisconnect = at(PropertyPlace::Disconnect), kAuth = at(PropertyPlace::Auth);
constexpr std::uint32_t kAcks = kPuback | kPubrec | kPubrel | kPubcomp;
constexpr std::uint32_t kAll = kWill | kConnect | kConnack | kPublish | kAcks | kSubscribe | kSuback | kUnsubscribe |
                               kUnsuback | kDisconnect | kAuth;

using T = PropertyType;
using I = PropertyId;

// The standard's table of properties. Only User Property may repeat everywhere; Subscription
// Identifier may repeat in a PUBLISH (one per matching subscription) but not in a SUBSCRIBE.
// Ranges: the values the standard allows, anything else is a Protocol Error.
constexpr PropertyDef kTable[] = {
    {I::PayloadFormatIndicator, T::Byte, "Payload Format Indicator", kPublish | kWill, 0, 0, 1},
    {I::MessageExpiryInterval, T::FourByteInteger, "Message Expiry Interval", kPublish | kWill, 0},
    {I::ContentType, T::Utf8String, "Content Type", kPublish | kWill, 0},
    {I::ResponseTopic, T::Utf8String, "Response Topic", kPublish | kWill, 0},
    {I::CorrelationData, T::BinaryData, "Correlation Data", kPublish | kWill, 0},
    {I::SubscriptionIdentifier, T::VarInt, "Subscription Identifier", kPublish | kSubscribe, kPublish, 1, kMaxVarInt},
    {I::SessionExpiryInterval, T::FourByteInteger, "Session Expiry Interval", kConnect | kConnack | kDisconnect, 0},
    {I::AssignedClientIdentifier, T::Utf8String, "Assigned Client Identifier", kConnack, 0},
    {I::ServerKeepAlive, T::TwoByteInteger, "Server Keep Alive", kConnack, 0, 0, 0xFFFF},
    {I::AuthenticationMethod, T::Utf8String, "Authentication Method", kConnect | kConnack | kAuth, 0},
    {I::AuthenticationData, T::BinaryData, "Authentication Data", kConnect | kConnack | kAuth, 0},
    {I::RequestProblemInformation, T::Byte, "Request Problem Information", kConnect, 0, 0, 1},
    {I::WillDelayInterval, T::FourByteInteger, "Will Delay Interval", kWill, 0},
    {I::RequestResponseInformation, T::Byte, "Request Response Information", kConnect, 0, 0, 1},
    {I::ResponseInformation, T::Utf8String, "Response Information", kConnack, 0},
    {I::ServerReference, T::Utf8String, "Server Reference", kConnack | kDisconnect, 0},
    {I::ReasonString, T::Utf8String, "Reason String", kConnack | kAcks | kSuback | kUnsuback | kDisconnect | kAuth, 0},
    {I::ReceiveMaximum, T::TwoByteInteger, "Receive Maximum", kConnect | kConnack, 0, 1, 0xFFFF},
    {I::TopicAliasMaximum, T::TwoByteInteger, "Topic Alias Maximum", kConnect | kConnack, 0, 0, 0xFFFF},
    {I::TopicAlias, T::TwoByteInteger, "Topic Alias", kPublish, 0, 1, 0xFFFF},
    {I::MaximumQos, T::Byte, "Maximum QoS", kConnack, 0, 0, 1},
    {I::RetainAvailable, T::Byte, "Retain Available", kConnack, 0, 0, 1},
    {I::UserProperty, T::Utf8StringPair, "User Property", kAll, kAll},
    {I::MaximumPacketSize, T::FourByteInteger, "Maximum Packet Size", kConnect | kConnack, 0, 1, 0xFFFFFFFF},
    {I::WildcardSubscriptionAvailable, T::Byte, "Wildcard Subscription Available", kConnack, 0, 0, 1},
    {I::SubscriptionIdentifierAvailable, T::Byte, "Subscription Identifier Available", kConnack, 0, 0, 1},
    {I::SharedSubscriptionAvailable, T::Byte, "Shared Subscription Available", kConnack, 0, 0, 1},
};

// The largest length that fits the two-byte prefix of strings and binary data.
constexpr std::size_t kMaxText = 65535;

// A UTF-8 Encoded String: well-formed, without U+0000 ([MQTT-1.5.4-1], [MQTT-1.5.4-2]).
bool goodText(std::string_view s) { return s.find('\0') == std::string_view::npos && util::ValidUTF8(s); }

// Keeps both digits, so 0x0a prints as "0x0a".
std::string hex(std::uint8_t v) {
  const char* d = "0123456789abcdef";
  return std::string("0x") + d[v >> 4] + d[v & 15];
}

PropertyError malformed(std::string text) { return {0x81, std::move(text)}; }
PropertyError protocol(std::string text) { return {0x82, std::move(text)}; }

// Bytes of one value on the wire (identifier excluded); 0 when it cannot be carried.
std::size_t valueSize(const PropertyDef& def, const PropertyValue& v) {
  // Zero can stand for failure because every value that can be carried takes at least one byte;
  // even an empty string needs 2 for its length. A variant alternative that does not match the
  // table type also gives 0.
  switch (def.type) {
    case T::Byte: return std::holds_alternative<std::uint32_t>(v) ? 1 : 0;
    case T::TwoByteInteger: return std::holds_alternative<std::uint32_t>(v) ? 2 : 0;
    case T::FourByteInteger: return std::holds_alternative<std::uint32_t>(v) ? 4 : 0;
    case T::VarInt: return std::holds_alternative<std::uint32_t>(v) ? VarIntSize(std::get<std::uint32_t>(v)) : 0;
    case T::Utf8String:
    case T::BinaryData: {
      const auto* s = std::get_if<std::string>(&v);
      return s && s->size() <= kMaxText ? 2 + s->size() : 0;
    }
    case T::Utf8StringPair: {
      const auto* p = std::get_if<std::pair<std::string, std::string>>(&v);
      // Each half has its own two-byte length: the pair "a", "bc" takes 4 + 1 + 2 = 7 bytes.
      return p && p->first.size() <= kMaxText && p->second.size() <= kMaxText ? 4 + p->first.size() + p->second.size()
                                                                              : 0;
    }
  }
  return 0;
}

// Why a value of the property def cannot stand in place as the n-th of its kind (counting from 0); empty
// when it can.
std::optional<PropertyError> check(const PropertyDef& def, const PropertyValue& v, PropertyPlace place,
                                   unsigned seenBefore) {
  const std::string name(def.name);
  if (!(def.places & at(place))) return protocol("protocol error: property " + name + " not allowed here");
  // A second Subscription Identifier passes in a PUBLISH, whose bit is in repeatable, but is
  // refused in a SUBSCRIBE.
  if (seenBefore > 0 && !(def.repeatable & at(place))) {
    return protocol("protocol error: property " + name + " more than once");
  }
  // This also protects the encoder, which writes only the low bytes of an integer: Byte rows in
  // the table stop at 1 and two-byte rows at 0xFFFF. A new row of those types needs such a max,
  // since the default allows 32 bits.
  if (const auto* n = std::get_if<std::uint32_t>(&v); n && (*n < def.min || *n > def.max)) {
    return protocol("protocol error: property " + name + " out of range");
  }
  // BinaryData is left out on purpose of this test, as it may hold any bytes, zeros included.
  if (def.type == T::Utf8String) {
    if (const auto* s = std::get_if<std::string>(&v); s && !goodText(*s)) {
      return malformed("malformed packet: property " + name + " is not valid UTF-8");
    }
  }
  if (def.type == T::Utf8StringPair) {
    if (const auto* p = std::get_if<std::pair<std::string, std::string>>(&v);
        p && !(goodText(p->first) && goodText(p->second))) {
      return malformed("malformed packet: property " + name + " is not valid UTF-8");
    }
  }
  return std::nullopt;
}

}  // namespace

bool AppendVarInt(std::uint32_t v, std::string& out) {
  if (v > kMaxVarInt) return false;
  // The loop runs at least once so that 0 still yields a byte. For 321, the first pass writes 65
  // with the high bit set (0xC1) and leaves 2, which the second writes as 0x02.
  do {
    std::uint8_t b = v % 128;
    v /= 128;
    if (v) b |= 0x80;
    out.push_back(static_cast<char>(b));
  } while (v);
  return true;
}

std::size_t VarIntSize(std::uint32_t v) {
  if (v > kMaxVarInt) return 0;
  // The limits are 128, 128 squared and 128 cubed, as each byte carries 7 bits: 16383 takes 2
  // bytes and 16384 takes 3.
  return v < 128 ? 1 : v < 16384 ? 2 : v < 2'097'152 ? 3 : 4;
}

VarIntResult ReadVarInt(std::span<const std::uint8_t> data) {
  VarIntResult r;
  std::uint32_t mult = 1;
  // Four bytes of 7 bits give at most 268,435,455, so neither value nor mult can overflow 32 bits.
  for (std::size_t i = 0; i < 4; ++i) {
    // value may already hold a partial sum here, so callers must look at status before using it.
    if (i >= data.size()) return r;  // NeedMore
    const std::uint8_t b = data[i];
    r.value += static_cast<std::uint32_t>(b & 0x7F) * mult;
    mult *= 128;
    // A clear high bit marks the last byte. A lone 0x00 reads as 0, while 0x80 0x00 is refused.
    if (!(b & 0x80)) {
      // A last byte of 0 after others is a longer form than the value needs.
      if (i > 0 && b == 0) {
        r.status = VarIntResult::Status::Malformed;
        return r;
      }
      r.status = VarIntResult::Status::Ok;
      r.size = i + 1;
      return r;
    }
  }
  // The fourth byte still had its high bit set, so the integer is refused without waiting for a
  // fifth.
  r.status = VarIntResult::Status::Malformed;
  return r;
}

// The cast relies on PropertyPlace using the same numbers as MessageType. PINGREQ and PINGRESP (12
// and 13) have no enumerator there, and no table row has their bits, so check refuses any property
// for them.
PropertyPlace PlaceOf(MessageType t) { return static_cast<PropertyPlace>(static_cast<std::uint8_t>(t)); }

// The pointer refers to the constant table and stays valid for the whole program.
const PropertyDef* FindProperty(std::uint8_t id) {
  for (const PropertyDef& s : kTable)
    if (static_cast<std::uint8_t>(s.id) == id) return &s;
  return nullptr;
}

std::span<const PropertyDef> PropertyTable() { return kTable; }

// An entry with the right id but a non-integer value is passed over, so a type mismatch looks the
// same as an absent property.
std::optional<std::uint32_t> Properties::Int(PropertyId id) const {
  for (const Property& p : list)
    if (p.id == id)
      if (const auto* n = std::get_if<std::uint32_t>(&p.value)) return *n;
  return std::nullopt;
}

// Serves strings and binary data alike, but not pairs. The pointer leads into list, so adding to
// or clearing the list can leave it dangling.
const std::string* Properties::Text(PropertyId id) const {
  for (const Property& p : list)
    if (p.id == id)
      if (const auto* s = std::get_if<std::string>(&p.value)) return s;
  return nullptr;
}

std::optional<PropertyError> DecodeProperties(std::span<const std::uint8_t> data, PropertyPlace place, Properties& out,
                                              std::size_t& used) {
  // The list is refilled as properties are read, so after an error it may hold those that came
  // before the fault.
  out.list.clear();
  const VarIntResult len = ReadVarInt(data);
  // NeedMore is an error here too: data has to hold the complete list, and there is no way to ask
  // for more.
  if (len.status != VarIntResult::Status::Ok) return malformed("malformed packet: bad property length");
  // Subtracting len.size cannot wrap, because ReadVarInt read that many bytes from data.
  if (data.size() - len.size < len.value) return malformed("malformed packet: properties run past the packet");
  // For the bytes 02 01 01, the prefix takes 1 and announces 2, so used is 3 and p covers one
  // property: identifier 0x01 with value 1. used is set before the properties are checked, so it
  // means nothing after an error.
  used = len.size + len.value;
  std::span<const std::uint8_t> p = data.subspan(len.size, len.value);
  // Counts copies by identifier byte; 256 slots cover every value the byte can have.
  unsigned seen[256] = {};
  auto u16 = [&](std::size_t i) { return static_cast<std::uint32_t>((p[i] << 8) | p[i + 1]); };
  // Reads a two-byte length and that many bytes from the front of p, then moves p past them. On
  // failure p stays where it was.
  auto text = [&](std::string& s) -> bool {
    if (p.size() < 2) return false;
    const std::size_t n = u16(0);
    if (p.size() < 2 + n) return false;
    s.assign(reinterpret_cast<const char*>(p.data() + 2), n);
    p = p.subspan(2 + n);
    return true;
  };
  // p ends at the property length, so a value crossing that end is refused even if the packet has
  // more bytes after it.
  const PropertyError truncated = malformed("malformed packet: property runs past the property length");
  while (!p.empty()) {
    const std::uint8_t id = p[0];
    p = p.subspan(1);
    const PropertyDef* def = FindProperty(id);
    if (!def) return malformed("malformed packet: unknown property " + hex(id));
    PropertyValue v;
    switch (def->type) {
      case T::Byte:
      case T::TwoByteInteger:
      case T::FourByteInteger: {
        const std::size_t n = def->type == T::Byte ? 1 : def->type == T::TwoByteInteger ? 2 : 4;
        if (p.size() < n) return truncated;
        std::uint32_t x = 0;
        // Most significant byte first: 01 2C becomes 1 and then 256 + 44 = 300.
        for (std::size_t i = 0; i < n; ++i) x = (x << 8) | p[i];
        p = p.subspan(n);
        v = x;
        break;
      }
      case T::VarInt: {
        const VarIntResult r = ReadVarInt(p);
        // Running out of bytes means the property length ended inside the integer, not that more
        // input may come.
        if (r.status == VarIntResult::Status::NeedMore) return truncated;
        if (r.status == VarIntResult::Status::Malformed)
          return malformed("malformed packet: bad variable byte integer");
        p = p.subspan(r.size);
        v = r.value;
        break;
      }
      case T::Utf8String:
      case T::BinaryData: {
        std::string s;
        if (!text(s)) return truncated;
        v = std::move(s);
        break;
      }
      case T::Utf8StringPair: {
        std::pair<std::string, std::string> kv;
        // The order of the two calls matters: each consumes from p, and the key comes before its
        // value.
        if (!text(kv.first) || !text(kv.second)) return truncated;
        v = std::move(kv);
        break;
      }
    }
    // The increment hands check the number of earlier copies, 0 for the first. The check must come
    // before the move below, which empties v.
    if (auto err = check(*def, v, place, seen[id]++)) return err;
    out.list.push_back({def->id, std::move(v)});
  }
  return std::nullopt;
}

std::optional<std::size_t> PropertiesSize(const Properties& props, PropertyPlace place) {
  unsigned seen[256] = {};
  std::size_t body = 0;
  for (const Property& pr : props.list) {
    const auto id = static_cast<std::uint8_t>(pr.id);
    const PropertyDef* def = FindProperty(id);
    // A result from check means refusal, so it ends the sizing just as an unknown identifier does.
    if (!def || check(*def, pr.value, place, seen[id]++)) return std::nullopt;
    const std::size_t n = valueSize(*def, pr.value);
    // Catches what check lets through: a value of the wrong variant type or a text above 65,535
    // bytes.
    if (n == 0) return std::nullopt;
    // The added 1 is the identifier byte.
    body += 1 + n;
  }
  if (body > kMaxVarInt) return std::nullopt;
  // The prefix counts only the body, not itself: a body of 130 bytes needs a 2-byte prefix, 132 in
  // all.
  return VarIntSize(static_cast<std::uint32_t>(body)) + body;
}

bool EncodeProperties(const Properties& props, PropertyPlace place, std::string& out) {
  // Validating everything before the first write keeps out untouched on failure. It also makes the
  // FindProperty dereferences and std::get calls below sound.
  const auto size = PropertiesSize(props, place);
  if (!size) return false;
  std::size_t body = 0;
  // size includes the prefix, whose value must be the body alone, so the body is summed again.
  for (const Property& pr : props.list)
    body += 1 + valueSize(*FindProperty(static_cast<std::uint8_t>(pr.id)), pr.value);
  // An empty list still writes one zero byte as its length.
  AppendVarInt(static_cast<std::uint32_t>(body), out);
  auto u16 = [&](std::size_t n) {
    out.push_back(static_cast<char>(n >> 8));
    out.push_back(static_cast<char>(n & 0xFF));
  };
  for (const Property& pr : props.list) {
    const PropertyDef& def = *FindProperty(static_cast<std::uint8_t>(pr.id));
    out.push_back(static_cast<char>(pr.id));
    switch (def.type) {
      case T::Byte:
      case T::TwoByteInteger:
      case T::FourByteInteger: {
        const int n = def.type == T::Byte ? 1 : def.type == T::TwoByteInteger ? 2 : 4;
        const std::uint32_t x = std::get<std::uint32_t>(pr.value);
        // Writes the highest byte first, mirroring the decoder: 300 as a two-byte integer goes out
        // as 01 2C.
        for (int i = n - 1; i >= 0; --i) out.push_back(static_cast<char>((x >> (8 * i)) & 0xFF));
        break;
      }
      // The result can be ignored because check has already held the value to the table's limit of
      // kMaxVarInt.
      case T::VarInt: AppendVarInt(std::get<std::uint32_t>(pr.value), out); break;
      case T::Utf8String:
      case T::BinaryData: {
        const std::string& s = std::get<std::string>(pr.value);
        u16(s.size());
        out += s;
        break;
      }
      case T::Utf8StringPair: {
        const auto& kv = std::get<std::pair<std::string, std::string>>(pr.value);
        u16(kv.first.size());
        out += kv.first;
        u16(kv.second.size());
        out += kv.second;
        break;
      }
    }
  }
  return true;
}

}  // namespace mqtt
