// The subscription tree: level rule, matching, QoS, removal and pruning, shared groups.
#include "broker/topics.h"

#include "broker/errors.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <set>
#include <thread>

namespace broker {
namespace {

// A client reference that is alive but never dereferenced: the tree only compares records and
// asks whether their client still exists.
std::shared_ptr<client> fakeClient() { return std::shared_ptr<client>(std::make_shared<int>(0), nullptr); }

// A non-empty group turns the record into a shared one; topic is then the inner filter, without
// the "$share/<group>/" prefix. The record does not keep the client alive, so a test must hold its
// own handle for as long as the client is to count as existing.
std::shared_ptr<subscription> makeSub(const std::shared_ptr<client>& c, std::string topic, std::uint8_t qos,
                                      std::string group = {}) {
  auto s = std::make_shared<subscription>();
  s->client = c;
  s->topic = std::move(topic);
  s->qos = qos;
  s->share = !group.empty();
  s->groupName = std::move(group);
  return s;
}

mqtt::PublishPacket pub(std::string topic, std::uint8_t qos = 0) {
  return mqtt::PublishPacket(std::move(topic), "x", qos);
}

// The split picks one of three messages. A level that starts with a wildcard and goes on with
// ordinary text, or a "#" followed by "/", gives kBoth. A wildcard met after the first character
// gives the message of that character, so "b#" yields kHash and "++" yields kPlus.
const char* const kHash = "通配符“#”必须占据整个主题级别";
const char* const kPlus = "通配符“+”必须占据整个主题级别";
const char* const kBoth = "通配符“#”和“+”必须占据整个主题级别";

// Note that "a" and "a/" split into the same pair, "a" and an empty rest. A caller that must tell
// them apart, as matching does, has to know about the trailing separator by other means than the
// returned rest.
TEST(GetTopicLevel, Table) {
  struct Case {
    std::string_view in, level, remain;
    const char* err;
  };
  // A null err marks a row that must succeed. In the failing rows the empty level and rest are
  // only placeholders and are not compared.
  const Case cases[] = {
      {"a/b/c", "a", "b/c", nullptr}, {"a", "a", "", nullptr},
      {"", "", "", nullptr},          {"/a", "", "a", nullptr},
      {"a/", "a", "", nullptr},       {"a//b", "a", "/b", nullptr},
      {"+/b", "+", "b", nullptr},     {"+", "+", "", nullptr},
      {"#", "#", "", nullptr},        {"$SYS/x", "$SYS", "x", nullptr},
      {"#/b", "", "", kBoth},         {"#b", "", "", kBoth},
      {"+b/c", "", "", kBoth},        {"b#", "", "", kHash},
      {"b+", "", "", kPlus},          {"++", "", "", kPlus},
      {"##", "", "", kHash},          {"\xE4\xB8\xAD/x", "\xE4\xB8\xAD", "x", nullptr},
  };
  for (const auto& c : cases) {
    TopicLevel r = getTopicLevel(c.in);
    if (c.err) {
      ASSERT_TRUE(r.err) << c.in;
      EXPECT_EQ(r.err.message(), c.err) << c.in;
    } else {
      ASSERT_FALSE(r.err) << c.in << ": " << r.err.message();
      EXPECT_EQ(r.level, c.level) << c.in;
      EXPECT_EQ(r.remain, c.remain) << c.in;
    }
  }
}

// 128 equals 0x80, the code Subscribe returns for a refused filter, so that code can never pass as
// a granted QoS.
TEST(ValidQos, OnlyZeroToTwo) {
  EXPECT_TRUE(ValidQos(0));
  EXPECT_TRUE(ValidQos(1));
  EXPECT_TRUE(ValidQos(2));
  EXPECT_FALSE(ValidQos(3));
  EXPECT_FALSE(ValidQos(128));
}

// Number of results of matching name against a store holding only filter.
std::size_t matches(const std::string& filter, const std::string& name, bool wildcardsMatchDollar = true) {
  // A first argument of 0 sets no bound on the number of levels. The store is new for each call,
  // so nothing entered for one table row can add to the count of another.
  topics t(0, {}, wildcardsMatchDollar);
  // This handle has to outlive the match below, because the tree asks whether the client of a
  // record still exists.
  auto c = fakeClient();
  auto [q, err] = t.Subscribe(makeSub(c, filter, 1));
  EXPECT_FALSE(err) << filter << ": " << err.message();
  SubscriptionList subs;
  QosList qoss;
  auto p = pub(name);
  EXPECT_FALSE(t.MatchSubscribers(&p, subs, qoss)) << name;
  // The two lists run in parallel: qoss[i] is the QoS at which subs[i] is served, so their sizes
  // must agree.
  EXPECT_EQ(subs.size(), qoss.size());
  return subs.size();
}

// The rows follow from counting levels. "sport/#" also takes the parent "sport", since "#" stands
// for zero or more further levels. The name "a/" has two levels, "a" and an empty one, so "a/+"
// takes it while "a" does not. The empty name has no level at all, so "+" finds nothing to take
// but "#" still matches.
TEST(MatchSubscribers, FilterTable) {
  struct Case {
    const char* filter;
    const char* name;
    bool match;
  };
  const Case cases[] = {
      {"sport/#", "sport", true},
      {"sport/#", "sport/tennis", true},
      {"sport/#", "sport/tennis/player1", true},
      {"sport/#", "sports", false},
      {"#", "", true},
      {"#", "a", true},
      {"#", "a/b/c", true},
      {"#", "$SYS/broker/connection/clients/x", true},
      {"+/broker/#", "$SYS/broker/connection/clients/dev1", true},
      {"$SYS/broker/connection/clients/+", "$SYS/broker/connection/clients/dev1", true},
      {"$SYS/#", "$SYS/x", true},
      {"$SYS/#", "SYS/x", false},
      {"+", "a", true},
      {"+", "/", false},  // two empty levels
      {"+/+", "/", true},
      {"+", "", false},
      {"+", "a/b", false},
      {"+/+", "/a", true},
      {"+/b", "x/b", true},
      {"+/b", "/b", true},
      {"+/b", "x/c", false},
      {"a/+", "a/b", true},
      {"a/+", "a", false},
      {"a/+", "a/b/c", false},
      {"a/+", "a/", true},  // a trailing "/" is followed by an empty level
      {"test/topic/+", "test/topic/", true},
      {"test/topic/+", "test/topic", false},
      {"a/", "a", false},
      {"a", "a/", false},
      {"a/", "a/", true},
      {"a//", "a//", true},
      {"a/+/", "a//", true},
      {"a", "a", true},
      {"a", "b", false},
      {"a/#", "a/", true},
      {"a//b", "a//b", true},
      {"a//b", "a/b", false},
      {"/", "/", true},
      {"/", "", false},
      {"", "", true},
      {"", "a", false},
      {"a/+/c", "a/b/c", true},
      {"a/+/c", "a/b/d", false},
      {"a/+", "a/+", true},  // a name level "+" is plain text
      {"a/b", "a/+", false},
      {"a/#", "a/#", true},
      {"a/b", "a/#", false},
      {"\xE4\xB8\xAD/+", "\xE4\xB8\xAD/x", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(matches(c.filter, c.name), c.match ? 1u : 0u) << "filter " << c.filter << " name " << c.name;
  }
}

// All rows share one store, so the count of zero at the end shows that no refused filter left a
// record behind, even where its first levels were valid, as in "a/b#".
TEST(Subscribe, RefusedFilters) {
  topics t;
  auto c = fakeClient();
  struct Case {
    const char* filter;
    std::uint8_t qos;
    std::string err;
  };
  // In "a/#/b" the "#" is not the last level and in "a/#b" it is followed by text, so both give
  // the joint message. In "a/b#" it comes after other text and gives the message for "#" alone.
  // The QoS is reported as a number, not as the character its byte would print.
  const Case cases[] = {
      {"a/#/b", 0, kBoth}, {"a/#b", 0, kBoth},       {"a/b#", 0, kHash},
      {"a/b+", 0, kPlus},  {"a", 3, "无效的 QoS 3"}, {"a", 200, "无效的 QoS 200"},
  };
  for (const auto& cs : cases) {
    auto [q, err] = t.Subscribe(makeSub(c, cs.filter, cs.qos));
    EXPECT_EQ(q, 0x80) << cs.filter;
    ASSERT_TRUE(err) << cs.filter;
    EXPECT_EQ(err.message(), cs.err) << cs.filter;
  }
  // A null record is refused with an error and the same 0x80 code, and is not dereferenced.
  auto [q, err] = t.Subscribe(nullptr);
  EXPECT_EQ(q, 0x80);
  EXPECT_EQ(err.message(), "订阅者不能为空");
  EXPECT_EQ(t.SubscriptionCount(), 0u);
}

TEST(Subscribe, GrantsRequestedQos) {
  topics t;
  auto c = fakeClient();
  // Each QoS gets its own filter, "a/0" to "a/2", so no grant can be influenced by an earlier
  // record.
  for (std::uint8_t q = 0; q <= 2; ++q) {
    auto [granted, err] = t.Subscribe(makeSub(c, "a/" + std::to_string(q), q));
    EXPECT_FALSE(err);
    EXPECT_EQ(granted, q);
  }
}

TEST(MatchSubscribers, ServedAtTheSmallerQos) {
  struct Case {
    std::uint8_t subQos, pubQos, served;
  };
  // The served value is the minimum of the two: a subscription at 1 and a message at 2 give 1,
  // while a subscription at 2 and a message at 0 give 0. A subscription never raises the QoS of a
  // message.
  const Case cases[] = {{1, 2, 1}, {2, 0, 0}, {2, 2, 2}, {0, 2, 0}, {1, 1, 1}, {2, 1, 1}};
  for (const auto& cs : cases) {
    topics t;
    auto c = fakeClient();
    // The caller keeps no reference to the record here, so the store must own one for the match
    // below to return it.
    t.Subscribe(makeSub(c, "t", cs.subQos));
    SubscriptionList subs;
    QosList qoss;
    auto p = pub("t", cs.pubQos);
    ASSERT_FALSE(t.MatchSubscribers(&p, subs, qoss));
    ASSERT_EQ(qoss.size(), 1u);
    EXPECT_EQ(qoss[0], cs.served) << int(cs.subQos) << "/" << int(cs.pubQos);
  }
}

// [MQTT-4.7.2-1] when wildcardsMatchDollar is off: a filter that begins with a wildcard does
// not match a name beginning with "$"; one that names the "$" level does.
TEST(MatchSubscribers, WildcardsAndDollarNames) {
  struct Case {
    const char* filter;
    const char* name;
    bool on, off;  // matches with the setting on (the default) and off
  };
  // The setting concerns only a "$" that opens the whole name and a wildcard that opens the
  // filter. In "a/$x" the "$" begins the second level and in "x$/b" it does not begin a level, so
  // those rows match either way.
  const Case cases[] = {
      {"#", "$SYS/broker/uptime", true, false},
      {"+/broker/#", "$SYS/broker/uptime", true, false},
      {"+", "$x", true, false},
      {"$SYS/#", "$SYS/broker/uptime", true, true},
      {"$SYS/+/uptime", "$SYS/broker/uptime", true, true},
      {"#", "a/$SYS", true, true},
      {"a/+", "a/$x", true, true},
      {"#", "a", true, true},
      {"+/+", "x$/b", true, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(matches(c.filter, c.name, true), c.on ? 1u : 0u) << c.filter << " " << c.name;
    EXPECT_EQ(matches(c.filter, c.name, false), c.off ? 1u : 0u) << c.filter << " " << c.name;
  }
}

TEST(GetRetained, WildcardsAndDollarNames) {
  for (bool on : {true, false}) {
    topics t(0, {}, on);
    for (const char* name : {"$SYS/broker/uptime", "$x", "a", "a/$b", "c/d"}) {
      auto p = pub(name);
      // The retain flag is set by hand because pub() fills in just the topic, payload and QoS.
      p.FixedHeader.Retain = true;
      ASSERT_FALSE(t.Retain(&p)) << name;
    }
    // Collecting the names in a set makes the comparison independent of the order in which the
    // tree yields the messages.
    auto got = [&](const char* filter) {
      std::vector<mqtt::PublishPacket> msgs;
      EXPECT_FALSE(t.GetRetained(filter, msgs));
      std::set<std::string> names;
      for (const auto& m : msgs) names.insert(std::string(m.TopicName()));
      return names;
    };
    using S = std::set<std::string>;
    // "#" takes all five names with the setting on. Off, it loses the two whose first level begins
    // with "$", but keeps "a/$b", where the "$" comes in the second level.
    EXPECT_EQ(got("#"), on ? S({"$SYS/broker/uptime", "$x", "a", "a/$b", "c/d"}) : S({"a", "a/$b", "c/d"}));
    // "+" takes exactly one level, so "$SYS/broker/uptime" with its three levels is out in both
    // modes and only "$x" depends on the setting.
    EXPECT_EQ(got("+"), on ? S({"$x", "a"}) : S({"a"}));
    // The setting changes nothing here: neither of the two names with two levels begins with "$".
    EXPECT_EQ(got("+/+"), on ? S({"a/$b", "c/d"}) : S({"a/$b", "c/d"}));
    EXPECT_EQ(got("+/broker/#"), on ? S({"$SYS/broker/uptime"}) : S());
    EXPECT_EQ(got("$SYS/#"), S({"$SYS/broker/uptime"}));
    EXPECT_EQ(got("a/+"), S({"a/$b"}));
  }
}

// One client may hold several overlapping subscriptions. Each matching record yields its own entry
// with its own QoS, and the results are not merged by client.
TEST(MatchSubscribers, OncePerMatchingSubscription) {
  topics t;
  auto c = fakeClient();
  auto s1 = makeSub(c, "a/#", 2);
  auto s2 = makeSub(c, "a/+", 1);
  auto s3 = makeSub(c, "a", 0);  // same node and filter as s4, a different record
  auto s4 = makeSub(c, "a", 1);
  for (auto& s : {s1, s2, s3, s4}) ASSERT_FALSE(t.Subscribe(s).second);
  SubscriptionList subs;
  QosList qoss;
  auto p = pub("a/x", 2);
  ASSERT_FALSE(t.MatchSubscribers(&p, subs, qoss));
  ASSERT_EQ(subs.size(), 2u);
  // The results are looked up by record, because the order between different nodes, here "a/#" and
  // "a/+", is not part of what is tested.
  std::map<subscription*, std::uint8_t> got;
  for (std::size_t i = 0; i < subs.size(); ++i) got[subs[i].get()] = qoss[i];
  EXPECT_EQ(got[s1.get()], 2);
  EXPECT_EQ(got[s2.get()], 1);

  // The same lists are passed again without clearing. Three entries rather than five show that a
  // successful match replaces their old contents.
  p = pub("a", 2);
  ASSERT_FALSE(t.MatchSubscribers(&p, subs, qoss));
  ASSERT_EQ(subs.size(), 3u);  // "a/#" and both records of "a"
  // Within one node the order of entry is kept.
  auto pos3 = std::find(subs.begin(), subs.end(), s3) - subs.begin();
  auto pos4 = std::find(subs.begin(), subs.end(), s4) - subs.begin();
  EXPECT_LT(pos3, pos4);
}

// A record is identified by its pointer. Entering the same one twice updates the existing entry,
// while two distinct records on one filter stand side by side, as s3 and s4 do in the test before.
TEST(MatchSubscribers, ResubscribingTheSameRecordReplacesItsQos) {
  topics t;
  auto c = fakeClient();
  auto s = makeSub(c, "a/b", 0);
  ASSERT_FALSE(t.Subscribe(s).second);
  // The record is changed in place, but the test relies on the second Subscribe for the new QoS to
  // take effect. The message is sent at 2 so that the minimum shows the record's own value.
  s->qos = 2;
  ASSERT_FALSE(t.Subscribe(s).second);
  SubscriptionList subs;
  QosList qoss;
  auto p = pub("a/b", 2);
  ASSERT_FALSE(t.MatchSubscribers(&p, subs, qoss));
  ASSERT_EQ(subs.size(), 1u);
  EXPECT_EQ(qoss[0], 2);
  EXPECT_EQ(t.SubscriptionCount(), 1u);
}

TEST(MatchSubscribers, Errors) {
  topics t;
  auto c = fakeClient();
  t.Subscribe(makeSub(c, "#", 1));
  SubscriptionList subs;
  QosList qoss;
  // A null packet gives the same message text as a null subscription record.
  EXPECT_EQ(t.MatchSubscribers(nullptr, subs, qoss).message(), "订阅者不能为空");

  // An invalid QoS leaves the lists untouched.
  subs.push_back(makeSub(c, "x", 0));
  qoss.push_back(0);
  auto bad = pub("a", 3);
  EXPECT_EQ(t.MatchSubscribers(&bad, subs, qoss).message(), "无效的 QoS 3");
  EXPECT_EQ(subs.size(), 1u);

  // A name that breaks the level rules reaches nobody, not even "#".
  for (const char* name : {"a/b#", "a/#/b", "a/b+", "#x"}) {
    auto p = pub(name);
    // On the first name the lists still hold the entry pushed above, so finding them empty shows
    // that a malformed name clears them. That differs from an invalid QoS, which is rejected
    // before they are touched.
    util::Error err = t.MatchSubscribers(&p, subs, qoss);
    EXPECT_TRUE(err) << name;
    EXPECT_TRUE(subs.empty()) << name;
  }
}

TEST(MatchSubscribers, ManyLevels) {
  topics t;
  auto c = fakeClient();
  std::string filter, name;
  for (int i = 0; i < 40; ++i) {
    // Every third level, starting with the first, becomes "+", so the filter reads "+/l1/l2/+/l4"
    // and so on, against the name "l0/l1/l2/l3/l4". Wildcard and plain levels thus alternate along
    // the whole path.
    filter += (i ? "/" : "") + std::string(i % 3 == 0 ? "+" : "l" + std::to_string(i));
    name += (i ? "/" : "") + std::string("l" + std::to_string(i));
  }
  t.Subscribe(makeSub(c, filter, 0));
  SubscriptionList subs;
  QosList qoss;
  auto p = pub(name);
  ASSERT_FALSE(t.MatchSubscribers(&p, subs, qoss));
  EXPECT_EQ(subs.size(), 1u);
  // One extra level must end the match, since the filter has no "#" to absorb it.
  p = pub(name + "/more");
  ASSERT_FALSE(t.MatchSubscribers(&p, subs, qoss));
  EXPECT_EQ(subs.size(), 0u);
}

// Every walk of the tree is safe on its own, whatever the depth: a filter of far more levels
// than a thread's stack has room for frames is entered, matched, removed and dropped with the
// store (here without a level bound).
TEST(Topics, VeryDeepFiltersAreEnteredMatchedRemovedAndDropped) {
  const std::string deep(300000, '/');  // 300,000 empty levels
  auto t = std::make_unique<topics>();
  auto c = fakeClient();
  auto exact = makeSub(c, deep, 1);
  // Appending "#" fills the last, empty level of deep. On a small scale, "//#" matches the name
  // "//" as well as "//x", while the filter "//" matches only the first. Hence two results for the
  // name deep and one for deep + "x".
  auto below = makeSub(c, deep + "#", 0);
  ASSERT_FALSE(t->Subscribe(exact).second);
  ASSERT_FALSE(t->Subscribe(below).second);
  SubscriptionList subs;
  QosList qoss;
  auto p = pub(deep, 1);
  ASSERT_FALSE(t->MatchSubscribers(&p, subs, qoss));
  EXPECT_EQ(subs.size(), 2u);
  p = pub(deep + "x", 1);
  ASSERT_FALSE(t->MatchSubscribers(&p, subs, qoss));
  ASSERT_EQ(subs.size(), 1u);
  EXPECT_EQ(subs[0], below);
  ASSERT_FALSE(t->Unsubscribe(exact));
  ASSERT_FALSE(t->Unsubscribe(below));
  EXPECT_EQ(t->SubscriptionCount(), 0u);
  // Pruned all the way up: the first level is gone.
  EXPECT_EQ(t->Unsubscribe(exact).message(), "未找到主题");
  // A deep tree goes with the store.
  ASSERT_FALSE(t->Subscribe(exact).second);
  // The store is dropped while the deep path is still in it, so the destructor itself has to take
  // down the whole chain of nodes without one stack frame per level.
  t.reset();
}

// The count is the number of separators plus one, except that the empty string counts as 0. So
// "a//b" has three levels, the middle one empty, and the shared prefix in "$share/g/a" is counted
// like any other levels.
TEST(TopicLevelCount, CountsLikeTheSplit) {
  const std::pair<std::string_view, std::size_t> cases[] = {
      {"", 0},     {"a", 1},  {"a/", 2},   {"/", 2},   {"//", 3},         {"a/b", 2},
      {"a//b", 3}, {"/a", 2}, {"a/b/", 3}, {"+/#", 2}, {"$share/g/a", 3}, {"///x", 4},
  };
  for (const auto& [t, n] : cases) {
    EXPECT_EQ(TopicLevelCount(t), n) << t;
    // As deep as the tree makes it: a filter of n levels passes a bound of n, not of n - 1.
    if (n == 0) continue;
    topics bounded(n), tight(n - 1);
    auto c = fakeClient();
    // An empty message means the filter was accepted. With n equal to 1 the tight bound becomes 0,
    // which stands for no bound, so only counts above 1 can be expected to fail.
    if (tight.Subscribe(makeSub(c, std::string(t), 0)).second.message().empty() && n > 1) {
      ADD_FAILURE() << t << " passed a bound of " << n - 1;
    }
    EXPECT_FALSE(bounded.Subscribe(makeSub(c, std::string(t), 0)).second) << t;
  }
}

TEST(Subscribe, FiltersDeeperThanTheBoundAreRefusedNamesOfAnyDepthAreMatched) {
  topics t(3);
  auto c = fakeClient();
  // "a/b/" and "//" are exactly three levels deep because a trailing separator opens one more,
  // empty level.
  for (const char* ok : {"a/b/c", "a/b/", "+/+/#", "#", "//"})
    EXPECT_FALSE(t.Subscribe(makeSub(c, ok, 0)).second) << ok;
  // "a/b/c/" is refused for the same reason: the empty level after the last separator is its
  // fourth. A "#" also takes up a level, which puts "a/b/c/#" over the bound.
  for (const char* deep : {"a/b/c/d", "a/b/c/#", "+/+/+/+", "////", "a/b/c/"}) {
    auto [code, err] = t.Subscribe(makeSub(c, deep, 1));
    EXPECT_EQ(code, 0x80) << deep;
    EXPECT_TRUE(err.is(Errc::tooManyLevels)) << deep << ": " << err.message();
  }
  EXPECT_EQ(t.SubscriptionCount(), 5u);
  // A deeper name still reaches the filters that match it.
  SubscriptionList subs;
  QosList qoss;
  // The bound applies to filters alone. This name has six levels; "a/b/c" ends too early to match,
  // and "a/b/" and "//" differ in an earlier level.
  auto p = pub("a/b/c/d/e/f", 0);
  ASSERT_FALSE(t.MatchSubscribers(&p, subs, qoss));
  EXPECT_EQ(subs.size(), 2u);  // "+/+/#" and "#"
}

// Two different errors tell how far a removal got. "未找到主题" means a level of the path has no node,
// and "未找到订阅的主题" means the node exists but does not hold this record.
TEST(Unsubscribe, RemovesAndPrunes) {
  topics t;
  auto c = fakeClient();
  auto abc = makeSub(c, "a/b/c", 1);
  ASSERT_FALSE(t.Subscribe(abc).second);
  EXPECT_EQ(t.SubscriptionCount(), 1u);
  ASSERT_FALSE(t.Unsubscribe(abc));
  EXPECT_EQ(t.SubscriptionCount(), 0u);
  // The nodes "c", "b" and "a" are gone: the second removal fails at the first level.
  EXPECT_EQ(t.Unsubscribe(abc).message(), "未找到主题");

  auto ab = makeSub(c, "a/b", 1);
  // This record has the same client, filter and QoS as ab, yet removing it must fail, because
  // removal compares the pointer and not the fields.
  auto other = makeSub(c, "a/b", 1);
  ASSERT_FALSE(t.Subscribe(ab).second);
  EXPECT_EQ(t.Unsubscribe(other).message(), "未找到订阅的主题");
  EXPECT_EQ(t.Unsubscribe(nullptr).message(), "订阅者不能为空");
  // A failed removal changed nothing.
  SubscriptionList subs;
  QosList qoss;
  auto p = pub("a/b");
  ASSERT_FALSE(t.MatchSubscribers(&p, subs, qoss));
  ASSERT_EQ(subs.size(), 1u);
  EXPECT_EQ(subs[0], ab);
}

// The removed record lies in the middle of its node, which shows that the remaining ones close up
// in their order of entry instead of being swapped around.
TEST(Unsubscribe, KeepsSiblingsAndOrder) {
  topics t;
  auto c = fakeClient();
  auto s1 = makeSub(c, "a/+", 0);
  auto s2 = makeSub(c, "a/+", 1);
  auto s3 = makeSub(c, "a/+", 2);
  auto s4 = makeSub(c, "a/#", 2);
  for (auto& s : {s1, s2, s3, s4}) t.Subscribe(s);
  ASSERT_FALSE(t.Unsubscribe(s2));
  SubscriptionList subs;
  QosList qoss;
  auto p = pub("a/x", 2);
  ASSERT_FALSE(t.MatchSubscribers(&p, subs, qoss));
  // The "#" record is left out because its place relative to the "a/+" records is not fixed; just
  // the order within the one node is compared.
  std::vector<std::pair<subscription*, int>> plus;
  for (std::size_t i = 0; i < subs.size(); ++i)
    if (subs[i] != s4) plus.emplace_back(subs[i].get(), qoss[i]);
  ASSERT_EQ(plus.size(), 2u);
  EXPECT_EQ(plus[0], std::make_pair(s1.get(), 0));
  EXPECT_EQ(plus[1], std::make_pair(s3.get(), 2));
  // Removing the "#" record must leave the node "a" alone, since the "+" branch below it still
  // holds two records.
  ASSERT_FALSE(t.Unsubscribe(s4));
  ASSERT_FALSE(t.MatchSubscribers(&p, subs, qoss));
  EXPECT_EQ(subs.size(), 2u);
}

// Counts how many of n messages on name each subscription receives.
std::map<subscription*, int> tally(topics& t, const std::string& name, int n) {
  // Reading a missing key later with got[...] inserts a zero, so a subscription that received
  // nothing simply compares equal to 0.
  std::map<subscription*, int> got;
  SubscriptionList subs;
  QosList qoss;
  for (int i = 0; i < n; ++i) {
    auto p = pub(name, 1);
    EXPECT_FALSE(t.MatchSubscribers(&p, subs, qoss));
    for (auto& s : subs) ++got[s.get()];
  }
  return got;
}

TEST(SharedGroups, OneMemberPerMessageRoundRobin) {
  topics t;
  auto c1 = fakeClient(), c2 = fakeClient(), c3 = fakeClient(), c4 = fakeClient();
  auto g1 = makeSub(c1, "s/+", 1, "g1");
  auto g2 = makeSub(c2, "s/+", 1, "g1");
  auto g3 = makeSub(c3, "s/+", 1, "g1");
  auto h1 = makeSub(c1, "s/+", 1, "g2");  // another group on the same filter
  auto plain = makeSub(c4, "s/+", 1);
  for (auto& s : {g1, g2, g3, h1, plain}) ASSERT_FALSE(t.Subscribe(s).second);

  // Nine messages over the three members of "g1" make three each. h1 is the only member of its
  // group, so it gets all nine, and so does the plain subscription, which takes no part in any
  // rotation.
  auto got = tally(t, "s/x", 9);
  EXPECT_EQ(got[g1.get()], 3);
  EXPECT_EQ(got[g2.get()], 3);
  EXPECT_EQ(got[g3.get()], 3);
  EXPECT_EQ(got[h1.get()], 9);
  EXPECT_EQ(got[plain.get()], 9);

  // Consecutive messages go to different members.
  SubscriptionList subs;
  QosList qoss;
  std::vector<subscription*> order;
  // The test does not assume which member comes first, because the earlier messages have already
  // moved the rotation on. It requires only that three messages in a row reach three different
  // members.
  for (int i = 0; i < 3; ++i) {
    auto p = pub("s/y", 1);
    t.MatchSubscribers(&p, subs, qoss);
    for (auto& s : subs)
      if (s->groupName == "g1") order.push_back(s.get());
  }
  ASSERT_EQ(order.size(), 3u);
  EXPECT_NE(order[0], order[1]);
  EXPECT_NE(order[1], order[2]);
  EXPECT_NE(order[0], order[2]);

  // A member that leaves is no longer chosen; the group goes on with the others.
  ASSERT_FALSE(t.Unsubscribe(g2));
  // Ten messages over the two members left give five each, wherever the rotation stands when g2
  // leaves.
  got = tally(t, "s/x", 10);
  EXPECT_EQ(got[g2.get()], 0);
  EXPECT_EQ(got[g1.get()] + got[g3.get()], 10);
  EXPECT_EQ(got[g1.get()], 5);

  // Removing a shared record from a node where its group has no such member fails.
  EXPECT_EQ(t.Unsubscribe(g2).message(), "未找到订阅的主题");
}

TEST(SharedGroups, MemberWhoseClientIsGoneIsPassedOver) {
  topics t;
  auto c1 = fakeClient();
  auto gone = fakeClient();
  auto a = makeSub(c1, "q", 2, "g");
  auto b = makeSub(gone, "q", 2, "g");
  t.Subscribe(a);
  t.Subscribe(b);
  // This drops the last handle to the client, although the record b itself is still held by the
  // test and the store. The turns that would fall to b must go to a, so a receives all six
  // messages.
  gone.reset();
  auto got = tally(t, "q", 6);
  EXPECT_EQ(got[a.get()], 6);
  EXPECT_EQ(got[b.get()], 0);
}

TEST(SharedGroups, QosIsTheMembersOwn) {
  topics t;
  auto c1 = fakeClient(), c2 = fakeClient();
  t.Subscribe(makeSub(c1, "q", 0, "g"));
  t.Subscribe(makeSub(c2, "q", 2, "g"));
  SubscriptionList subs;
  QosList qoss;
  // Counts messages by served QoS. The two members alternate, so four messages give two at 0 and
  // two at 2.
  std::map<int, int> served;
  for (int i = 0; i < 4; ++i) {
    auto p = pub("q", 2);
    t.MatchSubscribers(&p, subs, qoss);
    ASSERT_EQ(subs.size(), 1u);
    // The message is published at 2, the highest value, so the minimum is always the QoS of the
    // chosen member.
    EXPECT_EQ(qoss[0], subs[0]->qos);
    ++served[qoss[0]];
  }
  EXPECT_EQ(served[0], 2);
  EXPECT_EQ(served[2], 2);
}

// The rows fix the pattern: the group must not be empty, and letters, digits, "_" and "-" are
// accepted while "." is not. The separator after the group is required, though the inner filter
// may be empty. A newline in the inner filter prevents a match, but a carriage return does not.
TEST(ParseSharedFilter, Pattern) {
  struct Case {
    std::string filter;
    bool match;
    std::string group, inner;
  };
  const Case cases[] = {
      {"$share/g1/a/b", true, "g1", "a/b"},
      {"$share/g_-9/#", true, "g_-9", "#"},
      {"$share/g/", true, "g", ""},
      {"$share/g1", false, "", ""},
      {"$share/g.1/a", false, "", ""},
      {"$share//a", false, "", ""},
      {"$share/g/a\nb", false, "", ""},
      {"$share/g/a\rb", true, "g", "a\rb"},
      {"x$share/g/a", false, "", ""},
      // Long texts, in one level and in many, as a SUBSCRIBE can carry them.
      {"$share/g/" + std::string(65000, 'a'), true, "g", std::string(65000, 'a')},
      {"$share/" + std::string(60000, 'g') + "/a", true, std::string(60000, 'g'), "a"},
      {"$share/g/" + std::string(65000, '/'), true, "g", std::string(65000, '/')},
  };
  for (const auto& c : cases) {
    std::optional<SharedFilter> m = ParseSharedFilter(c.filter);
    EXPECT_EQ(m.has_value(), c.match) << c.filter.substr(0, 40);
    // The expectation above does not stop the test on a mismatch, so m is checked again before it
    // is dereferenced.
    if (c.match && m) {
      EXPECT_EQ(m->group, c.group);
      EXPECT_EQ(m->filter, c.inner);
    }
  }
}

// Matches run under the reader lock while subscriptions change under the writer lock.
TEST(Topics, ConcurrentMatchAndChange) {
  topics t;
  auto c = fakeClient();
  auto fixed = makeSub(c, "a/+/c", 1);
  t.Subscribe(fixed);
  std::atomic<bool> stop{false};
  std::atomic<int> misses{0};
  std::thread reader([&] {
    SubscriptionList subs;
    QosList qoss;
    // The stop flag ends the loop early once the writer is done, and the count bounds it
    // otherwise.
    for (int i = 0; i < 20000 && !stop; ++i) {
      auto p = pub("a/b/c", 1);
      t.MatchSubscribers(&p, subs, qoss);
      if (std::find(subs.begin(), subs.end(), fixed) == subs.end()) ++misses;
    }
  });
  // The changing filters "a/0/#" to "a/6/#" never match "a/b/c", but they share the node "a" with
  // the fixed one. Their pruning must therefore stop at "a". Odd rounds use a shared group, so
  // both kinds of record are entered and removed.
  for (int i = 0; i < 2000; ++i) {
    auto s = makeSub(c, "a/" + std::to_string(i % 7) + "/#", 0, i % 2 ? "g" : "");
    t.Subscribe(s);
    t.Unsubscribe(s);
  }
  // The reader has to be joined before its lists and the miss count are judged; only the fixed
  // subscription may remain by then.
  stop = true;
  reader.join();
  EXPECT_EQ(misses, 0);
  EXPECT_EQ(t.SubscriptionCount(), 1u);
}

}  // namespace
}  // namespace broker
