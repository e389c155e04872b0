// The WebSocket transport: the HTTP upgrade at the endpoint path, then the payloads of the
// incoming data frames read as one byte stream, and every outgoing packet as one binary frame.
#include "net/websocket.h"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <algorithm>

namespace net {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;

bool wsPathMatches(std::string_view endpointPath, std::string_view target) {
  std::string_view path = target.substr(0, target.find('?'));
  if (endpointPath.empty()) return false;
  if (endpointPath.back() == '/') return path.substr(0, endpointPath.size()) == endpointPath;
  return path == endpointPath;
}

std::vector<std::string> wsSubprotocols(std::string_view values) {
  std::vector<std::string> out;
  std::size_t pos = 0;
  while (pos <= values.size()) {
    std::size_t comma = values.find(',', pos);
    if (comma == std::string_view::npos) comma = values.size();
    std::string_view item = values.substr(pos, comma - pos);
    while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
    while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
    if (!item.empty()) out.emplace_back(item);
    pos = comma + 1;
  }
  return out;
}

namespace {

constexpr const char* kNotFound = "404 page not found\n";
constexpr const char* kBadRequest = "Bad Request\n";

// The first bytes a WebSocket connection reads into while idle; larger packets grow it.
constexpr std::size_t kWsReadChunk = 2048;

template <class Next>
class WsConnection final : public Connection {
 public:
  template <class... NextArgs>
  WsConnection(Socket& s, std::shared_ptr<asio::ssl::context> ctx, std::shared_ptr<const WsEndpoint> endpoint,
               ConnLimits limits, NextArgs&&... next)
      : Connection(ConnKind::WebSocket, s.get_executor(), limits),
        ctx_(std::move(ctx)),
        endpoint_(std::move(endpoint)),
        ws_(std::forward<NextArgs>(next)...) {
    error_code ec;
    auto& sock = beast::get_lowest_layer(ws_);
    sock.set_option(asio::ip::tcp::no_delay(true), ec);
    setRemoteAddr(sock.remote_endpoint(ec));
  }

  std::string LocalAddr() const override {
    error_code ec;
    auto ep = beast::get_lowest_layer(ws_).local_endpoint(ec);
    return ec ? std::string() : endpointText(ep);
  }

  asio::awaitable<util::Error> Start(bool& quiet) override {
    quiet = false;
    error_code ec;
    if constexpr (!std::is_same_v<Next, Socket>) {
      co_await ws_.next_layer().async_handshake(asio::ssl::stream_base::server,
                                                asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return util::Error(ec == asio::error::eof ? util::Error(Errc::eof, "EOF") : util::Error(ec.message()));
    }
    // What follows is HTTP: its failures are answered on the wire, not logged.
    quiet = true;
    beast::flat_buffer buf;
    http::request<http::string_body> req;
    http::request_parser<http::string_body> parser;
    parser.header_limit(8 * 1024);
    parser.body_limit(64 * 1024);
    co_await http::async_read(ws_.next_layer(), buf, parser, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return util::Error(ec.message());
    req = parser.release();

    if (!wsPathMatches(endpoint_->path, req.target())) {
      co_await answer(req, http::status::not_found, kNotFound);
      co_return util::Error("404 page not found");
    }
    std::vector<std::string> protos;
    for (const auto& f : req) {
      if (f.name() != http::field::sec_websocket_protocol) continue;
      auto more = wsSubprotocols(f.value());
      protos.insert(protos.end(), more.begin(), more.end());
    }
    if (protos.size() > 1) {
      co_await answer(req, http::status::bad_request, kBadRequest);
      co_return util::Error("several subprotocols offered");
    }
    if (protos.size() == 1) {
      ws_.set_option(websocket::stream_base::decorator(
          [p = protos.front()](websocket::response_type& res) { res.set(http::field::sec_websocket_protocol, p); }));
    }
    ws_.binary(true);
    ws_.auto_fragment(false);
    ws_.read_message_max(0);  // packet sizes are checked by the MQTT reader
    // A close frame ends the stream at once. The stream answers it with a close frame and then
    // waits for the peer to end the TCP connection, which a peer that keeps it open never does;
    // shutting the socket's receiving side ends that wait, so the read ends (closed) and the
    // client is torn down (its will published) now. The answer is already queued: the sending
    // side stays open for it.
    ws_.control_callback([this](websocket::frame_type kind, beast::string_view) {
      if (kind != websocket::frame_type::close) return;
      asio::post(ws_.get_executor(), [self = shared_from_this(), this] {
        error_code ignored;
        beast::get_lowest_layer(ws_).shutdown(Socket::shutdown_receive, ignored);
      });
    });
    co_await ws_.async_accept(req, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return util::Error(ec.message());
    quiet = false;
    co_return util::Error{};
  }

 protected:
  asio::awaitable<error_code> readSome() override {
    error_code ec;
    std::size_t want = kWsReadChunk;
    if (readHint() > want) want = std::min(readHint(), std::size_t{64 * 1024});
    std::size_t n =
        co_await ws_.async_read_some(asio::buffer(reserve(want), want), asio::redirect_error(asio::use_awaitable, ec));
    commit(n);
    if (n > 0) co_return error_code{};
    co_return ec;
  }

  // One message, and so one frame (auto_fragment is off), per packet.
  void startWrite() override {
    next_ = 0;
    writeNext();
  }

  void writeNext() {
    if (next_ == writing_.size()) {
      writeDone({});
      return;
    }
    const Chunk& c = writing_[next_++];
    wbufs_.clear();
    if (!c.body) {
      wbufs_.push_back(asio::buffer(c.bytes));
    } else {
      wbufs_.push_back(asio::buffer(c.hdr.head, c.hdr.headLen));
      wbufs_.push_back(asio::buffer(c.body->TopicName));
      wbufs_.push_back(asio::buffer(c.hdr.id, c.hdr.idLen));
      wbufs_.push_back(asio::buffer(c.body->Payload));
    }
    ws_.async_write(wbufs_, [self = shared_from_this(), this](const error_code& ec, std::size_t) {
      if (ec) {
        writeDone(ec);
        return;
      }
      writeNext();
    });
  }

  void closeTransport() override {
    error_code ec;
    auto& sock = beast::get_lowest_layer(ws_);
    sock.shutdown(Socket::shutdown_both, ec);
    sock.close(ec);
  }

  bool coalesce() const override { return false; }

  // A close frame, a frame the client did not mask, or the end of the TCP stream all end the
  // byte stream.
  bool endOfStream(const error_code& ec) const override {
    return ec == asio::error::eof || ec == websocket::error::closed || ec == websocket::error::bad_unmasked_frame ||
           ec == asio::ssl::error::stream_truncated;
  }

 private:
  // body is a literal: no temporary that owns memory may appear in a co_await expression
  // (GCC 12 may destroy it twice).
  asio::awaitable<void> answer(const http::request<http::string_body>& req, http::status status, const char* body) {
    http::response<http::string_body> res{status, req.version()};
    res.set(http::field::content_type, "text/plain; charset=utf-8");
    res.set(http::field::connection, "close");
    res.body() = body;
    res.prepare_payload();
    error_code ec;
    co_await http::async_write(ws_.next_layer(), res, asio::redirect_error(asio::use_awaitable, ec));
    Close();
  }

  std::shared_ptr<asio::ssl::context> ctx_;
  std::shared_ptr<const WsEndpoint> endpoint_;
  websocket::stream<Next> ws_;
  std::vector<asio::const_buffer> wbufs_;
  std::size_t next_ = 0;
};

}  // namespace

std::shared_ptr<Connection> NewWsConnection(Socket socket, std::shared_ptr<asio::ssl::context> ctx,
                                            std::shared_ptr<const WsEndpoint> endpoint, ConnLimits limits) {
  if (!ctx) {
    return std::make_shared<WsConnection<Socket>>(socket, nullptr, std::move(endpoint), limits, std::move(socket));
  }
  auto& c = *ctx;
  return std::make_shared<WsConnection<asio::ssl::stream<Socket>>>(socket, std::move(ctx), std::move(endpoint), limits,
                                                                   std::move(socket), c);
}

}  // namespace net
