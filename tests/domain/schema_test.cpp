#include "domain/dao/schema.h"

#include "util/sqlite.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <map>
#include <string>
#include <utility>

namespace fs = std::filesystem;

namespace {

using Counts = std::map<std::pair<std::string, std::string>, std::int64_t>;

class MessageCountTest : public ::testing::Test {
 protected:
  void SetUp() override {
    old_ = fs::current_path();
    dir_ = fs::temp_directory_path() / ("tarq-msgcount-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "data");
    fs::current_path(dir_);
    util::CloseIdleConnections();
    exec(
        "create table if not exists message(id integer primary key autoincrement, username text,device_id text,"
        "topic_name text,content text,timestamp integer)");
  }
  void TearDown() override {
    util::CloseIdleConnections();
    fs::current_path(old_);
    fs::remove_all(dir_);
  }
  static void exec(const std::string& sql) {
    auto db = util::OpenDB();
    ASSERT_TRUE(db.ok());
    ASSERT_FALSE(db->Exec(sql)) << sql;
  }
  static void init() {
    auto db = util::OpenDB();
    ASSERT_TRUE(db.ok());
    ASSERT_FALSE(dao::InitMessageCounts(*db));
  }
  // The kept counts, without the zero entries left by deletions.
  static Counts kept() {
    Counts out;
    auto db = util::OpenDB();
    auto st = db->Prepare("select username, topic_name, n from message_count where n != 0");
    EXPECT_TRUE(st.ok());
    while (st->Step()) out[{st->Text(0), st->Text(1)}] = st->Int64(2);
    return out;
  }
  // What counting the rows gives.
  static Counts counted() {
    Counts out;
    auto db = util::OpenDB();
    auto st = db->Prepare(
        "select username, topic_name, count(*) from message where username is not null and topic_name is not null "
        "group by 1, 2");
    EXPECT_TRUE(st.ok());
    while (st->Step()) out[{st->Text(0), st->Text(1)}] = st->Int64(2);
    return out;
  }
  fs::path old_, dir_;
};

// Rows already in the file are counted when the table is made; rows without a user or topic
// are left out; a second start changes nothing.
TEST_F(MessageCountTest, FilledFromExistingRowsOnce) {
  exec(
      "insert into message(username,topic_name,content) values ('a','a/t','1'),('a','a/t','2'),('a','a/u','3'),"
      "('b','a/t','4'),(null,'a/t','5'),('a',null,'6')");
  init();
  const Counts want{{{"a", "a/t"}, 2}, {{"a", "a/u"}, 1}, {{"b", "a/t"}, 1}};
  EXPECT_EQ(kept(), want);
  init();
  EXPECT_EQ(kept(), want);
}

// Every kind of change to the table keeps the counts equal to counting the rows.
TEST_F(MessageCountTest, TriggersFollowEveryChange) {
  init();
  const char* steps[] = {
      "insert into message(username,topic_name,content) values ('a','a/t','1'),('a','a/t','2'),('b','b/t','3')",
      "insert into message(username,topic_name,content) values (null,'a/t','x'),('a',null,'y')",
      "delete from message where username = 'a' and topic_name = 'a/t' and content = '1'",
      "update message set topic_name = 'a/u' where content = '2'",
      "update message set username = 'a' where username is null",
      "update message set topic_name = null where content = '3'",
      "update message set content = 'z' where username = 'a'",
      "delete from message where username = 'a'",
      "insert into message(username,topic_name,content) values ('a','a/t','again')",
  };
  for (const char* sql : steps) {
    exec(sql);
    EXPECT_EQ(kept(), counted()) << "after: " << sql;
  }
  EXPECT_EQ(kept(), (Counts{{{"a", "a/t"}, 1}}));
}

}  // namespace
