// SUBSCRIBE and UNSUBSCRIBE of one client.
#include "broker/broker.h"
#include "broker/client.h"
#include "broker/counters.h"
#include "broker/delivery.h"
#include "broker/stats.h"
#include "broker/topics.h"
#include "mqtt/packet5.h"
#include "logger/logger.h"

#include <algorithm>
#include <optional>

namespace broker {

namespace {

const logger::Logger& log = logger::Get();

constexpr std::uint8_t kSubackFailure = 0x80;

nlohmann::json packetField(const mqtt::SubscribePacket& p) {
  return {{"MessageID", p.MessageID}, {"Topics", p.Topics}, {"Qoss", p.Qoss}};
}

// The retained messages a SUBSCRIBE's filters select, each with the QoS granted to the filter
// that selected it.
struct retainedSelection {
  std::vector<mqtt::PublishPacket> msgs;
  std::vector<std::uint8_t> qoss;
  std::vector<std::uint32_t> ids;  // the Subscription Identifier of the filter (0: none)
};

// Subscribes one filter of a SUBSCRIBE for c: the gate, the bridge, the record (a "$share/"
// filter by its inner filter), the bound on c's subscriptions, the tree. Returns the SUBACK's
// return code and appends the retained messages the filter selects to sel; none when c was
// closed meanwhile (nothing more is answered).
//
// MQTT 5 (options set): a refusal gives the reason that fits (0x8F filter, 0x87 not authorised,
// 0x97 quota), options carry No Local and Retain As Published into the record, with the
// Subscription Identifier id, and Retain Handling selects the retained messages (0: always, 1:
// for a new subscription only, 2: never).
std::optional<std::uint8_t> subscribeOne(Broker& b, client& c, const std::string& filter, std::uint8_t requested,
                                         retainedSelection& sel, const std::uint8_t* options = nullptr,
                                         std::uint32_t id = 0) {
  auto refuse = [options](mqtt::ReasonCode v5) {
    if (!options) return kSubackFailure;
    stats::reasonCodeSent(static_cast<std::uint8_t>(v5));
    return static_cast<std::uint8_t>(v5);
  };
  const auto maxSubs = static_cast<std::size_t>(b.config->maxSubscriptions);
  // [MQTT-4.7.3-1] a filter is at least one character long; "$share/<group>/" needs a filter
  // after the group too.
  std::optional<SharedFilter> shared;
  if (filter.starts_with("$share/")) shared = ParseSharedFilter(filter);
  if (filter.empty() || (shared && shared->filter.empty())) {
    counters::subscribeRefusedEmpty().Add();
    log.Error("订阅主题为空", {{"topic", filter.substr(0, 256)}, {"ClientID", c.info.clientID}});
    return refuse(mqtt::ReasonCode::TopicFilterInvalid);
  }
  if (!b.CheckTopicAuth("1", c.info.clientID, c.info.username, c.info.remoteIP, filter)) {
    log.Error("订阅主题身份验证失败", {{"topic", filter}, {"ClientID", c.info.clientID}});
    return refuse(mqtt::ReasonCode::NotAuthorized);
  }
  if (b.bridgeMQ) {
    b.PublishBridge(bridge::NewElement(bridge::Subscribe, c.info.clientID, c.info.username, filter));
  }

  auto sub = std::make_shared<subscription>();
  sub->client = c.weak_from_this();
  sub->sess = c.sess;
  sub->qos = requested;
  if (options) {
    sub->options = *options & (kNoLocal | kRetainAsPublished);
    sub->id = id;
  }
  if (filter.starts_with("$share/")) {
    if (!shared) return refuse(mqtt::ReasonCode::TopicFilterInvalid);
    sub->share = true;
    sub->groupName = shared->group;
    sub->topic = shared->filter;
  } else {
    sub->topic = filter;
  }

  bool full = false;
  bool existed = false;
  {
    auto m = c.subMap.lock();
    if (auto it = m->find(filter); it != m->end()) {
      existed = true;
      b.topicsMgr->Unsubscribe(it->second);
      m->erase(it);
    } else {
      // A new filter counts against the bound; the same filter again replaces its subscription.
      full = maxSubs > 0 && m->size() >= maxSubs;
    }
  }
  if (full) {
    counters::subscribeRefusedLimit().Add();
    log.Error("订阅数量超过上限",
              {{"topic", filter.substr(0, 256)}, {"maxSubscriptions", maxSubs}, {"ClientID", c.info.clientID}});
    return refuse(mqtt::ReasonCode::QuotaExceeded);
  }
  auto [granted, err] = b.topicsMgr->Subscribe(sub);
  if (err) {
    if (err.is(Errc::tooManyLevels)) counters::subscribeRefusedLevels().Add();
    log.Error("订阅错误", {logger::Err(err), {"ClientID", c.info.clientID}});
    return refuse(err.is(Errc::tooManyLevels) ? mqtt::ReasonCode::QuotaExceeded : mqtt::ReasonCode::TopicFilterInvalid);
  }
  (*c.subMap.lock())[filter] = sub;
  // A Close that marked the client before the record reached subMap did not see it.
  if (c.closed()) {
    b.topicsMgr->Unsubscribe(sub);
    return std::nullopt;
  }
  // MQTT 5 sends no retained messages for a shared subscription.
  const std::uint8_t handling = !options ? 0 : (shared ? 2 : (*options >> 4) & 0x03);
  if (handling == 0 || (handling == 1 && !existed)) {
    b.topicsMgr->GetRetained(sub->topic, sel.msgs);
    sel.qoss.resize(sel.msgs.size(), granted);
    sel.ids.resize(sel.msgs.size(), id);
  }
  return granted;
}

// Sends the retained messages a SUBSCRIBE selected, after its SUBACK: each at the smaller of its
// stored QoS and the granted QoS, with RETAIN set; at QoS 1 and 2 they are tracked and retried
// like any delivery.
void sendRetained(Broker& b, client& c, const mqtt::SubscribePacket& packet, retainedSelection& sel) {
  for (std::size_t k = 0; k < sel.msgs.size(); ++k) {
    mqtt::PublishPacket m = std::move(sel.msgs[k]);
    m.FixedHeader.Retain = true;
    if (k < sel.ids.size()) m.SubscriptionID = sel.ids[k];
    const std::uint8_t qos = std::min(m.FixedHeader.Qos, sel.qoss[k]);
    if (auto err = deliver(&b, c, std::move(m), qos)) {
      // A drop for a full outbox was counted and logged by deliver.
      if (!err.is(Errc::droppedQueueFull)) {
        log.Error("发布保留消息时出错", {{"err", err.message()}, {"ClientID", c.info.clientID}});
      }
    } else if (log.Enabled(logger::Level::Debug)) {
      log.Debug("处理保留消息 ", {{"packet", packetField(packet)}, {"ClientID", c.info.clientID}});
    }
  }
}

}  // namespace

void client::ProcessSubscribe(const mqtt::SubscribePacket& packet) {
  std::shared_ptr<Broker> b = broker.lock();
  if (!b) return;
  retainedSelection retained;
  mqtt::SubackPacket suback;
  suback.MessageID = packet.MessageID;
  suback.ReturnCodes.reserve(packet.Topics.size());
  const bool v5 = info.protocolVersion == mqtt::v5::kProtocolLevel;
  for (std::size_t i = 0; i < packet.Topics.size(); ++i) {
    const std::uint8_t requested = i < packet.Qoss.size() ? packet.Qoss[i] : kSubackFailure;
    const std::uint8_t* options = v5 && i < packet.Options.size() ? &packet.Options[i] : nullptr;
    // [MQTT-3.8.3-4] No Local on a shared subscription is a protocol error.
    if (options && (*options & kNoLocal) && packet.Topics[i].starts_with("$share/")) {
      log.Error("共享订阅不能设置 No Local", {{"topic", packet.Topics[i].substr(0, 256)}, {"ClientID", info.clientID}});
      closeWith(mqtt::ReasonCode::ProtocolError);
      return;
    }
    std::optional<std::uint8_t> code =
        subscribeOne(*b, *this, packet.Topics[i], requested, retained, options, packet.SubscriptionID);
    if (!code) return;
    suback.ReturnCodes.push_back(*code);
  }
  if (auto err = WritePacket(suback)) {
    log.Error("发送 suback 错误, ", {logger::Err(err), {"ClientID", info.clientID}});
    return;
  }
  sendRetained(*b, *this, packet, retained);
}

void client::ProcessUnSubscribe(const mqtt::UnsubscribePacket& packet) {
  std::shared_ptr<Broker> b = broker.lock();
  if (!b) return;
  mqtt::UnsubackPacket ack;
  ack.MessageID = packet.MessageID;
  const bool v5 = info.protocolVersion == mqtt::v5::kProtocolLevel;
  for (const std::string& filter : packet.Topics) {
    if (b->bridgeMQ) {
      b->PublishBridge(bridge::NewElement(bridge::Unsubscribe, info.clientID, info.username, filter));
    }
    auto m = subMap.lock();
    bool found = false;
    if (auto it = m->find(filter); it != m->end()) {
      b->topicsMgr->Unsubscribe(it->second);
      m->erase(it);
      found = true;
    }
    // MQTT 5 answers each filter: unsubscribed, or there was no such subscription.
    if (v5) {
      ack.ReasonCodes.push_back(
          static_cast<std::uint8_t>(found ? mqtt::ReasonCode::Success : mqtt::ReasonCode::NoSubscriptionExisted));
    }
  }
  if (auto err = WritePacket(ack)) {
    log.Error("发送 unsuback 错误", {logger::Err(err), {"ClientID", info.clientID}});
  }
}

}  // namespace broker
