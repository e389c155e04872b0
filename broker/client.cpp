// A client's life after the handshake: the read loop, serialised writes and the one-time close.
#include "broker/client.h"

#include "broker/counters.h"

#include "net/connection.h"
#include "broker/delivery.h"
#include "broker/registry.h"
#include "broker/session.h"
#include "broker/stats.h"
#include "broker/topics.h"
#include "broker/work_pool.h"
#include "logger/logger.h"
#include "mqtt/adapt5.h"
#include "mqtt/codec.h"
#include "mqtt/codec5.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <mutex>
#include <unordered_map>

namespace broker {

namespace asio = boost::asio;

namespace {
auto& log = logger::Get();

const std::shared_ptr<const mqtt::PublishBody> kEmptyBody =
    std::make_shared<const mqtt::PublishBody>(std::string(), std::string());

enum class Step { NeedBytes, Blocked, Done, Failed };

// Most packets of one read in one work item.
constexpr std::size_t kBatchPackets = 64;

// Decodes the packets already read and submits them to the client's worker, the packets of one
// read together as one work item (ProcessPackets), in order. Stops when more bytes are needed,
// when the worker's queue is full (the task is left in blocked), after a DISCONNECT, or on a
// malformed stream (failed is set; the packets before the fault are submitted first, and with
// Blocked the caller submits them before it fails).
// MQTT 5 topic aliases: a PUBLISH with a topic and an alias sets the alias up, one with an alias
// alone is given the alias's topic. The fault, when the alias is above the broker's Topic Alias
// Maximum (0x94) or was never set up (0x82), with its text.
std::optional<std::pair<mqtt::ReasonCode, std::string>> resolveAlias(client& c, mqtt::PublishPacket& p) {
  std::shared_ptr<Broker> b = c.broker.lock();
  const int max = b && b->config ? b->config->topicAliasMaximum : 0;
  if (p.TopicAlias > max) {
    return std::make_pair(mqtt::ReasonCode::TopicAliasInvalid, std::string("topic alias above the maximum"));
  }
  const std::size_t at = p.TopicAlias - 1;
  auto l = c.link.lock();
  if (!l->extra) l->extra = std::make_unique<client::linkState::rare>();
  std::vector<std::string>& aliases = l->extra->aliases;
  if (!p.TopicName().empty()) {
    if (aliases.size() <= at) aliases.resize(at + 1);
    aliases[at] = std::string(p.TopicName());
    return std::nullopt;
  }
  if (aliases.size() <= at || aliases[at].empty()) {
    return std::make_pair(mqtt::ReasonCode::ProtocolError, std::string("protocol error: unknown topic alias"));
  }
  p.Body = std::make_shared<const mqtt::PublishBody>(aliases[at], p.Body->Payload, p.Body->Props, p.Body->ExpiresAt);
  return std::nullopt;
}

Step drainPackets(client& c, Connection& cn, WorkerPool& pool, std::chrono::milliseconds limit,
                  WorkerPool::Task& blocked, util::Error& err, bool& failed, mqtt::ReasonCode& aliasFault) {
  for (;;) {
    if (c.cancelled.load(std::memory_order_acquire)) return Step::Done;
    // The first packet is kept on its own; a second one makes a batch.
    mqtt::ControlPacket first;
    std::vector<mqtt::ControlPacket> batch;
    std::size_t count = 0;
    Step st = Step::NeedBytes;
    bool full = false;
    for (;;) {
      mqtt::ControlPacket p;
      const Connection::ReadStatus rs = cn.NextPacket(p, err);
      if (rs == Connection::ReadStatus::NeedMore) break;
      if (rs == Connection::ReadStatus::Error) {
        failed = true;
        st = Step::Failed;
        break;
      }
      if (log.Enabled(logger::Level::Debug)) log.Debug("连接类型" + std::string(cn.KindName()));
      if (auto* pub = std::get_if<mqtt::PublishPacket>(&p); pub && pub->TopicAlias != 0) {
        if (auto fault = resolveAlias(c, *pub)) {
          failed = true;
          st = Step::Failed;
          err = util::Error(fault->second);
          aliasFault = fault->first;
          break;
        }
      }
      const auto* dis = std::get_if<mqtt::DisconnectPacket>(&p);
      const bool disconnect = dis != nullptr;
      if (disconnect) {
        // [MQTT-3.14.4-3] a DISCONNECT discards the will; in MQTT 5 only a normal one (0x00)
        // does, so "with will message" (0x04) and the error reasons keep it.
        if (dis->ReasonCode == static_cast<std::uint8_t>(mqtt::ReasonCode::Success)) {
          if (auto l = c.link.lock(); l->extra) l->extra->will.reset();
        }
        c.cancelled.store(true, std::memory_order_release);
      }
      if (count == 0) {
        first = std::move(p);
      } else {
        if (count == 1) {
          batch.reserve(16);
          batch.push_back(std::move(first));
        }
        batch.push_back(std::move(p));
      }
      ++count;
      if (disconnect || c.cancelled.load(std::memory_order_acquire)) {
        st = Step::Done;  // after a DISCONNECT, or closed meanwhile by another task
        break;
      }
      if (count >= kBatchPackets) {
        full = true;  // this batch goes now; the loop comes back for the rest
        break;
      }
    }
    if (count == 0) return st;
    // Every packet that arrives renews the keep-alive deadline.
    if (limit.count() > 0) cn.SetReadDeadline(limit);
    WorkerPool::Task t;
    if (count == 1) {
      t = [m = Message{c.shared_from_this(), std::move(first)}]() mutable { ProcessMessage(m); };
    } else {
      t = [self = c.shared_from_this(), ps = std::move(batch)]() mutable { ProcessPackets(*self, ps); };
    }
    if (!pool.TryRunOrSubmit(c.info.clientID, t)) {
      blocked = std::move(t);
      return Step::Blocked;
    }
    if (!full) return st;
  }
}

}  // namespace

const mqtt::ControlPacket DisconnectedPacket{mqtt::DisconnectPacket{}};

std::string hostOf(const std::string& addr) {
  auto colon = addr.rfind(':');
  if (colon == std::string::npos || colon == 0) return {};
  std::string host = addr.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  return host;
}

client::client(std::shared_ptr<Broker> b, std::shared_ptr<Connection> c, broker::info i,
               std::shared_ptr<const mqtt::PublishPacket> will)
    : broker(std::move(b)),
      info(std::move(i)),
      link(linkState{std::move(c),
                     will ? std::make_unique<linkState::rare>(linkState::rare{std::move(will), {}}) : nullptr, false,
                     false}) {}

client::~client() = default;

// Starts the read loop again once the idle connection can be read.
static void resumeReading(const std::shared_ptr<client>& c);

void client::holdBackFor(const Broker& b, std::shared_ptr<client> subscriber) {
  if (!b.config || b.config->publisherPauseMs <= 0 || subscriber.get() == this) return;
  HeldBack mine;
  {
    auto l = link.lock();
    if (l->closed) return;
    if (!l->extra) l->extra = std::make_unique<linkState::rare>();
    if (!l->extra->waitingFor.expired()) return;  // waiting already
    l->extra->waitingFor = std::move(subscriber);
    ++l->extra->waitSeq;
    heldBack.store(true, std::memory_order_release);
    // A client that is held back cannot drain (its acknowledgements wait unread): the
    // publishers waiting for it would close a cycle of publishers that wait for each other.
    mine = std::move(l->extra->drainWaiters);
  }
  wakeHeldBack(std::move(mine));
}

client::HeldBack client::takeHeldBack() {
  auto l = link.lock();
  if (!l->extra) return {};
  return std::move(l->extra->drainWaiters);
}

client::HeldBack client::takeHeldBackIfDrained(Outbox& box, const OutboxLimits& limits) {
  if (!box.watched() || !box.drained(limits)) return {};
  box.watch(false);
  return takeHeldBack();
}

bool client::endHoldBack(const client* sub, const std::uint32_t* seq) {
  auto l = link.lock();
  if (sub && (!l->extra || l->extra->waitingFor.lock().get() != sub)) return false;
  if (seq && (!l->extra || l->extra->waitSeq != *seq)) return false;
  if (l->extra) {
    l->extra->waitingFor.reset();
    ++l->extra->waitSeq;
  }
  // Under the lock: a hold back that begins right after this one ended keeps its mark.
  heldBack.store(false, std::memory_order_release);
  return true;
}

void client::wakeHeldBack(HeldBack publishers) {
  for (const auto& w : publishers) {
    std::shared_ptr<client> p = w.lock();
    if (p && p->endHoldBack(this)) resumeReading(p);
  }
}

bool client::beginHoldBack(Connection& cn, Broker& b) {
  std::shared_ptr<client> sub;
  std::uint32_t seq = 0;
  {
    auto l = link.lock();
    if (l->extra) {
      sub = l->extra->waitingFor.lock();
      seq = l->extra->waitSeq;
    }
  }
  bool waits = false;
  if (sub && !cancelled.load(std::memory_order_acquire) && !b.stopping()) {
    const OutboxLimits limits = outboxLimits(&b);
    auto box = sub->inflight.lock();
    if (!box->givenUp() && !box->drained(limits)) {
      // Registered under the subscriber's locks (inflight, then link): a drain, close or hold
      // back of the subscriber that follows finds this publisher among its waiters.
      auto l = sub->link.lock();
      if (!l->closed && !sub->heldBack.load(std::memory_order_acquire)) {
        if (!l->extra) l->extra = std::make_unique<linkState::rare>();
        l->extra->drainWaiters.push_back(weak_from_this());
        box->watch(true);
        waits = true;
      }
    }
  }
  if (!waits) {
    endHoldBack(nullptr);
    return false;
  }
  counters::publishersHeldBack().Add();
  auto timer = std::make_shared<routingTimer>(cn.executor(), std::chrono::milliseconds(b.config->publisherPauseMs));
  timer->async_wait([timer, self = weak_from_this(), seq](const boost::system::error_code& ec) {
    if (ec) return;
    if (auto c = self.lock()) c->holdBackExpired(seq);
  });
  return true;
}

void client::holdBackExpired(std::uint32_t seq) {
  std::shared_ptr<client> sub;
  {
    auto l = link.lock();
    if (!l->extra || l->extra->waitSeq != seq) return;  // that wait has ended
    sub = l->extra->waitingFor.lock();
  }
  if (!sub) {  // the subscriber is gone: nothing to give up on
    if (endHoldBack(nullptr, &seq)) resumeReading(shared_from_this());
    return;
  }
  if (!endHoldBack(sub.get(), &seq)) return;
  bool gaveUp = false;
  HeldBack others;
  std::shared_ptr<Broker> b = broker.lock();
  {
    auto box = sub->inflight.lock();
    if (!box->givenUp() && !box->drained(outboxLimits(b.get()))) {
      box->giveUp();
      gaveUp = true;
    }
    // Given up on: nobody waits for this subscriber any more.
    box->watch(false);
    others = sub->takeHeldBack();
  }
  sub->wakeHeldBack(std::move(others));
  if (gaveUp) {
    counters::publisherWaitsGivenUp().Add();
    log.Warn("订阅者未及时取走消息，发布者不再等待",
             {{"ClientID", info.clientID},
              {"subscriber", sub->info.clientID},
              {"publisherPauseMs", b && b->config ? b->config->publisherPauseMs : 0}});
  }
  resumeReading(shared_from_this());
}

void client::init() {
  std::shared_ptr<Connection> cn = link.lock()->conn;
  if (!cn) return;
  info.remoteIP = hostOf(cn->RemoteAddr());
}

bool client::closed() const { return link.lock()->closed; }

bool client::closeEnded() const { return link.lock()->closeEnded; }

static void resumeReading(const std::shared_ptr<client>& c) {
  std::shared_ptr<Connection> cn = c->link.lock()->conn;
  if (!cn) return;  // closed meanwhile
  asio::co_spawn(cn->executor(), c->readLoop(), [](std::exception_ptr e) {
    if (e) detail::logFault(e);
  });
}

// The loop runs while bytes arrive. On plain TCP it ends when the connection falls idle and a
// readiness wait starts it again, so an idle client holds neither a coroutine frame nor a read
// buffer; the other transports wait inside Fill.
asio::awaitable<void> client::readLoop() {
  const std::shared_ptr<client> self = shared_from_this();  // the loop may outlive its starter
  std::shared_ptr<Connection> cn = link.lock()->conn;
  std::shared_ptr<Broker> b = broker.lock();
  if (!cn || !b) co_return;
  if (b->stopping()) co_return;  // a clean stop reads nothing more; it closes the connection
  WorkerPool& pool = *b->workerPool;
  // One and a half keep-alive intervals; keep alive 0 never times out.
  const std::chrono::milliseconds limit(static_cast<std::int64_t>(info.keepalive) * 1500);

  util::Error err;
  mqtt::ReasonCode fault = mqtt::ReasonCode::Success;  // a topic alias the broker refuses
  for (;;) {
    // A subscriber this client feeds is congested: read nothing more until it drains.
    if (heldBack.load(std::memory_order_acquire)) {
      // The pause is ours, not the client's: it does not count against its keep alive.
      if (limit.count() > 0) cn->SetReadDeadline(limit + std::chrono::milliseconds(b->config->publisherPauseMs));
      if (beginHoldBack(*cn, *b)) co_return;  // started again when the wait ends
      if (cancelled.load(std::memory_order_acquire)) co_return;
      if (limit.count() > 0) cn->SetReadDeadline(limit);
    }
    WorkerPool::Task blocked;
    bool failed = false;
    Step st = drainPackets(*this, *cn, pool, limit, blocked, err, failed, fault);
    if (st == Step::Done) co_return;
    if (st == Step::Blocked) {
      // The worker is behind: stop reading until its queue has room.
      auto submit = pool.AsyncSubmit(info.clientID, std::move(blocked), asio::use_awaitable);
      co_await std::move(submit);
      if (failed) break;
      if (cancelled.load(std::memory_order_acquire)) co_return;
      continue;
    }
    if (st == Step::Failed) break;
    // A client that does not read what it is sent is not read either, until its unsent bytes
    // drain: the answers to its packets (acknowledgements, PINGRESP) cannot pile up.
    if (cn->Backlogged()) {
      counters::readsPaused().Add();
      log.Info("客户端发送队列已满，暂停读取", {{"ClientID", info.clientID}});
      cn->AsyncWaitDrained([](std::shared_ptr<void> c) { resumeReading(std::static_pointer_cast<client>(c)); },
                           shared_from_this());
      co_return;
    }
    if (cn->readsWithoutWaiting()) {
      bool wouldBlock = false;
      err = cn->TryFill(wouldBlock);
      if (err) break;
      if (!wouldBlock) continue;
      cn->AsyncWaitReadable([](std::shared_ptr<void> c) { resumeReading(std::static_pointer_cast<client>(c)); },
                            shared_from_this());
      co_return;
    }
    err = co_await cn->Fill();
    if (err) break;
  }
  // Closed by another task (a newer client, the administrator): Close has run already.
  if (cancelled.load(std::memory_order_acquire)) co_return;
  if (!err.is(net::Errc::eof)) log.Error("读取数据包错误", {logger::Err(err), {"ClientID", info.clientID}});
  // An MQTT 5 client is told why: a packet it sent could not be read (0x81, 0x82), was too large
  // (0x95) or named a topic alias the broker refuses (0x94).
  if (info.protocolVersion == mqtt::v5::kProtocolLevel) {
    if (fault == mqtt::ReasonCode::Success && cn->DecodeFault() != 0) {
      fault = static_cast<mqtt::ReasonCode>(cn->DecodeFault());
    }
    // (The connection itself tells a keep alive that passed, 0x8D.)
    if (err.is(net::Errc::timeout))
      stats::reasonCodeSent(static_cast<std::uint8_t>(mqtt::ReasonCode::KeepAliveTimeout));
    if (fault != mqtt::ReasonCode::Success) {
      stats::reasonCodeSent(static_cast<std::uint8_t>(fault));
      (void)queueWrite(disconnectPacket(fault));
    }
  }
  WorkerPool::Task t = [m = Message{shared_from_this(), DisconnectedPacket}]() mutable { ProcessMessage(m); };
  if (!pool.TrySubmit(info.clientID, t)) {
    auto submit = pool.AsyncSubmit(info.clientID, std::move(t), asio::use_awaitable);
    co_await std::move(submit);
  }
}

util::Error client::WritePacket(const mqtt::ControlPacket& packet) {
  util::Error err = queueWrite(packet);
  if (err.is(Errc::connectionLost)) Close();
  return err;
}

// What a Send's result means to the writer: nothing, a dropped QoS 0 message (counted and
// logged), or a closing connection.
static util::Error sendOutcome(Connection::SendResult r, const std::string& clientID) {
  switch (r) {
    case Connection::SendResult::Queued: return {};
    case Connection::SendResult::Dropped:
      counters::droppedQos0().Add();
      log.Warn(kDroppedQos0, {{"ClientID", clientID}});
      return util::Error(Errc::droppedQos0, kDroppedQos0);
    case Connection::SendResult::Closed: break;
  }
  // The connection is closing (its peer went away, it timed out or failed a write) and the
  // read loop has not closed the client yet.
  return util::Error(net::Errc::closed, "use of closed network connection");
}

util::Error client::queueWrite(const mqtt::ControlPacket& packet, std::uint64_t* mark) {
  // What this thread has gathered for the client goes before this packet.
  if (DeliveryGather* g = DeliveryGather::current()) g->flush(*this);
  if (info.protocolVersion == mqtt::v5::kProtocolLevel) return queueWrite5(packet, mark);
  try {
    const auto* pub = std::get_if<mqtt::PublishPacket>(&packet);
    std::string bytes;
    mqtt::PublishHeader hdr{};
    std::shared_ptr<const mqtt::PublishBody> body;
    if (pub) {
      body = pub->Body ? pub->Body : kEmptyBody;
      const auto& fh = pub->FixedHeader;
      auto made = mqtt::MakePublishHeader(*body, fh.Qos, fh.Dup, fh.Retain, pub->MessageID);
      if (!made) return util::Error(Errc::unencodable, kUnencodable);
      hdr = *made;
    } else if (!mqtt::Encode(packet, bytes)) {
      return util::Error(Errc::unencodable, kUnencodable);
    }
    Connection::SendResult r = Connection::SendResult::Closed;
    bool lost = false;
    {
      auto l = link.lock();
      if (!l->conn) lost = true;
      else if (pub) r = l->conn->SendPublish(std::move(body), hdr, pub->FixedHeader.Qos == 0, mark);
      else r = l->conn->Send(std::move(bytes), false, mark);
    }
    if (lost) return util::Error(Errc::connectionLost, "连接丢失");
    return sendOutcome(r, info.clientID);
  } catch (const std::exception& e) {
    // Nothing was queued: a failed write like any other, so that a QoS 1 or 2 delivery stays in
    // flight for its retry and is not counted as sent.
    log.Error("恢复错误", {{"recover", e.what()}});
    return util::Error(Errc::writeFault, e.what());
  }
}

util::Error client::queueWrite5(const mqtt::ControlPacket& packet, std::uint64_t* mark) {
  try {
    const auto* pub = std::get_if<mqtt::PublishPacket>(&packet);
    std::string bytes;
    if (pub) {
      const mqtt::PublishBody& body = pub->Body ? *pub->Body : *kEmptyBody;
      const std::int64_t now = nowSeconds();
      if (!mqtt::v5::Alive(body, now)) return util::Error(Errc::expired, "消息已过期");
      mqtt::v5::Delivery d;
      d.qos = pub->FixedHeader.Qos;
      d.dup = pub->FixedHeader.Dup;
      d.retain = pub->FixedHeader.Retain;
      d.id = pub->MessageID;
      d.subscriptionID = pub->SubscriptionID;
      if (!mqtt::v5::EncodePublish(body, d, now, bytes)) return util::Error(Errc::unencodable, kUnencodable);
    } else {
      if (!mqtt::v5::EncodeRecord(packet, bytes)) return util::Error(Errc::unencodable, kUnencodable);
    }
    Connection::SendResult r = Connection::SendResult::Closed;
    {
      auto l = link.lock();
      if (!l->conn) return util::Error(Errc::connectionLost, "连接丢失");
      // Nothing larger than the client takes: a PUBLISH or SUBACK above it is not sent at all
      // (an acknowledgement or DISCONNECT is short).
      const std::uint32_t max = l->extra ? l->extra->terms.maxPacketSize : 0;
      if (max != 0 && bytes.size() > max) {
        return util::Error(Errc::tooLargeForClient, "数据包超过客户端的最大报文长度");
      }
      r = l->conn->Send(std::move(bytes), pub && pub->FixedHeader.Qos == 0, mark);
    }
    return sendOutcome(r, info.clientID);
  } catch (const std::exception& e) {
    log.Error("恢复错误", {{"recover", e.what()}});
    return util::Error(Errc::writeFault, e.what());
  }
}

void client::setTerms5(const Terms5& t) {
  auto l = link.lock();
  if (!l->extra) l->extra = std::make_unique<linkState::rare>();
  l->extra->terms = t;
}

Terms5 client::terms5() const {
  auto l = link.lock();
  return l->extra ? l->extra->terms : Terms5{};
}

mqtt::DisconnectPacket client::disconnectPacket(mqtt::ReasonCode reason) const {
  mqtt::DisconnectPacket d;
  d.ReasonCode = static_cast<std::uint8_t>(reason);
  // The standard's name of the reason, unless reasonStrings is off or the client asked for no
  // problem information.
  std::shared_ptr<Broker> b = broker.lock();
  if (b && b->config && b->config->reasonStrings && !info.noProblemInfo) {
    d.ReasonString = std::string(mqtt::ReasonCodeName(reason, mqtt::MessageType::Disconnect));
  }
  return d;
}

void client::closeWith(mqtt::ReasonCode reason) {
  if (info.protocolVersion == mqtt::v5::kProtocolLevel && !closed()) {
    stats::reasonCodeSent(static_cast<std::uint8_t>(reason));
    (void)queueWrite(disconnectPacket(reason));
  }
  Close();
}

bool client::whenClosed(std::function<void()> done) {
  auto l = link.lock();
  if (l->closeEnded) return false;
  if (!l->extra) l->extra = std::make_unique<linkState::rare>();
  l->extra->closeWaiters.push_back(std::move(done));
  return true;
}

void client::Close() {
  // What this thread has gathered for the client is queued before the connection closes.
  if (DeliveryGather* g = DeliveryGather::current()) g->flush(*this);
  std::shared_ptr<Connection> c;
  HeldBack publishers;
  {
    auto l = link.lock();
    if (l->closed) return;
    l->closed = true;
    cancelled.store(true, std::memory_order_release);
    c = std::move(l->conn);
    l->conn.reset();
    if (l->extra) publishers = std::move(l->extra->drainWaiters);
  }
  // The publishers held back for this client read on.
  wakeHeldBack(std::move(publishers));
  // Whoever waits for the end (a handshake taking the identifier over) is told also when the
  // rest fails.
  struct Ended {
    client& self;
    ~Ended() {
      std::vector<std::function<void()>> waiters;
      {
        auto l = self.link.lock();
        l->closeEnded = true;
        if (l->extra) waiters = std::move(l->extra->closeWaiters);
      }
      for (auto& w : waiters) w();
    }
  } ended{*this};
  if (c) c->Close();
  closeRest();
}

void client::closeRest() {
  std::shared_ptr<Broker> b = broker.lock();
  if (!b) return;

  b->PublishBridge(bridge::NewElement(bridge::Disconnect, info.clientID, info.username));

  b->clients->CompareAndDelete(info.clientID, this);

  if (sess) {
    // The subscriptions stay in the tree and route to the session, which queues while away;
    // an MQTT 5 session of interval 0 ends here.
    parkClient(*b, *this);
    bool ends = false;
    {
      auto k = sess->kept.lock();
      ends = k->expiryInterval && *k->expiryInterval == 0 && k->current.expired();
    }
    if (ends) b->sessions->Discard(*b, sess);
  } else {
    // Emptying subMap also breaks the reference from this client to its subscription records.
    auto m = subMap.lock();
    for (const auto& [topic, sub] : *m) {
      if (auto err = b->topicsMgr->Unsubscribe(sub)) {
        log.Error("取消订阅错误", {logger::Err(err), {"ClientID", info.clientID}});
      }
    }
    m->clear();
  }

  b->OnlineOfflineNotification(info.clientID, false);

  std::shared_ptr<const mqtt::PublishPacket> will;
  Terms5 terms;
  if (auto l = link.lock(); l->extra) {
    will = l->extra->will;
    terms = l->extra->terms;
  }
  if (!will) return;
  // MQTT 5: the will's Message Expiry Interval counts from its publication (held as a negative
  // ExpiresAt until then).
  if (will->Body && will->Body->ExpiresAt < 0) {
    auto dated = std::make_shared<mqtt::PublishPacket>(*will);
    dated->Body = std::make_shared<const mqtt::PublishBody>(will->Body->TopicName, will->Body->Payload,
                                                            will->Body->Props, nowSeconds() - will->Body->ExpiresAt);
    will = std::move(dated);
  }
  // MQTT 5 Will Delay Interval: the will waits for the earlier of its delay and the session's
  // end, and is not sent when the client has come back by then.
  const std::uint32_t delay = std::min(terms.willDelay, info.cleanSession ? 0u : terms.sessionExpiry);
  if (delay == 0) {
    publishWill(*b, info, *will);
    return;
  }
  auto timer = std::make_shared<routingTimer>(b->timerContext().get_executor(), std::chrono::seconds(delay));
  timer->async_wait([timer, w = std::weak_ptr<Broker>(b), i = info, will](const boost::system::error_code& ec) {
    if (ec) return;
    auto br = w.lock();
    if (!br || br->stopping()) return;
    if (br->clients->Load(i.clientID)) return;  // back in time
    publishWill(*br, i, *will);
  });
}

void publishWill(Broker& b, const broker::info& i, const mqtt::PublishPacket& will) {
  // The will topic passed the checks at CONNECT; the client's rights may have changed since.
  if (!b.PublishAllowed(i.clientID, i.username, i.remoteIP, std::string(will.TopicName()))) return;
  // [MQTT-3.1.2-17] a will with RETAIN set is also kept as the topic's retained message.
  if (will.FixedHeader.Retain) {
    // A refusal for the bounds on retained messages was counted and logged by Retain.
    if (auto err = b.topicsMgr->Retain(will); err && !err.is(Errc::retainedMessages) && !err.is(Errc::retainedBytes)) {
      log.Error("保留消息时出错", {logger::Err(err), {"ClientID", i.clientID}});
    }
  }
  b.PublishMessage(will);
}

}  // namespace broker
