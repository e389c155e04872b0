// Broker control: disconnect a client, publish on one's own topic, and the broker's status.
// These are the only routes that reach the broker, and only through the function values of
// HttpServer.
#include "domain/dao/topics.h"
#include "domain/dao/users.h"
#include "httpsvr/router.h"
#include "httpsvr/server.h"
#include "httpsvr/util.h"
#include "plugin/bridge/bridge.h"
#include "mqtt/topic_name.h"

#include <chrono>
#include <cmath>

namespace httpsvr {

using nlohmann::json;

void HttpServer::brokerRouter() {
  HttpServer s = captured();

  // Disconnect an MQTT client (administrator only).
  router->DELETE("api/v2/broker/connections/:clientID", [s](Context& c) {
    if (caller(c).Username != adminName) return special(c, 401, 1, "没有权限");
    bool closed = s.DisConnClient && s.DisConnClient(c.Param("clientID"));
    if (!closed) return fail(c, 1, "clientID 不存在");
    success(c, "");
  });

  // Publish on one of the caller's declared topics.
  router->POST("api/v2/broker/publish", [s](Context& c) {
    auto body = bodyObject(c);
    if (!body) return fail(c, 2, "数据错误");
    const json* topic = member(*body, "topic");
    const json* payload = member(*body, "payload");
    const json* qos = member(*body, "qos");
    if (!topic || !payload || !qos) return fail(c, 3, "数据错误");

    const std::string& user = caller(c).Username;
    if (!topic->is_string()) throw Panic("topic is not a string");
    const std::string& topicName = topic->get_ref<const std::string&>();

    auto owned = dao::OwnsTopic(user, topicName);
    if (!owned) return failStore(c, owned.error(), 1, 2);
    if (!*owned) return special(c, 401, 1, "没有权限");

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
    if (const char* why = mqtt::TopicNameProblem(topicName))
      return fail(c, 4, std::string("invalid topic name: ") + why);

    mqtt::PublishPacket packet(topicName, payload->get<std::string>(), q, keep, q == 0 ? 0 : bridge::ClockMessageID());
    if (s.PublishMessage) s.PublishMessage(user, std::move(packet));
    success(c, "");
  });
}

void HttpServer::statusRouter() {
  HttpServer s = captured();

  // Version, uptime, endpoints and counters of the broker (any user); for the administrator
  // also whether the administrator's password is still the one set at first start.
  router->GET("api/v2/broker/info", [s](Context& c) {
    if (!s.BrokerInfo) throw Panic("no broker information");
    json info = s.BrokerInfo();
    info["streams"] = s.streamCounters->open.load(std::memory_order_relaxed);
    info["streamDropped"] = s.streamCounters->dropped.load(std::memory_order_relaxed);
    // What the HTTP port's bounds refused or cut since start.
    info["http"] = HttpRefusals().ToJSON();
    if (caller(c).Username == adminName) {
      auto initial = dao::AdminUsesDefaultPassword();
      if (!initial) return failStore(c, initial.error(), 1, 2);
      info["adminDefaultPassword"] = *initial;
    }
    success(c, info);
  });

  // The connected clients (administrator only).
  router->GET("api/v2/broker/connections", [s](Context& c) {
    if (caller(c).Username != adminName) return special(c, 401, 1, "没有权限");
    if (!s.Connections) throw Panic("no connection list");
    success(c, s.Connections());
  });
}

}  // namespace httpsvr
