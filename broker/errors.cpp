/*
 * Turns Errc values into log texts through the standard error_code machinery: make_error_code
 * pairs the number with the one category object kept here, and error_code::message() comes back to
 * that object for the text.
 */
#include "broker/errors.h"

#include <string>

namespace broker {

namespace {
class Category final : public std::error_category {
 public:
  const char* name() const noexcept override { return "broker"; }
  std::string message(int v) const override {
    // A number that matches no case, such as 0 (Errc starts at 1), leaves the switch and gets
    // "unknown".
    switch (static_cast<Errc>(v)) {
      case Errc::droppedQos0: return "dropped QoS 0 message";
      case Errc::connectionLost: return "connection lost";
      case Errc::messageIdInUse: return "RC_MESSAGE_IDENTIFIER_IN_USE";
      case Errc::messageIdNotFound: return "RC_MESSAGE_IDENTIFIER_NOT_FOUND";
      case Errc::tooManyAwaitingRel: return "DROPPED_QOS2_MESSAGE_FOR_TOO_MANY_AWAITING_REL";
      case Errc::writeFault: return "write fault";
      case Errc::unencodable: return "packet cannot be encoded";
      case Errc::droppedQueueFull: return "dropped QoS 1/2 message";
      case Errc::tooManyLevels: return "too many topic levels";
      case Errc::invalidTopic: return "invalid topic name";
      case Errc::retainedMessages: return "too many retained messages";
      case Errc::retainedBytes: return "too many retained bytes";
      case Errc::expired: return "message expired";
      case Errc::tooLargeForClient: return "packet larger than the client's maximum packet size";
    }
    return "unknown";
  }
};
}  // namespace

const std::error_category& errorCategory() {
  // Categories compare by address, so two error codes are equal only if both refer to this single
  // object; it is built on first use, thread-safely.
  static const Category c;
  return c;
}

}  // namespace broker
