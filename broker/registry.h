// The registry of connected clients: a concurrent map from client identifier to client.
//
// The map is split into shards by a hash of the identifier, each behind its own reader-writer
// lock, so handshakes and closes of different clients rarely meet. Every operation is atomic on
// its identifier: compare-and-delete lets Close remove an entry only while it is still that
// client, and load-and-delete lets exactly one caller take a client out.
//
// No lock of the registry is held while a client's own locks are taken, except in Statuses,
// which reads each client's fields after the shard lock is released.
#pragma once

#include "util/guarded.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace broker {

class client;

// One connected client as the status pages show it.
struct ClientStatus {
  std::string clientID;
  std::string username;
  std::string remoteAddr;           // address and port of the peer
  std::int64_t connectedSince = 0;  // seconds since the Unix epoch
  std::uint16_t keepalive = 0;
  std::string protocol;  // e.g. "MQTT 3.1.1 over tcp"
  std::size_t subscriptions = 0;
  std::size_t inflight = 0;
  std::vector<std::string> filters;  // its subscriptions
  std::size_t queued = 0;            // messages waiting behind the in-flight window
};

class ClientRegistry {
 public:
  using ClientPtr = std::shared_ptr<client>;

  ClientPtr Load(std::string_view id) const;
  // Stores c under its identifier (c->info.clientID, which must not change while it is held).
  void Store(ClientPtr c);
  // Stores c and returns the client it replaced, if any.
  ClientPtr Replace(ClientPtr c);
  // Removes and returns the entry.
  ClientPtr LoadAndDelete(std::string_view id);
  // Removes the entry only while it is c; true when it was removed.
  bool CompareAndDelete(std::string_view id, const client* c);

  std::size_t Size() const;
  // Calls fn for a snapshot of the entries (taken under the shard locks, called outside them);
  // stops when fn returns false.
  void Range(const std::function<bool(const std::string&, const ClientPtr&)>& fn) const;
  // The status of every registered client.
  std::vector<ClientStatus> Statuses() const;

 private:
  // The entries are the clients themselves, keyed by their own identifiers: an entry costs one
  // pointer and the client's reference, with no copy of the identifier.
  static std::string_view idOf(const ClientPtr& c);
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
    std::size_t operator()(const ClientPtr& c) const noexcept { return (*this)(idOf(c)); }
  };
  struct Equal {
    using is_transparent = void;
    static std::string_view key(std::string_view s) { return s; }
    static std::string_view key(const ClientPtr& c) { return idOf(c); }
    template <class A, class B>
    bool operator()(const A& a, const B& b) const noexcept {
      return key(a) == key(b);
    }
  };
  // One shard's entries, reachable only through its lock.
  using Shard = util::Guarded<std::unordered_set<ClientPtr, Hash, Equal>, std::shared_mutex>;
  static constexpr std::size_t kShards = 32;

  Shard& shard(std::string_view id) { return shards_[Hash{}(id) % kShards]; }
  const Shard& shard(std::string_view id) const { return shards_[Hash{}(id) % kShards]; }

  std::array<Shard, kShards> shards_;
};

}  // namespace broker
