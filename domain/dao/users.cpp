#include "domain/dao/users.h"

#include "domain/dao/sql.h"
#include "util/md5.h"

namespace dao {

util::Result<std::int64_t> CheckPassword(std::string_view username, std::string_view password) {
  auto db = sql::open();
  if (!db) return db.error();
  auto st = sql::prepare(*db, "select id from user where username = ? and password = ? limit 1");
  if (!st) return st.error();
  st->Bind(1, username).Bind(2, util::Pwd(password));
  return sql::scalar(*st);
}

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
    st->Bind(1, u.Username).Bind(2, util::Pwd(u.Password));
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
  auto st = sql::prepare(*db, "UPDATE user SET password = ? WHERE username = ? ");
  if (!st) return st.error();
  st->Bind(1, util::Pwd(password)).Bind(2, username);
  return sql::exec(*db, *st);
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
  return changed;
}

util::Result<bool> AdminUsesInitialPassword() {
  auto id = CheckPassword(adminName, util::InitialAdminPassword());
  if (!id) return id.error();
  return *id != 0;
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

util::Error CreateAdmin() {
  auto db = sql::open();
  if (!db) return db.error();
  auto st = sql::prepare(*db, "insert into user (username, password) values (?,?)");
  if (!st) return st.error();
  st->Bind(1, adminName).Bind(2, util::Pwd(util::InitialAdminPassword()));
  auto n = sql::exec(*db, *st);
  return n ? util::Error() : n.error();
}

}  // namespace dao
