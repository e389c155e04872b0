/*
 * Decides when a login attempt may be checked and remembers how it ended. Reserve gives an attempt
 * a ticket with a wait or a refusal, and an accepted one moves the next turn of its address and
 * account. After the wait the caller passes the ticket to Record, or to Release if the password
 * was not checked. The tables are guarded by mu_, and at, which finds or makes their entries, must
 * run under that lock.
 */
#include "util/login_throttle.h"

#include <algorithm>
#include <cmath>

namespace util {

namespace {
using std::chrono::duration_cast;
}  // namespace

LoginThrottle::LoginThrottle(Settings s) : s_(s) {
  s_.max = std::max(s_.base, s_.max);
  s_.maxKeys = std::max<std::size_t>(s_.maxKeys, 1);
  s_.accountBudget = std::max(s_.accountBudget, 0);
  s_.accountWindow = std::max(s_.accountWindow, std::chrono::seconds(1));
}

LoginThrottle::LoginThrottle(ms base, ms max, std::size_t maxKeys)
    : LoginThrottle(Settings{base, max, 0, std::chrono::seconds(600), maxKeys}) {}

LoginThrottle::ms LoginThrottle::Delay(int failures) const {
  if (!spacing() || failures < freeFailures) return ms(0);
  // With base 250 and max 4000, 5 failures give 250 << 2 = 1000 and 8 give 8000, cut to 4000; the
  // cap of 30 bounds the shift.
  const int doublings = std::min(failures - freeFailures, 30);
  const auto d = s_.base.count() << doublings;
  return d >= s_.max.count() || d < 0 ? s_.max : ms(d);
}

double LoginThrottle::tokensAt(const entry& e, Clock::time_point now) const {
  if (now <= e.refilled) return e.tokens;
  // A budget of 20 over 600 s gives one token back every 30 s.
  const double perSecond = static_cast<double>(s_.accountBudget) / static_cast<double>(s_.accountWindow.count());
  const double elapsed = std::chrono::duration<double>(now - e.refilled).count();
  return std::min(static_cast<double>(s_.accountBudget), e.tokens + elapsed * perSecond);
}

void LoginThrottle::refill(entry& e, Clock::time_point now) const {
  e.tokens = tokensAt(e, now);
  e.refilled = std::max(e.refilled, now);
}

// Nothing to remember: no failure still counted, no turn ahead, a full budget, no check running.
bool LoginThrottle::idle(const entry& e, Clock::time_point now) const {
  return e.nextSlot <= now && (e.failures == 0 || now - e.lastFailure > forgetAfter) && e.held == 0 &&
         tokensAt(e, now) >= s_.accountBudget;
}

LoginThrottle::entry& LoginThrottle::at(table& t, const std::string& key, Clock::time_point now) {
  auto it = t.find(key);
  if (it == t.end()) {
    if (t.size() >= s_.maxKeys) {
      // Forget keys with nothing to remember first; then the one whose failure is oldest.
      std::erase_if(t, [&](const auto& kv) { return idle(kv.second, now); });
      if (t.size() >= s_.maxKeys) {
        auto oldest = std::min_element(t.begin(), t.end(), [](const auto& a, const auto& b) {
          return a.second.lastFailure < b.second.lastFailure;
        });
        t.erase(oldest);
      }
    }
    entry fresh;
    // Address entries start full too and never spend tokens, so idle holds no budget against them.
    fresh.tokens = s_.accountBudget;
    fresh.refilled = now;
    it = t.emplace(key, fresh).first;
  }
  entry& e = it->second;
  if (e.failures > 0 && now - e.lastFailure > forgetAfter) e.failures = 0;
  return e;
}

LoginThrottle::Ticket LoginThrottle::Reserve(const std::string& account, const std::string& address,
                                             Clock::time_point now) {
  Ticket t;
  t.account = account;
  t.address = address;
  if (!spacing() && !budget()) return t;
  std::lock_guard lk(mu_);
  entry& addr = at(addresses_, address, now);
  const auto addrWait = duration_cast<ms>(std::max(addr.nextSlot, now) - now);
  if (spacing() && addrWait > s_.max) {
    t.refused = true;
    t.reason = Refusal::address;
    // A turn 5000 ms ahead with max 4000 gives 1000: by then the wait is short enough to accept.
    t.retryAfter = addrWait - s_.max;
    return t;
  }
  entry& acc = at(accounts_, account, now);
  if (budget()) {
    refill(acc, now);
    const double free = acc.tokens - acc.held;
    if (free < 1) {
      // Spent: refused unchecked once the address's turn and the longest delay have passed.
      t.refused = true;
      t.reason = Refusal::account;
      t.wait = spacing() ? std::max(addrWait, s_.max) : ms(0);
      const double perSecond = static_cast<double>(s_.accountBudget) / static_cast<double>(s_.accountWindow.count());
      // With 20 tokens per 600 s and 0.25 free, the missing 0.75 takes about 22.5 s.
      t.retryAfter = ms(static_cast<long long>(std::ceil((1 - free) / perSecond * 1000)));
      addr.nextSlot = now + t.wait + Delay(addr.failures);
      return t;
    }
    // A full bucket takes no hold, so simultaneous attempts all pass; their failures are what can
    // push tokens below zero in Record.
    if (acc.tokens < s_.accountBudget) {
      ++acc.held;
      t.holdsToken = true;
    }
  }
  const auto accWait = std::min(duration_cast<ms>(std::max(acc.nextSlot, now) - now), s_.max);
  t.wait = std::max(addrWait, accWait);
  const auto start = now + t.wait;
  // The turn after this one, so that attempts made at once are spaced as well.
  addr.nextSlot = start + Delay(addr.failures);
  acc.nextSlot = start + Delay(acc.failures);
  return t;
}

void LoginThrottle::fail(entry& e, Clock::time_point now) {
  ++e.failures;
  e.lastFailure = now;
  // Keeps a later turn that Reserve has already given out.
  e.nextSlot = std::max(e.nextSlot, now + Delay(e.failures));
}

void LoginThrottle::Record(const Ticket& t, bool success, Clock::time_point now) {
  if ((!spacing() && !budget()) || t.refused) return;
  std::lock_guard lk(mu_);
  entry& acc = at(accounts_, t.account, now);
  // The entry may have been dropped and made again since Reserve, so held can already be 0.
  if (t.holdsToken && acc.held > 0) --acc.held;
  if (success) {
    // The spacing starts again; the budget is not given back.
    acc.failures = 0;
    acc.nextSlot = std::min(acc.nextSlot, now);
    return;
  }
  fail(acc, now);
  // This works on the other table, so acc stays valid even if an entry is dropped or added here.
  fail(at(addresses_, t.address, now), now);
  if (budget()) {
    refill(acc, now);
    // Failures of concurrent attempts may overdraw the budget, by at most one budget more.
    acc.tokens = std::max(acc.tokens - 1, -static_cast<double>(s_.accountBudget));
  }
}

// Call once, in place of Record: the ticket is const and keeps holdsToken, so a second call would
// give back another attempt's hold.
void LoginThrottle::Release(const Ticket& t) {
  if (!t.holdsToken) return;
  std::lock_guard lk(mu_);
  auto it = accounts_.find(t.account);
  if (it != accounts_.end() && it->second.held > 0) --it->second.held;
}

}  // namespace util
