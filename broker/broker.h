// The broker object: settings, the registry of connected clients, the topic store, the worker
// pool and the plugins. NewBroker builds it; Start opens the configured endpoints.
#pragma once

#include "broker/observers.h"
#include "config/config.h"
#include "logger/logger.h"
#include "mqtt/packet.h"
#include "plugin/auth/auth.h"
#include "plugin/bridge/bridge.h"
#include "util/error.h"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ssl/context.hpp>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>

namespace net {
class Connection;
class IoThreads;
struct ConnLimits;
}  // namespace net

namespace broker {

using config::Config;
using config::TLSInfo;
using net::Connection;  // the byte stream of one client: plain TCP, TLS or WebSocket

// The plugin instances the broker works with; main makes them from the names in the settings.
struct Plugins {
  std::shared_ptr<auth::Auth> Auth;    // none: every connection and topic is allowed
  std::shared_ptr<bridge::MQ> Bridge;  // none: nothing is stored
};

class client;
class WorkerPool;
class TopicsManager;
class ClientRegistry;

// The work item of one packet: the client that sent it and the packet as read.
struct Message {
  std::shared_ptr<broker::client> client;
  mqtt::ControlPacket packet;
};

// Counters for the broker's own status pages (refusals and drops: broker/counters.h).
struct Stats {
  std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
  std::atomic<std::uint64_t> messagesReceived{0};  // PUBLISH packets accepted from clients
  std::atomic<std::uint64_t> messagesSent{0};      // PUBLISH packets written to clients
  std::atomic<std::uint64_t> storeFailures{0};     // publishes on declared topics the bridge failed to keep
};

class Broker : public std::enable_shared_from_this<Broker> {
 public:
  Broker(std::shared_ptr<Config> cfg, Plugins plugins);
  ~Broker();
  Broker(const Broker&) = delete;
  Broker& operator=(const Broker&) = delete;

  // Launches the HTTP server, the plain listener, the WebSocket endpoint and the TLS listener
  // (each only when its port is set) and returns at once.
  void Start();

  // The life of one accepted connection: the CONNECT handshake, then the client's read loop.
  boost::asio::awaitable<void> handleConnection(std::shared_ptr<Connection> conn);

  // Worker pool: queues ProcessMessage(msg) on the worker of the client's identifier; blocks
  // while that worker's queue is full (the read loop waits asynchronously instead).
  void SubmitWork(Message msg);

  // Authorisation gate and bridge (without a provider or bridge: allow / store nothing).
  bool CheckConnectAuth(const std::string& clientID, const std::string& username, const std::string& password);
  bool CheckTopicAuth(const std::string& action, const std::string& clientID, const std::string& username,
                      const std::string& ip, const std::string& topic);
  // Whether the client may publish on topic (a PUBLISH, or its will): names that begin with "$"
  // are the broker's own, then the gate (action "2"). A refusal is logged here.
  bool PublishAllowed(const std::string& clientID, const std::string& username, const std::string& ip,
                      const std::string& topic);
  std::pair<bool, util::Error> PublishBridge(const bridge::Element& e);
  // Offers e to the bridge and returns at once; done(stored, err) follows once the bridge is
  // finished with it (possibly on another thread), in the order of the calls. Without a bridge,
  // or for an element that is never stored, done runs at once on the caller's thread.
  void PublishBridgeAsync(const bridge::Element& e, bridge::MQ::Done done);

  // Server-side publishing and control.
  void PublishMessage(const mqtt::PublishPacket& packet);
  void PublishMsgByUserName(const std::string& userName, mqtt::PublishPacket packet);
  bool DisConnClientByClientId(const std::string& clientId);
  util::Error PublishMessageByClientId(const mqtt::PublishPacket& packet, const std::string& clientID);
  void OnlineOfflineNotification(const std::string& clientID, bool online);

  std::shared_ptr<Config> config;
  std::shared_ptr<boost::asio::ssl::context> tlsConfig;
  std::unique_ptr<WorkerPool> workerPool;
  std::unique_ptr<ClientRegistry> clients;
  std::unique_ptr<TopicsManager> topicsMgr;
  std::shared_ptr<auth::Auth> auth;
  std::shared_ptr<bridge::MQ> bridgeMQ;
  Stats stats;
  MessageObservers observers;  // the HTTP server's live streams

 private:
  std::unique_ptr<net::IoThreads> io_;
  boost::asio::awaitable<void> startTcpListening(bool isTls);
  boost::asio::awaitable<void> startWebsocketListening();
  boost::asio::awaitable<std::shared_ptr<client>> handshake(std::shared_ptr<Connection> conn);
  friend class client;
};

// Builds the broker with the settings (DefaultConfig when none) and the plugin instances.
util::Result<std::shared_ptr<Broker>> NewBroker(std::shared_ptr<Config> config, Plugins plugins = {});

// Builds the HttpServer with this broker's control operations and runs it; returns when the
// HTTP port cannot be served.
void StartHttpListening(const std::shared_ptr<Broker>& b);

// Starts handleConnection for conn on its executor; a fault that escapes it is logged.
void spawnConnection(const std::shared_ptr<Broker>& b, std::shared_ptr<Connection> conn);

// The log fields of a connection: montageFields, then "clientID" and "addr" (the peer's address
// and port; empty when the connection is gone).
logger::Fields getMontageLogFields(const std::string& clientID, const Connection* conn, logger::Fields montageFields);

// The limits every connection of the broker gets.
net::ConnLimits connLimits(const Config& cfg);

}  // namespace broker
