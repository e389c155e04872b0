// Outbound delivery with the in-flight map and the per-client retry timer, and the broker's own
// publishing path.
#include "broker/delivery.h"

#include "broker/broker.h"
#include "broker/client.h"
#include "broker/stats.h"
#include "broker/topics.h"
#include "logger/logger.h"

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

// One thread runs every routing timer. Their handlers only queue writes and touch small maps,
// so one thread is plenty. Made on first use and kept until the process ends.
struct timerThread {
  boost::asio::io_context ctx{1};
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard{ctx.get_executor()};
  std::thread thread{[this] {
    for (;;) {
      try {
        ctx.run();
        return;
      } catch (const std::exception& e) {
        log.Error("恢复错误", {{"recover", e.what()}});
      }
    }
  }};
};

std::int64_t retryIntervalOf(const client& c) {
  if (auto b = c.broker.lock(); b && b->config && b->config->retryInterval > 0) return b->config->retryInterval;
  return 20;
}

// The next identifier for an outbound delivery that is neither 0 nor in flight; 0 when all
// 65535 are in flight. The caller holds the lock of s.
std::uint16_t nextPacketID(client::inflightState& s) {
  std::uint16_t id = s.lastPacketID;
  for (std::uint32_t k = 0; k < 65535; ++k) {
    id = static_cast<std::uint16_t>(id == 65535 ? 1 : id + 1);
    if (s.elems.find(id) == s.elems.end()) {
      s.lastPacketID = id;
      return id;
    }
  }
  return 0;
}

}  // namespace

boost::asio::io_context& routingTimers() {
  static timerThread* t = new timerThread();  // never destroyed: timers may fire until exit
  return t->ctx;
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
  return err;
}

util::Error deliver(Broker* b, client& c, mqtt::PublishPacket packet, std::uint8_t qos) {
  if (qos == 0) return deliverQos0(b, c, qos0Packet(packet));
  packet.FixedHeader.Qos = qos;
  packet.FixedHeader.Dup = false;
  if (qos > 2) {
    log.Error("使用了未知的QoS发布", {{"ClientID", c.info.clientID}});
    return {};
  }
  {
    auto in = c.inflight.lock();
    const std::uint16_t id = nextPacketID(*in);
    if (id == 0) {
      stats::dropped(DropReason::InflightFull);
      return util::Error(Errc::noFreePacketId, "没有空闲的报文标识符");
    }
    packet.MessageID = id;
    auto e = std::make_shared<inflightElem>();
    e->status = InflightPublish;
    e->packet = packet;
    e->timestamp = nowSeconds();
    e->frequency = 0;
    in->elems.emplace(id, std::move(e));
  }
  util::Error err = c.WritePacket(packet);
  if (!err) stats::sent(qos);
  c.ensureRetryTimer();
  return err;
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
  auto slot = retryTimer.lock();
  if (*slot) return;
  if (interval <= 0) interval = retryIntervalOf(*this);
  auto timer = std::make_shared<routingTimer>(routingTimers().get_executor(), std::chrono::seconds(interval));
  *slot = timer;
  timer->async_wait([timer, self = weak_from_this()](const boost::system::error_code& ec) {
    if (ec) return;
    if (auto c = self.lock()) c->retryDelivery();
  });
}

void client::resetRetryTimer() { retryTimer.lock()->reset(); }

void client::retryDelivery() {
  resetRetryTimer();
  const std::int64_t interval = retryIntervalOf(*this);
  std::vector<std::pair<std::uint16_t, std::shared_ptr<inflightElem>>> elems;
  {
    auto in = inflight.lockShared();
    if (in->elems.empty() || closed()) return;
    elems.reserve(in->elems.size());
    for (const auto& [id, e] : in->elems) elems.emplace_back(id, e);
  }
  std::shared_ptr<Broker> b = broker.lock();
  const std::int64_t now = nowSeconds();
  std::int64_t wait = 0;  // the shortest time until a younger element is due
  for (auto& [id, e] : elems) {
    std::optional<mqtt::ControlPacket> out;
    {
      auto in = inflight.lock();
      auto it = in->elems.find(id);
      if (it == in->elems.end() || it->second != e) continue;  // acknowledged meanwhile
      if (e->frequency >= kMaxResends) {
        in->elems.erase(it);
        stats::dropped(DropReason::Expired);
        continue;
      }
      const std::int64_t age = std::max<std::int64_t>(0, now - e->timestamp);
      if (age < interval) {
        wait = wait == 0 ? interval - age : std::min(wait, interval - age);
        continue;
      }
      if (e->status == InflightPublish) {
        e->packet.FixedHeader.Dup = true;  // [MQTT-3.3.1-1] a re-delivery carries DUP
        out.emplace(e->packet);
      } else {
        mqtt::PubrelPacket rel;
        rel.MessageID = id;
        out.emplace(rel);
      }
      e->timestamp = now;
      ++e->frequency;
    }
    util::Error err = WritePacket(*out);
    if (const auto* pub = std::get_if<mqtt::PublishPacket>(&*out); pub && !err) stats::sent(pub->FixedHeader.Qos);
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
