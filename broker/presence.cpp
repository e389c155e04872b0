// The broker's own publishing: presence notifications, publishing on a user's behalf, and the
// control operations the HTTP server reaches the broker through.
#include "broker/broker.h"
#include "broker/client.h"
#include "broker/delivery.h"
#include "broker/presence.h"
#include "broker/registry.h"
#include "broker/topics.h"
#include "logger/logger.h"

#include <chrono>
#include <ctime>

namespace broker {

namespace {

const logger::Logger& log = logger::Get();

constexpr std::string_view kPresenceTopic = "$SYS/broker/connection/clients/";

// Length of the well-formed UTF-8 sequence at s[i], or 0 when it is not one.
std::size_t utf8Length(std::string_view s, std::size_t i) {
  const auto c = static_cast<unsigned char>(s[i]);
  auto cont = [&](std::size_t k) { return i + k < s.size() && (static_cast<unsigned char>(s[i + k]) & 0xC0) == 0x80; };
  if (c < 0x80) return 1;
  if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    if (!cont(1) || !cont(2)) return 0;
    const auto c1 = static_cast<unsigned char>(s[i + 1]);
    if (c == 0xE0 && c1 < 0xA0) return 0;  // overlong
    if (c == 0xED && c1 > 0x9F) return 0;  // surrogate
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (!cont(1) || !cont(2) || !cont(3)) return 0;
    const auto c1 = static_cast<unsigned char>(s[i + 1]);
    if (c == 0xF0 && c1 < 0x90) return 0;  // overlong
    if (c == 0xF4 && c1 > 0x8F) return 0;  // above U+10FFFF
    return 4;
  }
  return 0;
}

}  // namespace

std::string jsonQuote(std::string_view s) {
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  for (std::size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    switch (c) {
      case '"': out += "\\\""; ++i; continue;
      case '\\': out += "\\\\"; ++i; continue;
      case '\n': out += "\\n"; ++i; continue;
      case '\r': out += "\\r"; ++i; continue;
      case '\t': out += "\\t"; ++i; continue;
      case '\b': out += "\\b"; ++i; continue;
      case '\f': out += "\\f"; ++i; continue;
      default: break;
    }
    if (c < 0x20) {
      out += "\\u00";
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 0xF]);
      ++i;
      continue;
    }
    const std::size_t n = utf8Length(s, i);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
      continue;
    }
    out.append(s.substr(i, n));
    i += n;
  }
  out.push_back('"');
  return out;
}

std::string rfc3339UTC(std::time_t t) {
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  const std::size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return std::string(buf, n);
}

void Broker::OnlineOfflineNotification(const std::string& clientID, bool online) {
  std::string payload = "{\"clientID\":" + jsonQuote(clientID) + ",\"online\":" + (online ? "true" : "false") +
                        ",\"timestamp\":\"" + rfc3339UTC(std::time(nullptr)) + "\"}";
  mqtt::PublishPacket packet(std::string(kPresenceTopic) + clientID, std::move(payload), 0);
  PublishMessage(packet);
}

void Broker::PublishMsgByUserName(const std::string& userName, mqtt::PublishPacket packet) {
  if (!packet.Body) packet.Body = std::make_shared<const mqtt::PublishBody>(std::string(), std::string());
  const bool prefixed = packet.Payload().starts_with("->");
  if (prefixed) {
    packet.Body = std::make_shared<const mqtt::PublishBody>(packet.Body->TopicName,
                                                            std::string(packet.Payload().substr(2)));
  }
  if ((prefixed || packet.MessageID != 0) && bridgeMQ) {
    bridge::Element e;
    e.MessageID = prefixed ? static_cast<std::uint16_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                                            std::chrono::system_clock::now().time_since_epoch())
                                                            .count())
                           : packet.MessageID;
    e.Username = userName;
    e.Action = bridge::Publish;
    e.Timestamp = nowSeconds();
    e.Topic = packet.Body->TopicName;
    e.Payload = packet.Body->Payload;
    PublishBridge(e);
  }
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

util::Error Broker::PublishMessageByClientId(const mqtt::PublishPacket& packet, const std::string& clientID) {
  std::shared_ptr<client> c = clients->Load(clientID);
  if (!c) return util::Error("clientID " + clientID + " 未连接");
  return c->WritePacket(packet);
}

}  // namespace broker
