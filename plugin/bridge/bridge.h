// The broker's outlet for events: connections, disconnections, subscriptions and accepted
// publishes are offered to a bridge plugin as Elements.
#pragma once

#include "util/error.h"

#include <cstdint>
#include <memory>
#include <string>

namespace bridge {

using ActionType = std::string;
inline const ActionType Connect = "connect";
inline const ActionType Publish = "publish";
inline const ActionType Subscribe = "subscribe";
inline const ActionType Unsubscribe = "unsubscribe";
inline const ActionType Disconnect = "disconnect";

struct Element {
  std::string ClientID;
  std::uint16_t MessageID = 0;
  std::string Username;
  std::string Topic;
  std::string Payload;
  std::int64_t Timestamp = 0;
  ActionType Action;
};

class MQ {
 public:
  virtual ~MQ() = default;
  // true when the plugin stored or forwarded the element.
  virtual std::pair<bool, util::Error> Publish(const Element& e) = 0;
};

// The "local" plugin, which stores publishes on declared topics in the table "message".
std::shared_ptr<MQ> InitLocal();
// "local" gives InitLocal(); any other name none.
std::shared_ptr<MQ> NewBridgeMQ(const std::string& name);

}  // namespace bridge
