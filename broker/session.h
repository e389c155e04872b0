// Sessions of clients that connect with clean session 0 (MQTT 5: a Session Expiry Interval above
// 0, each session with its own interval): keyed by client identifier, they outlive the
// connection. While the client is away its subscriptions stay in the tree (each record points
// to the session, which routes to the client connected now or queues), QoS 1 and 2 messages that
// match are queued in its outbox (bounded by count and bytes; QoS 0 only when queueQos0 asks), and its
// unacknowledged outbound messages and inbound QoS 2 identifiers awaiting PUBREL are kept.
//
// Lock order: a session's lock (kept) before any lock of a client (subMap, inflight, link).
// Deliveries to a session's client are made under it, so a Close that parks the client's in-flight
// messages in the session never misses one.
#pragma once

#include "broker/client.h"
#include "broker/outbox.h"
#include "mqtt/packet.h"
#include "util/guarded.h"

#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace state {
class Store;
struct SessionRecord;
}  // namespace state

namespace broker {

class Broker;

class session : public std::enable_shared_from_this<session> {
 public:
  session(std::string id, std::string user) : clientID(std::move(id)), username(std::move(user)) {}

  const std::string clientID;
  const std::string username;  // the user name that made it; with a provider, no other may use it

  // False while no client is connected or while a returning client's queue drains; a shared
  // subscription skips the members whose session is offline.
  std::atomic<bool> online{false};

  // What the session keeps, reachable only through its lock.
  struct keptState {
    std::weak_ptr<client> current;  // the client deliveries go to; empty: hold them
    std::int64_t lastSeen = 0;      // seconds since the Unix epoch when the client left
    // Kept while the client is away: its subscriptions, its outbox (the unacknowledged outbound
    // messages of its window and the queue behind it, which takes what matches meanwhile, under
    // the client bounds maxQueuedMessages and maxQueuedBytes) and inbound QoS 2 identifiers
    // awaiting PUBREL with their times of acceptance. A connected client holds the outbox.
    std::map<std::string, std::shared_ptr<subscription>> subs;
    Outbox box;
    std::unordered_map<std::uint16_t, std::int64_t> awaitingRel;
    bool discarded = false;  // taken out of the store; late deliveries are dropped
    // MQTT 5: the session's expiry interval in seconds (0: it ends with its connection;
    // 0xFFFFFFFF: never); none for a session of MQTT 3.1.1, which the broker's sessionExpiry
    // ends.
    std::optional<std::uint32_t> expiryInterval;
  };
  util::Guarded<keptState, std::mutex> kept;
};

// Delivers packet at qos to the session's client, or queues it while the client is away.
void deliverToSession(Broker* b, session& s, const mqtt::PublishPacket& packet, std::uint8_t qos,
                      std::shared_ptr<client>* congested = nullptr);

// The broker's sessions by client identifier.
class SessionStore {
 public:
  std::shared_ptr<session> Find(const std::string& id);
  // maxPerUser: none is made (nullptr) when username holds that many sessions already; 0: no
  // bound. A session of the same identifier is replaced and does not count.
  std::shared_ptr<session> Create(const std::string& id, const std::string& username, std::size_t maxPerUser = 0);
  // Takes the session out: its subscriptions leave the tree and its queue is dropped.
  void Discard(Broker& b, const std::shared_ptr<session>& s);
  std::size_t Size();
  // Whether username holds maxPerUser sessions or more (0: no bound).
  bool Full(const std::string& username, std::size_t maxPerUser);
  // Every session held now.
  std::vector<std::shared_ptr<session>> All();
  // Discards the sessions whose client has been away for expiry seconds or longer; returns how
  // many.
  std::size_t Expire(Broker& b, std::int64_t now, std::int64_t expiry);

  // Queues the session's current state for the state file (nothing without one).
  void Changed(Broker& b, const std::shared_ptr<session>& s);
  // Brings back the sessions of the state file: subscriptions into the tree, queues, in-flight.
  void Load(Broker& b, std::vector<state::SessionRecord> records);

 private:
  struct index {
    std::unordered_map<std::string, std::shared_ptr<session>> byID;
    std::unordered_map<std::string, std::size_t> perUser;  // sessions by user name
    void add(const std::shared_ptr<session>& s);
    void erase(std::unordered_map<std::string, std::shared_ptr<session>>::iterator it);
  };
  util::Guarded<index, std::mutex> byID_;
};

// Moves the client's subscriptions, in-flight messages and awaiting-release identifiers into its
// session and marks the session offline. Called by Close.
void parkClient(Broker& b, client& c);

// Gives c the state of its session (subscriptions, outbox, awaiting release), sends the
// unacknowledged messages again with DUP in their order, then moves the queue on through the
// window as acknowledgements come; afterwards deliveries go to c directly. Runs on c's worker after its CONNACK.
void resumeSession(Broker& b, const std::shared_ptr<client>& c);

// Starts the sweep that discards expired sessions (every 5 s, or sooner for a short expiry).
void startSessionExpiry(const std::shared_ptr<Broker>& b);

}  // namespace broker
