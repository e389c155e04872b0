// Slows down repeated failed logins, per account and per client address.
//
// Each key (an account name, an address) counts its failed logins; the count is forgotten 15
// minutes after the last failure, and an account's count when it logs in. The first three
// failures cost nothing; from then on, attempts of the key are spaced by a delay that doubles
// with each failure, from the first delay up to the longest:
//
//   failures:  0-2   3      4      5      6 ...
//   delay:     0     base   2base  4base  ... up to max
//
// An attempt waits for its turn (the later of its account's and its address's) before its
// password is checked; the waiting is done by the server's timer and holds no thread. The wait
// for an account's turn is cut to the longest delay, so that nobody, the administrator
// included, is ever locked out of an account, however many attempts others make on it. An
// address whose turn lies further ahead than the longest delay is answered at once without a
// check (429, try again later): one address cannot queue up attempts.
#pragma once

#include <chrono>
#include <cstddef>
#include <mutex>
#include <string>
#include <unordered_map>

namespace httpsvr {

class LoginThrottle {
 public:
  using Clock = std::chrono::steady_clock;
  using ms = std::chrono::milliseconds;

  // One attempt's place, handed from Reserve to Record.
  struct Ticket {
    std::string account;
    std::string address;
    bool refused = false;  // answer 429 without a check
    ms wait{0};            // wait this long, then check
    ms retryAfter{0};      // when refused: how long until an attempt would be taken
  };

  // base 0 turns the slow-down off.
  LoginThrottle(ms base, ms max, std::size_t maxKeys = 10000);

  Ticket Reserve(const std::string& account, const std::string& address, Clock::time_point now);
  // The outcome of a checked attempt.
  void Record(const Ticket& t, bool success, Clock::time_point now);

  ms Delay(int failures) const;

  static constexpr int freeFailures = 3;
  static constexpr auto forgetAfter = std::chrono::minutes(15);

 private:
  struct entry {
    int failures = 0;
    Clock::time_point nextSlot{};
    Clock::time_point lastFailure{};
  };
  using table = std::unordered_map<std::string, entry>;
  entry& at(table& t, const std::string& key, Clock::time_point now);
  void fail(entry& e, Clock::time_point now);

  std::mutex mu_;
  ms base_;
  ms max_;
  std::size_t maxKeys_;
  table accounts_;
  table addresses_;
};

}  // namespace httpsvr
