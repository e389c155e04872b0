#include "state/store.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = fs::temp_directory_path() / ("tarq-state-" + std::to_string(::getpid()) + "-" +
                                       ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir);
    fs::create_directories(dir);
    path = (dir / "state.db").string();
  }
  void TearDown() override { fs::remove_all(dir); }

  static void setVersion(const std::string& p, int v) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(p.c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db, ("pragma user_version=" + std::to_string(v)).c_str(), nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(db);
  }

  fs::path dir;
  std::string path;
};

TEST_F(StoreTest, ChangesWithinOneIntervalGoInOneCommitAndTheLastOneWins) {
  auto s = state::Store::Open(path, 60s);  // only Flush makes it write
  ASSERT_TRUE(s) << s.error().message();
  auto& st = **s;
  for (int i = 0; i < 500; ++i) st.PutRetained({"t/" + std::to_string(i % 50), "v" + std::to_string(i), 1});
  st.DeleteRetained("t/7");
  EXPECT_EQ(st.Commits(), 0u);  // nothing written before the interval ends
  st.Flush();
  EXPECT_EQ(st.Commits(), 1u);
  EXPECT_EQ(st.ChangesWritten(), 50u);  // folded by topic
  auto r = st.LoadRetained();
  ASSERT_TRUE(r);
  ASSERT_EQ(r->size(), 49u);
  for (const auto& rec : *r) {
    EXPECT_NE(rec.topic, "t/7");
    const int k = std::stoi(rec.topic.substr(2));
    EXPECT_EQ(rec.payload, "v" + std::to_string(450 + k));
  }
  st.Flush();  // nothing queued: no empty transaction
  EXPECT_EQ(st.Commits(), 1u);
}

TEST_F(StoreTest, TheWriterCommitsByItselfAfterTheInterval) {
  auto s = state::Store::Open(path, 50ms);
  ASSERT_TRUE(s);
  (*s)->PutRetained({"a", "1", 0});
  for (int i = 0; i < 200 && (*s)->Commits() == 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ((*s)->Commits(), 1u);
}

TEST_F(StoreTest, SessionsRoundTripAndTheSnapshotIsTakenAtCommit) {
  {
    auto s = state::Store::Open(path, 60s);
    ASSERT_TRUE(s);
    int calls = 0;
    auto snap = [&calls]() -> std::optional<state::SessionRecord> {
      ++calls;
      state::SessionRecord r;
      r.clientID = "dev1";
      r.username = "u";
      r.lastSeen = 42;
      r.subs = {{"a/#", 1}, {"$share/g/b", 2}};
      r.messages = {{1, "a/1", std::string("x\0y", 3), 1, false, 7, false}, {2, "a/2", "z", 2, true, 0, false}};
      r.awaitingRel = {9};
      return r;
    };
    for (int i = 0; i < 10; ++i) (*s)->PutSession("dev1", snap);
    (*s)->PutSession("gone", snap);
    (*s)->DeleteSession("gone");
    (*s)->Flush();
    EXPECT_EQ(calls, 1);
  }
  auto s = state::Store::Open(path, 60s);
  ASSERT_TRUE(s);
  auto all = (*s)->LoadSessions();
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 1u);
  const auto& r = (*all)[0];
  EXPECT_EQ(r.clientID, "dev1");
  EXPECT_EQ(r.username, "u");
  EXPECT_EQ(r.lastSeen, 42);
  EXPECT_EQ(r.subs.size(), 2u);
  ASSERT_EQ(r.messages.size(), 2u);
  EXPECT_EQ(r.messages[0].payload, std::string("x\0y", 3));
  EXPECT_EQ(r.messages[0].packetID, 7);
  EXPECT_TRUE(r.messages[1].retain);
  EXPECT_EQ(r.awaitingRel, std::vector<std::uint16_t>{9});
}

TEST_F(StoreTest, ClosingFlushes) {
  {
    auto s = state::Store::Open(path, 60s);
    ASSERT_TRUE(s);
    (*s)->PutRetained({"kept", "yes", 2});
  }
  auto s = state::Store::Open(path, 60s);
  ASSERT_TRUE(s);
  auto r = (*s)->LoadRetained();
  ASSERT_TRUE(r);
  ASSERT_EQ(r->size(), 1u);
  EXPECT_EQ((*r)[0].qos, 2);
}

TEST_F(StoreTest, AFileOfANewerVersionIsRefused) {
  { ASSERT_TRUE(state::Store::Open(path, 1s)); }
  setVersion(path, state::kSchemaVersion + 1);
  auto s = state::Store::Open(path, 1s);
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().is(state::Errc::newerSchema));
  EXPECT_NE(s.error().message().find("schema version " + std::to_string(state::kSchemaVersion + 1)), std::string::npos);
  EXPECT_TRUE(fs::exists(path));  // left as it was
  EXPECT_FALSE(fs::exists(path + ".damaged"));
}

TEST_F(StoreTest, ADamagedFileIsMovedAsideAndStateStartsEmpty) {
  const std::string garbage(8192, 'x');
  for (const char* kind : {"garbage", "old version without tables"}) {
    fs::remove(path + ".damaged");
    if (std::string(kind) == "garbage") {
      std::ofstream(path, std::ios::binary) << garbage;
    } else {
      fs::remove(path);
      setVersion(path, state::kSchemaVersion);  // says it is ours, has none of the tables
    }
    auto s = state::Store::Open(path, 1s);
    ASSERT_TRUE(s) << kind << ": " << s.error().message();
    auto r = (*s)->LoadRetained();
    ASSERT_TRUE(r) << kind;
    EXPECT_TRUE(r->empty()) << kind;
    EXPECT_TRUE(fs::exists(path + ".damaged")) << kind;
  }
}

// Makes the writer's transactions fail from outside, as a full disk would: a trigger, created
// on a connection of the test's own, aborts every insert into table.
struct Failing {
  Failing(const std::string& path, const char* name) : table(name) {
    EXPECT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    sqlite3_busy_timeout(db, 5000);
    exec(std::string("create trigger fail_") + table + " before insert on " + table +
         " begin select raise(abort, 'database or disk is full'); end");
  }
  void heal() { exec(std::string("drop trigger if exists fail_") + table); }
  ~Failing() {
    heal();
    sqlite3_close(db);
  }
  void exec(const std::string& sql) {
    char* msg = nullptr;
    EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &msg), SQLITE_OK) << (msg ? msg : "");
    sqlite3_free(msg);
  }
  sqlite3* db = nullptr;
  const char* table;
};

state::SessionRecord sessionOf(const std::string& id, const std::string& payload) {
  state::SessionRecord r;
  r.clientID = id;
  r.username = "u";
  r.lastSeen = 7;
  r.subs = {{"a/#", 1}};
  r.messages = {{1, "a/1", payload, 1, false, 0, false}};
  return r;
}

TEST_F(StoreTest, AFailedCommitKeepsItsChangesAndNewerOnesWin) {
  auto s = state::Store::Open(path, 60s);  // only Flush makes it write
  ASSERT_TRUE(s);
  auto& st = **s;
  std::string payload = "first";
  auto snap = [&payload]() -> std::optional<state::SessionRecord> { return sessionOf("dev", payload); };
  st.PutRetained({"a", "1", 0});
  st.PutRetained({"b", "1", 1});
  st.PutRetained({"c", "1", 1});
  st.PutSession("dev", snap);
  {
    Failing full(path, "retained");
    st.Flush();  // one attempt, which fails
    EXPECT_EQ(st.Commits(), 0u);
    EXPECT_EQ(st.Failures(), 1u);
    // Changes made after the failure are newer than the kept ones.
    st.PutRetained({"a", "2", 0});
    st.DeleteRetained("c");
    payload = "second";
    st.Flush();
    EXPECT_EQ(st.Failures(), 2u);
    EXPECT_EQ(st.Commits(), 0u);
  }
  st.Flush();
  EXPECT_EQ(st.Commits(), 1u);
  EXPECT_EQ(st.ChangesWritten(), 4u);  // a, b, c and the session, once each
  auto r = st.LoadRetained();
  ASSERT_TRUE(r);
  std::map<std::string, std::string> got;
  for (const auto& rec : *r) got[rec.topic] = rec.payload;
  EXPECT_EQ(got, (std::map<std::string, std::string>{{"a", "2"}, {"b", "1"}}));
  auto all = st.LoadSessions();
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 1u);
  ASSERT_EQ((*all)[0].messages.size(), 1u);
  EXPECT_EQ((*all)[0].messages[0].payload, "second");  // the snapshot is taken at the commit that succeeds
}

TEST_F(StoreTest, AfterAFailedCommitTheWriterTriesAgainAtTheNextIntervalByItself) {
  auto s = state::Store::Open(path, 50ms);
  ASSERT_TRUE(s);
  auto& st = **s;
  {
    Failing full(path, "session_msg");
    st.PutSession("dev", [] { return std::optional<state::SessionRecord>(sessionOf("dev", "kept")); });
    for (int i = 0; i < 300 && st.Failures() < 2; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_GE(st.Failures(), 2u) << "tried again after the first failure";
    EXPECT_EQ(st.Commits(), 0u);
  }
  for (int i = 0; i < 300 && st.Commits() == 0; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(st.Commits(), 1u);
  auto all = st.LoadSessions();
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 1u);
  ASSERT_EQ((*all)[0].messages.size(), 1u);
  EXPECT_EQ((*all)[0].messages[0].payload, "kept");
}

TEST_F(StoreTest, ADestructorThatCannotWriteEnds) {
  auto s = state::Store::Open(path, 60s);
  ASSERT_TRUE(s);
  Failing full(path, "retained");
  (*s)->PutRetained({"lost", "x", 0});
  s->reset();  // one last attempt, which fails: the store ends all the same
  auto again = state::Store::Open(path, 60s);
  ASSERT_TRUE(again);
  auto r = (*again)->LoadRetained();
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->empty());
}

}  // namespace
