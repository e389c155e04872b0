/*
 * Connects local publishing and subscribing to the cluster link. Outgoing messages go through the
 * link's Route, while messages from other nodes enter through the retained store or
 * PublishMessage, neither of which calls Route here. Subscriptions are announced to the link,
 * which may refuse them.
 */
#include "broker/cluster_link.h"

#include "broker/broker.h"
#include "broker/client.h"
#include "broker/delivery.h"
#include "broker/errors.h"
#include "broker/topics.h"
#include "broker/work_pool.h"
#include "logger/logger.h"

namespace broker {

std::shared_ptr<AckGate> RouteToCluster(Broker& b, client& c, const mqtt::PublishPacket& packet,
                                        std::function<void()> ack) {
  if (packet.FixedHeader.Qos == 0) {
    b.cluster->Route(packet, {});
    return nullptr;
  }
  auto gate = std::make_shared<AckGate>(std::move(ack));
  // The callback holds client and broker weakly, so a pending message keeps neither alive. On
  // error the gate is left unpassed: with one of its two passes missing, ack never runs.
  b.cluster->Route(
      packet, [gate, cw = c.weak_from_this(), bw = b.weak_from_this(), id = packet.MessageID](const util::Error& err) {
        if (!err) {
          gate->Pass();
          return;
        }
        auto cl = cw.lock();
        auto br = bw.lock();
        // With either gone there is no connection left to close or no pool to close it on.
        if (!cl || !br) return;
        logger::Get().Error("集群未能接收消息，断开连接以便客户端重发",
                            {logger::Err(err), {"ClientID", cl->info.clientID}, {"MessageID", id}});
        // Close on a pool thread: the caller may be the link's own thread, which Close must not hold up.
        boost::asio::post(br->workerPool->executor(), [cl] { cl->Close(); });
      });
  return gate;
}

void RetainRemote(Broker& b, const mqtt::PublishPacket& packet) {
  // A refusal for the bounds is counted and logged by Retain.
  if (auto err = b.topicsMgr->Retain(packet); err && !err.is(Errc::retainedMessages) && !err.is(Errc::retainedBytes)) {
    logger::Get().Error("保留集群消息时出错", {logger::Err(err)});
  }
}

std::vector<std::string> RetainedTopics(Broker& b) {
  std::vector<mqtt::PublishPacket> msgs;
  b.topicsMgr->GetRetained("#", msgs);
  std::vector<std::string> out;
  out.reserve(msgs.size());
  for (const auto& m : msgs) {
    if (PersistedRetained(m.TopicName())) out.emplace_back(m.TopicName());
  }
  return out;
}

void DeliverRemote(Broker& b, const mqtt::PublishPacket& packet) {
  DeliveryGather gather;
  b.PublishMessage(packet);
}

// Expects sub to be in the provider already: a refusal by the link takes it out again and yields
// 0x80, the SUBACK failure code, instead of the granted QoS.
std::pair<std::uint8_t, util::Error> TopicsManager::linkSubscribed(const std::shared_ptr<subscription>& sub) {
  if (util::Error err = link->Subscribed(sub->topic)) {
    provider->Unsubscribe(sub);
    return {0x80, err};
  }
  return {sub->qos, {}};
}

}  // namespace broker
