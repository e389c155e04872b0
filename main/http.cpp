// The HTTP administration server's settings and the adapter that gives it the broker's
// operations: the server knows the broker only through httpsvr::BrokerAccess.
#include "main/http.h"

#include "broker/broker.h"
#include "broker/registry.h"
#include "broker/session_report.h"
#include "broker/stats.h"
#include "broker/topics.h"
#include "net/listeners.h"
#include "util/sqlite.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>

namespace tarq {

namespace {

using broker::Broker;

constexpr const char* brokerVersion = "2.0";

nlohmann::json brokerInfo(const Broker& b) {
  const config::Config& c = *b.config;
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
      {"messagesReceived", broker::stats::messagesReceived()},
      {"messagesSent", broker::stats::messagesSent()},
      {"storeFailures", broker::stats::storeFailures()},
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
        {"subscriptions", s.filters},
        {"inflight", s.inflight},
        {"queued", s.queued},
    });
  }
  return list;
}

// The report of GET /healthz: healthy when every MQTT listener accepts and the database file
// answers a read on a connection of its own; the body names each part and the failing ones.
std::pair<bool, nlohmann::json> health(const Broker& b) {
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

nlohmann::json sessions(Broker& b) {
  nlohmann::json list = nlohmann::json::array();
  for (const auto& s : broker::ListSessions(b)) {
    list.push_back({
        {"clientID", s.clientID},
        {"username", s.username},
        {"connected", s.connected},
        {"queued", s.queued},
        {"inflight", s.inflight},
        {"subscriptions", s.subscriptions},
        {"expiresAt", s.expiresAt ? nlohmann::json(*s.expiresAt) : nlohmann::json()},
    });
  }
  return list;
}

}  // namespace

std::unique_ptr<httpsvr::HttpServer> NewHttpServer(const config::Config& c, const std::shared_ptr<Broker>& b) {
  auto s = std::make_unique<httpsvr::HttpServer>();
  s->HttpPort = c.HttpPort;
  s->Secret = c.jwtSecret;
  s->Threads = c.httpThreads;
  s->limits.host = c.httpHost;
  s->limits.maxBodyBytes = c.httpMaxBodyBytes;
  s->limits.maxJsonDepth = c.httpMaxJsonDepth;
  s->limits.maxPageLength = c.httpMaxPageLength;
  s->limits.maxAnswerBytes = c.httpMaxAnswerBytes;
  s->limits.maxConnections = c.httpMaxConnections;
  s->limits.maxConnectionsPerAddress = c.httpMaxConnectionsPerAddress;
  s->limits.headerTimeout = std::chrono::seconds(c.httpHeaderTimeout);
  s->limits.idleTimeout = std::chrono::seconds(c.httpIdleTimeout);
  s->limits.loginDelay = std::chrono::milliseconds(c.loginDelayMs);
  s->limits.loginMaxDelay = std::chrono::milliseconds(std::max(c.loginDelayMs, c.loginMaxDelayMs));
  s->limits.loginAccountBudget = c.loginAccountBudget;
  s->limits.loginAccountWindow = std::chrono::seconds(c.loginAccountWindow);
  s->Throttle = b->loginThrottle;  // one budget for the HTTP login and the MQTT CONNECT
  s->StreamQueueLength = c.streamQueueLength;
  s->StreamQueueBytes = c.streamQueueBytes;
  s->MaxStreams = c.maxStreams;
  s->MaxStreamsPerUser = c.maxStreamsPerUser;
  s->StreamKeepAlive = std::chrono::seconds(c.streamKeepAlive);
  s->MetricsToken = c.metricsToken;
  s->AllowedOrigins = c.httpAllowedOrigins;
  s->AllowedHosts = c.httpAllowedHosts;

  httpsvr::BrokerAccess& a = s->broker;
  a.DisConnClient = [b](const std::string& clientID) { return b->DisConnClientByClientId(clientID); };
  a.PublishMessage = [b](const std::string& userName, mqtt::PublishPacket packet) {
    b->PublishMsgByUserName(userName, std::move(packet));
  };
  a.BrokerInfo = [b] { return brokerInfo(*b); };
  a.Connections = [b] { return connections(*b); };
  a.ObserveMessages = [b](std::function<void(const mqtt::PublishPacket&)> fn) {
    return b->observers.Add(std::move(fn));
  };
  a.Health = [b] { return health(*b); };
  a.Sessions = [b] { return sessions(*b); };
  a.EndSession = [b](const std::string& clientID, const std::optional<std::string>& owner) {
    return broker::EndSession(*b, clientID, owner);
  };
  return s;
}

}  // namespace tarq
