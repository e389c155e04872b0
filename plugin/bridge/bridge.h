// The broker's outlet for events: connections, disconnections, subscriptions and accepted
// publishes are offered to a bridge plugin as Elements.
#pragma once

#include "util/error.h"
#include "util/message_id.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <system_error>

namespace bridge {

using ActionType = std::string;
inline const ActionType Connect = "connect";
inline const ActionType Publish = "publish";
inline const ActionType Subscribe = "subscribe";
inline const ActionType Unsubscribe = "unsubscribe";
inline const ActionType Disconnect = "disconnect";

struct Element {
  std::string ClientID;
  std::uint16_t MessageID = 0;
  std::string Username;
  std::string Topic;
  std::string Payload;
  std::int64_t Timestamp = 0;
  ActionType Action;
};

// An event stamped with the current time (whole seconds since the Unix epoch). The topic and
// payload belong to publishes and (un)subscriptions, the message identifier to publishes.
Element NewElement(ActionType action, std::string clientID, std::string username, std::string topic = {},
                   std::string payload = {}, std::uint16_t messageID = 0);

class MQ {
 public:
  using Done = std::function<void(bool stored, util::Error err)>;

  virtual ~MQ() = default;
  // true when the plugin stored or forwarded the element.
  virtual std::pair<bool, util::Error> Publish(const Element& e) = 0;
  // Like Publish, but returns at once and calls done with the outcome once the plugin is
  // finished with e (for "local": after the row is committed), possibly on another thread.
  // Completions come in the order of the calls. A caller that acknowledges a PUBLISH only in
  // done acknowledges after the plugin's attempt (a stored message is kept by then, a failed
  // one is acknowledged all the same) without waiting itself, so the next packets of the same
  // client can join the same commit.
  virtual void PublishAsync(const Element& e, Done done) {
    auto [ok, err] = Publish(e);
    if (done) done(ok, std::move(err));
  }
  // For a clean stop: finishes with everything offered so far (for "local": commits what is
  // queued and calls back), then answers every later offer at once with Errc::closed.
  virtual void Close() {}
};

enum class Errc { closed = 1 };  // offered after Close
const std::error_category& errorCategory();
inline std::error_code make_error_code(Errc e) { return {static_cast<int>(e), errorCategory()}; }

// The identifier a message is stored under when it has none of its own (a QoS 0 message with
// the "->" prefix): an Element whose MessageID is 0 is never stored.
using util::ClockMessageID;
using util::StoredMessageID;

// The "local" plugin, which stores publishes on declared topics in the table "message".
std::shared_ptr<MQ> InitLocal();
// "local" gives InitLocal(); any other name none.
std::shared_ptr<MQ> NewBridgeMQ(const std::string& name);

}  // namespace bridge

template <>
struct std::is_error_code_enum<bridge::Errc> : std::true_type {};
