#include "broker/session.h"

#include "broker/broker.h"
#include "broker/delivery.h"
#include "broker/topics.h"
#include "logger/logger.h"
#include "metrics/metrics.h"
#include "state/store.h"

#include <algorithm>
#include <regex>

namespace broker {

namespace {

const logger::Logger& log = logger::Get();

metrics::Counter& droppedCount() {
  static metrics::Counter& c = metrics::Default().counter(
      "tarq_session_queue_dropped_total", "Messages not queued for an offline session: its queue was full.");
  return c;
}
metrics::Counter& expiredCount() {
  static metrics::Counter& c =
      metrics::Default().counter("tarq_sessions_expired_total", "Sessions discarded after their client stayed away.");
  return c;
}

// Logs the first drop and then every 1000th, with the running total.
void logDrop(const session& s, const char* why) {
  static std::atomic<std::uint64_t> n{0};
  const std::uint64_t k = n.fetch_add(1, std::memory_order_relaxed);
  if (k % 1000 == 0) {
    log.Warn("离线会话队列已满，丢弃消息",
             {{"ClientID", s.clientID}, {"reason", why}, {"dropped", static_cast<std::int64_t>(k + 1)}});
  }
}

std::size_t sizeOf(const mqtt::PublishPacket& p) { return p.TopicName().size() + p.Payload().size(); }

// Makes the subscription record of filter for the session (and, when given, its client).
std::shared_ptr<subscription> makeSub(const std::shared_ptr<session>& s, const std::shared_ptr<client>& c,
                                      const std::string& filter, std::uint8_t qos) {
  auto sub = std::make_shared<subscription>();
  if (c) sub->client = c;
  sub->sess = s;
  sub->qos = qos;
  if (filter.starts_with("$share/")) {
    std::smatch m;
    if (!std::regex_match(filter, m, groupCompile)) return nullptr;
    sub->share = true;
    sub->groupName = m[1].str();
    sub->topic = m[2].str();
  } else {
    sub->topic = filter;
  }
  return sub;
}

std::atomic<std::uint64_t> nextSeq{1};

}  // namespace

std::uint64_t nextDeliverySeq() { return nextSeq.fetch_add(1, std::memory_order_relaxed); }

void deliverToSession(Broker* b, session& s, const mqtt::PublishPacket& packet, std::uint8_t qos) {
  std::unique_lock lk(s.mu);
  if (s.discarded) return;
  if (auto c = s.current.lock()) {
    util::Error err = deliver(b, *c, packet, qos);
    lk.unlock();
    if (qos > 0 && b) b->sessions->Changed(*b, s.shared_from_this());
    if (err && !err.is(Errc::droppedQos0) && !err.is(Errc::connectionLost)) {
      log.Error("写入消息错误", {logger::Err(err), {"ClientID", s.clientID}});
    }
    return;
  }
  const Config* cfg = b ? b->config.get() : nullptr;
  if (qos == 0 && !(cfg && cfg->queueQos0)) return;
  const std::size_t maxCount = cfg ? cfg->maxQueuedMessages : 1000;
  const std::size_t maxBytes = cfg ? cfg->maxQueuedBytes : 16u << 20;
  const std::size_t bytes = sizeOf(packet);
  if (s.queue.size() >= maxCount || s.queueBytes + bytes > maxBytes) {
    lk.unlock();
    droppedCount().Add();
    logDrop(s, s.queue.size() >= maxCount ? "maxQueuedMessages" : "maxQueuedBytes");
    return;
  }
  mqtt::PublishPacket q = packet;
  q.FixedHeader.Qos = qos;
  q.FixedHeader.Dup = false;
  q.MessageID = 0;
  s.queue.push_back(std::move(q));
  s.queueBytes += bytes;
  lk.unlock();
  if (b) b->sessions->Changed(*b, s.shared_from_this());
}

std::shared_ptr<session> SessionStore::Find(const std::string& id) {
  std::lock_guard lk(mu_);
  auto it = byID_.find(id);
  return it == byID_.end() ? nullptr : it->second;
}

std::shared_ptr<session> SessionStore::Create(const std::string& id, const std::string& username) {
  auto s = std::make_shared<session>(id, username);
  s->lastSeen = nowSeconds();  // counts as away until its client is resumed
  std::lock_guard lk(mu_);
  byID_[id] = s;
  return s;
}

std::size_t SessionStore::Size() {
  std::lock_guard lk(mu_);
  return byID_.size();
}

void SessionStore::Discard(Broker& b, const std::shared_ptr<session>& s) {
  {
    std::lock_guard lk(mu_);
    auto it = byID_.find(s->clientID);
    if (it != byID_.end() && it->second == s) byID_.erase(it);
  }
  std::map<std::string, std::shared_ptr<subscription>> subs;
  {
    std::lock_guard lk(s->mu);
    s->discarded = true;
    s->online.store(false, std::memory_order_release);
    std::swap(subs, s->subs);
    s->queue.clear();
    s->queueBytes = 0;
    s->inflight.clear();
    s->awaitingRel.clear();
  }
  for (const auto& [filter, sub] : subs) b.topicsMgr->Unsubscribe(sub);
  if (b.stateStore) b.stateStore->DeleteSession(s->clientID);
}

std::size_t SessionStore::Expire(Broker& b, std::int64_t now, std::int64_t expiry) {
  if (expiry <= 0) return 0;
  std::vector<std::shared_ptr<session>> old;
  {
    std::lock_guard lk(mu_);
    for (const auto& [id, s] : byID_) {
      std::lock_guard sl(s->mu);
      if (s->current.expired() && !s->online.load() && s->lastSeen > 0 && now - s->lastSeen >= expiry) old.push_back(s);
    }
  }
  for (const auto& s : old) {
    log.Info("会话已过期，丢弃", {{"ClientID", s->clientID}});
    Discard(b, s);
    expiredCount().Add();
  }
  return old.size();
}

void SessionStore::Changed(Broker& b, const std::shared_ptr<session>& s) {
  if (!b.stateStore) return;
  std::weak_ptr<session> w = s;
  b.stateStore->PutSession(s->clientID, [w]() -> std::optional<state::SessionRecord> {
    auto s = w.lock();
    if (!s) return std::nullopt;
    std::lock_guard lk(s->mu);
    if (s->discarded) return std::nullopt;
    state::SessionRecord r;
    r.clientID = s->clientID;
    r.username = s->username;
    r.lastSeen = s->lastSeen;
    auto c = s->current.lock();
    std::vector<std::shared_ptr<inflightElem>> inflight;
    std::vector<std::uint16_t> rel;
    if (c) {
      for (const auto& [filter, sub] : *c->subMap.lockShared()) r.subs[filter] = sub->qos;
      {
        auto in = c->inflight.lockShared();
        for (const auto& [id, e] : in->elems) inflight.push_back(std::make_shared<inflightElem>(*e));
      }
      for (const auto& [id, t] : c->awaitingRel.lockShared()->ids) rel.push_back(id);
    } else {
      for (const auto& [filter, sub] : s->subs) r.subs[filter] = sub->qos;
      inflight = s->inflight;
      for (const auto& [id, t] : s->awaitingRel) rel.push_back(id);
    }
    std::sort(inflight.begin(), inflight.end(), [](const auto& x, const auto& y) { return x->seq < y->seq; });
    std::uint64_t seq = 0;
    for (const auto& e : inflight) {
      state::SessionMessage m;
      m.seq = ++seq;
      m.topic = std::string(e->packet.TopicName());
      m.payload = std::string(e->packet.Payload());
      m.qos = e->packet.FixedHeader.Qos;
      m.retain = e->packet.FixedHeader.Retain;
      m.packetID = e->packet.MessageID;
      m.pubrel = e->status == InflightPubrel;
      r.messages.push_back(std::move(m));
    }
    for (const auto& p : s->queue) {
      state::SessionMessage m;
      m.seq = ++seq;
      m.topic = std::string(p.TopicName());
      m.payload = std::string(p.Payload());
      m.qos = p.FixedHeader.Qos;
      m.retain = p.FixedHeader.Retain;
      r.messages.push_back(std::move(m));
    }
    r.awaitingRel = std::move(rel);
    return r;
  });
}

void SessionStore::Load(Broker& b, std::vector<state::SessionRecord> records) {
  const std::int64_t now = nowSeconds();
  const std::int64_t nowMs = nowMillis();
  for (auto& r : records) {
    auto s = Create(r.clientID, r.username);
    std::lock_guard lk(s->mu);
    // A session whose client was connected when the process ended counts as left now.
    s->lastSeen = r.lastSeen > 0 ? r.lastSeen : now;
    for (const auto& [filter, qos] : r.subs) {
      auto sub = makeSub(s, nullptr, filter, qos);
      if (!sub) continue;
      auto [granted, err] = b.topicsMgr->Subscribe(sub);
      if (err) {
        log.Error("恢复会话订阅错误", {logger::Err(err), {"ClientID", r.clientID}});
        continue;
      }
      s->subs[filter] = sub;
    }
    for (auto& m : r.messages) {
      mqtt::PublishPacket p(std::move(m.topic), std::move(m.payload), m.qos, m.retain, m.packetID);
      if (m.packetID == 0) {
        s->queueBytes += sizeOf(p);
        s->queue.push_back(std::move(p));
        continue;
      }
      auto e = std::make_shared<inflightElem>();
      e->status = m.pubrel ? InflightPubrel : InflightPublish;
      e->packet = std::move(p);
      e->timestamp = now;
      e->seq = nextDeliverySeq();
      s->lastPacketID = m.packetID;
      s->inflight.push_back(std::move(e));
    }
    for (auto id : r.awaitingRel) s->awaitingRel[id] = nowMs;
  }
}

void parkClient(Broker& b, client& c) {
  const std::shared_ptr<session>& s = c.sess;
  if (!s) return;
  {
    std::lock_guard lk(s->mu);
    if (auto cur = s->current.lock(); cur.get() == &c || s->current.expired()) {
      s->current.reset();
      s->online.store(false, std::memory_order_release);
    }
    s->lastSeen = nowSeconds();
    {
      auto m = c.subMap.lock();
      s->subs.clear();
      for (const auto& [filter, sub] : *m) s->subs.emplace(filter, sub);
      m->clear();
    }
    {
      auto in = c.inflight.lock();
      s->inflight.clear();
      for (const auto& [id, e] : in->elems) s->inflight.push_back(e);
      std::sort(s->inflight.begin(), s->inflight.end(), [](const auto& x, const auto& y) { return x->seq < y->seq; });
      s->lastPacketID = in->lastPacketID;
      in->elems.clear();
    }
    {
      auto rel = c.awaitingRel.lock();
      s->awaitingRel.clear();
      for (const auto& [id, t] : rel->ids) s->awaitingRel[id] = t;
      rel->ids.clear();
    }
  }
  b.sessions->Changed(b, s);
}

void resumeSession(Broker& b, const std::shared_ptr<client>& c) {
  const std::shared_ptr<session>& s = c->sess;
  if (!s) return;
  std::vector<std::shared_ptr<inflightElem>> resend;
  {
    std::lock_guard lk(s->mu);
    {
      auto m = c->subMap.lock();
      for (const auto& [filter, sub] : s->subs) (*m)[filter] = sub;
    }
    {
      auto in = c->inflight.lock();
      in->lastPacketID = s->lastPacketID;
      for (const auto& e : s->inflight) in->elems.emplace(e->packet.MessageID, e);
    }
    {
      auto rel = c->awaitingRel.lock();
      for (const auto& [id, t] : s->awaitingRel) rel->ids.emplace(id, t);
    }
    resend = std::move(s->inflight);
    s->inflight.clear();
    s->awaitingRel.clear();
  }
  // Unacknowledged messages first, with DUP, in the order they were first sent.
  for (const auto& e : resend) {
    if (e->status == InflightPublish) {
      mqtt::PublishPacket p = e->packet;
      p.FixedHeader.Dup = true;
      e->packet.FixedHeader.Dup = true;
      e->timestamp = nowSeconds();
      if (!c->WritePacket(p)) b.stats.messagesSent.fetch_add(1, std::memory_order_relaxed);
    } else {
      mqtt::PubrelPacket rel;
      rel.MessageID = e->packet.MessageID;
      c->WritePacket(rel);
    }
  }
  if (!resend.empty()) c->ensureRetryTimer();
  // Then the queue, in order; messages that match meanwhile join its end until it is empty.
  for (;;) {
    std::deque<mqtt::PublishPacket> batch;
    {
      std::lock_guard lk(s->mu);
      if (s->queue.empty() || c->closed()) {
        if (!c->closed()) {
          s->current = c;
          s->lastSeen = 0;
          s->online.store(true, std::memory_order_release);
        }
        break;
      }
      std::swap(batch, s->queue);
      s->queueBytes = 0;
    }
    for (auto& p : batch) deliver(&b, *c, p, p.FixedHeader.Qos);
  }
  b.sessions->Changed(b, s);
}

void startSessionExpiry(const std::shared_ptr<Broker>& b) {
  const std::int64_t expiry = b->config->sessionExpiry;
  if (expiry <= 0) return;
  const std::int64_t every = std::clamp<std::int64_t>(expiry / 2, 1, 60);
  auto timer = std::make_shared<routingTimer>(routingTimers().get_executor());
  std::weak_ptr<Broker> w = b;
  auto tick = std::make_shared<std::function<void()>>();
  *tick = [timer, w, every, expiry, weakTick = std::weak_ptr<std::function<void()>>(tick)] {
    timer->expires_after(std::chrono::seconds(every));
    timer->async_wait([timer, w, expiry, weakTick](const boost::system::error_code& ec) {
      if (ec) return;
      auto br = w.lock();
      if (!br) return;
      br->sessions->Expire(*br, nowSeconds(), expiry);
      if (auto t = weakTick.lock()) (*t)();
    });
  };
  (*tick)();
  // The sweep keeps itself: the broker holds the closure for its lifetime.
  b->sessionSweep = tick;
}

}  // namespace broker
