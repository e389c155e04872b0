// Plain TCP connections. A quiet one waits for bytes in the park set (park_set.h) instead of
// Asio's reactor.
#pragma once

#include "net/connection.h"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

namespace net {

// How long a readiness wait must have lasted for the connection to count as quiet: a quiet
// connection waits in the park set (park_set.h) instead of Asio's reactor.
inline constexpr std::uint32_t kParkAfterMs = 1000;
// A new connection's first wait is in the reactor, so that the packet most clients send right
// after connecting is read at once; if nothing has come this long after, it is parked.
inline constexpr std::chrono::milliseconds kFirstWaitBeforePark{100};

inline std::uint32_t nowMs() {
  return static_cast<std::uint32_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now().time_since_epoch()).count());
}

// Plain TCP. Its readiness wait (AsyncWaitReadable) takes one of two forms. A busy connection
// waits in Asio's reactor. A quiet one (its last wait lasted kParkAfterMs or more, or its first
// wait after connecting lasted kFirstWaitBeforePark) is parked: its descriptor leaves Asio's
// reactor, whose per-socket record goes back to the reactor's pool for the next connection, and
// waits in the park set, which holds the callback in a slot. A parked connection that has
// something to write is registered with the reactor again and waits there until the write
// queue is empty.
class TcpConnection : public Connection {
 public:
  TcpConnection(Socket s, ConnLimits limits) : TcpConnection(std::move(s), limits, ConnKind::Tcp) {}
  // kind: WebSocket for the WebSocket endpoint without TLS, whose subclass upgrades in Start.
  TcpConnection(Socket s, ConnLimits limits, ConnKind kind)
      : Connection(kind, s.get_executor(), limits), socket_(std::move(s)) {
    error_code ec;
    socket_.non_blocking(true, ec);
    socket_.set_option(asio::ip::tcp::no_delay(true), ec);
    const auto remote = socket_.remote_endpoint(ec);
    v6_ = !ec && remote.protocol() == asio::ip::tcp::v6();
    setRemoteAddr(remote);
  }
  ~TcpConnection() override;

  std::string LocalAddr() const override {
    error_code ec;
    asio::ip::tcp::endpoint ep;
    if (wait_ == Wait::Parked) {
      socklen_t len = static_cast<socklen_t>(ep.capacity());
      if (::getsockname(fd_, ep.data(), &len) != 0) return {};
      ep.resize(len);
    } else {
      ep = socket_.local_endpoint(ec);
    }
    return ec ? std::string() : endpointText(ep);
  }

  bool readsWithoutWaiting() const final { return true; }

  // The park set found the parked descriptor readable (or closed); its slot is free again.
  void unparked(ReadableFn fn, std::shared_ptr<void> arg);
  // The I/O context is shutting down: the descriptor is closed and the callback dropped.
  void abandon();

 protected:
  // Reads without waiting first; waits for readability only when nothing is there. With one
  // thread per I/O context no readiness event can slip between the failed read and the wait.
  asio::awaitable<error_code> readSome() override {
    for (;;) {
      error_code ec;
      if (readNow(ec) > 0) co_return error_code{};
      if (ec != asio::error::would_block && ec != asio::error::try_again) co_return ec;
      co_await socket_.async_wait(Socket::wait_read, asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return ec;
    }
  }

  void AsyncWaitReadable(ReadableFn fn, std::shared_ptr<void> arg) override {
    waitStartMs_ = nowMs();
    if (cold_ && !transportClosed() && !writing() && park(fn, arg)) return;
    reactorWait(fn, std::move(arg));
    if (fresh_) {
      fresh_ = false;
      scheduleParkCheck(Clock::now() + kFirstWaitBeforePark);
    }
  }

  // The first wait has lasted kFirstWaitBeforePark: still the same wait, the connection is
  // quiet, and is parked now or once its writes are done.
  void parkDue() override {
    constexpr auto kFirstWaitMs = static_cast<std::uint32_t>(kFirstWaitBeforePark.count());
    if (wait_ != Wait::Reactor || nowMs() - waitStartMs_ < kFirstWaitMs) return;
    cold_ = true;
    if (!writing()) writeIdle();
  }

  // A non-blocking read. While no buffer is held the bytes go through a small stack buffer, so
  // the heap buffer is exactly as large as what arrived; more is read when it is there.
  std::size_t readNow(error_code& ec) override {
    std::uint8_t tmp[2048];
    std::size_t n = socket_.read_some(asio::buffer(tmp), ec);
    if (n == 0) return 0;
    std::memcpy(reserve(n), tmp, n);
    commit(n);
    std::size_t total = n;
    // The stack buffer was filled: take what else is there, up to kMaxRead.
    while (n == sizeof tmp && total < kMaxRead) {
      error_code aec;
      std::size_t avail = socket_.available(aec);
      if (aec || avail == 0) break;
      avail = std::min(avail, kMaxRead - total);
      n = socket_.read_some(asio::buffer(reserve(avail), avail), aec);
      commit(n);
      total += n;
      if (n < avail) break;
      n = sizeof tmp;
    }
    ec = {};
    return total;
  }

  // One gathered buffer is written as it is (the usual case: small packets are copied into
  // it). Otherwise the buffer list goes into the write operation, which owns its copy, so the
  // connection keeps no list between writes.
  void startWrite() override {
    if (!readyToWrite()) return;
    auto done = [self = shared_from_this(), this](const error_code& ec, std::size_t) { writeDone(ec); };
    if (writing_.size() == 1 && !writing_.front().body) {
      asio::async_write(socket_, asio::buffer(writing_.front().bytes), std::move(done));
      return;
    }
    std::vector<asio::const_buffer> bufs;
    bufs.reserve(writing_.size() * 4);
    for (const Chunk& c : writing_) {
      if (!c.body) {
        bufs.push_back(asio::buffer(c.bytes));
        continue;
      }
      if (!c.bytes.empty()) bufs.push_back(asio::buffer(c.bytes));  // a WebSocket frame header
      bufs.push_back(asio::buffer(c.hdr.head, c.hdr.headLen));
      bufs.push_back(asio::buffer(c.body->TopicName));
      if (c.hdr.idLen) bufs.push_back(asio::buffer(c.hdr.id, c.hdr.idLen));
      if (!c.body->Payload.empty()) bufs.push_back(asio::buffer(c.body->Payload));
    }
    asio::async_write(socket_, std::move(bufs), std::move(done));
  }

  // The queue ran empty: a quiet connection waiting in the reactor moves to the park set. Its
  // reactor wait is cancelled, and the cancelled wait's handler parks it.
  void writeIdle() override {
    if (wait_ != Wait::Reactor || !cold_) return;
    wait_ = Wait::Cancelling;
    error_code ec;
    socket_.cancel(ec);
  }

  void closeTransport() override;

  // The socket, for the WebSocket upgrade and the TLS handshake in Start, and for waits that
  // do not park (never parked then).
  Socket& socket() { return socket_; }
  // Before a write: a parked connection is registered with the reactor again. False: it could
  // not be, and the connection is closed.
  bool readyToWrite() { return wait_ != Wait::Parked || unparkToWrite(); }

 private:
  // Reactor: an Asio readiness wait is pending. Cancelling: it was cancelled so that the
  // connection can be parked. Parked: the descriptor waits in the park set.
  enum class Wait : std::uint8_t { None, Reactor, Cancelling, Parked };

  void reactorWait(ReadableFn fn, std::shared_ptr<void> arg) {
    wait_ = Wait::Reactor;
    socket_.async_wait(Socket::wait_read,
                       [self = std::static_pointer_cast<TcpConnection>(shared_from_this()), fn,
                        arg = std::move(arg)](const error_code&) mutable { self->reactorWaited(fn, std::move(arg)); });
  }

  void reactorWaited(ReadableFn fn, std::shared_ptr<void> arg) {
    if (wait_ == Wait::Cancelling && !transportClosed()) {
      // Parked unless a write started meanwhile; then it waits in the reactor again.
      if (!writing() && park(fn, arg)) return;
      reactorWait(fn, std::move(arg));
      return;
    }
    wait_ = Wait::None;
    noteWoken();
    fn(std::move(arg));
  }

  // The wait just ended: it decides where the next one waits.
  void noteWoken() { cold_ = nowMs() - waitStartMs_ >= kParkAfterMs; }

  // Moves the pending wait (fn, arg) into the park set. False (arg untouched): it stays with the
  // caller, who waits in the reactor instead.
  bool park(ReadableFn fn, std::shared_ptr<void>& arg);
  // Registers the parked descriptor with the reactor again before a write; the read wait moves
  // there too. False: the descriptor could not be registered and the connection is closed.
  bool unparkToWrite();
  // Gives the descriptor back to the socket. False: it could not be registered (it is closed).
  bool reattach();

  Socket socket_;
  int fd_ = -1;                    // the descriptor, while parked (socket_ is then empty)
  std::uint32_t slot_ = 0;         // its slot in the park set, while parked
  std::uint32_t waitStartMs_ = 0;  // when the current readiness wait began (wraps; compared as a difference)
  std::uint32_t parkedAtMs_ = 0;   // when it was last parked (likewise)
  Wait wait_ = Wait::None;
  bool cold_ = false;       // park at the next wait: the last wait was long
  bool fresh_ = true;       // the first wait after connecting is still to come
  bool inParkSet_ = false;  // the descriptor is in the park set's epoll set (armed or fired)
  bool v6_ = false;
};

// An accepted plain TCP connection.
std::shared_ptr<Connection> NewTcpConnection(Socket socket, ConnLimits limits);

}  // namespace net
