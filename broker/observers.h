// Observers of the messages the broker routes: every accepted PUBLISH of a client and every
// message the broker publishes itself (presence, wills, publishing on a user's behalf). The
// HTTP server's live streams register here. With no observer, a message costs one relaxed
// atomic load.
#pragma once

#include "mqtt/packet.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>

namespace broker {

class MessageObservers {
 public:
  // Called on the publishing task; it must return quickly and not call back into the broker.
  using Observer = std::function<void(const mqtt::PublishPacket&)>;

  bool Active() const { return state_->count.load(std::memory_order_relaxed) != 0; }

  // Registers fn until the returned handle is released.
  std::shared_ptr<void> Add(Observer fn) {
    auto st = state_;
    std::uint64_t id;
    {
      std::unique_lock lock(st->mu);
      id = st->next++;
      st->observers.emplace(id, std::move(fn));
      st->count.store(static_cast<int>(st->observers.size()), std::memory_order_relaxed);
    }
    return std::shared_ptr<void>(nullptr, [st, id](void*) {
      std::unique_lock lock(st->mu);
      st->observers.erase(id);
      st->count.store(static_cast<int>(st->observers.size()), std::memory_order_relaxed);
    });
  }

  void Notify(const mqtt::PublishPacket& packet) const {
    std::shared_lock lock(state_->mu);
    for (const auto& [id, fn] : state_->observers) fn(packet);
  }

 private:
  struct State {
    std::shared_mutex mu;
    std::map<std::uint64_t, Observer> observers;
    std::uint64_t next = 0;
    std::atomic<int> count{0};
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace broker
