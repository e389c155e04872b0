// Topic levels as NATS subject tokens: the escape goes both ways for every level, and a NATS
// subscription for a filter receives exactly the names the local subscription tree matches.
#include "cluster/subject.h"

#include "broker/topics.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace cluster {
namespace {

// Each "/" becomes "." and each level becomes one token. An empty level is written as a lone "%",
// so "a//b" gives "p.a.%.b". A real percent sign is written "%25", which keeps the two apart.
// Control bytes, space, ".", "*", ">" and DEL become "%" with two upper-case hex digits, while
// UTF-8 text passes unchanged.
TEST(Subject, TopicsTable) {
  struct Case {
    std::string topic, subject;
  };
  const Case cases[] = {
      {"a/b", "p.a.b"},
      {"a", "p.a"},
      {"a//b", "p.a.%.b"},
      {"/a", "p.%.a"},
      {"a/", "p.a.%"},
      {"/", "p.%.%"},
      {"v1.2/x y", "p.v1%2E2.x%20y"},
      {"a*/>", "p.a%2A.%3E"},
      {"100%", "p.100%25"},
      {"%", "p.%25"},
      {"%25", "p.%2525"},
      {"tab\there", "p.tab%09here"},
      {"cr\r\nlf", "p.cr%0D%0Alf"},
      {"del\x7f", "p.del%7F"},
      {"\x01", "p.%01"},
      {"中文/温度", "p.中文.温度"},
      {"$SYS/x", "p.$SYS.x"},
      {"+/#", "p.+.#"},  // in a name these are plain text (a PUBLISH never carries them)
      {"_/-/~", "p._.-.~"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(TopicSubject("p", c.topic), c.subject) << c.topic;
    // The length function must agree with the string actually built, byte for byte, or a caller
    // that sizes a buffer by it would be wrong.
    EXPECT_EQ(TopicSubjectLength("p", c.topic), c.subject.size()) << c.topic;
    auto back = SubjectTopic("p", c.subject);
    ASSERT_TRUE(back) << c.subject;
    EXPECT_EQ(*back, c.topic) << c.subject;
  }
}

TEST(Subject, NoTokenIsEmptyOrHoldsWhatNatsReads) {
  for (const std::string topic : {"a//b", "/", "//", "a/", ". * >", "x\x01y/\x7f"}) {
    const std::string s = TopicSubject("p", topic);
    EXPECT_EQ(s.find(".."), std::string::npos) << topic;
    EXPECT_NE(s.back(), '.') << topic;
    // substr(2) skips the prefix "p.", leaving the encoded levels and the dots between them. The
    // byte is compared as unsigned, since UTF-8 bytes are negative where char is signed.
    for (char ch : s.substr(2)) {
      const auto b = static_cast<unsigned char>(ch);
      EXPECT_TRUE(b > 0x20 && b != 0x7f && ch != '*' && ch != '>') << topic;
    }
  }
}

TEST(Subject, RoundTripOfEveryByte) {
  // Every byte value alone, and random levels of them: decoding gives the level back.
  for (int b = 0; b < 256; ++b) {
    // "/" separates levels, so it can't occur inside one.
    if (b == '/') continue;
    const std::string level(1, static_cast<char>(b));
    std::string tok;
    AppendToken(tok, level);
    auto back = DecodeToken(tok);
    ASSERT_TRUE(back) << b;
    EXPECT_EQ(*back, level) << b;
  }
  // The fixed seed gives the same topics on every run, so a failure can be repeated.
  std::mt19937 rng(7);
  for (int i = 0; i < 2000; ++i) {
    std::string topic;
    // Lengths run from 0 to 11, so the empty topic is tried as well.
    const int n = static_cast<int>(rng() % 12);
    for (int k = 0; k < n; ++k) {
      // "/" is listed twice to make empty levels more frequent, and "%", "2" and "F" together can
      // form text that looks like an escape. The array has no terminating zero, so sizeof counts
      // just the listed characters.
      const char pool[] = {'a', '.', '*', '>', '%', ' ', '/', '/', '\x01', '\x7f', '2', 'F', '\xe4'};
      topic += pool[rng() % sizeof pool];
    }
    auto back = SubjectTopic("pre.0", TopicSubject("pre.0", topic));
    ASSERT_TRUE(back) << topic;
    EXPECT_EQ(*back, topic);
  }
}

// Decoding accepts only the spelling the encoder produces, so that a level has exactly one token.
// "%41" is refused because "A" needs no escape, and "%2e" because the hex digits must be upper
// case.
TEST(Subject, RefusesTokensItDoesNotMake) {
  for (const char* tok : {"", "%2", "%zz", "%41", "a%2e", "%2e", "*", ">", "a b"}) {
    EXPECT_FALSE(DecodeToken(tok)) << tok;
  }
  EXPECT_FALSE(SubjectTopic("p", "q.a"));
  EXPECT_FALSE(SubjectTopic("p", "p"));
  EXPECT_FALSE(SubjectTopic("p", "p.a..b"));
}

// In MQTT "a/#" also matches "a" itself, but the NATS wildcard ">" needs at least one more token.
// Such a filter therefore takes two subjects, "p.a.>" and "p.a". A bare "#" has no parent level
// and needs one.
TEST(Subject, FilterSubjects) {
  struct Case {
    std::string filter;
    std::vector<std::string> subjects;
  };
  const Case cases[] = {
      {"a/b", {"p.a.b"}},
      {"a/+", {"p.a.*"}},
      {"+", {"p.*"}},
      {"a/#", {"p.a.>", "p.a"}},
      {"#", {"p.>"}},
      {"+/#", {"p.*.>", "p.*"}},
      {"a//#", {"p.a.%.>", "p.a.%"}},
      {"a.b/+/c d", {"p.a%2Eb.*.c%20d"}},
      {"/", {"p.%.%"}},
  };
  for (const auto& c : cases) EXPECT_EQ(FilterSubjects("p", c.filter), c.subjects) << c.filter;
}

TEST(Subject, MatchesLikeNats) {
  EXPECT_TRUE(SubjectMatches("p.a.*", "p.a.b"));
  EXPECT_FALSE(SubjectMatches("p.a.*", "p.a"));
  EXPECT_FALSE(SubjectMatches("p.a.*", "p.a.b.c"));
  EXPECT_TRUE(SubjectMatches("p.a.>", "p.a.b.c"));
  EXPECT_FALSE(SubjectMatches("p.a.>", "p.a"));
  EXPECT_TRUE(SubjectMatches("p.a", "p.a"));
  EXPECT_FALSE(SubjectMatches("p.a", "p.ab"));
}

// A NATS subscription made for a filter receives a name exactly when the local subscription tree
// matches the name to the filter.
TEST(Subject, NatsInterestAgreesWithTheLocalTree) {
  const std::vector<std::string> filters = {
      "a",   "a/",    "/a",     "a//b",  "a/#",  "a/+", "+",   "#",   "+/+",   "/",   "+/",
      "a/b", "a/+/c", "+/b",    "//#",   "a//#", "/+",  "+/#", "a.b", "a b",   "*/x", ">",
      "a/%", "中/+",  "$SYS/#", "a/b/#", "x/>",  "a/*", "%/#", "a/ ", "+/+/+",
  };
  const std::vector<std::string> names = {
      "a",   "a/",  "/a", "a//b", "a/b",   "a/b/c",  "/",   "//",  "b",   "a/b/", "x/b", "/b",      "a.b",
      "a b", "*/x", ">",  "a/%",  "中/文", "$SYS/q", "a/ ", "a/*", "x/>", "%/1",  "a//", "a/b/c/d", "%",
  };
  // The aliasing constructor shares ownership of an int but stores a null pointer: the
  // subscription gets a client pointer with an owner and no client object behind it.
  auto c = std::shared_ptr<broker::client>(std::make_shared<int>(0), nullptr);
  for (const auto& f : filters) {
    // A new tree for each filter, so that a match can come from this filter alone.
    auto tree = broker::NewTopics();
    auto sub = std::make_shared<broker::subscription>();
    sub->client = c;
    sub->topic = f;
    sub->qos = 0;
    ASSERT_FALSE(tree->Subscribe(sub).second) << f;
    const auto subjects = FilterSubjects("p.0", f);
    for (const auto& n : names) {
      broker::SubscriptionList subs;
      broker::QosList qoss;
      mqtt::PublishPacket p(n, "x", 0);
      ASSERT_FALSE(tree->MatchSubscribers(&p, subs, qoss)) << n;
      const bool local = !subs.empty();
      bool nats = false;
      const std::string subject = TopicSubject("p.0", n);
      // One matching subject is enough, since a filter ending in "/#" may have two.
      for (const auto& s : subjects) nats = nats || SubjectMatches(s, subject);
      EXPECT_EQ(nats, local) << "filter " << f << " name " << n;
    }
  }
}

}  // namespace
}  // namespace cluster

namespace cluster {
namespace {

// Here the escape character is "=" and "/" stays as it is, so empty levels need no mark. Bytes
// outside letters, digits, "-", "_" and "/" are escaped one by one: "中" is three bytes in UTF-8
// and becomes "=E4=B8=AD".
TEST(KvKey, TableAndRoundTrip) {
  EXPECT_EQ(KvKey("a/b"), "a/b");
  EXPECT_EQ(KvKey("a//b"), "a//b");
  EXPECT_EQ(KvKey("a.b c"), "a=2Eb=20c");
  EXPECT_EQ(KvKey("x=1"), "x=3D1");
  EXPECT_EQ(KvKey("中"), "=E4=B8=AD");
  for (const std::string topic : {"a", "/", "a/", "/a", "a.b", "=", "=3D", "%", "* >", "温度/1", "\x01\x7f"}) {
    const std::string key = KvKey(topic);
    for (char ch : key) {
      EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(ch)) || ch == '-' || ch == '_' || ch == '/' || ch == '=')
          << topic;
    }
    auto back = KvKeyTopic(key);
    ASSERT_TRUE(back) << topic;
    EXPECT_EQ(*back, topic);
  }
  // "=41" stands for "A", which is never escaped, so it is refused like the incomplete and non-hex
  // forms.
  for (const char* bad : {"a.b", "=2", "=zz", "=41", "a b"}) EXPECT_FALSE(KvKeyTopic(bad)) << bad;
}

}  // namespace
}  // namespace cluster
