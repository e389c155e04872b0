// Properties of mqtt::Decode (MQTT 3.1.1) and mqtt::v5::Decode (MQTT 5) that hold for every
// input: the input is read as a stream of packets by each decoder in turn, and every packet
// decoded encodes back to itself (for MQTT 5: to an encoding that decodes to the same value).
#include "mqtt/codec.h"
#include "mqtt/adapt5.h"
#include "mqtt/codec5.h"
#include "tests/fuzz/checks.h"

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace fuzzcheck {

using mqtt::Decode;
using mqtt::DecodeResult;
using mqtt::Encode;
using mqtt::EncodedSize;
using mqtt::TypeOf;

namespace {

// Small enough that the fuzzer reaches the size limit, large enough for every seed.
constexpr std::size_t kFuzzMaxPacketSize = 1 << 16;

}  // namespace

namespace {

const char* decodeV3(const std::uint8_t* data, std::size_t size) {
  std::span<const std::uint8_t> rest(data, size);
  for (int n = 0; n < 64 && !rest.empty(); ++n) {
    DecodeResult r = Decode(rest, kFuzzMaxPacketSize);
    if (r.status == DecodeResult::Status::Error) {
      if (r.consumed != 0 || r.error.empty()) return "error result with consumed bytes or no text";
      return nullptr;
    }
    if (r.status == DecodeResult::Status::NeedMore) {
      if (r.packetSize != 0 && r.packetSize <= rest.size()) return "NeedMore although the packet is complete";
      return nullptr;
    }
    if (r.consumed == 0 || r.consumed > rest.size() || r.consumed != r.packetSize) return "bad consumed count";

    // Every proper prefix of a valid packet needs more bytes.
    for (std::size_t cut : {std::size_t{0}, std::size_t{1}, r.consumed / 2, r.consumed - 1}) {
      if (cut >= r.consumed) continue;
      if (Decode(rest.first(cut), kFuzzMaxPacketSize).status != DecodeResult::Status::NeedMore) {
        return "prefix of a valid packet is not NeedMore";
      }
    }

    // What was decoded encodes, decodes again to the same kind, and re-encodes identically.
    std::string once;
    if (!Encode(r.packet, once)) return "decoded packet does not encode";
    if (once.size() != EncodedSize(r.packet)) return "EncodedSize disagrees with Encode";
    auto onceBytes = std::span(reinterpret_cast<const std::uint8_t*>(once.data()), once.size());
    DecodeResult again = Decode(onceBytes, SIZE_MAX);
    if (again.status != DecodeResult::Status::Packet || again.consumed != once.size()) {
      return "encoding of a decoded packet does not decode";
    }
    if (TypeOf(again.packet) != TypeOf(r.packet)) return "kind changed in a round trip";
    std::string twice;
    if (!Encode(again.packet, twice) || twice != once) return "round trip is not stable";

    rest = rest.subspan(r.consumed);
  }
  return nullptr;
}

// The broker's records of MQTT 5 packets (adapt5.h): every decoded packet becomes a record or a
// refusal, and a PUBLISH made a record and written back for a subscriber carries the same topic,
// payload, flags and message properties (the Message Expiry Interval as the interval left).
const char* checkRecord(mqtt::v5::Packet packet) {
  namespace v5 = mqtt::v5;
  using mqtt::PropertyId;
  constexpr std::int64_t kNow = 1'000'000;
  if (auto* c = std::get_if<v5::Connect>(&packet)) {
    const std::string id = c->clientId;
    return v5::ConnectRecord(std::move(*c)).ClientIdentifier == id ? nullptr : "v5: CONNECT record lost its identifier";
  }
  const v5::Publish* in = std::get_if<v5::Publish>(&packet);
  const v5::Publish original = in ? *in : v5::Publish{};
  mqtt::ControlPacket rec;
  if (v5::FromV5(std::move(packet), kNow, rec)) return nullptr;  // refused: a server DISCONNECT
  const auto* pub = std::get_if<mqtt::PublishPacket>(&rec);
  if (!in) return nullptr;
  if (!pub || !pub->Body) return "v5: PUBLISH record missing";
  if (original.topic.empty()) return nullptr;  // an alias alone: the read loop gives it its topic first
  v5::Delivery d;
  d.qos = pub->FixedHeader.Qos;
  d.dup = pub->FixedHeader.Dup;
  d.retain = pub->FixedHeader.Retain;
  d.id = pub->MessageID;
  std::string out;
  if (!v5::EncodePublish(*pub->Body, d, kNow, out)) return "v5: PUBLISH record does not encode";
  if (out.size() != v5::PublishSize(*pub->Body, d, kNow)) return "v5: PublishSize differs from the encoding";
  v5::DecodeResult back = v5::Decode({reinterpret_cast<const std::uint8_t*>(out.data()), out.size()}, SIZE_MAX);
  if (back.status != v5::DecodeResult::Status::Decoded) return "v5: PUBLISH record encodes to an undecodable packet";
  const auto& got = std::get<v5::Publish>(back.packet);
  if (got.topic != original.topic || got.payload != original.payload || got.qos != original.qos ||
      got.retain != original.retain || got.dup != original.dup || got.id != original.id) {
    return "v5: PUBLISH record changed the message";
  }
  auto kept = [](const mqtt::Properties& p) {
    mqtt::Properties k;
    for (const auto& e : p.list) {
      if (e.id != PropertyId::TopicAlias && e.id != PropertyId::MessageExpiryInterval) k.list.push_back(e);
    }
    return k;
  };
  if (!(kept(got.props) == kept(original.props))) return "v5: PUBLISH record changed the properties";
  const auto sent = original.props.Int(PropertyId::MessageExpiryInterval);
  const auto left = got.props.Int(PropertyId::MessageExpiryInterval);
  if (sent.has_value() != left.has_value() || (sent && *sent > 0 && *left != *sent)) {
    return "v5: PUBLISH record changed the expiry interval";
  }
  return nullptr;
}

const char* decodeV5(const std::uint8_t* data, std::size_t size) {
  namespace v5 = mqtt::v5;
  using Status = v5::DecodeResult::Status;
  std::span<const std::uint8_t> rest(data, size);
  for (int n = 0; n < 64 && !rest.empty(); ++n) {
    v5::DecodeResult r = v5::Decode(rest, kFuzzMaxPacketSize);
    if (r.status == Status::Error) {
      if (r.consumed != 0 || r.error.empty()) return "v5: error result with consumed bytes or no text";
      switch (r.reason) {
        case mqtt::ReasonCode::MalformedPacket:
        case mqtt::ReasonCode::ProtocolError:
        case mqtt::ReasonCode::UnsupportedProtocolVersion:
        case mqtt::ReasonCode::PacketTooLarge: return nullptr;
        default: return "v5: error with an unexpected reason code";
      }
    }
    if (r.status == Status::NeedMore) {
      if (r.packetSize != 0 && r.packetSize <= rest.size()) return "v5: NeedMore although the packet is complete";
      return nullptr;
    }
    if (r.consumed == 0 || r.consumed > rest.size() || r.consumed != r.packetSize) return "v5: bad consumed count";
    for (std::size_t cut : {std::size_t{0}, std::size_t{1}, r.consumed / 2, r.consumed - 1}) {
      if (cut >= r.consumed) continue;
      if (v5::Decode(rest.first(cut), kFuzzMaxPacketSize).status != Status::NeedMore) {
        return "v5: prefix of a valid packet is not NeedMore";
      }
    }
    // The encoder writes the shortest form, so the bytes may differ from the input; the value
    // may not, and a second round trip is byte for byte.
    std::string once;
    if (!v5::Encode(r.packet, once)) return "v5: decoded packet does not encode";
    if (once.size() > r.consumed) return "v5: encoding longer than the input";
    auto onceBytes = std::span(reinterpret_cast<const std::uint8_t*>(once.data()), once.size());
    v5::DecodeResult again = v5::Decode(onceBytes, SIZE_MAX);
    if (again.status != Status::Decoded || again.consumed != once.size()) {
      return "v5: encoding of a decoded packet does not decode";
    }
    if (!(again.packet == r.packet)) return "v5: value changed in a round trip";
    std::string twice;
    if (!v5::Encode(again.packet, twice) || twice != once) return "v5: round trip is not stable";
    if (const char* failed = checkRecord(r.packet)) return failed;
    rest = rest.subspan(r.consumed);
  }
  return nullptr;
}

}  // namespace

const char* MqttDecode(const std::uint8_t* data, std::size_t size) {
  if (const char* failed = decodeV3(data, size)) return failed;
  return decodeV5(data, size);
}

}  // namespace fuzzcheck
