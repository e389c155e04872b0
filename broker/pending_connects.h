// The connections that have not finished their CONNECT yet, and the bytes their read buffers
// hold, under one budget (maxPendingConnectBytes): nobody has been authenticated on them, so what
// they make the broker hold is bounded for all of them together, not only one by one (each by
// maxConnectPacketSize). When the sum goes over the budget, the newest of them that holds bytes
// is closed, until the sum is within it again: connections that are already well on their way
// keep their place.
#pragma once

#include "util/guarded.h"

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>

namespace net {
class Connection;
}  // namespace net

namespace broker {

class PendingConnects {
 public:
  explicit PendingConnects(std::size_t budget) : budget_(budget) {}

  // One connection's place, from the start of its handshake to the end of its CONNECT.
  class Entry {
   public:
    Entry(PendingConnects& p, const std::shared_ptr<net::Connection>& c);
    ~Entry();
    Entry(const Entry&) = delete;
    Entry& operator=(const Entry&) = delete;
    // The connection's read buffer holds this many bytes now; closes the newest connections
    // while the sum is over the budget (possibly this one).
    void Holds(std::size_t bytes);

   private:
    PendingConnects& p_;
    std::uint64_t seq_;
  };

  // Bytes held now, by every pending connection.
  std::size_t Bytes();

 private:
  struct pending {
    std::weak_ptr<net::Connection> conn;
    std::size_t bytes = 0;
  };
  struct state {
    std::map<std::uint64_t, pending> bySeq;  // in the order the handshakes began
    std::uint64_t next = 0;
    std::size_t total = 0;
  };
  util::Guarded<state, std::mutex> st_;
  const std::size_t budget_;
};

}  // namespace broker
