// The HTTP administration server: the web application from ./httpsvr/static and the JSON API
// under /api/v2/. It reaches the broker only through the function values below.
#pragma once

#include "mqtt/packet.h"

#include <nlohmann/json.hpp>

#include <functional>
#include <string>

namespace httpsvr {

struct HttpServer {
  std::string HttpPort;
  std::string Secret;  // signing key of the tokens; empty: the configured or built-in default
  std::function<bool(const std::string& clientID)> DisConnClient;
  std::function<void(const std::string& userName, mqtt::PublishPacket packet)> PublishMessage;
  // For GET /api/v2/broker/info and /api/v2/broker/connections.
  std::function<nlohmann::json()> BrokerInfo;
  std::function<nlohmann::json()> Connections;

  // Serves until the process ends; returns only when the port cannot be served.
  void Run();
};

}  // namespace httpsvr
