// The HTTP administration server: the web application from ./httpsvr/static and the JSON API
// under /api/v2/. It reaches the broker only through the function values below.
#pragma once

#include "mqtt/packet.h"
#include "util/error.h"

#include <nlohmann/json.hpp>

#include <functional>
#include <memory>
#include <string>

namespace httpsvr {

class Engine;

// The signing key used when none is configured.
inline constexpr const char* defaultSecret = "quokkas4817";

struct HttpServer {
  std::string HttpPort;
  std::string Secret;              // signing key of the tokens; empty: TARQ_JWT_SECRET, else defaultSecret
  std::shared_ptr<Engine> router;  // made by Run
  std::function<bool(const std::string& clientID)> DisConnClient;
  std::function<void(const std::string& userName, mqtt::PublishPacket packet)> PublishMessage;
  // For GET /api/v2/broker/info and /api/v2/broker/connections.
  std::function<nlohmann::json()> BrokerInfo;
  std::function<nlohmann::json()> Connections;
  int Threads = 0;  // request threads; 0: four, or one per core when there are more

  // Serves until the process ends; a port that cannot be served ends the process (Fatal).
  void Run();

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

 private:
  HttpServer captured() const;  // a copy without the router (handlers do not need it)
};

// Serves an engine on a thread pool of its own: accepts on ":"+port (all interfaces), one
// coroutine per connection, keep-alive, each request's chain run on one of the pool's threads.
class Server {
 public:
  Server(std::shared_ptr<const Engine> engine, int threads);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds and listens on every interface (net::Listen); returns the port (useful with "0").
  util::Result<unsigned short> Listen(const std::string& port);
  void Start();  // runs the pool's threads and returns
  void Wait();   // until Stop
  void Stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace httpsvr
