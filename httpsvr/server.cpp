#include "httpsvr/server.h"

#include "httpsvr/middleware.h"
#include "httpsvr/router.h"
#include "logger/logger.h"
#include "net/listen.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/http/file_body.hpp>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <optional>
#include <thread>
#include <tuple>
#include <vector>

namespace httpsvr {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

const logger::Logger& log() {
  static const logger::Logger l = logger::Get().Named("httpserver");
  return l;
}

constexpr auto idleTimeout = std::chrono::seconds(60);
constexpr auto ioTimeout = std::chrono::seconds(60);
constexpr std::uint64_t maxBodyBytes = 32ull * 1024 * 1024;
constexpr std::uint32_t maxHeaderBytes = 64 * 1024;
constexpr std::uint64_t kMinFileRate = 64 * 1024;  // bytes per second a file answer may not fall below

using Response = http::response<http::string_body>;
using FileResponse = http::response<http::file_body>;

Response toResponse(const Context& c, unsigned version, bool keepAlive) {
  Response res;
  res.version(version);
  res.result(static_cast<unsigned>(c.StatusCode()));
  for (const auto& [k, v] : c.Headers()) res.insert(k, v);
  res.body() = c.ResponseBody();
  res.keep_alive(keepAlive);
  auto st = res.result();
  if (st == http::status::no_content || st == http::status::not_modified || res.result_int() / 100 == 1) {
    res.body().clear();
    res.erase(http::field::content_length);
  } else {
    res.prepare_payload();
  }
  return res;
}

Response plain(unsigned status, std::string text, unsigned version) {
  Response res;
  res.version(version);
  res.result(status);
  res.set(http::field::content_type, "text/plain; charset=utf-8");
  res.body() = std::move(text);
  res.keep_alive(false);
  res.prepare_payload();
  return res;
}

struct Answer {
  Response res;
  std::shared_ptr<StreamBody> stream;  // set: res holds only the status and headers
  std::optional<FileResponse> file;    // set: the answer is this file (Context::File), not res
};

// The answer of a Context whose body is a file; a text 500 when the file cannot be sent.
Answer fileAnswer(Context& c, unsigned version, bool keepAlive) {
  FileResponse res;
  res.version(version);
  res.result(static_cast<unsigned>(c.StatusCode()));
  for (const auto& [k, v] : c.Headers()) res.insert(k, v);
  beast::error_code ec;
  res.body().reset(beast::file(std::move(*c.ResponseFile())), ec);
  c.ResponseFile().reset();
  if (ec) return {plain(500, "500 Internal Server Error", version), nullptr, std::nullopt};
  res.keep_alive(keepAlive);
  res.prepare_payload();
  return {Response{}, nullptr, std::move(res)};
}

// Runs the engine on one request. Exceptions that escape the chain (the recovery middleware
// catches those of the handlers) still become a 500.
Answer serve(const Engine& eng, const Request& req, const std::string& ip) {
  Context c(req, ip);
  if (!c.ok()) return {plain(400, "400 Bad Request", req.version()), nullptr, std::nullopt};
  try {
    eng.ServeHTTP(c);
  } catch (const std::exception& e) {
    std::cerr << "[Recovery] " << e.what() << std::endl;
    if (!c.Written()) c.Status(500);
  } catch (...) {
    std::cerr << "[Recovery] unknown failure" << std::endl;
    if (!c.Written()) c.Status(500);
  }
  if (c.StreamedBody() && req.method() != http::verb::head) {
    Response res;
    res.version(req.version());
    res.result(static_cast<unsigned>(c.StatusCode()));
    for (const auto& [k, v] : c.Headers()) res.insert(k, v);
    res.keep_alive(false);
    if (req.version() >= 11) res.chunked(true);
    return {std::move(res), c.StreamedBody(), std::nullopt};
  }
  if (c.ResponseFile()) return fileAnswer(c, req.version(), req.keep_alive());
  return {toResponse(c, req.version(), req.keep_alive()), nullptr, std::nullopt};
}

// Writes one answer (only its header for HEAD); false when the connection failed.
template <class Body>
asio::awaitable<bool> writeAnswer(beast::tcp_stream& stream, http::response<Body>& res, bool headOnly) {
  auto tok = asio::as_tuple(asio::use_awaitable);
  if (headOnly) {
    http::response_serializer<Body> sr(res);
    auto [ec, n] = co_await http::async_write_header(stream, sr, tok);
    co_return !ec;
  }
  auto [ec, n] = co_await http::async_write(stream, res, tok);
  co_return !ec;
}

// Sends a streamed answer: the header, then what the body yields, until it ends, a write fails
// or takes longer than ioTimeout. The connection closes afterwards.
asio::awaitable<void> sendStream(beast::tcp_stream& stream, Response& res, StreamBody& body) {
  auto tok = asio::as_tuple(asio::use_awaitable);
  const bool chunked = res.chunked();
  http::response_serializer<http::string_body> sr(res);
  stream.expires_after(ioTimeout);
  auto [hec, hn] = co_await http::async_write_header(stream, sr, tok);
  if (hec) co_return;
  auto timer = std::make_shared<asio::steady_timer>(stream.get_executor());
  auto ex = stream.get_executor();
  std::string out;
  bool ended = false;
  while (!ended) {
    stream.expires_never();  // waiting for messages is no I/O time-out
    out.clear();
    timer->expires_after(body.IdleInterval());
    auto poll = body.Next(out, [timer, ex] { asio::post(ex, [timer] { timer->cancel(); }); });
    if (poll == StreamBody::Poll::End) {
      ended = true;
    } else if (poll == StreamBody::Poll::Wait) {
      auto [ec] = co_await timer->async_wait(tok);
      if (ec) continue;  // woken: something is ready
      if (!body.Idle(out)) ended = true;
    }
    if (out.empty()) continue;
    stream.expires_after(ioTimeout);
    boost::system::error_code wec;
    if (chunked) {
      std::tie(wec, std::ignore) = co_await asio::async_write(stream, http::make_chunk(asio::buffer(out)), tok);
    } else {
      std::tie(wec, std::ignore) = co_await asio::async_write(stream, asio::buffer(out), tok);
    }
    if (wec) co_return;
  }
  if (chunked) {
    stream.expires_after(ioTimeout);
    co_await asio::async_write(stream, http::make_chunk_last(), tok);
  }
}

std::string remoteIP(const tcp::socket& s) {
  boost::system::error_code ec;
  auto ep = s.remote_endpoint(ec);
  if (ec) return {};
  auto addr = ep.address();
  if (addr.is_v6() && addr.to_v6().is_v4_mapped()) {
    return asio::ip::make_address_v4(asio::ip::v4_mapped, addr.to_v6()).to_string();
  }
  return addr.to_string();
}

asio::awaitable<void> session(tcp::socket sock, std::shared_ptr<const Engine> eng) {
  auto tok = asio::as_tuple(asio::use_awaitable);
  std::string ip = remoteIP(sock);
  beast::tcp_stream stream(std::move(sock));
  beast::flat_buffer buf;
  for (;;) {
    http::request_parser<http::string_body> parser;
    parser.header_limit(maxHeaderBytes);
    parser.body_limit(maxBodyBytes);
    stream.expires_after(idleTimeout);
    auto [ec, n] = co_await http::async_read_header(stream, buf, parser, tok);
    if (ec) {
      if (ec != http::error::end_of_stream && ec != beast::error::timeout && ec != asio::error::eof &&
          ec != asio::error::connection_reset && ec != asio::error::operation_aborted) {
        stream.expires_after(ioTimeout);
        auto res = plain(400, "400 Bad Request", 11);
        co_await http::async_write(stream, res, tok);
      }
      break;
    }
    if (beast::iequals(parser.get()[http::field::expect], "100-continue")) {
      http::response<http::empty_body> cont{http::status::continue_, parser.get().version()};
      stream.expires_after(ioTimeout);
      auto [wec, wn] = co_await http::async_write(stream, cont, tok);
      if (wec) break;
    }
    if (!parser.is_done()) {
      stream.expires_after(ioTimeout);
      auto [bec, bn] = co_await http::async_read(stream, buf, parser, tok);
      if (bec) {
        if (bec == http::error::body_limit) {
          stream.expires_after(ioTimeout);
          auto res = plain(413, "413 Request Entity Too Large", parser.get().version());
          co_await http::async_write(stream, res, tok);
        }
        break;
      }
    }
    Request req = parser.release();
    Answer ans = serve(*eng, req, ip);
    if (ans.stream) {
      co_await sendStream(stream, ans.res, *ans.stream);
      break;
    }
    const bool headOnly = req.method() == http::verb::head;
    bool keep, written;
    if (ans.file) {
      // A file may be large: it gets the usual time plus a second per 64 KiB, a rate that any
      // link that should fetch it can keep.
      keep = ans.file->keep_alive();
      stream.expires_after(ioTimeout + std::chrono::seconds(ans.file->body().size() / kMinFileRate));
      written = co_await writeAnswer(stream, *ans.file, headOnly);
    } else {
      keep = ans.res.keep_alive();
      stream.expires_after(ioTimeout);
      written = co_await writeAnswer(stream, ans.res, headOnly);
    }
    if (!written || !keep) break;
  }
  boost::system::error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
}

}  // namespace

struct Server::Impl {
  std::shared_ptr<const Engine> engine;
  int threads = 4;
  asio::io_context ioc;
  tcp::acceptor acceptor{ioc};
  std::vector<std::thread> pool;
  std::mutex mu;
  std::condition_variable cv;
  bool stopped = false;

  asio::awaitable<void> acceptLoop() {
    auto tok = asio::as_tuple(asio::use_awaitable);
    for (;;) {
      auto [ec, sock] = co_await acceptor.async_accept(asio::make_strand(ioc), tok);
      if (ec == asio::error::operation_aborted || !acceptor.is_open()) co_return;
      if (ec) {
        // Out of descriptors and the like: wait a little rather than spin.
        asio::steady_timer t(ioc, std::chrono::milliseconds(100));
        co_await t.async_wait(tok);
        continue;
      }
      auto ex = sock.get_executor();
      asio::co_spawn(ex, session(std::move(sock), engine), asio::detached);
    }
  }
};

Server::Server(std::shared_ptr<const Engine> engine, int threads) : impl_(std::make_unique<Impl>()) {
  impl_->engine = std::move(engine);
  if (threads <= 0) threads = static_cast<int>(std::max(4u, std::thread::hardware_concurrency()));
  impl_->threads = threads;
}

Server::~Server() { Stop(); }

util::Result<unsigned short> Server::Listen(const std::string& port) {
  auto& acc = impl_->acceptor;
  if (util::Error err = net::Listen(acc, std::string(), port)) return err;
  return acc.local_endpoint().port();
}

void Server::Start() {
  asio::co_spawn(impl_->ioc, impl_->acceptLoop(), asio::detached);
  for (int i = 0; i < impl_->threads; ++i) {
    impl_->pool.emplace_back([this] { impl_->ioc.run(); });
  }
}

void Server::Wait() {
  std::unique_lock lk(impl_->mu);
  impl_->cv.wait(lk, [this] { return impl_->stopped; });
}

void Server::Stop() {
  {
    std::lock_guard lk(impl_->mu);
    if (impl_->stopped) return;
    impl_->stopped = true;
  }
  impl_->ioc.stop();
  for (auto& t : impl_->pool) {
    if (t.joinable()) t.join();
  }
  impl_->cv.notify_all();
}

// --- HttpServer ------------------------------------------------------------------------------

HttpServer HttpServer::captured() const {
  HttpServer s = *this;
  s.router.reset();
  return s;
}

void HttpServer::setup() {
  if (Secret.empty()) {
    const char* env = std::getenv("TARQ_JWT_SECRET");
    if (env && *env) {
      Secret = env;
    } else {
      Secret = defaultSecret;
      log().Warn("使用内置的JWT签名密钥,请用配置项jwtSecret或环境变量TARQ_JWT_SECRET设置自己的密钥");
    }
  }
  router = std::make_shared<Engine>();
  router->Use(requestLog());
  router->Use(recovery());
  opsRouter();  // before the web application's files, which would otherwise answer these paths
  router->Use(staticFiles("/", staticRoot));
  router->Use(indexFallback(staticRoot));
  router->GET("favicon.ico", [](Context&) {});
  cors();
  login();
  checkToken();
  brokerRouter();
  userRouter();
  topicRouter();
  messageRouter();
  projectRouter();
  statusRouter();
  streamRouter();
  adminRouter();
}

void HttpServer::Run() {
  setup();
  Server srv(router, Threads);
  auto port = srv.Listen(HttpPort);
  if (!port) log().Fatal("HTTP服务启动错误", {logger::Err(port.error())});
  srv.Start();
  srv.Wait();
}

}  // namespace httpsvr
