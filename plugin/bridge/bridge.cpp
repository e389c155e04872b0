/*
 * Builds the timestamped events offered to a bridge plugin, supplies the error category behind
 * Errc and maps a name to its plugin.
 */
#include "plugin/bridge/bridge.h"

#include <chrono>

namespace bridge {

Element NewElement(ActionType action, std::string clientID, std::string username, std::string topic,
                   std::string payload, std::uint16_t messageID) {
  using namespace std::chrono;
  Element e;
  e.ClientID = std::move(clientID);
  e.MessageID = messageID;
  e.Username = std::move(username);
  e.Topic = std::move(topic);
  e.Payload = std::move(payload);
  e.Timestamp = duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
  e.Action = std::move(action);
  return e;
}

namespace {
class Category final : public std::error_category {
 public:
  const char* name() const noexcept override { return "bridge"; }
  std::string message(int v) const override {
    switch (static_cast<Errc>(v)) {
      case Errc::closed: return "bridge closed";
    }
    return "unknown";
  }
};
}  // namespace

// Error categories compare by address, so every bridge code must refer to this one static object;
// with a second instance, equal codes would compare unequal.
const std::error_category& errorCategory() {
  static const Category c;
  return c;
}

std::shared_ptr<MQ> NewBridgeMQ(const std::string& name) {
  if (name == "local") return InitLocal();
  return nullptr;
}

}  // namespace bridge
