#include "domain/dao/dao.h"
#include "domain/dto/dto.h"

#include <gtest/gtest.h>

namespace {

using nlohmann::json;

TEST(DaoJSON, WritesTheKeysOfEachRecord) {
  EXPECT_EQ(json(dao::User{7, "alice", ""}).dump(), R"({"id":7,"username":"alice"})");
  EXPECT_EQ(json(dao::User{7, "alice", "x"}).dump(), R"({"id":7,"password":"x","username":"alice"})");
  EXPECT_EQ(json(dao::Topic{1, "a/b", "a", "d"}).dump(), R"({"description":"d","id":1,"name":"a/b","username":"a"})");
  EXPECT_EQ(json(dao::Message{2, "u", "dev", "u/t", "c", 5}).dump(),
            R"({"content":"c","device_id":"dev","id":2,"timestamp":5,"topic_name":"u/t","username":"u"})");
  EXPECT_EQ(
      json(dao::Project{3, "n", "u", "d", "cv", "ct", 9, "dp"}).dump(),
      R"({"content":"ct","cover":"cv","deployment":"dp","description":"d","id":3,"name":"n","updated":9,"username":"u"})");
  EXPECT_EQ(json(dto::UserInfoDTO{0, "bob", ""}).dump(), R"({"id":0,"username":"bob"})");
  EXPECT_EQ(json(dto::UserInfoDTO{0, "bob", "Bearer x"}).dump(), R"({"id":0,"token":"Bearer x","username":"bob"})");
}

TEST(DaoJSON, ReadsRecordsAndRefusesWrongTypes) {
  struct Case {
    const char* body;
    bool ok;
    const char* username;
    std::int32_t id;
  };
  const Case cases[] = {
      {R"({"username":"a","password":"p"})", true, "a", 0},
      {R"({"id":5,"username":"a","extra":[1,2]})", true, "a", 5},
      {R"({"username":null})", true, "", 0},
      {"null", true, "", 0},
      {R"({"id":-2147483648})", true, "", -2147483648},
      {R"({"id":2147483648})", false, "", 0},
      {R"({"id":1.5})", false, "", 0},
      {R"({"id":"5"})", false, "", 0},
      {R"({"username":5})", false, "", 0},
      {R"({"password":true})", false, "", 0},
      {R"([{"username":"a"}])", false, "", 0},
      {R"("text")", false, "", 0},
      {R"({"Username":"a"})", true, "", 0},  // keys are exact
  };
  for (const auto& c : cases) {
    dao::User u;
    util::Error err = dao::FromJSON(json::parse(c.body), u);
    EXPECT_EQ(!err, c.ok) << c.body << " " << err.message();
    if (c.ok) {
      EXPECT_EQ(u.Username, c.username) << c.body;
      EXPECT_EQ(u.Id, c.id) << c.body;
    } else {
      EXPECT_FALSE(err.message().empty());
    }
  }
}

TEST(DaoJSON, ReadsProjectsAndMessages) {
  dao::Project p;
  ASSERT_FALSE(dao::FromJSON(json::parse(R"({"id":4,"name":"n","cover":"c","updated":5,"deployment":"d"})"), p));
  EXPECT_EQ(p.Id, 4);
  EXPECT_EQ(p.Name, "n");
  EXPECT_EQ(p.Cover, "c");
  EXPECT_EQ(p.Updated, 5);
  EXPECT_EQ(p.Deployment, "d");
  EXPECT_TRUE(dao::FromJSON(json::parse(R"({"content":{}})"), p));

  dao::Message m;
  ASSERT_FALSE(dao::FromJSON(json::parse(R"({"device_id":"d","topic_name":"t","timestamp":3})"), m));
  EXPECT_EQ(m.DeviceId, "d");
  EXPECT_EQ(m.TopicName, "t");
  EXPECT_EQ(m.Timestamp, 3);

  dao::Topic t;
  EXPECT_TRUE(dao::FromJSON(json::parse(R"({"name":["x"]})"), t));
}

}  // namespace
