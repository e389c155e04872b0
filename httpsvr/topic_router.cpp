// Declared topics: each stored name begins with its owner's user name and "/".
#include "domain/dao/dao.h"
#include "httpsvr/router.h"
#include "httpsvr/server.h"
#include "httpsvr/util.h"
#include "mqtt/topic_name.h"
#include "util/sqlite.h"

namespace httpsvr {

using nlohmann::json;

void HttpServer::topicRouter() {
  // The caller's topics, newest first, one page.
  router->GET("api/v2/topics", [](Context& c) {
    std::int32_t offset = queryInt(c, "offset", 0);
    std::int32_t length = pageLength(c, 1000);
    const std::string& user = caller(c).Username;
    auto db = util::OpenDB();
    if (!db) return fail(c, 1, "数据库错误");

    auto st = prepare(
        *db, "select id,name,username,description from topic  where username = ? order by id desc limit ? offset ?");
    st.Bind(1, user).Bind(2, std::int64_t{length}).Bind(3, std::int64_t{offset});
    rowsText topics(c);
    while (st.Step()) {
      dao::Topic t;
      rowReader(st).int32(t.Id).text(t.Name).text(t.Username).text(t.Description);
      if (!topics.add(marshalJSON(json(t)))) break;
    }
    if (st.Err()) return fail(c, 2, st.Err().message());

    auto cnt = prepare(*db, "select count(*) as nums from topic where username = ?");
    cnt.Bind(1, user);
    std::int64_t total = 0;
    if (cnt.Step()) total = cnt.Int64(0);
    if (cnt.Err()) return fail(c, 3, cnt.Err().message());
    successRaw(c, "{\"topics\":" + topics.text() + ",\"total\":" + std::to_string(total) + "}");
  });

  // Declare a topic under the caller's prefix.
  router->PUT("api/v2/topics", [](Context& c) {
    dao::Topic t;
    auto body = bodyJSON(c);
    if (!body || dao::FromJSON(*body, t)) return fail(c, 1, "数据不正确");
    const std::string& user = caller(c).Username;
    if (t.Name.empty()) throw Panic("topic name is empty");
    t.Name = t.Name.front() == '/' ? user + t.Name : user + "/" + t.Name;
    t.Username = user;
    // The name is published as it is: it must be one MQTT can carry.
    if (const char* why = mqtt::TopicNameProblem(t.Name)) return fail(c, 4, std::string("invalid topic name: ") + why);

    auto db = util::OpenDB();
    if (!db) return fail(c, 2, "数据库错误");
    auto st = prepare(*db, "insert into topic(name,username,description) values (?,?,?)");
    st.Bind(1, t.Name).Bind(2, t.Username).Bind(3, t.Description);
    if (auto err = st.Exec()) return fail(c, 3, err.message());
    success(c, db->LastInsertId());
  });

  // Delete one of the caller's topics by identifier, with the caller's messages on it.
  router->DELETE("api/v2/topics/:topicID", [](Context& c) {
    auto id = parseInt32(c.Param("topicID"));
    if (!id) return fail(c, 1, "topicID必须为整型");
    const std::string& user = caller(c).Username;
    auto db = util::OpenDB();
    if (!db) return fail(c, 4, "数据库错误");

    auto msgs =
        prepare(*db, "delete from message where topic_name = (select name from topic where id = ?) and username = ?");
    msgs.Bind(1, std::int64_t{*id}).Bind(2, user);
    if (auto err = msgs.Exec()) return fail(c, 5, err.message());

    auto st = prepare(*db, "delete from topic where id = ? and username = ?");
    st.Bind(1, std::int64_t{*id}).Bind(2, user);
    if (auto err = st.Exec()) return fail(c, 6, err.message());
    success(c, db->Changes());
  });

  // Delete one of the caller's topics by its full name, with the caller's messages on it.
  router->POST("api/v2/topics/delByTopicName", [](Context& c) {
    auto body = bodyObject(c);
    if (!body) return fail(c, 2, body.error().message());
    const json* topic = member(*body, "topic");
    if (!topic) return fail(c, 3, "数据不正确");
    const std::string& user = caller(c).Username;
    auto db = util::OpenDB();
    if (!db) return fail(c, 4, "数据库错误");

    auto msgs = prepare(*db, "delete from message where topic_name = ? and username = ?");
    if (auto err = bindJSON(msgs, 1, *topic)) return fail(c, 5, err.message());
    msgs.Bind(2, user);
    if (auto err = msgs.Exec()) return fail(c, 5, err.message());

    auto st = prepare(*db, "delete from topic where name = ? and username = ?");
    if (auto err = bindJSON(st, 1, *topic)) return fail(c, 6, err.message());
    st.Bind(2, user);
    if (auto err = st.Exec()) return fail(c, 6, err.message());
    success(c, db->Changes());
  });
}

}  // namespace httpsvr
