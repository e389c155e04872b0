/*
 * Keeps the broker's message counters in the default metrics registry, sums them for other
 * readers, and registers gauges that are worked out at each scrape. Counters with a small fixed
 * set of labels are fetched once by makeCounters, so counting a message needs only a stored
 * pointer. Those labelled by reason code, provider or check are looked up in the registry on every
 * call. RegisterCollectors touches the fixed counters first, then adds the gauges, which read the
 * broker's live state.
 */
#include "broker/stats.h"

#include "broker/client.h"
#include "broker/counters.h"
#include "broker/registry.h"
#include "broker/topics.h"
#include "metrics/process.h"

#include <mutex>

namespace broker::stats {

namespace {

metrics::Registry& reg() { return metrics::Default(); }

const char* const kQos[3] = {"0", "1", "2"};

}  // namespace

// Runs once, as the initialiser of the static in counters(), which C++ makes thread-safe. The
// pointers are kept until the process ends, so the registry must not move or free a counter.
Counters makeCounters() {
  Counters c{};
  for (int q = 0; q < 3; ++q) {
    c.received[q] = &reg().counter("tarq_messages_received_total", "PUBLISH packets accepted from clients, by QoS.",
                                   {{"qos", kQos[q]}});
    c.sent[q] = &reg().counter("tarq_messages_sent_total",
                               "PUBLISH packets written to clients, by QoS; re-sends included.", {{"qos", kQos[q]}});
  }
  c.storeFailures = &reg().counter("tarq_store_failures_total",
                                   "Publishes on declared topics the bridge failed to keep (QoS 1 and 2 ones are not "
                                   "acknowledged).");
  // Code 0 means accepted, so its slot has no counter. It exists so that a return code is its own
  // index.
  c.connackRefused[0] = nullptr;
  for (int code = 1; code <= 5; ++code) {
    c.connackRefused[code] =
        &reg().counter("tarq_connack_refused_total", "CONNECT packets refused, by CONNACK return code.",
                       {{"code", std::to_string(code)}});
  }
  return c;
}

void connackRefused(std::uint8_t code) {
  // The bounds keep code 0 off the null slot and larger codes, such as 0x87, from reading past the
  // array; these are not counted.
  if (code >= 1 && code <= 5) counters().connackRefused[code]->Add();
}

void reasonCodeSent(std::uint8_t code) {
  static const char* const hex = "0123456789abcdef";
  // High digit first: 0x87 takes hex[8] and hex[7], giving the label 0x87. The last element ends
  // the string.
  const char label[5] = {'0', 'x', hex[code >> 4], hex[code & 15], 0};
  reg()
      .counter("tarq_mqtt5_reason_codes_sent_total",
               "Reason codes of refusals and errors sent to MQTT 5 clients (CONNACK, acknowledgements, DISCONNECT).",
               {{"code", label}})
      .Add();
}

// Each distinct pair of provider and check is a series of its own, so both should come from small
// fixed sets.
void authRefused(const std::string& provider, const char* check) {
  reg()
      .counter("tarq_auth_refused_total",
               "Questions the authentication provider answered no, by provider and check (connect, publish, "
               "subscribe).",
               {{"provider", provider}, {"check", check}})
      .Add();
}

// The counters are read one after another, so messages arriving meanwhile may be missed.
std::uint64_t messagesReceived() {
  std::uint64_t n = 0;
  for (auto* c : counters().received) n += c->Value();
  return n;
}

std::uint64_t messagesSent() {
  std::uint64_t n = 0;
  for (auto* c : counters().sent) n += c->Value();
  return n;
}

std::uint64_t storeFailures() { return counters().storeFailures->Value(); }

// The gauges stay bound to the broker of the first call; a later call with another broker does not
// rebind them.
void RegisterCollectors(const std::shared_ptr<Broker>& b) {
  static std::once_flag once;
  std::call_once(once, [&] {
    // A shared_ptr captured in the collectors would keep the broker alive as long as they are
    // registered. Once it is gone, its gauges add no sample rather than a zero.
    std::weak_ptr<Broker> w = b;
    // Every family of the message path appears from the first scrape on.
    counters();
    broker::counters::droppedQueueFull();
    broker::counters::droppedQos0();
    broker::counters::droppedInflightExpired();
    broker::counters::retainedRefused(false);
    broker::counters::retainedRefused(true);
    broker::counters::publishDroppedNotAllowed();
    reg().collector("tarq_clients_connected", "MQTT clients connected now.", metrics::Type::Gauge,
                    [w](std::vector<metrics::Sample>& out) {
                      if (auto br = w.lock()) out.push_back({{}, static_cast<double>(br->clients->Size())});
                    });
    reg().collector("tarq_mqtt5_clients_connected", "MQTT clients connected now that speak MQTT 5.",
                    metrics::Type::Gauge, [w](std::vector<metrics::Sample>& out) {
                      auto br = w.lock();
                      if (!br) return;
                      std::size_t n = 0;
                      br->clients->Range([&n](const std::string&, const ClientRegistry::ClientPtr& c) {
                        if (c->info.protocolVersion == 5) ++n;
                        return true;
                      });
                      out.push_back({{}, static_cast<double>(n)});
                    });
    reg().collector("tarq_subscriptions", "Subscriptions in the subscription tree.", metrics::Type::Gauge,
                    [w](std::vector<metrics::Sample>& out) {
                      // Counts subscriptions of away sessions too: parkClient moves their records
                      // without unsubscribing, so this can exceed zero with no client connected.
                      if (auto br = w.lock())
                        out.push_back({{}, static_cast<double>(br->topicsMgr->SubscriptionCount())});
                    });
    reg().collector("tarq_retained_bytes", "Bytes of the retained messages' topics and payloads.", metrics::Type::Gauge,
                    [w](std::vector<metrics::Sample>& out) {
                      if (auto br = w.lock()) out.push_back({{}, static_cast<double>(br->topicsMgr->RetainedBytes())});
                    });
    reg().collector("tarq_retained_messages", "Retained messages held.", metrics::Type::Gauge,
                    [w](std::vector<metrics::Sample>& out) {
                      if (auto br = w.lock()) out.push_back({{}, static_cast<double>(br->topicsMgr->RetainedCount())});
                    });
    reg().collector("tarq_inflight_messages", "QoS 1 and 2 deliveries not yet acknowledged by their clients.",
                    metrics::Type::Gauge, [w](std::vector<metrics::Sample>& out) {
                      auto br = w.lock();
                      if (!br) return;
                      std::size_t n = 0;
                      br->clients->Range([&n](const std::string&, const ClientRegistry::ClientPtr& c) {
                        // The shared lock lasts for this statement only, so clients are read in
                        // turn, not at one instant. Messages that parkClient has moved into a
                        // session are left out until resumeSession hands them back.
                        n += c->inflight.lockShared()->inflight();
                        return true;
                      });
                      out.push_back({{}, static_cast<double>(n)});
                    });
    metrics::RegisterProcessMetrics(reg());
  });
}

}  // namespace broker::stats
