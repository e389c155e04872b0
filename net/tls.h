// TLS connections: OpenSSL driven directly on the non-blocking socket, with readiness waits.
//
// The SSL object reads and writes the socket's descriptor itself (SSL_set_fd); whenever it
// wants to read or write and cannot, the connection waits for the socket's readiness and tries
// again. OpenSSL's record buffers are released whenever they are empty (SSL_MODE_RELEASE_
// BUFFERS), and a TLS connection is otherwise a plain TCP connection (tcp.h): it reads without
// waiting, holds no read buffer while idle, and parks when quiet. Reading until OpenSSL asks
// for more bytes from the socket leaves no decrypted byte inside it, so readiness of the socket
// is what a reader waits for.
//
// Everything of one connection, the SSL object included, is used on its executor only.
#pragma once

#include "net/connection.h"

#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/compose.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>

#include <cstddef>
#include <memory>

namespace net {

struct WsEndpoint;

// An accepted connection that performs the TLS handshake of ctx in Start; with ws, the
// WebSocket upgrade follows and the stream is framed as WebSocket (kind WebSocket).
std::shared_ptr<Connection> NewTlsConnection(Socket socket, std::shared_ptr<boost::asio::ssl::context> ctx,
                                             ConnLimits limits, std::shared_ptr<const WsEndpoint> ws = nullptr);

// One step of reading or writing the TLS stream, as the connection offers it to a stream
// adaptor. Returns the bytes moved; 0 with ec set: the stream failed or ended (eof); 0
// without: the socket must become ready for wait first.
class TlsIo {
 public:
  virtual Socket& tlsSocket() = 0;
  // Closes the connection at once: what is pending fails.
  virtual void tlsClose() = 0;
  virtual std::size_t tlsRead(void* p, std::size_t n, Socket::wait_type& wait, error_code& ec) = 0;
  virtual std::size_t tlsWrite(const void* p, std::size_t n, Socket::wait_type& wait, error_code& ec) = 0;

 protected:
  ~TlsIo() = default;
};

// The TLS byte stream of a connection as an asynchronous stream (for the HTTP upgrade of
// secure WebSocket). Each operation moves the bytes of its first non-empty buffer; it never
// completes inside its initiating call.
class TlsStream {
 public:
  using executor_type = Executor;
  explicit TlsStream(TlsIo& io) : io_(io) {}
  executor_type get_executor() { return io_.tlsSocket().get_executor(); }
  // Closes the connection under the stream: what is pending fails.
  void close() { io_.tlsClose(); }

  template <class Buffers, class Token>
  auto async_read_some(const Buffers& buffers, Token&& token) {
    return asio::async_compose<Token, void(error_code, std::size_t)>(
        op<asio::mutable_buffer, false>(&io_, first<asio::mutable_buffer>(buffers)), token, io_.tlsSocket());
  }

  template <class Buffers, class Token>
  auto async_write_some(const Buffers& buffers, Token&& token) {
    return asio::async_compose<Token, void(error_code, std::size_t)>(
        op<asio::const_buffer, true>(&io_, first<asio::const_buffer>(buffers)), token, io_.tlsSocket());
  }

 private:
  template <class Buffer, class Buffers>
  static Buffer first(const Buffers& buffers) {
    for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers); ++it) {
      Buffer b(*it);
      if (b.size() > 0) return b;
    }
    return Buffer();
  }

  template <class Buffer, bool Write>
  struct op {
    op(TlsIo* i, Buffer b) : io(i), buf(b) {}
    TlsIo* io;
    Buffer buf;
    enum class State : std::uint8_t { Start, Waited, Done } state = State::Start;
    error_code result;
    std::size_t n = 0;

    template <class Self>
    void operator()(Self& self, error_code ec = {}) {
      if (state == State::Done) return self.complete(result, n);
      if (ec) return self.complete(ec, 0);
      Socket::wait_type wait = Socket::wait_read;
      if (buf.size() > 0) {
        n = Write ? io->tlsWrite(buf.data(), buf.size(), wait, result)
                  : io->tlsRead(const_cast<void*>(static_cast<const void*>(buf.data())), buf.size(), wait, result);
        if (n == 0 && !result) {
          state = State::Waited;
          io->tlsSocket().async_wait(wait, std::move(self));
          return;
        }
      }
      if (state == State::Waited) return self.complete(result, n);
      // Completed at once: the handler runs later, as after a wait.
      state = State::Done;
      asio::post(io->tlsSocket().get_executor(), std::move(self));
    }
  };

  TlsIo& io_;
};

}  // namespace net
