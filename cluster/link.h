// The link of one broker to the other nodes of its cluster, over NATS with JetStream.
//
// QoS 0 messages travel over core NATS: published on "<stream>.0.<subject of the topic>", and
// each node subscribes (in one queue group per node, so overlapping filters bring one copy)
// only to the subjects of the filters its local clients hold, counted per filter; at most once
// between nodes. The origin node rides in the reply field and the connection does not echo, so
// a message never comes back to the node that routed it.
//
// QoS 1 and 2 messages go into the JetStream stream "<stream>" (subjects "<stream>.1.>"), sent
// asynchronously with a window of publishWindow messages and a message id per message, so a
// message sent again after a lost acknowledgement is kept once. The publisher's acknowledgement
// waits for the stream's, in the order the messages were routed. Every node reads the stream in
// order through a durable consumer named after the node, which keeps its position in JetStream
// itself: a node that restarts resumes where it stopped (messages it was given but had not
// acknowledged come again, counted as duplicates). A node skips its own messages (header
// "Tarq-Node") and delivers the rest to its local subscribers, whose tree decides the match.
//
// Retained messages live in the key-value bucket "<stream>_retained" (one key per topic, see
// KvKey; the value is the QoS byte and the payload; an empty retained payload deletes the key).
// Every node watches the bucket and keeps its local retained store in step with it; at start,
// once the bucket's current keys are read, local retained messages the bucket does not hold are
// removed (the bucket is the truth of the cluster).
#pragma once

#include "broker/cluster_link.h"
#include "config/config.h"
#include "util/error.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include <nats/nats.h>

namespace broker {
class Broker;
}

namespace cluster {

class NatsLink : public broker::ClusterLink, public std::enable_shared_from_this<NatsLink> {
 public:
  // Connects to one of the servers and makes the stream (or finds it), retrying until
  // connectTimeoutMs has passed; the error says what failed last.
  static util::Result<std::shared_ptr<NatsLink>> Open(const config::ClusterConfig& cfg);
  ~NatsLink() override;
  NatsLink(const NatsLink&) = delete;
  NatsLink& operator=(const NatsLink&) = delete;

  // From now on messages of the other nodes go to b's subscribers: starts reading the stream.
  void Start(const std::shared_ptr<broker::Broker>& b);
  // Waits until the stream has acknowledged every message sent to it, at most until deadline
  // (a step of the clean stop, so the acknowledgements waiting for it go out).
  void Flush(std::chrono::steady_clock::time_point deadline);
  // Stops reading, drops every subscription and closes the connection. Done callbacks not yet
  // run are dropped (their publishers get no acknowledgement and send again).
  void Close();

  bool Routable(std::string_view topic, std::size_t payloadBytes) override;
  void Route(const mqtt::PublishPacket& packet, std::function<void(const util::Error&)> done) override;
  util::Error Subscribed(std::string_view filter) override;
  void Unsubscribed(std::string_view filter) override;

  // The subjects of the node's current core subscriptions, sorted (for tests and the status).
  std::vector<std::string> Interest() const;

  explicit NatsLink(const config::ClusterConfig& cfg);  // use Open

 private:
  struct pending {
    std::function<void(const util::Error&)> done;
    bool finished = false;
    util::Error err;
  };
  struct interestEntry {
    int count = 0;
    std::vector<natsSubscription*> subs;
  };

  util::Error connect();
  util::Error ensureStream();
  util::Error ensureBucket();
  void watchRetained();
  void putRetained(std::string_view topic, std::uint8_t qos, std::string_view payload);
  // Sends m to JetStream under a message id; ordered: done runs as for Route, in the order of the
  // calls (otherwise there is none, and m does not wait for or hold up the others).
  void sendLog(natsMsg* m, std::function<void(const util::Error&)> done, bool ordered = true);
  void consume();
  void retryLoop();
  void finish(std::uint64_t seq, util::Error err);
  void deliverCore(natsMsg* m);
  void deliver(const std::string& topic, std::string_view payload, std::uint8_t qos);
  void sendAgainLater(natsMsg* m);
  std::uint64_t seqOf(natsMsg* m) const;

  static void onCoreMsg(natsConnection*, natsSubscription*, natsMsg* m, void* closure);
  static void onPubAck(jsCtx*, natsMsg* m, jsPubAck* pa, jsPubAckErr* pae, void* closure);
  static void onReconnected(natsConnection*, void* closure);
  static void onDisconnected(natsConnection*, void* closure);

  config::ClusterConfig cfg_;
  std::string corePrefix_;   // "<stream>.0"
  std::string logPrefix_;    // "<stream>.1"
  std::string origin_;       // "<stream>.n.<node>": the reply field of this node's core messages
  std::string msgIdPrefix_;  // "<node>-<random>-": message ids of this run
  natsConnection* nc_ = nullptr;
  jsCtx* js_ = nullptr;
  natsSubscription* pull_ = nullptr;
  kvStore* kv_ = nullptr;
  std::string kvSubjectPrefix_;  // "$KV.<stream>_retained."
  std::int64_t maxPayload_ = 0;

  mutable std::mutex brokerMu_;
  std::weak_ptr<broker::Broker> broker_;

  mutable std::mutex interestMu_;
  std::unordered_map<std::string, interestEntry> interest_;

  std::mutex pubMu_;          // fifo_ and its sequence numbers
  std::mutex completeMu_;     // runs done callbacks one batch at a time, in order
  std::deque<pending> fifo_;  // fifo_[0] has sequence number frontSeq_
  std::uint64_t frontSeq_ = 1;
  std::uint64_t nextSeq_ = 1;
  std::atomic<std::uint64_t> unorderedSeq_{1};

  std::mutex retryMu_;
  std::condition_variable retryCv_;
  std::deque<std::pair<std::chrono::steady_clock::time_point, natsMsg*>> retryQ_;
  bool resendPending_ = false;

  std::atomic<bool> stopping_{false};
  std::atomic<bool> publishedAsync_{false};
  std::thread consumer_;
  std::thread watcher_;
  std::thread retrier_;
};

}  // namespace cluster
