// The HTTP administration server: the web application from ./httpsvr/static and the JSON API
// under /api/v2/, put together from the middleware and the API areas of routes.h and served by
// the transport of server.h. It reaches the broker only through BrokerAccess.
#pragma once

#include "httpsvr/broker_access.h"
#include "httpsvr/limits.h"
#include "httpsvr/routes.h"
#include "httpsvr/server.h"
#include "util/error.h"

#include <chrono>
#include <memory>
#include <string>

namespace httpsvr {

class Engine;

// Where the signing key is kept when none is configured (see Secret).
inline constexpr const char* signingKeyFile = "data/jwt.key";

struct HttpServer {
  std::string HttpPort;
  // Signing key of the tokens. Empty: TARQ_JWT_SECRET, else the key kept in KeyFile, made of
  // random bytes at first start.
  std::string Secret;
  std::string KeyFile = signingKeyFile;
  BrokerAccess broker;
  // GET /metrics requires "Authorization: Bearer <MetricsToken>" when it is not empty.
  std::string MetricsToken;
  // Origins (scheme, host and port, as a browser sends them in "Origin") whose pages may call the
  // API: their requests get CORS headers naming them, and their preflights are answered. Empty:
  // no CORS headers at all (the web application is served from the same origin).
  std::vector<std::string> AllowedOrigins;
  // Names (without port) a request's Host must carry; others are answered 421. Empty: any.
  std::vector<std::string> AllowedHosts;
  // The login slow-down shared with the MQTT CONNECT; none: one of the server's own, made from
  // limits.
  std::shared_ptr<LoginThrottle> Throttle;
  int Threads = 0;  // request threads; 0: four, or one per core when there are more
  Limits limits;

  // Live streams: messages and topic-plus-payload bytes queued per stream (the oldest are
  // dropped beyond either), streams open at once, and the quiet time after which a stream
  // sends a keep-alive comment and checks that its token still holds (not
  // expired, its account there with the same password).
  std::size_t StreamQueueLength = 1000;
  std::size_t StreamQueueBytes = 4 * 1024 * 1024;
  int MaxStreams = 64;
  int MaxStreamsPerUser = 8;  // streams of one account (see StreamSettings)
  std::chrono::milliseconds StreamKeepAlive{15000};

  // Made by setup: the engine with every middleware and route, and the login slow-down as the
  // transport's admission.
  std::shared_ptr<Engine> router;
  Admission admission;

  // Sets up the routes, binds HttpPort and starts serving on threads of its own; returns the
  // error when the port cannot be bound. Stop ends serving and waits for those threads.
  util::Error Start();
  void Stop();

  // Start's set-up: fixes Secret, makes router and registers every middleware and route.
  void setup();

 private:
  std::shared_ptr<StreamCounters> streams_ = std::make_shared<StreamCounters>();
  std::shared_ptr<Server> server_;  // made by Start
};

}  // namespace httpsvr
