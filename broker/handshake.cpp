// The CONNECT handshake of every accepted connection, then the client's read loop.
//
// The connection must deliver a complete CONNECT within connectTimeout seconds. The provider's
// CheckConnectAuth may block (HTTP, SQLite), so it runs on the worker thread pool, never on an
// I/O thread. Registration runs on the worker of the client identifier: two handshakes with one
// identifier meet there one after the other, so the look-up, the close of the older client and
// the registration of the newer are one step, and the older client's offline announcement and
// will come before the newer one's online announcement. An older client that another task is
// closing at that moment (the administrator's disconnect, a failed store) is waited for without
// holding the worker: the registration is tried again once that close has ended.
#include "broker/broker.h"
#include "broker/client.h"
#include "broker/counters.h"
#include "net/connection.h"
#include "broker/delivery.h"
#include "broker/dispatch.h"
#include "broker/pending_connects.h"
#include "broker/registry.h"
#include "broker/session.h"
#include "broker/stats.h"
#include "broker/topics.h"
#include "broker/work_pool.h"
#include "logger/logger.h"
#include "mqtt/adapt5.h"
#include "mqtt/codec.h"
#include "mqtt/codec5.h"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cstdio>
#include <optional>
#include <random>

namespace broker {

namespace asio = boost::asio;

namespace {
auto& log = logger::Get();

// Queues a CONNACK; false (after the log line) when the connection is already gone. To an MQTT 5
// client (the connection reads MQTT 5) the code is given as its MQTT 5 reason, v5 when set, else
// the one of the v3 code, with props.
bool writeConnack(Connection& conn, const std::string& clientID, std::uint8_t code, bool sessionPresent = false,
                  mqtt::ReasonCode v5 = mqtt::ReasonCode::Success, const mqtt::Properties* props = nullptr) {
  stats::connackRefused(code);
  std::string bytes;
  bool encoded = false;
  if (conn.protocol() == mqtt::v5::kProtocolLevel) {
    mqtt::v5::Connack ack;
    ack.sessionPresent = sessionPresent;
    ack.reason =
        code == 0 ? mqtt::ReasonCode::Success : (v5 != mqtt::ReasonCode::Success ? v5 : mqtt::FromConnackV3(code));
    if (code != 0) stats::reasonCodeSent(static_cast<std::uint8_t>(ack.reason));
    if (props) ack.props = *props;
    encoded = mqtt::v5::Encode(ack, bytes);
  } else {
    mqtt::ConnackPacket ack;
    ack.SessionPresent = sessionPresent;
    ack.ReturnCode = code;
    encoded = mqtt::Encode(ack, bytes);
  }
  if (encoded && conn.Send(std::move(bytes)) == Connection::SendResult::Queued) return true;
  log.Error("发送 connack 错误",
            getMontageLogFields(clientID, &conn, {logger::Err(std::string("use of closed network connection"))}));
  return false;
}

// An identifier for a client that sent none: "auto-" and 16 random hexadecimal digits.
std::string assignedClientID() {
  thread_local std::mt19937_64 gen{std::random_device{}()};
  char buf[24];
  std::snprintf(buf, sizeof buf, "auto-%016llx", static_cast<unsigned long long>(gen()));
  return buf;
}

// What one attempt at registration gives: the client, or a client of the same identifier that
// another task is closing right now, whose close must end before the attempt is made again.
struct Registration {
  std::shared_ptr<client> c;  // none: refused, gone, or wait for closing
  std::shared_ptr<client> closing;
};

// Attempts to register a connection while an older one of its identifier is still being closed
// elsewhere; after that many the connection is refused.
constexpr int kMaxCloseWaits = 8;

// Answers the CONNECT, then creates, registers and announces the client and resumes its session.
// Runs on the worker of the identifier; no client when the connection is refused or gone, or
// while an older client of the identifier is still closing on another task (Registration::closing).
Registration registerClient(const std::shared_ptr<Broker>& b, const std::shared_ptr<Connection>& conn, broker::info i,
                            const Terms5& terms, std::shared_ptr<const mqtt::PublishPacket> will,
                            const mqtt::Properties& connackProps) {
  const std::string id = i.clientID;
  std::shared_ptr<client> old = b->clients->Load(id);
  std::shared_ptr<session> sess = b->sessions->Find(id);
  // The session's client may already be out of the registry (the administrator's disconnect
  // takes it out before closing it) and still hold the session's window and queue.
  std::shared_ptr<client> holder;
  if (sess) {
    holder = sess->kept.lock()->current.lock();
  }
  if (holder == old) holder.reset();

  // With a provider, an identifier belongs to the user name that holds it (connected or in a
  // session): another user may neither take it over nor receive what is queued for it.
  if (b->auth) {
    const bool otherSession = sess && sess->username != i.username;
    const bool otherClient = old && old->info.username != i.username;
    if (otherSession || otherClient) {
      log.Warn("客户端标识符属于另一用户，拒绝连接", getMontageLogFields(id, conn.get(), {{"username", i.username}}));
      writeConnack(*conn, id, 2);
      conn->Close();
      return {};
    }
  }
  // With a provider, one user holds at most maxSessionsPerUser persistent sessions, so that the
  // identifiers one account can claim for the whole sessionExpiry stay few. Checked before an
  // older connection is closed, and again, atomically, when the session is made.
  const std::size_t maxSessions = b->auth ? static_cast<std::size_t>(std::max(0, b->config->maxSessionsPerUser)) : 0;
  auto refuseSessions = [&] {
    counters::connectRefusedSessions().Add();
    log.Warn("用户的持久会话数已达上限，拒绝连接",
             getMontageLogFields(id, conn.get(), {{"username", i.username}, {"maxSessionsPerUser", maxSessions}}));
    // Identifier rejected: no further identifier is kept for this user (MQTT 5: quota exceeded).
    writeConnack(*conn, id, 2, false, mqtt::ReasonCode::QuotaExceeded);
    conn->Close();
    return Registration{};
  };
  if (!i.cleanSession && !sess && b->sessions->Full(i.username, maxSessions)) return refuseSessions();

  if (old) {
    std::shared_ptr<Connection> oldConn = old->link.lock()->conn;
    log.Warn("客户端已存在，关闭旧客户端", getMontageLogFields(old->info.clientID, oldConn.get(), {}));
  }
  // Closing them here does the whole close on this task, unless another task (the
  // administrator's disconnect, a failed store) began it first: then this registration waits
  // until that close has ended, so that the session it parks is whole and the old connection's
  // offline announcement and will come before this one is announced.
  for (const std::shared_ptr<client>& o : {old, holder}) {
    if (!o) continue;
    // A session that goes on under a new connection has not ended: its will is not sent (as
    // mosquitto does). With a clean session on either side it ends, and the will goes.
    if (!i.cleanStart && sess && o->sess == sess) {
      if (auto l = o->link.lock(); l->extra) l->extra->will.reset();
    }
    o->closeWith(mqtt::ReasonCode::SessionTakenOver);  // a session keeps what the old connection left
    if (!o->closeEnded()) return {nullptr, o};
  }
  bool present = false;
  if (i.cleanStart) {
    // [MQTT-3.1.2-6] clean session 1 (MQTT 5: Clean Start 1) discards any previous session.
    if (sess) b->sessions->Discard(*b, sess);
    sess.reset();
  } else if (sess) {
    // Claimed: the expiry sweep passes over a session whose client is coming back. One that the
    // sweep took out meanwhile is not handed on; the client starts a new one.
    bool discarded = false;
    {
      auto k = sess->kept.lock();
      discarded = k->discarded;
      if (!discarded) k->lastSeen = 0;
    }
    if (discarded) sess.reset();
    else present = true;
  }
  if (!i.cleanSession && !sess) {
    sess = b->sessions->Create(id, i.username, maxSessions);
    if (!sess) return refuseSessions();
  }
  // An MQTT 5 session keeps the interval of its latest connection (a v3 one: none, the
  // broker's sessionExpiry applies).
  if (sess) {
    auto k = sess->kept.lock();
    if (i.protocolVersion == mqtt::v5::kProtocolLevel) k->expiryInterval = terms.sessionExpiry;
    else k->expiryInterval.reset();
  }
  // MQTT 3.1 (protocol level 3) has no session-present flag: its CONNACK's first byte is 0.
  if (!writeConnack(*conn, id, 0, present && i.protocolVersion != 3, mqtt::ReasonCode::Success, &connackProps)) {
    if (sess) {
      auto k = sess->kept.lock();
      if (k->current.expired()) k->lastSeen = nowSeconds();  // away again
    }
    conn->Close();
    return {};
  }

  auto c = std::make_shared<client>(b, conn, std::move(i), std::move(will));
  c->connectedAt = static_cast<std::uint32_t>(nowSeconds());
  c->sess = sess;
  // The Receive Maximum announced to an MQTT 5 client bounds its unreleased QoS 2 messages.
  if (c->info.protocolVersion == mqtt::v5::kProtocolLevel) {
    c->awaitingRel.lock()->max = static_cast<std::uint16_t>(b->config->receiveMaximum);
    c->setTerms5(terms);
  }
  c->init();

  b->clients->Store(c);
  b->OnlineOfflineNotification(id, true);

  b->PublishBridge(bridge::NewElement(bridge::Connect, id, c->info.username));
  if (c->sess) resumeSession(*b, c);
  return {c, nullptr};
}

// Completes once c's Close has ended (at once when it has).
asio::awaitable<void> waitCloseEnded(std::shared_ptr<client> c) {
  return asio::async_initiate<const asio::use_awaitable_t<>&, void()>(
      [c](auto handler) {
        auto done = detail::completer<decltype(handler)>(std::move(handler));
        if (!c->whenClosed(done)) done();
      },
      asio::use_awaitable);
}

}  // namespace

logger::Fields getMontageLogFields(const std::string& clientID, const Connection* conn, logger::Fields montageFields) {
  montageFields.push_back({"clientID", clientID});
  montageFields.push_back({"addr", conn ? conn->RemoteAddr() : std::string()});
  return montageFields;
}

asio::awaitable<void> Broker::handleConnection(std::shared_ptr<Connection> conn) {
  if (config->connectTimeout > 0) conn->SetReadDeadline(std::chrono::seconds(config->connectTimeout));
  // GCC 12 may destroy a temporary of a co_await expression twice: every argument that owns
  // something is bound to a named awaitable first.
  auto op = handshake(conn);
  std::shared_ptr<client> c = co_await std::move(op);
  if (!c) co_return;
  if (c->info.keepalive) conn->SetReadDeadline(std::chrono::milliseconds(c->info.keepalive * 1500));
  co_await c->readLoop();
}

namespace {

// Reads the first packet, which must be a CONNECT, after the transport's own opening (TLS
// handshake, WebSocket upgrade). None when it cannot be read or is not a CONNECT: the failure is
// logged and the connection closed.
//
// Nobody is authenticated yet: the CONNECT may announce at most maxConnectPacketSize bytes (a
// longer one closes the connection as soon as its length is known), and what all connections in
// this step hold together is bounded by maxPendingConnectBytes (PendingConnects).
asio::awaitable<std::optional<mqtt::ConnectPacket>> readConnect(std::shared_ptr<Broker> b,
                                                                std::shared_ptr<Connection> conn) {
  const Config& cfg = *b->config;
  bool quiet = false;
  util::Error err = co_await conn->Start(quiet);
  if (err) {
    if (!quiet) log.Error("读取连接数据包错误", {logger::Err(err)});
    conn->Close();
    co_return std::nullopt;
  }
  conn->SetMaxPacketSize(std::min(cfg.maxConnectPacketSize, cfg.maxPacketSize));
  PendingConnects::Entry pending(*b->pendingConnects, conn);
  mqtt::ControlPacket packet;
  for (;;) {
    auto st = conn->NextPacket(packet, err);
    if (st == Connection::ReadStatus::Packet) break;
    if (st == Connection::ReadStatus::NeedMore) {
      err = co_await conn->Fill();
      pending.Holds(conn->ReadBufferBytes());
    }
    if (err.is(net::Errc::tooLarge)) {
      counters::connectRefusedSize().Add();
      log.Error("CONNECT 数据包过大，关闭连接",
                {logger::Err(err), {"maxConnectPacketSize", cfg.maxConnectPacketSize}, {"addr", conn->RemoteAddr()}});
      conn->Close();
      co_return std::nullopt;
    }
    if (err) {
      log.Error("读取连接数据包错误", {logger::Err(err)});
      // A CONNECT of MQTT 5 that cannot be read is answered with the reason (0x81 malformed,
      // 0x82 protocol error) before the close.
      if (const std::uint8_t fault = conn->DecodeFault(); fault != 0) {
        conn->SetProtocol(mqtt::v5::kProtocolLevel);
        writeConnack(*conn, std::string(), 255, false, static_cast<mqtt::ReasonCode>(fault));
      }
      conn->Close();
      co_return std::nullopt;
    }
  }
  conn->SetMaxPacketSize(cfg.maxPacketSize);
  conn->SetReadDeadline({});  // the keep-alive deadline takes over in the read loop

  auto* cp = std::get_if<mqtt::ConnectPacket>(&packet);
  if (!cp) {
    log.Error("收到的消息不是Connect");
    conn->Close();
    co_return std::nullopt;
  }
  co_return std::move(*cp);
}

// MQTT 5 at CONNECT: what the client allows and asks for (session expiry, keep alive, Receive
// Maximum, packet size, topic aliases, problem information) goes into i; returns props with what
// the CONNACK tells: an interval or keep alive the broker changed, and the broker's own bounds.
mqtt::Properties negotiate5(const mqtt::v5::Connect& c, const Config& cfg, broker::info& i, Terms5& t,
                            mqtt::Properties props) {
  using P = mqtt::PropertyId;
  const std::uint32_t asked = c.props.Int(P::SessionExpiryInterval).value_or(0);
  std::uint32_t granted = asked;
  // sessionExpiry caps every session (0: none is capped).
  if (cfg.sessionExpiry > 0 && asked > cfg.sessionExpiry) {
    granted = static_cast<std::uint32_t>(std::min<std::int64_t>(cfg.sessionExpiry, 0xFFFFFFFE));
    props.Add(P::SessionExpiryInterval, granted);
  }
  t.sessionExpiry = granted;
  i.cleanSession = granted == 0;
  i.cleanStart = c.cleanStart;
  if (cfg.maxKeepAlive > 0 && (i.keepalive == 0 || i.keepalive > cfg.maxKeepAlive)) {
    i.keepalive = static_cast<std::uint16_t>(cfg.maxKeepAlive);
    props.Add(P::ServerKeepAlive, static_cast<std::uint32_t>(cfg.maxKeepAlive));
  }
  i.receiveMax = static_cast<std::uint16_t>(c.props.Int(P::ReceiveMaximum).value_or(0xFFFF));
  t.maxPacketSize = c.props.Int(P::MaximumPacketSize).value_or(0);
  if (c.will) t.willDelay = c.will->props.Int(P::WillDelayInterval).value_or(0);
  i.noProblemInfo = c.props.Int(P::RequestProblemInformation).value_or(1) == 0;
  props.Add(P::ReceiveMaximum, static_cast<std::uint32_t>(cfg.receiveMaximum));
  props.Add(P::MaximumPacketSize,
            static_cast<std::uint32_t>(std::min<std::size_t>(cfg.maxPacketSize, mqtt::kMaxRemainingLength + 5)));
  if (cfg.topicAliasMaximum > 0) props.Add(P::TopicAliasMaximum, static_cast<std::uint32_t>(cfg.topicAliasMaximum));
  return props;
}

// Why checkConnect refuses a CONNECT.
enum class ConnectRefusal { none, malformedText, invalid, clientIdTooLong, willTopicLevels, willTopic };

struct ConnectVerdict {
  ConnectRefusal refusal = ConnectRefusal::none;
  // The CONNACK return code; 0 with a refusal: the connection is closed without an answer.
  std::uint8_t code = 0;
};

// The checks of a CONNECT that need nothing but the packet and the settings, in order; the first
// that applies decides.
ConnectVerdict checkConnect(const mqtt::ConnectPacket& cp, const Config& cfg) {
  // An ill-formed text makes the CONNECT a malformed packet: closed without an answer.
  if (!validConnectTexts(cp)) return {ConnectRefusal::malformedText, 0};
  if (std::uint8_t code = cp.Validate(); code != 0) return {ConnectRefusal::invalid, code};
  // A bounded identifier keeps every text built from it (the presence topic, log lines, the
  // registry's keys) small.
  if (cp.ClientIdentifier.size() > static_cast<std::size_t>(cfg.maxClientIdLength)) {
    return {ConnectRefusal::clientIdTooLong, 2};  // identifier rejected
  }
  // A will is a PUBLISH made in advance: its topic obeys the same level bound, and MQTT 3.1.1
  // has no CONNACK code for a bad will, so the connection is closed without one
  // ([MQTT-3.1.4-1]).
  if (cp.WillFlag && TopicLevelCount(cp.WillTopic) > static_cast<std::size_t>(cfg.maxTopicLevels)) {
    return {ConnectRefusal::willTopicLevels, 0};
  }
  // Nor can it be a name no subscriber is ever sent ([MQTT-4.7.3-1] empty, [MQTT-3.3.2-2] with
  // a wildcard).
  if (cp.WillFlag && !DeliverableTopic(cp.WillTopic)) return {ConnectRefusal::willTopic, 0};
  return {};
}

// Logs and counts a refusal of checkConnect, answers it when it has a code, and closes.
void refuseConnect(Connection& conn, const mqtt::ConnectPacket& cp, const ConnectVerdict& v, const Config& cfg) {
  switch (v.refusal) {
    case ConnectRefusal::none: return;
    case ConnectRefusal::malformedText:
      log.Error("由于数据包格式错误，客户端已断开连接", getMontageLogFields(cp.ClientIdentifier, &conn, {}));
      break;
    case ConnectRefusal::invalid: writeConnack(conn, cp.ClientIdentifier, v.code); break;
    case ConnectRefusal::clientIdTooLong: {
      const auto max = static_cast<std::size_t>(cfg.maxClientIdLength);
      counters::connectRefusedClientId().Add();
      log.Error("客户端标识符过长",
                {{"length", cp.ClientIdentifier.size()}, {"maxClientIdLength", max}, {"addr", conn.RemoteAddr()}});
      writeConnack(conn, cp.ClientIdentifier.substr(0, 64), v.code);
      break;
    }
    case ConnectRefusal::willTopicLevels:
    case ConnectRefusal::willTopic:
      // MQTT 5 can say why: Topic Name invalid.
      if (conn.protocol() == mqtt::v5::kProtocolLevel) {
        writeConnack(conn, cp.ClientIdentifier, 255, false, mqtt::ReasonCode::TopicNameInvalid);
      }
      if (v.refusal == ConnectRefusal::willTopic) {
        counters::connectRefusedWillTopic().Add();
        log.Error("遗嘱主题无效",
                  getMontageLogFields(cp.ClientIdentifier, &conn, {{"TopicName", cp.WillTopic.substr(0, 256)}}));
        break;
      }
      counters::connectRefusedWillLevels().Add();
      log.Error("遗嘱主题层级过多", getMontageLogFields(cp.ClientIdentifier, &conn,
                                                        {{"levels", TopicLevelCount(cp.WillTopic)},
                                                         {"maxTopicLevels", cfg.maxTopicLevels}}));
      break;
  }
  conn.Close();
}

// Whether the provider lets the client connect, and publish its will: a will is a publish, so
// the "$" rule and the gate decide at CONNECT (a refusal is return code 5) and again when it is
// published. A provider may block (HTTP, SQLite): it is asked on a blocking thread of the worker
// pool; without one nothing can block and the answer comes at once.
//
// With a provider the password check goes through the login throttle first (loginThrottle, the
// one of the HTTP login): after failures of its address or account the check waits for its turn
// on a timer of the connection's executor, and an attempt the throttle refuses is answered as a
// refusal without being checked.
//
// The answer is Success, or the MQTT 5 reason of the refusal (a v3 client gets return code 5 for
// each): BadUserNameOrPassword, NotAuthorized for the will, ConnectionRateExceeded for the
// throttle.
asio::awaitable<mqtt::ReasonCode> authorise(std::shared_ptr<Broker> b, std::shared_ptr<Connection> conn, broker::info i,
                                            std::string password, std::optional<std::string> willTopic) {
  using Throttle = util::LoginThrottle;
  std::shared_ptr<Throttle> throttle = b->auth ? b->loginThrottle : nullptr;
  Throttle::Ticket ticket;
  if (throttle) ticket = throttle->Reserve(i.username, i.remoteIP, Throttle::Clock::now());
  if (ticket.wait.count() > 0) {
    if (!ticket.refused) {
      counters::connectDelayed().Add();
      log.Info("登录尝试过多", getMontageLogFields(i.clientID, conn.get(),
                                                   {{"username", i.username}, {"waitMs", ticket.wait.count()}}));
    }
    net::Timer timer(conn->executor(), ticket.wait);
    boost::system::error_code ec;
    auto waited = timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    co_await std::move(waited);
  }
  if (ticket.refused) {
    const bool account = ticket.reason == Throttle::Refusal::account;
    counters::connectRefusedThrottle(account).Add();
    log.Warn("登录尝试过多",
             getMontageLogFields(
                 i.clientID, conn.get(),
                 {{"username", i.username}, {"refused", true}, {"reason", account ? "account" : "address"}}));
    co_return mqtt::ReasonCode::ConnectionRateExceeded;
  }
  auto check = [b, throttle, ticket, i = std::move(i), password = std::move(password),
                willTopic = std::move(willTopic)] {
    const bool known = b->CheckConnectAuth(i.clientID, i.username, password);
    if (throttle) throttle->Record(ticket, known, Throttle::Clock::now());
    if (!known) return mqtt::ReasonCode::BadUserNameOrPassword;
    if (willTopic && !b->PublishAllowed(i.clientID, i.username, i.remoteIP, *willTopic)) {
      return mqtt::ReasonCode::NotAuthorized;
    }
    return mqtt::ReasonCode::Success;
  };
  if (!b->auth) co_return check();
  auto blocking = b->workerPool->RunBlocking(std::move(check));
  co_return co_await std::move(blocking);
}

// Registers the client on the worker of its identifier (registerClient), waiting while an older
// client of the identifier is still closing on another task; after kMaxCloseWaits such waits
// the connection is refused with return code 3. None when refused or gone.
asio::awaitable<std::shared_ptr<client>> registerWhenFree(std::shared_ptr<Broker> b, std::shared_ptr<Connection> conn,
                                                          broker::info i, Terms5 terms,
                                                          std::shared_ptr<const mqtt::PublishPacket> will,
                                                          mqtt::Properties connackProps) {
  const std::string id = i.clientID;
  for (int attempt = 1;; ++attempt) {
    auto reg = b->workerPool->Run(
        id, [b, conn, i, terms, will, connackProps] { return registerClient(b, conn, i, terms, will, connackProps); });
    Registration r = co_await std::move(reg);
    if (!r.closing) co_return r.c;
    if (attempt == kMaxCloseWaits) break;
    auto ended = waitCloseEnded(std::move(r.closing));
    co_await std::move(ended);
  }
  log.Error("旧连接仍在关闭，拒绝连接", getMontageLogFields(id, conn.get(), {{"attempts", kMaxCloseWaits}}));
  writeConnack(*conn, id, 3);  // server unavailable
  conn->Close();
  co_return nullptr;
}

}  // namespace

// Read the CONNECT, check it, authorise it, register the client.
asio::awaitable<std::shared_ptr<client>> Broker::handshake(std::shared_ptr<Connection> conn) {
  auto self = shared_from_this();
  auto read = readConnect(self, conn);
  std::optional<mqtt::ConnectPacket> connect = co_await std::move(read);
  if (!connect) co_return nullptr;
  mqtt::ConnectPacket& cp = *connect;
  log.Info("读取连接信息", getMontageLogFields(cp.ClientIdentifier, conn.get(), {}));
  // From here on the connection is read, and answered, as MQTT 5.
  const mqtt::v5::Connect* v5 = cp.V5.get();
  if (v5) conn->SetProtocol(mqtt::v5::kProtocolLevel);

  if (ConnectVerdict v = checkConnect(cp, *config); v.refusal != ConnectRefusal::none) {
    refuseConnect(*conn, cp, v, *config);
    co_return nullptr;
  }
  // Enhanced authentication is not offered: any method is a bad one.
  if (v5 && v5->props.Text(mqtt::PropertyId::AuthenticationMethod)) {
    counters::connectRefusedAuthMethod().Add();
    log.Warn("不支持的认证方法", getMontageLogFields(cp.ClientIdentifier, conn.get(), {}));
    writeConnack(*conn, cp.ClientIdentifier, 5, false, mqtt::ReasonCode::BadAuthenticationMethod);
    conn->Close();
    co_return nullptr;
  }

  mqtt::Properties connackProps;
  // [MQTT-3.1.3-6] a client that sends an empty identifier (with clean session, or the check
  // would have refused it) gets one of its own, under which it is registered, announced and
  // logged; two such clients never take each other over. An MQTT 5 client is told it.
  if (cp.ClientIdentifier.empty()) {
    cp.ClientIdentifier = assignedClientID();
    log.Info("为客户端分配标识符", getMontageLogFields(cp.ClientIdentifier, conn.get(), {}));
    if (v5) connackProps.Add(mqtt::PropertyId::AssignedClientIdentifier, cp.ClientIdentifier);
  }

  broker::info i;
  i.clientID = cp.ClientIdentifier;
  i.username = cp.Username;
  // The password is checked and not kept: an idle client holds no secret in memory.
  i.keepalive = cp.Keepalive;
  i.protocolVersion = cp.ProtocolVersion;
  i.cleanSession = cp.CleanSession;
  i.cleanStart = cp.CleanSession;
  i.remoteIP = hostOf(conn->RemoteAddr());
  Terms5 terms;
  if (v5) connackProps = negotiate5(*v5, *config, i, terms, std::move(connackProps));

  auto asked =
      authorise(self, conn, i, cp.Password, cp.WillFlag ? std::optional<std::string>(cp.WillTopic) : std::nullopt);
  const mqtt::ReasonCode verdict = co_await std::move(asked);
  if (verdict != mqtt::ReasonCode::Success) {
    writeConnack(*conn, cp.ClientIdentifier, 5, false, verdict);  // not authorised
    conn->Close();
    co_return nullptr;
  }
  std::shared_ptr<const mqtt::PublishPacket> willMsg;
  if (cp.WillFlag) {
    std::shared_ptr<mqtt::PublishPacket> will;
    if (v5) {
      const mqtt::Properties& wp = v5->will->props;
      const auto expiry = wp.Int(mqtt::PropertyId::MessageExpiryInterval);
      will = std::make_shared<mqtt::PublishPacket>();
      will->FixedHeader.Qos = cp.WillQos;
      will->FixedHeader.Retain = cp.WillRetain;
      // The interval counts from the will's publication: made then (see client::closeRest).
      will->Body = std::make_shared<const mqtt::PublishBody>(cp.WillTopic, cp.WillMessage, mqtt::v5::BodyProps(wp),
                                                             expiry ? -static_cast<std::int64_t>(*expiry) : 0);
    } else {
      will = std::make_shared<mqtt::PublishPacket>(cp.WillTopic, cp.WillMessage, cp.WillQos, cp.WillRetain, 0);
    }
    will->FixedHeader.Dup = cp.FixedHeader.Dup;
    willMsg = std::move(will);
  }
  auto registered = registerWhenFree(self, conn, std::move(i), terms, std::move(willMsg), std::move(connackProps));
  std::shared_ptr<client> c = co_await std::move(registered);
  co_return c;
}

}  // namespace broker
