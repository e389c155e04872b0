#include "plugin/bridge/bridge.h"

namespace bridge {

namespace {
class local final : public MQ {
 public:
  std::pair<bool, util::Error> Publish(const Element&) override { return {false, {}}; }
};
}  // namespace

std::shared_ptr<MQ> InitLocal() { return std::make_shared<local>(); }

std::shared_ptr<MQ> NewBridgeMQ(const std::string& name) {
  if (name == "local") return InitLocal();
  return nullptr;
}

}  // namespace bridge
