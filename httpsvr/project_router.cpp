// Projects of the web application; every route touches only the caller's projects.
#include "domain/dao/dao.h"
#include "httpsvr/router.h"
#include "httpsvr/server.h"
#include "httpsvr/util.h"
#include "util/sqlite.h"

#include <ctime>

namespace httpsvr {

using nlohmann::json;

namespace {

constexpr const char* selectOne =
    "select id,name,username,description,cover,content,updated,deployment from project where username = ? and id = ? "
    "limit 1";

void readProject(const util::Stmt& st, dao::Project& p) {
  rowReader(st)
      .int32(p.Id)
      .text(p.Name)
      .text(p.Username)
      .text(p.Description)
      .text(p.Cover)
      .text(p.Content)
      .int32(p.Updated)
      .text(p.Deployment);
}

std::int32_t nowSeconds() { return static_cast<std::int32_t>(std::time(nullptr)); }

bool readBody(const Context& c, dao::Project& p) {
  auto body = bodyJSON(c);
  return body && !dao::FromJSON(*body, p);
}

}  // namespace

void HttpServer::projectRouter() {
  // The caller's projects, newest first, one page.
  router->GET("api/v2/projects", [](Context& c) {
    std::int32_t offset = queryInt(c, "offset", 0);
    std::int32_t length = pageLength(c, 1000);
    const std::string& user = caller(c).Username;
    auto db = util::OpenDB();
    if (!db) return fail(c, 1, "数据库错误");

    auto st = prepare(*db,
                      "select id,name,username,description,cover,content,updated,deployment from project where "
                      "username = ? order by id desc limit ? offset ?");
    st.Bind(1, user).Bind(2, std::int64_t{length}).Bind(3, std::int64_t{offset});
    rowsText projects(c);
    while (st.Step()) {
      dao::Project p;
      readProject(st, p);
      if (!projects.add(marshalJSON(json(p)))) break;
    }
    if (st.Err()) return fail(c, 2, st.Err().message());

    auto cnt = prepare(*db, "select count(*) as nums from project where username = ?");
    cnt.Bind(1, user);
    std::int64_t total = 0;
    if (cnt.Step()) total = cnt.Int64(0);
    if (cnt.Err()) return fail(c, 3, cnt.Err().message());
    successRaw(c, "{\"projects\":" + projects.text() + ",\"total\":" + std::to_string(total) + "}");
  });

  // One project; all fields zero when the caller has none with that identifier.
  router->GET("api/v2/projects/:projectID", [](Context& c) {
    auto id = parseInt32(c.Param("projectID"));
    if (!id) return fail(c, 3, "projectID必须为整型");
    auto db = util::OpenDB();
    if (!db) return fail(c, 1, "数据库错误");
    auto st = prepare(*db, selectOne);
    st.Bind(1, caller(c).Username).Bind(2, std::int64_t{*id});
    dao::Project p;
    if (st.Step()) readProject(st, p);
    if (st.Err()) return fail(c, 2, st.Err().message());
    success(c, p);
  });

  // Create a project.
  router->PUT("api/v2/projects", [](Context& c) {
    dao::Project p;
    if (!readBody(c, p)) return fail(c, 1, "数据不正确");
    p.Username = caller(c).Username;
    p.Updated = nowSeconds();
    auto db = util::OpenDB();
    if (!db) return fail(c, 2, "数据库错误");
    auto st = prepare(
        *db, "insert into project(name,username,description,cover,content,updated,deployment) values (?,?,?,?,?,?,?)");
    st.Bind(1, p.Name).Bind(2, p.Username).Bind(3, p.Description).Bind(4, p.Cover).Bind(5, p.Content);
    st.Bind(6, std::int64_t{p.Updated}).Bind(7, p.Deployment);
    if (auto err = st.Exec()) return fail(c, 3, err.message());
    success(c, db->LastInsertId());
  });

  // Update a project: non-empty name, content, description and cover replace the stored ones.
  router->POST("api/v2/projects", [](Context& c) {
    dao::Project req;
    if (!readBody(c, req)) return fail(c, 1, "数据不正确");
    const std::string& user = caller(c).Username;
    auto db = util::OpenDB();
    if (!db) return fail(c, 2, "数据库错误");

    dao::Project stored;
    {
      auto st = prepare(*db, selectOne);
      st.Bind(1, user).Bind(2, std::int64_t{req.Id});
      if (st.Step()) readProject(st, stored);
      if (st.Err()) return fail(c, 3, st.Err().message());
    }
    if (stored.Id == 0) return fail(c, 4, "没有此项目");
    if (!req.Name.empty()) stored.Name = req.Name;
    if (!req.Content.empty()) stored.Content = req.Content;
    if (!req.Description.empty()) stored.Description = req.Description;
    if (!req.Cover.empty()) stored.Cover = req.Cover;
    stored.Updated = nowSeconds();

    auto st = prepare(*db,
                      "update project set name=?,username=?,description=?,cover=?,content=?,updated=?,deployment=? "
                      "where id = ? and username = ?");
    st.Bind(1, stored.Name).Bind(2, stored.Username).Bind(3, stored.Description).Bind(4, stored.Cover);
    st.Bind(5, stored.Content).Bind(6, std::int64_t{stored.Updated}).Bind(7, stored.Deployment);
    st.Bind(8, std::int64_t{stored.Id}).Bind(9, stored.Username);
    if (auto err = st.Exec()) return fail(c, 5, err.message());
    success(c, db->Changes());
  });

  // Delete a project.
  router->DELETE("api/v2/projects/:projectID", [](Context& c) {
    auto id = parseInt32(c.Param("projectID"));
    if (!id) return fail(c, 3, "projectID必须为整型");
    auto db = util::OpenDB();
    if (!db) return fail(c, 1, "数据库错误");
    auto st = prepare(*db, "delete from project where id = ? and username = ?");
    st.Bind(1, std::int64_t{*id}).Bind(2, caller(c).Username);
    if (auto err = st.Exec()) return fail(c, 2, err.message());
    success(c, db->Changes());
  });
}

}  // namespace httpsvr
