// The broker object: construction, start of the endpoints, the I/O runtime and the submission
// of work items.
#include "broker/broker.h"

#include "broker/client.h"
#include "broker/registry.h"
#include "broker/runtime.h"
#include "broker/topics.h"
#include "broker/work_pool.h"
#include "logger/logger.h"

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

// ---- runtime ----

Broker::Runtime::Runtime(int ioThreads) {
  std::size_t n = ioThreads > 0 ? static_cast<std::size_t>(ioThreads) : std::max(1u, std::thread::hardware_concurrency());
  for (std::size_t i = 0; i < n; ++i) {
    contexts.push_back(std::make_unique<asio::io_context>(1));
    guards.emplace_back(contexts.back()->get_executor());
  }
}

Broker::Runtime::~Runtime() {
  guards.clear();
  for (auto& c : contexts) c->stop();
  for (auto& t : threads) t.join();
}

asio::io_context& Broker::Runtime::nextContext() {
  return *contexts[next.fetch_add(1, std::memory_order_relaxed) % contexts.size()];
}

void Broker::Runtime::run() {
  if (running) return;
  running = true;
  for (auto& c : contexts) {
    threads.emplace_back([ctx = c.get()] {
      for (;;) {
        try {
          ctx->run();
          return;
        } catch (...) {
          detail::logFault(std::current_exception());
        }
      }
    });
  }
}

void spawnConnection(const std::shared_ptr<Broker>& b, std::shared_ptr<Connection> conn) {
  auto ex = conn->executor();
  asio::co_spawn(ex, b->handleConnection(std::move(conn)), logEscaped);
}

ConnLimits connLimits(const Config& cfg) {
  ConnLimits l;
  if (cfg.maxPacketSize > 0) l.maxPacketSize = cfg.maxPacketSize;
  l.maxQueueBytes = cfg.maxClientQueueBytes;
  return l;
}

// ---- broker ----

namespace {
// A configured plugin may block a worker (the database, the outside HTTP service).
bool workersMayBlock(const Config& c) { return c.Plugins.Auth || c.Plugins.Bridge; }

// Worker threads when the setting leaves it to us: one per core while the workers never block,
// two per core when they may, so that a few slow calls leave threads for everyone else. Fewer
// threads than that cost throughput; more cost wake-ups and latency at low rates.
int workerThreadsFor(const Config& c) {
  if (c.workerThreads > 0) return c.workerThreads;
  const int cores = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  return workersMayBlock(c) ? 2 * cores : cores;
}
}  // namespace

Broker::Broker(std::shared_ptr<Config> cfg)
    : config(std::move(cfg)),
      workerPool(WorkerPool::New(config->Worker, workerThreadsFor(*config))),
      clients(std::make_unique<ClientRegistry>()),
      topicsMgr(NewTopicsManager()),
      rt_(std::make_unique<Runtime>(config->ioThreads)) {
  // When no worker task can block, a read loop may run its packet itself.
  workerPool->SetCallerRuns(!workersMayBlock(*config));
}

Broker::~Broker() {
  rt_.reset();  // no more I/O, then the workers finish what is queued
  workerPool.reset();
}

util::Result<std::shared_ptr<Broker>> NewBroker(std::shared_ptr<Config> config) {
  if (!config) config = std::make_shared<Config>(DefaultConfig());
  auto b = std::make_shared<Broker>(config);
  if (!config->TlsPort.empty()) {
    auto tls = NewTLSConfig(config->TlsInfo);
    if (!tls) {
      log.Error("新建 tlsConfig 错误", {logger::Err(tls.error())});
      return tls.error();
    }
    b->tlsConfig = *tls;
  }
  b->auth = config->Plugins.Auth;
  b->bridgeMQ = config->Plugins.Bridge;
  return b;
}

void Broker::Start() {
  auto self = shared_from_this();
  if (!config->HttpPort.empty()) {
    std::thread([self] { StartHttpListening(self); }).detach();
  }
  auto& ctx = *rt_->contexts.front();
  if (!config->Port.empty()) asio::co_spawn(ctx, startTcpListening(false), logEscaped);
  if (!config->WsPort.empty()) asio::co_spawn(ctx, startWebsocketListening(), logEscaped);
  if (!config->TlsPort.empty()) asio::co_spawn(ctx, startTcpListening(true), logEscaped);
  rt_->run();
}

void Broker::SubmitWork(Message msg) {
  if (!msg.client) return;
  const std::string cid = msg.client->info.clientID;
  workerPool->Submit(cid, [m = std::move(msg)]() mutable { ProcessMessage(m); });
}

}  // namespace broker
