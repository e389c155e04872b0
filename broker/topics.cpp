#include "broker/topics.h"

#include <algorithm>
#include <array>
#include <mutex>

namespace broker {

namespace {

const char* const kErrNoSubscriber = "订阅者不能为空";
const char* const kErrTopicNotFound = "未找到主题";
const char* const kErrSubNotFound = "未找到订阅的主题";
const char* const kErrHashLevel = "通配符“#”必须占据整个主题级别";
const char* const kErrPlusLevel = "通配符“+”必须占据整个主题级别";
const char* const kErrWildcardLevel = "通配符“#”和“+”必须占据整个主题级别";
const char* const kErrClosed = "主题存储已关闭";

util::Error invalidQos(unsigned qos) { return util::Error("无效的 QoS " + std::to_string(qos)); }

// The levels of a topic name, split once before a match. Names rarely have more than a handful
// of levels, so the common case stays on the stack.
class levelList {
 public:
  util::Error split(std::string_view topic) {
    while (!topic.empty()) {
      TopicLevel r = getTopicLevel(topic);
      if (r.err) return r.err;
      push(r.level);
      topic = r.remain;
    }
    return {};
  }
  const std::string_view* data() const { return heap_.empty() ? inline_.data() : heap_.data(); }
  std::size_t size() const { return n_; }

 private:
  void push(std::string_view level) {
    if (n_ < inline_.size()) {
      inline_[n_++] = level;
      return;
    }
    if (heap_.empty()) heap_.assign(inline_.begin(), inline_.end());
    heap_.push_back(level);
    ++n_;
  }
  std::array<std::string_view, 16> inline_{};
  std::vector<std::string_view> heap_;
  std::size_t n_ = 0;
};

}  // namespace

TopicLevel getTopicLevel(std::string_view topic) {
  enum { plain, wildHash, wildPlus } state = plain;
  for (std::size_t i = 0; i < topic.size(); ++i) {
    switch (topic[i]) {
      case '#':
        if (i != 0) return {{}, {}, util::Error(kErrHashLevel)};
        state = wildHash;
        break;
      case '+':
        if (i != 0) return {{}, {}, util::Error(kErrPlusLevel)};
        state = wildPlus;
        break;
      case '/':
        if (state == wildHash) return {{}, {}, util::Error(kErrWildcardLevel)};
        return {topic.substr(0, i), topic.substr(i + 1), {}};
      default:
        if (state != plain) return {{}, {}, util::Error(kErrWildcardLevel)};
        break;
    }
  }
  return {topic, {}, {}};
}

bool ValidQos(std::uint8_t qos) { return qos <= 2; }

std::optional<SharedFilter> ParseSharedFilter(std::string_view text) {
  constexpr std::string_view prefix = "$share/";
  if (!text.starts_with(prefix)) return std::nullopt;
  text.remove_prefix(prefix.size());
  auto groupChar = [](char ch) {
    return (ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || ch == '_' || ch == '-';
  };
  std::size_t n = 0;
  while (n < text.size() && groupChar(text[n])) ++n;
  if (n == 0 || n == text.size() || text[n] != '/') return std::nullopt;
  std::string_view inner = text.substr(n + 1);
  if (inner.find('\n') != std::string_view::npos) return std::nullopt;
  return SharedFilter{text.substr(0, n), inner};
}

// ---- subscription tree ----

subNode* subNode::child(std::string_view level) const {
  if (level == "+") return plus.get();
  if (level == "#") return hash.get();
  auto it = subNodes.find(level);
  return it == subNodes.end() ? nullptr : it->second.get();
}

namespace {

subNode* childOrNew(subNode* n, std::string_view level) {
  if (level == "+") {
    if (!n->plus) n->plus = std::make_unique<subNode>();
    return n->plus.get();
  }
  if (level == "#") {
    if (!n->hash) n->hash = std::make_unique<subNode>();
    return n->hash.get();
  }
  auto it = n->subNodes.find(level);
  if (it == n->subNodes.end()) it = n->subNodes.emplace(std::string(level), std::make_unique<subNode>()).first;
  return it->second.get();
}

void dropChild(subNode* n, std::string_view level) {
  if (level == "+") {
    n->plus.reset();
  } else if (level == "#") {
    n->hash.reset();
  } else if (auto it = n->subNodes.find(level); it != n->subNodes.end()) {
    n->subNodes.erase(it);
  }
}

// Enters sub with qos into the parallel lists, or updates the QoS of the record already there.
// Returns true when the record was appended.
bool upsertInto(SubscriptionList& subs, QosList& qoss, const std::shared_ptr<subscription>& sub, std::uint8_t qos) {
  for (std::size_t i = 0; i < subs.size(); ++i) {
    if (subs[i] == sub) {
      qoss[i] = qos;
      return false;
    }
  }
  subs.push_back(sub);
  qoss.push_back(qos);
  return true;
}

bool removeFrom(SubscriptionList& subs, QosList& qoss, const std::shared_ptr<subscription>& sub) {
  for (std::size_t i = 0; i < subs.size(); ++i) {
    if (subs[i] == sub) {
      subs.erase(subs.begin() + static_cast<std::ptrdiff_t>(i));
      qoss.erase(qoss.begin() + static_cast<std::ptrdiff_t>(i));
      return true;
    }
  }
  return false;
}

}  // namespace

util::Error subNode::upsertSub(std::string_view topic, std::uint8_t qos, const std::shared_ptr<subscription>& sub,
                               bool* added) {
  bool dummy = false;
  bool& appended = added ? *added : dummy;
  appended = false;
  subNode* n = this;
  while (!topic.empty()) {
    TopicLevel r = getTopicLevel(topic);
    if (r.err) return r.err;
    n = childOrNew(n, r.level);
    topic = r.remain;
  }
  if (!sub->share) {
    appended = upsertInto(n->subs, n->qoss, sub, qos);
    return {};
  }
  for (auto& g : n->groups) {
    if (g->name == sub->groupName) {
      appended = upsertInto(g->subs, g->qoss, sub, qos);
      return {};
    }
  }
  appended = true;
  auto g = std::make_unique<shareGroup>();
  g->name = sub->groupName;
  g->subs.push_back(sub);
  g->qoss.push_back(qos);
  n->groups.push_back(std::move(g));
  return {};
}

util::Error subNode::removeSub(std::string_view topic, const std::shared_ptr<subscription>& sub) {
  if (!topic.empty()) {
    TopicLevel r = getTopicLevel(topic);
    if (r.err) return r.err;
    subNode* c = child(r.level);
    if (!c) return util::Error(kErrTopicNotFound);
    if (auto err = c->removeSub(r.remain, sub)) return err;
    if (c->empty()) dropChild(this, r.level);
    return {};
  }
  if (!sub->share) {
    if (!removeFrom(subs, qoss, sub)) return util::Error(kErrSubNotFound);
    return {};
  }
  for (auto it = groups.begin(); it != groups.end(); ++it) {
    if ((*it)->name != sub->groupName) continue;
    if (!removeFrom((*it)->subs, (*it)->qoss, sub)) break;
    if ((*it)->subs.empty()) groups.erase(it);
    return {};
  }
  return util::Error(kErrSubNotFound);
}

void subNode::matchQos(std::uint8_t qos, SubscriptionList& out, QosList& outQoss) const {
  for (std::size_t i = 0; i < subs.size(); ++i) {
    out.push_back(subs[i]);
    outQoss.push_back(std::min(qos, qoss[i]));
  }
  // One member per group and message, round-robin; members whose client is already gone are
  // passed over.
  for (const auto& g : groups) {
    const std::size_t size = g->subs.size();
    const std::uint32_t start = g->next.fetch_add(1, std::memory_order_relaxed);
    for (std::size_t k = 0; k < size; ++k) {
      const std::size_t i = (start + k) % size;
      if (g->subs[i]->client.expired()) continue;
      out.push_back(g->subs[i]);
      outQoss.push_back(std::min(qos, g->qoss[i]));
      break;
    }
  }
}

void subNode::matchSub(const std::string_view* levels, std::size_t n, std::uint8_t qos, SubscriptionList& out,
                       QosList& outQoss) const {
  if (n == 0) {
    matchQos(qos, out, outQoss);
    if (hash) hash->matchQos(qos, out, outQoss);
    return;
  }
  if (hash) hash->matchQos(qos, out, outQoss);
  if (plus) plus->matchSub(levels + 1, n - 1, qos, out, outQoss);
  if (!subNodes.empty()) {
    auto it = subNodes.find(levels[0]);
    if (it != subNodes.end()) it->second->matchSub(levels + 1, n - 1, qos, out, outQoss);
  }
}

// ---- retained tree ----

util::Error retainNode::upsertRetained(std::string_view topic, const mqtt::PublishPacket& m, bool& added) {
  retainNode* n = this;
  while (!topic.empty()) {
    TopicLevel r = getTopicLevel(topic);
    if (r.err) return r.err;
    auto it = n->retainNodes.find(r.level);
    if (it == n->retainNodes.end()) {
      it = n->retainNodes.emplace(std::string(r.level), std::make_unique<retainNode>()).first;
    }
    n = it->second.get();
    topic = r.remain;
  }
  added = !n->msg.has_value();
  n->msg = m;
  return {};
}

util::Error retainNode::removeRetained(std::string_view topic, bool& removed) {
  if (topic.empty()) {
    removed = msg.has_value();
    msg.reset();
    return {};
  }
  TopicLevel r = getTopicLevel(topic);
  if (r.err) return r.err;
  auto it = retainNodes.find(r.level);
  if (it == retainNodes.end()) return util::Error(kErrTopicNotFound);
  if (auto err = it->second->removeRetained(r.remain, removed)) return err;
  if (!it->second->msg && it->second->retainNodes.empty()) retainNodes.erase(it);
  return {};
}

util::Error retainNode::matchRetained(std::string_view topic, std::vector<mqtt::PublishPacket>& msgs) const {
  if (topic.empty()) {
    if (msg) msgs.push_back(*msg);
    return {};
  }
  TopicLevel r = getTopicLevel(topic);
  if (r.err) return r.err;
  if (r.level == "#") {
    getAllRetained(msgs);
    return {};
  }
  if (r.level == "+") {
    for (const auto& [_, c] : retainNodes) {
      if (auto err = c->matchRetained(r.remain, msgs)) return err;
    }
    return {};
  }
  auto it = retainNodes.find(r.level);
  if (it != retainNodes.end()) return it->second->matchRetained(r.remain, msgs);
  return {};
}

void retainNode::getAllRetained(std::vector<mqtt::PublishPacket>& msgs) const {
  if (msg) msgs.push_back(*msg);
  for (const auto& [_, c] : retainNodes) c->getAllRetained(msgs);
}

// ---- the store ----

topics::topics() : subRoot(std::make_unique<subNode>()), retainRoot(std::make_unique<retainNode>()) {}

util::Error topics::Close() {
  {
    std::unique_lock lock(smu);
    subRoot.reset();
  }
  std::unique_lock lock(rmu);
  retainRoot.reset();
  return {};
}

std::pair<std::uint8_t, util::Error> topics::Subscribe(const std::shared_ptr<subscription>& sub) {
  if (!sub) return {0x80, util::Error(kErrNoSubscriber)};
  if (!ValidQos(sub->qos)) return {0x80, invalidQos(sub->qos)};
  util::Error err;
  {
    std::unique_lock lock(smu);
    if (!subRoot) return {0x80, util::Error(kErrClosed)};
    bool added = false;
    err = subRoot->upsertSub(sub->topic, sub->qos, sub, &added);
    if (added) subCount.fetch_add(1, std::memory_order_relaxed);
  }
  if (err) return {0x80, err};
  return {sub->qos, {}};
}

util::Error topics::Unsubscribe(const std::shared_ptr<subscription>& sub) {
  if (!sub) return util::Error(kErrNoSubscriber);
  std::unique_lock lock(smu);
  if (!subRoot) return util::Error(kErrClosed);
  util::Error err = subRoot->removeSub(sub->topic, sub);
  if (!err) subCount.fetch_sub(1, std::memory_order_relaxed);
  return err;
}

util::Error topics::MatchSubscribers(const mqtt::PublishPacket* pubPacket, SubscriptionList& subs, QosList& qoss) {
  if (!pubPacket) return util::Error(kErrNoSubscriber);
  const std::uint8_t qos = pubPacket->FixedHeader.Qos;
  if (!ValidQos(qos)) return invalidQos(qos);
  // The whole name is checked before the walk, so a name that breaks the level rules reaches
  // nobody, whatever the shape of the tree.
  levelList levels;
  util::Error err = levels.split(pubPacket->TopicName());
  subs.clear();
  qoss.clear();
  if (err) return err;
  std::shared_lock lock(smu);
  if (!subRoot) return util::Error(kErrClosed);
  subRoot->matchSub(levels.data(), levels.size(), qos, subs, qoss);
  return {};
}

util::Error topics::Retain(const mqtt::PublishPacket* pubPacket) {
  if (!pubPacket) return util::Error(kErrNoSubscriber);
  std::unique_lock lock(rmu);
  if (!retainRoot) return util::Error(kErrClosed);
  bool changed = false;
  if (!pubPacket->Payload().empty()) {
    util::Error err = retainRoot->upsertRetained(pubPacket->TopicName(), *pubPacket, changed);
    if (!err && changed) retainedCount.fetch_add(1, std::memory_order_relaxed);
    return err;
  }
  util::Error err = retainRoot->removeRetained(pubPacket->TopicName(), changed);
  if (!err && changed) retainedCount.fetch_sub(1, std::memory_order_relaxed);
  return err;
}

util::Error topics::GetRetained(std::string_view topic, std::vector<mqtt::PublishPacket>& pubPacks) {
  std::shared_lock lock(rmu);
  if (!retainRoot) return util::Error(kErrClosed);
  return retainRoot->matchRetained(topic, pubPacks);
}

std::unique_ptr<topics> NewTopics() { return std::make_unique<topics>(); }

std::unique_ptr<TopicsManager> NewTopicsManager() { return std::make_unique<TopicsManager>(NewTopics()); }

}  // namespace broker
