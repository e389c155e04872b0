// Stored messages: every route works on the rows that carry the caller's user name.
#include "domain/dao/dao.h"
#include "httpsvr/router.h"
#include "httpsvr/server.h"
#include "httpsvr/util.h"
#include "util/sqlite.h"

namespace httpsvr {

using nlohmann::json;

namespace {

struct page {
  std::int32_t offset, length, startTime, endTime;
  bool window() const { return startTime != 0 && endTime != 0; }
};

page readPage(const Context& c) {
  return {queryInt(c, "offset", 0), queryInt(c, "length", 1000), queryInt(c, "startTime", 0),
          queryInt(c, "endTime", 0)};
}

// The rows as the JSON text of the "messages" array: a page holds up to 1000 rows by default,
// so they are written straight to text rather than built as JSON values first.
std::string readMessages(util::Stmt& st) {
  std::string out = "[";
  while (st.Step()) {
    dao::Message m;
    rowReader(st).int32(m.Id).text(m.Username).text(m.DeviceId).text(m.TopicName).text(m.Content).int32(m.Timestamp);
    if (out.size() > 1) out.push_back(',');
    appendMessageJSON(out, m);
  }
  out.push_back(']');
  return out;
}

// {"messages":[...],"total":n}
void answerPage(Context& c, const std::string& messages, std::int64_t total) {
  std::string data = "{\"messages\":";
  data += messages;
  data += ",\"total\":";
  data += std::to_string(total);
  data += '}';
  successRaw(c, data);
}

}  // namespace

void HttpServer::messageRouter() {
  // The caller's messages on every topic, highest identifier first, one page.
  router->GET("api/v2/messages", [](Context& c) {
    page p = readPage(c);
    const std::string& user = caller(c).Username;
    auto db = util::OpenDB();
    if (!db) return fail(c, 1, "数据库错误");

    std::optional<util::Stmt> st;
    if (p.window()) {
      st.emplace(prepare(*db,
                         "select id,username,device_id,topic_name,content,timestamp from message where username = ? "
                         "and timestamp >= ? and timestamp < ?  ORDER BY id DESC limit ? offset ?"));
      st->Bind(1, user).Bind(2, std::int64_t{p.startTime}).Bind(3, std::int64_t{p.endTime});
      st->Bind(4, std::int64_t{p.length}).Bind(5, std::int64_t{p.offset});
    } else {
      st.emplace(prepare(*db,
                         "select id,username,device_id,topic_name,content,timestamp from message where username = ? "
                         "ORDER BY id DESC limit ? offset ?"));
      st->Bind(1, user).Bind(2, std::int64_t{p.length}).Bind(3, std::int64_t{p.offset});
    }
    std::string messages = readMessages(*st);
    if (st->Err()) return fail(c, 2, st->Err().message());

    // The total comes from the counts the triggers keep, not from counting the rows.
    auto cnt = prepare(*db, "select coalesce(sum(n), 0) from message_count where username = ?");
    cnt.Bind(1, user);
    std::int64_t total = 0;
    if (cnt.Step()) total = cnt.Int64(0);
    if (cnt.Err()) return fail(c, 3, cnt.Err().message());
    answerPage(c, messages, total);
  });

  // The caller's messages on one topic; the page comes from the URL, the topic from the body.
  router->POST("api/v2/messages/getMsgByTopic", [](Context& c) {
    page p = readPage(c);
    auto body = parseObject(c.Body());
    if (!body) return fail(c, 2, body.error().message());
    const json* topic = member(*body, "topic");
    if (!topic) return fail(c, 3, "数据不正确");
    const std::string& user = caller(c).Username;
    auto db = util::OpenDB();
    if (!db) return fail(c, 4, "数据库错误");

    std::optional<util::Stmt> st;
    if (p.window()) {
      st.emplace(
          prepare(*db,
                  "select id,username,device_id,topic_name,content,timestamp from message where username = ? and "
                  "topic_name = ?  and timestamp >= ? and timestamp < ?  ORDER BY id DESC limit ? offset ?"));
      st->Bind(1, user);
      if (auto err = bindJSON(*st, 2, *topic)) return fail(c, 5, err.message());
      st->Bind(3, std::int64_t{p.startTime}).Bind(4, std::int64_t{p.endTime});
      st->Bind(5, std::int64_t{p.length}).Bind(6, std::int64_t{p.offset});
    } else {
      st.emplace(prepare(*db,
                         "select id,username,device_id,topic_name,content,timestamp from message where username = ? "
                         "and topic_name = ? ORDER BY id DESC limit ? offset ?"));
      st->Bind(1, user);
      if (auto err = bindJSON(*st, 2, *topic)) return fail(c, 5, err.message());
      st->Bind(3, std::int64_t{p.length}).Bind(4, std::int64_t{p.offset});
    }
    std::string messages = readMessages(*st);
    if (st->Err()) return fail(c, 5, st->Err().message());

    auto cnt = prepare(*db, "select coalesce(sum(n), 0) from message_count where username = ? and topic_name = ?");
    cnt.Bind(1, user);
    if (auto err = bindJSON(cnt, 2, *topic)) return fail(c, 6, err.message());
    std::int64_t total = 0;
    if (cnt.Step()) total = cnt.Int64(0);
    if (cnt.Err()) return fail(c, 6, cnt.Err().message());
    answerPage(c, messages, total);
  });

  // Delete one of the caller's messages.
  router->DELETE("api/v2/messages/:messageID", [](Context& c) {
    auto id = parseInt32(c.Param("messageID"));
    if (!id) return fail(c, 1, "messageID参数必须为整数");
    auto db = util::OpenDB();
    if (!db) return fail(c, 2, "数据库错误");
    auto st = prepare(*db, "delete from message where username = ? and id = ?");
    st.Bind(1, caller(c).Username).Bind(2, std::int64_t{*id});
    if (auto err = st.Exec()) return fail(c, 3, err.message());
    success(c, db->Changes());
  });

  // Delete the caller's messages on one topic; the topic stays declared.
  router->POST("api/v2/messages/delMsgByTopic", [](Context& c) {
    auto body = parseObject(c.Body());
    if (!body) return fail(c, 2, body.error().message());
    const json* topic = member(*body, "topic");
    if (!topic) return fail(c, 3, "数据不正确");
    auto db = util::OpenDB();
    if (!db) return fail(c, 4, "数据库错误");
    auto st = prepare(*db, "delete from message where username = ? and topic_name = ?");
    st.Bind(1, caller(c).Username);
    if (auto err = bindJSON(st, 2, *topic)) return fail(c, 5, err.message());
    if (auto err = st.Exec()) return fail(c, 5, err.message());
    success(c, db->Changes());
  });
}

}  // namespace httpsvr
