// The broker object: construction, start of the endpoints, the I/O runtime and the submission
// of work items.
#include "broker/broker.h"

#include "broker/client.h"
#include "broker/registry.h"
#include "broker/session.h"
#include "broker/stats.h"
#include "broker/pending_connects.h"
#include "broker/sys_tree.h"
#include "broker/topics.h"
#include "broker/work_pool.h"
#include "config/tls.h"
#include "logger/logger.h"
#include "net/connection.h"
#include "net/io_threads.h"
#include "state/store.h"
#include "net/listeners.h"
#include "plugin/bridge/retention.h"

#include <boost/asio/co_spawn.hpp>

#include <algorithm>
#include <exception>
#include <thread>

namespace broker {

namespace asio = boost::asio;

namespace {
auto& log = logger::Get();

void logEscaped(std::exception_ptr e) {
  if (e) detail::logFault(e);
}
}  // namespace

void spawnConnection(const std::shared_ptr<Broker>& b, std::shared_ptr<Connection> conn) {
  auto ex = conn->executor();
  asio::co_spawn(ex, b->handleConnection(std::move(conn)), logEscaped);
}

net::ConnLimits connLimits(const Config& cfg) {
  net::ConnLimits l;
  if (cfg.maxPacketSize > 0) l.maxPacketSize = cfg.maxPacketSize;
  l.maxQueueBytes = cfg.maxClientQueueBytes;
  return l;
}

// ---- broker ----

namespace {
// A configured plugin may block a worker (the database, the outside HTTP service).
bool workersMayBlock(const Plugins& p) { return p.Auth || p.Bridge || p.Cluster; }

// Worker threads when the setting leaves it to us: one per core while the workers never block,
// two per core when they may, so that a few slow calls leave threads for everyone else. Fewer
// threads than that cost throughput; more cost wake-ups and latency at low rates.
int workerThreadsFor(const Config& c, const Plugins& p) {
  if (c.workerThreads > 0) return c.workerThreads;
  const int cores = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  return workersMayBlock(p) ? 2 * cores : cores;
}
}  // namespace

Broker::Broker(std::shared_ptr<Config> cfg, Plugins plugins)
    : config(std::move(cfg)),
      workerPool(WorkerPool::New(config->Worker, workerThreadsFor(*config, plugins))),
      clients(std::make_unique<ClientRegistry>()),
      topicsMgr(NewTopicsManager(static_cast<std::size_t>(std::max(0, config->maxTopicLevels)),
                                 RetainedLimits{config->maxRetainedMessages, config->maxRetainedBytes},
                                 config->wildcardsMatchDollar)),
      sessions(std::make_unique<SessionStore>()),
      pendingConnects(std::make_unique<PendingConnects>(config->maxPendingConnectBytes)),
      auth(std::move(plugins.Auth)),
      bridgeMQ(std::move(plugins.Bridge)),
      cluster(std::move(plugins.Cluster)),
      io_(std::make_unique<net::IoThreads>(config->ioThreads, logEscaped)) {
  // When no worker task can block, a read loop may run its packet itself.
  workerPool->SetCallerRuns(!auth && !bridgeMQ && !cluster);
  topicsMgr->link = cluster.get();
  // A clean stop commits the messages queued for the bridge before connections close, so the
  // acknowledgements that wait for those commits still go out.
  if (bridgeMQ) running_.lock()->onStop.push_back([mq = bridgeMQ] { mq->Close(); });
}

Broker::~Broker() {
  // Ended outside the lock: their threads may ask the broker for what it runs.
  std::unique_ptr<SysTree> sys;
  std::unique_ptr<bridge::Retention> retention;
  {
    auto r = running_.lock();
    sys = std::move(r->sys);
    retention = std::move(r->retention);
  }
  sys.reset();
  retention.reset();
  sessionSweep.reset();  // its timer goes before the I/O contexts
  io_.reset();           // no more I/O, then the workers finish what is queued
  workerPool.reset();
}

namespace {
// Opens the state file and brings back the retained messages; then every retained change is
// written there too.
util::Error openState(Broker& b) {
  auto st = state::Store::Open(kStateFile, std::chrono::milliseconds(b.config->persistenceInterval));
  if (!st) return st.error();
  b.stateStore = std::move(*st);
  auto retained = b.stateStore->LoadRetained();
  if (!retained) return retained.error();
  std::int64_t restored = 0;
  for (auto& r : *retained) {
    // Statistics an older tarq wrote: this start publishes its own.
    if (!PersistedRetained(r.topic)) {
      b.stateStore->DeleteRetained(r.topic);
      continue;
    }
    // A name no subscriber can be sent (an older tarq retained such names): dropped.
    if (!DeliverableTopic(r.topic)) {
      log.Warn("状态文件中的保留消息主题无效，已丢弃", {{"TopicName", r.topic.substr(0, 256)}});
      b.stateStore->DeleteRetained(r.topic);
      continue;
    }
    mqtt::PublishPacket p(std::move(r.topic), std::move(r.payload), r.qos, true, 0);
    if (!r.props.empty() || r.expiresAt != 0) {
      p.Body = std::make_shared<const mqtt::PublishBody>(p.Body->TopicName, p.Body->Payload, std::move(r.props),
                                                         r.expiresAt);
    }
    if (auto err = b.topicsMgr->Retain(p)) log.Error("恢复保留消息错误", {logger::Err(err)});
    else ++restored;
  }
  b.topicsMgr->SetStore(b.stateStore.get());
  auto sessions = b.stateStore->LoadSessions();
  if (!sessions) return sessions.error();
  const auto nSessions = static_cast<std::int64_t>(sessions->size());
  b.sessions->Load(b, std::move(*sessions));
  // A clean stop writes every session and retained change once the workers are idle, before
  // the connections close.
  b.OnStop([self = &b] { self->FlushState(); });
  log.Info("状态文件已载入", {{"file", kStateFile}, {"retained", restored}, {"sessions", nSessions}});
  return {};
}
}  // namespace

void Broker::FlushState() {
  if (stateStore) stateStore->Flush();
}

util::Result<std::shared_ptr<Broker>> NewBroker(std::shared_ptr<Config> config, Plugins plugins) {
  if (!config) config = std::make_shared<Config>(config::DefaultConfig());
  auto b = std::make_shared<Broker>(config, std::move(plugins));
  b->loginThrottle = std::make_shared<util::LoginThrottle>(
      util::LoginThrottle::Settings{std::chrono::milliseconds(config->loginDelayMs),
                                    std::chrono::milliseconds(std::max(config->loginDelayMs, config->loginMaxDelayMs)),
                                    config->loginAccountBudget, std::chrono::seconds(config->loginAccountWindow)});
  if (config->persistence) {
    if (auto err = openState(*b)) {
      log.Error("打开状态文件错误", {logger::Err(err)});
      return err;
    }
  }
  startSessionExpiry(b);
  // One TLS configuration for both listeners that need one; either fails the start alike.
  if (!config->TlsPort.empty() || (!config->WsPort.empty() && config->WsTLS)) {
    auto tls = config::NewTLSConfig(config->TlsInfo);
    if (!tls) {
      log.Error("新建 tlsConfig 错误", {logger::Err(tls.error())});
      return tls.error();
    }
    b->tlsConfig = *tls;
  }
  return b;
}

void Broker::Start() {
  auto self = shared_from_this();
  stats::RegisterCollectors(self);
  net::RegisterConnectionMetrics();
  auto listener = [this](const char* name) {
    auto st = std::make_shared<net::ListenerState>();
    running_.lock()->listeners.emplace_back(name, st);
    return st;
  };
  auto& ctx = io_->first();
  if (!config->Port.empty()) asio::co_spawn(ctx, startTcpListening(false, listener("tcp")), logEscaped);
  if (!config->WsPort.empty()) asio::co_spawn(ctx, startWebsocketListening(listener("ws")), logEscaped);
  if (!config->TlsPort.empty()) asio::co_spawn(ctx, startTcpListening(true, listener("tls")), logEscaped);
  io_->run();
  {
    auto r = running_.lock();
    if (config->sysInterval > 0) r->sys = std::make_unique<SysTree>(self, std::chrono::seconds(config->sysInterval));
    bridge::RetentionRules rules{config->messageMaxAgeDays, config->messageMaxRowsPerTopic};
    if (rules.any()) {
      r->retention = std::make_unique<bridge::Retention>(rules, std::chrono::seconds(config->retentionInterval));
    }
  }
}

asio::io_context& Broker::timerContext() { return io_->first(); }

void Broker::SubmitWork(Message msg) {
  if (!msg.client) return;
  const std::string cid = msg.client->info.clientID;
  workerPool->Submit(cid, [m = std::move(msg)]() mutable { ProcessMessage(m); });
}

}  // namespace broker
