#include "broker/session.h"

#include "broker/broker.h"
#include "broker/counters.h"
#include "broker/delivery.h"
#include "broker/topics.h"
#include "logger/logger.h"
#include "metrics/metrics.h"
#include "state/store.h"

#include <algorithm>
#include <optional>

namespace broker {

namespace {

const logger::Logger& log = logger::Get();

metrics::Counter& expiredCount() {
  static metrics::Counter& c =
      metrics::Default().counter("tarq_sessions_expired_total", "Sessions discarded after their client stayed away.");
  return c;
}

// The drop of a message for an offline session whose outbox is full: logged (the logger samples
// per message text).
void logDrop(const session& s, std::size_t queued) {
  log.Warn("离线会话队列已满，丢弃消息", {{"ClientID", s.clientID}, {"queued", queued}});
}

// Makes the subscription record of filter for the session (and, when given, its client).
std::shared_ptr<subscription> makeSub(const std::shared_ptr<session>& s, const std::shared_ptr<client>& c,
                                      const std::string& filter, std::uint8_t qos) {
  auto sub = std::make_shared<subscription>();
  if (c) sub->client = c;
  sub->sess = s;
  // The stored byte holds an MQTT 5 subscription's options above its QoS.
  sub->qos = qos & 0x03;
  sub->options = qos & (kNoLocal | kRetainAsPublished);
  if (filter.starts_with("$share/")) {
    std::optional<SharedFilter> shared = ParseSharedFilter(filter);
    if (!shared) return nullptr;
    sub->share = true;
    sub->groupName = shared->group;
    sub->topic = shared->filter;
  } else {
    sub->topic = filter;
  }
  return sub;
}

}  // namespace

void deliverToSession(Broker* b, session& s, const mqtt::PublishPacket& packet, std::uint8_t qos,
                      std::shared_ptr<client>* congested) {
  enum class Outcome { Delivered, Held, Dropped } outcome;
  util::Error err;
  std::size_t queued = 0;
  {
    auto k = s.kept.lock();
    if (k->discarded) return;
    if (auto c = k->current.lock()) {
      err = deliver(b, *c, packet, qos, congested);
      outcome = Outcome::Delivered;
    } else {
      const Config* cfg = b ? b->config.get() : nullptr;
      if (qos == 0 && !(cfg && cfg->queueQos0)) return;
      mqtt::PublishPacket q = packet;
      q.FixedHeader.Qos = qos;
      outcome = k->box.hold(std::move(q), outboxLimits(b)) ? Outcome::Held : Outcome::Dropped;
      queued = k->box.queued();
    }
  }
  switch (outcome) {
    case Outcome::Delivered:
      if (qos > 0 && b) b->sessions->Changed(*b, s.shared_from_this());
      if (err && !err.is(Errc::droppedQos0) && !err.is(Errc::connectionLost) && !err.is(Errc::droppedQueueFull)) {
        log.Error("写入消息错误", {logger::Err(err), {"ClientID", s.clientID}});
      }
      return;
    case Outcome::Dropped:
      counters::droppedSessionQueue().Add();
      logDrop(s, queued);
      return;
    case Outcome::Held:
      if (b) b->sessions->Changed(*b, s.shared_from_this());
      return;
  }
}

void SessionStore::index::add(const std::shared_ptr<session>& s) {
  if (auto it = byID.find(s->clientID); it != byID.end()) erase(it);
  byID.emplace(s->clientID, s);
  ++perUser[s->username];
}

void SessionStore::index::erase(std::unordered_map<std::string, std::shared_ptr<session>>::iterator it) {
  if (auto u = perUser.find(it->second->username); u != perUser.end() && --u->second == 0) perUser.erase(u);
  byID.erase(it);
}

std::shared_ptr<session> SessionStore::Find(const std::string& id) {
  auto m = byID_.lock();
  auto it = m->byID.find(id);
  return it == m->byID.end() ? nullptr : it->second;
}

std::shared_ptr<session> SessionStore::Create(const std::string& id, const std::string& username,
                                              std::size_t maxPerUser) {
  auto s = std::make_shared<session>(id, username);
  s->kept.lock()->lastSeen = nowSeconds();  // counts as away until its client is resumed
  auto m = byID_.lock();
  if (maxPerUser > 0) {
    auto u = m->perUser.find(username);
    std::size_t held = u == m->perUser.end() ? 0 : u->second;
    if (auto same = m->byID.find(id); same != m->byID.end() && same->second->username == username) --held;
    if (held >= maxPerUser) return nullptr;
  }
  m->add(s);
  return s;
}

std::size_t SessionStore::Size() { return byID_.lock()->byID.size(); }

bool SessionStore::Full(const std::string& username, std::size_t maxPerUser) {
  if (maxPerUser == 0) return false;
  auto m = byID_.lock();
  auto u = m->perUser.find(username);
  return u != m->perUser.end() && u->second >= maxPerUser;
}

std::vector<std::shared_ptr<session>> SessionStore::All() {
  auto m = byID_.lock();
  std::vector<std::shared_ptr<session>> out;
  out.reserve(m->byID.size());
  for (const auto& [id, s] : m->byID) out.push_back(s);
  return out;
}

void SessionStore::Discard(Broker& b, const std::shared_ptr<session>& s) {
  {
    auto m = byID_.lock();
    auto it = m->byID.find(s->clientID);
    if (it != m->byID.end() && it->second == s) m->erase(it);
  }
  std::map<std::string, std::shared_ptr<subscription>> subs;
  {
    auto k = s->kept.lock();
    k->discarded = true;
    s->online.store(false, std::memory_order_release);
    std::swap(subs, k->subs);
    k->box = Outbox{};
    k->awaitingRel.clear();
  }
  for (const auto& [filter, sub] : subs) b.topicsMgr->Unsubscribe(sub);
  if (b.stateStore) b.stateStore->DeleteSession(s->clientID);
}

std::size_t SessionStore::Expire(Broker& b, std::int64_t now, std::int64_t expiry) {
  std::vector<std::shared_ptr<session>> old;
  {
    auto m = byID_.lock();
    for (const auto& [id, s] : m->byID) {
      auto k = s->kept.lock();
      // An MQTT 5 session has its own interval (capped by expiry at CONNECT).
      std::int64_t limit = expiry;
      if (k->expiryInterval)
        limit = *k->expiryInterval == 0xFFFFFFFF ? 0 : std::max<std::int64_t>(*k->expiryInterval, 1);
      if (limit <= 0) continue;
      if (k->current.expired() && !s->online.load() && k->lastSeen > 0 && now - k->lastSeen >= limit) old.push_back(s);
    }
  }
  for (const auto& s : old) {
    log.Info("会话已过期，丢弃", {{"ClientID", s->clientID}});
    Discard(b, s);
    expiredCount().Add();
  }
  return old.size();
}

void SessionStore::Changed(Broker& b, const std::shared_ptr<session>& changed) {
  if (!b.stateStore) return;
  std::weak_ptr<session> w = changed;
  // Called by the store's writer, which outlives every snapshot it takes. A message the file
  // holds already is passed by its body alone.
  state::Store* store = b.stateStore.get();
  b.stateStore->PutSession(changed->clientID, [w, store]() -> std::optional<state::SessionRecord> {
    auto s = w.lock();
    if (!s) return std::nullopt;
    auto k = s->kept.lock();
    if (k->discarded) return std::nullopt;
    state::SessionRecord r;
    r.clientID = s->clientID;
    r.username = s->username;
    r.lastSeen = k->lastSeen;
    r.expiryInterval = k->expiryInterval.value_or(0);
    auto c = k->current.lock();
    std::vector<std::uint16_t> rel;
    std::uint64_t seq = 0;
    auto body = [store](state::SessionMessage& m, const mqtt::PublishPacket& p) {
      m.body = p.Body;
      if (store->Holds(p.Body.get())) return;
      m.topic = std::string(p.TopicName());
      m.payload = std::string(p.Payload());
    };
    auto inWindow = [&](const inflightElem& e) {
      state::SessionMessage m;
      m.seq = ++seq;
      body(m, e.packet);
      m.qos = e.packet.FixedHeader.Qos;
      m.retain = e.packet.FixedHeader.Retain;
      m.packetID = e.packet.MessageID;
      m.pubrel = e.status == InflightPubrel;
      if (e.packet.Body) {
        m.props = e.packet.Body->Props;
        m.expiresAt = e.packet.Body->ExpiresAt;
      }
      r.messages.push_back(std::move(m));
    };
    auto inQueue = [&](const mqtt::PublishPacket& p) {
      state::SessionMessage m;
      m.seq = ++seq;
      body(m, p);
      m.qos = p.FixedHeader.Qos;
      m.retain = p.FixedHeader.Retain;
      if (p.Body) {
        m.props = p.Body->Props;
        m.expiresAt = p.Body->ExpiresAt;
      }
      r.messages.push_back(std::move(m));
    };
    if (c) {
      for (const auto& [filter, sub] : *c->subMap.lockShared()) r.subs[filter] = sub->qos | sub->options;
      c->inflight.lockShared()->visit(inWindow, inQueue);
      for (const auto& [id, t] : c->awaitingRel.lockShared()->ids) rel.push_back(id);
    } else {
      for (const auto& [filter, sub] : k->subs) r.subs[filter] = sub->qos | sub->options;
      k->box.visit(inWindow, inQueue);
      for (const auto& [id, t] : k->awaitingRel) rel.push_back(id);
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
    auto k = s->kept.lock();
    // A session whose client was connected when the process ended counts as left now.
    k->lastSeen = r.lastSeen > 0 ? r.lastSeen : now;
    if (r.expiryInterval > 0) k->expiryInterval = r.expiryInterval;
    for (const auto& [filter, qos] : r.subs) {
      auto sub = makeSub(s, nullptr, filter, qos);
      if (!sub) continue;
      auto [granted, err] = b.topicsMgr->Subscribe(sub);
      if (err) {
        log.Error("恢复会话订阅错误", {logger::Err(err), {"ClientID", r.clientID}});
        continue;
      }
      k->subs[filter] = sub;
    }
    // Restored whatever the bounds now say: nothing kept is dropped by a restart.
    OutboxLimits unbounded;
    unbounded.maxQueued = static_cast<std::size_t>(-1);
    unbounded.maxBytes = static_cast<std::size_t>(-1);
    for (auto& m : r.messages) {
      mqtt::PublishPacket p(std::move(m.topic), std::move(m.payload), m.qos, m.retain, m.packetID);
      if (!m.props.empty() || m.expiresAt != 0) {
        p.Body = std::make_shared<const mqtt::PublishBody>(p.Body->TopicName, p.Body->Payload, std::move(m.props),
                                                           m.expiresAt);
      }
      if (m.packetID == 0) {
        k->box.hold(std::move(p), unbounded);
        continue;
      }
      inflightElem e;
      e.status = m.pubrel ? InflightPubrel : InflightPublish;
      e.packet = std::move(p);
      e.timestamp = now;
      k->box.restore(std::move(e));
    }
    for (auto id : r.awaitingRel) k->awaitingRel[id] = nowMs;
  }
}

void parkClient(Broker& b, client& c) {
  const std::shared_ptr<session>& s = c.sess;
  if (!s) return;
  {
    auto k = s->kept.lock();
    auto cur = k->current.lock();
    // Only the client the session was handed to gives it back. Not one that another client
    // took over since, nor one closed before its resume (it holds nothing of the session).
    if (cur.get() != &c) return;
    k->current.reset();
    s->online.store(false, std::memory_order_release);
    k->lastSeen = nowSeconds();
    {
      auto m = c.subMap.lock();
      k->subs.clear();
      for (const auto& [filter, sub] : *m) k->subs.emplace(filter, sub);
      m->clear();
    }
    {
      auto box = c.inflight.lock();
      k->box = std::move(*box);
      *box = Outbox{};
    }
    {
      auto rel = c.awaitingRel.lock();
      k->awaitingRel.clear();
      for (const auto& [id, t] : rel->ids) k->awaitingRel[id] = t;
      rel->ids.clear();
    }
  }
  b.sessions->Changed(b, s);
}

void resumeSession(Broker& b, const std::shared_ptr<client>& c) {
  const std::shared_ptr<session>& s = c->sess;
  if (!s) return;
  util::Error err;
  {
    // Under the session's lock: deliveries wait until the window and queue have been handed on
    // and the window sent again, so they come after them.
    auto k = s->kept.lock();
    if (c->closed()) {
      // Closed between its CONNACK and now: the session keeps everything and is away again.
      // A close that begins after this check parks the session once the lock is free.
      k->lastSeen = nowSeconds();
      return;
    }
    {
      auto m = c->subMap.lock();
      for (const auto& [filter, sub] : k->subs) (*m)[filter] = sub;
    }
    {
      auto rel = c->awaitingRel.lock();
      for (const auto& [id, t] : k->awaitingRel) rel->ids.emplace(id, t);
    }
    k->awaitingRel.clear();
    {
      auto box = c->inflight.lock();
      *box = std::move(k->box);
      k->box = Outbox{};
      // Unacknowledged messages first, with DUP, in the order they were first sent; then the
      // queue moves on through the free places of the window.
      err = writeResumed(&b, *c, *box);
    }
    k->current = c;
    k->lastSeen = 0;
    s->online.store(true, std::memory_order_release);
  }
  c->ensureRetryTimer();
  if (err.is(Errc::connectionLost)) c->Close();
  b.sessions->Changed(b, s);
}

void startSessionExpiry(const std::shared_ptr<Broker>& b) {
  // MQTT 5 sessions have intervals of their own (with sessionExpiry 0 only they expire): the
  // sweep runs at least every 5 s.
  const std::int64_t expiry = b->config->sessionExpiry;
  const std::int64_t every = expiry > 0 ? std::clamp<std::int64_t>(expiry / 2, 1, 5) : 5;
  auto timer = std::make_shared<routingTimer>(b->timerContext().get_executor());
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
