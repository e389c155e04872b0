/*
 * Tests the provider that answers from the local database: the user table decides who may connect
 * and the topic table which names a user may use. The fixture empties both tables before a test,
 * the helpers user and topic insert rows, and the test then questions the provider held by the
 * fixture. Beyond single answers, the tests cover how database errors refuse access and how one
 * provider behaves under several threads. They also check that costly password checks are shared.
 */
#include "domain/dao/topics.h"
#include "domain/dao/users.h"
#include "plugin/auth/auth.h"
#include "plugin/auth/authlocal/authlocal.h"
#include "tests/auth/test_env.h"
#include "util/md5.h"
#include "util/password.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace {

// Registered during static initialisation, so the working directory is set up before the first
// test runs. GoogleTest takes ownership of the object and deletes it.
testing::Environment* const env = testing::AddGlobalTestEnvironment(new plugintest::WorkDir);

// The tests share one database, while each gets a provider of its own. Rows left by an earlier
// test would change the answers, hence the deletes in SetUp.
class AuthLocal : public testing::Test {
 protected:
  void SetUp() override {
    // Checks rehash the old digests they match: cheaply here.
    dao::SetPasswordCost({1024, 1, 1});
    plugintest::exec("delete from user");
    plugintest::exec("delete from topic");
  }
  // Stores the digest made by util::Pwd, not the password text. Exec returns an error that is true
  // on failure, which is why success is asserted with ASSERT_FALSE. A failed ASSERT leaves only
  // this helper; the calling test goes on.
  static void user(const std::string& name, const std::string& password) {
    auto db = util::OpenDB();
    ASSERT_TRUE(db.ok());
    auto st = db->Prepare("insert into user(username,password) values(?,?)");
    ASSERT_TRUE(st.ok());
    st->Bind(1, name).Bind(2, util::Pwd(password));
    ASSERT_FALSE(st->Exec());
  }
  // Declares a topic name for one owner. The owner need not exist in the user table, so topic
  // tests can do without accounts.
  static void topic(const std::string& name, const std::string& owner) {
    auto db = util::OpenDB();
    ASSERT_TRUE(db.ok());
    auto st = db->Prepare("insert into topic(name,username,description) values(?,?,'')");
    ASSERT_TRUE(st.ok());
    st->Bind(1, name).Bind(2, owner);
    ASSERT_FALSE(st->Exec());
  }
  authlocal::authLocal a;
};

TEST_F(AuthLocal, Connect) {
  user("dev", "pw");
  user("nopw", "");
  // The helper always stores a digest, so a NULL password has to be inserted directly. It matches
  // nothing, not even the empty password, unlike "nopw", whose digest was made from an empty one.
  plugintest::exec("insert into user(username,password) values('nullpw',NULL)");
  struct Case {
    std::string user, password;
    bool want;
  };
  // User names and passwords are both compared case-sensitively, and an unknown or empty name is
  // refused.
  const std::vector<Case> cases = {
      {"dev", "pw", true},        {"dev", "PW", false}, {"dev", "", false},
      {"Dev", "pw", false},       {"", "pw", false},    {"", "", false},
      {"nopw", "", true},         {"nopw", "x", false}, {"nullpw", "", false},
      {"tarq", "plumtea", false},  // no administrator row in this table
  };
  for (const auto& c : cases) {
    EXPECT_EQ(a.CheckConnect("any-client", c.user, c.password), c.want) << c.user << "/" << c.password;
  }
}

// The password given matches the stored one, so the refusal comes from the combination of this
// account and its default password. Either half alone is no obstacle, as the other account and the
// changed password show.
TEST_F(AuthLocal, AdministratorOnTheDefaultPasswordCannotConnect) {
  user("tarq", "plumtea");
  EXPECT_FALSE(a.CheckConnect("admin-dev", "tarq", "plumtea"));
  // Another account with that password is not the administrator.
  user("plain", "plumtea");
  EXPECT_TRUE(a.CheckConnect("dev", "plain", "plumtea"));
  // Once changed, the administrator connects with the new password, and the old is refused.
  plugintest::exec("delete from user where username = 'tarq'");
  user("tarq", "n3w-admin-pw");
  EXPECT_TRUE(a.CheckConnect("admin-dev", "tarq", "n3w-admin-pw"));
  EXPECT_FALSE(a.CheckConnect("admin-dev", "tarq", "plumtea"));
}

// The requested topic must be the beginning of a name declared for the same user, not the other
// way round. With "home/lamp" declared, "home/" passes but "home/lamp/1" does not. The comparison
// is literal: as a pattern, "a_c/t" would also match "abc/t". The character "宀" shares its first
// two UTF-8 bytes with "家" but differs in the third, so it is no prefix.
TEST_F(AuthLocal, TopicIsALiteralCaseSensitivePrefixOfADeclaredName) {
  topic("home/lamp", "u1");
  topic("abc/t", "abc");
  topic("bob/lamp", "bob");
  topic("Bob/lamp", "Bob");
  topic("a_c/t", "a_c");
  topic("p%q/x", "pq");
  topic("家/灯", "zh");
  struct Case {
    std::string user, topic;
    bool want;
  };
  const std::vector<Case> cases = {
      {"u1", "home/lamp", true},    {"u1", "home/", true},
      {"u1", "home", true},         {"u1", "", false},  // no name: refused, though every declared name begins with it
      {"u1", "home/lamp/1", false}, {"u1", "home/#", false},  // wildcards are plain characters here
      {"u1", "home/+", false},      {"u1", "HOME/LAMP", false},
      {"u1", "h_me/lamp", false},  // "_" and "%" are not patterns
      {"u1", "h%", false},          {"u1", "%", false},
      {"abc", "abc/t", true},       {"abc", "a_c/t", false},  // another user's namespace
      {"bob", "Bob/lamp", false},   {"bob", "bob/lamp", true},
      {"Bob", "bob/lamp", false},   {"a_c", "abc/t", false},
      {"pq", "p%q", true},          {"pq", "p%", true},
      {"pq", "pxq", false},         {"zh", "家", true},
      {"zh", "家/灯", true},        {"zh", "家/", true},
      {"zh", "宀", false},          {"nobody", "home/lamp", false},
      {"", "home/lamp", false},
  };
  for (const auto& c : cases) {
    // Without wildcards, publishing and subscribing get the same answer, so both actions are tried
    // on each pair.
    for (const char* action : {"1", "2"}) {
      EXPECT_EQ(a.CheckACL(action, "client", c.user, "1.2.3.4", c.topic), c.want)
          << "user " << c.user << " topic " << c.topic << " action " << action;
    }
  }
}

// A filter with wildcards is allowed for subscribing when it begins with the user's name and a
// slash, so "alice/#" passes but "alice#" and "alicex/#" do not. The wildcards must also be well
// placed: "alice/ro#" fails because "#" does not fill its level, and "alice/#/temp" because it is
// not last.
TEST_F(AuthLocal, WildcardFiltersOnlyInsideTheUsersOwnPrefix) {
  topic("alice/room1/temp", "alice");
  topic("bob/room1/temp", "bob");
  topic("a$b/x", "a$b");
  struct Case {
    std::string user, filter;
    bool sub;  // allowed as a subscription; a publish on a wildcard name never is
  };
  const std::vector<Case> cases = {
      {"alice", "alice/#", true},
      {"alice", "alice/+", true},
      {"alice", "alice/room1/+", true},
      {"alice", "alice/+/temp", true},
      {"alice", "alice/+/+/#", true},
      {"alice", "alice/nothing/declared/#", true},  // the prefix is the user's, declared or not
      {"alice", "alice/room1/#", true},
      {"a$b", "a$b/#", true},
      {"alice", "#", false},
      {"alice", "+", false},
      {"alice", "+/room1", false},
      {"alice", "+/room1/temp", false},
      {"alice", "alice#", false},
      {"alice", "alice+", false},
      {"alice", "alicex/#", false},
      {"alice", "alic/#", false},
      {"alice", "Alice/#", false},
      {"alice", "bob/#", false},
      {"alice", "bob/+/temp", false},
      {"alice", "alice/ro#", false},
      {"alice", "alice/room+/temp", false},
      {"alice", "alice/#/temp", false},
      {"alice", "$SYS/#", false},
      {"alice", "$share/g/alice/#", false},  // the broker hands over the inner filter
      {"", "/#", false},
      {"$SYS", "$SYS/#", false},  // names the broker's own topics: no prefix of its own
      {"a/b", "a/b/#", false},    // would reach into the account "a"
      {"+", "+/#", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(a.CheckACL("1", "client", c.user, "1.2.3.4", c.filter), c.sub) << c.user << " subscribes " << c.filter;
    EXPECT_FALSE(a.CheckACL("2", "client", c.user, "1.2.3.4", c.filter)) << c.user << " publishes " << c.filter;
  }
  // Without wildcards the declared names still decide.
  EXPECT_TRUE(a.CheckACL("1", "c", "alice", "ip", "alice/room1/temp"));
  // The user's own prefix helps only filters with wildcards. This plain name lies under it too,
  // but is refused because it is not declared.
  EXPECT_FALSE(a.CheckACL("1", "c", "alice", "ip", "alice/room2/temp"));
}

// The exemption applies to the exact name "tarq", with no rows needed, and covers wildcard
// filters. "Tarq" is an ordinary account that is limited to its declared names.
TEST_F(AuthLocal, AdministratorNeedsNoDeclaredTopic) {
  EXPECT_TRUE(a.CheckACL("2", "c", "tarq", "ip", "any/thing"));
  EXPECT_TRUE(a.CheckACL("1", "c", "tarq", "ip", "#"));
  EXPECT_FALSE(a.CheckACL("2", "c", "Tarq", "ip", "any/thing"));
  topic("Tarq/x", "Tarq");
  EXPECT_TRUE(a.CheckACL("2", "c", "Tarq", "ip", "Tarq/x"));
  EXPECT_FALSE(a.CheckACL("2", "c", "Tarq", "ip", "any/thing"));
}

// The empty topic is refused even though it is a prefix of any name, and "lonely/x" is refused
// because a plain name under the user's own prefix still has to be declared.
TEST_F(AuthLocal, UserWithoutTopicsMayConnectOnly) {
  user("lonely", "pw");
  EXPECT_TRUE(a.CheckConnect("c", "lonely", "pw"));
  EXPECT_FALSE(a.CheckACL("2", "c", "lonely", "ip", ""));
  EXPECT_FALSE(a.CheckACL("1", "c", "lonely", "ip", "lonely/x"));
}

// Yields the first string in byte order that comes after everything starting with the prefix. It
// raises the last byte by one, so "ab/" becomes "ab0". A trailing 0xff cannot be raised and is
// dropped first, which turns "a\xff\xff" into "b". An empty result means that there is no such
// upper end.
TEST_F(AuthLocal, PrefixEnd) {
  EXPECT_EQ(dao::PrefixEnd(""), "");
  EXPECT_EQ(dao::PrefixEnd("a"), "b");
  EXPECT_EQ(dao::PrefixEnd("ab/"), "ab0");
  EXPECT_EQ(dao::PrefixEnd("a\xff\xff"), "b");
  EXPECT_EQ(dao::PrefixEnd("\xff"), "");
  EXPECT_EQ(dao::PrefixEnd("\xe5\xae\xb6"), "\xe5\xae\xb7");
}

TEST_F(AuthLocal, DatabaseErrorsAreLoggedAndRefuse) {
  user("dev", "pw");
  topic("dev/x", "dev");
  plugintest::LogCapture logs;
  // Renaming the table makes the query itself fail, which must refuse the request and not count as
  // an ordinary missing row.
  plugintest::exec("alter table topic rename to topic_moved");
  // EXPECT lets the test continue after a failure, so the rename below still puts the table back
  // for the tests that follow.
  EXPECT_FALSE(a.CheckACL("2", "c", "dev", "ip", "dev/x"));
  plugintest::exec("alter table topic_moved rename to topic");
  plugintest::exec("alter table user rename to user_moved");
  EXPECT_FALSE(a.CheckConnect("c", "dev", "pw"));
  plugintest::exec("alter table user_moved rename to user");
  auto acl = logs.with("CheckACL查询错误");
  ASSERT_EQ(acl.size(), 1u);
  EXPECT_EQ(acl[0]["level"], "error");
  // The logged error has to name the table, so that the cause can be read from the log.
  EXPECT_NE(acl[0]["error"].get<std::string>().find("topic"), std::string::npos);
  EXPECT_EQ(logs.with("CheckConnect查询错误").size(), 1u);
  // Back to normal once the tables are there again.
  EXPECT_TRUE(a.CheckACL("2", "c", "dev", "ip", "dev/x"));
  EXPECT_TRUE(a.CheckConnect("c", "dev", "pw"));
}

// Four threads put their questions to one provider. Each asks about its own account and about
// values of its neighbour, so an answer that strays between threads shows up as a wrong one.
TEST_F(AuthLocal, ConcurrentQuestionsGetIndependentAnswers) {
  for (int u = 0; u < 4; ++u) {
    user("u" + std::to_string(u), "pw" + std::to_string(u));
    topic("u" + std::to_string(u) + "/t", "u" + std::to_string(u));
  }
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      const std::string me = "u" + std::to_string(t);
      // Wraps around, so the last thread asks about the topic of "u0".
      const std::string other = "u" + std::to_string((t + 1) % 4);
      for (int i = 0; i < 200; ++i) {
        if (!a.CheckConnect("c", me, "pw" + std::to_string(t))) ++wrong;
        if (a.CheckConnect("c", me, "pw" + std::to_string(t + 1))) ++wrong;
        if (!a.CheckACL("2", "c", me, "ip", me + "/t")) ++wrong;
        if (a.CheckACL("2", "c", me, "ip", other + "/t")) ++wrong;
      }
    });
  }
  // The threads use local variables by reference and must end before the count is read and those
  // variables go away.
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
}

}  // namespace

namespace {

TEST_F(AuthLocal, ChecksOfOnePairThatMeetShareOneSlowCheck) {
  auto db = util::OpenDB();
  ASSERT_TRUE(db.ok());
  auto st = db->Prepare("insert into user(username,password) values(?,?)");
  ASSERT_TRUE(st.ok());
  // Stored at the same cost that SetUp selects, and not through the helper, which uses util::Pwd.
  st->Bind(1, "fleet").Bind(2, util::HashPassword("fleet-pw", {1024, 1, 1}));
  ASSERT_FALSE(st->Exec());

  // A fleet sharing the account reconnects at once: one slow check, every device admitted.
  const auto before = dao::SlowPasswordChecks();
  std::atomic<int> admitted{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      if (a.CheckConnect("c", "fleet", "fleet-pw")) ++admitted;
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(admitted.load(), 8);
  // The threads need not overlap: one may start after another has finished. A count of one
  // therefore needs a successful check to be remembered as well as shared while it runs.
  EXPECT_EQ(dao::SlowPasswordChecks() - before, 1u);

  // A wrong password is never remembered: each attempt is checked.
  const auto mid = dao::SlowPasswordChecks();
  EXPECT_FALSE(a.CheckConnect("c", "fleet", "wrong"));
  EXPECT_FALSE(a.CheckConnect("c", "fleet", "wrong"));
  // Two failed attempts cost two slow checks, even directly after the right password was accepted
  // for the same account.
  EXPECT_EQ(dao::SlowPasswordChecks() - mid, 2u);
}

}  // namespace
