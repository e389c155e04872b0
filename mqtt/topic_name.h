// The rules a topic name must follow to be published: well-formed UTF-8 without U+0000
// ([MQTT-1.5.3-1], [MQTT-1.5.3-2]), no wildcard ([MQTT-3.3.2-2]) and at most 65,535 bytes, the
// most a two-byte length can announce. Names that enter from outside MQTT (declared through the
// HTTP API, published on a user's behalf) are checked here before they reach the encoder.
#pragma once

#include <cstddef>
#include <string_view>

namespace mqtt {

inline constexpr std::size_t kMaxTopicNameBytes = 65535;

// Nothing when name may be published; otherwise why not, as a short English text.
const char* TopicNameProblem(std::string_view name);

}  // namespace mqtt
