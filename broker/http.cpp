// Starts the HTTP administration server with this broker's control operations. The server
// reaches the broker only through the function values set here.
#include "broker/broker.h"
#include "broker/registry.h"
#include "broker/stats.h"
#include "broker/topics.h"
#include "httpsvr/server.h"
#include "net/listeners.h"
#include "util/sqlite.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>

namespace broker {

namespace {

constexpr const char* brokerVersion = "2.0";

nlohmann::json brokerInfo(const Broker& b) {
  const Config& c = *b.config;
  auto uptime = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - b.stats.started);
  nlohmann::json endpoints = {
      {"host", c.Host},
      {"port", c.Port},
      {"tlsHost", c.TlsHost},
      {"tlsPort", c.TlsPort},
      {"wsHost", c.wsHost},
      {"wsPort", c.WsPort},
      // Config::check gives a WebSocket port without a path its default path.
      {"wsPath", c.WsPath},
      {"wsTLS", c.WsTLS},
  };
  return {
      {"version", brokerVersion},
      {"uptime", uptime.count()},
      {"endpoints", std::move(endpoints)},
      {"clients", b.clients ? b.clients->Size() : 0},
      {"subscriptions", b.topicsMgr ? b.topicsMgr->SubscriptionCount() : 0},
      {"retained", b.topicsMgr ? b.topicsMgr->RetainedCount() : 0},
      {"messagesReceived", stats::messagesReceived()},
      {"messagesSent", stats::messagesSent()},
      {"storeFailures", stats::storeFailures()},
  };
}

nlohmann::json connections(const Broker& b) {
  nlohmann::json list = nlohmann::json::array();
  if (!b.clients) return list;
  for (const auto& s : b.clients->Statuses()) {
    list.push_back({
        {"clientID", s.clientID},
        {"username", s.username},
        {"remoteAddr", s.remoteAddr},
        {"connectedSince", s.connectedSince},
        {"keepalive", s.keepalive},
        {"protocol", s.protocol},
        {"subscriptions", s.subscriptions},
        {"inflight", s.inflight},
    });
  }
  return list;
}

}  // namespace

std::pair<bool, nlohmann::json> Health(const Broker& b) {
  nlohmann::json listeners = nlohmann::json::object();
  nlohmann::json failing = nlohmann::json::array();
  for (const auto& [name, state] : b.listenerStates()) {
    std::string problem = state->problem();
    if (problem.empty()) {
      listeners[name] = "ok";
    } else {
      listeners[name] = problem;
      failing.push_back(name);
    }
  }
  std::string database = "ok";
  if (util::Error err = util::ProbeDB()) {
    database = err.message();
    failing.push_back("database");
  }
  const bool ok = failing.empty();
  return {ok,
          {{"status", ok ? "ok" : "unavailable"},
           {"listeners", std::move(listeners)},
           {"database", database},
           {"failing", std::move(failing)}}};
}

void StartHttpListening(const std::shared_ptr<Broker>& b) {
  const Config& c = *b->config;
  httpsvr::HttpServer s;
  s.HttpPort = c.HttpPort;
  s.Secret = c.jwtSecret;
  s.Threads = c.httpThreads;
  s.limits.host = c.httpHost;
  s.limits.maxBodyBytes = c.httpMaxBodyBytes;
  s.limits.maxJsonDepth = c.httpMaxJsonDepth;
  s.limits.maxPageLength = c.httpMaxPageLength;
  s.limits.maxAnswerBytes = c.httpMaxAnswerBytes;
  s.limits.maxConnections = c.httpMaxConnections;
  s.limits.headerTimeout = std::chrono::seconds(c.httpHeaderTimeout);
  s.limits.idleTimeout = std::chrono::seconds(c.httpIdleTimeout);
  s.limits.loginDelay = std::chrono::milliseconds(c.loginDelayMs);
  s.limits.loginMaxDelay = std::chrono::milliseconds(std::max(c.loginDelayMs, c.loginMaxDelayMs));
  s.DisConnClient = [b](const std::string& clientID) { return b->DisConnClientByClientId(clientID); };
  s.PublishMessage = [b](const std::string& userName, mqtt::PublishPacket packet) {
    b->PublishMsgByUserName(userName, std::move(packet));
  };
  s.BrokerInfo = [b] { return brokerInfo(*b); };
  s.Connections = [b] { return connections(*b); };
  s.ObserveMessages = [b](std::function<void(const mqtt::PublishPacket&)> fn) {
    return b->observers.Add(std::move(fn));
  };
  s.StreamQueueLength = b->config->streamQueueLength;
  s.StreamQueueBytes = b->config->streamQueueBytes;
  s.MaxStreams = b->config->maxStreams;
  s.StreamKeepAlive = std::chrono::seconds(b->config->streamKeepAlive);
  s.Health = [b] { return Health(*b); };
  s.MetricsToken = b->config->metricsToken;
  s.Run();
}

}  // namespace broker
