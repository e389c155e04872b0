// MQTT 5 control packets as plain values (namespace mqtt::v5), beside the MQTT 3.1.1 records of
// packet.h. Every packet kind that has properties carries them; acknowledgements, DISCONNECT and
// AUTH carry a reason code.
#pragma once

#include "mqtt/properties.h"
#include "mqtt/reason_code.h"

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace mqtt::v5 {

inline constexpr std::uint8_t kProtocolLevel = 5;

struct Will {
  std::uint8_t qos = 0;
  bool retain = false;
  Properties props;
  std::string topic;
  std::string payload;  // binary data
  bool operator==(const Will&) const = default;
};

struct Connect {
  bool cleanStart = false;
  std::uint16_t keepAlive = 0;
  Properties props;
  std::string clientId;
  std::optional<Will> will;
  std::optional<std::string> username;
  std::optional<std::string> password;  // binary data
  bool operator==(const Connect&) const = default;
};

struct Connack {
  bool sessionPresent = false;
  ReasonCode reason = ReasonCode::Success;
  Properties props;
  bool operator==(const Connack&) const = default;
};

struct Publish {
  bool dup = false;
  std::uint8_t qos = 0;
  bool retain = false;
  std::string topic;     // may be empty when props carry a Topic Alias
  std::uint16_t id = 0;  // QoS 1 and 2 only
  Properties props;
  std::string payload;
  bool operator==(const Publish&) const = default;
};

// PUBACK, PUBREC, PUBREL or PUBCOMP (type says which).
struct PubResponse {
  MessageType type = MessageType::Puback;
  std::uint16_t id = 0;
  ReasonCode reason = ReasonCode::Success;
  Properties props;
  bool operator==(const PubResponse&) const = default;
};

struct SubscriptionOptions {
  std::uint8_t qos = 0;
  bool noLocal = false;
  bool retainAsPublished = false;
  std::uint8_t retainHandling = 0;  // 0 send retained, 1 only for a new subscription, 2 never
  bool operator==(const SubscriptionOptions&) const = default;
};

struct Subscribe {
  std::uint16_t id = 0;
  Properties props;
  std::vector<std::pair<std::string, SubscriptionOptions>> filters;
  bool operator==(const Subscribe&) const = default;
};

// SUBACK or UNSUBACK (type says which): one reason code per filter.
struct SubResponse {
  MessageType type = MessageType::Suback;
  std::uint16_t id = 0;
  Properties props;
  std::vector<ReasonCode> reasons;
  bool operator==(const SubResponse&) const = default;
};

struct Unsubscribe {
  std::uint16_t id = 0;
  Properties props;
  std::vector<std::string> filters;
  bool operator==(const Unsubscribe&) const = default;
};

struct Disconnect {
  ReasonCode reason = ReasonCode::Success;  // Normal disconnection
  Properties props;
  bool operator==(const Disconnect&) const = default;
};

struct Auth {
  ReasonCode reason = ReasonCode::Success;
  Properties props;
  bool operator==(const Auth&) const = default;
};

struct Pingreq {
  bool operator==(const Pingreq&) const = default;
};
struct Pingresp {
  bool operator==(const Pingresp&) const = default;
};

using Packet = std::variant<Connect, Connack, Publish, PubResponse, Subscribe, SubResponse, Unsubscribe, Disconnect,
                            Auth, Pingreq, Pingresp>;

// The kind of p as its fixed header names it (AUTH is kAuthType).
MessageType TypeOf(const Packet& p);

}  // namespace mqtt::v5
