// The persistent sessions as the HTTP API lists and ends them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace broker {

class Broker;

struct SessionReport {
  std::string clientID;
  std::string username;
  bool connected = false;
  std::size_t queued = 0;    // messages waiting behind the in-flight window
  std::size_t inflight = 0;  // sent, not acknowledged
  std::vector<std::string> subscriptions;
  std::optional<std::int64_t> expiresAt;  // seconds since the Unix epoch; none while connected or with no expiry
};

// Every clean-session-0 session, ordered by client identifier.
std::vector<SessionReport> ListSessions(Broker& b);

// Ends the session of clientID (when owner is given, only one made by that user name): its client,
// if connected, is closed without taking the session over, then the session is discarded with its
// subscriptions and queue. Returns whether one was ended.
bool EndSession(Broker& b, const std::string& clientID, const std::optional<std::string>& owner);

}  // namespace broker
