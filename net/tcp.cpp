// Plain TCP: reading without a pending operation, parking and unparking.
#include "net/tcp.h"

#include "net/park_set.h"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <sys/socket.h>
#include <unistd.h>

namespace net {

TcpConnection::~TcpConnection() {
  if (fd_ >= 0) ::close(fd_);
}

bool TcpConnection::park(ReadableFn fn, std::shared_ptr<void>& arg) {
  if (!socket_.is_open()) return false;
  const int fd = socket_.native_handle();
  ParkSet::Waiter w{this, fn, std::move(arg)};
  std::uint32_t slot = 0;
  if (!ParkSet::of(executor()).add(fd, inParkSet_, w, slot)) {
    arg = std::move(w.arg);
    return false;
  }
  inParkSet_ = true;
  error_code ec;
  fd_ = socket_.release(ec);  // leaves the reactor; no operation is pending on it
  slot_ = slot;
  parkedAtMs_ = nowMs();
  wait_ = Wait::Parked;
  return true;
}

bool TcpConnection::reattach() {
  const int fd = fd_;
  fd_ = -1;
  error_code ec;
  socket_.assign(v6_ ? asio::ip::tcp::v6() : asio::ip::tcp::v4(), fd, ec);
  if (!ec) socket_.non_blocking(true, ec);
  if (!ec) return true;
  if (!socket_.is_open()) ::close(fd);
  hardClose();
  return false;
}

void TcpConnection::unparked(ReadableFn fn, std::shared_ptr<void> arg) {
  wait_ = Wait::None;
  noteWoken();
  reattach();  // on failure the read that follows reports the closed connection
  fn(std::move(arg));
}

bool TcpConnection::unparkToWrite() {
  ParkSet::Waiter w = ParkSet::of(executor()).take(slot_, fd_, true);
  inParkSet_ = false;
  wait_ = Wait::None;
  // Written to again soon after it was parked: it stays in the reactor from now on, however
  // long its read wait (a subscriber that only receives never ends its wait).
  if (nowMs() - parkedAtMs_ < kParkAfterMs) cold_ = false;
  const bool ok = reattach();
  if (ok) {
    reactorWait(w.fn, std::move(w.arg));
  } else {
    callLater(executor(), w.fn, std::move(w.arg));
  }
  return ok;
}

void TcpConnection::abandon() {
  wait_ = Wait::None;
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

void TcpConnection::closeTransport() {
  if (wait_ == Wait::Parked) {
    ParkSet::Waiter w = ParkSet::of(executor()).take(slot_, fd_, false);
    wait_ = Wait::None;
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);  // also leaves the park set's epoll set
    fd_ = -1;
    inParkSet_ = false;
    // As a cancelled wait would, the callback runs and its read finds the connection closed.
    callLater(executor(), w.fn, std::move(w.arg));
    return;
  }
  error_code ec;
  socket_.shutdown(Socket::shutdown_both, ec);
  socket_.close(ec);
}

std::shared_ptr<Connection> NewTcpConnection(Socket socket, ConnLimits limits) {
  return std::make_shared<TcpConnection>(std::move(socket), limits);
}

}  // namespace net
