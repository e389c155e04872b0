// The HTTP administration server as main composes it: its settings from the configuration and
// the broker's operations behind httpsvr::BrokerAccess.
#pragma once

#include "broker/broker.h"
#include "httpsvr/app.h"

#include <memory>

namespace tarq {

// The HTTP server for the settings, reaching the broker b; not started yet.
std::unique_ptr<httpsvr::HttpServer> NewHttpServer(const config::Config& c, const std::shared_ptr<broker::Broker>& b);

}  // namespace tarq
