// The broker's side of a cluster of brokers. The broker holds one ClusterLink (none without the
// "cluster" setting: then each hook below is one null test) and tells it what crosses to the
// other nodes; the link (cluster/) delivers what comes from them through DeliverRemote. The
// broker knows nothing of how the nodes talk.
#pragma once

#include "mqtt/packet.h"
#include "util/error.h"

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace broker {

class Broker;
class client;

class ClusterLink {
 public:
  virtual ~ClusterLink() = default;

  // Whether a message on topic with this payload can cross to the other nodes. A name or payload
  // the link cannot carry is refused like a topic above the level bound: the caller closes the
  // publisher's connection. The refusal is counted and logged by the link.
  virtual bool Routable(std::string_view topic, std::size_t payloadBytes) = 0;

  // An accepted PUBLISH of a local client, delivered locally by the caller. With RETAIN set it
  // also becomes (an empty payload: stops being) the cluster's retained message of its topic,
  // whatever the local bounds did with it. QoS 0: sent on,
  // at most once; done is not kept. QoS 1 and 2: done runs once the other nodes are sure to
  // get the message (empty error), or with the reason the link gave up on it; the calls complete
  // in the order they were made, on any thread. done may be empty.
  virtual void Route(const mqtt::PublishPacket& packet, std::function<void(const util::Error&)> done) = 0;

  // A subscription to filter entered the local tree, or left it. The link counts them per
  // filter; the first one makes the node receive what matches, before Subscribed returns. An
  // error refuses the subscription (its filter cannot cross), and no Unsubscribed follows.
  virtual util::Error Subscribed(std::string_view filter) = 0;
  virtual void Unsubscribed(std::string_view filter) = 0;
};

// Under a cluster the acknowledgement of an accepted QoS 1 or 2 PUBLISH waits for two steps: the
// bridge (or the publish itself, without one) and the cluster link. The last step to pass sends
// it. A step that fails never passes: the connection is closed and the device sends again.
class AckGate {
 public:
  explicit AckGate(std::function<void()> ack) : ack_(std::move(ack)) {}
  void Pass() {
    if (left_.fetch_sub(1, std::memory_order_acq_rel) == 1) ack_();
  }

 private:
  std::function<void()> ack_;
  std::atomic<int> left_{2};
};

// Sends an accepted PUBLISH of c to the other nodes. QoS 0: nothing to wait for (none). QoS 1
// and 2: the gate that ack waits on; the link passes it once the message is safe, or closes c
// when it gives up on the message.
std::shared_ptr<AckGate> RouteToCluster(Broker& b, client& c, const mqtt::PublishPacket& packet,
                                        std::function<void()> ack);

// Stores (or, with an empty payload, removes) a retained message that the cluster holds, in the
// local retained store (and state file) only. Any thread.
void RetainRemote(Broker& b, const mqtt::PublishPacket& packet);
// The names of the local retained messages, but the broker's own "$SYS/" statistics.
std::vector<std::string> RetainedTopics(Broker& b);

// Delivers a message that another node routed to the local subscribers (and the live streams)
// as a local PUBLISH is delivered, without routing it out again and without acknowledging
// anyone. Any thread.
void DeliverRemote(Broker& b, const mqtt::PublishPacket& packet);

}  // namespace broker
