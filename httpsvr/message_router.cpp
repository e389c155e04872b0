// Stored messages: every route works on the rows that carry the caller's user name.
#include "domain/dao/dao.h"
#include "httpsvr/router.h"
#include "httpsvr/server.h"
#include "httpsvr/util.h"
#include "util/sqlite.h"

#include <string>
#include <vector>

namespace httpsvr {

using nlohmann::json;

namespace {

struct page {
  std::int32_t offset, length, startTime, endTime;
  bool window() const { return startTime != 0 && endTime != 0; }
};

page readPage(const Context& c) {
  return {queryInt(c, "offset", 0), pageLength(c, 1000), queryInt(c, "startTime", 0), queryInt(c, "endTime", 0)};
}

// The rows as the JSON text of the "messages" array: a page holds up to 1000 rows by default,
// so they are written straight to text rather than built as JSON values first.
std::string readMessages(const Context& c, util::Stmt& st) {
  rowsText rows(c);
  std::string row;
  while (st.Step()) {
    dao::Message m;
    rowReader(st).int32(m.Id).text(m.Username).text(m.DeviceId).text(m.TopicName).text(m.Content).int32(m.Timestamp);
    row.clear();
    appendMessageJSON(row, m);
    if (!rows.add(row)) break;
  }
  return rows.text();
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

// Rows a series answer holds at most, and by default.
constexpr std::int32_t seriesMaxRows = 1000000;
constexpr std::int32_t seriesDefaultRows = 100000;

}  // namespace

void HttpServer::messageRouter() {
  // One topic's stored values in time order, for charts: the newest "length" rows (of the time
  // window, when startTime and endTime are both set), oldest first, as [timestamp, content]
  // pairs; "truncated" tells that older rows were left out.
  router->GET("api/v2/messages/series", [](Context& c) {
    auto topic = c.Query("topic");
    if (!topic || topic->empty()) return fail(c, 1, "数据不正确");
    // The time window only: "length" is the series' own, not a page's.
    const page p{0, 0, queryInt(c, "startTime", 0), queryInt(c, "endTime", 0)};
    std::int32_t length = queryInt(c, "length", seriesDefaultRows);
    if (length <= 0 || length > seriesMaxRows) length = seriesMaxRows;
    const std::string& user = caller(c).Username;
    auto db = util::OpenDB();
    if (!db) return fail(c, 2, "数据库错误");

    std::string sql = "select timestamp, content from message where username = ? and topic_name = ?";
    if (p.window()) sql += " and timestamp >= ? and timestamp < ?";
    sql += " order by id desc limit ?";
    auto st = prepare(*db, sql);
    st.Bind(1, user).Bind(2, *topic);
    if (p.window()) st.Bind(3, std::int64_t{p.startTime}).Bind(4, std::int64_t{p.endTime});
    st.Bind(p.window() ? 5 : 3, std::int64_t{length} + 1);  // one more tells whether rows were left out

    // Rows come newest first and are kept while the answer stays within its byte bound (the
    // newest always comes); they are written oldest first.
    const std::size_t maxBytes = c.Bounds().maxAnswerBytes;
    std::vector<std::string> kept;
    std::size_t bytes = 0;
    bool truncated = false;
    while (st.Step()) {
      if (kept.size() == static_cast<std::size_t>(length)) {
        truncated = true;
        break;
      }
      std::string row = "[";
      row += std::to_string(st.Int64(0));
      row += ',';
      appendJSONString(row, st.IsNull(1) ? std::string() : st.Text(1));
      row += ']';
      if (!kept.empty() && bytes + row.size() + 1 > maxBytes) {
        truncated = true;
        answerCut(c, kept.size());
        break;
      }
      bytes += row.size() + 1;
      kept.push_back(std::move(row));
    }
    if (st.Err()) return fail(c, 3, st.Err().message());
    std::string data = "{\"points\":[";
    for (auto it = kept.rbegin(); it != kept.rend(); ++it) {
      if (it != kept.rbegin()) data += ',';
      data += *it;
    }
    data += "],\"topic\":";
    appendJSONString(data, *topic);
    data += truncated ? ",\"truncated\":true}" : ",\"truncated\":false}";
    successRaw(c, data);
  });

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
    std::string messages = readMessages(c, *st);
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
    auto body = bodyObject(c);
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
    std::string messages = readMessages(c, *st);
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
    auto body = bodyObject(c);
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
