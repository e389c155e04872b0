// The bounds of the HTTP port and the counts of what they refused or cut.
#pragma once

#include "metrics/metrics.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

namespace httpsvr {

struct Limits {
  std::string host;                              // listen address; empty: every interface
  std::size_t maxBodyBytes = 1024 * 1024;        // request body; larger: 413
  std::size_t maxJsonDepth = 32;                 // arrays and objects inside each other in a body
  std::int32_t maxPageLength = 1000;             // rows of one list answer
  std::size_t maxAnswerBytes = 8 * 1024 * 1024;  // bytes of one list answer (one row always fits)
  std::size_t maxConnections = 512;              // open connections
  std::size_t maxConnectionsPerAddress = 64;     // open connections of one client address
  // From accepting a connection, or from the first byte of a later request, to the end of the
  // request's headers.
  std::chrono::seconds headerTimeout{10};
  std::chrono::seconds idleTimeout{30};  // a kept-alive connection waiting for its next request
  // Repeated failed logins: the first delay and the longest.
  std::chrono::milliseconds loginDelay{250};
  std::chrono::milliseconds loginMaxDelay{4000};
  // Failures one account may have per window, whatever addresses they come from; 0: no budget.
  int loginAccountBudget = 20;
  std::chrono::seconds loginAccountWindow{600};
  // How long an access token is valid, and one of a login with "stay signed in".
  std::chrono::seconds tokenLifetime{12 * 3600};
  std::chrono::seconds stayLifetime{30 * 24 * 3600};
};

// What the bounds refused, cut, delayed or closed since start: the family
// tarq_http_refusals_total of the process's metrics registry, one label "reason" per member.
// GET /api/v2/broker/info also shows them under "http".
struct Refusals {
  metrics::Counter& bodyTooLarge;        // 413 answers
  metrics::Counter& jsonTooDeep;         // bodies refused for their nesting
  metrics::Counter& connectionsRefused;  // 503 at accept: every connection busy
  metrics::Counter& connectionsEvicted;  // idle connections closed for a new one
  metrics::Counter& incompleteEvicted;   // connections with an incomplete request closed for a new one
  metrics::Counter& addressEvicted;      // closed for a new one of the same address beyond its bound
  metrics::Counter& headerTimeouts;      // closed before their headers were complete
  metrics::Counter& idleTimeouts;        // kept-alive connections closed while idle
  metrics::Counter& pagesClamped;        // page lengths cut to maxPageLength
  metrics::Counter& answersCut;          // list answers cut at maxAnswerBytes
  metrics::Counter& loginsDelayed;       // login attempts that waited first
  metrics::Counter& loginsRefused;       // login attempts answered 429 unchecked
  metrics::Counter& streamsRefused;      // live streams refused by their bounds
  metrics::Counter& hostsRefused;        // requests for a Host name not served (421)

  nlohmann::json ToJSON() const;
};

// The process's counts, registered in metrics::Default() on first use.
const Refusals& HttpRefusals();

// The connection bound in force: the setting, but at most half of the process's open-file
// limit (and at least 16), so that the HTTP port can never take the descriptors the MQTT
// listeners need.
std::size_t connectionBound(std::size_t setting, std::uint64_t openFileLimit);

}  // namespace httpsvr
