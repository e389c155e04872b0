#include "domain/dao/users.h"

#include "domain/dao/sql.h"
#include "util/password.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>

namespace dao {

namespace {

// Verified credentials: HMAC-SHA256 under a random per-process key of the name and password
// (length-prefixed, so no two pairs share a message) -> the name and the stored form that the
// password matched. Only correct credentials get in, so the map grows with the accounts, not
// with what clients send; it is emptied when it reaches maxEntries all the same.
//
// One slow check at a time per pair: checks of the same name and password that meet (a fleet of
// devices sharing an account reconnecting at once) wait for the first one to end and then look
// again, instead of each paying the slow hash.
class credentialCache {
 public:
  static constexpr std::size_t maxEntries = 65536;

  credentialCache() {
    if (RAND_bytes(key_.data(), static_cast<int>(key_.size())) != 1) std::abort();
  }

  // The key of a name and password.
  std::string key(std::string_view username, std::string_view password) const { return mac(username, password); }

  void put(const std::string& k, std::string_view username, std::string_view stored) {
    std::lock_guard lk(mu_);
    if (entries_.size() >= maxEntries) entries_.clear();
    entries_[k] = entry{std::string(username), std::string(stored)};
  }

  enum class turn { remembered, check, again };
  // remembered: the pair matched this stored form before. check: the caller checks it and calls
  // release after. again: another check of the pair was under way and has ended; the caller
  // reads the account again and asks once more.
  turn claim(const std::string& k, std::string_view username, std::string_view stored) {
    std::unique_lock lk(mu_);
    auto it = entries_.find(k);
    if (it != entries_.end() && it->second.username == username && it->second.stored == stored) return turn::remembered;
    if (checking_.insert(k).second) return turn::check;
    checked_.wait(lk, [&] { return !checking_.contains(k); });
    return turn::again;
  }

  void release(const std::string& k) {
    {
      std::lock_guard lk(mu_);
      checking_.erase(k);
    }
    checked_.notify_all();
  }

  // Forgets every credential of the account (its password changed or it was deleted).
  void forget(std::string_view username) {
    std::lock_guard lk(mu_);
    std::erase_if(entries_, [&](const auto& e) { return e.second.username == username; });
  }

  // Forgets everything (an account deleted by identifier).
  void clear() {
    std::lock_guard lk(mu_);
    entries_.clear();
  }

 private:
  struct entry {
    std::string username;
    std::string stored;
  };

  std::string mac(std::string_view username, std::string_view password) const {
    std::string msg = std::to_string(username.size());
    msg += ':';
    msg += username;
    msg += password;
    unsigned char out[EVP_MAX_MD_SIZE];
    std::size_t len = 0;
    if (!EVP_Q_mac(nullptr, "HMAC", nullptr, "SHA256", nullptr, key_.data(), key_.size(),
                   reinterpret_cast<const unsigned char*>(msg.data()), msg.size(), out, sizeof out, &len)) {
      std::abort();  // HMAC-SHA256 is always available in OpenSSL's default provider
    }
    return std::string(reinterpret_cast<const char*>(out), len);
  }

  std::array<unsigned char, 32> key_{};
  std::mutex mu_;
  std::unordered_map<std::string, entry> entries_;
  std::unordered_set<std::string> checking_;  // keys whose slow check is under way
  std::condition_variable checked_;
};

std::atomic<std::uint64_t> slowChecks{0};

std::mutex costMu;
util::PasswordCost cost;

std::string hashPassword(std::string_view password) {
  util::PasswordCost c;
  {
    std::lock_guard lk(costMu);
    c = cost;
  }
  return util::HashPassword(password, c);
}

credentialCache& cache() {
  static credentialCache* c = new credentialCache;  // never destroyed: used until exit
  return *c;
}

struct account {
  std::int64_t id = 0;
  std::string stored;  // empty for NULL
  bool found = false;
};

util::Result<account> readAccount(util::DB& db, std::string_view username) {
  auto st = sql::prepare(db, "select id, password from user where username = ? limit 1");
  if (!st) return st.error();
  st->Bind(1, username);
  account a;
  if (st->Step()) {
    a.found = true;
    a.id = st->Int64(0);
    if (!st->IsNull(1)) a.stored = st->Text(1);
  }
  if (st->Err()) return sql::classify(st->Err());
  return a;
}

// The slow check of a password against the account's stored form; a match is remembered.
util::Result<std::int64_t> verify(util::DB& db, const account& a, std::string_view username, std::string_view password,
                                  const std::string& key) {
  slowChecks.fetch_add(1, std::memory_order_relaxed);
  const util::PasswordMatch m = util::VerifyPassword(a.stored, password);
  if (m == util::PasswordMatch::no) return std::int64_t{0};
  std::string stored = a.stored;
  if (m == util::PasswordMatch::yesLegacy) {
    // Replace the old digest, unless the password changed meanwhile. The version stays: the
    // password is the same.
    std::string fresh = hashPassword(password);
    auto st = sql::prepare(db, "update user set password = ? where id = ? and password = ?");
    if (!fresh.empty() && st) {
      st->Bind(1, fresh).Bind(2, a.id).Bind(3, a.stored);
      if (!st->Exec() && db.Changes() == 1) stored = std::move(fresh);
    }
  }
  cache().put(key, username, stored);
  return a.id;
}

}  // namespace

void SetPasswordCost(const util::PasswordCost& c) {
  std::lock_guard lk(costMu);
  cost = c;
}

util::Result<std::int64_t> CheckPassword(std::string_view username, std::string_view password) {
  auto db = sql::open();
  if (!db) return db.error();
  const std::string key = cache().key(username, password);
  for (;;) {
    auto a = readAccount(*db, username);
    if (!a) return a.error();
    if (!a->found || a->stored.empty()) return std::int64_t{0};
    const auto turn = cache().claim(key, username, a->stored);
    if (turn == credentialCache::turn::remembered) return a->id;
    if (turn == credentialCache::turn::again) continue;
    struct releaser {
      const std::string& k;
      ~releaser() { cache().release(k); }
    } r{key};
    return verify(*db, *a, username, password, key);
  }
}

std::uint64_t SlowPasswordChecks() { return slowChecks.load(std::memory_order_relaxed); }

util::Result<bool> AccountExists(std::int64_t id, std::string_view username) {
  auto db = sql::open();
  if (!db) return db.error();
  auto st = sql::prepare(*db, "select 1 from user where id = ? and username = ? limit 1");
  if (!st) return st.error();
  st->Bind(1, id).Bind(2, username);
  bool found = st->Step();
  if (st->Err()) return sql::classify(st->Err());
  return found;
}

util::Result<User> FindUser(std::string_view username) {
  auto db = sql::open();
  if (!db) return db.error();
  auto st = sql::prepare(*db, "select id,username from user where username = ?");
  if (!st) return st.error();
  st->Bind(1, username);
  User u;
  bool found = st->Step();
  if (found) sql::rowReader(*st).int32(u.Id).text(u.Username);
  if (st->Err()) return sql::classify(st->Err());
  if (!found) return util::Error(Errc::notFound, "no such user");
  return u;
}

util::Result<std::int64_t> CredentialVersion(std::int64_t id, std::string_view username) {
  auto db = sql::open();
  if (!db) return db.error();
  auto st = sql::prepare(*db, "select credver from user where id = ? and username = ? limit 1");
  if (!st) return st.error();
  st->Bind(1, id).Bind(2, username);
  bool found = st->Step();
  std::int64_t v = found ? st->Int64(0) : 0;
  if (st->Err()) return sql::classify(st->Err());
  if (!found) return util::Error(Errc::notFound, "no such user");
  return v;
}

util::Result<std::vector<User>> ListUsers() {
  auto db = sql::open();
  if (!db) return db.error();
  auto st = sql::prepare(*db, "select id,username from user");
  if (!st) return st.error();
  std::vector<User> out;
  while (st->Step()) {
    User u;
    sql::rowReader(*st).int32(u.Id).text(u.Username);
    out.push_back(std::move(u));
  }
  if (st->Err()) return sql::classify(st->Err());
  return out;
}

util::Result<std::int64_t> CreateUsers(const std::vector<User>& users) {
  auto db = sql::open();
  if (!db) return db.error();
  if (auto err = db->Begin()) return sql::classify(err);
  std::int64_t inserted = 0;
  for (const auto& u : users) {
    auto st = sql::prepare(*db, "insert or ignore into user (username, password) values (?,?)");
    if (!st) return st.error();  // the handle rolls back when it goes back to the pool
    st->Bind(1, u.Username).Bind(2, hashPassword(u.Password));
    auto n = sql::exec(*db, *st);
    if (!n) {
      (void)db->Rollback();
      return n.error();
    }
    inserted += *n;
  }
  if (auto err = db->Commit()) {
    (void)db->Rollback();
    return sql::classify(err);
  }
  return inserted;
}

util::Result<std::int64_t> SetPassword(std::string_view username, std::string_view password) {
  auto db = sql::open();
  if (!db) return db.error();
  const std::string stored = hashPassword(password);
  auto st = sql::prepare(*db, "UPDATE user SET password = ?, credver = credver + 1 WHERE username = ? ");
  if (!st) return st.error();
  st->Bind(1, stored).Bind(2, username);
  auto n = sql::exec(*db, *st);
  cache().forget(username);
  return n;
}

util::Result<std::int64_t> DeleteUser(std::int64_t id, UserData* failedAt) {
  auto db = sql::open();
  if (!db) return db.error();
  static constexpr std::pair<const char*, UserData> steps[] = {
      {"delete from message where username = (select username from user where user.id = ?)", UserData::messages},
      {"delete from topic where username = (select username from user where user.id = ?)", UserData::topics},
      {"delete from project where username = (select username from user where user.id = ?)", UserData::projects},
      {"delete from user where id = ?", UserData::account},
  };
  std::int64_t changed = 0;
  for (const auto& [text, part] : steps) {
    auto st = sql::prepare(*db, text);
    if (!st) return st.error();
    st->Bind(1, id);
    auto n = sql::exec(*db, *st);
    if (!n) {
      if (failedAt) *failedAt = part;
      return n.error();
    }
    changed = *n;
  }
  cache().clear();
  return changed;
}

util::Result<bool> AdminUsesDefaultPassword() {
  auto db = sql::open();
  if (!db) return db.error();
  auto a = readAccount(*db, adminName);
  if (!a) return a.error();
  if (!a->found || a->stored.empty()) return false;
  // The answer for the stored form last seen: the slow hash is paid once per change of it.
  static std::mutex mu;
  static std::string seen;
  static bool initial = false;
  {
    std::lock_guard lk(mu);
    if (seen == a->stored) return initial;
  }
  const bool is = util::VerifyPassword(a->stored, util::defaultAdminPassword) != util::PasswordMatch::no;
  std::lock_guard lk(mu);
  seen = a->stored;
  initial = is;
  return is;
}

util::Result<bool> UserExists(std::string_view username) {
  auto db = sql::open();
  if (!db) return db.error();
  auto st = sql::prepare(*db, "select 1 from user where username = ? limit 1");
  if (!st) return st.error();
  st->Bind(1, username);
  bool found = st->Step();
  if (st->Err()) return sql::classify(st->Err());
  return found;
}

util::Result<bool> AccountsEverCreated() {
  auto db = sql::open();
  if (!db) return db.error();
  auto st = sql::prepare(*db, "select coalesce(max(seq), 0) from sqlite_sequence where name = 'user'");
  if (!st) return st.error();
  auto seq = sql::scalar(*st);
  if (!seq) return seq.error();
  return *seq > 0;
}

util::Error CreateAdmin() {
  auto db = sql::open();
  if (!db) return db.error();
  auto st = sql::prepare(*db, "insert into user (username, password) values (?,?)");
  if (!st) return st.error();
  st->Bind(1, adminName).Bind(2, hashPassword(util::InitialAdminPassword()));
  auto n = sql::exec(*db, *st);
  return n ? util::Error() : n.error();
}

}  // namespace dao
