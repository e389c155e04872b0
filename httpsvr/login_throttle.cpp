/*
 * Hands out turns for login attempts and learns from their outcome. Reserve works out how long an
 * attempt has to wait and moves on the next turn of its account and address; the waiting is left
 * to the caller, who passes the same ticket to Record after the check. Both work on two tables
 * under one mutex, which at and fail expect to be held already.
 */
#include "httpsvr/login_throttle.h"

#include <algorithm>

namespace httpsvr {

LoginThrottle::LoginThrottle(ms base, ms max, std::size_t maxKeys)
    : base_(base), max_(std::max(base, max)), maxKeys_(std::max<std::size_t>(maxKeys, 1)) {}

LoginThrottle::ms LoginThrottle::Delay(int failures) const {
  if (base_.count() <= 0 || failures < freeFailures) return ms(0);
  // With base 250 and max 4000, 3 failures give 250, 5 give 1000, and 7 or more give 4000. The cap
  // of 30 keeps the shift in range.
  const int doublings = std::min(failures - freeFailures, 30);
  const auto d = base_.count() << doublings;
  return d >= max_.count() || d < 0 ? max_ : ms(d);
}

LoginThrottle::entry& LoginThrottle::at(table& t, const std::string& key, Clock::time_point now) {
  auto it = t.find(key);
  if (it == t.end()) {
    if (t.size() >= maxKeys_) {
      // Forget keys with nothing to remember first; then the one whose failure is oldest.
      std::erase_if(t, [&](const auto& kv) {
        const entry& e = kv.second;
        return e.nextSlot <= now && (e.failures == 0 || now - e.lastFailure > forgetAfter);
      });
      if (t.size() >= maxKeys_) {
        auto oldest = std::min_element(t.begin(), t.end(), [](const auto& a, const auto& b) {
          return a.second.lastFailure < b.second.lastFailure;
        });
        t.erase(oldest);
      }
    }
    it = t.emplace(key, entry{}).first;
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
  if (base_.count() <= 0) return t;
  std::lock_guard lk(mu_);
  entry& addr = at(addresses_, address, now);
  const auto addrWait = std::chrono::duration_cast<ms>(std::max(addr.nextSlot, now) - now);
  // With max 4000, a turn 5000 ms ahead is refused with retryAfter 1000, and neither turn is
  // moved.
  if (addrWait > max_) {
    t.refused = true;
    t.retryAfter = addrWait - max_;
    return t;
  }
  entry& acc = at(accounts_, account, now);
  const auto accWait = std::min(std::chrono::duration_cast<ms>(std::max(acc.nextSlot, now) - now), max_);
  t.wait = std::max(addrWait, accWait);
  const auto start = now + t.wait;
  // The turn after this one, so that attempts made at once are spaced as well.
  addr.nextSlot = start + Delay(addr.failures);
  // Three attempts at once on a key with 3 failures and base 250 thus wait 0, 250 and 500 ms.
  acc.nextSlot = start + Delay(acc.failures);
  return t;
}

void LoginThrottle::fail(entry& e, Clock::time_point now) {
  ++e.failures;
  e.lastFailure = now;
  // A turn already moved on by waiting attempts may lie later and must not be pulled back.
  e.nextSlot = std::max(e.nextSlot, now + Delay(e.failures));
}

void LoginThrottle::Record(const Ticket& t, bool success, Clock::time_point now) {
  if (base_.count() <= 0 || t.refused) return;
  std::lock_guard lk(mu_);
  if (success) {
    // The address keeps its count, so one good login does not clear failures made from there on
    // other accounts.
    accounts_.erase(t.account);
    return;
  }
  fail(at(accounts_, t.account, now), now);
  fail(at(addresses_, t.address, now), now);
}

}  // namespace httpsvr
