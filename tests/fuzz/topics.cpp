// The topic store against a plain model of it. The input is a program of operations by four
// clients: subscribe to a filter (plain or "$share/<group>/<filter>"), change a subscription's
// QoS, unsubscribe, match a topic name, store or clear a retained message, read the retained
// messages of a filter, drop a client. After every operation the store must agree with the
// model: the same answer, the same subscribers for a name (one live member per shared group),
// the same retained messages for a filter, the same counts. At the end everything is removed
// again, and then both trees must be empty: a refused filter or name leaves no node behind.
#include "broker/errors.h"
#include "broker/topics.h"
#include "mqtt/packet.h"
#include "tests/fuzz/checks.h"
#include "tests/fuzz/input.h"

#include <algorithm>
#include <array>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace fuzzcheck {

namespace {

using broker::subscription;
using Levels = std::vector<std::string>;

// The level rule written out plainly: split at every "/"; "+" and "#" only as whole levels, "#"
// only as the last one; a trailing "/" is followed by an empty level, and the empty text has none.
std::optional<Levels> splitLevels(std::string_view t) {
  Levels out;
  if (t.empty()) return out;
  for (std::size_t start = 0;;) {
    const std::size_t slash = t.find('/', start);
    out.emplace_back(t.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  for (std::size_t i = 0; i < out.size(); ++i) {
    const std::string& l = out[i];
    if (l.find_first_of("+#") != std::string::npos && l != "+" && l != "#") return std::nullopt;
    if (l == "#" && i + 1 != out.size()) return std::nullopt;
  }
  return out;
}

// "+" matches one level, "#" the rest (none included); other levels match their own text.
bool matches(const Levels& filter, const Levels& name) {
  for (std::size_t i = 0; i < filter.size(); ++i) {
    if (filter[i] == "#") return true;
    if (i >= name.size()) return false;
    if (filter[i] != "+" && filter[i] != name[i]) return false;
  }
  return filter.size() == name.size();
}

// "$share/<group>/<filter>": the group is one or more of [0-9a-zA-Z_-], the filter the rest,
// without a line feed.
struct shareParts {
  std::string group;
  std::string filter;
};
std::optional<shareParts> splitShare(std::string_view f) {
  constexpr std::string_view prefix = "$share/";
  if (!f.starts_with(prefix)) return std::nullopt;
  f.remove_prefix(prefix.size());
  std::size_t n = 0;
  auto groupChar = [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == '-';
  };
  while (n < f.size() && groupChar(f[n])) ++n;
  if (n == 0 || n == f.size() || f[n] != '/') return std::nullopt;
  std::string_view rest = f.substr(n + 1);
  if (rest.find('\n') != std::string_view::npos) return std::nullopt;
  return shareParts{std::string(f.substr(0, n)), std::string(rest)};
}

struct modelSub {
  std::shared_ptr<subscription> sub;
  Levels levels;
};

struct modelRetained {
  std::string topic;  // as last stored ("a" and "a/" are the same entry)
  std::string payload;
};

// A client the tree can refer to: alive until dropped, never dereferenced by the store.
struct clientSlot {
  std::shared_ptr<int> owner = std::make_shared<int>(0);
  std::shared_ptr<broker::client> ref() const { return std::shared_ptr<broker::client>(owner, nullptr); }
};

class run {
 public:
  const char* step(Input& in);
  const char* finish();

 private:
  const char* subscribe(Input& in);
  const char* changeQos(Input& in);
  const char* unsubscribe(Input& in);
  const char* unsubscribeUnknown(Input& in);
  const char* match(Input& in);
  const char* retain(Input& in, bool keep);
  const char* readRetained(Input& in);
  const char* counts() const;

  // A text of up to 254 bytes, or with the length byte 255 a longer one (for deep filters).
  static std::string text(Input& in) {
    std::size_t len = in.byte();
    if (len == 255) len += static_cast<std::size_t>(in.byte()) * 256;
    std::string s;
    while (s.size() < len && !in.empty()) s.push_back(static_cast<char>(in.byte()));
    return s;
  }

  broker::topics store;
  // The same operations on bare trees, whose emptiness the end checks.
  broker::subNode subRoot;
  broker::retainNode retainRoot;
  std::array<clientSlot, 4> clients;
  std::vector<modelSub> subs;
  std::map<Levels, modelRetained> retained;
};

const char* run::step(Input& in) {
  switch (in.byte() % 8) {
    case 0: return subscribe(in);
    case 1: return changeQos(in);
    case 2: return unsubscribe(in);
    case 3: return unsubscribeUnknown(in);
    case 4: return match(in);
    case 5: return retain(in, in.byte() % 4 != 0);
    case 6: return readRetained(in);
    default: clients[in.byte() % clients.size()] = clientSlot{}; return nullptr;
  }
}

const char* run::subscribe(Input& in) {
  const std::uint8_t qos = in.byte() % 4;
  const clientSlot& c = clients[in.byte() % clients.size()];
  const std::string filter = text(in);

  auto sub = std::make_shared<subscription>();
  sub->client = c.ref();
  sub->qos = qos;
  if (filter.starts_with("$share/")) {
    auto parts = splitShare(filter);
    // The broker's own parse, as SUBSCRIBE does it.
    const std::optional<broker::SharedFilter> parsed = broker::ParseSharedFilter(filter);
    if (parsed.has_value() != parts.has_value()) return "shared filter parsed differently";
    if (parsed && (parsed->group != parts->group || parsed->filter != parts->filter)) {
      return "shared filter split differently";
    }
    if (!parts) return nullptr;
    sub->share = true;
    sub->groupName = parts->group;
    sub->topic = parts->filter;
  } else {
    sub->topic = filter;
  }

  auto levels = splitLevels(sub->topic);
  auto [granted, err] = store.Subscribe(sub);
  const bool accepted = levels && qos <= 2;
  if (accepted != !err) return accepted ? "valid subscription refused" : "invalid subscription accepted";
  if (granted != (accepted ? qos : 0x80)) return "wrong granted QoS";
  if (qos <= 2) {  // the store checks the QoS before the tree sees the record
    bool added = false;
    const bool bareErr = static_cast<bool>(subRoot.upsertSub(sub->topic, qos, sub, &added));
    if (bareErr == accepted || added != accepted) return "the bare tree and the store disagree on a filter";
  }
  if (accepted) subs.push_back({sub, std::move(*levels)});
  return counts();
}

const char* run::changeQos(Input& in) {
  const std::size_t k = in.byte();
  const std::uint8_t qos = in.byte() % 3;
  if (subs.empty()) return nullptr;
  modelSub& s = subs[k % subs.size()];
  s.sub->qos = qos;
  auto [granted, err] = store.Subscribe(s.sub);
  if (err || granted != qos) return "changing a subscription's QoS failed";
  bool added = true;
  if (subRoot.upsertSub(s.sub->topic, qos, s.sub, &added) || added) return "a QoS change added a record";
  return counts();
}

const char* run::unsubscribe(Input& in) {
  const std::size_t k = in.byte();
  if (subs.empty()) return nullptr;
  const auto it = subs.begin() + static_cast<std::ptrdiff_t>(k % subs.size());
  const std::shared_ptr<subscription> sub = it->sub;
  subs.erase(it);
  if (store.Unsubscribe(sub)) return "unsubscribing a subscription failed";
  if (subRoot.removeSub(sub->topic, sub)) return "removing a subscription from the tree failed";
  if (!store.Unsubscribe(sub)) return "a subscription was removed twice";
  return counts();
}

const char* run::unsubscribeUnknown(Input& in) {
  auto sub = std::make_shared<subscription>();
  sub->client = clients[in.byte() % clients.size()].ref();
  sub->share = in.byte() % 2 != 0;
  if (sub->share) sub->groupName.assign(1, 'g');
  sub->topic = text(in);
  if (!store.Unsubscribe(sub)) return "a subscription never made was removed";
  if (!subRoot.removeSub(sub->topic, sub)) return "a record never entered was removed from the tree";
  return counts();
}

const char* run::match(Input& in) {
  const std::uint8_t qos = in.byte() % 3;
  mqtt::PublishPacket pub(text(in), "x", qos);
  broker::SubscriptionList got;
  broker::QosList gotQos;
  const auto name = splitLevels(pub.TopicName());
  if (auto err = store.MatchSubscribers(&pub, got, gotQos); static_cast<bool>(err) == name.has_value()) {
    return name ? "a valid name was refused" : "an invalid name was matched";
  }
  if (got.size() != gotQos.size()) return "subscribers and QoS differ in length";
  if (!name) return got.empty() ? nullptr : "an invalid name reached subscribers";

  // What came out, by record.
  std::map<const subscription*, std::vector<std::uint8_t>> out;
  for (std::size_t i = 0; i < got.size(); ++i) out[got[i].get()].push_back(gotQos[i]);

  // Plain subscriptions: each matching one once, at the smaller QoS. Shared ones: per node and
  // group, exactly one member whose client is alive, if there is such a member.
  std::map<std::pair<Levels, std::string>, std::vector<const modelSub*>> groups;
  std::size_t expected = 0;
  for (const modelSub& s : subs) {
    if (!matches(s.levels, *name)) continue;
    if (s.sub->share) {
      groups[{s.levels, s.sub->groupName}].push_back(&s);
      continue;
    }
    auto it = out.find(s.sub.get());
    if (it == out.end() || it->second.size() != 1) return "a plain subscriber missing or repeated";
    if (it->second[0] != std::min(qos, s.sub->qos)) return "a plain subscriber served at the wrong QoS";
    ++expected;
  }
  for (const auto& [key, members] : groups) {
    std::size_t chosen = 0;
    bool anyAlive = false;
    for (const modelSub* m : members) {
      anyAlive = anyAlive || !m->sub->client.expired();
      auto it = out.find(m->sub.get());
      if (it == out.end()) continue;
      if (m->sub->client.expired()) return "a shared member without a client was chosen";
      if (it->second.size() != 1 || it->second[0] != std::min(qos, m->sub->qos)) {
        return "a shared member repeated or served at the wrong QoS";
      }
      ++chosen;
    }
    if (chosen != (anyAlive ? 1u : 0u)) return "a shared group did not get exactly one delivery";
    expected += chosen;
  }
  if (got.size() != expected) return "a subscriber that does not match was served";
  return nullptr;
}

const char* run::retain(Input& in, bool keep) {
  const std::uint8_t qos = in.byte() % 3;
  const std::string payload = keep ? std::string("v") + static_cast<char>(in.byte()) : std::string();
  mqtt::PublishPacket pub(text(in), payload, qos, true);
  const auto name = splitLevels(pub.TopicName());
  util::Error err = store.Retain(&pub);
  // A name no subscriber can ever be sent (empty, or with a wildcard level) is never retained.
  if (keep && name && !broker::DeliverableTopic(pub.TopicName())) {
    if (!err.is(broker::Errc::invalidTopic)) return "a name no filter can select was retained";
    return counts();
  }
  bool changed = false;
  util::Error bareErr = keep ? retainRoot.upsertRetained(pub.TopicName(), pub, changed)
                             : retainRoot.removeRetained(pub.TopicName(), changed);
  if (!name) {
    if (!err || !bareErr) return "an invalid name was retained or cleared";
    return counts();
  }
  if (keep) {
    if (err || bareErr) return "a valid name could not be retained";
    retained[*name] = {std::string(pub.TopicName()), payload};
  } else {
    retained.erase(*name);  // clearing an absent name may answer "not found"; nothing changes
  }
  return counts();
}

const char* run::readRetained(Input& in) {
  const std::string filter = text(in);
  const auto levels = splitLevels(filter);
  if (!levels) return nullptr;  // subscribe refuses such a filter first
  std::vector<mqtt::PublishPacket> got;
  if (store.GetRetained(filter, got)) return "reading the retained messages of a valid filter failed";
  std::multiset<std::pair<std::string, std::string>> gotSet, want;
  for (const auto& p : got) gotSet.emplace(p.TopicName(), std::string(p.Payload()));
  for (const auto& [key, r] : retained) {
    if (matches(*levels, key)) want.emplace(r.topic, r.payload);
  }
  return gotSet == want ? nullptr : "retained messages differ from the model";
}

const char* run::counts() const {
  if (store.SubscriptionCount() != subs.size()) return "subscription count differs from the model";
  if (store.RetainedCount() != retained.size()) return "retained count differs from the model";
  return nullptr;
}

const char* run::finish() {
  for (const modelSub& s : subs) {
    if (store.Unsubscribe(s.sub) || subRoot.removeSub(s.sub->topic, s.sub)) return "final unsubscribe failed";
  }
  subs.clear();
  for (const auto& [key, r] : retained) {
    mqtt::PublishPacket clear(r.topic, "", 0, true);
    bool removed = false;
    if (store.Retain(&clear) || retainRoot.removeRetained(r.topic, removed) || !removed) {
      return "final clearing of a retained message failed";
    }
  }
  retained.clear();
  if (const char* failed = counts()) return failed;
  if (!subRoot.empty()) return "subscription tree not empty after every subscription was removed";
  if (retainRoot.msg || !retainRoot.retainNodes.empty()) {
    return "retained tree not empty after every message was cleared";
  }
  return nullptr;
}

}  // namespace

const char* Topics(const std::uint8_t* data, std::size_t size) {
  Input in(data, size);
  run r;
  for (int n = 0; n < 2000 && !in.empty(); ++n) {
    if (const char* failed = r.step(in)) return failed;
  }
  return r.finish();
}

}  // namespace fuzzcheck
