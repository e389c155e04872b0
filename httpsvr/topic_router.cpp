// Declared topics: each stored name begins with its owner's user name and "/".
#include "domain/dao/dao.h"
#include "domain/dao/messages.h"
#include "domain/dao/topics.h"
#include "httpsvr/router.h"
#include "httpsvr/routes.h"
#include "httpsvr/util.h"
#include "mqtt/topic_name.h"

namespace httpsvr {

using nlohmann::json;

namespace {

// The caller's topics, newest first, one page.
void listTopics(Context& c) {
  std::int32_t offset = queryInt(c, "offset", 0);
  std::int32_t length = pageLength(c, 1000);
  const std::string& user = caller(c).Username;
  rowsText topics(c);
  if (auto err =
          dao::TopicsPage(user, length, offset, [&](const dao::Topic& t) { return topics.add(marshalJSON(json(t))); }))
    return failStore(c, err, 1, 2);
  auto total = dao::CountTopics(user);
  if (!total) return failStore(c, total.error(), 1, 3);
  successRaw(c, "{\"topics\":" + topics.text() + ",\"total\":" + std::to_string(*total) + "}");
}

// Declare a topic under the caller's prefix.
void declareTopic(Context& c) {
  dao::Topic t;
  auto body = bodyJSON(c);
  if (!body || dao::FromJSON(*body, t)) return fail(c, 1, "数据不正确");
  const std::string& user = caller(c).Username;
  if (t.Name.empty()) return fail(c, 1, "数据不正确");
  // A name that carries the caller's prefix already keeps it once.
  const std::string prefix = user + "/";
  if (!t.Name.starts_with(prefix)) t.Name = t.Name.front() == '/' ? user + t.Name : prefix + t.Name;
  t.Username = user;
  // The name is published as it is: it must be one MQTT can carry.
  if (const char* why = mqtt::TopicNameProblem(t.Name)) return fail(c, 4, std::string("invalid topic name: ") + why);

  auto id = dao::AddTopic(t);
  if (!id) return failStore(c, id.error(), 2, 3);
  success(c, *id);
}

// Delete one of the caller's topics by identifier, with the caller's messages on it.
void deleteTopic(Context& c) {
  auto id = parseInt32(c.Param("topicID"));
  if (!id) return fail(c, 1, "topicID必须为整型");
  const std::string& user = caller(c).Username;
  auto msgs = dao::DeleteMessagesOfTopicID(user, *id);
  if (!msgs) return failStore(c, msgs.error(), 4, 5);
  auto n = dao::DeleteTopicByID(user, *id);
  if (!n) return failStore(c, n.error(), 4, 6);
  success(c, *n);
}

// Delete one of the caller's topics by its full name, with the caller's messages on it.
void deleteTopicByName(Context& c) {
  auto body = bodyObject(c);
  if (!body) return fail(c, 2, body.error().message());
  const json* topic = member(*body, "topic");
  if (!topic) return fail(c, 3, "数据不正确");
  const std::string& user = caller(c).Username;
  auto name = sqlValue(*topic, 1);
  if (!name) return fail(c, 5, name.error().message());
  auto msgs = dao::DeleteMessagesOnTopic(user, *name);
  if (!msgs) return failStore(c, msgs.error(), 4, 5);
  auto n = dao::DeleteTopicNamed(user, *name);
  if (!n) return failStore(c, n.error(), 4, 6);
  success(c, *n);
}

}  // namespace

void registerTopicRoutes(Engine& e) {
  e.GET("api/v2/topics", listTopics);
  e.PUT("api/v2/topics", declareTopic);
  e.DELETE("api/v2/topics/:topicID", deleteTopic);
  e.POST("api/v2/topics/delByTopicName", deleteTopicByName);
}

}  // namespace httpsvr
