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

// A message kept by sessions, with a body in memory as the broker's are.
struct Msg {
  std::shared_ptr<const std::string> body;
  std::string topic;
  std::string payload;
};

Msg msgOf(const std::string& topic, const std::string& payload) {
  return {std::make_shared<const std::string>(topic + payload), topic, payload};
}

// The snapshot of a session holding msgs, as the broker makes it: a body the file holds already
// is passed without its content.
state::SessionRecord snapshotOf(const state::Store& st, const std::string& id, const std::vector<Msg>& msgs,
                                std::uint16_t firstSent = 0) {
  state::SessionRecord r;
  r.clientID = id;
  r.username = "u";
  r.lastSeen = 5;
  r.subs = {{"a/#", 1}};
  std::uint64_t seq = 0;
  for (const auto& m : msgs) {
    state::SessionMessage sm;
    sm.seq = ++seq;
    sm.qos = 1;
    sm.body = m.body;
    if (!st.Holds(m.body.get())) {
      sm.topic = m.topic;
      sm.payload = m.payload;
    }
    if (firstSent > 0 && seq <= 2) sm.packetID = static_cast<std::uint16_t>(firstSent + seq);
    r.messages.push_back(std::move(sm));
  }
  return r;
}

std::vector<std::string> payloadsOf(const state::SessionRecord& r) {
  std::vector<std::string> out;
  for (const auto& m : r.messages) out.push_back(m.payload);
  return out;
}

std::int64_t countRows(const std::string& path, const char* sql) {
  sqlite3* db = nullptr;
  EXPECT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  sqlite3_stmt* st = nullptr;
  EXPECT_EQ(sqlite3_prepare_v2(db, sql, -1, &st, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
  std::int64_t n = -1;
  if (sqlite3_step(st) == SQLITE_ROW) n = sqlite3_column_int64(st, 0);
  sqlite3_finalize(st);
  sqlite3_close(db);
  return n;
}

// A commit writes the rows that changed: a queued message adds one row (and its message once,
// however many sessions keep it), an acknowledged one removes its row, a sent one updates its
// row; the rest of the session is not written again.
TEST_F(StoreTest, ACommitWritesOnlyTheRowsThatChanged) {
  auto s = state::Store::Open(path, 60s);
  ASSERT_TRUE(s);
  auto& st = **s;
  std::vector<Msg> queue;
  for (int i = 0; i < 100; ++i) queue.push_back(msgOf("a/" + std::to_string(i), std::string(1000, 'a' + i % 26)));
  const std::vector<std::string> ids = {"s1", "s2", "s3"};
  auto putAll = [&] {
    for (const auto& id : ids) {
      st.PutSession(id, [&st, &queue, id] { return std::optional(snapshotOf(st, id, queue)); });
    }
    st.Flush();
  };
  putAll();
  auto r0 = st.Rows();
  EXPECT_EQ(r0.messageRowsWritten, 100u) << "each message once for three sessions";
  EXPECT_EQ(r0.sessionRowsWritten, 300u);
  EXPECT_EQ(countRows(path, "select count(*) from message"), 100);

  // One more message, the first one acknowledged.
  queue.push_back(msgOf("a/new", "fresh"));
  queue.erase(queue.begin());
  putAll();
  auto r1 = st.Rows();
  EXPECT_EQ(r1.messageRowsWritten - r0.messageRowsWritten, 1u);
  EXPECT_EQ(r1.sessionRowsWritten - r0.sessionRowsWritten, 3u);
  EXPECT_EQ(r1.sessionRowsDeleted - r0.sessionRowsDeleted, 3u);
  EXPECT_EQ(r1.messageRowsDeleted - r0.messageRowsDeleted, 1u) << "no session refers to it any more";

  // Only s1 changes: its first two messages are sent (an identifier each), nothing else is.
  st.PutSession("s1", [&st, &queue] { return std::optional(snapshotOf(st, "s1", queue, 10)); });
  st.Flush();
  auto r2 = st.Rows();
  EXPECT_EQ(r2.sessionRowsWritten - r1.sessionRowsWritten, 2u);
  EXPECT_EQ(r2.messageRowsWritten, r1.messageRowsWritten);
  EXPECT_EQ(r2.sessionRowsDeleted, r1.sessionRowsDeleted);

  // Nothing changed: a snapshot that equals the file writes no row.
  st.PutSession("s2", [&st, &queue] { return std::optional(snapshotOf(st, "s2", queue)); });
  st.Flush();
  auto r3 = st.Rows();
  EXPECT_EQ(r3.sessionRowsWritten, r2.sessionRowsWritten);
  EXPECT_EQ(r3.sessionRowsDeleted, r2.sessionRowsDeleted);

  // What the file holds is the sessions as they are.
  st.DeleteSession("s3");
  st.Flush();
  auto all = st.LoadSessions();
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 2u);
  std::vector<std::string> want;
  for (const auto& m : queue) want.push_back(m.payload);
  for (const auto& r : *all) {
    EXPECT_EQ(payloadsOf(r), want) << r.clientID;
    EXPECT_EQ(r.messages.back().topic, "a/new");
    EXPECT_EQ(r.messages[0].packetID, r.clientID == "s1" ? 11 : 0);
    EXPECT_EQ(r.messages[1].packetID, r.clientID == "s1" ? 12 : 0);
  }
  EXPECT_EQ(countRows(path, "select count(*) from message"), 100) << "shared by s1 and s2";
  for (const auto& id : {"s1", "s2"}) st.DeleteSession(id);
  st.Flush();
  EXPECT_EQ(countRows(path, "select count(*) from message"), 0) << "no session keeps any";
  EXPECT_EQ(countRows(path, "select count(*) from session_msg"), 0);
}

// A snapshot whose order differs from the rows' (and one that holds a body twice) is stored in
// its own order.
TEST_F(StoreTest, TheFileFollowsTheSnapshotsOrder) {
  auto s = state::Store::Open(path, 60s);
  ASSERT_TRUE(s);
  auto& st = **s;
  std::vector<Msg> q = {msgOf("t", "1"), msgOf("t", "2"), msgOf("t", "3")};
  st.PutSession("c", [&] { return std::optional(snapshotOf(st, "c", q)); });
  st.Flush();
  q = {q[2], msgOf("t", "4"), q[0], q[0]};
  st.PutSession("c", [&] { return std::optional(snapshotOf(st, "c", q)); });
  st.Flush();
  auto all = st.LoadSessions();
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 1u);
  EXPECT_EQ(payloadsOf((*all)[0]), (std::vector<std::string>{"3", "4", "1", "1"}));
  EXPECT_EQ(countRows(path, "select count(*) from message"), 3);
}

// The fields of MQTT 5 round-trip: properties and expiry of retained and kept messages, and the
// session's expiry interval.
TEST_F(StoreTest, PropertiesAndExpiriesRoundTrip) {
  const std::string props("\x02\x00\x00\x00\x3c\x26\x00\x01k\x00\x01v", 13);
  {
    auto s = state::Store::Open(path, 60s);
    ASSERT_TRUE(s);
    state::RetainedRecord rr{"r/1", "on", 1, props, 1900000000};
    (*s)->PutRetained(rr);
    (*s)->PutRetained({"r/2", "off", 0});
    (*s)->PutSession("dev", [] {
      state::SessionRecord r = sessionOf("dev", "p");
      r.expiryInterval = 3600;
      r.messages[0].props = std::string("\x01\x01", 2);
      r.messages[0].expiresAt = 1800000000;
      r.messages.push_back({2, "a/2", "q", 2, false, 0, false});
      return std::optional(r);
    });
  }
  auto s = state::Store::Open(path, 60s);
  ASSERT_TRUE(s);
  auto ret = (*s)->LoadRetained();
  ASSERT_TRUE(ret);
  std::map<std::string, state::RetainedRecord> byTopic;
  for (auto& r : *ret) byTopic[r.topic] = r;
  ASSERT_EQ(byTopic.size(), 2u);
  EXPECT_EQ(byTopic["r/1"].props, props);
  EXPECT_EQ(byTopic["r/1"].expiresAt, 1900000000);
  EXPECT_EQ(byTopic["r/2"].props, "");
  EXPECT_EQ(byTopic["r/2"].expiresAt, 0);
  auto all = (*s)->LoadSessions();
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 1u);
  const auto& r = (*all)[0];
  EXPECT_EQ(r.expiryInterval, 3600u);
  ASSERT_EQ(r.messages.size(), 2u);
  EXPECT_EQ(r.messages[0].props, std::string("\x01\x01", 2));
  EXPECT_EQ(r.messages[0].expiresAt, 1800000000);
  EXPECT_EQ(r.messages[1].props, "");
  EXPECT_EQ(r.messages[1].expiresAt, 0);
  EXPECT_EQ(r.messages[1].qos, 2);
}

// A file of version 1, where each session_msg row held its message, is brought to version 2 at
// open: nothing is lost, and the sessions it held then change row by row, their messages
// recognised by content (they have no body in memory yet).
// Makes a file of version 1 holding what rows inserts.
void writeVersion1(const std::string& path, const std::string& rows) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  const std::string v1 = R"sql(
create table retained(topic text primary key, qos integer not null, payload blob not null);
create table session(client_id text primary key, username text not null, last_seen integer not null);
create table session_sub(client_id text not null, filter text not null, qos integer not null,
  primary key(client_id, filter));
create table session_msg(client_id text not null, seq integer not null, topic text not null,
  payload blob not null, qos integer not null, retain integer not null, packet_id integer not null,
  pubrel integer not null, primary key(client_id, seq));
create table session_rel(client_id text not null, packet_id integer not null,
  primary key(client_id, packet_id));
pragma user_version=1;
)sql";
  char* msg = nullptr;
  ASSERT_EQ(sqlite3_exec(db, (v1 + rows).c_str(), nullptr, nullptr, &msg), SQLITE_OK) << (msg ? msg : "");
  sqlite3_close(db);
}

TEST_F(StoreTest, AVersion1FileIsMigratedAtOpen) {
  writeVersion1(path, R"sql(
insert into retained values('r', 1, x'00ff');
insert into session values('old', 'ann', 99);
insert into session_sub values('old', 'x/#', 2);
insert into session_msg values('old', 4, 'x/1', x'6f6e65', 1, 0, 3, 0);
insert into session_msg values('old', 5, 'x/2', x'74776f', 2, 1, 4, 1);
insert into session_msg values('old', 9, 'x/3', x'7468726565', 1, 0, 0, 0);
insert into session_rel values('old', 17);
)sql");
  auto s = state::Store::Open(path, 60s);
  ASSERT_TRUE(s) << s.error().message();
  auto& st = **s;
  EXPECT_EQ(countRows(path, "pragma user_version"), 2);
  EXPECT_FALSE(fs::exists(path + ".damaged"));
  auto ret = st.LoadRetained();
  ASSERT_TRUE(ret);
  ASSERT_EQ(ret->size(), 1u);
  EXPECT_EQ((*ret)[0].payload, std::string("\0\xff", 2));
  auto all = st.LoadSessions();
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 1u);
  auto r = (*all)[0];
  EXPECT_EQ(r.username, "ann");
  EXPECT_EQ(r.lastSeen, 99);
  EXPECT_EQ(r.subs, (std::map<std::string, std::uint8_t>{{"x/#", 2}}));
  EXPECT_EQ(r.awaitingRel, std::vector<std::uint16_t>{17});
  ASSERT_EQ(payloadsOf(r), (std::vector<std::string>{"one", "two", "three"}));
  EXPECT_EQ(r.messages[1].seq, 5u);
  EXPECT_EQ(r.messages[1].packetID, 4);
  EXPECT_TRUE(r.messages[1].pubrel);
  EXPECT_TRUE(r.messages[1].retain);

  // The broker takes them into memory (bodies of its own); the first is acknowledged, one more
  // arrives: one row removed, one added, none of the others written again.
  state::SessionRecord next = r;
  next.messages.erase(next.messages.begin());
  for (auto& m : next.messages) m.body = std::make_shared<const std::string>(m.topic);
  state::SessionMessage added;
  added.topic = "x/4";
  added.payload = "four";
  added.qos = 1;
  added.body = std::make_shared<const std::string>("x/4");
  next.messages.push_back(added);
  st.PutSession("old", [&] { return std::optional(next); });
  st.Flush();
  auto rows = st.Rows();
  EXPECT_EQ(rows.sessionRowsWritten, 1u);
  EXPECT_EQ(rows.messageRowsWritten, 1u);
  EXPECT_EQ(rows.sessionRowsDeleted, 1u);
  EXPECT_EQ(rows.messageRowsDeleted, 1u);
  all = st.LoadSessions();
  ASSERT_TRUE(all);
  EXPECT_EQ(payloadsOf((*all)[0]), (std::vector<std::string>{"two", "three", "four"}));
  // Recognised now by their bodies: passed without content, they are still the same rows.
  for (auto& m : next.messages) {
    m.topic.clear();
    m.payload.clear();
  }
  bool held = true;
  st.PutSession("old", [&] {
    for (const auto& m : next.messages) held = held && st.Holds(m.body.get());
    return std::optional(next);
  });
  st.Flush();
  EXPECT_TRUE(held);
  EXPECT_EQ(st.Rows().sessionRowsWritten, 1u);
  all = st.LoadSessions();
  ASSERT_TRUE(all);
  EXPECT_EQ(payloadsOf((*all)[0]), (std::vector<std::string>{"two", "three", "four"}));
}

// After a failed transaction the writer learns the file again: the retried commit leaves the
// sessions as they are in memory, each message stored once.
TEST_F(StoreTest, AfterAFailureTheRowsAreWrittenOnceAndRight) {
  auto s = state::Store::Open(path, 60s);
  ASSERT_TRUE(s);
  auto& st = **s;
  std::vector<Msg> q = {msgOf("t", "1"), msgOf("t", "2")};
  for (const char* id : {"a", "b"}) st.PutSession(id, [&, id] { return std::optional(snapshotOf(st, id, q)); });
  st.Flush();
  {
    Failing full(path, "message");
    q.push_back(msgOf("t", "3"));
    q.erase(q.begin());
    for (const char* id : {"a", "b"}) st.PutSession(id, [&, id] { return std::optional(snapshotOf(st, id, q)); });
    st.Flush();
    EXPECT_EQ(st.Failures(), 1u);
  }
  st.Flush();
  EXPECT_EQ(st.Failures(), 1u);
  EXPECT_EQ(st.Commits(), 2u);
  auto all = st.LoadSessions();
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 2u);
  for (const auto& r : *all) EXPECT_EQ(payloadsOf(r), (std::vector<std::string>{"2", "3"})) << r.clientID;
  EXPECT_EQ(countRows(path, "select count(*) from message"), 2);
  EXPECT_EQ(countRows(path, "select count(*) from session_msg"), 4);
}

// A message held twice by one session, its copies in message rows of their own (as a version 1
// file has them), then known by one body in memory: each copy keeps a message row that exists,
// whichever copy goes first.
TEST_F(StoreTest, AMessageHeldTwiceKeepsItsRows) {
  writeVersion1(path, R"sql(
insert into session values('dup', 'u', 1);
insert into session_msg values('dup', 1, 'd', x'78', 1, 0, 0, 0);
insert into session_msg values('dup', 2, 'd', x'78', 1, 0, 0, 0);
)sql");
  {
    auto s = state::Store::Open(path, 60s);
    ASSERT_TRUE(s);
    auto& st = **s;
    auto loaded = st.LoadSessions();
    ASSERT_TRUE(loaded);
    ASSERT_EQ(loaded->size(), 1u);
    state::SessionRecord r = (*loaded)[0];
    ASSERT_EQ(r.messages.size(), 2u);
    auto body = std::make_shared<const std::string>("d");
    auto snapshot = [&](int copies) {
      state::SessionRecord out = r;
      out.messages.clear();
      for (int i = 0; i < copies; ++i) {
        state::SessionMessage m;
        m.qos = 1;
        m.body = body;
        if (!st.Holds(body.get())) {
          m.topic = "d";
          m.payload = "x";
        }
        out.messages.push_back(std::move(m));
      }
      return std::optional(out);
    };
    for (int copies : {2, 1, 2, 3}) {
      st.PutSession("dup", [&, copies] { return snapshot(copies); });
      st.Flush();
      ASSERT_EQ(st.Failures(), 0u);
    }
  }
  auto s = state::Store::Open(path, 60s);
  ASSERT_TRUE(s);
  auto all = (*s)->LoadSessions();
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 1u);
  EXPECT_EQ(payloadsOf((*all)[0]), (std::vector<std::string>{"x", "x", "x"}));
  EXPECT_EQ(countRows(path, "select count(*) from session_msg"), 3);
  EXPECT_EQ(countRows(path,
                      "select count(*) from session_msg s left join message m on m.id = s.message_id "
                      "where m.id is null"),
            0);
}

}  // namespace
