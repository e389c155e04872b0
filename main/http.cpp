// The HTTP administration server's settings and the adapter that gives it the broker's
// operations: the server knows the broker only through httpsvr::BrokerAccess.
#include "main/http.h"

#include "broker/broker.h"
#include "broker/client.h"
#include "broker/registry.h"
#include "broker/session_report.h"
#include "broker/stats.h"
#include "broker/topics.h"
#include "net/listeners.h"
#include "util/sqlite.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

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
      // The authentication provider at work, "" when none (every client may then do anything):
      // a name that selects no provider counts as none.
      {"auth", b.auth ? c.Plugins.Auth : std::string()},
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

// The retained messages on topics that begin with prefix, in topic order. A prefix without
// wildcard characters that ends a level narrows the walk to its subtree ("a/b/" to "a/b/#");
// otherwise every message is collected and filtered. "$SYS/#" is asked apart, since "#" may be
// configured not to select names that begin with "$".
std::vector<mqtt::PublishPacket> retainedMessages(Broker& b, const std::string& prefix) {
  std::vector<mqtt::PublishPacket> list;
  if (!b.topicsMgr) return list;
  const bool narrow = prefix.ends_with('/') && prefix.find_first_of("+#") == std::string::npos;
  if (!narrow || b.topicsMgr->GetRetained(prefix + "#", list)) {
    list.clear();
    // Errors of GetRetained concern the filter only; "#" and "$SYS/#" are valid ones.
    (void)b.topicsMgr->GetRetained("#", list);
    if (std::string_view("$SYS/").starts_with(prefix) || prefix.starts_with("$SYS/")) {
      (void)b.topicsMgr->GetRetained("$SYS/#", list);
    }
  }
  std::erase_if(list, [&](const mqtt::PublishPacket& p) { return !p.TopicName().starts_with(prefix); });
  std::sort(list.begin(), list.end(),
            [](const mqtt::PublishPacket& x, const mqtt::PublishPacket& y) { return x.TopicName() < y.TopicName(); });
  list.erase(std::unique(list.begin(), list.end(),
                         [](const mqtt::PublishPacket& x, const mqtt::PublishPacket& y) {
                           return x.TopicName() == y.TopicName();
                         }),
             list.end());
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

// Closes every client connected with this user name (an account deleted under it).
std::size_t disconnectUser(Broker& b, const std::string& userName) {
  if (!b.clients) return 0;
  std::vector<std::shared_ptr<broker::client>> found;
  b.clients->Range([&](const std::string&, const broker::ClientRegistry::ClientPtr& c) {
    if (c->info.username == userName) found.push_back(c);
    return true;
  });
  std::size_t closed = 0;
  for (const auto& c : found) {
    // Only while it is still registered: a client that took its identifier over stays.
    if (!b.clients->CompareAndDelete(c->info.clientID, c.get())) continue;
    c->Close();
    ++closed;
  }
  return closed;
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
  s->limits.tokenLifetime = std::chrono::hours(c.tokenHours);
  s->limits.stayLifetime =
      std::max<std::chrono::seconds>(std::chrono::hours(24) * c.tokenStayDays, s->limits.tokenLifetime);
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
  a.DisconnectUser = [b](const std::string& userName) { return disconnectUser(*b, userName); };
  a.PublishMessage = [b](const std::string& userName, mqtt::PublishPacket packet) {
    b->PublishMsgByUserName(userName, std::move(packet));
  };
  a.BrokerInfo = [b] { return brokerInfo(*b); };
  a.Connections = [b] { return connections(*b); };
  a.ObserveMessages = [b](std::function<void(const mqtt::PublishPacket&)> fn) {
    return b->observers.Add(std::move(fn));
  };
  a.RetainedMessages = [b](const std::string& prefix) { return retainedMessages(*b, prefix); };
  a.Health = [b] { return health(*b); };
  a.Sessions = [b] { return sessions(*b); };
  a.EndSession = [b](const std::string& clientID, const std::optional<std::string>& owner) {
    return broker::EndSession(*b, clientID, owner);
  };
  return s;
}

}  // namespace tarq
