// The clean stop and the reload of the provider's files.
#include "broker/broker.h"

#include "broker/client.h"
#include "broker/registry.h"
#include "broker/sys_tree.h"
#include "broker/work_pool.h"
#include "logger/logger.h"
#include "net/connection.h"
#include "net/listeners.h"
#include "plugin/bridge/retention.h"

#include <thread>

namespace broker {

namespace {
auto& log = logger::Get();
}  // namespace

std::vector<std::pair<std::string, std::shared_ptr<net::ListenerState>>> Broker::listenerStates() const {
  return running_.lock()->listeners;
}

void Broker::OnStop(std::function<void()> step) { running_.lock()->onStop.push_back(std::move(step)); }

bool Broker::Stop(std::chrono::steady_clock::time_point deadline) {
  if (stopping_.exchange(true, std::memory_order_acq_rel)) return false;
  std::unique_ptr<SysTree> sys;
  std::unique_ptr<bridge::Retention> retention;
  std::vector<std::function<void()>> steps;
  {
    auto r = running_.lock();
    sys = std::move(r->sys);
    retention = std::move(r->retention);
    steps = r->onStop;
    for (auto& [name, st] : r->listeners) st->Stop();
  }
  sys.reset();
  retention.reset();  // a pass in progress ends after its current transaction

  // No packet is read any more: a read loop that wakes finds its client cancelled, and a client
  // registered from now on does not start reading (readLoop checks stopping()).
  clients->Range([](const std::string&, const ClientRegistry::ClientPtr& c) {
    c->cancelled.store(true, std::memory_order_release);
    return true;
  });
  if (!workerPool->WaitIdle(deadline)) {
    log.Error("关闭时工作线程未能及时完成");
    return false;
  }
  for (auto& step : steps) step();
  flushed_.store(true, std::memory_order_release);

  // Close every client's connection; each writes what is queued (the acknowledgements of the
  // last commits among it) before it closes.
  std::vector<std::shared_ptr<Connection>> closing;
  clients->Range([&closing](const std::string&, const ClientRegistry::ClientPtr& c) {
    // An MQTT 5 client is told why, after everything queued before.
    if (c->info.protocolVersion == 5) (void)c->queueWrite(c->disconnectPacket(mqtt::ReasonCode::ServerShuttingDown));
    std::shared_ptr<Connection> conn;
    {
      auto l = c->link.lock();
      l->closed = true;
      conn = std::move(l->conn);
    }
    if (conn) {
      conn->Close();
      closing.push_back(std::move(conn));
    }
    return true;
  });
  for (;;) {
    std::erase_if(closing, [](const std::shared_ptr<Connection>& c) { return !c->writing(); });
    if (closing.empty()) return true;
    if (std::chrono::steady_clock::now() >= deadline) {
      log.Warn("关闭时仍有连接未写完", {{"connections", closing.size()}});
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

void Broker::Reload() {
  const std::string& name = config->Plugins.Auth;
  if (!auth) {
    log.Info("收到重新加载信号，没有需要重新读取的认证文件");
    return;
  }
  const std::string file = auth->ReloadFile();
  if (file.empty()) {
    log.Info("收到重新加载信号，没有需要重新读取的认证文件", {{"provider", name}});
    return;
  }
  if (util::Error err = auth->Reload()) {
    log.Error("重新加载认证文件失败，继续使用原有规则", {{"provider", name}, {"file", file}, logger::Err(err)});
    return;
  }
  log.Info("已重新加载认证文件", {{"provider", name}, {"file", file}});
}

}  // namespace broker
