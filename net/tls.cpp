// The TLS transport: a plain TCP connection whose bytes pass through an SSL object that works
// on the socket's descriptor (see tls.h).
#include "net/tls.h"

#include "net/tcp.h"
#include "net/websocket.h"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>

namespace net {

namespace {

class TlsConnection final : public TcpConnection, public TlsIo {
 public:
  TlsConnection(Socket s, std::shared_ptr<asio::ssl::context> ctx, ConnLimits limits,
                std::shared_ptr<const WsEndpoint> ws)
      : TcpConnection(std::move(s), limits, ws ? ConnKind::WebSocket : ConnKind::Tls),
        ctx_(std::move(ctx)),
        ws_(std::move(ws)) {}

  ~TlsConnection() override {
    if (ssl_) SSL_free(ssl_);
  }

  asio::awaitable<util::Error> Start(bool& quiet) override {
    quiet = false;
    ssl_ = SSL_new(ctx_->native_handle());
    if (!ssl_ || SSL_set_fd(ssl_, socket().native_handle()) != 1) {
      co_return transportError(error_code(static_cast<int>(ERR_get_error()), asio::error::get_ssl_category()));
    }
    // Record buffers exist only while a record is being read or written; writes may complete
    // record by record and be retried from where they stopped.
    SSL_set_mode(ssl_, SSL_MODE_RELEASE_BUFFERS | SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    for (;;) {
      ERR_clear_error();
      const int r = SSL_accept(ssl_);
      if (r == 1) break;
      Socket::wait_type wait = Socket::wait_read;
      error_code ec = failure(r, wait);
      if (ec) co_return readError(ec);
      co_await socket().async_wait(wait, asio::redirect_error(asio::use_awaitable, ec));
      // A failed wait: the connection was closed, by its deadline or otherwise.
      if (ec || transportClosed()) co_return readError(ec);
    }
    established_ = true;
    if (!ws_) co_return util::Error{};
    std::string leftover;
    TlsStream stream(*this);
    util::Error err = co_await WsUpgrade(stream, *ws_, *this, quiet, leftover);
    ws_.reset();
    if (!err) startFraming(leftover);
    co_return err;
  }

  // ---- TlsIo, for the WebSocket upgrade ----

  Socket& tlsSocket() override { return socket(); }
  void tlsClose() override { hardClose(); }

  std::size_t tlsRead(void* p, std::size_t n, Socket::wait_type& wait, error_code& ec) override {
    ec = {};
    if (!usable(ec)) return 0;
    ERR_clear_error();
    const int r = SSL_read(ssl_, p, static_cast<int>(std::min<std::size_t>(n, INT_MAX)));
    if (r > 0) return static_cast<std::size_t>(r);
    ec = failure(r, wait);
    return 0;
  }

  std::size_t tlsWrite(const void* p, std::size_t n, Socket::wait_type& wait, error_code& ec) override {
    ec = {};
    if (!usable(ec)) return 0;
    ERR_clear_error();
    const int r = SSL_write(ssl_, p, static_cast<int>(std::min<std::size_t>(n, INT_MAX)));
    if (r > 0) return static_cast<std::size_t>(r);
    ec = failure(r, wait);
    return 0;
  }

 protected:
  // Decrypts what is there until OpenSSL needs more bytes from the socket (or kMaxRead). A
  // decrypted record goes through a stack buffer, so the read buffer is as large as the data.
  std::size_t readNow(error_code& ec) override {
    wantWrite_ = false;
    if (readFailed_) {
      ec = readFailed_;
      return 0;
    }
    if (!usable(ec)) return 0;
    std::uint8_t tmp[16 * 1024];
    std::size_t total = 0;
    while (total < kMaxRead) {
      ERR_clear_error();
      const int r = SSL_read(ssl_, tmp, sizeof tmp);
      if (r > 0) {
        std::memcpy(reserve(static_cast<std::size_t>(r)), tmp, static_cast<std::size_t>(r));
        commit(static_cast<std::size_t>(r));
        total += static_cast<std::size_t>(r);
        continue;
      }
      Socket::wait_type wait = Socket::wait_read;
      const error_code fail = failure(r, wait);
      if (!fail) {
        wantWrite_ = wait == Socket::wait_write;
        ec = total ? error_code{} : error_code(asio::error::would_block);
        return total;
      }
      // The bytes read before the failure are decoded first; the next read reports it.
      readFailed_ = fail;
      ec = total ? error_code{} : fail;
      return total;
    }
    ec = {};
    return total;
  }

  asio::awaitable<error_code> readSome() override {
    for (;;) {
      error_code ec;
      if (readNow(ec) > 0) co_return error_code{};
      if (ec != asio::error::would_block) co_return ec;
      co_await socket().async_wait(wantWrite_ ? Socket::wait_write : Socket::wait_read,
                                   asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return ec;
    }
  }

  // OpenSSL asked to write before it can read on (it answers something the peer sent): that
  // wait is for writability, in the reactor. Otherwise the wait of a plain TCP connection.
  void AsyncWaitReadable(ReadableFn fn, std::shared_ptr<void> arg) override {
    if (!wantWrite_ || transportClosed()) {
      TcpConnection::AsyncWaitReadable(fn, std::move(arg));
      return;
    }
    socket().async_wait(Socket::wait_write, [self = shared_from_this(), fn,
                                             arg = std::move(arg)](const error_code&) mutable { fn(std::move(arg)); });
  }

  // A single plain chunk (small packets gathered into one buffer) is written as it is; several
  // chunks are gathered into one buffer first, as each SSL_write makes records of its own.
  void startWrite() override {
    if (!readyToWrite()) return;
    if (writing_.size() == 1 && !writing_.front().body) {
      wdata_ = writing_.front().bytes.data();
      wlen_ = writing_.front().bytes.size();
    } else {
      for (const Chunk& c : writing_) {
        wflat_.append(c.bytes);  // encoded packets, or a WebSocket frame header
        if (!c.body) continue;
        wflat_.append(reinterpret_cast<const char*>(c.hdr.head), c.hdr.headLen);
        wflat_.append(c.body->TopicName);
        wflat_.append(reinterpret_cast<const char*>(c.hdr.id), c.hdr.idLen);
        wflat_.append(c.body->Payload);
      }
      wdata_ = wflat_.data();
      wlen_ = wflat_.size();
    }
    woff_ = 0;
    writeSome();
  }

  // Our close_notify goes out when nothing is being written and the session is sound; then the
  // socket closes as a plain one does. The SSL object goes at once: nothing reads or writes
  // through it after this.
  void closeTransport() override {
    if (ssl_ && established_ && !failed_ && woff_ >= wlen_) {
      ERR_clear_error();
      SSL_shutdown(ssl_);  // one attempt: a socket that cannot take it now does not get it
    }
    if (ssl_) {
      SSL_free(ssl_);
      ssl_ = nullptr;
    }
    TcpConnection::closeTransport();
  }

 private:
  bool usable(error_code& ec) const {
    if (ssl_) return true;
    ec = asio::error::bad_descriptor;
    return false;
  }

  // The outcome of an SSL call that returned r <= 0: none with wait set (it wants the socket
  // ready for that), asio::error::eof for the end of the stream (the peer's close_notify, or
  // its closing of the socket, even in the middle of a record), or the error.
  error_code failure(int r, Socket::wait_type& wait) {
    const int e = SSL_get_error(ssl_, r);
    switch (e) {
      case SSL_ERROR_WANT_READ: wait = Socket::wait_read; return {};
      case SSL_ERROR_WANT_WRITE: wait = Socket::wait_write; return {};
      case SSL_ERROR_ZERO_RETURN: return asio::error::eof;
      case SSL_ERROR_SYSCALL: {
        failed_ = true;
        if (ERR_peek_error() == 0) {
          const int err = errno;
          if (r == 0 || err == 0) return asio::error::eof;
          return error_code(err, asio::error::get_system_category());
        }
        break;
      }
      default: failed_ = true; break;
    }
    const unsigned long code = ERR_get_error();
    ERR_clear_error();
    if (code == 0) return asio::error::eof;
    if (ERR_GET_LIB(code) == ERR_LIB_SSL && ERR_GET_REASON(code) == SSL_R_UNEXPECTED_EOF_WHILE_READING)
      return asio::error::eof;
    return error_code(static_cast<int>(code), asio::error::get_ssl_category());
  }

  void writeSome() {
    while (woff_ < wlen_) {
      Socket::wait_type wait = Socket::wait_write;
      error_code ec;
      const std::size_t n = tlsWrite(wdata_ + woff_, wlen_ - woff_, wait, ec);
      if (n > 0) {
        woff_ += n;
        continue;
      }
      if (ec) {
        finishWrite(ec);
        return;
      }
      socket().async_wait(
          wait, [self = std::static_pointer_cast<TlsConnection>(shared_from_this())](const error_code& waited) {
            if (waited) self->finishWrite(waited);
            else self->writeSome();
          });
      return;
    }
    finishWrite({});
  }

  void finishWrite(const error_code& ec) {
    wdata_ = nullptr;
    wlen_ = woff_ = 0;
    std::string().swap(wflat_);  // an idle connection keeps no write buffer
    writeDone(ec);
  }

  std::shared_ptr<asio::ssl::context> ctx_;
  std::shared_ptr<const WsEndpoint> ws_;  // until Start: the WebSocket endpoint to upgrade at
  SSL* ssl_ = nullptr;
  error_code readFailed_;  // the end or failure the last read met, reported by the next
  std::string wflat_;      // several chunks gathered for one write
  const char* wdata_ = nullptr;
  std::size_t wlen_ = 0, woff_ = 0;  // the write in progress: its length and what is written
  bool established_ = false;         // the handshake completed
  bool failed_ = false;              // OpenSSL met a fatal error: no close_notify then
  bool wantWrite_ = false;           // the last read wants the socket writable first
};

}  // namespace

std::shared_ptr<Connection> NewTlsConnection(Socket socket, std::shared_ptr<asio::ssl::context> ctx, ConnLimits limits,
                                             std::shared_ptr<const WsEndpoint> ws) {
  return std::make_shared<TlsConnection>(std::move(socket), std::move(ctx), limits, std::move(ws));
}

}  // namespace net
