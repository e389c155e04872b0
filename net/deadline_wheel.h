// The deadlines of the connections of one I/O context (see connection.h).
#pragma once

#include "net/connection.h"

#include <boost/asio/execution_context.hpp>
#include <boost/asio/io_context.hpp>

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>

namespace net {

// The deadlines of the connections of one I/O context, in a hashed wheel of kSlots slots of
// kWheelTick each (one turn is about 51 s). A connection sits in the slot of its timerAt_; one
// whose time lies more than a turn ahead is visited once per turn and put back. Slot k is
// visited at base_ + k * kWheelTick or later, so nothing is visited before its time. Every
// member runs on the context's one thread.
class DeadlineWheel final : public boost::asio::execution_context::service {
 public:
  static boost::asio::execution_context::id id;

  explicit DeadlineWheel(boost::asio::io_context& ctx)
      : boost::asio::execution_context::service(ctx),
        timer_(ctx.get_executor()),
        base_(std::chrono::steady_clock::now()) {}

  static DeadlineWheel& of(const Executor& ex) { return boost::asio::use_service<DeadlineWheel>(ex.context()); }

  // Puts c in the slot of c.timerAt_ (taking it out of the one it was in).
  void schedule(Connection& c) {
    if (c.wheelHold_) unlink(c);
    std::int64_t tick = tickAtOrAfter(c.timerAt_);
    if (tick <= cur_) tick = cur_ + 1;
    link(c, tick);
    if (!armed_ || tick < armedTick_) arm(tick);
  }

  // Takes c out of its slot; returns the reference that kept it alive (the caller drops it
  // where that is safe).
  std::shared_ptr<Connection> remove(Connection& c) {
    if (!c.wheelHold_) return nullptr;
    return unlink(c);
  }

 private:
  static constexpr std::size_t kSlots = 1024;
  static_assert(kSlots <= 65536, "a slot number fits Connection::wheelSlot_");

  void shutdown() override {
    timer_.cancel();
    std::vector<std::shared_ptr<Connection>> held;
    for (auto& head : slots_) {
      while (head) held.push_back(unlink(*head));
    }
  }

  std::int64_t tickAtOrAfter(std::chrono::steady_clock::time_point t) const {
    const auto d = t - base_;
    if (d.count() <= 0) return 0;
    return (d + kWheelTick - std::chrono::steady_clock::duration(1)) / kWheelTick;
  }
  std::int64_t tickAtOrBefore(std::chrono::steady_clock::time_point t) const {
    const auto d = t - base_;
    if (d.count() <= 0) return 0;
    return d / kWheelTick;
  }

  void link(Connection& c, std::int64_t tick) {
    const auto slot = static_cast<std::uint16_t>(tick % static_cast<std::int64_t>(kSlots));
    Connection*& head = slots_[slot];
    c.wheelSlot_ = slot;
    c.wheelPrev_ = nullptr;
    c.wheelNext_ = head;
    if (head) head->wheelPrev_ = &c;
    head = &c;
    c.wheelHold_ = c.shared_from_this();
    ++count_;
  }

  std::shared_ptr<Connection> unlink(Connection& c) {
    if (c.wheelPrev_) c.wheelPrev_->wheelNext_ = c.wheelNext_;
    else slots_[c.wheelSlot_] = c.wheelNext_;
    if (c.wheelNext_) c.wheelNext_->wheelPrev_ = c.wheelPrev_;
    c.wheelPrev_ = c.wheelNext_ = nullptr;
    --count_;
    return std::move(c.wheelHold_);
  }

  void arm(std::int64_t tick) {
    armed_ = true;
    armedTick_ = tick;
    timer_.expires_at(base_ + tick * kWheelTick);  // cancels a later wait
    timer_.async_wait([this, tick](const boost::system::error_code& ec) {
      if (ec || !armed_ || armedTick_ != tick) return;  // superseded
      armed_ = false;
      advance();
    });
  }

  // Visits the slots whose time has come, then waits for the next slot that holds anyone.
  void advance() {
    const std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now();
    const std::int64_t target = tickAtOrBefore(now);
    const std::int64_t steps = std::min<std::int64_t>(target - cur_, static_cast<std::int64_t>(kSlots));
    const std::int64_t first = cur_ + 1;
    if (target > cur_) cur_ = target;
    for (std::int64_t k = 0; k < steps; ++k) visit(static_cast<std::size_t>((first + k) % kSlots), now);
    if (count_ == 0) return;
    for (std::int64_t t = cur_ + 1; t <= cur_ + static_cast<std::int64_t>(kSlots); ++t) {
      if (slots_[static_cast<std::size_t>(t % kSlots)]) {
        if (!armed_ || t < armedTick_) arm(t);
        return;
      }
    }
  }

  // Due connections get their onTimer; the others (due in a later turn) go back in.
  void visit(std::size_t slot, std::chrono::steady_clock::time_point now) {
    Connection* c = slots_[slot];
    while (c) {
      Connection* next = c->wheelNext_;
      std::shared_ptr<Connection> hold = unlink(*c);
      if (c->timerAt_ <= now) {
        c->timerAt_ = std::chrono::steady_clock::time_point::max();
        c->onTimer();  // may schedule it again
      } else {
        std::int64_t tick = tickAtOrAfter(c->timerAt_);
        if (tick <= cur_) tick = cur_ + 1;
        link(*c, tick);
      }
      c = next;
    }
  }

  Timer timer_;
  const std::chrono::steady_clock::time_point base_;
  std::int64_t cur_ = 0;  // the last tick visited
  bool armed_ = false;
  std::int64_t armedTick_ = 0;
  std::size_t count_ = 0;
  std::array<Connection*, kSlots> slots_{};
};

}  // namespace net
