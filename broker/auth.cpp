// The broker's side of the authorisation gate and of the bridge.
#include "broker/broker.h"

namespace broker {

bool Broker::CheckConnectAuth(const std::string& clientID, const std::string& username,
                              const std::string& password) {
  if (!auth) return true;
  return auth->CheckConnect(clientID, username, password);
}

bool Broker::CheckTopicAuth(const std::string& action, const std::string& clientID,
                            const std::string& username, const std::string& ip,
                            const std::string& topic) {
  if (!auth) return true;
  return auth->CheckACL(action, clientID, username, ip, topic);
}

std::pair<bool, util::Error> Broker::PublishBridge(const bridge::Element& e) {
  if (!bridgeMQ) return {false, {}};
  if (e.Action == bridge::Publish && e.MessageID == 0) return {false, {}};
  return bridgeMQ->Publish(e);
}

}  // namespace broker
