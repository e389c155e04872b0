// Field checks of the packet dispatch (ProcessMessage, client.h).
#pragma once

#include "mqtt/packet.h"

#include <string>
#include <string_view>
#include <vector>

namespace broker {

// The text fields that dispatch validates: a PUBLISH's topic name, the filters of a SUBSCRIBE
// or UNSUBSCRIBE in packet order; nothing for the other kinds.
std::vector<std::string_view> extractPacketFields(const mqtt::ControlPacket& msgPacket);

// True when every field of extractPacketFields is well-formed UTF-8 without U+0000
// ([MQTT-1.5.3-1], [MQTT-1.5.3-2]).
bool validatePacketFields(const mqtt::ControlPacket& msgPacket);

}  // namespace broker
