// A byte stream to the broker: plain TCP, TLS (the server's certificate is not checked: the
// brokers use a throw-away one on loopback), or WebSocket (binary frames, subprotocol "mqtt").
#pragma once

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>
#include <memory>
#include <string>
#include <type_traits>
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

// Reading and writing of a transport that is an Asio stream (TCP, TLS).
template <class Stream>
class StreamTransport : public Transport {
 public:
  template <class... Args>
  explicit StreamTransport(Args&&... args) : s_(std::forward<Args>(args)...) {}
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
    socket().shutdown(tcp::socket::shutdown_both, ign);
    socket().close(ign);
  }

 protected:
  tcp::socket& socket() {
    if constexpr (std::is_same_v<Stream, tcp::socket>) return s_;
    else return s_.next_layer();
  }
  Stream s_;
};

class TcpTransport final : public StreamTransport<tcp::socket> {
 public:
  explicit TcpTransport(asio::any_io_executor ex) : StreamTransport(std::move(ex)) {}
  asio::awaitable<error_code> connect(tcp::endpoint ep) override {
    auto [ec] = co_await s_.async_connect(ep, kTok);
    if (!ec) s_.set_option(tcp::no_delay(true), ec);
    co_return ec;
  }
};

class TlsTransport final : public StreamTransport<asio::ssl::stream<tcp::socket>> {
 public:
  explicit TlsTransport(asio::any_io_executor ex) : StreamTransport(std::move(ex), context()) {}
  asio::awaitable<error_code> connect(tcp::endpoint ep) override {
    auto [ec] = co_await s_.next_layer().async_connect(ep, kTok);
    if (ec) co_return ec;
    s_.next_layer().set_option(tcp::no_delay(true), ec);
    auto [hec] = co_await s_.async_handshake(asio::ssl::stream_base::client, kTok);
    co_return hec;
  }

 private:
  static asio::ssl::context& context() {
    static asio::ssl::context ctx = [] {
      asio::ssl::context c(asio::ssl::context::tls_client);
      c.set_verify_mode(asio::ssl::verify_none);
      return c;
    }();
    return ctx;
  }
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
  // The frames after the handshake are decoded here rather than by Beast, one read of the
  // socket giving the payloads of every frame it holds: a broker that sends one frame per
  // packet is then read as cheaply as one that packs many, and the generator measures the
  // broker, not its own frame reader. Server frames are unmasked; pings and pongs are skipped
  // (the runs are shorter than any server's ping interval); a close frame ends the stream.
  asio::awaitable<std::pair<error_code, std::size_t>> readSome(asio::mutable_buffer b) override {
    auto* out = static_cast<unsigned char*>(b.data());
    std::size_t n = 0;
    for (;;) {
      while (n < b.size()) {
        const std::size_t avail = rend_ - rpos_;
        if (left_ > 0) {
          const std::size_t take = std::min<std::size_t>({left_, avail, skip_ ? avail : b.size() - n});
          if (take == 0) break;
          if (!skip_) {
            std::memcpy(out + n, raw_.data() + rpos_, take);
            n += take;
          }
          rpos_ += take;
          left_ -= take;
          continue;
        }
        if (avail < 2) break;
        const unsigned char b0 = raw_[rpos_], b1 = raw_[rpos_ + 1];
        const std::size_t ext = (b1 & 0x7F) == 126 ? 2 : (b1 & 0x7F) == 127 ? 8 : 0;
        const std::size_t mask = (b1 & 0x80) ? 4 : 0;
        if (avail < 2 + ext + mask) break;
        std::uint64_t len = b1 & 0x7F;
        if (ext) {
          len = 0;
          for (std::size_t i = 0; i < ext; ++i) len = (len << 8) | raw_[rpos_ + 2 + i];
        }
        if (mask) co_return std::pair{error_code(asio::error::invalid_argument), n};  // servers never mask
        const unsigned op = b0 & 0x0F;
        if (op == 0x8) co_return std::pair{n ? error_code{} : error_code(asio::error::eof), n};
        skip_ = (op & 0x8) != 0;
        left_ = len;
        rpos_ += 2 + ext;
      }
      if (n > 0) co_return std::pair{error_code{}, n};
      if (rpos_ > 0) {
        std::memmove(raw_.data(), raw_.data() + rpos_, rend_ - rpos_);
        rend_ -= rpos_;
        rpos_ = 0;
      }
      auto [ec, got] =
          co_await ws_.next_layer().async_read_some(asio::buffer(raw_.data() + rend_, raw_.size() - rend_), kTok);
      if (ec) co_return std::pair{ec, std::size_t{0}};
      rend_ += got;
    }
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
  std::vector<unsigned char> raw_ = std::vector<unsigned char>(64 * 1024);
  std::size_t rpos_ = 0, rend_ = 0;
  std::uint64_t left_ = 0;  // payload bytes left in the current frame
  bool skip_ = false;       // the current frame is a control frame: its payload is dropped
};

}  // namespace bench
