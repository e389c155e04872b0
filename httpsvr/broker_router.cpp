// Broker control: disconnect a client, publish on one's own topic, and the broker's status.
// These routes and the live stream are the only ones that reach the broker, and only through
// HttpServer::broker (BrokerAccess).
#include "domain/dao/topics.h"
#include "domain/dao/users.h"
#include "httpsvr/router.h"
#include "httpsvr/routes.h"
#include "httpsvr/util.h"
#include "util/message_id.h"
#include "mqtt/adapt5.h"
#include "mqtt/topic_name.h"
#include "util/utf8.h"

#include <chrono>
#include <ctime>
#include <cmath>

namespace httpsvr {

using nlohmann::json;

namespace {

// Disconnect an MQTT client (administrator only).
void disconnectClient(Context& c, const BrokerAccess& b) {
  if (caller(c).Username != adminName) return special(c, 401, 1, "没有权限");
  bool closed = b.DisConnClient && b.DisConnClient(c.Param("clientID"));
  if (!closed) return fail(c, 1, "clientID 不存在");
  success(c, "");
}

// An empty retained message removes a topic's retained message. The retained-message browser
// (GET api/v2/broker/retained) shows the caller retained messages on topics they may not have
// declared, so removing one is allowed wherever the browser shows it: the administrator on any
// topic, an ordinary user under "<username>/".
bool mayClearRetained(const std::string& user, const std::string& topic, const json& body, const json& payload) {
  const json* retain = member(body, "retain");
  if (!retain || !retain->is_boolean() || !retain->get<bool>()) return false;
  if (!payload.is_string() || !payload.get_ref<const std::string&>().empty()) return false;
  return user == adminName || topic.starts_with(user + "/");
}

// Publish on one of the caller's declared topics (or clear a retained message, above).
void publish(Context& c, const BrokerAccess& b) {
  auto body = bodyObject(c);
  if (!body) return fail(c, 2, "数据错误");
  const json* topic = member(*body, "topic");
  const json* payload = member(*body, "payload");
  const json* qos = member(*body, "qos");
  if (!topic || !payload || !qos) return fail(c, 3, "数据错误");

  const std::string& user = caller(c).Username;
  if (!topic->is_string()) throw Panic("topic is not a string");
  const std::string& topicName = topic->get_ref<const std::string&>();

  if (!mayClearRetained(user, topicName, *body, *payload)) {
    auto owned = dao::OwnsTopic(user, topicName);
    if (!owned) return failStore(c, owned.error(), 1, 2);
    if (!*owned) return special(c, 401, 1, "没有权限");
  }

  if (!qos->is_number() || !payload->is_string()) throw Panic("qos is not a number or payload not a string");
  // MQTT knows QoS 0, 1 and 2 only.
  double level = std::trunc(qos->get<double>());
  if (level < 0 || level > 2) return fail(c, 3, "数据错误");
  auto q = static_cast<std::uint8_t>(level);

  // "retain" (optional, boolean): the message is kept as the topic's retained message.
  const json* retain = member(*body, "retain");
  if (retain && !retain->is_boolean() && !retain->is_null()) return fail(c, 3, "数据错误");
  const bool keep = retain && retain->is_boolean() && retain->get<bool>();

  // Names declared before they were checked may still be in the file: MQTT cannot carry them.
  if (const char* why = mqtt::TopicNameProblem(topicName)) return fail(c, 4, std::string("invalid topic name: ") + why);

  mqtt::PublishPacket packet(topicName, payload->get<std::string>(), q, keep, q == 0 ? 0 : util::ClockMessageID());

  // MQTT 5 properties (optional): "messageExpiry" (seconds, 1 to 4294967295), "contentType"
  // (text) and "userProperties" (an object of texts); MQTT 5 subscribers receive them.
  const json* expiry = member(*body, "messageExpiry");
  const json* contentType = member(*body, "contentType");
  const json* userProps = member(*body, "userProperties");
  mqtt::Properties props;
  std::int64_t expiresAt = 0;
  if (expiry && !expiry->is_null()) {
    if (!expiry->is_number_integer()) return fail(c, 3, "数据错误");
    const std::int64_t seconds = expiry->get<std::int64_t>();
    if (seconds < 1 || seconds > 0xFFFFFFFFLL) return fail(c, 3, "数据错误");
    expiresAt = static_cast<std::int64_t>(std::time(nullptr)) + seconds;
  }
  if (contentType && !contentType->is_null()) {
    if (!contentType->is_string() || !util::ValidUTF8(contentType->get_ref<const std::string&>()))
      return fail(c, 3, "数据错误");
    props.Add(mqtt::PropertyId::ContentType, contentType->get<std::string>());
  }
  if (userProps && !userProps->is_null()) {
    if (!userProps->is_object()) return fail(c, 3, "数据错误");
    for (const auto& [k, v] : userProps->items()) {
      if (!v.is_string()) return fail(c, 3, "数据错误");
      props.Add(mqtt::PropertyId::UserProperty, std::make_pair(k, v.get<std::string>()));
    }
  }
  if (!props.empty() || expiresAt != 0) {
    std::string encoded = mqtt::v5::BodyProps(props);
    // Texts MQTT cannot carry (longer than 65,535 bytes, U+0000) encode to nothing.
    if (!props.empty() && encoded.empty()) return fail(c, 3, "数据错误");
    packet.Body = std::make_shared<const mqtt::PublishBody>(packet.Body->TopicName, packet.Body->Payload,
                                                            std::move(encoded), expiresAt);
  }
  if (b.PublishMessage) b.PublishMessage(user, std::move(packet));
  success(c, "");
}

// The persistent sessions: the administrator's list holds all, another user's their own.
void listSessions(Context& c, const BrokerAccess& b) {
  if (!b.Sessions) throw Panic("no session list");
  const std::string& user = caller(c).Username;
  json all = b.Sessions();
  if (user == adminName) return success(c, all);
  json mine = json::array();
  for (auto& e : all) {
    if (e.value("username", "") == user) mine.push_back(std::move(e));
  }
  success(c, mine);
}

// End one persistent session (the administrator any, another user their own): answers the
// number ended, 0 or 1.
void endSession(Context& c, const BrokerAccess& b) {
  if (!b.EndSession) throw Panic("no session control");
  const std::string& user = caller(c).Username;
  std::optional<std::string> owner;
  if (user != adminName) owner = user;
  success(c, b.EndSession(c.Param("clientID"), owner) ? 1 : 0);
}

}  // namespace

void registerBrokerRoutes(Engine& e, std::shared_ptr<const BrokerAccess> b) {
  e.DELETE("api/v2/broker/connections/:clientID", [b](Context& c) { disconnectClient(c, *b); });
  e.POST("api/v2/broker/publish", [b](Context& c) { publish(c, *b); });
  e.GET("api/v2/broker/sessions", [b](Context& c) { listSessions(c, *b); });
  e.DELETE("api/v2/broker/sessions/:clientID", [b](Context& c) { endSession(c, *b); });
}

namespace {

// Version, uptime, endpoints and counters of the broker (any user); for the administrator
// also whether the administrator's password is still the one set at first start.
void brokerInfo(Context& c, const BrokerAccess& b, const StreamCounters& streams) {
  if (!b.BrokerInfo) throw Panic("no broker information");
  json info = b.BrokerInfo();
  info["streams"] = streams.open.load(std::memory_order_relaxed);
  info["streamDropped"] = streams.dropped.load(std::memory_order_relaxed);
  // What the HTTP port's bounds refused or cut since start.
  info["http"] = HttpRefusals().ToJSON();
  if (caller(c).Username == adminName) {
    auto initial = dao::AdminUsesDefaultPassword();
    if (!initial) return failStore(c, initial.error(), 1, 2);
    info["adminDefaultPassword"] = *initial;
  }
  success(c, info);
}

// The connected clients (administrator only).
void connections(Context& c, const BrokerAccess& b) {
  if (caller(c).Username != adminName) return special(c, 401, 1, "没有权限");
  if (!b.Connections) throw Panic("no connection list");
  success(c, b.Connections());
}

}  // namespace

void registerStatusRoutes(Engine& e, std::shared_ptr<const BrokerAccess> b,
                          std::shared_ptr<const StreamCounters> streams) {
  e.GET("api/v2/broker/info", [b, streams](Context& c) { brokerInfo(c, *b, *streams); });
  e.GET("api/v2/broker/connections", [b](Context& c) { connections(c, *b); });
}

}  // namespace httpsvr
