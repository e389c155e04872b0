// Where quiet plain TCP connections wait for bytes (see tcp.h).
#pragma once

#include "net/tcp.h"

#include <boost/asio/execution_context.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/basic_stream_descriptor.hpp>

#include <cerrno>
#include <cstdint>
#include <deque>
#include <memory>
#include <vector>

#include <sys/epoll.h>
#include <unistd.h>

namespace net {

// Readiness of parked TCP connections: one epoll set per I/O context, itself registered with
// Asio's reactor as one descriptor. Each parked descriptor is armed for one event and keyed by
// a slot, which holds what its readiness wait would have held (the callback and its argument).
// Everything runs on the context's one thread.
class ParkSet final : public asio::execution_context::service {
 public:
  struct Waiter {
    TcpConnection* conn = nullptr;
    Connection::ReadableFn fn = nullptr;
    std::shared_ptr<void> arg;
  };

  static asio::execution_context::id id;

  explicit ParkSet(asio::io_context& ctx) : asio::execution_context::service(ctx), epoll_(ctx.get_executor()) {
    const int fd = ::epoll_create1(EPOLL_CLOEXEC);
    if (fd < 0) return;  // nothing is parked then
    error_code ec;
    epoll_.assign(fd, ec);
    if (ec) ::close(fd);
  }

  static ParkSet& of(const Executor& ex) { return asio::use_service<ParkSet>(ex.context()); }

  // Arms fd for one readability event under a new slot, which takes w. inSet: fd is in the
  // epoll set already (its last event fired). False: nothing changed, w is untouched.
  bool add(int fd, bool inSet, Waiter& w, std::uint32_t& slot) {
    if (!epoll_.is_open()) return false;
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLRDHUP | EPOLLONESHOT;
    const auto s = free_.empty() ? static_cast<std::uint32_t>(slots_.size()) : free_.back();
    ev.data.u64 = s;
    int rc = ::epoll_ctl(epoll_.native_handle(), inSet ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, fd, &ev);
    if (rc != 0 && inSet && errno == ENOENT) rc = ::epoll_ctl(epoll_.native_handle(), EPOLL_CTL_ADD, fd, &ev);
    if (rc != 0) return false;
    if (s == slots_.size()) slots_.emplace_back();
    else free_.pop_back();
    slots_[s] = std::move(w);
    slot = s;
    if (!waiting_) waitReady();
    return true;
  }

  std::size_t parked() const { return slots_.size() - free_.size(); }

  // Takes the waiter out of its slot. disarm: fd leaves the epoll set too (it is still armed).
  Waiter take(std::uint32_t slot, int fd, bool disarm) {
    Waiter w = std::move(slots_[slot]);
    slots_[slot] = Waiter{};
    free_.push_back(slot);
    if (disarm) {
      epoll_event ev{};
      ::epoll_ctl(epoll_.native_handle(), EPOLL_CTL_DEL, fd, &ev);
    }
    return w;
  }

 private:
  static constexpr int kBatch = 256;

  void shutdown() override {
    error_code ec;
    epoll_.close(ec);
    // Dropping a callback's argument may free its connection: collect first, drop after.
    std::vector<std::shared_ptr<void>> dropped;
    for (Waiter& w : slots_) {
      if (!w.conn) continue;
      w.conn->abandon();
      dropped.push_back(std::move(w.arg));
      w = Waiter{};
    }
  }

  void waitReady() {
    waiting_ = true;
    epoll_.async_wait(asio::posix::descriptor_base::wait_read, [this](const error_code& ec) {
      waiting_ = false;
      if (!ec) drain();
    });
  }

  // Hands every ready descriptor back to its connection. The epoll set is registered edge-
  // triggered with the reactor, so it is read until a batch comes back short; after a bounded
  // number of full batches the rest is taken after the work that is waiting.
  void drain() {
    try {
      drainBatches();
    } catch (...) {
      // A callback failed (out of memory): the other parked connections still need waking.
      if (!waiting_) waitReady();
      throw;
    }
  }

  void drainBatches() {
    epoll_event evs[kBatch];
    for (int round = 0; round < 16; ++round) {
      const int n = ::epoll_wait(epoll_.native_handle(), evs, kBatch, 0);
      if (n < 0 && errno == EINTR) continue;
      for (int i = 0; i < n; ++i) {
        const auto s = static_cast<std::uint32_t>(evs[i].data.u64);
        if (s >= slots_.size() || !slots_[s].conn) continue;
        Waiter w = take(s, -1, false);
        w.conn->unparked(w.fn, std::move(w.arg));
      }
      if (n < kBatch) {
        if (!waiting_) waitReady();
        return;
      }
    }
    asio::post(epoll_.get_executor(), [this] { drain(); });
  }

  asio::posix::basic_stream_descriptor<Executor> epoll_;
  bool waiting_ = false;
  std::deque<Waiter> slots_;  // a deque: it grows without moving or doubling its storage
  std::vector<std::uint32_t> free_;
};

// Plain TCP connections of this I/O context now parked: quiet ones waiting to be read outside
// Asio's reactor. On the context's thread.
std::size_t ParkedConnections(const Executor& ex);

}  // namespace net
