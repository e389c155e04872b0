/*
 * Joins one MQTT broker node to the others through NATS. Open connects and prepares the stream,
 * the node's durable consumer and the retained bucket; Start then supplies the broker and begins
 * reading. Route sends QoS 0 over core NATS and QoS 1/2 through a JetStream log, and retained
 * messages are also copied into a key-value bucket. Acknowledgements come back through onPubAck to
 * finish, which runs the done callbacks in sequence order, while retryLoop sends unacknowledged
 * messages again. Messages of other nodes reach the broker through onCoreMsg, consume and
 * watchRetained.
 */
#include "cluster/link.h"

#include "broker/broker.h"
#include "cluster/subject.h"
#include "logger/logger.h"
#include "metrics/metrics.h"

#include <algorithm>
#include <charconv>
#include <random>
#include <unordered_set>

namespace cluster {

namespace {

const logger::Logger& log = logger::Get();

constexpr const char* kNodeHeader = "Tarq-Node";
constexpr const char* kQosHeader = "Tarq-Qos";
// JetStream itself reads this header to recognise a repeated message. It also brings the sequence
// number back to seqOf when the acknowledgement arrives.
constexpr const char* kMsgIdHeader = "Nats-Msg-Id";
// Room for the headers beside a payload in one NATS message.
constexpr std::int64_t kHeaderRoom = 512;
// How long a PUBLISH may wait for a place in the window before its publisher is cut off (and
// sends it again on its next connection).
constexpr auto kWindowWait = std::chrono::seconds(10);
// A message the stream did not acknowledge is sent again after this pause (a new stream
// leader takes some seconds to be elected).
constexpr auto kResendPause = std::chrono::milliseconds(250);
// The stream's answer to one message; past it the message is sent again.
constexpr std::int64_t kPublishAckWaitMs = 5000;
// Messages fetched from the stream at once, and how long a fetch waits for the first.
constexpr int kFetchBatch = 256;
// watchRetained waits this long too, so a reading thread with nothing to read looks at stopping_
// about twice a second.
constexpr std::int64_t kFetchWaitMs = 500;

// Most callers below keep the returned reference in a static, so the lookup by name and label
// happens once per series; failed() looks it up on each call because its label value varies.
metrics::Counter& counted(std::string_view name, std::string_view help, const char* label, const char* value) {
  return metrics::Default().counter(name, help, {{label, value}});
}
metrics::Counter& routed(bool viaLog) {
  static metrics::Counter& core =
      counted("tarq_cluster_routed_total", "Messages sent to the other nodes.", "path", "core");
  static metrics::Counter& js =
      counted("tarq_cluster_routed_total", "Messages sent to the other nodes.", "path", "log");
  return viaLog ? js : core;
}
metrics::Counter& received(bool viaLog) {
  static metrics::Counter& core =
      counted("tarq_cluster_received_total", "Messages of other nodes delivered here.", "path", "core");
  static metrics::Counter& js =
      counted("tarq_cluster_received_total", "Messages of other nodes delivered here.", "path", "log");
  return viaLog ? js : core;
}
metrics::Counter& duplicates() {
  static metrics::Counter& c = metrics::Default().counter(
      "tarq_cluster_duplicates_total", "Messages of the shared log read again (after a restart or a lost ack).", {});
  return c;
}
metrics::Counter& refused(bool payload) {
  static metrics::Counter& subj =
      counted("tarq_cluster_refused_total", "Topics or payloads refused: they cannot cross to the other nodes.",
              "reason", "subject_length");
  static metrics::Counter& pay =
      counted("tarq_cluster_refused_total", "Topics or payloads refused: they cannot cross to the other nodes.",
              "reason", "payload_size");
  return payload ? pay : subj;
}
metrics::Counter& resent() {
  static metrics::Counter& c = metrics::Default().counter(
      "tarq_cluster_resent_total", "QoS 1/2 messages sent to the shared log again (no acknowledgement came).", {});
  return c;
}
metrics::Counter& failed(const char* what) {
  return counted("tarq_cluster_failed_total", "Messages the cluster link could not send or read.", "step", what);
}

std::string statusText(natsStatus s) { return natsStatus_GetText(s); }

// The detail at the end is the library's last error on the calling thread. A jerr of 0 means there
// is no JetStream code, and it is left out of the text.
util::Error natsError(const char* what, natsStatus s, jsErrCode jerr = static_cast<jsErrCode>(0)) {
  std::string text = std::string(what) + ": " + statusText(s);
  if (jerr != 0) text += " (JetStream error " + std::to_string(static_cast<int>(jerr)) + ")";
  const char* last = nats_GetLastError(nullptr);
  if (last && *last) text += ": " + std::string(last);
  return util::Error(text);
}

// A missing header comes back as an empty string, so callers need no separate test: the node name
// does not match, the QoS falls to 1 and seqOf gives 0.
std::string header(natsMsg* m, const char* key) {
  const char* v = nullptr;
  if (natsMsgHeader_Get(m, key, &v) != NATS_OK || !v) return {};
  return v;
}

}  // namespace

// QoS 0 and logged messages get separate subject trees (for a stream named tarq, tarq.0 and
// tarq.1), because the stream stores whatever falls under the second. The bucket prefix must agree
// with the name built in ensureBucket, since putRetained publishes to the bucket's subjects
// directly.
NatsLink::NatsLink(const config::ClusterConfig& cfg)
    : cfg_(cfg),
      corePrefix_(cfg.stream + ".0"),
      logPrefix_(cfg.stream + ".1"),
      origin_(cfg.stream + ".n." + cfg.node),
      kvSubjectPrefix_("$KV." + cfg.stream + "_retained.") {
  // Two 32-bit draws form one 64-bit value, printed as 16 hex digits plus the terminator, hence 17
  // bytes. Sequence numbers start over with each link; without the random part, ids used shortly
  // before a restart would still be remembered by the stream, and new messages would be dropped as
  // repeats. Node a with the value 31 gives a-000000000000001f-.
  std::random_device rd;
  const std::uint64_t r = (static_cast<std::uint64_t>(rd()) << 32) ^ rd();
  char buf[17];
  std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(r));
  msgIdPrefix_ = cfg.node + "-" + buf + "-";
}

// The order matters: the stream and the bucket both need the JetStream context that connect makes.
// If a step fails, Close frees what exists so far, skipping members still unset, and the step's
// error is returned.
util::Result<std::shared_ptr<NatsLink>> NatsLink::Open(const config::ClusterConfig& cfg) {
  auto link = std::make_shared<NatsLink>(cfg);
  if (auto err = link->connect()) {
    link->Close();
    return err;
  }
  if (auto err = link->ensureStream()) {
    link->Close();
    return err;
  }
  if (auto err = link->ensureBucket()) {
    link->Close();
    return err;
  }
  // The thread holds a plain pointer, because a shared_ptr in it would keep the link alive and its
  // destructor would never run. Close joins the thread before the members go away.
  link->retrier_ = std::thread([l = link.get()] { l->retryLoop(); });
  log.Info("已连接集群",
           {{"node", cfg.node}, {"servers", cfg.servers}, {"stream", cfg.stream}, {"replicas", cfg.replicas}});
  return link;
}

NatsLink::~NatsLink() { Close(); }

util::Error NatsLink::connect() {
  // One delivery thread pool for every subscription of the process, instead of a thread each.
  nats_SetMessageDeliveryPoolSize(2);
  natsOptions* opts = nullptr;
  natsStatus s = natsOptions_Create(&opts);
  std::vector<const char*> servers;
  for (const auto& u : cfg_.servers) servers.push_back(u.c_str());
  if (s == NATS_OK) s = natsOptions_SetServers(opts, servers.data(), static_cast<int>(servers.size()));
  if (s == NATS_OK) s = natsOptions_SetName(opts, ("tarq " + cfg_.node).c_str());
  // The broker has already served this node's own clients, so the server must not send the node's
  // core messages back to it.
  if (s == NATS_OK) s = natsOptions_SetNoEcho(opts, true);
  if (s == NATS_OK) s = natsOptions_UseGlobalMessageDelivery(opts, true);
  // With -1 the library goes on reconnecting without a limit; onReconnected then has the
  // unacknowledged messages sent again.
  if (s == NATS_OK) s = natsOptions_SetMaxReconnect(opts, -1);
  if (s == NATS_OK) s = natsOptions_SetReconnectWait(opts, 100);
  // One attempt at a server waits 2 s at most, so a server that does not answer cannot use up a
  // longer connectTimeoutMs by itself.
  if (s == NATS_OK) s = natsOptions_SetTimeout(opts, std::min<std::int64_t>(cfg_.connectTimeoutMs, 2000));
  if (s == NATS_OK) s = natsOptions_SetReconnectedCB(opts, &NatsLink::onReconnected, this);
  if (s == NATS_OK) s = natsOptions_SetDisconnectedCB(opts, &NatsLink::onDisconnected, this);
  if (s != NATS_OK) {
    natsOptions_Destroy(opts);
    return natsError("cluster: NATS options", s);
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(cfg_.connectTimeoutMs);
  // The deadline is tested after the attempt, so at least one is made even with a timeout of 0.
  // The loops in ensureStream and ensureBucket work the same way.
  for (;;) {
    s = natsConnection_Connect(&nc_, opts);
    if (s == NATS_OK || std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  if (s != NATS_OK) {
    natsOptions_Destroy(opts);
    return natsError("cluster: cannot reach NATS", s);
  }
  natsOptions_Destroy(opts);
  maxPayload_ = natsConnection_GetMaxPayload(nc_);

  jsOptions jo;
  jsOptions_Init(&jo);
  jo.Wait = 5000;
  // Bounds the messages awaiting acknowledgement. Once this many are out, js_PublishMsgAsync makes
  // its caller wait, and sendLog passes that wait on to the publisher.
  jo.PublishAsync.MaxPending = cfg_.publishWindow;
  jo.PublishAsync.AckHandler = &NatsLink::onPubAck;
  jo.PublishAsync.AckHandlerClosure = this;
  s = natsConnection_JetStream(&js_, nc_, &jo);
  if (s != NATS_OK) return natsError("cluster: JetStream", s);
  return {};
}

// Finds or makes the stream, then the consumer, then subscribes to it. A failure at one step
// repeats the round after 250 ms, and what an earlier round made is simply found. The
// configuration is used only for creation: changing the limits or replicas in cfg does not alter a
// stream that already exists.
util::Error NatsLink::ensureStream() {
  // The configuration structs hold bare pointers to these strings, so the strings must outlive the
  // retry loop below.
  const std::string subjects = logPrefix_ + ".>";
  const char* subjectList[] = {subjects.c_str()};
  jsStreamConfig sc;
  jsStreamConfig_Init(&sc);
  sc.Name = cfg_.stream.c_str();
  sc.Subjects = subjectList;
  sc.SubjectsLen = 1;
  sc.Storage = js_FileStorage;
  sc.Retention = js_LimitsPolicy;
  // At a limit the oldest messages are removed and publishing goes on. A node that stayed away too
  // long therefore misses whatever was removed meanwhile.
  sc.Discard = js_DiscardOld;
  sc.Replicas = cfg_.replicas;
  sc.MaxBytes = cfg_.maxBytes;
  // Zero or a negative setting becomes -1, which JetStream takes as no limit.
  sc.MaxMsgs = cfg_.maxMessages > 0 ? cfg_.maxMessages : -1;
  // JetStream counts time in nanoseconds: 3600 seconds become 3,600,000,000,000.
  sc.MaxAge = cfg_.maxAgeSeconds * 1'000'000'000LL;
  // This must stay well above the time a resend takes, here a 5 s wait for the answer plus the 250
  // ms pause. A copy arriving after the window would be stored as a new message.
  sc.Duplicates = 120LL * 1'000'000'000LL;  // message ids remembered for two minutes

  const std::string durable = cfg_.node;
  const std::string filter = logPrefix_ + ".>";
  jsConsumerConfig cc;
  jsConsumerConfig_Init(&cc);
  // The consumer bears the node's name, so a restarted node goes on after its last acknowledged
  // message. Node names must be unique in the cluster: two nodes with one name would share this
  // consumer and each get just part of the log.
  cc.Durable = durable.c_str();
  cc.FilterSubject = filter.c_str();
  cc.AckPolicy = js_AckAll;
  cc.DeliverPolicy = js_DeliverNew;  // a new node starts with what comes from now on
  // A batch not acknowledged within 30 s, for instance because the process stopped, is offered
  // again. Messages can thus arrive more than once; consume counts those.
  cc.AckWait = 30LL * 1'000'000'000LL;
  cc.MaxAckPending = 65536;

  // JetStream elects its leaders some seconds after the servers start: retry until then.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(cfg_.connectTimeoutMs);
  util::Error last;
  for (;;) {
    jsErrCode jerr = static_cast<jsErrCode>(0);
    jsStreamInfo* si = nullptr;
    natsStatus s = js_GetStreamInfo(&si, js_, cfg_.stream.c_str(), nullptr, &jerr);
    if (s == NATS_NOT_FOUND) {
      jerr = static_cast<jsErrCode>(0);
      s = js_AddStream(&si, js_, &sc, nullptr, &jerr);
      if (s != NATS_OK) last = natsError("cluster: making the stream", s, jerr);
    } else if (s != NATS_OK) {
      last = natsError("cluster: reading the stream", s, jerr);
    }
    if (si) jsStreamInfo_Destroy(si);
    if (s == NATS_OK) {
      jsConsumerInfo* ci = nullptr;
      jerr = static_cast<jsErrCode>(0);
      s = js_GetConsumerInfo(&ci, js_, cfg_.stream.c_str(), durable.c_str(), nullptr, &jerr);
      if (s == NATS_NOT_FOUND) {
        jerr = static_cast<jsErrCode>(0);
        s = js_AddConsumer(&ci, js_, cfg_.stream.c_str(), &cc, nullptr, &jerr);
        if (s != NATS_OK) last = natsError("cluster: making the node's consumer", s, jerr);
      } else if (s != NATS_OK) {
        last = natsError("cluster: reading the node's consumer", s, jerr);
      }
      if (ci) jsConsumerInfo_Destroy(ci);
    }
    if (s == NATS_OK) {
      jsSubOptions so;
      jsSubOptions_Init(&so);
      so.Stream = cfg_.stream.c_str();
      so.Consumer = durable.c_str();
      jerr = static_cast<jsErrCode>(0);
      s = js_PullSubscribe(&pull_, js_, filter.c_str(), durable.c_str(), nullptr, &so, &jerr);
      if (s == NATS_OK) return {};
      last = natsError("cluster: reading the stream", s, jerr);
    }
    if (std::chrono::steady_clock::now() >= deadline) return last;
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
}

util::Error NatsLink::ensureBucket() {
  const std::string bucket = cfg_.stream + "_retained";
  kvConfig kc;
  kvConfig_Init(&kc);
  kc.Bucket = bucket.c_str();
  // MQTT keeps one retained message per topic, so the latest value of a key is enough.
  kc.History = 1;
  kc.Replicas = cfg_.replicas;
  kc.StorageType = js_FileStorage;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(cfg_.connectTimeoutMs);
  for (;;) {
    natsStatus s = js_KeyValue(&kv_, js_, bucket.c_str());
    if (s == NATS_NOT_FOUND) s = js_CreateKeyValue(&kv_, js_, &kc);
    if (s == NATS_OK) return {};
    if (std::chrono::steady_clock::now() >= deadline) return natsError("cluster: the retained messages' bucket", s);
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
}

// The broker is set before the threads start; otherwise consume could fetch messages with nowhere
// to deliver them and leave them waiting for redelivery. A second call replaces the broker but
// starts no second pair of threads. Only a weak reference is kept, so the link does not prolong
// the broker's life.
void NatsLink::Start(const std::shared_ptr<broker::Broker>& b) {
  {
    std::lock_guard lk(brokerMu_);
    broker_ = b;
  }
  if (pull_ && !consumer_.joinable()) consumer_ = std::thread([this] { consume(); });
  if (kv_ && !watcher_.joinable()) watcher_ = std::thread([this] { watchRetained(); });
}

// Waits until the QoS 1/2 messages are finished or the deadline passes, looking every 5 ms.
// Retained copies are sent outside fifo_, so they are not waited for. Call it before Close, which
// drops the callbacks still pending.
void NatsLink::Flush(std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    {
      std::lock_guard lk(pubMu_);
      if (fifo_.empty()) return;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      log.Warn("停止时集群仍有未确认的消息", {});
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// The first call does the work and a later one returns at once, even while the first is still
// running. It joins the consumer, watcher and retry threads, so it must not be called from one of
// them. Each thread is joined before the handle it reads from is destroyed.
void NatsLink::Close() {
  if (stopping_.exchange(true)) return;
  retryCv_.notify_all();
  if (consumer_.joinable()) consumer_.join();
  if (watcher_.joinable()) watcher_.join();
  if (kv_) {
    kvStore_Destroy(kv_);
    kv_ = nullptr;
  }
  if (retrier_.joinable()) retrier_.join();
  {
    // Emptied after the retry thread has ended, because that thread puts messages it could not
    // send back into this queue, which owns them.
    std::lock_guard lk(retryMu_);
    for (auto& [when, m] : retryQ_) natsMsg_Destroy(m);
    retryQ_.clear();
  }
  if (pull_) {
    // Destroying the subscription leaves the durable consumer (and the node's position) in place.
    natsSubscription_Destroy(pull_);
    pull_ = nullptr;
  }
  {
    std::lock_guard lk(interestMu_);
    for (auto& [filter, e] : interest_)
      for (natsSubscription* s : e.subs) natsSubscription_Destroy(s);
    interest_.clear();
  }
  if (nc_) natsConnection_Close(nc_);
  if (js_) {
    jsCtx_Destroy(js_);
    js_ = nullptr;
  }
  if (nc_) {
    natsConnection_Destroy(nc_);
    nc_ = nullptr;
  }
  {
    std::lock_guard lk(brokerMu_);
    broker_.reset();
  }
  std::lock_guard lk(pubMu_);
  // The done callbacks still queued here are discarded without being called.
  fifo_.clear();
}

// ---- publishing ----------------------------------------------------------------------------

bool NatsLink::Routable(std::string_view topic, std::size_t payloadBytes) {
  // The limit is the one the server announced at connection, less the room for headers. With a
  // server limit of 1,048,576 bytes the largest payload accepted is 1,048,064.
  if (static_cast<std::int64_t>(payloadBytes) + kHeaderRoom > maxPayload_) {
    refused(true).Add();
    log.Error("消息过大，无法在集群内传递，客户端已断开连接",
              {{"bytes", payloadBytes}, {"maxPayload", maxPayload_ - kHeaderRoom}});
    return false;
  }
  // Measured with the log prefix whatever the QoS, since this check is not told the QoS.
  const std::size_t n = TopicSubjectLength(logPrefix_, topic);
  if (n > kMaxSubjectBytes) {
    refused(false).Add();
    log.Error(
        "主题过长，无法在集群内传递，客户端已断开连接",
        {{"subjectBytes", n}, {"maxSubjectBytes", kMaxSubjectBytes}, {"TopicName", std::string(topic.substr(0, 256))}});
    return false;
  }
  return true;
}

// For QoS 0, done runs before Route returns and gets no error even if the send failed, as that
// level promises no delivery. For QoS 1/2 it runs from finish, once the stream has answered or
// sending was given up. Callers are expected to have asked Routable first, as sizes are not
// checked again here.
void NatsLink::Route(const mqtt::PublishPacket& packet, std::function<void(const util::Error&)> done) {
  if (stopping_.load()) {
    if (done) done(util::Error("cluster: the link is closed"));
    return;
  }
  const std::uint8_t qos = packet.FixedHeader.Qos;
  const std::string_view payload = packet.Payload();
  if (qos == 0) {
    const std::string subject = TopicSubject(corePrefix_, packet.TopicName());
    // The reply field carries the sender's origin, and no answer is expected. deliverCore compares
    // it to recognise this node's own messages, so QoS 0 messages need no headers.
    natsStatus s = natsConnection_PublishRequest(nc_, subject.c_str(), origin_.c_str(), payload.data(),
                                                 static_cast<int>(payload.size()));
    if (s == NATS_OK) {
      routed(false).Add();
    } else {
      failed("core_publish").Add();
      log.Error("集群 QoS 0 消息发送失败", {{"error", statusText(s)}});
    }
    if (packet.FixedHeader.Retain) putRetained(packet.TopicName(), qos, payload);
    if (done) done({});
    return;
  }
  const std::string subject = TopicSubject(logPrefix_, packet.TopicName());
  natsMsg* m = nullptr;
  const char qosText[2] = {static_cast<char>('0' + qos), 0};
  natsStatus s = natsMsg_Create(&m, subject.c_str(), nullptr, payload.data(), static_cast<int>(payload.size()));
  if (s == NATS_OK) s = natsMsgHeader_Set(m, kNodeHeader, cfg_.node.c_str());
  if (s == NATS_OK) s = natsMsgHeader_Set(m, kQosHeader, qosText);
  if (s != NATS_OK) {
    natsMsg_Destroy(m);
    failed("log_publish").Add();
    if (done) done(natsError("cluster: making the message", s));
    return;
  }
  sendLog(m, std::move(done));
  routed(true).Add();
  if (packet.FixedHeader.Retain) putRetained(packet.TopicName(), qos, payload);
}

// Writes the bucket entry as a plain JetStream publish, so it shares the asynchronous window and
// the resending of sendLog. The value is one QoS digit followed by the payload: "on" at QoS 1 is
// stored as "1on", and watchRetained splits it again.
void NatsLink::putRetained(std::string_view topic, std::uint8_t qos, std::string_view payload) {
  if (topic.starts_with("$SYS/")) return;  // each node's own statistics
  const std::string subject = kvSubjectPrefix_ + KvKey(topic);
  // Checked apart from Routable, because the key has its own prefix and encoding and so its own
  // length.
  if (subject.size() > kMaxSubjectBytes) {
    refused(false).Add();
    log.Error("保留消息主题过长，未在集群内保留",
              {{"subjectBytes", subject.size()}, {"maxSubjectBytes", kMaxSubjectBytes}});
    return;
  }
  std::string value;
  if (!payload.empty()) {
    value.reserve(payload.size() + 1);
    value += static_cast<char>('0' + qos);
    value += payload;
  }
  natsMsg* m = nullptr;
  natsStatus s = natsMsg_Create(&m, subject.c_str(), nullptr, value.data(), static_cast<int>(value.size()));
  // In MQTT an empty retained payload clears the topic. This header marks the key as deleted, and
  // the watching nodes then clear their local copy.
  if (s == NATS_OK && payload.empty()) s = natsMsgHeader_Set(m, "KV-Operation", "DEL");
  if (s != NATS_OK) {
    natsMsg_Destroy(m);
    failed("retained_put").Add();
    return;
  }
  sendLog(m, {}, false);
}

// Takes over the message: after a successful publish it belongs to the library, otherwise it is
// destroyed here. Ordered messages get a place in fifo_ and their done callback; for the others a
// failure shows only in the metrics.
void NatsLink::sendLog(natsMsg* m, std::function<void(const util::Error&)> done, bool ordered) {
  std::uint64_t seq = 0;
  std::string id;
  if (ordered) {
    // The number and the place in fifo_ are taken under one lock, because finish relies on
    // fifo_[i] belonging to number frontSeq_ + i. The entry must exist before the publish, as the
    // acknowledgement can arrive on another thread at once.
    std::lock_guard lk(pubMu_);
    seq = nextSeq_++;
    fifo_.push_back(pending{std::move(done), false, {}});
    id = msgIdPrefix_ + std::to_string(seq);
  } else {
    // Outside the order of acknowledgements ("k": seqOf finds no number, finish ignores it).
    id = msgIdPrefix_ + "k" + std::to_string(unorderedSeq_.fetch_add(1, std::memory_order_relaxed));
  }
  natsStatus s = natsMsgHeader_Set(m, kMsgIdHeader, id.c_str());
  jsPubOptions po;
  jsPubOptions_Init(&po);
  po.MaxWait = kPublishAckWaitMs;
  // A full window holds the publisher's worker back (the call waits for a place), up to a bound.
  const auto deadline = std::chrono::steady_clock::now() + kWindowWait;
  while (s == NATS_OK || s == NATS_TIMEOUT || s == NATS_INSUFFICIENT_BUFFER) {
    s = js_PublishMsgAsync(js_, &m, &po);
    if (s == NATS_OK) {
      publishedAsync_.store(true);
      break;
    }
    if (stopping_.load() || std::chrono::steady_clock::now() >= deadline) break;
    // On a timeout the call has already waited for a place. A full buffer during reconnection is
    // reported at once, so without this pause the loop would spin.
    if (s != NATS_TIMEOUT) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (s != NATS_OK) {
    natsMsg_Destroy(m);
    failed("log_publish").Add();
    // The failure goes through finish like an acknowledgement, so its callback still waits its
    // turn behind earlier messages.
    if (ordered) finish(seq, natsError("cluster: sending to the stream", s));
  }
}

// Returns 0 when there is no number to find: a foreign or missing id, or one of the "k" ids, where
// from_chars stops at the letter and leaves seq unchanged. An id ending in -42 gives 42.
std::uint64_t NatsLink::seqOf(natsMsg* m) const {
  const std::string id = header(m, kMsgIdHeader);
  if (!id.starts_with(msgIdPrefix_)) return 0;
  std::uint64_t seq = 0;
  std::from_chars(id.data() + msgIdPrefix_.size(), id.data() + id.size(), seq);
  return seq;
}

// Acknowledgements may come in any order, but callbacks run in the order of the sequence numbers.
// With 5, 6 and 7 waiting, an answer for 6 only marks it; the answer for 5 then releases 5 and 6
// together, and frontSeq_ becomes 7. completeMu_ is held throughout, so two threads cannot
// interleave the groups they release.
void NatsLink::finish(std::uint64_t seq, util::Error err) {
  std::lock_guard order(completeMu_);
  std::vector<pending> ready;
  {
    std::lock_guard lk(pubMu_);
    if (seq < frontSeq_ || seq - frontSeq_ >= fifo_.size()) return;  // finished before (a second ack)
    pending& p = fifo_[seq - frontSeq_];
    if (p.finished) return;
    p.finished = true;
    p.err = std::move(err);
    while (!fifo_.empty() && fifo_.front().finished) {
      ready.push_back(std::move(fifo_.front()));
      fifo_.pop_front();
      ++frontSeq_;
    }
  }
  // pubMu_ is free again here, so a slow callback does not hold up publishers that are taking
  // their numbers.
  for (auto& p : ready)
    if (p.done) p.done(p.err);
}

// Called by the library with one message's outcome, and responsible for the message from then on:
// it is destroyed when stored or refused, or handed to sendAgainLater.
void NatsLink::onPubAck(jsCtx*, natsMsg* m, jsPubAck* pa, jsPubAckErr* pae, void* closure) {
  auto* self = static_cast<NatsLink*>(closure);
  // Read first, because the number sits in the message, which is destroyed before finish is
  // called.
  const std::uint64_t seq = self->seqOf(m);
  if (pa || !pae) {
    natsMsg_Destroy(m);
    self->finish(seq, {});
    return;
  }
  if (pae->ErrCode != 0 && pae->Err != NATS_TIMEOUT && pae->Err != NATS_NO_RESPONDERS) {
    // The stream refused the message itself: sending it again would be refused again.
    failed("log_refused").Add();
    util::Error err = natsError("cluster: the stream refused the message", pae->Err, pae->ErrCode);
    log.Error("集群日志拒绝了消息", {logger::Err(err)});
    natsMsg_Destroy(m);
    self->finish(seq, std::move(err));
    return;
  }
  // No answer in time, or no stream leader for now: the same message again (the stream keeps
  // one copy of a message id).
  log.Warn("集群日志未确认消息，稍后重发", {{"error", statusText(pae->Err)},
                                            {"code", static_cast<int>(pae->ErrCode)},
                                            {"text", pae->ErrText ? pae->ErrText : ""},
                                            {"subject", std::string(natsMsg_GetSubject(m)).substr(0, 256)}});
  self->sendAgainLater(m);
}

// Takes over the message. The pause is the same for all entries, so the queue stays in order of
// due time and retryLoop needs to look only at its front.
void NatsLink::sendAgainLater(natsMsg* m) {
  if (stopping_.load()) {
    natsMsg_Destroy(m);
    return;
  }
  {
    std::lock_guard lk(retryMu_);
    retryQ_.emplace_back(std::chrono::steady_clock::now() + kResendPause, m);
  }
  retryCv_.notify_one();
}

// Sets a flag and wakes retryLoop instead of sending here, since sending may block and would hold
// up the library's callback.
void NatsLink::onReconnected(natsConnection*, void* closure) {
  auto* self = static_cast<NatsLink*>(closure);
  log.Info("已重新连接集群", {{"node", self->cfg_.node}});
  {
    std::lock_guard lk(self->retryMu_);
    self->resendPending_ = true;
  }
  self->retryCv_.notify_one();
}

void NatsLink::onDisconnected(natsConnection*, void* closure) {
  auto* self = static_cast<NatsLink*>(closure);
  if (!self->stopping_.load()) log.Warn("与集群断开连接，正在重连", {{"node", self->cfg_.node}});
}

// retryMu_ guards the queue and the flag but is released around publishing. A publish may wait for
// room in the window, and onPubAck needs this mutex to queue a failed message.
void NatsLink::retryLoop() {
  jsPubOptions po;
  jsPubOptions_Init(&po);
  po.MaxWait = kPublishAckWaitMs;
  std::unique_lock lk(retryMu_);
  while (!stopping_.load()) {
    if (resendPending_) {
      // After a reconnection the answers to what was in flight are lost: everything pending goes
      // out again at once, under the same message ids.
      resendPending_ = false;
      lk.unlock();
      natsMsgList list{};
      // (The library's table of pending messages exists only after a first publish.)
      if (publishedAsync_.load() && js_PublishAsyncGetPendingList(&list, js_) == NATS_OK) {
        for (int i = 0; i < list.Count; ++i) {
          resent().Add();
          if (js_PublishMsgAsync(js_, &list.Msgs[i], &po) != NATS_OK && list.Msgs[i]) {
            sendAgainLater(list.Msgs[i]);
            // sendAgainLater owns the message now; clearing the slot keeps natsMsgList_Destroy
            // from freeing it as well.
            list.Msgs[i] = nullptr;
          }
        }
        natsMsgList_Destroy(&list);
      }
      lk.lock();
      continue;
    }
    if (retryQ_.empty()) {
      // The limit of one second makes the loop look at stopping_ again even if the notification
      // came just before the wait began.
      retryCv_.wait_for(lk, std::chrono::seconds(1));
      continue;
    }
    // The front entry sets the time for the whole queue. With one message queued at 0 ms and
    // another at 200 ms, both go out at 250 ms, although the second was due at 450 ms.
    const auto when = retryQ_.front().first;
    if (std::chrono::steady_clock::now() < when) {
      retryCv_.wait_until(lk, when);
      continue;
    }
    // Everything that failed goes again at once, in the order first sent (the order of the
    // sequence numbers), so that the log keeps one publisher's messages in order as far as it can.
    std::vector<std::pair<std::uint64_t, natsMsg*>> batch;
    for (auto& [t, m] : retryQ_) batch.emplace_back(seqOf(m), m);
    retryQ_.clear();
    lk.unlock();
    // Retained copies have no number, so seqOf gives 0 and they go first. The stable sort keeps
    // them in the order they were queued, so of two waiting values for one topic the later is sent
    // later.
    std::stable_sort(batch.begin(), batch.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<natsMsg*> again;
    for (auto& [seq, m] : batch) {
      resent().Add();
      if (js_PublishMsgAsync(js_, &m, &po) != NATS_OK && m) again.push_back(m);
    }
    lk.lock();
    for (natsMsg* m : again) retryQ_.emplace_back(std::chrono::steady_clock::now() + kResendPause, m);
  }
}

// ---- receiving -----------------------------------------------------------------------------

void NatsLink::deliver(const std::string& topic, std::string_view payload, std::uint8_t qos) {
  std::shared_ptr<broker::Broker> b;
  {
    std::lock_guard lk(brokerMu_);
    b = broker_.lock();
  }
  if (!b) return;
  // Passed on as not retained: the retained copy travels separately through the bucket and
  // watchRetained.
  mqtt::PublishPacket p(topic, std::string(payload), qos, false, 0);
  broker::DeliverRemote(*b, p);
}

// The message can be destroyed right after the call, because deliver copies the payload into its
// own packet.
void NatsLink::onCoreMsg(natsConnection*, natsSubscription*, natsMsg* m, void* closure) {
  static_cast<NatsLink*>(closure)->deliverCore(m);
  natsMsg_Destroy(m);
}

void NatsLink::deliverCore(natsMsg* m) {
  const char* reply = natsMsg_GetReply(m);
  if (reply && origin_ == reply) return;  // our own (the connection does not echo; a safeguard)
  auto topic = SubjectTopic(corePrefix_, natsMsg_GetSubject(m));
  if (!topic) {
    failed("core_subject").Add();
    log.Error("集群消息主题无法解码", {{"subject", std::string(natsMsg_GetSubject(m)).substr(0, 256)}});
    return;
  }
  received(false).Add();
  deliver(*topic, std::string_view(natsMsg_GetData(m), static_cast<std::size_t>(natsMsg_GetDataLength(m))), 0);
}

// Fetches a batch, delivers it in log order and acknowledges its last message. Messages that are
// skipped, being this node's own or having an undecodable subject, are covered by that
// acknowledgement too, so they do not come back and block the log.
void NatsLink::consume() {
  while (!stopping_.load()) {
    natsMsgList list{};
    jsErrCode jerr = static_cast<jsErrCode>(0);
    natsStatus s = natsSubscription_Fetch(&list, pull_, kFetchBatch, kFetchWaitMs, &jerr);
    if (s == NATS_TIMEOUT) continue;
    if (s != NATS_OK) {
      failed("log_fetch").Add();
      log.Warn("读取集群日志失败，稍后重试", {{"error", statusText(s)}});
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      continue;
    }
    bool delivered = true;
    for (int i = 0; i < list.Count; ++i) {
      natsMsg* m = list.Msgs[i];
      jsMsgMetaData* meta = nullptr;
      if (natsMsg_GetMetaData(&meta, m) == NATS_OK) {
        if (meta->NumDelivered > 1) duplicates().Add();
        jsMsgMetaData_Destroy(meta);
      }
      if (header(m, kNodeHeader) == cfg_.node) continue;  // routed by this node, delivered here already
      auto topic = SubjectTopic(logPrefix_, natsMsg_GetSubject(m));
      if (!topic) {
        failed("log_subject").Add();
        log.Error("集群消息主题无法解码", {{"subject", std::string(natsMsg_GetSubject(m)).substr(0, 256)}});
        continue;
      }
      const std::string q = header(m, kQosHeader);
      // A missing or unknown value counts as QoS 1, since QoS 0 does not travel through the log.
      const std::uint8_t qos = q == "2" ? 2 : 1;
      {
        // Checked before each delivery, because deliver drops a message silently when the broker
        // is gone. The batch then stays unacknowledged and is offered again later, including the
        // part already delivered.
        std::lock_guard lk(brokerMu_);
        delivered = !broker_.expired();
      }
      if (!delivered) break;
      received(true).Add();
      deliver(*topic, std::string_view(natsMsg_GetData(m), static_cast<std::size_t>(natsMsg_GetDataLength(m))), qos);
    }
    // One acknowledgement for the whole batch (the consumer acknowledges all before it).
    if (delivered && list.Count > 0) natsMsg_Ack(list.Msgs[list.Count - 1], nullptr);
    natsMsgList_Destroy(&list);
  }
}

// A watch first yields the bucket's current entries, then an empty entry as the end mark, then
// changes as they happen. Until the mark, the topics seen are collected in initial, so that local
// leftovers can be found.
void NatsLink::watchRetained() {
  kvWatcher* w = nullptr;
  std::unordered_set<std::string> initial;
  bool initialDone = false;
  while (!stopping_.load()) {
    if (!w) {
      natsStatus s = kvStore_WatchAll(&w, kv_, nullptr);
      if (s != NATS_OK) {
        failed("retained_watch").Add();
        log.Warn("监视集群保留消息失败，稍后重试", {{"error", statusText(s)}});
        w = nullptr;
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        continue;
      }
    }
    kvEntry* e = nullptr;
    natsStatus s = kvWatcher_Next(&e, w, kFetchWaitMs);
    if (s == NATS_TIMEOUT) continue;
    if (s != NATS_OK) {
      kvWatcher_Destroy(w);
      w = nullptr;
      continue;
    }
    std::shared_ptr<broker::Broker> b;
    {
      std::lock_guard lk(brokerMu_);
      b = broker_.lock();
    }
    if (!e) {
      // The bucket's current keys are all read: what the local store holds beyond them was
      // deleted in the cluster meanwhile (or never reached it).
      if (!initialDone && b) {
        // With a, b and c stored locally but only a and c in the bucket, b is cleared here by an
        // empty retained message.
        for (const auto& t : broker::RetainedTopics(*b)) {
          if (!initial.contains(t)) broker::RetainRemote(*b, mqtt::PublishPacket(t, std::string(), 0, true, 0));
        }
      }
      initialDone = true;
      initial.clear();
      continue;
    }
    auto topic = KvKeyTopic(kvEntry_Key(e));
    if (!topic) {
      failed("retained_key").Add();
    } else if (b) {
      const auto op = kvEntry_Operation(e);
      const auto* v = static_cast<const char*>(kvEntry_Value(e));
      const int n = kvEntry_ValueLen(e);
      if (op == kvOp_Put && v && n >= 1) {
        // The first byte is the QoS digit written by putRetained; anything outside '0' to '2'
        // counts as 0. For "1on" this gives QoS 1 and the payload "on".
        const std::uint8_t qos = v[0] >= '0' && v[0] <= '2' ? static_cast<std::uint8_t>(v[0] - '0') : 0;
        // Only stored values are collected. A deletion is applied in the branch below and needs no
        // entry.
        if (!initialDone) initial.insert(*topic);
        broker::RetainRemote(
            *b, mqtt::PublishPacket(*topic, std::string(v + 1, static_cast<std::size_t>(n - 1)), qos, true, 0));
      } else {
        broker::RetainRemote(*b, mqtt::PublishPacket(*topic, std::string(), 0, true, 0));
      }
    }
    kvEntry_Destroy(e);
  }
  if (w) {
    kvWatcher_Stop(w);
    kvWatcher_Destroy(w);
  }
}

// ---- interest ------------------------------------------------------------------------------

util::Error NatsLink::Subscribed(std::string_view filter) {
  if (stopping_.load()) return {};
  // One MQTT filter can need several NATS subjects. All are measured before anything is counted,
  // so a refused filter leaves no trace in interest_.
  std::vector<std::string> subjects = FilterSubjects(corePrefix_, filter);
  for (const auto& s : subjects) {
    if (s.size() > kMaxSubjectBytes) {
      refused(false).Add();
      log.Error("订阅主题过长，无法在集群内传递", {{"subjectBytes", s.size()}, {"maxSubjectBytes", kMaxSubjectBytes}});
      return util::Error("cluster: the filter's subject is longer than " + std::to_string(kMaxSubjectBytes) + " bytes");
    }
  }
  {
    std::lock_guard lk(interestMu_);
    interestEntry& e = interest_[std::string(filter)];
    // Subscribers to the same filter share one set of NATS subscriptions: the first makes them,
    // later ones only raise the count.
    if (e.count++ > 0) return {};
    // Without a common group, the filters a/+ and a/b would each bring a copy of a message on a/b,
    // and local subscribers would get it twice.
    const std::string queue = origin_;  // one queue group per node: one copy per node
    for (const auto& s : subjects) {
      natsSubscription* sub = nullptr;
      natsStatus st = natsConnection_QueueSubscribe(&sub, nc_, s.c_str(), queue.c_str(), &NatsLink::onCoreMsg, this);
      if (st != NATS_OK) {
        failed("subscribe").Add();
        log.Error("集群订阅失败", {{"error", statusText(st)}});
        continue;
      }
      // Up to 1,048,576 messages or 268,435,456 bytes may wait for delivery on one subscription;
      // beyond that the library drops new ones.
      natsSubscription_SetPendingLimits(sub, 1 << 20, 256 << 20);
      e.subs.push_back(sub);
    }
  }
  // The interest is in place at the server before the SUBACK: one round trip. While the link
  // is reconnecting the subscription is sent on reconnection instead.
  if (natsConnection_Status(nc_) == NATS_CONN_STATUS_CONNECTED) natsConnection_FlushTimeout(nc_, 1000);
  return {};
}

// Must be called once for each successful Subscribed. The NATS subscriptions end with the last
// one, and a filter that is not known, such as one refused for its length, is ignored.
void NatsLink::Unsubscribed(std::string_view filter) {
  std::vector<natsSubscription*> gone;
  {
    std::lock_guard lk(interestMu_);
    auto it = interest_.find(std::string(filter));
    if (it == interest_.end()) return;
    if (--it->second.count > 0) return;
    gone = std::move(it->second.subs);
    interest_.erase(it);
  }
  // Done after releasing interestMu_, so calls into the library do not hold up others that need
  // the map.
  for (natsSubscription* s : gone) {
    natsSubscription_Unsubscribe(s);
    natsSubscription_Destroy(s);
  }
}

// The subjects are worked out afresh from the filters in use, not read from the live
// subscriptions. Sorting makes the result independent of the order in the map; a subject shared by
// two filters appears twice.
std::vector<std::string> NatsLink::Interest() const {
  std::vector<std::string> out;
  std::lock_guard lk(interestMu_);
  for (const auto& [filter, e] : interest_)
    for (const auto& s : FilterSubjects(corePrefix_, filter)) out.push_back(s);
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace cluster
