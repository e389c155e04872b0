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
#include "util/guarded.h"
#include "util/login_throttle.h"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ssl/context.hpp>
#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace boost::asio {
class io_context;
}  // namespace boost::asio

namespace net {
class Connection;
class IoThreads;
class ListenerState;
struct ConnLimits;
struct Endpoint;
}  // namespace net

namespace state {
class Store;
}  // namespace state
namespace bridge {
class Retention;
}

namespace broker {

// The state file beside the message database.
inline constexpr const char* kStateFile = "data/state.db";

using config::Config;
using config::TLSInfo;
using net::Connection;  // the byte stream of one client: plain TCP, TLS or WebSocket

class ClusterLink;

// The plugin instances the broker works with; main makes them from the names in the settings.
struct Plugins {
  std::shared_ptr<auth::Auth> Auth;      // none: every connection and topic is allowed
  std::shared_ptr<bridge::MQ> Bridge;    // none: nothing is stored
  std::shared_ptr<ClusterLink> Cluster;  // none: this broker alone (broker/cluster_link.h)
};

class client;
class WorkerPool;
class TopicsManager;
class ClientRegistry;
class SessionStore;
class SysTree;
class PendingConnects;

// The work item of one packet: the client that sent it and the packet as read.
struct Message {
  std::shared_ptr<broker::client> client;
  mqtt::ControlPacket packet;
};

// The broker's start; its counters are in broker/stats.h (messages, CONNACK and provider
// refusals) and broker/counters.h (what the bounds refuse or drop).
struct Stats {
  std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
};

class Broker : public std::enable_shared_from_this<Broker> {
 public:
  Broker(std::shared_ptr<Config> cfg, Plugins plugins);
  ~Broker();
  Broker(const Broker&) = delete;
  Broker& operator=(const Broker&) = delete;

  // Launches the plain listener, the WebSocket endpoint and the TLS listener (each only when its
  // port is set), the $SYS statistics and the retention of stored messages (when configured),
  // and returns at once. (main starts the HTTP server beside it.)
  void Start();

  // The clean stop (SIGINT, SIGTERM), each step bounded by deadline: stops the $SYS statistics
  // and the retention task, closes the MQTT listeners, stops reading from every client, lets
  // the workers finish the packets already read, runs the stop steps (OnStop: the bridge
  // commits what is queued, so acknowledgements waiting for it go out), then closes every
  // client connection (no will, no presence notification) and waits until their queued bytes
  // are written. True when it finished before deadline.
  bool Stop(std::chrono::steady_clock::time_point deadline);
  // Adds a step to the clean stop, run after the workers are idle and before the connections
  // close, in the order added: what must be written before the process ends (the bridge's
  // queue; the sessions' state once sessions are kept).
  void OnStop(std::function<void()> step);
  bool stopping() const { return stopping_.load(std::memory_order_acquire); }
  // Whether Stop has run every stop step: after that only connections are closing.
  bool flushed() const { return flushed_.load(std::memory_order_acquire); }

  // SIGHUP: the authentication provider reads its files again (authfile's rules, authhttp's
  // settings); a file with errors is refused with a log line and the rules in force stay.
  // Connections are not touched.
  void Reload();

  // The I/O thread of the broker's own timers (the session expiry sweep); it runs from Start on.
  boost::asio::io_context& timerContext();

  // The MQTT endpoints Start opened, by listener name ("tcp", "tls", "ws").
  std::vector<std::pair<std::string, std::shared_ptr<net::ListenerState>>> listenerStates() const;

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

  // Writes every queued change of the state file (retained messages, sessions) and returns once
  // it is on disk. A stop step of the clean stop (OnStop); without persistence it does nothing.
  void FlushState();

  std::shared_ptr<Config> config;
  std::shared_ptr<boost::asio::ssl::context> tlsConfig;  // of the TLS listener and the secure WebSocket one
  std::unique_ptr<WorkerPool> workerPool;
  std::unique_ptr<ClientRegistry> clients;
  std::unique_ptr<TopicsManager> topicsMgr;
  std::unique_ptr<state::Store> stateStore;             // data/state.db; none with persistence off
  std::unique_ptr<SessionStore> sessions;               // clean-session-0 sessions by client identifier
  std::shared_ptr<std::function<void()>> sessionSweep;  // the expiry sweep's next step
  std::unique_ptr<PendingConnects> pendingConnects;     // connections before the end of their CONNECT
  std::shared_ptr<auth::Auth> auth;
  // Failed password checks by address and account, shared with the HTTP login (main gives the
  // HTTP server this one); consulted only with a provider.
  std::shared_ptr<util::LoginThrottle> loginThrottle;
  std::shared_ptr<bridge::MQ> bridgeMQ;
  std::shared_ptr<ClusterLink> cluster;  // the other nodes; none without the "cluster" setting
  Stats stats;
  MessageObservers observers;  // the HTTP server's live streams (through main's adapter)

 private:
  std::unique_ptr<net::IoThreads> io_;
  boost::asio::awaitable<void> startTcpListening(bool isTls, std::shared_ptr<net::ListenerState> state);
  boost::asio::awaitable<void> startWebsocketListening(std::shared_ptr<net::ListenerState> state);
  boost::asio::awaitable<void> serve(net::Endpoint ep);

  // What Start opens and Stop ends, reachable only through its lock.
  struct running {
    std::vector<std::pair<std::string, std::shared_ptr<net::ListenerState>>> listeners;
    std::vector<std::function<void()>> onStop;
    std::unique_ptr<SysTree> sys;
    std::unique_ptr<bridge::Retention> retention;
  };
  mutable util::Guarded<running, std::mutex> running_;
  std::atomic<bool> stopping_{false};
  std::atomic<bool> flushed_{false};
  boost::asio::awaitable<std::shared_ptr<client>> handshake(std::shared_ptr<Connection> conn);
  friend class client;
};

// Builds the broker with the settings (DefaultConfig when none) and the plugin instances.
util::Result<std::shared_ptr<Broker>> NewBroker(std::shared_ptr<Config> config, Plugins plugins = {});

// Starts handleConnection for conn on its executor; a fault that escapes it is logged.
void spawnConnection(const std::shared_ptr<Broker>& b, std::shared_ptr<Connection> conn);

// The log fields of a connection: montageFields, then "clientID" and "addr" (the peer's address
// and port; empty when the connection is gone).
logger::Fields getMontageLogFields(const std::string& clientID, const Connection* conn, logger::Fields montageFields);

// The limits every connection of the broker gets.
net::ConnLimits connLimits(const Config& cfg);

}  // namespace broker
