
/*
 * Performs blocking HTTP requests by running asynchronous Beast operations on a private event loop
 * per connection. Do sets one deadline and loops over redirects; each hop is a roundTrip, which
 * takes an idle connection or opens a new one, lets exchange send and read on it, and returns it
 * to the idle lists if it can serve again. Those lists, guarded by mu_, are the state calls share.
 * A connection taken out belongs to one call alone, so its loop runs without a lock.
 */
#include "plugin/auth/authhttp/http_client.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/version.hpp>

#include <openssl/ssl.h>

#include <optional>

namespace authhttp {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

// Counts per scheme, host and port, not for the whole client.
constexpr std::size_t maxIdlePerHost = 8;
constexpr int maxRedirects = 10;

// One context serves all TLS connections, checking peers against the system's default certificate
// store. It is never deleted, so no connection can outlive it.
asio::ssl::context& tlsContext() {
  static asio::ssl::context* ctx = [] {
    auto* c = new asio::ssl::context(asio::ssl::context::tls_client);
    c->set_default_verify_paths();
    c->set_verify_mode(asio::ssl::verify_peer);
    return c;
  }();
  return *ctx;
}

std::string methodName(const std::string& method) {
  // "POST" -> "Post", the way the error texts name the request.
  std::string m;
  for (std::size_t i = 0; i < method.size(); ++i)
    m += static_cast<char>(i == 0 ? method[i] : std::tolower(static_cast<unsigned char>(method[i])));
  return m;
}

std::string reason(const beast::error_code& ec) {
  // Both codes stand for the deadline: a stream that expires reports timeout, a cancelled name
  // resolution reports operation_aborted.
  if (ec == beast::error::timeout || ec == asio::error::operation_aborted) return "Client.Timeout exceeded";
  return ec.message();
}

}  // namespace

// One kept-alive connection with its own event loop, so that a blocking call can run it until
// the operation completes or the deadline passes.
struct HttpClient::Conn {
  std::string key;
  // Must stay declared before the streams: members are destroyed in reverse order, and the streams
  // need their loop until they are gone.
  asio::io_context ioc;
  std::optional<beast::tcp_stream> plain;
  std::optional<beast::ssl_stream<beast::tcp_stream>> tls;
  // Bytes already read from the socket but not yet parsed; it belongs to the connection, not to
  // one request.
  beast::flat_buffer buffer;

  // One of the two streams must have been set up before this is called.
  beast::tcp_stream& lowest() { return tls ? beast::get_lowest_layer(*tls) : *plain; }

  // Runs the loop until the started operation has completed. Socket operations end by
  // themselves at the stream's expiry; anything else (name resolution) is cancelled at the
  // deadline.
  template <class Cancel>
  void runUntil(const bool& done, std::chrono::steady_clock::time_point deadline, Cancel cancel) {
    // A loop that ran out of work stays stopped, and without restart the next run would return at
    // once.
    ioc.restart();
    ioc.run_until(deadline);
    if (!done) {
      cancel();
      ioc.restart();
      // The cancelled operation still delivers its handler. Running it here, before returning,
      // matters because the handler writes to the caller's local variables.
      ioc.run();
    }
  }
};

HttpClient::HttpClient(std::chrono::milliseconds timeout) : timeout_(timeout) {}
HttpClient::~HttpClient() = default;

std::unique_ptr<HttpClient::Conn> HttpClient::takeIdle(const std::string& key) {
  std::lock_guard lk(mu_);
  auto it = idle_.find(key);
  if (it == idle_.end() || it->second.empty()) return nullptr;
  // Takes the connection returned last, which has been idle for the shortest time.
  auto c = std::move(it->second.back());
  it->second.pop_back();
  return c;
}

void HttpClient::putIdle(std::unique_ptr<Conn> c) {
  std::lock_guard lk(mu_);
  auto& list = idle_[c->key];
  // With a full list the connection is not stored; it is destroyed with the parameter, which
  // closes it.
  if (list.size() < maxIdlePerHost) list.push_back(std::move(c));
}

namespace {

template <class Stream>
beast::error_code exchange(Stream& stream, beast::tcp_stream& lowest, asio::io_context& ioc, beast::flat_buffer& buffer,
                           http::request<http::string_body>& req, std::chrono::steady_clock::time_point deadline,
                           int& status, std::string& location, bool& keepAlive) {
  beast::error_code result;
  // One handler fits all the operations: it keeps the error code and ignores further arguments
  // such as byte counts. It refers to locals, so run must finish each operation before the next
  // step or a return.
  auto handler = [&](beast::error_code ec, auto&&...) { result = ec; };
  auto run = [&] {
    ioc.restart();
    ioc.run();
    return result;
  };

  // The deadline is a fixed point in time, so setting it again before each operation never extends
  // the total, however slowly the answer trickles in.
  lowest.expires_at(deadline);
  http::async_write(stream, req, handler);
  if (run()) return result;

  http::response_parser<http::buffer_body> parser;
  // No size limit is needed since the body passes through a fixed scratch buffer and is never
  // collected.
  parser.body_limit(boost::none);
  lowest.expires_at(deadline);
  http::async_read_header(stream, buffer, parser, handler);
  if (run()) return result;

  // The body is read to its end and dropped.
  char scratch[8192];
  while (!parser.is_done()) {
    parser.get().body().data = scratch;
    parser.get().body().size = sizeof scratch;
    lowest.expires_at(deadline);
    http::async_read(stream, buffer, parser, handler);
    run();
    // need_buffer only says that scratch is full, so the loop hands it out afresh. A body of 20000
    // bytes takes at least three rounds of up to 8192. Reading to the end is also what leaves the
    // connection ready for another request.
    if (result == http::error::need_buffer) result = {};
    if (result) return result;
  }
  status = parser.get().result_int();
  if (auto it = parser.get().find(http::field::location); it != parser.get().end()) location = std::string(it->value());
  keepAlive = parser.get().keep_alive();
  return {};
}

}  // namespace

util::Result<HttpClient::Answer> HttpClient::roundTrip(const std::string& method, const URL& url,
                                                       const std::string& contentType, const std::string& body,
                                                       std::chrono::steady_clock::time_point deadline) {
  const bool secure = url.scheme == "https";
  const std::string key = url.scheme + "://" + url.host + ":" + url.effectivePort();

  http::request<http::string_body> req{http::string_to_verb(method), url.target(), 11};
  req.set(http::field::host, url.hostHeader());
  req.set(http::field::user_agent, "tarq");
  if (!contentType.empty()) {
    req.set(http::field::content_type, contentType);
    req.body() = body;
    // Sets Content-Length from the body, so it must follow the assignment.
    req.prepare_payload();
  }

  // At most two rounds: only the first may use a kept connection, and the second always opens a
  // new one, for which reused is false and an error is final.
  for (int attempt = 0;; ++attempt) {
    std::unique_ptr<Conn> c = attempt == 0 ? takeIdle(key) : nullptr;
    const bool reused = c != nullptr;
    if (!c) {
      c = std::make_unique<Conn>();
      c->key = key;
      beast::error_code ec;
      bool done = false;
      tcp::resolver resolver(c->ioc);
      tcp::resolver::results_type endpoints;
      resolver.async_resolve(url.host, url.effectivePort(), [&](beast::error_code e, tcp::resolver::results_type r) {
        ec = e;
        endpoints = std::move(r);
        done = true;
      });
      // Name resolution has no stream and so no expiry of its own; the deadline has to be enforced
      // from outside.
      c->runUntil(done, deadline, [&] { resolver.cancel(); });
      if (ec) return util::Error(reason(ec));

      if (secure) {
        c->tls.emplace(c->ioc, tlsContext());
        // The certificate must match the host asked for, not merely be validly signed. This and
        // the server name below have to be set before the handshake.
        c->tls->set_verify_callback(asio::ssl::host_name_verification(url.host));
        if (!SSL_set_tlsext_host_name(c->tls->native_handle(), url.host.c_str()))
          return util::Error("cannot set the TLS server name");
      } else {
        c->plain.emplace(c->ioc);
      }
      // Socket operations end by themselves at the stream's expiry.
      c->lowest().expires_at(deadline);
      c->lowest().async_connect(endpoints, [&](beast::error_code e, const tcp::endpoint&) { ec = e; });
      // The previous operation left the loop stopped.
      c->ioc.restart();
      c->ioc.run();
      if (ec) return util::Error(reason(ec));
      if (secure) {
        c->lowest().expires_at(deadline);
        c->tls->async_handshake(asio::ssl::stream_base::client, [&](beast::error_code e) { ec = e; });
        c->ioc.restart();
        c->ioc.run();
        if (ec) return util::Error(reason(ec));
      }
    }

    Answer a;
    bool keepAlive = false;
    beast::error_code ec =
        secure ? exchange(*c->tls, c->lowest(), c->ioc, c->buffer, req, deadline, a.status, a.location, keepAlive)
               : exchange(*c->plain, c->lowest(), c->ioc, c->buffer, req, deadline, a.status, a.location, keepAlive);
    if (ec) {
      // A kept connection may have been closed by the server while idle: try once more on a
      // new one, unless the time is up.
      if (reused && ec != beast::error::timeout && std::chrono::steady_clock::now() < deadline) continue;
      return util::Error(reason(ec));
    }
    // Leftover bytes would be taken for the start of the next answer, so such a connection is
    // dropped when c goes out of scope.
    if (keepAlive && c->buffer.size() == 0) {
      // This call's deadline must not stay on a connection that a later call will use.
      c->lowest().expires_never();
      putIdle(std::move(c));
    }
    return a;
  }
}

util::Result<int> HttpClient::Do(const std::string& method, const URL& url, const std::string& contentType,
                                 const std::string& body) {
  // Fixed once, so all redirects together share a single time-out.
  const auto deadline = std::chrono::steady_clock::now() + timeout_;
  std::string m = method;
  std::string ct = contentType;
  std::string b = body;
  URL u = url;
  // Captures by reference, so after a redirect the message names the current method and URL, not
  // the first ones.
  auto fail = [&](const std::string& why) { return util::Error(methodName(m) + " \"" + u.String() + "\": " + why); };
  for (int redirects = 0;; ++redirects) {
    if (u.scheme != "http" && u.scheme != "https") return fail("unsupported protocol scheme \"" + u.scheme + "\"");
    if (u.host.empty()) return fail("no Host in request URL");
    auto answer = roundTrip(m, u, ct, b, deadline);
    if (!answer) return fail(answer.error().message());
    const int s = answer->status;
    // Other 3xx answers, such as 304, are returned to the caller as final.
    const bool redirect = s == 301 || s == 302 || s == 303 || s == 307 || s == 308;
    if (!redirect || answer->location.empty()) return s;
    // The first request counts: redirects is 9 when the tenth answer arrives, so nine redirects
    // are followed and a tenth is an error.
    if (redirects + 1 >= maxRedirects) return fail("stopped after 10 redirects");
    // Location may be relative, so it is resolved against the URL just asked, not the one Do was
    // given.
    auto next = resolveReference(u, answer->location);
    if (!next) return fail(next.error().message());
    // 301, 302 and 303 repeat the request as GET without a body; 307 and 308 repeat it as is.
    if (s <= 303 && m != "GET" && m != "HEAD") {
      m = "GET";
      ct.clear();
      b.clear();
    }
    u = *next;
  }
}

}  // namespace authhttp
