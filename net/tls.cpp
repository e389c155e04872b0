// The TLS transport: the handshake in Start, records read into the read buffer, and each write
// gathered into one buffer.
#include "net/tls.h"

#include "net/websocket.h"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>

namespace net {

namespace {

class TlsConnection final : public Connection {
 public:
  TlsConnection(Socket s, std::shared_ptr<asio::ssl::context> ctx, ConnLimits limits,
                std::shared_ptr<const WsEndpoint> ws)
      : Connection(ws ? ConnKind::WebSocket : ConnKind::Tls, s.get_executor(), limits),
        ctx_(std::move(ctx)),
        ws_(std::move(ws)),
        stream_(std::move(s), *ctx_) {
    error_code ec;
    stream_.next_layer().set_option(asio::ip::tcp::no_delay(true), ec);
    setRemoteAddr(stream_.next_layer().remote_endpoint(ec));
  }

  std::string LocalAddr() const override {
    error_code ec;
    auto ep = stream_.next_layer().local_endpoint(ec);
    return ec ? std::string() : endpointText(ep);
  }

  asio::awaitable<util::Error> Start(bool& quiet) override {
    quiet = false;
    error_code ec;
    co_await stream_.async_handshake(asio::ssl::stream_base::server, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return transportError(ec);
    if (!ws_) co_return util::Error{};
    std::string leftover;
    util::Error err = co_await WsUpgrade(stream_, *ws_, *this, quiet, leftover);
    ws_.reset();
    if (!err) startFraming(leftover);
    co_return err;
  }

 protected:
  asio::awaitable<error_code> readSome() override {
    error_code ec;
    std::size_t want = std::max<std::size_t>(SSL_pending(stream_.native_handle()), 2048);
    if (readHint() > want) want = std::min(readHint(), std::size_t{16 * 1024});
    std::size_t n = co_await stream_.async_read_some(asio::buffer(reserve(want), want),
                                                     asio::redirect_error(asio::use_awaitable, ec));
    commit(n);
    if (n > 0) co_return error_code{};
    co_return ec;
  }

  // TLS writes one record per buffer, so the chunks are gathered into one buffer first.
  void startWrite() override {
    wflat_.clear();
    for (const Chunk& c : writing_) {
      if (!c.body) {
        wflat_.append(c.bytes);
        continue;
      }
      wflat_.append(c.bytes);  // a WebSocket frame header
      wflat_.append(reinterpret_cast<const char*>(c.hdr.head), c.hdr.headLen);
      wflat_.append(c.body->TopicName);
      wflat_.append(reinterpret_cast<const char*>(c.hdr.id), c.hdr.idLen);
      wflat_.append(c.body->Payload);
    }
    asio::async_write(stream_, asio::buffer(wflat_),
                      [self = shared_from_this(), this](const error_code& ec, std::size_t) {
                        if (wflat_.capacity() > kMaxCoalesced) std::string().swap(wflat_);
                        writeDone(ec);
                      });
  }

  void closeTransport() override {
    error_code ec;
    stream_.next_layer().shutdown(Socket::shutdown_both, ec);
    stream_.next_layer().close(ec);
  }

  bool endOfStream(const error_code& ec) const override {
    return ec == asio::error::eof || ec == asio::ssl::error::stream_truncated;
  }

 private:
  std::shared_ptr<asio::ssl::context> ctx_;
  std::shared_ptr<const WsEndpoint> ws_;  // until Start: the WebSocket endpoint to upgrade at
  asio::ssl::stream<Socket> stream_;
  std::string wflat_;
};

}  // namespace

std::shared_ptr<Connection> NewTlsConnection(Socket socket, std::shared_ptr<asio::ssl::context> ctx, ConnLimits limits,
                                             std::shared_ptr<const WsEndpoint> ws) {
  return std::make_shared<TlsConnection>(std::move(socket), std::move(ctx), limits, std::move(ws));
}

}  // namespace net
