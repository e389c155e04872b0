#include "plugin/bridge/bridge.h"

#include <chrono>

namespace bridge {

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

const std::error_category& errorCategory() {
  static const Category c;
  return c;
}

std::shared_ptr<MQ> NewBridgeMQ(const std::string& name) {
  if (name == "local") return InitLocal();
  return nullptr;
}

}  // namespace bridge
