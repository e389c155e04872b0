// MQTT 5 reason codes: one enum for every packet that carries one, and the packets each code
// may appear in (the OASIS standard's table of reason codes). The v3 CONNACK return codes and
// SUBACK failure map onto them at the edge (FromConnackV3).
#pragma once

#include "mqtt/packet.h"

#include <cstdint>
#include <string_view>

namespace mqtt {

// AUTH, the packet type MQTT 5 adds (15; reserved in MQTT 3.1.1, whose codec refuses it).
inline constexpr MessageType kAuthType = static_cast<MessageType>(15);

enum class ReasonCode : std::uint8_t {
  Success = 0x00,  // also Normal disconnection (DISCONNECT) and Granted QoS 0 (SUBACK)
  GrantedQos1 = 0x01,
  GrantedQos2 = 0x02,
  DisconnectWithWill = 0x04,
  NoMatchingSubscribers = 0x10,
  NoSubscriptionExisted = 0x11,
  ContinueAuthentication = 0x18,
  ReAuthenticate = 0x19,
  UnspecifiedError = 0x80,
  MalformedPacket = 0x81,
  ProtocolError = 0x82,
  ImplementationSpecificError = 0x83,
  UnsupportedProtocolVersion = 0x84,
  ClientIdentifierNotValid = 0x85,
  BadUserNameOrPassword = 0x86,
  NotAuthorized = 0x87,
  ServerUnavailable = 0x88,
  ServerBusy = 0x89,
  Banned = 0x8A,
  ServerShuttingDown = 0x8B,
  BadAuthenticationMethod = 0x8C,
  KeepAliveTimeout = 0x8D,
  SessionTakenOver = 0x8E,
  TopicFilterInvalid = 0x8F,
  TopicNameInvalid = 0x90,
  PacketIdentifierInUse = 0x91,
  PacketIdentifierNotFound = 0x92,
  ReceiveMaximumExceeded = 0x93,
  TopicAliasInvalid = 0x94,
  PacketTooLarge = 0x95,
  MessageRateTooHigh = 0x96,
  QuotaExceeded = 0x97,
  AdministrativeAction = 0x98,
  PayloadFormatInvalid = 0x99,
  RetainNotSupported = 0x9A,
  QosNotSupported = 0x9B,
  UseAnotherServer = 0x9C,
  ServerMoved = 0x9D,
  SharedSubscriptionsNotSupported = 0x9E,
  ConnectionRateExceeded = 0x9F,
  MaximumConnectTime = 0xA0,
  SubscriptionIdentifiersNotSupported = 0xA1,
  WildcardSubscriptionsNotSupported = 0xA2,
};

// Whether code may appear in a packet of kind t (CONNACK, PUBACK, PUBREC, PUBREL, PUBCOMP,
// SUBACK, UNSUBACK, DISCONNECT, AUTH); false for every other kind and for unknown values.
bool ReasonCodeAllowed(std::uint8_t code, MessageType t);

// The standard's name of code as it reads in packet t ("Normal disconnection" in DISCONNECT,
// "Granted QoS 0" in SUBACK); empty for an unknown value.
std::string_view ReasonCodeName(ReasonCode code, MessageType t);

// The MQTT 5 code for an MQTT 3.1.1 CONNACK return code (1 to 5); UnspecifiedError otherwise.
ReasonCode FromConnackV3(std::uint8_t returnCode);

}  // namespace mqtt
