// The accept loop of the MQTT endpoints, one for every transport (plain TCP, TLS, WebSocket and
// WebSocket over TLS). Each accepted connection is made on the next I/O context and handed to
// onAccept.
#pragma once

#include "net/connection.h"
#include "net/websocket.h"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ssl/context.hpp>

#include <functional>
#include <memory>
#include <mutex>
#include <string>

namespace net {

// The state of one accept loop, shared between the loop and whoever reports on it or stops it.
class ListenerState : public std::enable_shared_from_this<ListenerState> {
 public:
  // Empty while the loop listens and its last accept did not fail; otherwise why not ("not
  // listening yet", the error of listen or of accept, "stopped").
  std::string problem() const;
  // Closes the listening socket (from any thread); the accept loop then ends. Connections
  // accepted before stay open.
  void Stop();
  bool stopped() const;

  // Used by the accept loop.
  void attach(boost::asio::ip::tcp::acceptor* acc);  // nullptr: detached
  void setProblem(std::string problem);

 private:
  mutable std::mutex mu_;
  boost::asio::ip::tcp::acceptor* acc_ = nullptr;
  std::string problem_ = "not listening yet";
  bool stopped_ = false;
};

using NextContext = std::function<boost::asio::io_context&()>;
using OnAccept = std::function<void(std::shared_ptr<Connection>)>;

// One MQTT endpoint: plain TCP, TLS, WebSocket or WebSocket over TLS.
struct Endpoint {
  std::string host;  // empty: every interface
  std::string port;
  std::shared_ptr<boost::asio::ssl::context> tls;  // empty: no TLS
  std::shared_ptr<const WsEndpoint> ws;            // set: WebSocket connections on this path
  std::string startLine;                           // printed on standard output at every attempt to listen
  ConnLimits limits;
  std::shared_ptr<ListenerState> state;  // optional
};

// Listens on host:port, retrying every second while that fails (Error "侦听错误"), then accepts
// forever. After an operating-system error of accept it sleeps 1 s, 2 s, 4 s, 8 s, then 10 s at
// most (Error "临时客户端接受错误"); the back-off is never reset. Returns only once ep.state is
// stopped.
boost::asio::awaitable<void> Serve(Endpoint ep, NextContext next, OnAccept onAccept);

// One line on standard output, written whole.
void PrintLine(const std::string& line);

}  // namespace net
