/*
 * Keeps the refusal counters of the HTTP port in one set, turns them into JSON and computes how
 * many connections may be open. The counters are registered on the first call of HttpRefusals, and
 * later calls return the same set.
 */
#include "httpsvr/limits.h"

#include <algorithm>

namespace httpsvr {

nlohmann::json Refusals::ToJSON() const {
  return {
      {"bodyTooLarge", bodyTooLarge.Value()},
      {"jsonTooDeep", jsonTooDeep.Value()},
      {"connectionsRefused", connectionsRefused.Value()},
      {"connectionsEvicted", connectionsEvicted.Value()},
      {"incompleteEvicted", incompleteEvicted.Value()},
      {"addressEvicted", addressEvicted.Value()},
      {"headerTimeouts", headerTimeouts.Value()},
      {"idleTimeouts", idleTimeouts.Value()},
      {"pagesClamped", pagesClamped.Value()},
      {"answersCut", answersCut.Value()},
      {"loginsDelayed", loginsDelayed.Value()},
      {"loginsRefused", loginsRefused.Value()},
      {"streamsRefused", streamsRefused.Value()},
      {"hostsRefused", hostsRefused.Value()},
  };
}

const Refusals& HttpRefusals() {
  static const Refusals r = [] {
    auto c = [](const char* reason) -> metrics::Counter& {
      return metrics::Default().counter("tarq_http_refusals_total",
                                        "HTTP requests and connections refused, cut, delayed or closed by the "
                                        "HTTP port's bounds.",
                                        {{"reason", reason}});
    };
    // Filled by position: the reasons must stand in the order of the members, and as all have one
    // type, a swap would compile and count under the wrong label.
    return Refusals{c("body_too_large"),     c("json_too_deep"),   c("connection_refused"), c("connection_evicted"),
                    c("incomplete_evicted"), c("address_evicted"), c("header_timeout"),     c("idle_timeout"),
                    c("page_clamped"),       c("answer_cut"),      c("login_delayed"),      c("login_refused"),
                    c("stream_refused"),     c("host_refused")};
  }();
  return r;
}

std::size_t connectionBound(std::size_t setting, std::uint64_t openFileLimit) {
  // The floor of 16 holds for the cap, not the result: a limit of 20 gives a cap of 16, and a
  // setting of 4 stays 4. A setting of 0 becomes 1.
  const std::uint64_t half = std::max<std::uint64_t>(16, openFileLimit / 2);
  return static_cast<std::size_t>(std::min<std::uint64_t>(std::max<std::size_t>(setting, 1), half));
}

}  // namespace httpsvr
