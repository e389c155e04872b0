// Outbound delivery with the in-flight map and the per-client retry timer, and the broker's own
// publishing path.
#include "broker/delivery.h"

#include "broker/broker.h"
#include "broker/client.h"
#include "broker/counters.h"
#include "broker/stats.h"
#include "broker/topics.h"
#include "logger/logger.h"
#include "net/connection.h"
#include "net/ws_frames.h"
#include "mqtt/adapt5.h"
#include "mqtt/packet5.h"

#include <boost/asio/executor_work_guard.hpp>

#include <algorithm>
#include <chrono>
#include <exception>
#include <thread>
#include <utility>
#include <vector>

namespace broker {

namespace {

const logger::Logger& log = logger::Get();

// Re-sends of one in-flight element before it is given up.
constexpr std::uint8_t kMaxResends = 3;

std::int64_t retryIntervalOf(const client& c) {
  if (auto b = c.broker.lock(); b && b->config && b->config->retryInterval > 0) return b->config->retryInterval;
  return 20;
}

// The drop of a QoS 1 or 2 delivery for a full outbox: counted and logged (sampled).
void logDropped(const client& c, std::uint8_t qos, std::size_t inflight, std::size_t queued) {
  counters::droppedQueueFull().Add();
  log.Warn(kDroppedQueueFull,
           {{"ClientID", c.info.clientID}, {"qos", qos}, {"inflight", inflight}, {"queued", queued}});
}

// Writes e's packet (a PUBLISH, or a PUBREL for an element awaiting PUBCOMP) and records its
// write mark. The caller holds c.inflight.
util::Error writeElem(client& c, inflightElem& e) {
  std::uint64_t mark = 0;
  util::Error err;
  if (e.status == InflightPublish) {
    err = c.queueWrite(e.packet, &mark);
  } else {
    mqtt::PubrelPacket rel;
    rel.MessageID = e.packet.MessageID;
    err = c.queueWrite(rel, &mark);
  }
  if (!err) e.mark = mark;
  return err;
}

}  // namespace

OutboxLimits outboxLimits(const Broker* b) {
  OutboxLimits l;
  if (b && b->config) {
    const config::Config& c = *b->config;
    l.maxInflight = static_cast<std::size_t>(std::clamp(c.maxInflightMessages, 1, 65535));
    l.maxQueued = static_cast<std::size_t>(std::max(0, c.maxQueuedMessages));
    l.maxBytes = c.maxQueuedBytes;
  }
  return l;
}

OutboxLimits outboxLimits(const Broker* b, const client& c) {
  OutboxLimits l = outboxLimits(b);
  // An MQTT 5 client's Receive Maximum bounds its window too.
  if (c.info.receiveMax != 0) l.maxInflight = std::min<std::size_t>(l.maxInflight, c.info.receiveMax);
  return l;
}

static bool unsent(const util::Error& err) { return err.is(Errc::expired) || err.is(Errc::tooLargeForClient); }

static void countUnsent(const client& c, const util::Error& err) {
  if (err.is(Errc::expired)) {
    counters::droppedExpired().Add();
    log.Info("消息已过期，不再投递", {{"ClientID", c.info.clientID}});
  } else {
    counters::droppedTooLargeForClient().Add();
    log.Warn("数据包超过客户端的最大报文长度，丢弃", {{"ClientID", c.info.clientID}});
  }
}

util::Error writePromoted(Broker* b, client& c, Outbox& box) {
  const std::int64_t now = nowSeconds();
  const OutboxLimits limits = outboxLimits(b, c);
  util::Error first;
  // A session's queue may hold QoS 0 messages (queueQos0): each goes out in its turn as it is.
  for (;;) {
    std::vector<inflightElem*> promoted;
    box.promote(now, limits, promoted);
    // An expired message, or one too large for the client, counts as delivered: its place is
    // free again at once.
    std::vector<std::uint16_t> done;
    for (inflightElem* e : promoted) {
      util::Error err = writeElem(c, *e);
      if (!err) stats::sent(e->packet.FixedHeader.Qos);
      if (unsent(err)) {
        countUnsent(c, err);
        done.push_back(e->packet.MessageID);
        continue;
      }
      if (err && !first) first = std::move(err);
    }
    for (std::uint16_t id : done) box.complete(id);
    if (!done.empty()) continue;
    mqtt::PublishPacket plain;
    if (!box.popQos0(plain)) break;
    util::Error err = c.queueWrite(qos0Packet(plain));
    if (!err) stats::sent(0);
    if (unsent(err)) countUnsent(c, err);
    else if (err && !first) first = std::move(err);
  }
  return first;
}

util::Error writeResumed(Broker* b, client& c, Outbox& box) {
  std::vector<inflightElem*> window;
  box.resume(window);
  const std::int64_t now = nowSeconds();
  util::Error first;
  for (inflightElem* e : window) {
    std::uint64_t mark = 0;
    util::Error err;
    if (e->status == InflightPublish) {
      mqtt::PublishPacket again = e->packet;
      again.FixedHeader.Dup = true;  // [MQTT-3.3.1-1] a re-delivery carries DUP
      err = c.queueWrite(again, &mark);
      if (!err) stats::sent(again.FixedHeader.Qos);
    } else {
      mqtt::PubrelPacket rel;
      rel.MessageID = e->packet.MessageID;
      err = c.queueWrite(rel, &mark);
    }
    if (unsent(err)) {
      countUnsent(c, err);
      box.complete(e->packet.MessageID);
      continue;
    }
    if (err) {
      if (!first) first = std::move(err);
      continue;
    }
    Outbox::resent(*e, now, mark);
  }
  util::Error err = writePromoted(b, c, box);
  if (err && !first) first = std::move(err);
  return first;
}

std::int64_t nowSeconds() {
  using namespace std::chrono;
  return duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
}

std::int64_t nowMillis() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

mqtt::ControlPacket qos0Packet(const mqtt::PublishPacket& packet) {
  mqtt::ControlPacket out(std::in_place_type<mqtt::PublishPacket>, packet);
  auto& p = std::get<mqtt::PublishPacket>(out);
  p.FixedHeader.Qos = 0;
  p.FixedHeader.Dup = false;
  p.MessageID = 0;
  return out;
}

util::Error deliverQos0(Broker*, client& c, const mqtt::ControlPacket& qos0) {
  util::Error err = c.WritePacket(qos0);
  if (!err) stats::sent(0);
  if (unsent(err)) {
    countUnsent(c, err);
    return {};
  }
  return err;
}

util::Error deliver(Broker* b, client& c, mqtt::PublishPacket packet, std::uint8_t qos,
                    std::shared_ptr<client>* congested) {
  if (qos == 0) return deliverQos0(b, c, qos0Packet(packet));
  packet.FixedHeader.Qos = qos;
  packet.FixedHeader.Dup = false;
  if (qos > 2) {
    log.Error("使用了未知的QoS发布", {{"ClientID", c.info.clientID}});
    return {};
  }
  Outbox::Offer offered = Outbox::Offer::Dropped;
  std::size_t inflight = 0, queued = 0;
  util::Error err;
  {
    // The write is queued under the lock: deliveries leave in the order they took their places.
    auto box = c.inflight.lock();
    inflightElem* e = nullptr;
    const OutboxLimits limits = outboxLimits(b, c);
    offered = box->offer(std::move(packet), nowSeconds(), limits, &e);
    if (offered == Outbox::Offer::Send) err = writeElem(c, *e);
    if (unsent(err)) {
      countUnsent(c, err);
      box->complete(e->packet.MessageID);
      err = writePromoted(b, c, *box);
    } else if (congested && !*congested && box->congested(limits)) *congested = c.shared_from_this();
    inflight = box->inflight();
    queued = box->queued();
  }
  switch (offered) {
    case Outbox::Offer::Queued: return {};  // written once an acknowledgement frees a place
    case Outbox::Offer::Dropped:
      logDropped(c, qos, inflight, queued);
      return util::Error(Errc::droppedQueueFull, kDroppedQueueFull);
    case Outbox::Offer::Send: break;
  }
  // A lost connection leaves the element in place (a later session may send it again).
  if (err.is(Errc::connectionLost)) c.Close();
  if (!err) stats::sent(qos);
  c.ensureRetryTimer();
  return err;
}

namespace {
thread_local DeliveryGather* tGather = nullptr;
// Subscribers one scope gathers for; the deliveries to any further ones are written directly.
constexpr std::size_t kGatherClients = 16;
// A gathered write is queued once it reaches this size, and the gathering goes on in a new one.
constexpr std::size_t kGatherBytes = 64 * 1024;
// The room a gathered write starts with.
constexpr std::size_t kGatherFirst = 4096;
// Larger topics and payloads are written from their shared body, not copied.
constexpr std::size_t kGatherBodyBelow = 512;
}  // namespace

DeliveryGather::DeliveryGather() {
  if (tGather) return;
  tGather = this;
  active_ = true;
}

DeliveryGather::~DeliveryGather() {
  if (!active_) return;
  tGather = nullptr;  // what the writes below set off is written directly
  for (entry& e : entries_) send(e);
}

DeliveryGather* DeliveryGather::current() { return tGather; }

DeliveryGather::entry* DeliveryGather::find(const client& c) {
  if (last_ < entries_.size() && entries_[last_].c.get() == &c) return &entries_[last_];
  for (std::size_t i = 0; i < entries_.size(); ++i) {
    if (entries_[i].c.get() == &c) {
      last_ = i;
      return &entries_[i];
    }
  }
  return nullptr;
}

bool DeliveryGather::add(client& c, const mqtt::PublishPacket& p) {
  if (!p.Body || p.Body->TopicName.size() + p.Body->Payload.size() > kGatherBodyBelow) {
    flush(c);
    return false;
  }
  entry* e = find(c);
  if (!e) {
    // The first delivery to a subscriber is written directly: gathering pays only from the
    // second on.
    if (entries_.size() < kGatherClients) {
      entries_.push_back(entry{c.shared_from_this(), nullptr, {}, 0, 0, false, false});
      last_ = entries_.size() - 1;
    }
    return false;
  }
  if (!e->conn) {
    if (e->checked) return false;
    e->checked = true;
    std::shared_ptr<net::Connection> conn;
    {
      auto l = c.link.lock();
      conn = l->conn;
      if (l->extra) e->maxPacket = l->extra->terms.maxPacketSize;
    }
    // None: the direct write reports the lost connection.
    if (!conn) return false;
    e->framed = conn->framed();
    e->conn = std::move(conn);
  }
  if (c.info.protocolVersion == mqtt::v5::kProtocolLevel) return add5(*e, p);
  if (hdrBody_ != p.Body || hdrRetain_ != p.FixedHeader.Retain) {
    auto made = mqtt::MakePublishHeader(*p.Body, 0, false, p.FixedHeader.Retain, 0);
    if (!made) {
      hdrBody_.reset();
      flush(c);
      return false;  // the direct write reports it
    }
    hdr_ = *made;
    hdrBody_ = p.Body;
    hdrRetain_ = p.FixedHeader.Retain;
  }
  const std::size_t before = e->bytes.size();
  try {
    if (e->bytes.capacity() < kGatherFirst) e->bytes.reserve(kGatherFirst);
    const std::size_t n = hdr_.headLen + p.Body->TopicName.size() + p.Body->Payload.size();
    if (e->framed) {
      // Each packet is one WebSocket frame of its own, as when written directly.
      std::uint8_t frame[net::kWsMaxHeader];
      e->bytes.append(reinterpret_cast<const char*>(frame), net::WsBinaryHeader(n, frame));
    }
    e->bytes.append(reinterpret_cast<const char*>(hdr_.head), hdr_.headLen);
    e->bytes.append(p.Body->TopicName);
    e->bytes.append(p.Body->Payload);
    e->size += n;
  } catch (const std::exception&) {
    e->bytes.resize(before);  // no half packet; the direct write reports the fault
    send(*e);
    return false;
  }
  ++e->packets;
  if (e->bytes.size() >= kGatherBytes) send(*e);
  return true;
}

bool DeliveryGather::add5(entry& e, const mqtt::PublishPacket& p) {
  // An MQTT 5 PUBLISH with the interval left of its expiry: encoded for each subscriber. One
  // expired or too large for the client goes the direct way, which counts it.
  if (now_ == 0) now_ = nowSeconds();
  if (!mqtt::v5::Alive(*p.Body, now_)) return false;
  mqtt::v5::Delivery d;
  d.retain = p.FixedHeader.Retain;
  d.subscriptionID = p.SubscriptionID;
  const std::size_t n = mqtt::v5::PublishSize(*p.Body, d, now_);
  if (n == 0 || (e.maxPacket != 0 && n > e.maxPacket)) return false;
  const std::size_t before = e.bytes.size();
  try {
    if (e.bytes.capacity() < kGatherFirst) e.bytes.reserve(kGatherFirst);
    if (e.framed) {
      std::uint8_t frame[net::kWsMaxHeader];
      e.bytes.append(reinterpret_cast<const char*>(frame), net::WsBinaryHeader(n, frame));
    }
    if (!mqtt::v5::EncodePublish(*p.Body, d, now_, e.bytes)) {
      e.bytes.resize(before);
      return false;
    }
    e.size += n;
  } catch (const std::exception&) {
    e.bytes.resize(before);
    send(e);
    return false;
  }
  ++e.packets;
  if (e.bytes.size() >= kGatherBytes) send(e);
  return true;
}

void DeliveryGather::flush(const client& c) {
  if (entries_.empty()) return;
  if (entry* e = find(c)) send(*e);
}

void DeliveryGather::send(entry& e) {
  if (e.packets == 0) return;
  const std::size_t packets = e.packets, size = e.size;
  e.packets = 0;
  e.size = 0;
  std::string bytes;
  bytes.swap(e.bytes);
  switch (e.conn->SendGathered(std::move(bytes), size, true)) {
    case net::Connection::SendResult::Queued: stats::counters().sent[0]->Add(packets); return;
    case net::Connection::SendResult::Dropped:
      counters::droppedQos0().Add(packets);
      log.Warn(kDroppedQos0, {{"ClientID", e.c->info.clientID}, {"count", packets}});
      return;
    case net::Connection::SendResult::Closed:
      // The connection is closing; its read loop closes the client.
      return;
  }
}

void StartPublish(const std::shared_ptr<subscription>& sub, const mqtt::PublishPacket& packet) {
  if (!sub) return;
  std::shared_ptr<client> c = sub->client.lock();
  if (!c) return;
  std::shared_ptr<Broker> b = c->broker.lock();
  if (auto err = deliver(b.get(), *c, packet, packet.FixedHeader.Qos); err && !err.is(Errc::droppedQos0)) {
    log.Error("处理发布的订阅消息错误", {logger::Err(err)});
  }
}

void client::ensureRetryTimer(std::int64_t interval) {
  if (retryArmed.exchange(true, std::memory_order_acq_rel)) return;
  // The timer runs on the connection's I/O thread; a client without one has nothing to retry.
  std::shared_ptr<Connection> conn = link.lock()->conn;
  if (!conn) {
    resetRetryTimer();
    return;
  }
  if (interval <= 0) interval = retryIntervalOf(*this);
  auto timer = std::make_shared<routingTimer>(conn->executor(), std::chrono::seconds(interval));
  timer->async_wait([timer, self = weak_from_this()](const boost::system::error_code& ec) {
    if (ec) return;
    if (auto c = self.lock()) c->retryDelivery();
  });
}

void client::resetRetryTimer() { retryArmed.store(false, std::memory_order_release); }

void client::retryDelivery() {
  resetRetryTimer();
  std::shared_ptr<Connection> conn = link.lock()->conn;
  if (!conn) return;  // closed: no timer is armed again
  std::shared_ptr<Broker> b = broker.lock();
  const std::int64_t interval = retryIntervalOf(*this);
  const std::int64_t now = nowSeconds();
  std::int64_t wait = 0;  // the shortest time until a younger element is due
  std::size_t expired = 0;
  std::size_t freed = 0;  // expired messages, or too large for the client: not sent again
  util::Error err;
  HeldBack publishers;
  {
    auto box = inflight.lock();
    if (box->empty()) return;
    std::vector<inflightElem*> due;
    wait = box->due(
        now, interval, kMaxResends, [&conn](std::uint64_t mark) { return conn->Written(mark); }, due, expired);
    for (inflightElem* e : due) {
      std::uint64_t mark = 0;
      if (e->status == InflightPublish) {
        mqtt::PublishPacket again = e->packet;
        again.FixedHeader.Dup = true;  // [MQTT-3.3.1-1] a re-delivery carries DUP
        err = queueWrite(again, &mark);
        if (!err) stats::sent(again.FixedHeader.Qos);
      } else {
        mqtt::PubrelPacket rel;
        rel.MessageID = e->packet.MessageID;
        err = queueWrite(rel, &mark);
      }
      if (unsent(err)) {
        // Expired while in flight: never sent again, its place is free.
        countUnsent(*this, err);
        box->complete(e->packet.MessageID);
        ++freed;
        err = {};
        continue;
      }
      if (err) break;
      Outbox::resent(*e, now, mark);
    }
    // Places given up are filled from the queue.
    if (!err && (expired > 0 || freed > 0)) {
      err = writePromoted(b.get(), *this, *box);
      publishers = takeHeldBackIfDrained(*box, outboxLimits(b.get()));
    }
  }
  if (!publishers.empty()) wakeHeldBack(std::move(publishers));
  if (expired > 0) {
    counters::droppedInflightExpired().Add(expired);
    log.Warn("QoS 1/2 消息重发次数已用完，放弃投递", {{"ClientID", info.clientID}, {"count", expired}});
  }
  if (err.is(Errc::connectionLost)) {
    Close();
    return;
  }
  if (wait > 0) ensureRetryTimer(wait);
  ensureRetryTimer();
}

void Broker::PublishMessage(const mqtt::PublishPacket& packet) {
  if (observers.Active()) observers.Notify(packet);
  // Fresh lists: a write that finds a connection gone closes that client, whose will comes back
  // here on the same task.
  SubscriptionList subs;
  QosList qoss;
  if (auto err = topicsMgr->MatchSubscribers(packet, subs, qoss)) {
    log.Error("搜索订阅客户端错误", {logger::Err(err)});
    return;
  }
  deliverMatched(this, packet, subs, qoss,
                 [](const util::Error& err, client&) { log.Error("写入消息错误", {logger::Err(err)}); });
}

}  // namespace broker
