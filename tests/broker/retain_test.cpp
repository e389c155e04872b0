// The retained-message tree: store, replace, remove, prune and the selections of filters.
#include "broker/topics.h"

#include "broker/errors.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

namespace broker {
namespace {

mqtt::PublishPacket retained(std::string topic, std::string payload, std::uint8_t qos = 0) {
  return mqtt::PublishPacket(std::move(topic), std::move(payload), qos, true, qos ? 7 : 0);
}

std::multiset<std::string> topicsOf(const std::vector<mqtt::PublishPacket>& msgs) {
  std::multiset<std::string> out;
  for (const auto& m : msgs) out.emplace(m.TopicName());
  return out;
}

std::multiset<std::string> select(topics& t, const std::string& filter) {
  std::vector<mqtt::PublishPacket> msgs;
  EXPECT_FALSE(t.GetRetained(filter, msgs)) << filter;
  return topicsOf(msgs);
}

TEST(Retained, SelectionTable) {
  topics t;
  for (const char* name : {"a", "a/b", "a/b/c", "b", "/x", "$SYS/broker/x", "/"}) {
    auto p = retained(name, "v");
    ASSERT_FALSE(t.Retain(&p)) << name;
  }
  struct Case {
    const char* filter;
    std::multiset<std::string> want;
  };
  const Case cases[] = {
      {"a/#", {"a", "a/b", "a/b/c"}},
      {"a/+", {"a/b"}},
      {"+", {"a", "b"}},  // "/" is two empty levels
      {"a", {"a"}},
      {"a/", {}},  // "a" then an empty level: not the name "a"
      {"+/", {"/"}},
      {"a/b", {"a/b"}},
      {"a/+/c", {"a/b/c"}},
      {"#", {"a", "a/b", "a/b/c", "b", "/x", "$SYS/broker/x", "/"}},
      {"+/x", {"/x"}},
      {"$SYS/#", {"$SYS/broker/x"}},
      {"+/broker/+", {"$SYS/broker/x"}},
      {"", {}},
      {"c", {}},
      {"a/b/c/d", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(select(t, c.filter), c.want) << c.filter;
  EXPECT_EQ(t.RetainedCount(), 7u);
}

// A name that no filter can select ([MQTT-4.7.3-1] an empty one, [MQTT-3.3.2-2] one with a
// wildcard) could never be delivered: it is not retained, and "#" selects nothing of it.
TEST(Retained, NamesNoFilterSelectsAreRefused) {
  topics t;
  for (const char* name : {"", "+", "#", "a/+", "w/+/x", "a/#"}) {
    auto p = retained(name, "v");
    EXPECT_TRUE(t.Retain(&p).is(Errc::invalidTopic)) << name;
  }
  EXPECT_EQ(t.RetainedCount(), 0u);
  EXPECT_EQ(t.RetainedBytes(), 0u);
  EXPECT_TRUE(select(t, "#").empty());
}

// The bounds count messages and the bytes of their topics and payloads; a replacement counts
// only the difference, and a removal frees its share.
TEST(Retained, BoundsOnCountAndBytes) {
  topics t(0, RetainedLimits{3, 20});
  auto a = retained("a", "12345");  // 6 bytes
  auto b = retained("b", "12345");  // 6
  auto c = retained("c", "123");    // 4: 16 in all
  for (auto* p : {&a, &b, &c}) ASSERT_FALSE(t.Retain(p));
  EXPECT_EQ(t.RetainedBytes(), 16u);
  auto d = retained("d", "1");
  EXPECT_TRUE(t.Retain(&d).is(Errc::retainedMessages));
  auto bigger = retained("c", "12345678");  // 9 bytes in place of 4: 21
  EXPECT_TRUE(t.Retain(&bigger).is(Errc::retainedBytes));
  auto same = retained("c", "1234567");  // 8 in place of 4: 20
  ASSERT_FALSE(t.Retain(&same));
  EXPECT_EQ(t.RetainedBytes(), 20u);
  auto clear = retained("a", "");
  ASSERT_FALSE(t.Retain(&clear));
  EXPECT_EQ(t.RetainedBytes(), 14u);
  ASSERT_FALSE(t.Retain(&d));
  EXPECT_EQ(t.RetainedCount(), 3u);
  EXPECT_EQ(select(t, "c").size(), 1u);
}

TEST(Retained, ReplaceAndRemove) {
  topics t;
  auto on = retained("lamp/1", "on", 1);
  auto off = retained("lamp/1", "off", 2);
  ASSERT_FALSE(t.Retain(&on));
  ASSERT_FALSE(t.Retain(&off));
  std::vector<mqtt::PublishPacket> msgs;
  ASSERT_FALSE(t.GetRetained("lamp/1", msgs));
  ASSERT_EQ(msgs.size(), 1u);
  EXPECT_EQ(msgs[0].Payload(), "off");
  EXPECT_EQ(msgs[0].FixedHeader.Qos, 2);
  EXPECT_TRUE(msgs[0].FixedHeader.Retain);
  // The body is shared with the stored record, not copied.
  EXPECT_EQ(msgs[0].Body.get(), off.Body.get());
  EXPECT_EQ(t.RetainedCount(), 1u);

  auto empty = retained("lamp/1", "");
  ASSERT_FALSE(t.Retain(&empty));
  EXPECT_TRUE(select(t, "#").empty());
  EXPECT_EQ(t.RetainedCount(), 0u);
  // The path was pruned: removing again finds no node.
  EXPECT_EQ(t.Retain(&empty).message(), "未找到主题");
}

TEST(Retained, RemovalKeepsOthers) {
  topics t;
  auto a = retained("a", "1");
  auto ab = retained("a/b", "2");
  auto abc = retained("a/b/c", "3");
  for (auto* p : {&a, &ab, &abc}) ASSERT_FALSE(t.Retain(p));
  auto rm = retained("a/b", "");
  ASSERT_FALSE(t.Retain(&rm));
  EXPECT_EQ(select(t, "#"), (std::multiset<std::string>{"a", "a/b/c"}));
  // The node of "a/b" stays (it has a child), so removing it again is no error.
  ASSERT_FALSE(t.Retain(&rm));
  EXPECT_EQ(t.RetainedCount(), 2u);
  auto rmc = retained("a/b/c", "");
  ASSERT_FALSE(t.Retain(&rmc));
  // Now "b" and "c" are pruned, "a" keeps its message.
  EXPECT_EQ(t.Retain(&rm).message(), "未找到主题");
  EXPECT_EQ(select(t, "#"), (std::multiset<std::string>{"a"}));
  // A name that never had a message and has no node.
  auto never = retained("x/y", "");
  EXPECT_EQ(t.Retain(&never).message(), "未找到主题");
}

TEST(Retained, LevelErrors) {
  topics t;
  auto bad = retained("a/b#", "v");
  EXPECT_TRUE(t.Retain(&bad).is(Errc::invalidTopic));  // a wildcard anywhere: never retained
  auto clearBad = retained("a/b#", "");
  EXPECT_EQ(t.Retain(&clearBad).message(), "通配符“#”必须占据整个主题级别");
  auto ok = retained("a/b", "v");
  ASSERT_FALSE(t.Retain(&ok));
  std::vector<mqtt::PublishPacket> msgs;
  EXPECT_EQ(t.GetRetained("a/#/b", msgs).message(), "通配符“#”和“+”必须占据整个主题级别");
  EXPECT_EQ(t.GetRetained("+/b+", msgs).message(), "通配符“+”必须占据整个主题级别");
}

// Storing, selecting and removing a retained message is safe on its own whatever the depth of
// its name (here without a level bound), and so is dropping the store with it.
TEST(Retained, VeryDeepNamesAreStoredSelectedRemovedAndDropped) {
  constexpr std::size_t kLevels = 300000;
  const std::string deep(kLevels, '/');
  std::string plus;
  for (std::size_t i = 0; i < kLevels; ++i) plus += "+/";
  auto t = std::make_unique<topics>();
  auto m = retained(deep, "v");
  ASSERT_FALSE(t->Retain(&m));
  EXPECT_EQ(select(*t, "#").size(), 1u);
  EXPECT_EQ(select(*t, deep).size(), 1u);
  EXPECT_EQ(select(*t, plus).size(), 1u);
  auto gone = retained(deep, "");
  ASSERT_FALSE(t->Retain(&gone));
  EXPECT_EQ(t->RetainedCount(), 0u);
  EXPECT_EQ(select(*t, "#").size(), 0u);
  ASSERT_FALSE(t->Retain(&m));
  t.reset();
}

TEST(Retained, NamesDeeperThanTheBoundAreNotStored) {
  topics t(2);
  auto ok = retained("a/b", "v");
  ASSERT_FALSE(t.Retain(&ok));
  auto deep = retained("a/b/c", "v");
  EXPECT_TRUE(t.Retain(&deep).is(Errc::tooManyLevels));
  EXPECT_EQ(t.RetainedCount(), 1u);
  EXPECT_EQ(select(t, "#"), std::multiset<std::string>{"a/b"});
  // Removing finds no node there: the usual answer, not the bound.
  auto gone = retained("a/b/c", "");
  EXPECT_EQ(t.Retain(&gone).message(), "未找到主题");
}

TEST(Retained, AppendsWithoutEmptying) {
  topics t;
  auto a = retained("a", "1");
  t.Retain(&a);
  std::vector<mqtt::PublishPacket> msgs;
  t.GetRetained("a", msgs);
  t.GetRetained("#", msgs);  // the same message selected twice is listed twice
  EXPECT_EQ(msgs.size(), 2u);
}

}  // namespace
}  // namespace broker
