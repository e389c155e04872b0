// What the HTTP API needs of the broker. The HTTP server knows the broker only through this
// record; main fills it with the broker's operations (main/http.cpp).
#pragma once

#include "mqtt/packet.h"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace httpsvr {

struct BrokerAccess {
  // Closes the MQTT client with this identifier; false when none is connected.
  std::function<bool(const std::string& clientID)> DisConnClient;
  // Closes every MQTT client connected with this user name; the number closed.
  std::function<std::size_t(const std::string& userName)> DisconnectUser;
  // Publishes a message on behalf of a user; returns once it has been routed.
  std::function<void(const std::string& userName, mqtt::PublishPacket packet)> PublishMessage;
  // GET /api/v2/broker/info and /api/v2/broker/connections.
  std::function<nlohmann::json()> BrokerInfo;
  std::function<nlohmann::json()> Connections;
  // Registers an observer of every message the broker routes, until the returned handle is
  // released (GET /api/v2/stream). The observer runs on the publishing task and must return
  // quickly.
  std::function<std::shared_ptr<void>(std::function<void(const mqtt::PublishPacket&)>)> ObserveMessages;
  // GET /api/v2/broker/sessions: every persistent session, each an object with "clientID" and
  // "username" among its keys. EndSession ends one (only one of owner's, when owner is given)
  // and answers whether it did.
  std::function<nlohmann::json()> Sessions;
  std::function<bool(const std::string& clientID, const std::optional<std::string>& owner)> EndSession;
  // GET /api/v2/broker/retained: the retained messages on topics that begin with prefix (empty:
  // every one, the broker's "$SYS/" figures included), in topic order.
  std::function<std::vector<mqtt::PublishPacket>(const std::string& prefix)> RetainedMessages;
  // GET /healthz: whether the broker is healthy, and the body that says so.
  std::function<std::pair<bool, nlohmann::json>()> Health;
};

}  // namespace httpsvr
