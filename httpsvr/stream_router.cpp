// GET /api/v2/stream: the messages the broker routes, as Server-Sent Events, for a page that
// shows them live without MQTT credentials of its own.
//
// The route lies behind the token check like every other: the browser reads it with fetch and
// the Authorization header (EventSource cannot send headers, and a token in the address would
// end up in logs and histories). An ordinary user receives the messages on topics under
// "<username>/", the administrator every message.
//
// Each stream has a queue of its own, filled on the publishing task and emptied by the
// connection's task. The queue is bounded by message count and by topic-plus-payload bytes; a
// full queue drops its oldest messages, so a slow browser never holds up the broker. Drops are
// counted (per stream, reported to the page as an event "dropped"; in total, shown by
// GET /api/v2/broker/info) and logged.
//
// Events:
//   event: hello    data: {"username":..,"all":bool,"queueLength":n,"queueBytes":n}
//   event: message  data: {"topic":..,"payload":..,"qos":n,"retain":bool,"timestamp":seconds}
//                   (a payload that is not UTF-8 comes as "payload_base64url" instead)
//   event: dropped  data: {"dropped":n}   messages dropped since the last event
// A comment line ": keep-alive" follows every quiet StreamKeepAlive; at that moment the stream
// also ends when its account no longer exists.
#include "domain/dao/users.h"
#include "httpsvr/jwt.h"
#include "httpsvr/router.h"
#include "httpsvr/routes.h"
#include "httpsvr/util.h"
#include "logger/logger.h"
#include "util/guarded.h"
#include "util/utf8.h"

#include <algorithm>
#include <chrono>
#include <deque>
#include <mutex>

namespace httpsvr {

namespace {

const logger::Logger& log() {
  static const logger::Logger l = logger::Get().Named("httpserver");
  return l;
}

std::int64_t nowMillis() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

// The queue between the publishing tasks and one stream's connection.
class streamQueue {
 public:
  struct item {
    mqtt::PublishPacket packet;
    std::int64_t timeMs;
  };

  streamQueue(std::size_t maxItems, std::size_t maxBytes, std::shared_ptr<StreamCounters> counters,
              std::string username)
      : maxItems_(maxItems), maxBytes_(maxBytes), counters_(std::move(counters)), username_(std::move(username)) {}

  // Any thread.
  void Push(const mqtt::PublishPacket& p) {
    const std::size_t size = p.TopicName().size() + p.Payload().size();
    std::function<void()> wake;
    std::uint64_t droppedNow = 0;
    {
      auto q = state_.lock();
      q->items.push_back({p, nowMillis()});
      q->bytes += size;
      while (q->items.size() > 1 && (q->items.size() > maxItems_ || q->bytes > maxBytes_)) {
        q->dropFront();
        ++droppedNow;
      }
      // A message larger than the byte bound on its own still goes, alone.
      q->dropped += droppedNow;
      if (q->waiting && !q->items.empty()) {
        q->waiting = false;
        wake = std::move(q->wake);
      }
    }
    if (droppedNow) {
      counters_->dropped.fetch_add(droppedNow, std::memory_order_relaxed);
      log().Warn("实时流队列已满,丢弃最早的消息", {{"username", username_}, {"dropped", droppedNow}});
    }
    if (wake) wake();
  }

  // The connection's task: everything queued, and the drops since the last take. When there is
  // nothing, arms wake for the next Push.
  bool Take(std::deque<item>& out, std::uint64_t& dropped, std::function<void()> wake) {
    auto q = state_.lock();
    dropped = q->dropped;
    q->dropped = 0;
    if (q->items.empty() && dropped == 0) {
      q->waiting = true;
      q->wake = std::move(wake);
      return false;
    }
    out.swap(q->items);
    q->bytes = 0;
    q->waiting = false;
    q->wake = nullptr;
    return true;
  }

 private:
  struct state {
    std::deque<item> items;
    std::size_t bytes = 0;      // topic and payload bytes of items
    std::uint64_t dropped = 0;  // since the last Take
    bool waiting = false;       // Take found nothing: wake is armed
    std::function<void()> wake;

    void dropFront() {
      bytes -= items.front().packet.TopicName().size() + items.front().packet.Payload().size();
      items.pop_front();
    }
  };

  const std::size_t maxItems_;
  const std::size_t maxBytes_;
  std::shared_ptr<StreamCounters> counters_;
  const std::string username_;
  util::Guarded<state, std::mutex> state_;
};

// Takes a place for a stream of user: at most perUser per account, and ordinary accounts
// together leave perUser places (at most half of maxStreams) to the administrator.
bool admitStream(StreamCounters& k, const std::string& user, bool admin, int maxStreams, int perUser) {
  auto users = k.byUser.lock();
  const int reserve = std::min(perUser, maxStreams / 2);
  const int bound = admin ? maxStreams : maxStreams - reserve;
  auto it = users->find(user);
  const int mine = it == users->end() ? 0 : it->second;
  if (k.open.load(std::memory_order_relaxed) >= bound || mine >= perUser) return false;
  ++(*users)[user];
  k.open.fetch_add(1, std::memory_order_relaxed);
  return true;
}

void releaseStream(StreamCounters& k, const std::string& user) {
  auto users = k.byUser.lock();
  if (auto it = users->find(user); it != users->end() && --it->second <= 0) users->erase(it);
  k.open.fetch_sub(1, std::memory_order_relaxed);
}

class liveStream : public StreamBody {
 public:
  liveStream(dto::UserInfoDTO who, TokenGrant grant, bool all, std::shared_ptr<streamQueue> q,
             std::chrono::milliseconds keepAlive, std::shared_ptr<StreamCounters> counters, std::size_t queueLength,
             std::size_t queueBytes)
      : who_(std::move(who)),
        grant_(grant),
        all_(all),
        queue_(std::move(q)),
        keepAlive_(keepAlive),
        counters_(std::move(counters)) {
    hello_ =
        "event: hello\ndata: " +
        marshalJSON(
            {{"username", who_.Username}, {"all", all_}, {"queueLength", queueLength}, {"queueBytes", queueBytes}}) +
        "\n\n";
  }

  ~liveStream() override {
    registration_.reset();  // no more pushes from here on
    releaseStream(*counters_, who_.Username);
  }

  void Register(std::shared_ptr<void> registration) { registration_ = std::move(registration); }

  Poll Next(std::string& out, std::function<void()> wake) override {
    if (!hello_.empty()) {
      out.swap(hello_);
      hello_.clear();
      return Poll::Data;
    }
    std::deque<streamQueue::item> items;
    std::uint64_t dropped = 0;
    if (!queue_->Take(items, dropped, std::move(wake))) return Poll::Wait;
    if (dropped) out += "event: dropped\ndata: {\"dropped\":" + std::to_string(dropped) + "}\n\n";
    for (const auto& it : items) appendEvent(out, it);
    return Poll::Data;
  }

  bool Idle(std::string& out) override {
    if (!tokenHolds()) return false;
    out += ": keep-alive\n\n";
    return true;
  }

  std::chrono::milliseconds IdleInterval() const override { return keepAlive_; }

 private:
  void appendEvent(std::string& out, const streamQueue::item& it) {
    const auto& p = it.packet;
    out += "id: ";
    out += std::to_string(++seq_);
    out += "\nevent: message\ndata: {\"topic\":";
    appendJSONString(out, p.TopicName());
    if (util::ValidUTF8(p.Payload())) {
      out += ",\"payload\":";
      appendJSONString(out, p.Payload());
    } else {
      out += ",\"payload_base64url\":\"";
      out += jwt::base64url(p.Payload());
      out += "\"";
    }
    out += ",\"qos\":";
    out += std::to_string(p.FixedHeader.Qos);
    out += p.FixedHeader.Retain ? ",\"retain\":true" : ",\"retain\":false";
    char ts[32];
    std::snprintf(ts, sizeof ts, "%lld.%03lld", static_cast<long long>(it.timeMs / 1000),
                  static_cast<long long>(it.timeMs % 1000));
    out += ",\"timestamp\":";
    out += ts;
    out += "}\n\n";
  }

  // Whether the token the stream was opened with would still be accepted: not past its expiry,
  // its account still there, and the account's password unchanged since.
  bool tokenHolds() const {
    using namespace std::chrono;
    const auto now = duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
    if (now >= grant_.expiresAt) return false;
    auto version = dao::CredentialVersion(who_.Id, who_.Username);
    if (!version) return !version.error().is(dao::Errc::notFound);  // cannot tell: keep the stream
    return *version == grant_.credentialVersion;
  }

  dto::UserInfoDTO who_;
  TokenGrant grant_;
  bool all_;
  std::shared_ptr<streamQueue> queue_;
  std::chrono::milliseconds keepAlive_;
  std::shared_ptr<StreamCounters> counters_;
  std::shared_ptr<void> registration_;
  std::string hello_;
  std::uint64_t seq_ = 0;
};

// GET api/v2/stream: opens a stream of the messages the caller may see.
void openStream(Context& c, const BrokerAccess& b, const StreamSettings& set,
                const std::shared_ptr<StreamCounters>& counters) {
  if (!b.ObserveMessages) throw Panic("no message observer");
  const dto::UserInfoDTO& who = caller(c);
  const auto* grant = c.Get<TokenGrant>(tokenGrantKey);
  if (!grant) throw Panic("no token grant");
  const bool all = who.Username == adminName;
  if (!admitStream(*counters, who.Username, all, set.maxStreams, set.maxStreamsPerUser)) {
    c.Counts().streamsRefused.Add();
    log().Warn(
        "实时流已达上限",
        {{"username", who.Username}, {"maxStreams", set.maxStreams}, {"maxStreamsPerUser", set.maxStreamsPerUser}});
    return fail(c, 1, "实时流已达上限");
  }
  auto queue = std::make_shared<streamQueue>(set.queueLength, set.queueBytes, counters, who.Username);
  auto body =
      std::make_shared<liveStream>(who, *grant, all, queue, set.keepAlive, counters, set.queueLength, set.queueBytes);
  const std::string prefix = who.Username + "/";
  // The observer holds the queue only: the stream (and with it the registration) can go
  // while a message is being pushed.
  body->Register(b.ObserveMessages([queue, all, prefix](const mqtt::PublishPacket& p) {
    if (all || p.TopicName().starts_with(prefix)) queue->Push(p);
  }));
  c.Header("Cache-Control", "no-cache");
  c.Header("X-Accel-Buffering", "no");
  c.Stream(200, "text/event-stream; charset=utf-8", std::move(body));
}

}  // namespace

void registerStreamRoutes(Engine& e, std::shared_ptr<const BrokerAccess> b, StreamSettings settings,
                          std::shared_ptr<StreamCounters> counters) {
  e.GET("api/v2/stream", [b, settings, counters](Context& c) { openStream(c, *b, settings, counters); });
}

}  // namespace httpsvr
