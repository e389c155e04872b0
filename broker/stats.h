// The broker's counters in the process's metrics registry (GET /metrics), also read by the
// status route and the $SYS statistics. Each count is one relaxed add to the calling thread's
// own cell (metrics::Counter), cheap enough for the path of every message.
#pragma once

#include "metrics/metrics.h"

#include <cstdint>
#include <memory>
#include <string>

namespace broker {

class Broker;

namespace stats {

struct Counters {
  metrics::Counter* received[3];  // PUBLISH accepted from clients, by QoS
  metrics::Counter* sent[3];      // PUBLISH written to clients, by QoS (re-sends included)
  metrics::Counter* storeFailures;
  metrics::Counter* connackRefused[6];  // CONNACK return codes 1 to 5
};
Counters makeCounters();
inline const Counters& counters() {
  static const Counters c = makeCounters();
  return c;
}

inline void received(std::uint8_t qos) { counters().received[qos > 2 ? 2 : qos]->Add(); }
inline void sent(std::uint8_t qos) { counters().sent[qos > 2 ? 2 : qos]->Add(); }
// A publish on a declared topic the bridge failed to keep (not acknowledged at QoS 1 and 2).
inline void storeFailed() { counters().storeFailures->Add(); }
void connackRefused(std::uint8_t code);
// A reason code of a refusal or error sent to an MQTT 5 client (0x80 and above, 0x04 and 0x10
// aside), counted by code.
void reasonCodeSent(std::uint8_t code);
// A refusal of the authentication provider: check is "connect", "publish" or "subscribe".
void authRefused(const std::string& provider, const char* check);

std::uint64_t messagesReceived();
std::uint64_t messagesSent();
std::uint64_t storeFailures();

// Registers the families read from b at every scrape (clients, subscriptions, retained and
// in-flight messages) and the process figures. Once per process; later calls do nothing.
void RegisterCollectors(const std::shared_ptr<Broker>& b);

}  // namespace stats
}  // namespace broker
