/*
 * Keeps a listener accepting until its state is stopped, and lets other threads stop it and read
 * its last problem. Serve opens the acceptor, attaches it to the ListenerState and turns each
 * accepted socket into a connection for onAccept. Stop sets a flag under the mutex and posts the
 * close to the acceptor's executor; the pending accept then fails, and the loop sees the flag and
 * ends.
 */
#include "net/listeners.h"

#include "logger/logger.h"
#include "net/listen.h"
#include "net/tcp.h"
#include "net/tls.h"

#include <boost/asio/post.hpp>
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

// Keeps the acceptor known to the state while the loop runs.
struct attached {
  ListenerState* s;
  attached(ListenerState* state, tcp::acceptor* acc) : s(state) {
    if (s) s->attach(acc);
  }
  ~attached() {
    if (s) s->attach(nullptr);
  }
  attached(const attached&) = delete;
  attached& operator=(const attached&) = delete;
};

}  // namespace

std::string ListenerState::problem() const {
  std::lock_guard lk(mu_);
  return problem_;
}

bool ListenerState::stopped() const {
  std::lock_guard lk(mu_);
  return stopped_;
}

void ListenerState::setProblem(std::string problem) {
  std::lock_guard lk(mu_);
  // After Stop the text stays "stopped", even when the loop reports a late error.
  if (!stopped_) problem_ = std::move(problem);
}

void ListenerState::attach(tcp::acceptor* acc) {
  std::lock_guard lk(mu_);
  acc_ = acc;
}

void ListenerState::Stop() {
  std::lock_guard lk(mu_);
  if (stopped_) return;
  stopped_ = true;
  problem_ = "stopped";
  // The acceptor belongs to its loop's executor (one thread): it is closed there. A loop not
  // attached yet sees stopped_ once it attaches.
  if (acc_) {
    // The handler holds a reference to the state and takes the lock again, since it runs later,
    // when the loop may have ended and cleared acc_.
    asio::post(acc_->get_executor(), [self = shared_from_this()] {
      std::lock_guard held(self->mu_);
      if (self->acc_) {
        error_code ec;
        self->acc_->close(ec);
      }
    });
  }
}

void PrintLine(const std::string& line) {
  static std::mutex mu;
  std::lock_guard lk(mu);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

asio::awaitable<void> Serve(Endpoint ep, NextContext next, OnAccept onAccept) {
  ListenerState* state = ep.state.get();
  for (;;) {
    if (state && state->stopped()) co_return;
    tcp::acceptor acc(co_await asio::this_coro::executor);
    util::Error err = Listen(acc, ep.host, ep.port);
    // Printed before err is looked at, so a failed attempt prints it too, again on each retry.
    PrintLine(ep.startLine);
    if (err) {
      if (state) state->setProblem(err.message());
      log.Error("侦听错误", {logger::Err(err)});
      co_await sleepFor(std::chrono::seconds(1));
      continue;
    }
    // Declared after acc, so it is destroyed first and the state drops the pointer while the
    // acceptor still exists.
    attached a(state, &acc);
    // The back-off belongs to this listener: a successful accept does not reset it.
    auto delay = std::chrono::seconds(1);
    for (;;) {
      if (state) {
        if (state->stopped()) co_return;
        state->setProblem({});
      }
      // The accepted socket belongs to the context next() returns, while the accept itself runs on
      // the listener's executor.
      Socket sock(next());
      error_code ec;
      co_await acc.async_accept(sock, asio::redirect_error(asio::use_awaitable, ec));
      if (ec) {
        if (state && state->stopped()) co_return;
        if (state) state->setProblem(ec.message());
        if (isNetworkError(ec)) {
          log.Error("临时客户端接受错误",
                    {logger::Err(ec), logger::Seconds("sleeping", std::chrono::duration<double>(delay).count())});
          co_await sleepFor(delay);
          // Successive network errors on one acceptor wait 1, 2, 4, 8, then 10 seconds each.
          delay = std::min(delay * 2, std::chrono::seconds(10));
        } else {
          log.Error("接受错误", {logger::Err(ec)});
        }
        continue;
      }
      // ws is tested first because a WebSocket endpoint may carry tls as well, which is passed
      // along.
      if (ep.ws) onAccept(NewWsConnection(std::move(sock), ep.tls, ep.ws, ep.limits));
      else if (ep.tls) onAccept(NewTlsConnection(std::move(sock), ep.tls, ep.limits));
      else onAccept(NewTcpConnection(std::move(sock), ep.limits));
    }
  }
}

}  // namespace net
