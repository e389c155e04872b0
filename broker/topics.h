// The topic store: the subscription tree and the retained-message tree, each behind its own
// reader-writer lock (smu, rmu; never held together).
//
// Topic names and filters are split into levels at "/" by getTopicLevel. A level may be empty
// ("/a" is "" then "a", "a/" is "a" then "", so "a/+" matches "a/" and "a/" is not "a"); the
// empty text is the root itself. "+" and "#" are wildcards only when they fill a whole level:
//
//   accepted filters: "#", "a/#", "+", "+/+", "a/+/c", "/", "a//b", "$SYS/#", ""
//   refused filters:  "a/#/b", "a/#b" (text after "#"), "a/b#" (text before "#"), "a/b+"
//
// A topic name is split by the same rule, so a name may hold a level "+" or "#", which is then
// compared as plain text. Wildcards also match names that begin with "$", unless the store is
// made with wildcardsMatchDollar false.
//
// Each subNode keeps its plain children in a hash map with heterogeneous lookup and the "+" and
// "#" children beside it, so a match walks string_view levels without allocating.
#pragma once

#include "broker/cluster_link.h"
#include "mqtt/packet.h"
#include "util/error.h"
#include "util/guarded.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace state {
class Store;
}

namespace broker {

class client;
class session;

// A shared-subscription filter "$share/<group>/<filter>": the group (one or more ASCII letters,
// digits, "_" or "-") and the inner filter (the rest, possibly empty, holding no line feed).
struct SharedFilter {
  std::string_view group;
  std::string_view filter;
};
// The parts of a text of that form; nothing otherwise. Scans the text once, without recursion,
// however long it is.
std::optional<SharedFilter> ParseSharedFilter(std::string_view text);

// One client's subscription to one filter. Shared between the client's subMap and one tree
// node; compared by identity. For "$share/<group>/<filter>" topic is the inner filter.
struct subscription {
  std::weak_ptr<broker::client> client;
  // Set for a clean-session-0 client: deliveries go through the session, which queues them
  // while the client is away.
  std::weak_ptr<broker::session> sess;
  std::string topic;
  std::uint8_t qos = 0;
  bool share = false;
  // MQTT 5 subscription options (kNoLocal, kRetainAsPublished) and Subscription Identifier (0:
  // none).
  std::uint8_t options = 0;
  std::uint32_t id = 0;
  std::string groupName;
};
inline constexpr std::uint8_t kNoLocal = 0x04;
inline constexpr std::uint8_t kRetainAsPublished = 0x08;

using SubscriptionList = std::vector<std::shared_ptr<subscription>>;
using QosList = std::vector<std::uint8_t>;

class TopicsProvider {
 public:
  virtual ~TopicsProvider() = default;
  virtual util::Error Close() = 0;
  // Appends the retained messages selected by a filter; the list is not emptied first.
  virtual util::Error GetRetained(std::string_view topic, std::vector<mqtt::PublishPacket>& pubPacks) = 0;
  // Empties subs and qoss, then fills them with the matching subscriptions and the QoS at which
  // each is served (the smaller of the packet's and the subscription's).
  virtual util::Error MatchSubscribers(const mqtt::PublishPacket* pubPacket, SubscriptionList& subs, QosList& qoss) = 0;
  // Stores the packet as its topic's retained message, or removes it when the payload is empty.
  virtual util::Error Retain(const mqtt::PublishPacket* pubPacket) = 0;
  // The granted QoS (always the requested one), or 128 with the reason.
  virtual std::pair<std::uint8_t, util::Error> Subscribe(const std::shared_ptr<subscription>& sub) = 0;
  virtual util::Error Unsubscribe(const std::shared_ptr<subscription>& sub) = 0;
  // Sizes for the status pages, read without the trees' locks.
  virtual std::size_t SubscriptionCount() const = 0;
  virtual std::size_t RetainedCount() const = 0;
  virtual std::size_t RetainedBytes() const = 0;  // of the retained messages' topics and payloads
};

// Bounds of the retained messages; 0: no bound. A message that would exceed one is not retained
// (Errc::retainedMessages, Errc::retainedBytes); replacing a retained message counts only the
// difference.
struct RetainedLimits {
  std::size_t messages = 0;
  std::size_t bytes = 0;
};

// The facade the broker holds; every operation forwards to the provider.
class TopicsManager {
 public:
  explicit TopicsManager(std::unique_ptr<TopicsProvider> p) : provider(std::move(p)) {}

  util::Error Close() { return provider->Close(); }
  util::Error GetRetained(std::string_view topic, std::vector<mqtt::PublishPacket>& pubPacks) {
    return provider->GetRetained(topic, pubPacks);
  }
  util::Error MatchSubscribers(const mqtt::PublishPacket* pubPacket, SubscriptionList& subs, QosList& qoss) {
    return provider->MatchSubscribers(pubPacket, subs, qoss);
  }
  util::Error MatchSubscribers(const mqtt::PublishPacket& pubPacket, SubscriptionList& subs, QosList& qoss) {
    return provider->MatchSubscribers(&pubPacket, subs, qoss);
  }
  // Also queues the change for the state file when one is open (see SetStore), except for the
  // broker's own statistics under "$SYS/" (PersistedRetained), which each start publishes anew.
  // A message beyond the bounds on retained messages is counted and logged here
  // (Errc::retainedMessages, Errc::retainedBytes): callers need not log it again.
  util::Error Retain(const mqtt::PublishPacket& pubPacket);
  // Retained changes from now on are written to store as well (none: kept in memory only).
  void SetStore(state::Store* store) { store_ = store; }
  // With a cluster link, the link is told of every subscription entered and removed.
  std::pair<std::uint8_t, util::Error> Subscribe(const std::shared_ptr<subscription>& sub) {
    auto r = provider->Subscribe(sub);
    return link && !r.second ? linkSubscribed(sub) : r;
  }
  util::Error Unsubscribe(const std::shared_ptr<subscription>& sub) {
    util::Error err = provider->Unsubscribe(sub);
    if (link && !err) link->Unsubscribed(sub->topic);
    return err;
  }
  std::size_t SubscriptionCount() const { return provider->SubscriptionCount(); }
  std::size_t RetainedCount() const { return provider->RetainedCount(); }
  std::size_t RetainedBytes() const { return provider->RetainedBytes(); }

  std::unique_ptr<TopicsProvider> provider;
  ClusterLink* link = nullptr;  // set by the broker, before any subscription

 private:
  std::pair<std::uint8_t, util::Error> linkSubscribed(const std::shared_ptr<subscription>& sub);
  util::Error retain(const mqtt::PublishPacket& pubPacket);
  state::Store* store_ = nullptr;
  // Makes the tree's change and the queued write of one message one step, so the file ends with
  // the same message per topic as the tree when two clients retain on one topic at once.
  std::mutex retainMu_;
};

// Whether a retained message on topic is written to the state file: not the "$SYS/" statistics,
// which are published again every sysInterval and would only churn the file.
bool PersistedRetained(std::string_view topic);

// maxLevels: the most levels a filter or a retained message's name may have; 0: no bound.
std::unique_ptr<TopicsManager> NewTopicsManager(std::size_t maxLevels = 0, RetainedLimits retained = {},
                                                bool wildcardsMatchDollar = true);

// Whether a message on this name can ever be delivered, and so be retained: a name that is
// empty or holds a wildcard is matched by no subscriber ([MQTT-4.7.3-1], [MQTT-3.3.2-2]).
bool DeliverableTopic(std::string_view name);

// ---- internals of the store, visible for the unit tests ----

struct TopicLevel {
  std::string_view level;
  std::string_view remain;
  util::Error err;
};
// The first level of a topic name or filter and what follows its "/".
TopicLevel getTopicLevel(std::string_view topic);

bool ValidQos(std::uint8_t qos);

// The number of levels a name or filter is split into: one more than its "/"; 0 for the empty
// text. Counts without splitting.
std::size_t TopicLevelCount(std::string_view topic);

// Deliberately not noexcept: libstdc++ then keeps each key's hash in its map node, so a lookup
// walking a bucket compares stored hashes instead of hashing every key it passes again.
struct stringHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};
template <class Node>
using levelMap = std::unordered_map<std::string, std::unique_ptr<Node>, stringHash, std::equal_to<>>;

// The members of one shared-subscription group at one node. Each message matched there goes to
// one member, chosen round-robin.
struct shareGroup {
  std::string name;
  SubscriptionList subs;
  QosList qoss;
  mutable std::atomic<std::uint32_t> next{0};
};

// The walks of both trees are loops over the levels, with an explicit stack where a match
// branches, and the trees are taken apart node by node: no walk recurses per level, so no depth
// of filter or name can exhaust a thread's stack.
struct subNode {
  subNode() = default;
  ~subNode();
  subNode(const subNode&) = delete;
  subNode& operator=(const subNode&) = delete;

  // Plain subscriptions ending at this node, in the order entered, with their QoS.
  SubscriptionList subs;
  QosList qoss;
  // Shared subscriptions ending at this node, by group (in order of the first member).
  std::vector<std::unique_ptr<shareGroup>> groups;
  levelMap<subNode> subNodes;     // plain levels
  std::unique_ptr<subNode> plus;  // "+"
  std::unique_ptr<subNode> hash;  // "#"

  bool empty() const { return subs.empty() && groups.empty() && subNodes.empty() && !plus && !hash; }
  subNode* child(std::string_view level) const;
  // added, when given, tells whether the record was appended (false: its QoS was replaced).
  util::Error upsertSub(std::string_view topic, std::uint8_t qos, const std::shared_ptr<subscription>& sub,
                        bool* added = nullptr);
  util::Error removeSub(std::string_view topic, const std::shared_ptr<subscription>& sub);
  // levels: the name's levels, n of them.
  void matchSub(const std::string_view* levels, std::size_t n, std::uint8_t qos, SubscriptionList& subs, QosList& qoss,
                bool wildcardsMatchDollar = true) const;
  void matchQos(std::uint8_t qos, SubscriptionList& subs, QosList& qoss) const;
};

struct retainNode {
  retainNode() = default;
  ~retainNode();
  retainNode(const retainNode&) = delete;
  retainNode& operator=(const retainNode&) = delete;

  // The retained message of the name that ends here; its body is shared with the deliveries.
  std::optional<mqtt::PublishPacket> msg;
  levelMap<retainNode> retainNodes;

  // added/removed: whether a message was newly stored or actually cleared.
  util::Error upsertRetained(std::string_view topic, const mqtt::PublishPacket& msg, bool& added);
  util::Error removeRetained(std::string_view topic, bool& removed);
  // The message retained under exactly this name, if any.
  const mqtt::PublishPacket* findRetained(std::string_view topic) const;
  util::Error matchRetained(std::string_view topic, std::vector<mqtt::PublishPacket>& msgs,
                            bool wildcardsMatchDollar = true) const;
  void getAllRetained(std::vector<mqtt::PublishPacket>& msgs) const;
};

class topics : public TopicsProvider {
 public:
  // maxLevels: the most levels a subscribed filter or a retained name may have (0: no bound).
  // Deeper ones are refused with Errc::tooManyLevels; names of any depth are matched. A retained
  // message on a name that is not DeliverableTopic is refused (Errc::invalidTopic), and one
  // beyond retained's bounds too.
  // wildcardsMatchDollar false: a filter beginning with "+" or "#" does not match names
  // beginning with "$" ([MQTT-4.7.2-1]).
  explicit topics(std::size_t maxLevels = 0, RetainedLimits retained = {}, bool wildcardsMatchDollar = true);
  util::Error Close() override;
  util::Error GetRetained(std::string_view topic, std::vector<mqtt::PublishPacket>& pubPacks) override;
  util::Error MatchSubscribers(const mqtt::PublishPacket* pubPacket, SubscriptionList& subs, QosList& qoss) override;
  util::Error Retain(const mqtt::PublishPacket* pubPacket) override;
  std::pair<std::uint8_t, util::Error> Subscribe(const std::shared_ptr<subscription>& sub) override;
  util::Error Unsubscribe(const std::shared_ptr<subscription>& sub) override;
  std::size_t SubscriptionCount() const override { return subCount.load(std::memory_order_relaxed); }
  std::size_t RetainedCount() const override { return retainedCount.load(std::memory_order_relaxed); }
  std::size_t RetainedBytes() const override { return retainedBytes.load(std::memory_order_relaxed); }

 private:
  // Each tree is reachable only through its lock: smu of the subscriptions, rmu of the retained
  // messages. A root is none once the store is closed.
  struct subTree {
    std::unique_ptr<subNode> root;
  };
  struct retainTree {
    std::unique_ptr<retainNode> root;
    std::size_t bytes = 0;  // topics and payloads of the retained messages
  };
  util::Guarded<subTree, std::shared_mutex> smu;
  util::Guarded<retainTree, std::shared_mutex> rmu;
  std::atomic<std::size_t> subCount{0};
  std::atomic<std::size_t> retainedCount{0};
  std::atomic<std::size_t> retainedBytes{0};  // a copy of retainTree::bytes for the status pages
  std::size_t maxLevels_ = 0;
  RetainedLimits retainedLimits_;
  bool wildcardsMatchDollar_ = true;
};

std::unique_ptr<topics> NewTopics(std::size_t maxLevels = 0, RetainedLimits retained = {},
                                  bool wildcardsMatchDollar = true);

}  // namespace broker
