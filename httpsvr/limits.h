// The bounds of the HTTP port and the counts of what they refused or cut.
#pragma once

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

namespace httpsvr {

struct Limits {
  std::string host;                             // listen address; empty: every interface
  std::size_t maxBodyBytes = 1024 * 1024;       // request body; larger: 413
  std::size_t maxJsonDepth = 32;                // arrays and objects inside each other in a body
  std::int32_t maxPageLength = 1000;            // rows of one list answer
  std::size_t maxAnswerBytes = 8 * 1024 * 1024;  // bytes of one list answer (one row always fits)
  std::size_t maxConnections = 512;             // open connections
  // From accepting a connection, or from the first byte of a later request, to the end of the
  // request's headers.
  std::chrono::seconds headerTimeout{10};
  std::chrono::seconds idleTimeout{30};  // a kept-alive connection waiting for its next request
  // Repeated failed logins: the first delay and the longest.
  std::chrono::milliseconds loginDelay{250};
  std::chrono::milliseconds loginMaxDelay{4000};
};

// Counts since start; reported by GET /api/v2/broker/info under "http".
struct Refusals {
  std::atomic<std::uint64_t> bodyTooLarge{0};        // 413 answers
  std::atomic<std::uint64_t> jsonTooDeep{0};         // bodies refused for their nesting
  std::atomic<std::uint64_t> connectionsRefused{0};  // 503 at accept: every connection busy
  std::atomic<std::uint64_t> connectionsEvicted{0};  // idle connections closed for a new one
  std::atomic<std::uint64_t> headerTimeouts{0};      // closed before their headers were complete
  std::atomic<std::uint64_t> idleTimeouts{0};        // kept-alive connections closed while idle
  std::atomic<std::uint64_t> pagesClamped{0};        // page lengths cut to maxPageLength
  std::atomic<std::uint64_t> answersCut{0};          // list answers cut at maxAnswerBytes
  std::atomic<std::uint64_t> loginsDelayed{0};       // login attempts that waited first
  std::atomic<std::uint64_t> loginsRefused{0};       // login attempts answered 429 unchecked

  nlohmann::json ToJSON() const;
};

// The connection bound in force: the setting, but at most half of the process's open-file
// limit (and at least 16), so that the HTTP port can never take the descriptors the MQTT
// listeners need.
std::size_t connectionBound(std::size_t setting, std::uint64_t openFileLimit);

}  // namespace httpsvr
