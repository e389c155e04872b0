// Inbound PUBLISH: the "$" rule, the gate, the bridge, the acknowledgement by QoS, the QoS 2
// table of identifiers awaiting release, then retain, match and deliver.
#include "broker/broker.h"
#include "broker/client.h"
#include "broker/cluster_link.h"
#include "broker/counters.h"
#include "broker/delivery.h"
#include "broker/stats.h"
#include "broker/topics.h"
#include "broker/work_pool.h"
#include "logger/logger.h"
#include "mqtt/adapt5.h"
#include "net/connection.h"
#include "util/utf8.h"

#include <chrono>
#include <limits>

namespace broker {

namespace {

const logger::Logger& log = logger::Get();

// An inbound QoS 2 identifier not released within this time is forgotten.
constexpr std::int64_t kAwaitingRelExpiryMs = 20'000;

// Sends the PUBACK (QoS 1) or PUBREC (QoS 2) of an accepted PUBLISH; false when it cannot go out.
// To an MQTT 5 client with reason (Success, or the refusal of the message).
bool acknowledgePublish(client& c, std::uint8_t qos, std::uint16_t messageID,
                        mqtt::ReasonCode reason = mqtt::ReasonCode::Success) {
  util::Error err;
  const auto rc = static_cast<std::uint8_t>(reason);
  if (rc >= 0x80) stats::reasonCodeSent(rc);
  if (qos == 1) {
    mqtt::PubackPacket ack;
    ack.MessageID = messageID;
    ack.ReasonCode = rc;
    err = c.WritePacket(ack);
    if (err) log.Error("发送 PUBACK 错误", {logger::Err(err), {"ClientID", c.info.clientID}});
  } else {
    mqtt::PubrecPacket rec;
    rec.MessageID = messageID;
    rec.ReasonCode = rc;
    err = c.WritePacket(rec);
    if (err) log.Error("发送 PUBREC 错误", {logger::Err(err), {"ClientID", c.info.clientID}});
  }
  return !err;
}

// Arms the sweep timer of c on ex, the I/O thread of its connection (the caller holds
// c.awaitingRel's lock, s). When it fires it removes every entry accepted at least
// kAwaitingRelExpiryMs ago, and only those: an identifier released and entered again carries its
// new time and stays. It then re-arms for the oldest entry left.
void armAwaitingRelSweep(client& c, client::awaitingRelState& s, const net::Executor& ex, std::int64_t delayMs) {
  auto timer = std::make_shared<routingTimer>(ex, std::chrono::milliseconds(delayMs));
  s.sweepArmed = true;
  timer->async_wait([timer, self = c.weak_from_this()](const boost::system::error_code& ec) {
    if (ec) return;
    auto cl = self.lock();
    if (!cl) return;
    auto st = cl->awaitingRel.lock();
    st->sweepArmed = false;
    const std::int64_t now = nowMillis();
    const std::int64_t oldest = expireAwaitingRel(st->ids, now, kAwaitingRelExpiryMs);
    if (!st->ids.empty()) {
      armAwaitingRelSweep(*cl, *st, timer->get_executor(),
                          std::max<std::int64_t>(1, oldest + kAwaitingRelExpiryMs - now));
    }
  });
}

}  // namespace

std::int64_t expireAwaitingRel(std::unordered_map<std::uint16_t, std::int64_t>& awaitingRel, std::int64_t nowMs,
                               std::int64_t expiryMs) {
  std::int64_t oldest = std::numeric_limits<std::int64_t>::max();
  for (auto it = awaitingRel.begin(); it != awaitingRel.end();) {
    if (nowMs - it->second >= expiryMs) {
      it = awaitingRel.erase(it);
    } else {
      oldest = std::min(oldest, it->second);
      ++it;
    }
  }
  return oldest;
}

void client::ProcessPublish(mqtt::PublishPacket packet) {
  std::shared_ptr<Broker> b = broker.lock();
  if (!b) return;
  if (!packet.Body) packet.Body = std::make_shared<const mqtt::PublishBody>(std::string(), std::string());
  const std::shared_ptr<const mqtt::PublishBody> original = packet.Body;  // keeps topic alive
  const std::string& topic = original->TopicName;

  // MQTT 3.1.1 cannot refuse one PUBLISH (a PUBACK carries no code), and a message that is
  // acknowledged but never delivered is lost without a word: a topic above the level bound is
  // a violation of this broker's rules, answered like a malformed packet, by closing.
  if (const std::size_t levels = TopicLevelCount(topic), max = static_cast<std::size_t>(b->config->maxTopicLevels);
      levels > max) {
    counters::publishRefusedLevels().Add();
    closeWith(mqtt::ReasonCode::TopicNameInvalid);
    log.Error("主题层级过多，客户端已断开连接",
              {{"levels", levels}, {"maxTopicLevels", max}, {"ClientID", info.clientID}});
    return;
  }
  // [MQTT-4.7.3-1] a topic name is not empty, [MQTT-3.3.2-2] it holds no wildcard: such a
  // PUBLISH is a protocol violation, and a message on it could never be delivered.
  if (!DeliverableTopic(topic)) {
    counters::publishRefusedTopic().Add();
    closeWith(mqtt::ReasonCode::TopicNameInvalid);
    log.Error("主题名无效，客户端已断开连接", {{"TopicName", topic.substr(0, 256)}, {"ClientID", info.clientID}});
    return;
  }
  // A name or payload that cannot cross to the other nodes (counted and logged by the link).
  if (b->cluster && !b->cluster->Routable(topic, packet.Payload().size())) {
    Close();
    return;
  }
  const std::uint8_t qos = packet.FixedHeader.Qos;
  if (qos > 2) {
    log.Error("未知qos的发布", {{"ClientID", info.clientID}});
    return;
  }
  const bool v5 = info.protocolVersion == mqtt::v5::kProtocolLevel;
  // MQTT 5: a payload marked as UTF-8 that is not is refused (0x99): in its acknowledgement, and
  // at QoS 0, which has none, by closing.
  if (v5 && !original->Props.empty() && mqtt::v5::PayloadIsText(*original) && !util::ValidUTF8(original->Payload)) {
    counters::publishRefusedPayloadFormat().Add();
    log.Error("负载格式无效", {{"TopicName", topic.substr(0, 256)}, {"ClientID", info.clientID}});
    if (qos == 0) closeWith(mqtt::ReasonCode::PayloadFormatInvalid);
    else acknowledgePublish(*this, qos, packet.MessageID, mqtt::ReasonCode::PayloadFormatInvalid);
    return;
  }
  if (v5 && !b->PublishAllowed(info.clientID, info.username, info.remoteIP, topic)) {
    // MQTT 5 can refuse one PUBLISH: its acknowledgement says not authorised, and a QoS 2 flow
    // ends there (no PUBREL follows a PUBREC of 0x80 or above).
    counters::publishDroppedNotAllowed().Add();
    if (qos > 0) acknowledgePublish(*this, qos, packet.MessageID, mqtt::ReasonCode::NotAuthorized);
    return;
  }
  if (!v5 && !b->PublishAllowed(info.clientID, info.username, info.remoteIP, topic)) {
    // [MQTT-3.3.5-2] MQTT 3.1.1 has no refusal for one PUBLISH: it is acknowledged as usual
    // (PUBREC, and PUBCOMP after its PUBREL) and dropped, so that the client's in-flight window
    // does not fill with messages that will never be answered. Logged by PublishAllowed.
    counters::publishDroppedNotAllowed().Add();
    if (qos == 1) {
      acknowledgePublish(*this, 1, packet.MessageID);
    } else if (qos == 2) {
      // Awaits its PUBREL like an accepted one; a repeated PUBLISH is answered again.
      util::Error err = registerPublishMsgID(packet.MessageID);
      if (!err || err.is(Errc::messageIdInUse)) acknowledgePublish(*this, 2, packet.MessageID);
    }
    return;
  }

  const bool prefixed = packet.Payload().starts_with("->");
  if (prefixed) {
    packet.Body = std::make_shared<const mqtt::PublishBody>(
        packet.Body->TopicName, std::string(packet.Payload().substr(2)), packet.Body->Props, packet.Body->ExpiresAt);
  }
  // A repeated QoS 2 PUBLISH of a message not yet released is acknowledged again, and neither
  // stored nor delivered a second time.
  if (qos == 2) {
    if (auto err = registerPublishMsgID(packet.MessageID)) {
      if (err.is(Errc::messageIdInUse)) acknowledgePublish(*this, 2, packet.MessageID);
      // More unreleased QoS 2 messages than the Receive Maximum the broker announced.
      if (v5 && err.is(Errc::tooManyAwaitingRel)) closeWith(mqtt::ReasonCode::ReceiveMaximumExceeded);
      return;
    }
  }

  // With a cluster, a QoS 1/2 acknowledgement also waits until the other nodes are sure to get it.
  std::shared_ptr<AckGate> gate;
  if (b->cluster) {
    gate = RouteToCluster(*b, *this, packet, [self = weak_from_this(), qos, id = packet.MessageID] {
      if (auto c = self.lock()) acknowledgePublish(*c, qos, id);
    });
  }
  if ((prefixed || packet.MessageID != 0) && b->bridgeMQ) {
    const bridge::Element e =
        bridge::NewElement(bridge::Publish, info.clientID, info.username, packet.Body->TopicName, packet.Body->Payload,
                           prefixed ? bridge::ClockMessageID() : packet.MessageID);
    if (qos == 0) {
      // Nothing to acknowledge and nothing the device would send again: a failure is counted.
      b->PublishBridgeAsync(e, [bw = std::weak_ptr<Broker>(b)](bool, const util::Error& err) {
        if (err) stats::storeFailed();
      });
    } else {
      // The acknowledgement waits until the bridge is done with the message (for "local": the
      // commit of its batch), so a stored message is kept before its PUBACK or PUBREC goes out.
      // A message the bridge did not need to keep (undeclared topic) is acknowledged as well. A
      // message it failed to keep is not: the connection is closed so that the device sends it
      // again. The worker does not wait: the client's next packets join the same commit, and
      // the bridge calls back in order, so the acknowledgements keep the order of the PUBLISH
      // packets.
      b->PublishBridgeAsync(e,
                            [self = weak_from_this(), qos, id = packet.MessageID, gate](bool, const util::Error& err) {
                              auto c = self.lock();
                              if (!c) return;
                              if (err) {
                                c->storeFailed(id, err);
                                return;
                              }
                              if (gate) gate->Pass();
                              else acknowledgePublish(*c, qos, id);
                            });
    }
  } else if (gate) {
    gate->Pass();
  } else if (qos != 0 && !acknowledgePublish(*this, qos, packet.MessageID)) {
    return;
  }
  stats::received(qos);
  ProcessPubMessage(packet);
}

void client::storeFailed(std::uint16_t messageID, const util::Error& err) {
  std::shared_ptr<Broker> b = broker.lock();
  if (!b) return;
  stats::storeFailed();
  log.Error("存储消息失败，断开连接以便客户端重发",
            {logger::Err(err), {"ClientID", info.clientID}, {"MessageID", messageID}});
  // Close on a pool thread: the caller may be the bridge's own thread, which Close must not
  // hold up (a will's gate check may block), and Close takes nothing the caller holds.
  boost::asio::post(b->workerPool->executor(), [self = shared_from_this()] { self->Close(); });
}

void client::ProcessPubMessage(const mqtt::PublishPacket& packet) {
  std::shared_ptr<Broker> b = broker.lock();
  if (!b) return;
  if (packet.FixedHeader.Retain) {
    // A refusal for the bounds on retained messages was counted and logged by Retain; the
    // message is still delivered.
    if (auto err = b->topicsMgr->Retain(packet);
        err && !err.is(Errc::retainedMessages) && !err.is(Errc::retainedBytes)) {
      log.Error("保留消息时出错", {logger::Err(err), {"ClientID", info.clientID}});
    }
  }
  if (auto err = b->topicsMgr->MatchSubscribers(packet, subs, qoss)) {
    log.Error("检索订阅者列表时出错", {{"ClientID", info.clientID}});
    return;
  }
  if (b->observers.Active()) b->observers.Notify(packet);
  // The lists are this worker's; move them out so that a delivery which closes a client (and
  // publishes its will) can never reach them.
  SubscriptionList matched = std::move(subs);
  QosList matchedQos = std::move(qoss);
  std::shared_ptr<client> congested;
  deliverMatched(
      b.get(), packet, matched, matchedQos, &congested,
      [](const util::Error& err, client&) { log.Error("处理发布的订阅消息错误", {logger::Err(err)}); }, this);
  if (congested) holdBackFor(*b, std::move(congested));
  matched.clear();
  matchedQos.clear();
  subs = std::move(matched);
  qoss = std::move(matchedQos);
}

bool client::isAwaitingFull() const {
  auto st = awaitingRel.lockShared();
  return st->max != 0 && st->ids.size() >= st->max;
}

util::Error client::registerPublishMsgID(std::uint16_t messageID) {
  auto st = awaitingRel.lock();
  if (st->ids.find(messageID) != st->ids.end())
    return util::Error(Errc::messageIdInUse, "RC_MESSAGE_IDENTIFIER_IN_USE");
  if (st->max != 0 && st->ids.size() >= st->max) {
    log.Error("由于过多的 awaiting_rel,丢弃qos2的数据包", {{"id", messageID}});
    return util::Error(Errc::tooManyAwaitingRel, "DROPPED_QOS2_MESSAGE_FOR_TOO_MANY_AWAITING_REL");
  }
  st->ids.emplace(messageID, nowMillis());
  if (!st->sweepArmed) {
    // A client without a connection any more leaves its entries to its session.
    if (std::shared_ptr<Connection> cn = link.lock()->conn) {
      armAwaitingRelSweep(*this, *st, cn->executor(), kAwaitingRelExpiryMs);
    }
  }
  return {};
}

util::Error client::pubRel(std::uint16_t messageID) {
  auto st = awaitingRel.lock();
  auto it = st->ids.find(messageID);
  if (it == st->ids.end()) {
    log.Error("找不到PUBREL messageID", {{"id", messageID}});
    return util::Error(Errc::messageIdNotFound, "RC_MESSAGE_IDENTIFIER_NOT_FOUND");
  }
  st->ids.erase(it);
  return {};
}

}  // namespace broker
