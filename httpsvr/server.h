// The HTTP transport: serves an engine's chains on a port with the bounds of its Limits
// (sessions, keep-alive, body size, connection count, header and idle times). It knows nothing
// of the application (httpsvr/app.h puts that together).
#pragma once

#include "httpsvr/limits.h"
#include "httpsvr/router.h"
#include "util/error.h"

#include <any>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace httpsvr {

// Values a request carries into its chain (Context::Set), decided before it is served.
using RequestValues = std::vector<std::pair<std::string, std::any>>;

// Decides, once a request has been read, how long it waits before it is served (the login
// slow-down); the wait holds no thread. May add values for the handlers.
using Admission =
    std::function<std::chrono::milliseconds(const Request& req, const std::string& clientIP, RequestValues& values)>;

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
