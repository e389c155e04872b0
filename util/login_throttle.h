// Slows down and bounds failed logins, per client address and per account, for every door that
// checks a password (the MQTT CONNECT and the HTTP login share one instance).
//
// Spacing. Each key (an account name, an address) counts its failed logins; the count is
// forgotten 15 minutes after the last failure. The first three failures cost nothing; from then
// on, attempts of the key are spaced by a delay that doubles with each failure, from the first
// delay up to the longest:
//
//   failures:  0-2   3      4      5      6 ...
//   delay:     0     base   2base  4base  ... up to max
//
// An attempt waits for its turn (the later of its account's and its address's) before its
// password is checked; the caller waits on a timer and holds no thread. The wait for an
// account's turn is cut to the longest delay. An address whose turn lies further ahead than the
// longest delay is refused at once without a check: one address cannot queue up attempts.
//
// Budget. Spacing alone lets many addresses guess on one account in parallel, so an account
// also has a budget of failures: a token bucket of accountBudget failures, refilled evenly over
// accountWindow. Each failure takes a token; an attempt on an account without a whole token is
// refused without a check, after the longest delay, however many addresses it comes from. While
// an account has failures to its name, attempts being checked hold a token too (handed back when
// they succeed), so that concurrent attempts cannot overdraw it; an account without failures is
// never held back, so a fleet of devices sharing one account reconnects at any rate. A success
// restarts the account's spacing but gives no budget back: spent tokens only come back with time.
#pragma once

#include <chrono>
#include <cstddef>
#include <mutex>
#include <string>
#include <unordered_map>

namespace util {

class LoginThrottle {
 public:
  using Clock = std::chrono::steady_clock;
  using ms = std::chrono::milliseconds;

  struct Settings {
    ms base{250};  // 0: no spacing
    ms max{4000};
    int accountBudget = 20;  // failures per window and account; 0: no budget
    std::chrono::seconds accountWindow{600};
    std::size_t maxKeys = 10000;  // remembered keys per table
  };

  // Why an attempt is refused without a check.
  enum class Refusal { none, address, account };

  // One attempt's place, handed from Reserve to Record.
  struct Ticket {
    std::string account;
    std::string address;
    bool refused = false;  // answer "refused" after wait, without a check
    Refusal reason = Refusal::none;
    ms wait{0};        // wait this long, then check (or refuse)
    ms retryAfter{0};  // when refused: how long until an attempt would be taken
    bool holdsToken = false;
  };

  explicit LoginThrottle(Settings s);
  LoginThrottle(ms base, ms max, std::size_t maxKeys = 10000);

  Ticket Reserve(const std::string& account, const std::string& address, Clock::time_point now);
  // The outcome of a checked attempt; nothing for a refused one.
  void Record(const Ticket& t, bool success, Clock::time_point now);
  // An attempt given up unchecked (its caller would not wait for its turn): gives back what the
  // ticket holds of the account's budget; the turn it took stays taken.
  void Release(const Ticket& t);

  ms Delay(int failures) const;

  static constexpr int freeFailures = 3;
  static constexpr auto forgetAfter = std::chrono::minutes(15);

 private:
  struct entry {
    int failures = 0;
    Clock::time_point nextSlot{};
    Clock::time_point lastFailure{};
    // The account's budget: tokens (negative: overdrawn by concurrent failures) as of refilled.
    double tokens = 0;
    Clock::time_point refilled{};
    int held = 0;  // tokens held by attempts being checked
  };
  using table = std::unordered_map<std::string, entry>;
  entry& at(table& t, const std::string& key, Clock::time_point now);
  void fail(entry& e, Clock::time_point now);
  void refill(entry& e, Clock::time_point now) const;
  double tokensAt(const entry& e, Clock::time_point now) const;
  bool idle(const entry& e, Clock::time_point now) const;
  bool spacing() const { return s_.base.count() > 0; }
  bool budget() const { return s_.accountBudget > 0; }

  std::mutex mu_;
  Settings s_;
  table accounts_;
  table addresses_;
};

}  // namespace util
