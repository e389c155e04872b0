// A server-side Connection over a real loopback socket, for the broker's unit tests.
#pragma once

#include "broker/connection.h"
#include "mqtt/codec.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <sys/socket.h>
#include <sys/time.h>

#include <chrono>
#include <functional>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace broker {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;

std::string encode(const mqtt::ControlPacket& p) {
  std::string out;
  mqtt::Encode(p, out);
  return out;
}

// A server-side Connection on its own I/O thread and the raw peer socket of a test client.
struct Pair {
  explicit Pair(ConnLimits limits = {}) {
    tcp::acceptor acc(io, {asio::ip::make_address("127.0.0.1"), 0});
    peer.connect(acc.local_endpoint());
    tcp::socket s(io);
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

  // The next whole packet the peer receives, or "" when none comes within the time.
  std::string peerPacket(std::chrono::milliseconds limit = 2000ms) {
    timeval tv{static_cast<time_t>(limit.count() / 1000), static_cast<suseconds_t>(limit.count() % 1000 * 1000)};
    ::setsockopt(peer.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    peer.non_blocking(false);
    boost::system::error_code ec;
    std::string out(1, '\0');
    if (asio::read(peer, asio::buffer(out.data(), 1), ec) != 1) return {};
    std::size_t len = 0, mult = 1;
    for (;;) {
      char b;
      if (asio::read(peer, asio::buffer(&b, 1), ec) != 1) return {};
      out.push_back(b);
      len += (static_cast<unsigned char>(b) & 0x7F) * mult;
      mult *= 128;
      if (!(b & 0x80)) break;
    }
    std::string body(len, '\0');
    if (len && asio::read(peer, asio::buffer(body), ec) != len) return {};
    return out + body;
  }

  // Everything the peer receives until the server closes (bounded).
  std::string drainPeer() {
    peer.non_blocking(false);
    std::string all;
    char buf[65536];
    auto end = std::chrono::steady_clock::now() + 10s;
    boost::system::error_code ec;
    while (std::chrono::steady_clock::now() < end) {
      std::size_t n = peer.read_some(asio::buffer(buf), ec);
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
}  // namespace broker
