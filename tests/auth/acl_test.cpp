/*
 * Exercises rule-file access control from the inside out: first the parsing of rule text, then
 * topic splitting, topic matching and the verdict of a single rule, and last whole decisions by
 * the checker. The parsing and decision tests mostly pass their text through load, which writes a
 * temporary file and reads it back with AclConfigLoad. The decision tests hand that configuration
 * to expectVerdicts, which puts a table of requests to one checker. A failure in an early test
 * usually explains the failures in the tests built on that step. In actions and rules alike, "1"
 * is subscribe and "2" is publish, and a rule may use "3" for both.
 */
#include "plugin/auth/authfile/acl.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

// A rule file in a fresh temporary directory.
class RuleFile {
 public:
  explicit RuleFile(const std::string& text) {
    // mkdtemp overwrites the X characters in place, so this has to be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/tarq-acl-XXXXXX";
    dir_ = mkdtemp(tmpl);
    path_ = (dir_ / "acl.conf").string();
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before a test can read it. Binary mode keeps bytes such as "\r\n" as the test wrote
    // them.
    std::ofstream(path_, std::ios::binary) << text;
  }
  ~RuleFile() {
    std::error_code ec;
    // The overload with an error code reports a failed removal instead of throwing; an exception
    // leaving a destructor would end the whole run.
    std::filesystem::remove_all(dir_, ec);
  }
  const std::string& path() const { return path_; }

 private:
  std::filesystem::path dir_;
  std::string path_;
};

// The rule file is deleted when f leaves scope, so a caller can use only what was read during the
// load. A failed load is recorded as a test failure and yields a default configuration, which lets
// callers dereference the result without a check. EXPECT is needed because ASSERT cannot be used
// in a function that returns a value.
std::shared_ptr<acl::ACLConfig> load(const std::string& text) {
  RuleFile f(text);
  auto c = acl::AclConfigLoad(f.path());
  EXPECT_TRUE(c.ok()) << (c.ok() ? "" : c.error().message());
  return c.ok() ? *c : std::make_shared<acl::ACLConfig>();
}

TEST(AclParse, ReadsRulesUntilBlankLine) {
  // The line of blanks before "deny ip" ends the reading, so neither that rule nor the text after
  // it is parsed. Were reading to go on, the last line would fail the load. A "#" starts a comment
  // only at the start of a line; in the "deny" rule it is the topic. The space after \x0b also
  // ends the escape, which would otherwise swallow the "d" and "e" of "deny" as hex digits.
  auto c = load(
      "# comment\n"
      "; comment\n"
      "// comment\n"
      "* comment\n"
      "  allow \t username  u1   3  a/b,c/%u,,d  \r\n"
      "\x0b deny clientid * 1 #\xc2\xa0\n"  // vertical tab and U+00A0 trimmed
      "#still a comment\n"
      "   \t  \n"
      "deny ip 1.2.3.4 2 x\n"
      "this line is never read\n");
  // ASSERT stops the test here, since the indexing below would run past the end if fewer rules
  // were read.
  ASSERT_EQ(c->Info.size(), 2u);
  const auto& r = *c->Info[0];
  EXPECT_EQ(r.Auth, "allow");
  EXPECT_EQ(r.Typ, "username");
  EXPECT_EQ(r.Val, "u1");
  EXPECT_EQ(r.PubSub, "3");
  // Two adjacent commas leave an empty topic in the list, and "%u" is stored as written:
  // placeholders are filled in per request, not at load time.
  EXPECT_EQ(r.Topics, (std::vector<std::string>{"a/b", "c/%u", "", "d"}));
  EXPECT_EQ(c->Info[1]->Auth, "deny");
  EXPECT_EQ(c->Info[1]->Topics, (std::vector<std::string>{"#"}));
}

// Each Unicode blank is three bytes long in UTF-8, so splitting on single ASCII characters would
// leave "allow", the user type and the value joined in one field. The final rule counts even
// though no line feed closes it.
TEST(AclParse, LastLineWithoutLineFeedAndUnicodeBlanks) {
  // U+3000 (ideographic space) and U+2003 (em space) separate fields like ASCII blanks.
  auto c = load("allow\xe3\x80\x80username\xe2\x80\x83u 2 t");
  ASSERT_EQ(c->Info.size(), 1u);
  EXPECT_EQ(c->Info[0]->Val, "u");
  EXPECT_EQ(c->Info[0]->Topics, (std::vector<std::string>{"t"}));
}

// Both texts load successfully with zero rules. In the second, the blank first line already ends
// the reading, so the well-formed rule after it has no effect.
TEST(AclParse, EmptyFileAndLeadingBlankLineGiveNoRules) {
  EXPECT_TRUE(load("")->Info.empty());
  EXPECT_TRUE(load("\nallow username u 3 #\n")->Info.empty());
}

// One bad line refuses the whole file; it is neither skipped nor do the rules before it survive.
// Fields are compared as exact text: "03" is refused although it equals 3 as a number, and "Allow"
// fails on its capital letter.
TEST(AclParse, MalformedLinesFailTheLoad) {
  struct Case {
    std::string line;
    std::string trimmed;
  };
  const std::vector<Case> cases = {
      {"allow username u 3", "allow username u 3"},          // four fields
      {"allow username u 3 a b", "allow username u 3 a b"},  // six fields
      {"Allow username u 3 a", "Allow username u 3 a"},      // case of the verdict
      {"allow user u 3 a", "allow user u 3 a"},              // unknown type
      {"allow ClientID u 3 a", "allow ClientID u 3 a"},
      {"allow clientid u 4 a", "allow clientid u 4 a"},  // unknown action
      {"allow clientid u 03 a", "allow clientid u 03 a"},
      {"  deny ip * 0 a \t", "deny ip * 0 a"},
  };
  for (const auto& c : cases) {
    // The bad line sits between two good ones, so the load can fail only because of the line under
    // test.
    RuleFile f("allow username ok 3 #\n" + c.line + "\nallow username later 3 #\n");
    auto r = acl::AclConfigLoad(f.path());
    ASSERT_FALSE(r.ok()) << c.line;
    // The message quotes the line without its outer blanks: the last case starts with two spaces
    // and ends in a space and a tab, but is reported as "deny ip * 0 a".
    EXPECT_EQ(r.error().message(), "\"" + c.trimmed + "\" format is error") << c.line;
  }
}

TEST(AclParse, MissingFile) {
  auto r = acl::AclConfigLoad("/nonexistent-dir/acl.conf");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "open /nonexistent-dir/acl.conf: no such file or directory");
}

// A slash at either end of a topic becomes a level named "/", so "/a/" gives "/", "a", "/" and a
// lone "/" gives two such levels. The empty topic also gives one "/" level. Subscriptions may hold
// wildcards, with "#" refused before the last level, while publishing refuses "+" and "#"
// anywhere: "a#" splits as a subscription but fails as a publish.
TEST(AclSplit, SubscribeAndPublishLevels) {
  using V = std::vector<std::string>;
  struct Case {
    std::string topic;
    bool sub;
    V levels;
    std::string err;
  };
  const std::vector<Case> cases = {
      {"a/b", true, V{"a", "b"}, ""},
      {"/a", true, V{"/", "a"}, ""},
      {"a/", true, V{"a", "/"}, ""},
      {"", true, V{"/"}, ""},
      {"/", true, V{"/", "/"}, ""},
      {"a/+/#", true, V{"a", "+", "#"}, ""},
      {"+a/b", true, V{"+a", "b"}, ""},  // only inner levels are checked for "+"
      {"a#", true, V{"a#"}, ""},
      {"a/#/b", true, {}, "Topic format error with index of #"},
      {"#/", true, {}, "Topic format error with index of #"},
      {"a//b", true, {}, "Topic format error with index of //"},
      {"a/b+/c", true, {}, "Topic format error with index of +"},
      {"a/b", false, V{"a", "b"}, ""},
      {"/a/", false, V{"/", "a", "/"}, ""},
      {"", false, V{"/"}, ""},
      {"a/+", false, {}, "PublishBridge Topic format error with + and #"},
      {"a#", false, {}, "PublishBridge Topic format error with + and #"},
      {"a//b", false, {}, "Topic format error with index of //"},
  };
  for (const auto& c : cases) {
    auto r = c.sub ? acl::SubscribeTopicSpilt(c.topic) : acl::PublishTopicSpilt(c.topic);
    // An empty err marks a case that must split; the levels of failing cases stay empty because
    // they are not compared.
    if (c.err.empty()) {
      ASSERT_TRUE(r.ok()) << c.topic << ": " << r.error().message();
      EXPECT_EQ(*r, c.levels) << c.topic;
    } else {
      ASSERT_FALSE(r.ok()) << c.topic;
      EXPECT_EQ(r.error().message(), c.err) << c.topic;
    }
  }
}

// The first argument is the topic asked for and the second the topic in the rule; swapping them
// changes the result, as "a/b/c" against "a/b" matches but "a" against "a/b" does not. A topic
// that cannot be split matches nothing on either side, so even the rule "#" does not cover "a//b".
TEST(AclMatch, PublishAndSubscribe) {
  struct Case {
    std::string requested;
    std::string rule;
    bool pub;
    bool sub;
  };
  const std::vector<Case> cases = {
      {"a/b", "a/b", true, true},   {"a/b/c", "a/b", true, true},  // a rule covers the levels below it
      {"a", "a/b", false, false},   {"a/x", "a/+", true, true},   {"a/x/y", "a/+", true, true},
      {"a/#", "a/+", false, true},                                // for subscriptions "+" in the rule covers "#"
      {"a/#", "a/b", false, false}, {"a/+", "a/b", false, true},  // "+" in the filter covers one rule level
      {"x/y", "#", true, true},     {"", "#", true, true},        {"a/b", "a//b", false, false},  // malformed rule
      {"a//b", "#", false, false},                                                                // malformed request
      {"A/b", "a/b", false, false},
  };
  for (const auto& c : cases) {
    // The two answers differ only for requests holding a wildcard, which cannot be published to:
    // "a/+" against "a/b" is no match for a publish but is one for a subscription.
    EXPECT_EQ(acl::pubTopicMatch(c.requested, c.rule), c.pub) << c.requested << " vs " << c.rule;
    EXPECT_EQ(acl::subTopicMatch(c.requested, c.rule), c.sub) << c.requested << " vs " << c.rule;
  }
}

// The verdict of a rule already known to match. An allow rule says yes when its action is the
// requested one or "3"; a deny rule says the exact opposite. So "deny" for "1" asked about "2"
// answers true: it forbids subscribing and thereby permits publishing.
TEST(AclVerdict, CheckAuthTable) {
  struct Case {
    std::string auth, pubsub, action;
    bool want;
  };
  const std::vector<Case> cases = {
      {"allow", "2", "2", true},  {"allow", "3", "2", true}, {"allow", "1", "2", false}, {"deny", "1", "2", true},
      {"deny", "2", "2", false},  {"deny", "3", "2", false}, {"allow", "1", "1", true},  {"allow", "3", "1", true},
      {"allow", "2", "1", false}, {"deny", "2", "1", true},  {"deny", "1", "1", false},  {"deny", "3", "1", false},
  };
  for (const auto& c : cases) {
    acl::AuthInfo r;
    r.Auth = c.auth;
    r.PubSub = c.pubsub;
    EXPECT_EQ(r.checkAuth(c.action), c.want) << c.auth << " " << c.pubsub << " action " << c.action;
  }
}

// The tables below fill this by position, and most fields are strings, so reordering them would
// still compile while silently moving values into the wrong field.
struct Request {
  std::string action, clientID, username, ip, topic;
  bool want;
};

void expectVerdicts(const std::string& rules, const std::vector<Request>& requests) {
  auto config = load(rules);
  acl::aclAuth a(config);
  // One checker answers the whole table, so an earlier request must not influence a later verdict.
  for (const auto& r : requests) {
    // Connecting succeeds for each client, user and password tried here, even those the rules
    // refuse: the rules decide on topics only.
    EXPECT_TRUE(a.CheckConnect(r.clientID, r.username, "any"));
    EXPECT_EQ(a.CheckACL(r.action, r.clientID, r.username, r.ip, r.topic), r.want)
        << "rules:\n"
        << rules << "request: action " << r.action << " client " << r.clientID << " user " << r.username << " ip "
        << r.ip << " topic " << r.topic;
  }
}

// A request that no rule matches is refused. That is why user "u2" and the empty user name get no,
// although no rule denies them.
TEST(AclCheck, SingleUserRule) {
  expectVerdicts("allow username u1 3 #\n", {
                                                {"2", "c", "u1", "1.1.1.1", "any/where", true},
                                                {"1", "c", "u1", "1.1.1.1", "x/#", true},
                                                {"2", "c", "u2", "1.1.1.1", "any/where", false},
                                                {"1", "c", "", "1.1.1.1", "x", false},
                                            });
}

// A rule matching the client and topic settles the request even when it names the other action.
// With only a deny for subscribing, publishing is allowed, although an unmatched request would be
// refused; with only an allow for subscribing, publishing is refused.
TEST(AclCheck, RuleForTheOtherActionStillDecides) {
  expectVerdicts("deny clientid * 1 #\n", {
                                              {"2", "c", "u", "ip", "a", true},
                                              {"1", "c", "u", "ip", "a", false},
                                          });
  expectVerdicts("allow clientid * 1 #\n", {
                                               {"2", "c", "u", "ip", "a", false},
                                               {"1", "c", "u", "ip", "a", true},
                                           });
}

// "%c" stands for the client identifier, so client "d1" gets "dev/d1" and the levels below it, but
// neither "dev/d2" nor the shorter "dev". Identifiers holding "+" or "#" must not be filled in: a
// client called "+" would turn the rule into "dev/+", which covers the topics of other devices.
// The last request fails because the rule allows publishing only.
TEST(AclCheck, ClientIDPlaceholder) {
  expectVerdicts("allow clientid * 2 dev/%c\n", {
                                                    {"2", "d1", "u", "ip", "dev/d1", true},
                                                    {"2", "d1", "u", "ip", "dev/d1/t", true},
                                                    {"2", "d1", "u", "ip", "dev/d2", false},
                                                    {"2", "d1", "u", "ip", "dev", false},
                                                    {"2", "+", "u", "ip", "dev/d1", false},
                                                    {"2", "a#b", "u", "ip", "dev/d1", false},
                                                    {"1", "d1", "u", "ip", "dev/d1", false},
                                                });
}

// Requests under "home/" do not match the topic of the first rule and go on to the second. "a" is
// refused because the rule "a/+" needs a second level, while the subscription "a/#" is covered by
// it.
TEST(AclCheck, UsernamePlaceholderAndWildcards) {
  expectVerdicts("allow username * 3 a/+\nallow username * 3 home/%u/#\n",
                 {
                     {"1", "c", "u", "ip", "a/#", true},
                     {"1", "c", "u", "ip", "a", false},
                     {"2", "c", "bob", "ip", "home/bob/lamp", true},
                     {"2", "c", "bob", "ip", "home/alice/lamp", false},
                     {"2", "c", "#", "ip", "home/x/lamp", false},  // "%u" must not become "#"
                     {"2", "c", "%u", "ip", "home/%u/x", true},    // replaced by the literal name
                 });
}

// The refused topics "x/u" and "y/c" are what the rules would allow if the placeholder were
// replaced in the wrong rule type.
TEST(AclCheck, PlaceholderOnlyInItsOwnRuleType) {
  // "%u" in a clientid rule and "%c" in a username rule are plain text.
  expectVerdicts("allow clientid * 3 x/%u\nallow username * 3 y/%c\n", {
                                                                           {"2", "c", "u", "ip", "x/u", false},
                                                                           {"2", "c", "u", "ip", "x/%u", true},
                                                                           {"2", "c", "u", "ip", "y/c", false},
                                                                           {"2", "c", "u", "ip", "y/%c", true},
                                                                       });
}

TEST(AclCheck, FirstMatchingRuleInFileOrder) {
  expectVerdicts(
      "deny ip 10.0.0.9 3 #\n"
      "allow clientid admin 3 #\n"
      "deny username * 2 secret\n"
      "allow ip * 3 #\n",
      {
          {"2", "admin", "u", "10.0.0.9", "a", false},  // the ip rule comes first
          {"2", "admin", "u", "10.0.0.1", "secret", true},
          {"2", "c", "u", "10.0.0.1", "secret", false},
          {"2", "c", "u", "10.0.0.1", "secret/x", false},
          {"1", "c", "u", "10.0.0.1", "secret", true},  // deny for publish only allows subscribe
          {"2", "c", "u", "10.0.0.1", "public", true},
          {"3", "c", "u", "10.0.0.1", "public", false},  // no other action matches
      });
}

// Topics are not checked at load time, so "a//b" is accepted into the rule but matches nothing,
// and the next topic in the list still works. Topic "b" would be allowed by the rule after the
// blank line, so its refusal shows that the rule was not read.
TEST(AclCheck, BlankLineHidesLaterRulesAndMalformedRuleTopicMatchesNothing) {
  expectVerdicts("allow username * 3 a//b,a\n\nallow username * 3 #\n", {
                                                                            {"2", "c", "u", "ip", "a", true},
                                                                            {"2", "c", "u", "ip", "a//b", false},
                                                                            {"2", "c", "u", "ip", "b", false},
                                                                        });
}

TEST(AclCheck, ShippedExampleFileLoads) {
  // TARQ_SOURCE_DIR has to name the root of the source tree at compile time, which lets the test
  // run from any working directory.
  const std::filesystem::path root = std::filesystem::path(TARQ_SOURCE_DIR);
  const std::filesystem::path p = root / "plugin/auth/authfile/acl.conf";
  auto c = acl::AclConfigLoad(p.string());
  ASSERT_TRUE(c.ok()) << c.error().message();
  acl::aclAuth a(*c);
  // These verdicts depend on the rules in the example file, so a change there may need one here. A
  // device may publish below its own identifier but not below another's, and of the two addresses
  // only the local one may subscribe to "#".
  EXPECT_TRUE(a.CheckACL("2", "d1", "", "10.0.0.5", "dev/d1/temp"));
  EXPECT_FALSE(a.CheckACL("2", "d1", "", "10.0.0.5", "dev/d2/temp"));
  EXPECT_TRUE(a.CheckACL("1", "d1", "", "127.0.0.1", "#"));
  EXPECT_FALSE(a.CheckACL("1", "d1", "", "10.0.0.5", "#"));
}

}  // namespace
