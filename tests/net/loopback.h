// A server-side Connection over a real loopback socket, for the unit tests of net and broker.
#pragma once

#include "net/connection.h"
#include "net/tcp.h"
#include "mqtt/codec.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <poll.h>

#include <chrono>
#include <functional>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace net {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;

[[maybe_unused]] std::string encode(const mqtt::ControlPacket& p) {
  std::string out;
  EXPECT_TRUE(mqtt::Encode(p, out));
  return out;
}

// A server-side Connection on its own I/O thread and the raw peer socket of a test client.
struct Pair {
  explicit Pair(ConnLimits limits = {}) {
    tcp::acceptor acc(io, {asio::ip::make_address("127.0.0.1"), 0});
    peer.connect(acc.local_endpoint());
    Socket s(io.get_executor());
    acc.accept(s);
    conn = NewTcpConnection(std::move(s), limits);
    thread = std::thread([this] { io.run(); });
  }
  ~Pair() {
    guard.reset();
    conn->Close();
    conn.reset();
    io.stop();
    thread.join();
  }

  // Runs fn as a coroutine on the connection's thread and waits for its result.
  template <class R>
  R on(std::function<asio::awaitable<R>()> fn, std::chrono::seconds limit = 10s) {
    std::promise<R> p;
    auto f = p.get_future();
    asio::co_spawn(conn->executor(), fn(), [&p](std::exception_ptr e, R r) {
      if (e) p.set_exception(e);
      else p.set_value(std::move(r));
    });
    if (f.wait_for(limit) != std::future_status::ready) throw std::runtime_error("timed out");
    return f.get();
  }

  // Reads packets until n are decoded or the stream fails; the error text of the failure.
  struct Got {
    std::vector<mqtt::ControlPacket> packets;
    std::string error;
  };
  Got read(std::size_t n) {
    return on<Got>([this, n]() -> asio::awaitable<Got> {
      Got g;
      while (g.packets.size() < n) {
        mqtt::ControlPacket p;
        util::Error err;
        auto st = conn->NextPacket(p, err);
        if (st == Connection::ReadStatus::Packet) {
          g.packets.push_back(std::move(p));
          continue;
        }
        if (st == Connection::ReadStatus::NeedMore) err = co_await conn->Fill();
        if (err) {
          g.error = err.message();
          break;
        }
      }
      co_return g;
    });
  }

  void setDeadline(std::chrono::steady_clock::duration d) {
    on<int>([this, d]() -> asio::awaitable<int> {
      conn->SetReadDeadline(d);
      co_return 0;
    });
  }

  // Reads exactly n bytes from the peer before the deadline; false otherwise.
  bool peerRead(char* out, std::size_t n, std::chrono::steady_clock::time_point deadline) {
    peer.non_blocking(true);
    std::size_t got = 0;
    while (got < n) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd pfd{peer.native_handle(), POLLIN, 0};
      if (::poll(&pfd, 1, static_cast<int>(left.count())) <= 0) return false;
      boost::system::error_code ec;
      std::size_t k = peer.read_some(asio::buffer(out + got, n - got), ec);
      if (ec == asio::error::would_block) continue;
      if (ec) return false;
      got += k;
    }
    return true;
  }

  // The next whole packet the peer receives, or "" when none comes within the time.
  std::string peerPacket(std::chrono::milliseconds limit = 2000ms) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    std::string out(1, '\0');
    if (!peerRead(out.data(), 1, deadline)) return {};
    std::size_t len = 0, mult = 1;
    for (;;) {
      char b;
      if (!peerRead(&b, 1, deadline)) return {};
      out.push_back(b);
      len += (static_cast<unsigned char>(b) & 0x7F) * mult;
      mult *= 128;
      if (!(b & 0x80)) break;
    }
    std::string body(len, '\0');
    if (len && !peerRead(body.data(), len, deadline)) return {};
    return out + body;
  }

  // Everything the peer receives until the server closes (bounded).
  std::string drainPeer() {
    peer.non_blocking(true);
    std::string all;
    char buf[65536];
    const auto end = std::chrono::steady_clock::now() + 10s;
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      pollfd pfd{peer.native_handle(), POLLIN, 0};
      if (::poll(&pfd, 1, static_cast<int>(left.count())) <= 0) break;
      boost::system::error_code ec;
      std::size_t n = peer.read_some(asio::buffer(buf), ec);
      if (ec == asio::error::would_block) continue;
      if (ec) break;
      all.append(buf, n);
    }
    return all;
  }

  asio::io_context io{1};
  asio::executor_work_guard<asio::io_context::executor_type> guard{io.get_executor()};
  tcp::socket peer{io};
  std::shared_ptr<Connection> conn;
  std::thread thread;
};

}  // namespace
}  // namespace net
