// Stored messages: every route works on the rows that carry the caller's user name.
#include "domain/dao/dao.h"
#include "domain/dao/messages.h"
#include "httpsvr/router.h"
#include "httpsvr/routes.h"
#include "httpsvr/util.h"
#include "util/base64.h"
#include "util/utf8.h"

#include <string>
#include <vector>

namespace httpsvr {

using nlohmann::json;

namespace {

struct page {
  std::int32_t offset, length, startTime, endTime;
  bool window() const { return startTime != 0 && endTime != 0; }
  dao::TimeWindow span() const { return {startTime, endTime}; }
};

page readPage(const Context& c) {
  return {queryInt(c, "offset", 0), pageLength(c, 1000), queryInt(c, "startTime", 0), queryInt(c, "endTime", 0)};
}

// The page as the JSON text of the "messages" array: a page holds up to 1000 rows by default,
// so they are written straight to text rather than built as JSON values first.
util::Error readMessages(const Context& c, const page& p, const std::string& user, const dao::Value* topic,
                         std::string& out) {
  rowsText rows(c);
  std::string row;
  const dao::TimeWindow span = p.span();
  dao::MessageQuery q{user, topic, p.window() ? &span : nullptr, p.length, p.offset};
  util::Error err = dao::MessagesPage(q, [&](const dao::Message& m) {
    row.clear();
    appendMessageJSON(row, m);
    return rows.add(row);
  });
  out = rows.text();
  return err;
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

namespace {

// One topic's stored values in time order, for charts: the newest "length" rows (of the time
// window, when startTime and endTime are both set), oldest first, as [timestamp, content]
// pairs ([timestamp, content, base64 of the raw bytes] for content that is not UTF-8);
// "truncated" tells that older rows were left out.
void messageSeries(Context& c) {
  auto topic = c.Query("topic");
  if (!topic || topic->empty()) return fail(c, 1, "数据不正确");
  // The time window only: "length" is the series' own, not a page's.
  const page p{0, 0, queryInt(c, "startTime", 0), queryInt(c, "endTime", 0)};
  std::int32_t length = queryInt(c, "length", seriesDefaultRows);
  if (length <= 0 || length > seriesMaxRows) length = seriesMaxRows;
  const std::string& user = caller(c).Username;
  const dao::TimeWindow span = p.span();

  // Rows come newest first and are kept while the answer stays within its byte bound (the
  // newest always comes); they are written oldest first.
  const std::size_t maxBytes = c.Bounds().maxAnswerBytes;
  std::vector<std::string> kept;
  std::size_t bytes = 0;
  bool truncated = false;
  // One row more than asked tells whether rows were left out.
  auto err = dao::MessageSeries(user, *topic, p.window() ? &span : nullptr, std::int64_t{length} + 1,
                                [&](std::int64_t timestamp, const std::string& content) {
                                  if (kept.size() == static_cast<std::size_t>(length)) {
                                    truncated = true;
                                    return false;
                                  }
                                  std::string row = "[";
                                  row += std::to_string(timestamp);
                                  row += ',';
                                  appendJSONString(row, content);
                                  if (!util::ValidUTF8(content)) {
                                    row += ",\"";
                                    row += util::Base64(content);
                                    row += '"';
                                  }
                                  row += ']';
                                  if (!kept.empty() && bytes + row.size() + 1 > maxBytes) {
                                    truncated = true;
                                    answerCut(c, kept.size());
                                    return false;
                                  }
                                  bytes += row.size() + 1;
                                  kept.push_back(std::move(row));
                                  return true;
                                });
  if (err) return failStore(c, err, 2, 3);
  std::string data = "{\"points\":[";
  for (auto it = kept.rbegin(); it != kept.rend(); ++it) {
    if (it != kept.rbegin()) data += ',';
    data += *it;
  }
  data += "],\"topic\":";
  appendJSONString(data, *topic);
  data += truncated ? ",\"truncated\":true}" : ",\"truncated\":false}";
  successRaw(c, data);
}

// The caller's messages on every topic, highest identifier first, one page.
void listMessages(Context& c) {
  page p = readPage(c);
  const std::string& user = caller(c).Username;
  std::string messages;
  if (auto err = readMessages(c, p, user, nullptr, messages)) return failStore(c, err, 1, 2);
  // The total comes from the counts the triggers keep, not from counting the rows.
  auto total = dao::CountMessages(user);
  if (!total) return failStore(c, total.error(), 1, 3);
  answerPage(c, messages, *total);
}

// The caller's messages on one topic; the page comes from the URL, the topic from the body.
void messagesOfTopic(Context& c) {
  page p = readPage(c);
  auto body = bodyObject(c);
  if (!body) return fail(c, 2, body.error().message());
  const json* topic = member(*body, "topic");
  if (!topic) return fail(c, 3, "数据不正确");
  const std::string& user = caller(c).Username;
  auto name = sqlValue(*topic, 2);
  if (!name) return fail(c, 5, name.error().message());
  std::string messages;
  if (auto err = readMessages(c, p, user, &*name, messages)) return failStore(c, err, 4, 5);
  auto total = dao::CountMessages(user, &*name);
  if (!total) return failStore(c, total.error(), 4, 6);
  answerPage(c, messages, *total);
}

// Delete one of the caller's messages.
void deleteMessage(Context& c) {
  auto id = parseInt32(c.Param("messageID"));
  if (!id) return fail(c, 1, "messageID参数必须为整数");
  auto n = dao::DeleteMessage(caller(c).Username, *id);
  if (!n) return failStore(c, n.error(), 2, 3);
  success(c, *n);
}

// Delete the caller's messages on one topic; the topic stays declared.
void deleteMessagesOfTopic(Context& c) {
  auto body = bodyObject(c);
  if (!body) return fail(c, 2, body.error().message());
  const json* topic = member(*body, "topic");
  if (!topic) return fail(c, 3, "数据不正确");
  auto name = sqlValue(*topic, 2);
  if (!name) return fail(c, 5, name.error().message());
  auto n = dao::DeleteMessagesOnTopic(caller(c).Username, *name);
  if (!n) return failStore(c, n.error(), 4, 5);
  success(c, *n);
}

}  // namespace

void registerMessageRoutes(Engine& e) {
  e.GET("api/v2/messages/series", messageSeries);
  e.GET("api/v2/messages", listMessages);
  e.POST("api/v2/messages/getMsgByTopic", messagesOfTopic);
  e.DELETE("api/v2/messages/:messageID", deleteMessage);
  e.POST("api/v2/messages/delMsgByTopic", deleteMessagesOfTopic);
}

}  // namespace httpsvr
