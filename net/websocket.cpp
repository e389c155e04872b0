// The WebSocket transport: the HTTP upgrade at the endpoint path (with Beast), after which the
// connection is a plain TCP or TLS connection that frames its own bytes (ws_frames.h).
#include "net/websocket.h"

#include "net/tcp.h"
#include "net/tls.h"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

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

// The WebSocket stream of the upgrade never closes its TLS stream itself: the connection
// does, with its close_notify.
void teardown(beast::role_type, TlsStream&, error_code& ec) { ec = {}; }

void beast_close_socket(TlsStream& s) { s.close(); }

template <class Handler>
void async_teardown(beast::role_type, TlsStream& s, Handler&& handler) {
  asio::post(s.get_executor(), [h = std::forward<Handler>(handler)]() mutable { h(error_code{}); });
}

namespace {

constexpr const char* kNotFound = "404 page not found\n";
constexpr const char* kBadRequest = "Bad Request\n";

// body is a literal: no temporary that owns memory may appear in a co_await expression
// (GCC 12 may destroy it twice).
template <class Stream>
asio::awaitable<void> answer(Stream& s, const http::request<http::string_body>& req, http::status status,
                             const char* body, Connection& conn) {
  http::response<http::string_body> res{status, req.version()};
  res.set(http::field::content_type, "text/plain; charset=utf-8");
  res.set(http::field::connection, "close");
  res.body() = body;
  res.prepare_payload();
  error_code ec;
  co_await http::async_write(s, res, asio::redirect_error(asio::use_awaitable, ec));
  conn.Close();
}

// Reads the upgrade request and answers it; Beast checks the request and writes the 101
// answer. Its stream object lives only for the handshake: the frames that follow are the
// connection's own (ws_frames.h).
template <class Stream>
asio::awaitable<util::Error> upgrade(Stream& s, const WsEndpoint& endpoint, Connection& conn, bool& quiet,
                                     std::string& leftover) {
  // What follows is HTTP: its failures are answered on the wire, not logged.
  quiet = true;
  error_code ec;
  beast::flat_buffer buf;
  http::request_parser<http::string_body> parser;
  parser.header_limit(8 * 1024);
  parser.body_limit(64 * 1024);
  co_await http::async_read(s, buf, parser, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return util::Error(ec.message());
  http::request<http::string_body> req = parser.release();

  if (!wsPathMatches(endpoint.path, req.target())) {
    co_await answer(s, req, http::status::not_found, kNotFound, conn);
    co_return util::Error("404 page not found");
  }
  std::vector<std::string> protos;
  for (const auto& f : req) {
    if (f.name() != http::field::sec_websocket_protocol) continue;
    auto more = wsSubprotocols(f.value());
    protos.insert(protos.end(), more.begin(), more.end());
  }
  if (protos.size() > 1) {
    co_await answer(s, req, http::status::bad_request, kBadRequest, conn);
    co_return util::Error("several subprotocols offered");
  }
  websocket::stream<Stream&> ws(s);
  if (protos.size() == 1) {
    ws.set_option(websocket::stream_base::decorator(
        [p = protos.front()](websocket::response_type& res) { res.set(http::field::sec_websocket_protocol, p); }));
  }
  co_await ws.async_accept(req, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return util::Error(ec.message());
  // Bytes a client sent right behind its request are its first frames.
  leftover.assign(static_cast<const char*>(buf.data().data()), buf.size());
  quiet = false;
  co_return util::Error{};
}

// The WebSocket endpoint without TLS: a plain TCP connection (reads without waiting, parks
// when quiet) whose Start performs the upgrade.
class WsTcpConnection final : public TcpConnection {
 public:
  WsTcpConnection(Socket s, std::shared_ptr<const WsEndpoint> endpoint, ConnLimits limits)
      : TcpConnection(std::move(s), limits, ConnKind::WebSocket), endpoint_(std::move(endpoint)) {}

  asio::awaitable<util::Error> Start(bool& quiet) override {
    std::string leftover;
    util::Error err = co_await WsUpgrade(socket(), *endpoint_, *this, quiet, leftover);
    endpoint_.reset();
    if (!err) startFraming(leftover);
    co_return err;
  }

 private:
  std::shared_ptr<const WsEndpoint> endpoint_;
};

}  // namespace

asio::awaitable<util::Error> WsUpgrade(Socket& s, const WsEndpoint& endpoint, Connection& conn, bool& quiet,
                                       std::string& leftover) {
  return upgrade(s, endpoint, conn, quiet, leftover);
}

asio::awaitable<util::Error> WsUpgrade(TlsStream& s, const WsEndpoint& endpoint, Connection& conn, bool& quiet,
                                       std::string& leftover) {
  return upgrade(s, endpoint, conn, quiet, leftover);
}

std::shared_ptr<Connection> NewWsConnection(Socket socket, std::shared_ptr<asio::ssl::context> ctx,
                                            std::shared_ptr<const WsEndpoint> endpoint, ConnLimits limits) {
  if (!ctx) return std::make_shared<WsTcpConnection>(std::move(socket), std::move(endpoint), limits);
  return NewTlsConnection(std::move(socket), std::move(ctx), limits, std::move(endpoint));
}

}  // namespace net
