// The broker's own publishing: presence notifications, publishing on a user's behalf, and the
// control operations the HTTP server reaches the broker through.
#include "broker/broker.h"
#include "broker/client.h"
#include "broker/delivery.h"
#include "broker/presence.h"
#include "broker/registry.h"
#include "broker/topics.h"
#include "logger/logger.h"
#include "plugin/bridge/bridge.h"
#include "util/json.h"

#include <chrono>
#include <ctime>

namespace broker {

namespace {

const logger::Logger& log = logger::Get();

constexpr std::string_view kPresenceTopic = "$SYS/broker/connection/clients/";

}  // namespace

std::string rfc3339UTC(std::time_t t) {
  std::tm tm{};
  // gmtime_r fills the caller's tm, so concurrent calls share no static buffer.
  gmtime_r(&t, &tm);
  char buf[32];
  // A four-digit year gives 20 characters, well within buf; strftime returns 0 when the text does
  // not fit, which would yield an empty string.
  const std::size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return std::string(buf, n);
}

void Broker::OnlineOfflineNotification(const std::string& clientID, bool online) {
  // JSONQuote supplies the quotes around the identifier and escapes it, so that a quote or
  // backslash chosen by the client cannot break the JSON.
  std::string payload = "{\"clientID\":" + util::JSONQuote(clientID) + ",\"online\":" + (online ? "true" : "false") +
                        ",\"timestamp\":\"" + rfc3339UTC(std::time(nullptr)) + "\"}";
  mqtt::PublishPacket packet(std::string(kPresenceTopic) + clientID, std::move(payload), 0);
  PublishMessage(packet);
}

// Removes a leading "->" first, so that bridge, retained store and subscribers all get the same
// payload: "->on" goes out as "on". The body is const and shared, hence a new one is built instead
// of editing it.
void Broker::PublishMsgByUserName(const std::string& userName, mqtt::PublishPacket packet) {
  if (!packet.Body) packet.Body = std::make_shared<const mqtt::PublishBody>(std::string(), std::string());
  const bool prefixed = packet.Payload().starts_with("->");
  if (prefixed) {
    packet.Body =
        std::make_shared<const mqtt::PublishBody>(packet.Body->TopicName, std::string(packet.Payload().substr(2)));
  }
  // A message without the prefix and with MessageID 0 skips the bridge; a prefixed one qualifies
  // even with 0, because it takes its identifier from ClockMessageID.
  if ((prefixed || packet.MessageID != 0) && bridgeMQ) {
    PublishBridge(bridge::NewElement(bridge::Publish, {}, userName, packet.Body->TopicName, packet.Body->Payload,
                                     prefixed ? bridge::ClockMessageID() : packet.MessageID));
  }
  // A failure to retain is only logged, and the message still goes to the current subscribers.
  if (packet.FixedHeader.Retain) {
    if (auto err = topicsMgr->Retain(packet)) log.Error("保留消息时出错", {logger::Err(err)});
  }
  PublishMessage(packet);
}

bool Broker::DisConnClientByClientId(const std::string& clientId) {
  // One atomic step: of two concurrent requests for one identifier only one gets the client.
  std::shared_ptr<client> c = clients->LoadAndDelete(clientId);
  if (!c) return false;
  c->Close();
  return true;
}

// Writes straight to one client without matching its subscriptions. The error is either the
// unknown identifier or whatever WritePacket reports.
util::Error Broker::PublishMessageByClientId(const mqtt::PublishPacket& packet, const std::string& clientID) {
  std::shared_ptr<client> c = clients->Load(clientID);
  if (!c) return util::Error("clientID " + clientID + " 未连接");
  return c->WritePacket(packet);
}

}  // namespace broker
