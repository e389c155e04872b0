#include "util/sqlite.h"

#include <gtest/gtest.h>

#include <sqlite3.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

namespace {

// Each test runs in a fresh working directory (data/tarq.db is relative to it) with an empty
// pool, so no connection of an earlier test points at another file.
class SqliteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    old_ = fs::current_path();
    dir_ = fs::temp_directory_path() / ("tarq-sqlite-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    fs::current_path(dir_);
    util::CloseIdleConnections();
  }
  void TearDown() override {
    util::CloseIdleConnections();
    fs::current_path(old_);
    fs::remove_all(dir_);
  }
  static void mkdata() { fs::create_directories("data"); }
  static std::int64_t count(const char* sql) {
    auto db = util::OpenDB();
    EXPECT_TRUE(db.ok());
    auto st = db->Prepare(sql);
    EXPECT_TRUE(st.ok()) << (st.ok() ? "" : st.error().message());
    EXPECT_TRUE(st->Step());
    return st->Int64(0);
  }
  fs::path old_, dir_;
};

// The file is opened at the first statement: without data/ the handle is made, and the first
// statement reports the failure; once the directory exists the same kind of handle works.
TEST_F(SqliteTest, MissingDataDirectoryFailsAtFirstStatement) {
  {
    auto db = util::OpenDB();
    ASSERT_TRUE(db.ok());
    auto st = db->Prepare("create table t(x)");
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().message(), "unable to open database file");
    EXPECT_TRUE(db->Exec("select 1"));
  }
  EXPECT_FALSE(fs::exists("data"));
  mkdata();
  auto db = util::OpenDB();
  EXPECT_FALSE(db->Exec("create table t(x)"));
  EXPECT_TRUE(fs::exists("data/tarq.db"));
}

TEST_F(SqliteTest, BindStepAndColumns) {
  mkdata();
  auto db = util::OpenDB();
  ASSERT_FALSE(db->Exec("create table t(id integer primary key autoincrement, s text, n integer)"));
  {
    auto ins = db->Prepare("insert into t(s, n) values (?, ?)");
    ASSERT_TRUE(ins.ok());
    ins->Bind(1, std::string_view("a'b\0c", 5)).Bind(2, std::int64_t{1} << 40);
    EXPECT_FALSE(ins->Exec());
    EXPECT_EQ(db->Changes(), 1);
    EXPECT_EQ(db->LastInsertId(), 1);
  }
  {
    auto ins = db->Prepare("insert into t(s, n) values (?, ?)");
    ins->BindNull(1).Bind(2, std::int64_t{-5});
    EXPECT_FALSE(ins->Exec());
  }
  auto st = db->Prepare("select s, n from t order by id");
  ASSERT_TRUE(st->Step());
  EXPECT_EQ(st->Text(0), std::string("a'b\0c", 5));
  EXPECT_EQ(st->Int64(1), std::int64_t{1} << 40);
  ASSERT_TRUE(st->Step());
  EXPECT_TRUE(st->IsNull(0));
  EXPECT_EQ(st->Text(0), "");
  EXPECT_EQ(st->Int64(1), -5);
  EXPECT_FALSE(st->Step());
  EXPECT_FALSE(st->Err());
}

TEST_F(SqliteTest, Errors) {
  mkdata();
  auto db = util::OpenDB();
  auto bad = db->Prepare("selec 1");
  ASSERT_FALSE(bad.ok());
  EXPECT_NE(bad.error().message().find("syntax error"), std::string::npos);

  ASSERT_FALSE(db->Exec("create table u(name text not null unique)"));
  auto ins = db->Prepare("insert into u(name) values (?)");
  ins->Bind(1, "x");
  EXPECT_FALSE(ins->Exec());
  auto dup = db->Prepare("insert into u(name) values (?)");  // cached statement, reset and unbound
  dup->Bind(1, "x");
  util::Error err = dup->Exec();
  ASSERT_TRUE(err);
  EXPECT_NE(err.message().find("UNIQUE constraint failed"), std::string::npos);
  EXPECT_FALSE(dup->Step()) << "a failed statement stays failed";
}

// A cached statement comes back reset and without bindings, and the same text can be in use
// twice at once (an outer loop and an inner look-up).
TEST_F(SqliteTest, StatementCacheReuse) {
  mkdata();
  auto db = util::OpenDB();
  ASSERT_FALSE(db->Exec("create table t(x integer)"));
  ASSERT_FALSE(db->Exec("insert into t values (1), (2), (3)"));
  const char* q = "select x from t where x >= ? order by x";
  {
    auto st = db->Prepare(q);
    st->Bind(1, std::int64_t{2});
    ASSERT_TRUE(st->Step());  // left mid-way
  }
  {
    auto st = db->Prepare(q);
    // No binding: the parameter is NULL again, so nothing matches.
    EXPECT_FALSE(st->Step());
    EXPECT_FALSE(st->Err());
  }
  auto outer = db->Prepare(q);
  outer->Bind(1, std::int64_t{1});
  std::vector<std::int64_t> pairs;
  while (outer->Step()) {
    auto inner = db->Prepare(q);
    inner->Bind(1, outer->Int64(0));
    while (inner->Step()) pairs.push_back(outer->Int64(0) * 10 + inner->Int64(0));
    EXPECT_FALSE(inner->Err());
  }
  EXPECT_FALSE(outer->Err());
  EXPECT_EQ(pairs, (std::vector<std::int64_t>{11, 12, 13, 22, 23, 33}));
}

// A handle returned with an open transaction does not hand it to the next user.
TEST_F(SqliteTest, OpenTransactionRolledBackOnReturn) {
  mkdata();
  {
    auto db = util::OpenDB();
    ASSERT_FALSE(db->Exec("create table t(x)"));
  }
  {
    auto db = util::OpenDB();
    ASSERT_FALSE(db->Begin());
    ASSERT_FALSE(db->Exec("insert into t values (1)"));
  }
  EXPECT_EQ(count("select count(*) from t"), 0);
  {
    auto db = util::OpenDB();
    ASSERT_FALSE(db->Begin());
    ASSERT_FALSE(db->Exec("insert into t values (1)"));
    ASSERT_FALSE(db->Commit());
  }
  EXPECT_EQ(count("select count(*) from t"), 1);
}

// A writer meeting another connection's lock waits for it (busy timeout) instead of failing.
TEST_F(SqliteTest, WaitsForLockHeldByAnotherConnection) {
  mkdata();
  {
    auto db = util::OpenDB();
    ASSERT_FALSE(db->Exec("create table t(x)"));
  }
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open("data/tarq.db", &other), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(other, "begin exclusive", nullptr, nullptr, nullptr), SQLITE_OK);
  std::thread releaser([other] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    sqlite3_exec(other, "commit", nullptr, nullptr, nullptr);
  });
  auto db = util::OpenDB();
  auto st = db->Prepare("insert into t values (?)");
  ASSERT_TRUE(st.ok()) << st.error().message();
  st->Bind(1, std::int64_t{7});
  util::Error err = st->Exec();
  releaser.join();
  sqlite3_close(other);
  EXPECT_FALSE(err) << err.message();
}

TEST_F(SqliteTest, ConcurrentHandles) {
  mkdata();
  {
    auto db = util::OpenDB();
    ASSERT_FALSE(db->Exec("create table t(x integer)"));
  }
  constexpr int threads = 4, each = 10;
  std::atomic<int> failures{0};
  std::vector<std::thread> ts;
  for (int t = 0; t < threads; ++t) {
    ts.emplace_back([&, t] {
      for (int i = 0; i < each; ++i) {
        auto db = util::OpenDB();
        auto st = db->Prepare("insert into t values (?)");
        if (!st.ok()) {
          ++failures;
          continue;
        }
        st->Bind(1, std::int64_t{t * 1000 + i});
        if (st->Exec()) ++failures;
      }
    });
  }
  for (auto& th : ts) th.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(count("select count(distinct x) from t"), threads * each);
}

// A Database opens the file it names: two of them in one process are two files, each with its
// own pool, and the main database follows SetMainDatabase.
TEST_F(SqliteTest, EachDatabaseOpensTheFileItNames) {
  mkdata();
  util::Database a("data/a.db");
  util::Database b("data/b.db");
  EXPECT_EQ(a.Path(), "data/a.db");
  EXPECT_TRUE(b.Probe()) << "a file not made yet is a failure of the probe";
  {
    auto h = a.Open();
    ASSERT_TRUE(h.ok());
    ASSERT_FALSE(h->Exec("create table only_a(x); insert into only_a values(1)"));
  }
  {
    auto h = b.Open();
    ASSERT_TRUE(h.ok());
    ASSERT_FALSE(h->Exec("create table only_b(y blob)"));
    auto st = h->Prepare("insert into only_b values(?)");
    ASSERT_TRUE(st.ok());
    const std::string bytes("\0\xff z", 4);
    ASSERT_FALSE(st->BindBlob(1, bytes).Exec());
    st->Reset();
    ASSERT_FALSE(st->BindBlob(1, "second").Exec()) << "a reset statement runs again";
    auto rd = h->Prepare("select y, typeof(y) from only_b order by rowid");
    ASSERT_TRUE(rd.ok());
    ASSERT_TRUE(rd->Step());
    EXPECT_EQ(rd->Blob(0), bytes);
    EXPECT_EQ(rd->Text(1), "blob");
  }
  EXPECT_FALSE(a.Probe());
  EXPECT_FALSE(b.Probe());
  auto h = a.Open();
  auto st = h->Prepare("select count(*) from sqlite_master where name = 'only_b'");
  ASSERT_TRUE(st.ok());
  ASSERT_TRUE(st->Step());
  EXPECT_EQ(st->Int64(0), 0);
  EXPECT_FALSE(fs::exists("data/tarq.db")) << "the main database was not touched";

  // The main database, renamed: OpenDB follows, and the backup copies the file named.
  util::SetMainDatabase("data/b.db");
  EXPECT_EQ(util::MainDatabase().Path(), "data/b.db");
  EXPECT_EQ(count("select count(*) from only_b"), 2);
  auto fd = util::BackupDB();
  ASSERT_TRUE(fd.ok()) << fd.error().message();
  EXPECT_GT(::lseek(*fd, 0, SEEK_END), 0);
  ::close(*fd);
  util::SetMainDatabase(util::dataSourceName);
  EXPECT_FALSE(fs::exists("data/tarq.db"));
}

}  // namespace
