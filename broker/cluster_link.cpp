#include "broker/cluster_link.h"

#include "broker/broker.h"
#include "broker/delivery.h"
#include "broker/topics.h"

namespace broker {

void DeliverRemote(Broker& b, const mqtt::PublishPacket& packet) {
  DeliveryGather gather;
  b.PublishMessage(packet);
}

std::pair<std::uint8_t, util::Error> TopicsManager::linkSubscribed(const std::shared_ptr<subscription>& sub) {
  if (util::Error err = link->Subscribed(sub->topic)) {
    provider->Unsubscribe(sub);
    return {0x80, err};
  }
  return {sub->qos, {}};
}

}  // namespace broker
