#include "httpsvr/server.h"

#include "httpsvr/util.h"
#include "httpsvr/router.h"
#include "logger/logger.h"
#include "util/guarded.h"
#include "net/listen.h"

#include <sys/resource.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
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
#include <array>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <list>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>
#include <tuple>
#include <unordered_map>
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

// Writing an answer, and reading a body once its headers are in.
constexpr auto ioTimeout = std::chrono::seconds(60);
constexpr std::uint32_t maxHeaderBytes = 64 * 1024;
// After a 413 the rest of the body is read and dropped for a while, so that a client that
// sends its whole body before reading gets the answer rather than a reset connection.
constexpr auto drainTime = std::chrono::seconds(2);
constexpr std::size_t drainBytes = 8 * 1024 * 1024;
constexpr std::uint64_t kMinFileRate = 64 * 1024;  // bytes per second a file answer may not fall below

using Response = http::response<http::string_body>;
using FileResponse = http::response<http::file_body>;
using Clock = std::chrono::steady_clock;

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

// An answer of the server itself, in the API's envelope; the connection closes after it.
Response envelope(unsigned status, std::int32_t code, const std::string& msg, const nlohmann::json& data) {
  Response res;
  res.version(11);
  res.result(status);
  res.set(http::field::content_type, "application/json; charset=utf-8");
  res.body() = marshalResp({code, msg, data});
  res.keep_alive(false);
  res.prepare_payload();
  return res;
}

Response tooLarge(std::size_t limit) {
  return envelope(413, 413, "请求体过大", "request body larger than " + std::to_string(limit) + " bytes");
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
Answer serve(const Engine& eng, const Request& req, const std::string& ip, RequestValues& values) {
  Context c(req, ip);
  if (!c.ok()) return {plain(400, "400 Bad Request", req.version()), nullptr, std::nullopt};
  for (auto& [k, v] : values) c.Set(k, std::move(v));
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

bool quietEnd(const boost::system::error_code& ec) {
  return ec == http::error::end_of_stream || ec == asio::error::eof || ec == asio::error::connection_reset ||
         ec == asio::error::operation_aborted || ec == asio::error::broken_pipe;
}

class session;

// The open connections, each idle (waiting for the first byte of a request), reading (a request
// begun, its headers or body not complete) or serving (a complete request being answered).
// When every place is taken, a newcomer takes the place of the connection idle longest, or
// else of the oldest incomplete request (a client that trickles its headers holds no place a
// real request needs); with every connection serving, the newcomer is refused. One address
// holds at most maxPerAddress places: beyond them its newcomer takes the place of its own
// connection idle longest or oldest incomplete, so that one address cannot crowd out others.
class registry {
 public:
  registry(std::size_t max, std::size_t maxPerAddress) : max_(max), maxPerAddress_(maxPerAddress) {}

  // false: refuse the connection.
  bool admit(const std::shared_ptr<session>& s);
  void remove(session* s);
  // The session has read the first bytes of a request; false when it was evicted and must close.
  bool busy(session* s);
  // Its request is complete and is being answered: it no longer gives way.
  void serving(session* s);
  // It waits for its next request.
  void idle(session* s);

  enum class phase : std::uint8_t { idle, reading, serving };
  // One open connection as the registry sees it.
  struct entry {
    session* s;
    phase ph = phase::idle;
    bool evicted = false;
    Clock::time_point since = Clock::now();  // of the current phase
  };
  using slot = std::list<entry>::iterator;

 private:
  struct state {
    // A session stays alive while it is listed: its destructor takes the lock to leave the list.
    std::list<entry> all;
    std::size_t live = 0;                                     // admitted and not evicted
    std::unordered_map<std::string, std::size_t> perAddress;  // live connections by address

    // The connection that gives way: the one idle longest, else the oldest incomplete request;
    // only those of ip when it is given.
    entry* victim(const std::string* ip);
    void evict(entry& e);
  };
  util::Guarded<state, std::mutex> state_;
  const std::size_t max_;
  const std::size_t maxPerAddress_;
};

class session : public std::enable_shared_from_this<session> {
 public:
  session(tcp::socket sock, std::shared_ptr<registry> reg)
      : ip(remoteIP(sock)), stream(std::move(sock)), reg_(std::move(reg)) {}
  ~session() { reg_->remove(this); }

  const std::string ip;
  beast::tcp_stream stream;
  const Clock::time_point accepted = Clock::now();

 private:
  friend class registry;
  std::shared_ptr<registry> reg_;
  // The session's place in the registry: set by admit before the session runs, then constant;
  // the entry it names is reached only under the registry's lock.
  std::optional<registry::slot> slot_;
};

registry::entry* registry::state::victim(const std::string* ip) {
  entry* idle = nullptr;
  entry* reading = nullptr;
  for (entry& e : all) {
    if (e.evicted || (ip && e.s->ip != *ip)) continue;
    if (e.ph == phase::idle && (!idle || e.since < idle->since)) idle = &e;
    if (e.ph == phase::reading && (!reading || e.since < reading->since)) reading = &e;
  }
  return idle ? idle : reading;
}

void registry::state::evict(entry& e) {
  e.evicted = true;
  --live;
  if (auto it = perAddress.find(e.s->ip); it != perAddress.end() && --it->second == 0) perAddress.erase(it);
}

bool registry::admit(const std::shared_ptr<session>& s) {
  // Only a weak reference leaves the lock: the last reference to a session may not be dropped
  // while the lock is held, since its destructor takes it.
  std::weak_ptr<session> evicted;
  bool sameAddress = false;
  phase evictedPhase = phase::idle;
  {
    auto st = state_.lock();
    entry* victim = nullptr;
    if (auto it = st->perAddress.find(s->ip); it != st->perAddress.end() && it->second >= maxPerAddress_) {
      victim = st->victim(&s->ip);
      if (!victim) return false;
      sameAddress = true;
    } else if (st->live >= max_) {
      victim = st->victim(nullptr);
      if (!victim) return false;
    }
    if (victim) {
      st->evict(*victim);
      evictedPhase = victim->ph;
      evicted = victim->s->weak_from_this();
    }
    s->slot_ = st->all.insert(st->all.end(), entry{s.get()});
    ++st->live;
    ++st->perAddress[s->ip];
  }
  if (auto victim = evicted.lock()) {
    const Refusals& refusals = HttpRefusals();
    if (sameAddress) {
      refusals.addressEvicted.Add();
      log().Info("同一地址的HTTP连接过多,关闭其最早的连接", {{"limit", maxPerAddress_}, {"remoteAddr", victim->ip}});
    } else if (evictedPhase == phase::idle) {
      refusals.connectionsEvicted.Add();
      log().Info("HTTP连接过多,关闭最久空闲的连接", {{"limit", max_}, {"remoteAddr", victim->ip}});
    } else {
      refusals.incompleteEvicted.Add();
      log().Info("HTTP连接过多,关闭最早的未完成请求", {{"limit", max_}, {"remoteAddr", victim->ip}});
    }
    auto ex = victim->stream.get_executor();
    asio::post(ex, [victim = std::move(victim)] { victim->stream.cancel(); });
  }
  return true;
}

void registry::remove(session* s) {
  if (!s->slot_) return;
  auto st = state_.lock();
  if (!(*s->slot_)->evicted) st->evict(**s->slot_);
  st->all.erase(*s->slot_);
}

bool registry::busy(session* s) {
  auto st = state_.lock();
  entry& e = **s->slot_;
  e.ph = phase::reading;
  e.since = Clock::now();
  return !e.evicted;
}

void registry::serving(session* s) {
  auto st = state_.lock();
  entry& e = **s->slot_;
  e.ph = phase::serving;
  e.since = Clock::now();
}

void registry::idle(session* s) {
  auto st = state_.lock();
  entry& e = **s->slot_;
  e.ph = phase::idle;
  e.since = Clock::now();
}

// Reads and drops what the client still sends, for drainTime or drainBytes at most.
asio::awaitable<void> drain(beast::tcp_stream& stream) {
  auto tok = asio::as_tuple(asio::use_awaitable);
  boost::system::error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
  stream.expires_after(drainTime);
  std::array<char, 64 * 1024> sink;
  std::size_t total = 0;
  while (total < drainBytes) {
    auto [ec, n] = co_await stream.async_read_some(asio::buffer(sink), tok);
    if (ec) break;
    total += n;
  }
}

asio::awaitable<void> refuseBodyTooLarge(beast::tcp_stream& stream, const std::string& ip, const Limits& limits,
                                         const Refusals& refusals) {
  auto tok = asio::as_tuple(asio::use_awaitable);
  refusals.bodyTooLarge.Add();
  log().Warn("请求体过大", {{"limit", limits.maxBodyBytes}, {"remoteAddr", ip}});
  stream.expires_after(ioTimeout);
  auto res = tooLarge(limits.maxBodyBytes);
  auto [wec, wn] = co_await http::async_write(stream, res, tok);
  if (!wec) co_await drain(stream);
}

// Waits for the first byte of the next request on s (unless buf already holds it) and marks the
// session busy. The first request must be complete within the header time of the accept; a
// later one may be awaited for the idle time, and then has the header time from its first
// byte. Answers that deadline, or nothing when the connection ends (idle or header time out,
// closed by the client, evicted for a newer connection).
asio::awaitable<std::optional<Clock::time_point>> awaitRequest(session& s, registry& reg, beast::flat_buffer& buf,
                                                               bool first, const Limits& limits,
                                                               const Refusals& refusals) {
  auto tok = asio::as_tuple(asio::use_awaitable);
  Clock::time_point headerDeadline = first ? s.accepted + limits.headerTimeout : Clock::now() + limits.headerTimeout;
  if (buf.size() != 0) {
    if (!reg.busy(&s)) co_return std::nullopt;
    co_return headerDeadline;
  }
  s.stream.expires_at(first ? headerDeadline : Clock::now() + limits.idleTimeout);
  auto [ec, n] = co_await s.stream.async_read_some(buf.prepare(16 * 1024), tok);
  if (!ec) buf.commit(n);
  if (!reg.busy(&s)) co_return std::nullopt;  // closed for a newer connection
  if (ec) {
    if (ec == beast::error::timeout) {
      if (first) {
        refusals.headerTimeouts.Add();
        log().Info("读取HTTP请求头超时", {{"limit", limits.headerTimeout.count()}, {"remoteAddr", s.ip}});
      } else {
        refusals.idleTimeouts.Add();
      }
    }
    co_return std::nullopt;
  }
  if (!first) headerDeadline = Clock::now() + limits.headerTimeout;
  co_return headerDeadline;
}

// Reads one request, its headers by headerDeadline, then its body; nothing when the connection
// ends, after the answer the failure calls for (413 for a body beyond the bound, 400 for a
// malformed request).
asio::awaitable<std::optional<Request>> readRequest(session& s, beast::flat_buffer& buf,
                                                    Clock::time_point headerDeadline, const Limits& limits,
                                                    const Refusals& refusals) {
  auto tok = asio::as_tuple(asio::use_awaitable);
  auto& stream = s.stream;
  http::request_parser<http::string_body> parser;
  parser.header_limit(maxHeaderBytes);
  parser.body_limit(limits.maxBodyBytes);
  stream.expires_at(headerDeadline);
  auto [ec, n] = co_await http::async_read_header(stream, buf, parser, tok);
  if (ec) {
    if (ec == http::error::body_limit) {
      co_await refuseBodyTooLarge(stream, s.ip, limits, refusals);
    } else if (ec == beast::error::timeout) {
      refusals.headerTimeouts.Add();
      log().Info("读取HTTP请求头超时", {{"limit", limits.headerTimeout.count()}, {"remoteAddr", s.ip}});
    } else if (!quietEnd(ec)) {
      stream.expires_after(ioTimeout);
      auto res = plain(400, "400 Bad Request", 11);
      co_await http::async_write(stream, res, tok);
    }
    co_return std::nullopt;
  }
  if (beast::iequals(parser.get()[http::field::expect], "100-continue")) {
    http::response<http::empty_body> cont{http::status::continue_, parser.get().version()};
    stream.expires_after(ioTimeout);
    auto [wec, wn] = co_await http::async_write(stream, cont, tok);
    if (wec) co_return std::nullopt;
  }
  if (!parser.is_done()) {
    stream.expires_after(ioTimeout);
    auto [bec, bn] = co_await http::async_read(stream, buf, parser, tok);
    if (bec) {
      if (bec == http::error::body_limit) co_await refuseBodyTooLarge(stream, s.ip, limits, refusals);
      co_return std::nullopt;
    }
  }
  co_return parser.release();
}

// Lets the admission decide how long req waits before it is served (the login slow-down), and
// waits that long on a timer.
asio::awaitable<void> admit(beast::tcp_stream& stream, const Admission& admission, const Request& req,
                            const std::string& ip, RequestValues& values) {
  if (!admission) co_return;
  auto wait = admission(req, ip, values);
  if (wait.count() <= 0) co_return;
  asio::steady_timer t(stream.get_executor(), wait);
  co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
}

// Sends the answer to req; false when the connection ends after it (a stream, a failed write,
// no keep-alive).
asio::awaitable<bool> sendAnswer(beast::tcp_stream& stream, Answer ans, const Request& req) {
  if (ans.stream) {
    co_await sendStream(stream, ans.res, *ans.stream);
    co_return false;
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
  co_return written&& keep;
}

// One connection: requests one after the other (keep-alive) until one of the steps ends it.
asio::awaitable<void> runSession(std::shared_ptr<session> s, std::shared_ptr<const Engine> eng,
                                 std::shared_ptr<registry> reg, Admission admission) {
  const Limits& limits = eng->limits;
  const Refusals& refusals = HttpRefusals();
  beast::flat_buffer buf;
  for (bool first = true;; first = false) {
    auto headerDeadline = co_await awaitRequest(*s, *reg, buf, first, limits, refusals);
    if (!headerDeadline) break;
    auto req = co_await readRequest(*s, buf, *headerDeadline, limits, refusals);
    if (!req) break;
    reg->serving(s.get());
    RequestValues values;
    co_await admit(s->stream, admission, *req, s->ip, values);
    if (!co_await sendAnswer(s->stream, serve(*eng, *req, s->ip, values), *req)) break;
    if (buf.size() == 0) reg->idle(s.get());
  }
  boost::system::error_code ignored;
  s->stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
}

// Refused connections kept open for a moment to deliver their 503, at most this many at once
// (beyond it they are closed at once) and for at most refusalLinger each.
constexpr int maxLingering = 64;
constexpr auto refusalLinger = std::chrono::seconds(1);

Response tooManyConnections() {
  Response res = envelope(503, 503, "连接过多", nullptr);
  res.set(http::field::retry_after, "1");
  return res;
}

// A connection beyond the bound with none idle to give way: 503 in the envelope, then what the
// client sends is read and dropped until it closes or refusalLinger passes, so that closing does
// not reset the connection before the client has read the answer.
asio::awaitable<void> lingerRefused(beast::tcp_stream stream, std::shared_ptr<std::atomic<int>> lingering) {
  auto tok = asio::as_tuple(asio::use_awaitable);
  stream.expires_after(refusalLinger);
  Response res = tooManyConnections();
  auto [wec, wn] = co_await http::async_write(stream, res, tok);
  if (!wec) {
    boost::system::error_code ignored;
    stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
    std::array<char, 4096> sink;
    for (std::size_t total = 0; total < 64 * 1024;) {
      auto [ec, n] = co_await stream.async_read_some(asio::buffer(sink), tok);
      if (ec) break;
      total += n;
    }
  }
  lingering->fetch_sub(1, std::memory_order_relaxed);
}

void refuseConnection(tcp::socket sock, std::size_t limit, const Refusals& refusals,
                      const std::shared_ptr<std::atomic<int>>& lingering) {
  refusals.connectionsRefused.Add();
  log().Warn("HTTP连接过多", {{"limit", limit}, {"remoteAddr", remoteIP(sock)}});
  if (lingering->fetch_add(1, std::memory_order_relaxed) < maxLingering) {
    auto ex = sock.get_executor();
    asio::co_spawn(ex, lingerRefused(beast::tcp_stream(std::move(sock)), lingering), asio::detached);
    return;
  }
  lingering->fetch_sub(1, std::memory_order_relaxed);
  boost::system::error_code ec;
  sock.non_blocking(true, ec);
  std::ostringstream os;
  os << tooManyConnections();
  const std::string bytes = os.str();
  sock.write_some(asio::buffer(bytes), ec);
  sock.close(ec);
}

}  // namespace

struct Server::Impl {
  std::shared_ptr<const Engine> engine;
  Admission admission;
  int threads = 4;
  asio::io_context ioc;
  tcp::acceptor acceptor{ioc};
  std::shared_ptr<registry> reg;
  std::shared_ptr<std::atomic<int>> lingering = std::make_shared<std::atomic<int>>(0);
  std::vector<std::thread> pool;  // started by Start, joined by Stop (on one thread, once)
  std::atomic<bool> stopped{false};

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
      auto s = std::make_shared<session>(std::move(sock), reg);
      if (!reg->admit(s)) {
        refuseConnection(std::move(s->stream.socket()), engine->limits.maxConnections, HttpRefusals(), lingering);
        continue;
      }
      auto ex = s->stream.get_executor();
      asio::co_spawn(ex, runSession(std::move(s), engine, reg, admission), asio::detached);
    }
  }
};

Server::Server(std::shared_ptr<const Engine> engine, int threads, Admission admission)
    : impl_(std::make_shared<Impl>()) {
  impl_->engine = std::move(engine);
  impl_->admission = std::move(admission);
  if (threads <= 0) threads = static_cast<int>(std::max(4u, std::thread::hardware_concurrency()));
  impl_->threads = threads;
  impl_->reg =
      std::make_shared<registry>(impl_->engine->limits.maxConnections, impl_->engine->limits.maxConnectionsPerAddress);
}

Server::~Server() { Stop(); }

util::Result<unsigned short> Server::Listen(const std::string& port) {
  auto& acc = impl_->acceptor;
  if (util::Error err = net::Listen(acc, impl_->engine->limits.host, port)) return err;
  return acc.local_endpoint().port();
}

void Server::Start() {
  asio::co_spawn(impl_->ioc, impl_->acceptLoop(), asio::detached);
  for (int i = 0; i < impl_->threads; ++i) {
    impl_->pool.emplace_back([impl = impl_.get()] { impl->ioc.run(); });
  }
}

void Server::Stop() {
  if (impl_->stopped.exchange(true)) return;
  impl_->ioc.stop();
  for (auto& t : impl_->pool) {
    if (t.joinable()) t.join();
  }
}

}  // namespace httpsvr
