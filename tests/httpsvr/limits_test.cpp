// The pieces behind the HTTP port's bounds: JSON nesting, the connection bound, the login
// slow-down (on a clock of the test's own) and the signing key file.
#include "httpsvr/limits.h"
#include "httpsvr/login_throttle.h"
#include "httpsvr/signing_key.h"
#include "httpsvr/util.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>

namespace httpsvr {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ms = std::chrono::milliseconds;

std::string nested(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

TEST(JSONDepth, BoundedByTheSetting) {
  struct Case {
    std::string text;
    std::size_t max;
    bool ok;
    bool tooDeep;
  } cases[] = {
      {nested(4), 4, true, false},
      {nested(5), 4, false, true},
      {R"({"a":{"b":[1,{"c":2}]}})", 4, true, false},
      {R"({"a":{"b":[1,{"c":[]}]}})", 4, false, true},
      {R"([[],[],[],[]])", 2, true, false},  // siblings do not add up
      {"1", 1, true, false},
      {"[1,", 8, false, false},  // a plain syntax error
      {std::string(1'000'000, '['), 32, false, true},
      {std::string(1'000'000, '{'), 32, false, false},  // a key is missing before the depth counts
  };
  for (const auto& c : cases) {
    bool deep = false;
    auto j = parseJSON(c.text, c.max, &deep);
    EXPECT_EQ(j.ok(), c.ok) << c.text.substr(0, 40);
    EXPECT_EQ(deep, c.tooDeep) << c.text.substr(0, 40);
    if (c.tooDeep) {
      EXPECT_EQ(j.error().message(), "JSON nested deeper than " + std::to_string(c.max) + " levels");
    }
  }
  auto obj = parseObject(nested(40), 32);
  ASSERT_FALSE(obj);
  EXPECT_EQ(obj.error().message(), "JSON nested deeper than 32 levels");
  EXPECT_EQ(*parseJSON(R"({"x":[1,2]})", 2), (nlohmann::json{{"x", {1, 2}}}));
}

TEST(ConnectionBound, AtMostHalfTheOpenFiles) {
  EXPECT_EQ(connectionBound(512, 20000), 512u);
  EXPECT_EQ(connectionBound(512, 1024), 512u);
  EXPECT_EQ(connectionBound(512, 1000), 500u);
  EXPECT_EQ(connectionBound(20000, 20000), 10000u);
  EXPECT_EQ(connectionBound(512, 10), 16u);
  EXPECT_EQ(connectionBound(4, 10), 4u);
  EXPECT_EQ(connectionBound(0, 10), 1u);
}

// --- login slow-down --------------------------------------------------------------------

using Clock = LoginThrottle::Clock;
const Clock::time_point t0 = Clock::time_point() + std::chrono::hours(1000);

struct attempt {
  LoginThrottle& th;
  Clock::time_point now;
  LoginThrottle::Ticket operator()(const std::string& acc, const std::string& addr, bool ok = false) {
    auto t = th.Reserve(acc, addr, now);
    if (!t.refused) {
      now += t.wait;
      th.Record(t, ok, now);
    }
    return t;
  }
};

TEST(LoginThrottle, DelaysGrowFromTheThirdFailureUpToTheLongest) {
  LoginThrottle th(250ms, 4000ms);
  const ms want[] = {0ms, 0ms, 0ms, 250ms, 500ms, 1000ms, 2000ms, 4000ms, 4000ms, 4000ms};
  for (int f = 0; f < 10; ++f) EXPECT_EQ(th.Delay(f), want[f]) << f;
  EXPECT_EQ(th.Delay(1000), 4000ms);

  // One after the other from one address: each attempt waits the delay its failures earned.
  attempt a{th, t0};
  for (int i = 0; i < 10; ++i) {
    auto t = a("alice", "10.0.0.1");
    EXPECT_FALSE(t.refused) << i;
    EXPECT_EQ(t.wait, want[i]) << i;
  }
}

TEST(LoginThrottle, AttemptsAtOnceAreSpacedAndAnAddressCannotQueue) {
  LoginThrottle th(1000ms, 1000ms);
  attempt a{th, t0};
  for (int i = 0; i < 3; ++i) a("alice", "10.0.0.1");
  // Ten at the same instant: the first waits its turn, the rest would wait beyond the longest
  // delay and are refused unchecked, each told when to come back.
  std::vector<LoginThrottle::Ticket> burst;
  for (int i = 0; i < 10; ++i) burst.push_back(th.Reserve("alice", "10.0.0.1", a.now));
  EXPECT_FALSE(burst[0].refused);
  EXPECT_EQ(burst[0].wait, 1000ms);
  for (int i = 1; i < 10; ++i) {
    EXPECT_TRUE(burst[i].refused) << i;
    EXPECT_EQ(burst[i].retryAfter, 1000ms) << i;
  }
}

TEST(LoginThrottle, AnAccountIsNeverLockedOut) {
  // Many addresses fail on the administrator's account; the waits of the account are never
  // longer than the longest delay, and the right password from a new address gets in.
  LoginThrottle th(1000ms, 4000ms);
  Clock::time_point now = t0;
  for (int i = 0; i < 200; ++i) {
    auto t = th.Reserve("tarq", "10.1.0." + std::to_string(i), now);
    EXPECT_FALSE(t.refused) << i;
    EXPECT_LE(t.wait, 4000ms) << i;
    th.Record(t, false, now + t.wait);
  }
  auto admin = th.Reserve("tarq", "192.168.1.5", now);
  EXPECT_FALSE(admin.refused);
  EXPECT_LE(admin.wait, 4000ms);
  th.Record(admin, true, now + admin.wait);
  // Success clears the account's count: the next attempt is not delayed by the account.
  auto next = th.Reserve("tarq", "192.168.1.6", now + admin.wait + 1ms);
  EXPECT_EQ(next.wait, 0ms);
}

TEST(LoginThrottle, FailuresAreForgottenAndTheSlowDownCanBeOff) {
  LoginThrottle th(500ms, 2000ms);
  attempt a{th, t0};
  for (int i = 0; i < 6; ++i) a("bob", "10.0.0.2");
  EXPECT_GT(th.Reserve("bob", "10.0.0.2", a.now).wait, 0ms);
  a.now += LoginThrottle::forgetAfter + 5s;
  EXPECT_EQ(th.Reserve("bob", "10.0.0.2", a.now).wait, 0ms);

  LoginThrottle off(0ms, 4000ms);
  attempt b{off, t0};
  for (int i = 0; i < 20; ++i) {
    auto t = b("carol", "10.0.0.3");
    EXPECT_FALSE(t.refused);
    EXPECT_EQ(t.wait, 0ms);
  }
}

TEST(LoginThrottle, KeysAreBounded) {
  // Room for two keys per table: a third name pushes the oldest failure out, so memory stays
  // bounded whatever names are tried.
  LoginThrottle th(1000ms, 1000ms, 2);
  attempt a{th, t0};
  for (const char* who : {"u1", "u2", "u3"}) {
    for (int i = 0; i < 3; ++i) a(who, std::string("addr-") + who);
    a.now += 2s;
  }
  EXPECT_EQ(th.Reserve("u1", "addr-other", a.now).wait, 0ms);   // forgotten
  EXPECT_EQ(th.Reserve("u3", "addr-other2", a.now).wait, 0ms);  // its turn has come already
  EXPECT_GT(th.Reserve("u3", "addr-other3", a.now).wait, 0ms);  // spaced after the one above
}

// --- signing key file --------------------------------------------------------------------

struct TempDir {
  TempDir() {
    char tmpl[] = "/tmp/tarq-key-XXXXXX";
    path = ::mkdtemp(tmpl);
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
  fs::path path;
};

unsigned modeOf(const fs::path& p) {
  struct stat st {};
  ::lstat(p.c_str(), &st);
  return st.st_mode & 0777;
}

TEST(SigningKey, MadeOnceKeptAndPrivate) {
  TempDir d;
  const std::string file = (d.path / "jwt.key").string();
  auto made = LoadOrCreateSigningKey(file);
  ASSERT_TRUE(made) << made.error().message();
  EXPECT_TRUE(made->created);
  EXPECT_EQ(made->key.size(), 64u);
  EXPECT_EQ(made->key.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(modeOf(file), 0600u);
  auto again = LoadOrCreateSigningKey(file);
  ASSERT_TRUE(again);
  EXPECT_FALSE(again->created);
  EXPECT_EQ(again->key, made->key);
  // no temporary file is left behind
  EXPECT_EQ(std::distance(fs::directory_iterator(d.path), fs::directory_iterator()), 1);

  TempDir other;
  auto second = LoadOrCreateSigningKey((other.path / "jwt.key").string());
  ASSERT_TRUE(second);
  EXPECT_NE(second->key, made->key);
}

TEST(SigningKey, ExistingFiles) {
  TempDir d;
  const fs::path loose = d.path / "loose";
  std::ofstream(loose) << "a-key-of-at-least-thirty-two-characters\n";
  fs::permissions(loose, fs::perms(0644));
  auto k = LoadOrCreateSigningKey(loose.string());
  ASSERT_TRUE(k) << k.error().message();
  EXPECT_EQ(k->key, "a-key-of-at-least-thirty-two-characters");
  EXPECT_TRUE(k->tightened);
  EXPECT_FALSE(k->created);
  EXPECT_EQ(modeOf(loose), 0600u);

  const fs::path shortKey = d.path / "short";
  std::ofstream(shortKey) << "tooshort";
  auto s = LoadOrCreateSigningKey(shortKey.string());
  ASSERT_FALSE(s);
  EXPECT_NE(s.error().message().find("fewer than 32 characters"), std::string::npos);

  EXPECT_FALSE(LoadOrCreateSigningKey(d.path.string()));  // a directory
  fs::create_symlink(loose, d.path / "link");
  EXPECT_FALSE(LoadOrCreateSigningKey((d.path / "link").string()));  // links are not followed
  EXPECT_FALSE(LoadOrCreateSigningKey((d.path / "missing-dir" / "jwt.key").string()));
}

}  // namespace
}  // namespace httpsvr
