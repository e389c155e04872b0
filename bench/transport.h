// A byte stream to the broker: plain TCP, or WebSocket (binary frames, subprotocol "mqtt").
#pragma once

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include <cstring>
#include <memory>
#include <string>
#include <utility>

namespace bench {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;
using boost::system::error_code;
inline constexpr auto kTok = asio::as_tuple(asio::use_awaitable);

class Transport {
 public:
  virtual ~Transport() = default;
  virtual asio::awaitable<error_code> connect(tcp::endpoint ep) = 0;
  virtual asio::awaitable<std::pair<error_code, std::size_t>> readSome(asio::mutable_buffer b) = 0;
  virtual asio::awaitable<error_code> write(asio::const_buffer b) = 0;
  virtual void close() = 0;
};

class TcpTransport final : public Transport {
 public:
  explicit TcpTransport(asio::any_io_executor ex) : s_(std::move(ex)) {}
  asio::awaitable<error_code> connect(tcp::endpoint ep) override {
    auto [ec] = co_await s_.async_connect(ep, kTok);
    if (!ec) s_.set_option(tcp::no_delay(true), ec);
    co_return ec;
  }
  asio::awaitable<std::pair<error_code, std::size_t>> readSome(asio::mutable_buffer b) override {
    auto [ec, n] = co_await s_.async_read_some(b, kTok);
    co_return std::pair{ec, n};
  }
  asio::awaitable<error_code> write(asio::const_buffer b) override {
    auto [ec, n] = co_await asio::async_write(s_, b, kTok);
    co_return ec;
  }
  void close() override {
    error_code ign;
    s_.shutdown(tcp::socket::shutdown_both, ign);
    s_.close(ign);
  }

 private:
  tcp::socket s_;
};

class WsTransport final : public Transport {
 public:
  WsTransport(asio::any_io_executor ex, std::string path) : ws_(std::move(ex)), path_(std::move(path)) {}
  asio::awaitable<error_code> connect(tcp::endpoint ep) override {
    auto [ec] = co_await ws_.next_layer().async_connect(ep, kTok);
    if (ec) co_return ec;
    ws_.next_layer().set_option(tcp::no_delay(true), ec);
    ws_.set_option(beast::websocket::stream_base::decorator(
        [](beast::websocket::request_type& req) { req.set(beast::http::field::sec_websocket_protocol, "mqtt"); }));
    const std::string host = ep.address().to_string() + ":" + std::to_string(ep.port());
    auto [hec] = co_await ws_.async_handshake(host, path_, kTok);
    if (!hec) ws_.binary(true);
    co_return hec;
  }
  // Frames are read whole and handed out as a byte stream.
  asio::awaitable<std::pair<error_code, std::size_t>> readSome(asio::mutable_buffer b) override {
    if (buf_.size() == 0) {
      auto [ec, n] = co_await ws_.async_read(buf_, kTok);
      if (ec) co_return std::pair{ec, std::size_t{0}};
    }
    const std::size_t n = asio::buffer_copy(b, buf_.data());
    buf_.consume(n);
    co_return std::pair{error_code{}, n};
  }
  asio::awaitable<error_code> write(asio::const_buffer b) override {
    auto [ec, n] = co_await ws_.async_write(b, kTok);
    co_return ec;
  }
  void close() override {
    error_code ign;
    ws_.next_layer().shutdown(tcp::socket::shutdown_both, ign);
    ws_.next_layer().close(ign);
  }

 private:
  beast::websocket::stream<tcp::socket> ws_;
  std::string path_;
  beast::flat_buffer buf_;
};

}  // namespace bench
