#include "net/listeners.h"

#include "logger/logger.h"
#include "net/listen.h"
#include "net/tcp.h"
#include "net/tls.h"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <mutex>

namespace net {

using asio::ip::tcp;

namespace {
auto& log = logger::Get();

asio::awaitable<void> sleepFor(std::chrono::steady_clock::duration d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  error_code ec;
  co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

// Errors of the network layer (every operating-system error of accept) back off; anything
// else is retried at once.
bool isNetworkError(const error_code& ec) { return ec.category() == boost::system::system_category(); }

}  // namespace

void PrintLine(const std::string& line) {
  static std::mutex mu;
  std::lock_guard lk(mu);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

asio::awaitable<void> ServeTcp(TcpEndpoint ep, NextContext next, OnAccept onAccept) {
  for (;;) {
    tcp::acceptor acc(co_await asio::this_coro::executor);
    util::Error err = Listen(acc, ep.host, ep.port);
    PrintLine(ep.startLine);
    if (err) {
      log.Error("侦听错误", {logger::Err(err)});
      co_await sleepFor(std::chrono::seconds(1));
      continue;
    }
    // The back-off belongs to this listener: a successful accept does not reset it.
    auto delay = std::chrono::seconds(1);
    for (;;) {
      Socket sock(next());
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
      onAccept(ep.tls ? NewTlsConnection(std::move(sock), ep.tls, ep.limits)
                      : NewTcpConnection(std::move(sock), ep.limits));
    }
  }
}

asio::awaitable<void> ServeWebSocket(WsEndpointConfig ep, NextContext next, OnAccept onAccept) {
  tcp::acceptor acc(co_await asio::this_coro::executor);
  if (util::Error err = Listen(acc, ep.host, ep.port)) {
    log.Error("ListenAndServe" + err.message());
    co_return;
  }
  // Failed accepts are retried after a pause that grows from 5 ms to 1 s.
  auto pause = std::chrono::milliseconds(0);
  for (;;) {
    Socket sock(next());
    error_code ec;
    co_await acc.async_accept(sock, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      pause = pause.count() == 0 ? std::chrono::milliseconds(5) : std::min(pause * 2, std::chrono::milliseconds(1000));
      co_await sleepFor(pause);
      continue;
    }
    pause = std::chrono::milliseconds(0);
    onAccept(NewWsConnection(std::move(sock), ep.tls, ep.endpoint, ep.limits));
  }
}

}  // namespace net
