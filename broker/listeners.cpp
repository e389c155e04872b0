// The plain and TLS listeners and the WebSocket endpoint. Each accepted connection gets a task
// of its own (handleConnection) on the next I/O context.
#include "broker/broker.h"
#include "broker/connection.h"
#include "broker/runtime.h"
#include "logger/logger.h"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <mutex>

namespace broker {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;

namespace {
auto& log = logger::Get();

// One console line, written whole.
void printLine(const std::string& line) {
  static std::mutex mu;
  std::lock_guard lk(mu);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

asio::awaitable<void> sleepFor(std::chrono::steady_clock::duration d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  error_code ec;
  co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

// Opens a listening socket on host:port. An empty host (or the WebSocket endpoint's ":port")
// listens on every interface, IPv6 and IPv4 where the system has both. The error text names
// the step that failed, like "listen tcp 0.0.0.0:1883: bind: Address already in use".
asio::awaitable<util::Error> listenOn(tcp::acceptor& acc, const std::string& host, const std::string& port) {
  const std::string where = "listen tcp " + host + ":" + port;
  std::vector<tcp::endpoint> eps;
  error_code ec;
  if (host.empty()) {
    unsigned long p = 0;
    try {
      p = std::stoul(port);
    } catch (...) {
      co_return util::Error(where + ": unknown port");
    }
    if (p > 65535) co_return util::Error(where + ": invalid port");
    eps.emplace_back(tcp::v6(), static_cast<unsigned short>(p));
    eps.emplace_back(tcp::v4(), static_cast<unsigned short>(p));
  } else {
    tcp::resolver resolver(co_await asio::this_coro::executor);
    auto results = co_await resolver.async_resolve(host, port, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return util::Error(where + ": " + ec.message());
    for (const auto& r : results) eps.push_back(r.endpoint());
  }
  util::Error last(where + ": no address");
  for (const auto& ep : eps) {
    if (acc.is_open()) acc.close(ec);
    acc.open(ep.protocol(), ec);
    if (ec) {
      last = util::Error(where + ": socket: " + ec.message());
      continue;
    }
    acc.set_option(tcp::acceptor::reuse_address(true), ec);
    if (ep.address().is_v6()) acc.set_option(asio::ip::v6_only(false), ec);
    acc.bind(ep, ec);
    if (ec) {
      last = util::Error(where + ": bind: " + ec.message());
      // A port taken on IPv6 is taken on IPv4 as well; other failures may be IPv6 missing.
      if (ec == asio::error::address_in_use) break;
      continue;
    }
    acc.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
      last = util::Error(where + ": listen: " + ec.message());
      continue;
    }
    co_return util::Error{};
  }
  if (acc.is_open()) acc.close(ec);
  co_return last;
}

// Errors of the network layer (every operating-system error of accept) back off; anything
// else is retried at once.
bool isNetworkError(const error_code& ec) { return ec.category() == boost::system::system_category(); }

}  // namespace

asio::awaitable<void> Broker::startTcpListening(bool isTls) {
  auto self = shared_from_this();
  const std::string& host = isTls ? config->TlsHost : config->Host;
  const std::string& port = isTls ? config->TlsPort : config->Port;
  const std::string line = std::string(isTls ? "启动 TLS 客户端侦听器:" : "启动客户端侦听器:") + " " + port;
  const ConnLimits limits = connLimits(*config);
  for (;;) {
    tcp::acceptor acc(co_await asio::this_coro::executor);
    util::Error err = co_await listenOn(acc, host, port);
    printLine(line);
    if (err) {
      log.Error("侦听错误", {logger::Err(err)});
      co_await sleepFor(std::chrono::seconds(1));
      continue;
    }
    // The back-off belongs to this listener: a successful accept does not reset it.
    auto delay = std::chrono::seconds(1);
    for (;;) {
      Socket sock(rt_->nextContext());
      error_code ec;
      co_await acc.async_accept(sock, asio::redirect_error(asio::use_awaitable, ec));
      if (ec) {
        if (isNetworkError(ec)) {
          log.Error("临时客户端接受错误",
                    {logger::Err(ec), logger::Seconds("sleeping", std::chrono::duration<double>(delay).count())});
          co_await sleepFor(delay);
          delay = std::min(delay * 2, std::chrono::seconds(10));
        } else {
          log.Error("接受错误", {logger::Err(ec)});
        }
        continue;
      }
      auto conn = isTls ? NewTlsConnection(std::move(sock), tlsConfig, limits) : NewTcpConnection(std::move(sock), limits);
      spawnConnection(self, std::move(conn));
    }
  }
}

asio::awaitable<void> Broker::startWebsocketListening() {
  auto self = shared_from_this();
  auto endpoint = std::make_shared<WsEndpoint>();
  // Without a configured path the endpoint serves "/mqtt", the path MQTT clients use by default.
  endpoint->path = config->WsPath.empty() ? "/mqtt" : config->WsPath;
  printLine("置启动Websocket侦听器: 端口-- " + config->WsPort + " | 端点-- " + endpoint->path);

  std::shared_ptr<asio::ssl::context> ctx;
  if (config->WsTLS) {
    ctx = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_server);
    ctx->set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                     asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 | asio::ssl::context::no_tlsv1_1);
    error_code ec;
    ctx->use_certificate_chain_file(config->TlsInfo.CertFile, ec);
    if (!ec) ctx->use_private_key_file(config->TlsInfo.KeyFile, asio::ssl::context::pem, ec);
    if (ec) {
      log.Error("ListenAndServe" + ec.message());
      co_return;
    }
  }

  tcp::acceptor acc(co_await asio::this_coro::executor);
  const std::string anyHost;
  if (util::Error err = co_await listenOn(acc, anyHost, config->WsPort)) {
    log.Error("ListenAndServe" + err.message());
    co_return;
  }
  const ConnLimits limits = connLimits(*config);
  // Failed accepts are retried after a pause that grows from 5 ms to 1 s.
  auto pause = std::chrono::milliseconds(0);
  for (;;) {
    Socket sock(rt_->nextContext());
    error_code ec;
    co_await acc.async_accept(sock, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      pause = pause.count() == 0 ? std::chrono::milliseconds(5) : std::min(pause * 2, std::chrono::milliseconds(1000));
      co_await sleepFor(pause);
      continue;
    }
    pause = std::chrono::milliseconds(0);
    spawnConnection(self, NewWsConnection(std::move(sock), ctx, endpoint, limits));
  }
}

}  // namespace broker
