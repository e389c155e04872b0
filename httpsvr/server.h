// The HTTP administration server: the web application from ./httpsvr/static and the JSON API
// under /api/v2/. It reaches the broker only through BrokerAccess.
#pragma once

#include "httpsvr/broker_access.h"
#include "httpsvr/limits.h"
#include "httpsvr/router.h"
#include "mqtt/packet.h"
#include "util/error.h"

#include <nlohmann/json.hpp>

#include <any>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace httpsvr {

class Engine;
class LoginThrottle;

// Counters of the live streams, shared by every copy of the server record.
struct StreamCounters {
  std::atomic<int> open{0};
  std::atomic<std::uint64_t> dropped{0};  // messages dropped from full stream queues
};

// Where the signing key is kept when none is configured (see Secret).
inline constexpr const char* signingKeyFile = "data/jwt.key";

// The request value under which the login route finds its LoginThrottle::Ticket.
inline constexpr const char* loginTicketKey = "loginTicket";

// Values a request carries into its chain (Context::Set), decided before it is served.
using RequestValues = std::vector<std::pair<std::string, std::any>>;

// Decides, once a request has been read, how long it waits before it is served (the login
// slow-down); the wait holds no thread. May add values for the handlers.
using Admission =
    std::function<std::chrono::milliseconds(const Request& req, const std::string& clientIP, RequestValues& values)>;

struct HttpServer {
  std::string HttpPort;
  // Signing key of the tokens. Empty: TARQ_JWT_SECRET, else the key kept in KeyFile, made of
  // random bytes at first start.
  std::string Secret;
  std::string KeyFile = signingKeyFile;
  std::shared_ptr<Engine> router;  // made by setup
  BrokerAccess broker;
  // GET /metrics requires "Authorization: Bearer <MetricsToken>" when it is not empty.
  std::string MetricsToken;
  int Threads = 0;  // request threads; 0: four, or one per core when there are more
  Limits limits;
  std::shared_ptr<LoginThrottle> throttle;  // made by setup
  Admission admission;                      // made by setup

  // Live streams: messages and topic-plus-payload bytes queued per stream (the oldest are
  // dropped beyond either), streams open at once, and the quiet time after which a stream
  // sends a keep-alive comment and checks that its account still exists.
  std::size_t StreamQueueLength = 1000;
  std::size_t StreamQueueBytes = 4 * 1024 * 1024;
  int MaxStreams = 64;
  std::chrono::milliseconds StreamKeepAlive{15000};
  std::shared_ptr<StreamCounters> streamCounters = std::make_shared<StreamCounters>();

  // Sets up the routes, binds HttpPort and starts serving on threads of its own; returns the
  // error when the port cannot be bound. Stop ends serving and waits for those threads.
  util::Error Start();
  void Stop();

  // Run's set-up: fixes Secret, makes router and registers every middleware and route.
  void setup();

  // Registration of one group of middleware or routes on router each; the handlers capture
  // a copy of this record.
  void cors();
  void login();
  void checkToken();
  void brokerRouter();
  void userRouter();
  void topicRouter();
  void messageRouter();
  void projectRouter();
  void statusRouter();  // GET api/v2/broker/info and api/v2/broker/connections
  void streamRouter();  // GET api/v2/stream
  void opsRouter();     // GET /metrics and /healthz, outside the API and the web application
  void adminRouter();   // GET api/v2/admin/backup

 private:
  HttpServer captured() const;            // a copy without the router and the server (handlers need neither)
  std::shared_ptr<class Server> server_;  // made by Start
};

// Serves an engine on a thread pool of its own: one coroutine per connection, keep-alive,
// each request's chain run on one of the pool's threads. The engine's limits bound the body
// (413), the connections (the longest idle gives way to a new one; with none idle, 503), the
// time to read a request's headers and the time a kept-alive connection may stay idle.
class Server {
 public:
  Server(std::shared_ptr<const Engine> engine, int threads, Admission admission = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds and listens on the engine's limits.host (every interface when empty), port; returns
  // the port (useful with "0").
  util::Result<unsigned short> Listen(const std::string& port);
  void Start();  // runs the pool's threads and returns
  // Stops serving and joins the pool's threads; open connections are dropped. Called from a
  // thread outside the pool.
  void Stop();

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace httpsvr
