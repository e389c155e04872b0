// What the broker refuses, drops or holds back on the MQTT side, counted since start in the
// process's metrics registry (metrics::Default(), exported with every other metric). Each
// refusal or drop is also logged (sampled by the logger: per message text the first 100 a
// second, then every 100th).
#pragma once

#include "metrics/metrics.h"

namespace broker::counters {

// A family with a reason label, one counter per reason, registered once on first use.
inline metrics::Counter& reasonCounter(std::string_view name, std::string_view help, const char* reason) {
  return metrics::Default().counter(name, help, {{"reason", reason}});
}

inline constexpr const char* kConnectRefused = "tarq_mqtt_connect_refused_total";
inline constexpr const char* kConnectRefusedHelp = "CONNECT refused by a bound of the broker.";
inline constexpr const char* kPublishRefused = "tarq_mqtt_publish_refused_total";
inline constexpr const char* kPublishRefusedHelp = "PUBLISH refused (connection closed) by a bound of the broker.";
inline constexpr const char* kSubscribeRefused = "tarq_mqtt_subscribe_refused_total";
inline constexpr const char* kSubscribeRefusedHelp = "Filters refused with SUBACK 0x80 by a bound of the broker.";
inline constexpr const char* kDropped = "tarq_mqtt_deliveries_dropped_total";
inline constexpr const char* kDroppedHelp = "Deliveries to a client dropped by a bound of the broker.";

// CONNECT refused (return code 2): client identifier above maxClientIdLength.
inline metrics::Counter& connectRefusedClientId() {
  static metrics::Counter& c = reasonCounter(kConnectRefused, kConnectRefusedHelp, "client_id_length");
  return c;
}
// CONNECT refused (connection closed): will topic above maxTopicLevels.
inline metrics::Counter& connectRefusedWillLevels() {
  static metrics::Counter& c = reasonCounter(kConnectRefused, kConnectRefusedHelp, "will_topic_levels");
  return c;
}
// CONNECT refused (connection closed): will topic empty or holding a wildcard.
inline metrics::Counter& connectRefusedWillTopic() {
  static metrics::Counter& c = reasonCounter(kConnectRefused, kConnectRefusedHelp, "will_topic");
  return c;
}
// CONNECT refused (connection closed): its declared length is above maxConnectPacketSize.
inline metrics::Counter& connectRefusedSize() {
  static metrics::Counter& c = reasonCounter(kConnectRefused, kConnectRefusedHelp, "connect_size");
  return c;
}
// Connections closed before their CONNECT ended: the bytes held by such connections exceeded
// maxPendingConnectBytes (the newest is closed).
inline metrics::Counter& connectRefusedPendingBytes() {
  static metrics::Counter& c = reasonCounter(kConnectRefused, kConnectRefusedHelp, "pending_bytes");
  return c;
}
// PUBLISH of an MQTT 5 client refused (0x99): its Payload Format Indicator says UTF-8 and the
// payload is not.
inline metrics::Counter& publishRefusedPayloadFormat() {
  static metrics::Counter& c = reasonCounter(kPublishRefused, kPublishRefusedHelp, "payload_format");
  return c;
}
// CONNECT of an MQTT 5 client refused (0x8C): it names an authentication method, and none is
// offered.
inline metrics::Counter& connectRefusedAuthMethod() {
  static metrics::Counter& c = reasonCounter(kConnectRefused, kConnectRefusedHelp, "auth_method");
  return c;
}
// Deliveries to an MQTT 5 client dropped: the packet is larger than the Maximum Packet Size the
// client announced (a QoS 1 or 2 one counts as delivered).
inline metrics::Counter& droppedTooLargeForClient() {
  static metrics::Counter& c = reasonCounter(kDropped, kDroppedHelp, "client_packet_size");
  return c;
}
// Deliveries dropped because the message's expiry interval had passed.
inline metrics::Counter& droppedExpired() {
  static metrics::Counter& c = reasonCounter(kDropped, kDroppedHelp, "expired");
  return c;
}
// CONNECT refused (return code 2): its user holds maxSessionsPerUser persistent sessions.
inline metrics::Counter& connectRefusedSessions() {
  static metrics::Counter& c = reasonCounter(kConnectRefused, kConnectRefusedHelp, "sessions_per_user");
  return c;
}
// CONNECT refused (return code 5) by the login throttle, unchecked: the address queued too many
// attempts ("login_address") or the account's budget of failures is spent ("login_account").
inline metrics::Counter& connectRefusedThrottle(bool account) {
  static metrics::Counter& addr = reasonCounter(kConnectRefused, kConnectRefusedHelp, "login_address");
  static metrics::Counter& acc = reasonCounter(kConnectRefused, kConnectRefusedHelp, "login_account");
  return account ? acc : addr;
}
// CONNECTs whose password check waited for its turn after earlier failures.
inline metrics::Counter& connectDelayed() {
  static metrics::Counter& c = metrics::Default().counter(
      "tarq_mqtt_connect_delayed_total", "CONNECT checks delayed by the login throttle after failed logins.", {});
  return c;
}
// PUBLISH refused (connection closed): topic empty or holding a wildcard.
inline metrics::Counter& publishRefusedTopic() {
  static metrics::Counter& c = reasonCounter(kPublishRefused, kPublishRefusedHelp, "topic_name");
  return c;
}
// PUBLISH acknowledged and dropped: the "$" rule or the provider refused it.
inline metrics::Counter& publishDroppedNotAllowed() {
  static metrics::Counter& c = metrics::Default().counter(
      "tarq_mqtt_publish_dropped_total",
      "PUBLISH acknowledged (QoS 1/2) and dropped: the client may not publish there.", {{"reason", "not_allowed"}});
  return c;
}
// Filters refused (SUBACK 0x80): empty, or "$share/<group>/" with an empty filter.
inline metrics::Counter& subscribeRefusedEmpty() {
  static metrics::Counter& c = reasonCounter(kSubscribeRefused, kSubscribeRefusedHelp, "empty_filter");
  return c;
}
// Messages not retained: maxRetainedMessages or maxRetainedBytes would be exceeded.
inline metrics::Counter& retainedRefused(bool bytes) {
  static constexpr const char* kName = "tarq_mqtt_retained_refused_total";
  static constexpr const char* kHelp = "Messages not retained: a bound on the retained messages would be exceeded.";
  static metrics::Counter& count = reasonCounter(kName, kHelp, "max_retained_messages");
  static metrics::Counter& size = reasonCounter(kName, kHelp, "max_retained_bytes");
  return bytes ? size : count;
}
// PUBLISH refused (connection closed): topic above maxTopicLevels.
inline metrics::Counter& publishRefusedLevels() {
  static metrics::Counter& c = reasonCounter(kPublishRefused, kPublishRefusedHelp, "topic_levels");
  return c;
}
// Filters refused (SUBACK 0x80): above maxTopicLevels.
inline metrics::Counter& subscribeRefusedLevels() {
  static metrics::Counter& c = reasonCounter(kSubscribeRefused, kSubscribeRefusedHelp, "topic_levels");
  return c;
}
// Filters refused (SUBACK 0x80): the client holds maxSubscriptions.
inline metrics::Counter& subscribeRefusedLimit() {
  static metrics::Counter& c = reasonCounter(kSubscribeRefused, kSubscribeRefusedHelp, "max_subscriptions");
  return c;
}
// QoS 1/2 deliveries dropped: the client's in-flight window and queue were full.
inline metrics::Counter& droppedQueueFull() {
  static metrics::Counter& c = reasonCounter(kDropped, kDroppedHelp, "queue_full");
  return c;
}
// QoS 0 deliveries dropped: the client's unsent bytes exceeded maxClientQueueBytes.
inline metrics::Counter& droppedQos0() {
  static metrics::Counter& c = reasonCounter(kDropped, kDroppedHelp, "qos0_send_queue");
  return c;
}
// Deliveries not kept for a session whose client is away: its outbox was full.
inline metrics::Counter& droppedSessionQueue() {
  static metrics::Counter& c = reasonCounter(kDropped, kDroppedHelp, "session_queue");
  return c;
}
// QoS 1/2 deliveries given up unacknowledged after their re-sends.
inline metrics::Counter& droppedInflightExpired() {
  static metrics::Counter& c = reasonCounter(kDropped, kDroppedHelp, "resends_exhausted");
  return c;
}
// Times a client was not read until its unsent bytes drained.
inline metrics::Counter& readsPaused() {
  static metrics::Counter& c = metrics::Default().counter(
      "tarq_mqtt_reads_paused_total", "Times a client was not read until its unsent bytes drained.");
  return c;
}

// Times a publisher was not read while a subscriber it feeds drained its queue.
inline metrics::Counter& publishersHeldBack() {
  static metrics::Counter& c =
      metrics::Default().counter("tarq_mqtt_publishers_held_back_total",
                                 "Times a publisher was not read while a subscriber it feeds drained its queue.");
  return c;
}
// Times a held-back publisher stopped waiting: the subscriber did not drain within publisherPauseMs.
inline metrics::Counter& publisherWaitsGivenUp() {
  static metrics::Counter& c = metrics::Default().counter(
      "tarq_mqtt_publisher_waits_given_up_total",
      "Times a held-back publisher stopped waiting: its subscriber did not drain within publisherPauseMs.");
  return c;
}

}  // namespace broker::counters
