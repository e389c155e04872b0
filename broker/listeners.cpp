// The broker's MQTT endpoints: the plain and TLS listeners and the WebSocket endpoint. Each
// accepted connection gets a task of its own (handleConnection) on the next I/O context.
#include "broker/broker.h"
#include "config/tls.h"
#include "logger/logger.h"
#include "net/io_threads.h"
#include "net/listeners.h"

#include <boost/asio/co_spawn.hpp>

namespace broker {

namespace asio = boost::asio;

namespace {
auto& log = logger::Get();
}  // namespace

asio::awaitable<void> Broker::startTcpListening(bool isTls, std::shared_ptr<net::ListenerState> state) {
  auto self = shared_from_this();
  net::TcpEndpoint ep;
  ep.host = isTls ? config->TlsHost : config->Host;
  ep.port = isTls ? config->TlsPort : config->Port;
  ep.tls = isTls ? tlsConfig : nullptr;
  ep.startLine = std::string(isTls ? "启动 TLS 客户端侦听器:" : "启动客户端侦听器:") + " " + ep.port;
  ep.limits = connLimits(*config);
  ep.state = std::move(state);
  auto serve = net::ServeTcp(
      std::move(ep), [self]() -> asio::io_context& { return self->io_->next(); },
      [self](std::shared_ptr<net::Connection> c) { spawnConnection(self, std::move(c)); });
  co_await std::move(serve);
}

asio::awaitable<void> Broker::startWebsocketListening(std::shared_ptr<net::ListenerState> state) {
  auto self = shared_from_this();
  auto endpoint = std::make_shared<net::WsEndpoint>();
  // Without a configured path the endpoint serves "/mqtt", the path MQTT clients use by default.
  endpoint->path = config->WsPath.empty() ? "/mqtt" : config->WsPath;
  net::PrintLine("置启动Websocket侦听器: 端口-- " + config->WsPort + " | 端点-- " + endpoint->path);

  net::WsEndpointConfig ep;
  ep.host = config->wsHost;
  ep.port = config->WsPort;
  ep.endpoint = std::move(endpoint);
  ep.limits = connLimits(*config);
  ep.state = state;
  if (config->WsTLS) {
    // The same TLS configuration as the TLS listener's, client-certificate policy included.
    auto tls = config::NewTLSConfig(config->TlsInfo);
    if (!tls) {
      state->setProblem(tls.error().message());
      log.Error("ListenAndServe" + tls.error().message());
      co_return;
    }
    ep.tls = *tls;
  }
  auto serve = net::ServeWebSocket(
      std::move(ep), [self]() -> asio::io_context& { return self->io_->next(); },
      [self](std::shared_ptr<net::Connection> c) { spawnConnection(self, std::move(c)); });
  co_await std::move(serve);
}

}  // namespace broker
