// The login throttle on a clock of the test's own: spacing per address and account, the
// account's budget across many addresses, and what is never counted.
#include "util/login_throttle.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace util {
namespace {

using namespace std::chrono_literals;
using ms = std::chrono::milliseconds;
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

// --- the account's budget ----------------------------------------------------------------

// One attempt of a scenario: after `after` on the test's clock, `account` tries from `address`
// (`times` attempts one after the other, each waiting its turn), with the right password or not;
// `want` is how each of them must be answered.
enum class Want { checked, refusedAccount, refusedAddress };
struct Step {
  ms after;
  std::string account;
  std::string address;
  bool right;
  Want want;
  int times = 1;
};
struct Case {
  const char* name;
  std::vector<Step> steps;
};

std::string addr(int i) { return "10.2." + std::to_string(i / 250) + "." + std::to_string(i % 250); }

// Every attempt from an address of its own.
std::vector<Step> spread(const std::string& account, int from, int count, Want want) {
  std::vector<Step> v;
  for (int i = from; i < from + count; ++i) v.push_back({0ms, account, addr(i), false, want});
  return v;
}

std::vector<Step> join(std::initializer_list<std::vector<Step>> parts) {
  std::vector<Step> v;
  for (const auto& p : parts) v.insert(v.end(), p.begin(), p.end());
  return v;
}

TEST(LoginThrottle, AccountBudgetTable) {
  // Five failures per minute and account, spacing from 100 ms up to 1 s.
  const LoginThrottle::Settings settings{100ms, 1000ms, 5, std::chrono::seconds(60)};
  const Case cases[] = {
      {"one address is spaced, then refused by the account's budget",
       {{0ms, "alice", "10.0.0.1", false, Want::checked, 5}, {0ms, "alice", "10.0.0.1", false, Want::refusedAccount}}},
      {"many addresses share one account's budget",
       join({spread("tarq", 0, 5, Want::checked),
             spread("tarq", 5, 200, Want::refusedAccount),
             // the right password is refused too while the budget is spent, unchecked
             {{0ms, "tarq", "192.168.9.9", true, Want::refusedAccount}},
             // another account, from an address of its own, is not touched
             {{0ms, "bob", "192.168.9.10", true, Want::checked}, {0ms, "bob", "192.168.9.10", false, Want::checked}}})},
      {"successes are never counted",
       {{0ms, "dev", "10.0.0.2", true, Want::checked, 500}, {0ms, "dev", "10.0.0.2", false, Want::checked, 3}}},
      {"the budget refills over the window",
       join({spread("carol", 0, 5, Want::checked),
             spread("carol", 5, 1, Want::refusedAccount),
             // a fifth of the window gives one token back: one more check, then refused again
             {{12100ms, "carol", "10.3.0.1", false, Want::checked},
              {0ms, "carol", "10.3.0.2", false, Want::refusedAccount}},
             // after a whole window the budget is whole again
             {{60s, "carol", "10.3.0.3", true, Want::checked}},
             spread("carol", 300, 5, Want::checked),
             spread("carol", 305, 1, Want::refusedAccount)})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LoginThrottle th(settings);
    Clock::time_point now = t0;
    int n = 0;
    for (const Step& s : c.steps) {
      now += s.after;
      for (int k = 0; k < s.times; ++k, ++n) {
        SCOPED_TRACE(n);
        auto t = th.Reserve(s.account, s.address, now);
        const Want got = !t.refused                                    ? Want::checked
                         : t.reason == LoginThrottle::Refusal::account ? Want::refusedAccount
                                                                       : Want::refusedAddress;
        EXPECT_EQ(got, s.want);
        EXPECT_LE(t.wait, 1000ms);
        if (s.right && got == Want::checked) EXPECT_EQ(t.wait, 0ms);  // a success is never slowed by the account
        if (got == Want::refusedAccount) {
          EXPECT_EQ(t.wait, 1000ms);  // answered after the longest delay
          EXPECT_GT(t.retryAfter, 0ms);
        }
        if (got == Want::checked) {
          now += t.wait;
          th.Record(t, s.right, now);
        }
      }
    }
  }
}

TEST(LoginThrottle, AddressQueueRefusalAndConcurrentAttempts) {
  LoginThrottle th(LoginThrottle::Settings{100ms, 1000ms, 5, std::chrono::seconds(60)});
  // One address rotating through accounts: every account has budget left, but the address's own
  // spacing grows, and attempts made at once from it beyond the longest delay are refused at once.
  Clock::time_point now = t0;
  for (int i = 0; i < 8; ++i) {
    auto t = th.Reserve("u" + std::to_string(i), "10.0.0.6", now);
    ASSERT_FALSE(t.refused) << i;
    now += t.wait;
    th.Record(t, false, now);
  }
  auto first = th.Reserve("u100", "10.0.0.6", now);
  EXPECT_FALSE(first.refused);
  EXPECT_EQ(first.wait, 1000ms);
  auto queued = th.Reserve("u101", "10.0.0.6", now);
  EXPECT_TRUE(queued.refused);
  EXPECT_EQ(queued.reason, LoginThrottle::Refusal::address);
  EXPECT_EQ(queued.wait, 0ms);
  th.Record(first, false, now + first.wait);

  // A fleet sharing an account without failures is never held back, however many at once.
  std::vector<LoginThrottle::Ticket> fleet;
  for (int i = 0; i < 300; ++i) fleet.push_back(th.Reserve("fleet", addr(i), now));
  for (auto& t : fleet) {
    EXPECT_FALSE(t.refused);
    EXPECT_EQ(t.wait, 0ms);
  }
  for (auto& t : fleet) th.Record(t, true, now);

  // Once an account has failed, concurrent checks hold its tokens: of 50 attempts made at
  // once, only as many as the budget has left are checked.
  auto gina = th.Reserve("gina", addr(1), now);
  th.Record(gina, false, now);
  int checked = 0;
  std::vector<LoginThrottle::Ticket> wave;
  for (int i = 0; i < 50; ++i) {
    wave.push_back(th.Reserve("gina", addr(100 + i), now));
    if (!wave.back().refused) ++checked;
  }
  EXPECT_EQ(checked, 4);
  // Those that succeed hand their token back; the failures keep it.
  int n = 0;
  for (auto& t : wave) {
    if (!t.refused) th.Record(t, n++ < 2, now + t.wait);
  }
  now += 2s;
  int again = 0;
  for (int i = 0; i < 10; ++i) {
    auto t = th.Reserve("gina", addr(200 + i), now);
    if (!t.refused) ++again;
  }
  EXPECT_EQ(again, 2);
}

TEST(LoginThrottle, AnAttemptGivenUpUncheckedGivesBackItsToken) {
  LoginThrottle th(LoginThrottle::Settings{100ms, 1000ms, 3, std::chrono::seconds(3600)});
  const Clock::time_point now = t0;
  auto failed = th.Reserve("hal", addr(1), now);
  th.Record(failed, false, now);  // two tokens left, held by the attempts being checked
  auto a = th.Reserve("hal", addr(2), now);
  auto b = th.Reserve("hal", addr(3), now);
  ASSERT_TRUE(a.holdsToken && b.holdsToken);
  EXPECT_TRUE(th.Reserve("hal", addr(4), now).refused);
  // Both given up without a check: their tokens come back, no failure is counted.
  th.Release(a);
  th.Release(b);
  ASSERT_FALSE(failed.holdsToken);
  th.Release(failed);  // holds nothing: changes nothing
  int checked = 0;
  for (int i = 0; i < 5; ++i) {
    auto t = th.Reserve("hal", addr(10 + i), now);
    if (!t.refused) ++checked;
  }
  EXPECT_EQ(checked, 2);
}

}  // namespace
}  // namespace util
