// Accounts: the administrator lists, creates and deletes them; everyone reads their own and
// changes their own password.
#include "domain/dao/dao.h"
#include "httpsvr/router.h"
#include "httpsvr/server.h"
#include "httpsvr/util.h"
#include "util/md5.h"
#include "util/sqlite.h"

namespace httpsvr {

using nlohmann::json;

namespace {

bool isAdmin(const Context& c) { return caller(c).Username == adminName; }

void forbidden(Context& c) { special(c, 401, 1, "没有权限"); }

}  // namespace

void HttpServer::userRouter() {
  // Create accounts.
  router->PUT("api/v2/users", [](Context& c) {
    if (!isAdmin(c)) return forbidden(c);
    auto parsed = bodyJSON(c);
    if (!parsed) return fail(c, 2, parsed.error().message());
    const json& body = *parsed;
    std::vector<dao::User> users;
    if (!body.is_null()) {
      if (!body.is_array()) {
        return fail(c, 2,
                    "json: cannot unmarshal " + std::string(body.is_object() ? "object" : body.type_name()) +
                        " into value of type []User");
      }
      for (const auto& item : body) {
        dao::User u;
        if (auto err = dao::FromJSON(item, u)) return fail(c, 2, err.message());
        users.push_back(std::move(u));
      }
    }
    auto db = util::OpenDB();
    if (!db) return fail(c, 3, "数据库错误");
    if (users.empty()) throw Panic("no users to insert");

    // All rows or none.
    if (auto err = db->Begin()) return fail(c, 4, err.message());
    std::int64_t inserted = 0;
    for (const auto& u : users) {
      auto st = prepare(*db, "insert or ignore into user (username, password) values (?,?)");
      st.Bind(1, u.Username).Bind(2, util::Pwd(u.Password));
      if (auto err = st.Exec()) {
        (void)db->Rollback();
        return fail(c, 4, err.message());
      }
      inserted += db->Changes();
    }
    if (auto err = db->Commit()) {
      (void)db->Rollback();
      return fail(c, 4, err.message());
    }
    success(c, inserted);
  });

  // List accounts.
  router->GET("api/v2/users", [](Context& c) {
    if (!isAdmin(c)) return forbidden(c);
    auto db = util::OpenDB();
    if (!db) return fail(c, 1, "数据库错误");
    auto st = prepare(*db, "select id,username from user");
    json list;  // null when there is no row
    while (st.Step()) {
      dao::User u;
      rowReader(st).int32(u.Id).text(u.Username);
      list.push_back(json(u));
    }
    if (st.Err()) return fail(c, 2, st.Err().message());
    success(c, list);
  });

  // The caller's own account.
  router->GET("api/v2/users/me", [](Context& c) {
    auto db = util::OpenDB();
    if (!db) return fail(c, 1, "数据库错误");
    auto st = prepare(*db, "select id,username from user where username = ?");
    st.Bind(1, caller(c).Username);
    dao::User u;
    if (st.Step()) rowReader(st).int32(u.Id).text(u.Username);
    if (st.Err()) return fail(c, 2, st.Err().message());
    success(c, u);
  });

  // Change a password: the administrator's, or one's own.
  router->POST("api/v2/users", [](Context& c) {
    dao::User u;
    auto body = bodyJSON(c);
    if (!body || dao::FromJSON(*body, u)) {
      c.Status(400);
      c.Abort();
      return;
    }
    if (!isAdmin(c) && caller(c).Username != u.Username) return forbidden(c);
    u.Password = util::Pwd(u.Password);
    auto db = util::OpenDB();
    if (!db) return fail(c, 2, "数据库错误");
    auto st = prepare(*db, "UPDATE user SET password = ? WHERE username = ? ");
    st.Bind(1, u.Password).Bind(2, u.Username);
    if (st.Exec()) return fail(c, 3, "数据存在问题");
    success(c, db->Changes());
  });

  // Delete an account with its messages, topics and projects.
  router->DELETE("api/v2/users/:userID", [](Context& c) {
    if (!isAdmin(c)) return forbidden(c);
    auto id = parseInt32(c.Param("userID"));
    if (!id) return fail(c, 2, "userID必须为整型");
    auto db = util::OpenDB();
    if (!db) return fail(c, 3, "数据库错误");
    static constexpr std::pair<const char*, int> steps[] = {
        {"delete from message where username = (select username from user where user.id = ?)", 4},
        {"delete from topic where username = (select username from user where user.id = ?)", 5},
        {"delete from project where username = (select username from user where user.id = ?)", 6},
        {"delete from user where id = ?", 7},
    };
    for (const auto& [sql, code] : steps) {
      auto st = prepare(*db, sql);
      st.Bind(1, static_cast<std::int64_t>(*id));
      if (auto err = st.Exec()) return fail(c, code, err.message());
    }
    success(c, db->Changes());
  });
}

}  // namespace httpsvr
