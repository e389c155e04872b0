// The broker's side of the authorisation gate and of the bridge. The broker's own rules come
// before any provider: without a provider everything is allowed, the administrator may
// subscribe to the broker's own topics ("$SYS/...", presence included), and a
// shared-subscription filter is reduced to its inner filter. Every other "$SYS" filter goes
// through the provider's subscribe rule like any filter: presence announcements name every
// user's client identifiers.
#include "broker/broker.h"
#include "broker/stats.h"
#include "broker/topics.h"
#include "logger/logger.h"

#include <optional>
#include <string_view>

namespace broker {

namespace {
const logger::Logger& log = logger::Get();

constexpr std::string_view sharePrefix = "$share/";
// The administrator, made at the first start.
constexpr std::string_view kAdministrator = "tarq";

bool sysFilter(std::string_view filter) { return filter == "$SYS" || filter.starts_with("$SYS/"); }
}  // namespace

bool Broker::CheckConnectAuth(const std::string& clientID, const std::string& username, const std::string& password) {
  if (!auth) return true;
  if (auth->CheckConnect(clientID, username, password)) return true;
  stats::authRefused(config->Plugins.Auth, "connect");
  return false;
}

bool Broker::CheckTopicAuth(const std::string& action, const std::string& clientID, const std::string& username,
                            const std::string& ip, const std::string& topic) {
  if (!auth) return true;
  bool allowed = false;
  if (action == "1" && topic.starts_with(sharePrefix)) {
    std::optional<SharedFilter> shared = ParseSharedFilter(topic);
    if (shared) {
      allowed = (username == kAdministrator && sysFilter(shared->filter)) ||
                auth->CheckACL(action, clientID, username, ip, std::string(shared->filter));
    }
  } else if (action == "1" && username == kAdministrator && sysFilter(topic)) {
    allowed = true;
  } else {
    allowed = auth->CheckACL(action, clientID, username, ip, topic);
  }
  if (!allowed) stats::authRefused(config->Plugins.Auth, action == "1" ? "subscribe" : "publish");
  return allowed;
}

bool Broker::PublishAllowed(const std::string& clientID, const std::string& username, const std::string& ip,
                            const std::string& topic) {
  // Before the gate, which allows the presence topics to everyone.
  if (!topic.empty() && topic[0] == '$') {
    log.Error("不允许发送\"$\"开头的主题", {{"TopicName", topic}, {"ClientID", clientID}});
    return false;
  }
  if (!CheckTopicAuth("2", clientID, username, ip, topic)) {
    log.Error("发布主题身份验证失败", {{"TopicName", topic}, {"ClientID", clientID}});
    return false;
  }
  return true;
}

std::pair<bool, util::Error> Broker::PublishBridge(const bridge::Element& e) {
  if (!bridgeMQ) return {false, {}};
  // A publish without a packet identifier (QoS 0 without the "->" prefix) is never stored.
  if (e.Action == bridge::Publish && e.MessageID == 0) return {false, {}};
  auto [ok, err] = bridgeMQ->Publish(e);
  if (err) log.Error("发送消息到消息队列错误", {logger::Err(err)});
  return {ok, err};
}

void Broker::PublishBridgeAsync(const bridge::Element& e, bridge::MQ::Done done) {
  if (!bridgeMQ || (e.Action == bridge::Publish && e.MessageID == 0)) {
    if (done) done(false, {});
    return;
  }
  bridgeMQ->PublishAsync(e, [done = std::move(done)](bool stored, util::Error err) {
    if (err) log.Error("发送消息到消息队列错误", {logger::Err(err)});
    if (done) done(stored, std::move(err));
  });
}

}  // namespace broker
