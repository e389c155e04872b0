// Outbound delivery: one message to one subscriber.
//
// QoS 0 is written directly. A QoS 1 or 2 delivery goes through the subscriber's outbox
// (broker/outbox.h): it gets a packet identifier of the subscriber's own in the in-flight window,
// or waits in the queue behind it, and is sent again with DUP set by the subscriber's retry timer
// until it is acknowledged, at most three times. The topic and payload stay shared between all
// deliveries of one message; only the small PublishPacket value (header fields, identifier,
// body reference) is copied.
#pragma once

#include "broker/outbox.h"
#include "broker/topics.h"
#include "mqtt/codec.h"
#include "mqtt/packet.h"
#include "util/error.h"

#include <boost/asio/basic_waitable_timer.hpp>
#include <boost/asio/io_context.hpp>

#include <chrono>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>
#include <unordered_map>
#include <utility>

namespace net {
class Connection;
}  // namespace net

namespace broker {

class Broker;
class client;

// Delivers packet to sub's client at the packet's QoS (the caller has lowered it already).
void StartPublish(const std::shared_ptr<subscription>& sub, const mqtt::PublishPacket& packet);

// Delivers packet to c at qos (not above the packet's own). The packet's retain flag is kept
// (set for a retained message sent after a SUBACK); DUP is cleared, this being the first
// sending ([MQTT-3.3.1-3]; the retry sets it). A QoS 1 or 2 delivery goes through c's outbox:
// it is written at once while the in-flight window has room, otherwise queued (no error) or,
// over the outbox's bounds, dropped (Errc::droppedQueueFull, counted and logged here). Returns
// the write error; a delivery in flight stays there and is retried after a failed write. b may
// be null (default limits). congested, when given and still empty, receives c when the delivery
// found c's outbox congested (Outbox::congested): the publisher is to be held back.
util::Error deliver(Broker* b, client& c, mqtt::PublishPacket packet, std::uint8_t qos,
                    std::shared_ptr<client>* congested = nullptr);

// The outbox bounds of the broker's settings (the defaults when b is null).
OutboxLimits outboxLimits(const Broker* b);
// The same for c's window: an MQTT 5 client's Receive Maximum may lower maxInflight.
OutboxLimits outboxLimits(const Broker* b, const client& c);

// With c's outbox locked (box): fills the places freed in its window from its queue and writes
// what moved up. Returns the first write error.
util::Error writePromoted(Broker* b, client& c, Outbox& box);
// For a session resumed by c: sends the window again in order (a PUBLISH with DUP, or a PUBREL),
// then moves the queue on into free places. The caller holds c.inflight.
util::Error writeResumed(Broker* b, client& c, Outbox& box);

// Gathers the QoS 0 deliveries made on this thread while it lives (the packets of one read,
// routed in one pass) into one write per subscriber, queued on the subscriber's connection when
// it ends (the first delivery to each subscriber is written at once, as without a scope). Each message's PUBLISH header is made once for all its MQTT 3.1.1 deliveries; an MQTT 5 subscriber's PUBLISH is encoded for it (the interval left of the message's expiry). A packet written
// to a subscriber in the meantime by any other path (client::queueWrite) first sends what was
// gathered for it, so the subscriber receives everything in the order it was routed. The QoS 0
// queue bound (maxClientQueueBytes) applies to each gathered write as a whole: a write that
// finds the connection over the bound drops every message in it, counted one by one. Only the
// first scope on a thread gathers; scopes opened inside it add to it.
class DeliveryGather {
 public:
  DeliveryGather();
  ~DeliveryGather();  // queues what was gathered
  DeliveryGather(const DeliveryGather&) = delete;
  DeliveryGather& operator=(const DeliveryGather&) = delete;

  // The scope gathering on this thread, if any.
  static DeliveryGather* current();
  // Gathers the QoS 0 PUBLISH p (made by qos0Packet) for c; false when it is to be written
  // directly (a large payload, too many subscribers in this scope, a closed client, the first
  // delivery to a subscriber in this scope).
  bool add(client& c, const mqtt::PublishPacket& p);
  // Queues what was gathered for c (nothing when there is none).
  void flush(const client& c);

 private:
  struct entry {
    std::shared_ptr<client> c;
    std::shared_ptr<net::Connection> conn;  // none: c's deliveries are written directly
    std::string bytes;                      // the packets, each in its WebSocket frame when framed
    std::size_t packets = 0;
    std::size_t size = 0;         // bytes of the packets, without frame headers
    bool checked = false;         // whether conn was looked for
    bool framed = false;          // WebSocket: each packet is framed on its own
    std::uint32_t maxPacket = 0;  // MQTT 5: the client's Maximum Packet Size (0: none)
  };
  entry* find(const client& c);
  // add for an MQTT 5 client: its PUBLISH carries the message's properties.
  bool add5(entry& e, const mqtt::PublishPacket& p);
  static void send(entry& e);

  bool active_ = false;
  std::int64_t now_ = 0;  // the clock for MQTT 5 expiry intervals, read once per scope
  std::size_t last_ = 0;  // the entry found last
  std::vector<entry> entries_;
  // The header of the last message added, for its body and retain flag.
  std::shared_ptr<const mqtt::PublishBody> hdrBody_;
  bool hdrRetain_ = false;
  mqtt::PublishHeader hdr_{};
};

// The error deliver returns for a QoS 1 or 2 delivery dropped for a full outbox.
inline constexpr const char* kDroppedQueueFull = "客户端消息队列已满，丢弃消息";

// Delivers packet to every matched subscription (shared groups: one member each), at the
// smaller of the packet's and the subscription's QoS, with RETAIN and DUP 0 whatever the
// publisher set: the subscriptions were there before the message ([MQTT-3.3.1-9]), and this is
// its first sending ([MQTT-3.3.1-3]). onErr is called with the error of each failed write.
// congested (may be null) receives the first subscriber whose outbox the delivery found
// congested (see deliver).
// publisher (may be null) is the client that published it: an MQTT 5 subscription of its own
// with No Local is passed over. An MQTT 5 subscription with Retain As Published keeps the
// publisher's RETAIN, and one with a Subscription Identifier is sent it.
template <class OnErr>
void deliverMatched(Broker* b, const mqtt::PublishPacket& packet, const SubscriptionList& subs, const QosList& qoss,
                    std::shared_ptr<client>* congested, OnErr&& onErr, const client* publisher = nullptr);
// The same, for a message whose publisher is not to be held back.
template <class OnErr>
void deliverMatched(Broker* b, const mqtt::PublishPacket& packet, const SubscriptionList& subs, const QosList& qoss,
                    OnErr&& onErr) {
  deliverMatched(b, packet, subs, qoss, static_cast<std::shared_ptr<client>*>(nullptr), std::forward<OnErr>(onErr));
}

// Removes the awaiting-release entries accepted at least expiryMs before nowMs (times in
// milliseconds) and returns the acceptance time of the oldest entry left (INT64_MAX when none).
// An identifier released and entered again carries its new time, so it stays.
std::int64_t expireAwaitingRel(std::unordered_map<std::uint16_t, std::int64_t>& awaitingRel, std::int64_t nowMs,
                               std::int64_t expiryMs);

// The timers of routing (outbound retries and the awaiting-release sweeps, on the I/O thread of
// the client's connection; the session expiry sweep, on the broker's timer thread).
using routingTimer =
    boost::asio::basic_waitable_timer<std::chrono::steady_clock, boost::asio::wait_traits<std::chrono::steady_clock>,
                                      boost::asio::io_context::executor_type>;

// Wall-clock time since the Unix epoch.
std::int64_t nowSeconds();
std::int64_t nowMillis();

}  // namespace broker

#include "broker/client.h"
#include "broker/session.h"

namespace broker {

// The packet at QoS 0: no identifier, no DUP ([MQTT-3.3.1-2]), the retain flag kept. Topic and
// payload stay shared.
mqtt::ControlPacket qos0Packet(const mqtt::PublishPacket& packet);

// Writes a packet made by qos0Packet to c.
util::Error deliverQos0(Broker* b, client& c, const mqtt::ControlPacket& qos0);

template <class OnErr>
void deliverMatched(Broker* b, const mqtt::PublishPacket& packet, const SubscriptionList& subs, const QosList& qoss,
                    std::shared_ptr<client>* congested, OnErr&& onErr, const client* publisher) {
  const mqtt::PublishPacket* live = &packet;
  std::optional<mqtt::PublishPacket> cleared;
  if (packet.FixedHeader.Retain || packet.FixedHeader.Dup) {
    cleared.emplace(packet);  // the retained store keeps the publisher's record as it came
    cleared->FixedHeader.Retain = false;
    cleared->FixedHeader.Dup = false;
    live = &*cleared;
  }
  // QoS 0 deliveries differ in nothing, so they share one packet value built on first need.
  std::optional<mqtt::ControlPacket> q0;
  DeliveryGather* gather = DeliveryGather::current();
  for (std::size_t i = 0; i < subs.size(); ++i) {
    const subscription& sub = *subs[i];
    // MQTT 5 options: a copy of the packet for this subscription alone.
    std::optional<mqtt::PublishPacket> own;
    if (sub.options != 0 || sub.id != 0) {
      if ((sub.options & kNoLocal) && publisher && sub.client.lock().get() == publisher) continue;
      own.emplace(*live);
      own->SubscriptionID = sub.id;
      if (sub.options & kRetainAsPublished) own->FixedHeader.Retain = packet.FixedHeader.Retain;
    }
    const mqtt::PublishPacket& out = own ? *own : *live;
    if (auto s = sub.sess.lock()) {
      if ((sub.options & kNoLocal) && publisher && publisher->sess.get() == s.get()) continue;
      deliverToSession(b, *s, out, qoss[i], congested);
      continue;
    }
    std::shared_ptr<client> c = sub.client.lock();
    if (!c) continue;
    util::Error err;
    if (own) {
      err = deliver(b, *c, out, qoss[i], congested);
    } else if (qoss[i] == 0) {
      if (!q0) q0.emplace(qos0Packet(*live));
      if (gather && gather->add(*c, std::get<mqtt::PublishPacket>(*q0))) continue;
      err = deliverQos0(b, *c, *q0);
    } else {
      err = deliver(b, *c, *live, qoss[i], congested);
    }
    // Drops for a full send queue or outbox are counted and logged where they happen.
    if (err && !err.is(Errc::droppedQos0) && !err.is(Errc::droppedQueueFull)) onErr(err, *c);
  }
}

}  // namespace broker
