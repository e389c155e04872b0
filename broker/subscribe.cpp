// SUBSCRIBE and UNSUBSCRIBE of one client.
#include "broker/broker.h"
#include "broker/client.h"
#include "broker/counters.h"
#include "broker/delivery.h"
#include "broker/topics.h"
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

}  // namespace

void client::ProcessSubscribe(const mqtt::SubscribePacket& packet) {
  std::shared_ptr<Broker> b = broker.lock();
  if (!b) return;
  // The retained messages the filters select, and the QoS granted to the filter that selected
  // each.
  std::vector<mqtt::PublishPacket> msgs;
  std::vector<std::uint8_t> rmsgQos;
  const auto maxSubs = static_cast<std::size_t>(b->config->maxSubscriptions);
  mqtt::SubackPacket suback;
  suback.MessageID = packet.MessageID;
  suback.ReturnCodes.reserve(packet.Topics.size());

  for (std::size_t i = 0; i < packet.Topics.size(); ++i) {
    const std::string& filter = packet.Topics[i];
    const std::uint8_t requested = i < packet.Qoss.size() ? packet.Qoss[i] : kSubackFailure;
    if (!b->CheckTopicAuth("1", info.clientID, info.username, info.remoteIP, filter)) {
      log.Error("订阅主题身份验证失败", {{"topic", filter}, {"ClientID", info.clientID}});
      suback.ReturnCodes.push_back(kSubackFailure);
      continue;
    }
    if (b->bridgeMQ) {
      b->PublishBridge(bridge::NewElement(bridge::Subscribe, info.clientID, info.username, filter));
    }

    auto sub = std::make_shared<subscription>();
    sub->client = weak_from_this();
    sub->sess = sess;
    sub->qos = requested;
    if (filter.starts_with("$share/")) {
      std::optional<SharedFilter> shared = ParseSharedFilter(filter);
      if (!shared) {
        suback.ReturnCodes.push_back(kSubackFailure);
        continue;
      }
      sub->share = true;
      sub->groupName = shared->group;
      sub->topic = shared->filter;
    } else {
      sub->topic = filter;
    }

    bool full = false;
    {
      auto m = subMap.lock();
      if (auto it = m->find(filter); it != m->end()) {
        b->topicsMgr->Unsubscribe(it->second);
        m->erase(it);
      } else {
        // A new filter counts against the bound; the same filter again replaces its subscription.
        full = maxSubs > 0 && m->size() >= maxSubs;
      }
    }
    if (full) {
      counters::subscribeRefusedLimit().Add();
      log.Error("订阅数量超过上限",
                {{"topic", filter.substr(0, 256)}, {"maxSubscriptions", maxSubs}, {"ClientID", info.clientID}});
      suback.ReturnCodes.push_back(kSubackFailure);
      continue;
    }
    auto [granted, err] = b->topicsMgr->Subscribe(sub);
    if (err) {
      if (err.is(Errc::tooManyLevels)) counters::subscribeRefusedLevels().Add();
      log.Error("订阅错误", {logger::Err(err), {"ClientID", info.clientID}});
      suback.ReturnCodes.push_back(kSubackFailure);
      continue;
    }
    (*subMap.lock())[filter] = sub;
    // A Close that marked the client before the record reached subMap did not see it.
    if (closed()) {
      b->topicsMgr->Unsubscribe(sub);
      return;
    }
    suback.ReturnCodes.push_back(granted);
    b->topicsMgr->GetRetained(sub->topic, msgs);
    rmsgQos.resize(msgs.size(), granted);
  }

  if (auto err = WritePacket(suback)) {
    log.Error("发送 suback 错误, ", {logger::Err(err), {"ClientID", info.clientID}});
    return;
  }
  // Retained messages go out at the smaller of their stored QoS and the granted QoS, with RETAIN
  // set; at QoS 1 and 2 they are tracked and retried like any delivery.
  for (std::size_t k = 0; k < msgs.size(); ++k) {
    mqtt::PublishPacket m = msgs[k];
    m.FixedHeader.Retain = true;
    const std::uint8_t qos = std::min(m.FixedHeader.Qos, rmsgQos[k]);
    if (auto err = deliver(b.get(), *this, std::move(m), qos)) {
      // A drop for a full outbox was counted and logged by deliver.
      if (!err.is(Errc::droppedQueueFull)) {
        log.Error("发布保留消息时出错", {{"err", err.message()}, {"ClientID", info.clientID}});
      }
    } else if (log.Enabled(logger::Level::Debug)) {
      log.Debug("处理保留消息 ", {{"packet", packetField(packet)}, {"ClientID", info.clientID}});
    }
  }
}

void client::ProcessUnSubscribe(const mqtt::UnsubscribePacket& packet) {
  std::shared_ptr<Broker> b = broker.lock();
  if (!b) return;
  for (const std::string& filter : packet.Topics) {
    if (b->bridgeMQ) {
      b->PublishBridge(bridge::NewElement(bridge::Unsubscribe, info.clientID, info.username, filter));
    }
    auto m = subMap.lock();
    if (auto it = m->find(filter); it != m->end()) {
      b->topicsMgr->Unsubscribe(it->second);
      m->erase(it);
    }
  }
  mqtt::UnsubackPacket ack;
  ack.MessageID = packet.MessageID;
  if (auto err = WritePacket(ack)) {
    log.Error("发送 unsuback 错误", {logger::Err(err), {"ClientID", info.clientID}});
  }
}

}  // namespace broker
