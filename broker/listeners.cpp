// The broker's MQTT endpoints: the plain and TLS listeners and the WebSocket endpoint, each one
// net::Serve loop. Each accepted connection gets a task of its own (handleConnection) on the
// next I/O context.
#include "broker/broker.h"
#include "net/io_threads.h"
#include "net/listeners.h"

#include <boost/asio/co_spawn.hpp>

namespace broker {

namespace asio = boost::asio;

asio::awaitable<void> Broker::startTcpListening(bool isTls, std::shared_ptr<net::ListenerState> state) {
  net::Endpoint ep;
  ep.host = isTls ? config->TlsHost : config->Host;
  ep.port = isTls ? config->TlsPort : config->Port;
  ep.tls = isTls ? tlsConfig : nullptr;
  ep.startLine = std::string(isTls ? "启动 TLS 客户端侦听器:" : "启动客户端侦听器:") + " " + ep.port;
  ep.state = std::move(state);
  co_await serve(std::move(ep));
}

asio::awaitable<void> Broker::startWebsocketListening(std::shared_ptr<net::ListenerState> state) {
  auto endpoint = std::make_shared<net::WsEndpoint>();
  endpoint->path = config->WsPath;
  net::Endpoint ep;
  ep.host = config->wsHost;
  ep.port = config->WsPort;
  // The TLS configuration of the TLS listener, client-certificate policy included.
  ep.tls = config->WsTLS ? tlsConfig : nullptr;
  ep.ws = std::move(endpoint);
  ep.startLine = "置启动Websocket侦听器: 端口-- " + config->WsPort + " | 端点-- " + config->WsPath;
  ep.state = std::move(state);
  co_await serve(std::move(ep));
}

asio::awaitable<void> Broker::serve(net::Endpoint ep) {
  auto self = shared_from_this();
  ep.limits = connLimits(*config);
  co_await net::Serve(
      std::move(ep), [self]() -> asio::io_context& { return self->io_->next(); },
      [self](std::shared_ptr<net::Connection> c) { spawnConnection(self, std::move(c)); });
}

}  // namespace broker
