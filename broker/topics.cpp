/*
 * Keeps two trees keyed by topic level: one of subscriptions, where "+" and "#" have child slots
 * of their own, and one of retained messages. Names and filters are split into levels before a
 * walk, so a misplaced wildcard is refused before a tree changes, and the walks use explicit
 * stacks or loops, so a deep topic does not use up the call stack. Each tree has its own lock,
 * taken exclusively for changes and shared for matching; a null root means closed. TopicsManager
 * stands in front and mirrors retained changes into store_ when there is one.
 */
#include "broker/topics.h"

#include "broker/session.h"
#include "state/store.h"
#include "broker/counters.h"
#include "broker/errors.h"
#include "logger/logger.h"

#include <algorithm>
#include <array>
#include <mutex>

namespace broker {

namespace {

const logger::Logger& log = logger::Get();

const char* const kErrNoSubscriber = "订阅者不能为空";
const char* const kErrTopicNotFound = "未找到主题";
const char* const kErrSubNotFound = "未找到订阅的主题";
const char* const kErrHashLevel = "通配符“#”必须占据整个主题级别";
const char* const kErrPlusLevel = "通配符“+”必须占据整个主题级别";
const char* const kErrWildcardLevel = "通配符“#”和“+”必须占据整个主题级别";
const char* const kErrClosed = "主题存储已关闭";

util::Error invalidQos(unsigned qos) { return util::Error("无效的 QoS " + std::to_string(qos)); }

// Carries an Errc code, unlike the plain text errors, because subscribeOne tests for it to count
// the refusal and to answer with QuotaExceeded.
util::Error tooManyLevels(std::size_t levels, std::size_t max) {
  return util::Error(Errc::tooManyLevels,
                     "主题层级过多: " + std::to_string(levels) + " 级, 上限 " + std::to_string(max) + " 级");
}

// A stack or list that keeps its first N elements inline: the walks of names of a usual depth
// allocate nothing.
template <class T, std::size_t N>
class smallVector {
 public:
  // With N = 16 the 17th push copies the sixteen inline elements to the heap and appends there, so
  // the elements stay contiguous for data(). Once pops have emptied the heap, pushes go inline
  // again.
  void push_back(const T& v) {
    if (heap_.empty() && n_ < N) {
      inline_[n_++] = v;
      return;
    }
    if (heap_.empty()) heap_.assign(inline_.begin(), inline_.begin() + static_cast<std::ptrdiff_t>(n_));
    heap_.push_back(v);
    ++n_;
  }
  // The list must not be empty: n_ is unsigned and would wrap around.
  T pop_back() {
    --n_;
    if (heap_.empty()) return inline_[n_];
    T v = heap_.back();
    heap_.pop_back();
    return v;
  }
  bool empty() const { return n_ == 0; }
  std::size_t size() const { return n_; }
  const T* data() const { return heap_.empty() ? inline_.data() : heap_.data(); }

 private:
  std::array<T, N> inline_{};
  std::vector<T> heap_;
  std::size_t n_ = 0;
};

// The levels of a topic name or filter, split once before a walk.
class levelList {
 public:
  // "a/b" gives "a" and "b", "a/" gives "a" and "", "/" gives two empty levels, and an empty topic
  // gives none. The levels are views into the caller's text, which must outlive the list. After an
  // error the list may hold the levels read so far and must not be used.
  util::Error split(std::string_view topic) {
    while (!topic.empty()) {
      TopicLevel r = getTopicLevel(topic);
      if (r.err) return r.err;
      levels_.push_back(r.level);
      // A "/" at the very end is followed by one more level, an empty one.
      if (r.remain.empty() && r.level.size() < topic.size()) levels_.push_back(std::string_view());
      topic = r.remain;
    }
    return {};
  }
  const std::string_view* data() const { return levels_.data(); }
  std::size_t size() const { return levels_.size(); }
  std::string_view operator[](std::size_t i) const { return levels_.data()[i]; }

 private:
  smallVector<std::string_view, 16> levels_;
};

}  // namespace

// Cuts off the first level: "a/b/c" gives "a" and the remainder "b/c". A wildcard must stand alone
// in its level, so "a+" and "+a" are refused, and "#" followed by "/" is refused too, which makes
// "#" possible only as the last level. The remainder is empty for both "a" and "a/"; split tells
// them apart by comparing sizes.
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

// Agrees with the number of levels split produces: "a/b/" counts 3, the last one empty. It needs
// no split, so the bound can be tested first.
std::size_t TopicLevelCount(std::string_view topic) {
  if (topic.empty()) return 0;
  return static_cast<std::size_t>(std::count(topic.begin(), topic.end(), '/')) + 1;
}

// "$share/g1/a/b" gives the group "g1" and the filter "a/b". "$share/g1" without a second "/"
// gives nothing, while "$share/g1/" gives an empty filter, which subscribeOne tests for
// separately.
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

subNode::~subNode() {
  // The children are taken apart here one node at a time; each of them then finds no children
  // of its own, instead of destroying its subtree recursively.
  std::vector<std::unique_ptr<subNode>> pending;
  auto adopt = [&pending](subNode& n) {
    for (auto& [_, c] : n.subNodes) pending.push_back(std::move(c));
    n.subNodes.clear();
    if (n.plus) pending.push_back(std::move(n.plus));
    if (n.hash) pending.push_back(std::move(n.hash));
  };
  adopt(*this);
  while (!pending.empty()) {
    std::unique_ptr<subNode> c = std::move(pending.back());
    pending.pop_back();
    adopt(*c);
  }
}

// Wildcards never enter subNodes, so looking up a level of a published name there finds literal
// levels only.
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

// Takes the whole subtree with it, so removeSub calls it only for a node it has found empty.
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
  // Records are compared by identity, not by content: two records with the same filter are two
  // entries.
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

// Erases the same index from both lists, since qoss[i] belongs to subs[i].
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
  // added may be null. It is cleared before the split, so a refused filter reports false and is
  // not counted by Subscribe.
  bool& appended = added ? *added : dummy;
  appended = false;
  // The whole filter is checked first, so a refused filter leaves no empty nodes behind.
  levelList levels;
  if (auto err = levels.split(topic)) return err;
  subNode* n = this;
  for (std::size_t i = 0; i < levels.size(); ++i) n = childOrNew(n, levels[i]);
  if (!sub->share) {
    appended = upsertInto(n->subs, n->qoss, sub, qos);
    return {};
  }
  // Groups hang on the node of their filter, so the same group name under two filters makes two
  // independent groups, each with its own round-robin position.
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

// Finds the node by the filter text and the record by identity. A missing path and a missing
// record give different errors, and in both cases the tree is left as it was.
util::Error subNode::removeSub(std::string_view topic, const std::shared_ptr<subscription>& sub) {
  // Down to the node of the filter, keeping the path for the pruning on the way back up.
  levelList levels;
  if (auto err = levels.split(topic)) return err;
  smallVector<subNode*, 16> path;  // path[i] is the parent of the node of levels[i]
  subNode* n = this;
  for (std::size_t i = 0; i < levels.size(); ++i) {
    subNode* c = n->child(levels[i]);
    if (!c) return util::Error(kErrTopicNotFound);
    path.push_back(n);
    n = c;
  }
  bool removed = false;
  if (!sub->share) {
    removed = removeFrom(n->subs, n->qoss, sub);
  } else {
    for (auto it = n->groups.begin(); it != n->groups.end(); ++it) {
      if ((*it)->name != sub->groupName) continue;
      removed = removeFrom((*it)->subs, (*it)->qoss, sub);
      // An emptied group goes at once, otherwise it would keep its node from being pruned below.
      // The erase invalidates the iterator, so the loop must end here.
      if (removed && (*it)->subs.empty()) n->groups.erase(it);
      break;
    }
  }
  if (!removed) return util::Error(kErrSubNotFound);
  // Nodes left without subscriptions and children go, bottom-up.
  for (std::size_t i = levels.size(); i-- > 0;) {
    // Stops at the first node still in use, since its ancestors then have a child. With "a/b/c"
    // removed while "a/x" remains, "c" and "b" go and "a" stays. The root is no one's child here
    // and is never dropped.
    subNode* parent = path.data()[i];
    if (!parent->child(levels[i])->empty()) break;
    dropChild(parent, levels[i]);
  }
  return {};
}

// Appends this node's matches, each at the lower of the published and the granted QoS: published
// at 1 and granted 2 gives 1.
void subNode::matchQos(std::uint8_t qos, SubscriptionList& out, QosList& outQoss) const {
  for (std::size_t i = 0; i < subs.size(); ++i) {
    out.push_back(subs[i]);
    outQoss.push_back(std::min(qos, qoss[i]));
  }
  // One member per group and message, round-robin; members whose client is already gone, and
  // members of sessions whose client is away, are passed over. When every member left is such a
  // session, the first of them queues the message.
  for (const auto& g : groups) {
    const std::size_t size = g->subs.size();
    // Atomic because several publishers may match at the same time under the shared lock. Relaxed
    // order is enough, as the counter only spreads the load and guards no other data.
    const std::uint32_t start = g->next.fetch_add(1, std::memory_order_relaxed);
    std::size_t chosen = size, away = size;
    // With three members and start 4 the order tried is 1, 2, 0. An online session ends the
    // search, and so does a member without a live session whose client still exists; the first
    // offline session is only remembered in away.
    for (std::size_t k = 0; k < size && chosen == size; ++k) {
      const std::size_t i = (start + k) % size;
      const auto& sub = *g->subs[i];
      if (auto s = sub.sess.lock()) {
        if (s->online.load(std::memory_order_acquire)) chosen = i;
        else if (away == size) away = i;
      } else if (!sub.client.expired()) {
        chosen = i;
      }
    }
    if (chosen == size) chosen = away;
    // Reached when the group has no member with a live session or client; the message then skips
    // this group.
    if (chosen == size) continue;
    out.push_back(g->subs[chosen]);
    outQoss.push_back(std::min(qos, g->qoss[chosen]));
  }
}

// Appends to out and outQoss without removing duplicates, so a client with overlapping filters is
// listed once per matching record. A filter "sport/#" also matches the name "sport" itself, which
// is why the "#" child is served at the end of the name as well.
void subNode::matchSub(const std::string_view* levels, std::size_t n, std::uint8_t qos, SubscriptionList& out,
                       QosList& outQoss, bool wildcardsMatchDollar) const {
  // Depth first with a stack of (node, levels matched so far). At the end of the name a node
  // serves its own subscriptions and those of its "#" child; before it, the "#" child matches
  // the rest of the name, then the "+" subtree is visited, then the plain one.
  struct frame {
    const subNode* node;
    std::size_t depth;
  };
  smallVector<frame, 32> stack;
  stack.push_back({this, 0});
  while (!stack.empty()) {
    const frame f = stack.pop_back();
    const subNode* node = f.node;
    // [MQTT-4.7.2-1]: a filter that begins with a wildcard does not match a name beginning
    // with "$" (unless the setting says it does).
    const bool wild = f.depth != 0 || wildcardsMatchDollar || n == 0 || !levels[0].starts_with('$');
    if (f.depth == n) {
      node->matchQos(qos, out, outQoss);
      if (node->hash) node->hash->matchQos(qos, out, outQoss);
      continue;
    }
    if (node->hash && wild) node->hash->matchQos(qos, out, outQoss);
    if (!node->subNodes.empty()) {
      auto it = node->subNodes.find(levels[f.depth]);
      if (it != node->subNodes.end()) stack.push_back({it->second.get(), f.depth + 1});
    }
    // Pushed last and so popped first, which gives the order described above.
    if (node->plus && wild) stack.push_back({node->plus.get(), f.depth + 1});
  }
}

// ---- retained tree ----

retainNode::~retainNode() {
  // Flattened in the same way as ~subNode, so that a deep tree is not destroyed recursively.
  std::vector<std::unique_ptr<retainNode>> pending;
  auto adopt = [&pending](retainNode& n) {
    for (auto& [_, c] : n.retainNodes) pending.push_back(std::move(c));
    n.retainNodes.clear();
  };
  adopt(*this);
  while (!pending.empty()) {
    std::unique_ptr<retainNode> c = std::move(pending.back());
    pending.pop_back();
    adopt(*c);
  }
}

// Creates the missing nodes and stores a copy of m, replacing a message already there. added is
// set only on success and tells a new topic from a replaced one, which the caller's count depends
// on.
util::Error retainNode::upsertRetained(std::string_view topic, const mqtt::PublishPacket& m, bool& added) {
  levelList levels;
  if (auto err = levels.split(topic)) return err;
  retainNode* n = this;
  for (std::size_t i = 0; i < levels.size(); ++i) {
    auto it = n->retainNodes.find(levels[i]);
    if (it == n->retainNodes.end()) {
      it = n->retainNodes.emplace(std::string(levels[i]), std::make_unique<retainNode>()).first;
    }
    n = it->second.get();
  }
  added = !n->msg.has_value();
  n->msg = m;
  return {};
}

// A missing path is an error, but a node that exists only as a parent of longer topics is not: the
// call then succeeds with removed set to false, and the caller leaves its totals alone.
util::Error retainNode::removeRetained(std::string_view topic, bool& removed) {
  levelList levels;
  if (auto err = levels.split(topic)) return err;
  smallVector<retainNode*, 16> path;  // path[i] is the parent of the node of levels[i]
  retainNode* n = this;
  for (std::size_t i = 0; i < levels.size(); ++i) {
    auto it = n->retainNodes.find(levels[i]);
    if (it == n->retainNodes.end()) return util::Error(kErrTopicNotFound);
    path.push_back(n);
    n = it->second.get();
  }
  removed = n->msg.has_value();
  n->msg.reset();
  for (std::size_t i = levels.size(); i-- > 0;) {
    retainNode* parent = path.data()[i];
    auto it = parent->retainNodes.find(levels[i]);
    // A node with a message or children must stay, and so must everything above it.
    if (it->second->msg || !it->second->retainNodes.empty()) break;
    parent->retainNodes.erase(it);
  }
  return {};
}

// The pointer leads into the tree: it holds only while the caller keeps the lock and has not
// replaced or removed that message. A malformed name gives null, just like an absent one.
const mqtt::PublishPacket* retainNode::findRetained(std::string_view topic) const {
  levelList levels;
  if (levels.split(topic)) return nullptr;
  const retainNode* n = this;
  for (std::size_t i = 0; i < levels.size(); ++i) {
    auto it = n->retainNodes.find(levels[i]);
    if (it == n->retainNodes.end()) return nullptr;
    n = it->second.get();
  }
  return n->msg ? &*n->msg : nullptr;
}

// The reverse of matchSub: here the wildcards are in the text walked along and the tree holds
// plain names. Messages are appended as copies, so they outlive the lock.
util::Error retainNode::matchRetained(std::string_view topic, std::vector<mqtt::PublishPacket>& msgs,
                                      bool wildcardsMatchDollar) const {
  levelList levels;
  if (auto err = levels.split(topic)) return err;
  struct frame {
    const retainNode* node;
    std::size_t depth;
  };
  smallVector<frame, 32> stack;
  stack.push_back({this, 0});
  while (!stack.empty()) {
    const frame f = stack.pop_back();
    if (f.depth == levels.size()) {
      if (f.node->msg) msgs.push_back(*f.node->msg);
      continue;
    }
    const std::string_view level = levels[f.depth];
    // [MQTT-4.7.2-1], as in subNode::matchSub.
    auto skipped = [&](std::string_view name) {
      return f.depth == 0 && !wildcardsMatchDollar && name.starts_with('$');
    };
    if (level == "#") {
      // The rest of the filter is not looked at.
      if (f.depth != 0 || wildcardsMatchDollar) {
        // The collection starts at this node, so "a/#" also yields the message kept on "a" itself.
        f.node->getAllRetained(msgs);
      } else {
        // At the root the children are visited one by one, so that a filter "#" leaves out names
        // such as "$SYS/broker/uptime".
        if (f.node->msg) msgs.push_back(*f.node->msg);
        for (const auto& [name, c] : f.node->retainNodes)
          if (!skipped(name)) c->getAllRetained(msgs);
      }
    } else if (level == "+") {
      // "+" stands for exactly one level: "a/+" yields "a/b", but neither "a" nor "a/b/c".
      for (const auto& [name, c] : f.node->retainNodes)
        if (!skipped(name)) stack.push_back({c.get(), f.depth + 1});
    } else if (auto it = f.node->retainNodes.find(level); it != f.node->retainNodes.end()) {
      stack.push_back({it->second.get(), f.depth + 1});
    }
  }
  return {};
}

// Makes no "$" check of its own; matchRetained has done it wherever it applies.
void retainNode::getAllRetained(std::vector<mqtt::PublishPacket>& msgs) const {
  smallVector<const retainNode*, 32> stack;
  stack.push_back(this);
  while (!stack.empty()) {
    const retainNode* n = stack.pop_back();
    if (n->msg) msgs.push_back(*n->msg);
    for (const auto& [_, c] : n->retainNodes) stack.push_back(c.get());
  }
}

// ---- the store ----

topics::topics(std::size_t maxLevels, RetainedLimits retained, bool wildcardsMatchDollar)
    : smu(subTree{std::make_unique<subNode>()}),
      rmu(retainTree{std::make_unique<retainNode>(), 0}),
      maxLevels_(maxLevels),
      retainedLimits_(retained),
      wildcardsMatchDollar_(wildcardsMatchDollar) {}

// The moves leave null roots behind, which the other methods take as closed and answer with
// kErrClosed. A second Close finds nothing left to take.
util::Error topics::Close() {
  // Taken apart outside the locks.
  std::unique_ptr<subNode> subs = std::move(smu.lock()->root);
  std::unique_ptr<retainNode> retained = std::move(rmu.lock()->root);
  return {};
}

// On success the QoS granted is the one requested. On failure it is 0x80, the failure code of a
// SUBACK, together with the error.
std::pair<std::uint8_t, util::Error> topics::Subscribe(const std::shared_ptr<subscription>& sub) {
  if (!sub) return {0x80, util::Error(kErrNoSubscriber)};
  if (!ValidQos(sub->qos)) return {0x80, invalidQos(sub->qos)};
  // A maxLevels_ of 0 means no bound. The test comes before the lock, so an overlong filter costs
  // the other users of the tree nothing.
  if (maxLevels_ > 0) {
    if (std::size_t n = TopicLevelCount(sub->topic); n > maxLevels_) return {0x80, tooManyLevels(n, maxLevels_)};
  }
  util::Error err;
  {
    auto tree = smu.lock();
    if (!tree->root) return {0x80, util::Error(kErrClosed)};
    bool added = false;
    err = tree->root->upsertSub(sub->topic, sub->qos, sub, &added);
    // Counts only appended records. Entering the same record again just updates its QoS, and
    // Unsubscribe will take it off only once.
    if (added) subCount.fetch_add(1, std::memory_order_relaxed);
  }
  if (err) return {0x80, err};
  return {sub->qos, {}};
}

// Needs the very record given to Subscribe, with its topic, share flag and group unchanged, since
// these lead back to the entry. The count falls only when the record was really there.
util::Error topics::Unsubscribe(const std::shared_ptr<subscription>& sub) {
  if (!sub) return util::Error(kErrNoSubscriber);
  auto tree = smu.lock();
  if (!tree->root) return util::Error(kErrClosed);
  util::Error err = tree->root->removeSub(sub->topic, sub);
  if (!err) subCount.fetch_sub(1, std::memory_order_relaxed);
  return err;
}

// Fills two lists that belong together by index. They are cleared once the packet and its QoS have
// passed, so after those first two errors they still hold what the caller had in them.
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
  // Shared, so that publishers can match side by side; the levels were split before it to keep the
  // locked part short.
  auto tree = smu.lockShared();
  if (!tree->root) return util::Error(kErrClosed);
  tree->root->matchSub(levels.data(), levels.size(), qos, subs, qoss, wildcardsMatchDollar_);
  return {};
}

// SysTree publishes the "$SYS/" values afresh while it runs, so they are kept in the tree only and
// do not reach the store.
bool PersistedRetained(std::string_view topic) { return !topic.starts_with("$SYS/"); }

bool DeliverableTopic(std::string_view name) {
  return !name.empty() && name.find_first_of("+#") == std::string_view::npos;
}

namespace {
std::size_t retainedSize(const mqtt::PublishPacket& p) { return p.TopicName().size() + p.Payload().size(); }
}  // namespace

// Adds the counter and the log line for the two limit refusals only. Other errors go back
// unlogged, and the caller has to report them.
util::Error TopicsManager::Retain(const mqtt::PublishPacket& pubPacket) {
  util::Error err = retain(pubPacket);
  if (err.is(Errc::retainedMessages) || err.is(Errc::retainedBytes)) {
    counters::retainedRefused(err.is(Errc::retainedBytes)).Add();
    log.Warn("保留消息超过上限，不予保留",
             {logger::Err(err), {"TopicName", std::string(pubPacket.TopicName()).substr(0, 256)}});
  }
  return err;
}

util::Error TopicsManager::retain(const mqtt::PublishPacket& pubPacket) {
  if (!store_ || !PersistedRetained(pubPacket.TopicName())) return provider->Retain(&pubPacket);
  // Held across the tree and the store, so two messages for one topic reach both in the same
  // order. Otherwise the tree could end up with the newer message and the store with the older.
  std::lock_guard lk(retainMu_);
  util::Error err = provider->Retain(&pubPacket);
  if (!pubPacket.Payload().empty()) {
    // A message the tree refused is not written, so the store does not receive what the limits
    // kept out.
    if (!err) {
      state::RetainedRecord r{std::string(pubPacket.TopicName()), std::string(pubPacket.Payload()),
                              pubPacket.FixedHeader.Qos};
      if (pubPacket.Body) {
        r.props = pubPacket.Body->Props;
        r.expiresAt = pubPacket.Body->ExpiresAt;
      }
      store_->PutRetained(std::move(r));
    }
  } else {
    // An empty payload removes the topic. The deletion is passed on even when the tree reported an
    // error, for example because it did not know the topic.
    store_->DeleteRetained(std::string(pubPacket.TopicName()));
  }
  return err;
}

// Stores a message with a payload and removes the topic's message when the payload is empty. The
// limits are tested before the tree is touched, so a refusal leaves the previous message in place.
util::Error topics::Retain(const mqtt::PublishPacket* pubPacket) {
  if (!pubPacket) return util::Error(kErrNoSubscriber);
  const bool store = !pubPacket->Payload().empty();
  // Only storing is bounded: a removal creates nothing, and finds no node below the bound.
  if (store && maxLevels_ > 0) {
    if (std::size_t n = TopicLevelCount(pubPacket->TopicName()); n > maxLevels_) return tooManyLevels(n, maxLevels_);
  }
  if (store && !DeliverableTopic(pubPacket->TopicName())) return util::Error(Errc::invalidTopic, "主题名无效");
  auto tree = rmu.lock();
  if (!tree->root) return util::Error(kErrClosed);
  const mqtt::PublishPacket* old = tree->root->findRetained(pubPacket->TopicName());
  // Read now, because the upsert or the removal below invalidates old.
  const std::size_t oldBytes = old ? retainedSize(*old) : 0;
  bool changed = false;
  if (store) {
    // With 100 bytes held, replacing a message of 30 by one of 50 gives 120.
    const std::size_t bytes = tree->bytes - oldBytes + retainedSize(*pubPacket);
    // A replacement adds nothing to the count: with a limit of 10 and 10 held it passes, while a
    // new topic would make 11 and is refused.
    const std::size_t count = retainedCount.load(std::memory_order_relaxed) + (old ? 0 : 1);
    if (const std::size_t max = retainedLimits_.messages; max > 0 && count > max) {
      return util::Error(Errc::retainedMessages, "保留消息数量超过上限 " + std::to_string(max));
    }
    // The last condition lets a replacement through that does not raise the total, even when the
    // total is already over the limit: with a limit of 110 and 130 held, going down to 120 is
    // accepted.
    if (const std::size_t max = retainedLimits_.bytes; max > 0 && bytes > max && bytes > tree->bytes) {
      return util::Error(Errc::retainedBytes, "保留消息字节数超过上限 " + std::to_string(max));
    }
    util::Error err = tree->root->upsertRetained(pubPacket->TopicName(), *pubPacket, changed);
    if (err) return err;
    if (changed) retainedCount.fetch_add(1, std::memory_order_relaxed);
    tree->bytes = bytes;
    // An atomic copy of the guarded total, readable without taking the lock.
    retainedBytes.store(bytes, std::memory_order_relaxed);
    return {};
  }
  util::Error err = tree->root->removeRetained(pubPacket->TopicName(), changed);
  // The totals change only if a message was really there; a node without one succeeds but frees
  // nothing.
  if (!err && changed) {
    retainedCount.fetch_sub(1, std::memory_order_relaxed);
    tree->bytes -= oldBytes;
    retainedBytes.store(tree->bytes, std::memory_order_relaxed);
  }
  return err;
}

// Appends without clearing, which subscribeOne relies on to gather the messages of several filters
// in one list.
util::Error topics::GetRetained(std::string_view topic, std::vector<mqtt::PublishPacket>& pubPacks) {
  auto tree = rmu.lockShared();
  if (!tree->root) return util::Error(kErrClosed);
  return tree->root->matchRetained(topic, pubPacks, wildcardsMatchDollar_);
}

// A zero for maxLevels, or for either limit in retained, switches that bound off.
std::unique_ptr<topics> NewTopics(std::size_t maxLevels, RetainedLimits retained, bool wildcardsMatchDollar) {
  return std::make_unique<topics>(maxLevels, retained, wildcardsMatchDollar);
}

std::unique_ptr<TopicsManager> NewTopicsManager(std::size_t maxLevels, RetainedLimits retained,
                                                bool wildcardsMatchDollar) {
  return std::make_unique<TopicsManager>(NewTopics(maxLevels, retained, wildcardsMatchDollar));
}

}  // namespace broker
