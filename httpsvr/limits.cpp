#include "httpsvr/limits.h"

#include <algorithm>

namespace httpsvr {

nlohmann::json Refusals::ToJSON() const {
  auto v = [](const std::atomic<std::uint64_t>& a) { return a.load(std::memory_order_relaxed); };
  return {
      {"bodyTooLarge", v(bodyTooLarge)},
      {"jsonTooDeep", v(jsonTooDeep)},
      {"connectionsRefused", v(connectionsRefused)},
      {"connectionsEvicted", v(connectionsEvicted)},
      {"headerTimeouts", v(headerTimeouts)},
      {"idleTimeouts", v(idleTimeouts)},
      {"pagesClamped", v(pagesClamped)},
      {"answersCut", v(answersCut)},
      {"loginsDelayed", v(loginsDelayed)},
      {"loginsRefused", v(loginsRefused)},
  };
}

std::size_t connectionBound(std::size_t setting, std::uint64_t openFileLimit) {
  const std::uint64_t half = std::max<std::uint64_t>(16, openFileLimit / 2);
  return static_cast<std::size_t>(std::min<std::uint64_t>(std::max<std::size_t>(setting, 1), half));
}

}  // namespace httpsvr
