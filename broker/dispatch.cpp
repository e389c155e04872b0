// Packet dispatch on the client's worker, and the acknowledgements that end outbound QoS 1 and
// QoS 2 deliveries (PUBACK, PUBREC, PUBCOMP) and inbound QoS 2 flows (PUBREL).
#include "broker/dispatch.h"

#include "broker/client.h"
#include "broker/delivery.h"
#include "broker/session.h"
#include "mqtt/packet5.h"
#include "logger/logger.h"
#include "util/utf8.h"

#include <mutex>
#include <shared_mutex>

namespace broker {

namespace {
auto& log = logger::Get();

// PUBACK and PUBCOMP end an outbound delivery; the place it frees in the window is filled from
// the queue at once, under the same lock, so the queued messages leave in order.
bool complete(client& c, std::uint16_t id) {
  std::shared_ptr<Broker> b = c.broker.lock();
  bool found = false;
  util::Error err;
  client::HeldBack publishers;
  {
    auto box = c.inflight.lock();
    found = box->complete(id);
    if (found) {
      err = writePromoted(b.get(), c, *box);
      publishers = c.takeHeldBackIfDrained(*box, outboxLimits(b.get()));
    }
  }
  if (!publishers.empty()) c.wakeHeldBack(std::move(publishers));
  if (err.is(Errc::connectionLost)) c.Close();
  return found;
}

void onPuback(client& c, std::uint16_t id) {
  if (!complete(c, id)) log.Error("重复的 PUBACK", {{"MessageID", id}});
}

void onPubrec(client& c, std::uint16_t id) {
  Outbox::Pubrec outcome = Outbox::Pubrec::Missing;
  util::Error err;
  {
    // The retry timer reads and writes status and timestamp of the same element. The PUBREL is
    // queued under the lock so that the element records where it is in the stream.
    auto box = c.inflight.lock();
    inflightElem* e = nullptr;
    outcome = box->pubrec(id, nowSeconds(), &e);
    mqtt::PubrelPacket rel;
    rel.MessageID = id;
    std::uint64_t mark = 0;
    err = c.queueWrite(rel, &mark);
    if (!err && e) e->mark = mark;
  }
  if (outcome == Outbox::Pubrec::Repeated) log.Error("重复的 PUBREC", {{"MessageID", id}});
  if (outcome == Outbox::Pubrec::Missing) log.Error("PUBREC MessageID 未找到", {{"MessageID", id}});
  if (err) {
    log.Error("发送 PUBREL 错误", {logger::Err(err), {"ClientID", c.info.clientID}});
    if (err.is(Errc::connectionLost)) c.Close();
  }
}

void onPubrel(client& c, std::uint16_t id) {
  // An unknown identifier is logged there and answered all the same (MQTT 5: with 0x92).
  util::Error unknown = c.pubRel(id);
  mqtt::PubcompPacket comp;
  comp.MessageID = id;
  if (unknown && c.info.protocolVersion == mqtt::v5::kProtocolLevel) {
    comp.ReasonCode = static_cast<std::uint8_t>(mqtt::ReasonCode::PacketIdentifierNotFound);
  }
  if (auto err = c.WritePacket(comp)) {
    log.Error("发送 PUBCOMP 错误", {logger::Err(err), {"ClientID", c.info.clientID}});
  }
}

void onPubcomp(client& c, std::uint16_t id) { complete(c, id); }

// MQTT 5: a DISCONNECT may set the session's expiry interval anew, but not make a session of a
// connection that had none (0 at CONNECT: a protocol error, [MQTT-3.14.2-2]).
void onDisconnect(client& c, const mqtt::DisconnectPacket& d) {
  if (d.SessionExpiry) {
    Terms5 terms = c.terms5();
    if (terms.sessionExpiry == 0 && *d.SessionExpiry != 0) {
      log.Error("断开连接时不能设置会话过期时间", {{"ClientID", c.info.clientID}});
      c.closeWith(mqtt::ReasonCode::ProtocolError);
      return;
    }
    if (c.sess) {
      std::shared_ptr<Broker> b = c.broker.lock();
      std::uint32_t interval = *d.SessionExpiry;
      if (b && b->config->sessionExpiry > 0 && interval > b->config->sessionExpiry) {
        interval = static_cast<std::uint32_t>(std::min<std::int64_t>(b->config->sessionExpiry, 0xFFFFFFFE));
      }
      c.sess->kept.lock()->expiryInterval = interval;
    }
    terms.sessionExpiry = *d.SessionExpiry;  // the will waits for the session's new end
    c.setTerms5(terms);
  }
  c.Close();
}

}  // namespace

std::vector<std::string_view> extractPacketFields(const mqtt::ControlPacket& msgPacket) {
  std::vector<std::string_view> out;
  if (const auto* p = std::get_if<mqtt::PublishPacket>(&msgPacket)) {
    out.push_back(p->TopicName());
  } else if (const auto* s = std::get_if<mqtt::SubscribePacket>(&msgPacket)) {
    out.assign(s->Topics.begin(), s->Topics.end());
  } else if (const auto* u = std::get_if<mqtt::UnsubscribePacket>(&msgPacket)) {
    out.assign(u->Topics.begin(), u->Topics.end());
  }
  return out;
}

bool validText(std::string_view s) { return util::ValidUTF8(s) && s.find('\0') == std::string_view::npos; }

bool validatePacketFields(const mqtt::ControlPacket& msgPacket) {
  for (std::string_view f : extractPacketFields(msgPacket)) {
    if (!validText(f)) return false;
  }
  return true;
}

bool validConnectTexts(const mqtt::ConnectPacket& p) {
  return validText(p.ClientIdentifier) && validText(p.Username) && validText(p.WillTopic);
}

void client::ProcessPing() {
  if (auto err = WritePacket(mqtt::PingrespPacket{})) {
    log.Error("发送 PingResponse 错误", {logger::Err(err), {"ClientID", info.clientID}});
  }
}

static void dispatchPacket(client& c, mqtt::MessageType type, mqtt::ControlPacket& pk);

void ProcessMessage(Message& msg) {
  if (!msg.client) return;
  DeliveryGather gather;
  ProcessPacket(*msg.client, msg.packet);
}

void ProcessPackets(client& c, std::vector<mqtt::ControlPacket>& packets) {
  // Each subscriber gets its share of these packets in one write.
  DeliveryGather gather;
  for (std::size_t i = 0; i < packets.size(); ++i) {
    // A packet closed the client: what it sent behind that packet is not acted on. (A
    // DISCONNECT read with them marks the client cancelled without closing it.)
    if (i > 0 && c.cancelled.load(std::memory_order_acquire) && c.closed()) return;
    ProcessPacket(c, packets[i]);
  }
}

void ProcessPacket(client& c, mqtt::ControlPacket& pk) {
  const mqtt::MessageType type = mqtt::TypeOf(pk);
  if (log.Enabled(logger::Level::Debug)) {
    log.Debug("收到消息", {{"消息类型", std::string(mqtt::TypeName(type))}, {"ClientID", c.info.clientID}});
  }
  const auto* pub = std::get_if<mqtt::PublishPacket>(&pk);
  if (pub ? !validText(pub->TopicName()) : !validatePacketFields(pk)) {
    c.Close();
    log.Error("由于数据包格式错误，客户端已断开连接", {{"ClientID", c.info.clientID}});
    return;
  }
  // A session's acknowledgements, QoS 2 identifiers and subscriptions change what it keeps.
  const bool keeps =
      c.sess && (type == mqtt::MessageType::Puback || type == mqtt::MessageType::Pubrec ||
                 type == mqtt::MessageType::Pubrel || type == mqtt::MessageType::Pubcomp ||
                 type == mqtt::MessageType::Subscribe || type == mqtt::MessageType::Unsubscribe ||
                 (type == mqtt::MessageType::Publish && std::get<mqtt::PublishPacket>(pk).FixedHeader.Qos == 2));
  if (keeps) {
    struct changed {
      client& c;
      ~changed() {
        if (auto b = c.broker.lock()) b->sessions->Changed(*b, c.sess);
      }
    } mark{c};
    dispatchPacket(c, type, pk);
    return;
  }
  dispatchPacket(c, type, pk);
}

static void dispatchPacket(client& c, mqtt::MessageType type, mqtt::ControlPacket& pk) {
  switch (type) {
    // A second CONNECT is ignored: no CONNACK and no close, although [MQTT-3.1.0-2] would
    // treat it as a protocol violation and close the connection.
    case mqtt::MessageType::Connect:
    case mqtt::MessageType::Connack:
    case mqtt::MessageType::Suback:
    case mqtt::MessageType::Unsuback:
    case mqtt::MessageType::Pingresp: return;
    case mqtt::MessageType::Publish: c.ProcessPublish(std::move(std::get<mqtt::PublishPacket>(pk))); return;
    case mqtt::MessageType::Puback: onPuback(c, std::get<mqtt::PubackPacket>(pk).MessageID); return;
    case mqtt::MessageType::Pubrec: onPubrec(c, std::get<mqtt::PubrecPacket>(pk).MessageID); return;
    case mqtt::MessageType::Pubrel: onPubrel(c, std::get<mqtt::PubrelPacket>(pk).MessageID); return;
    case mqtt::MessageType::Pubcomp: onPubcomp(c, std::get<mqtt::PubcompPacket>(pk).MessageID); return;
    case mqtt::MessageType::Subscribe: c.ProcessSubscribe(std::get<mqtt::SubscribePacket>(pk)); return;
    case mqtt::MessageType::Unsubscribe: c.ProcessUnSubscribe(std::get<mqtt::UnsubscribePacket>(pk)); return;
    case mqtt::MessageType::Pingreq: c.ProcessPing(); return;
    case mqtt::MessageType::Disconnect: onDisconnect(c, std::get<mqtt::DisconnectPacket>(pk)); return;
  }
  log.Info("收到未知消息", {{"ClientID", c.info.clientID}});
}

}  // namespace broker
