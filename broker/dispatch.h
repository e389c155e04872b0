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

// Whether s is an acceptable MQTT text: well-formed UTF-8 without U+0000 ([MQTT-1.5.3-1],
// [MQTT-1.5.3-2]). The empty text is.
bool validText(std::string_view s);

// True when every field of extractPacketFields is a validText.
bool validatePacketFields(const mqtt::ControlPacket& msgPacket);

// True when the texts of a CONNECT are: the client identifier, the user name and the will topic.
bool validConnectTexts(const mqtt::ConnectPacket& p);

}  // namespace broker
