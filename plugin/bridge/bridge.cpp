#include "plugin/bridge/bridge.h"

namespace bridge {

std::shared_ptr<MQ> NewBridgeMQ(const std::string& name) {
  if (name == "local") return InitLocal();
  return nullptr;
}

}  // namespace bridge
