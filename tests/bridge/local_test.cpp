/*
 * Tests the bridge that stores published messages in the SQLite message table, through both the
 * blocking Publish and the callback-based PublishAsync. Many tests take the database's write lock
 * on a separate connection, let requests pile up behind the bridge's writer, then release it and
 * check the rows, the callbacks and the number of commits. All tests share one database file, so
 * the fixture empties the tables before each of its tests. The last tests cover message
 * identifiers, look-up of a bridge by name and the building of elements.
 */
#include "plugin/bridge/bridge.h"
#include "plugin/bridge/local.h"
#include "tests/auth/test_env.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <tuple>
#include <vector>

namespace {

using namespace std::chrono_literals;

// Registered during static initialization, so the directory and tables exist before the first test
// runs. GoogleTest takes ownership of the environment and deletes it.
testing::Environment* const env = testing::AddGlobalTestEnvironment(new plugintest::WorkDir);

// The fixed default time stamp lets a test compare whole rows. The message identifier is not among
// the columns that rows() reads.
bridge::Element publish(const std::string& client, const std::string& user, const std::string& topic,
                        const std::string& payload, std::uint16_t id = 1, std::int64_t ts = 1700000000) {
  bridge::Element e;
  e.ClientID = client;
  e.MessageID = id;
  e.Username = user;
  e.Topic = topic;
  e.Payload = payload;
  e.Timestamp = ts;
  e.Action = bridge::Publish;
  return e;
}

using Row = std::tuple<std::string, std::string, std::string, std::string, std::int64_t>;

// Ordered by the autoincrement id, so the result shows the order in which rows were inserted.
std::vector<Row> rows() {
  std::vector<Row> out;
  auto db = util::OpenDB();
  EXPECT_TRUE(db.ok());
  auto st = db->Prepare("select username,device_id,topic_name,content,timestamp from message order by id");
  EXPECT_TRUE(st.ok());
  while (st->Step()) out.emplace_back(st->Text(0), st->Text(1), st->Text(2), st->Text(3), st->Int64(4));
  // Checked after the loop, so that an error which ends the stepping is not taken for the end of
  // the rows.
  EXPECT_FALSE(st->Err());
  return out;
}

// Holds the database's write lock through a connection of its own until release().
class WriteLock {
 public:
  WriteLock() {
    EXPECT_EQ(sqlite3_open("data/tarq.db", &db_), SQLITE_OK);
    // "immediate" takes the write lock now and not at the first write. In write-ahead mode readers
    // go on working, so a test can still query while it holds the lock.
    EXPECT_EQ(sqlite3_exec(db_, "begin immediate", nullptr, nullptr, nullptr), SQLITE_OK);
  }
  void release() {
    // Makes a second call harmless: the destructor runs after an explicit release() too.
    if (!db_) return;
    sqlite3_exec(db_, "commit", nullptr, nullptr, nullptr);
    sqlite3_close(db_);
    db_ = nullptr;
  }
  ~WriteLock() { release(); }

 private:
  sqlite3* db_ = nullptr;
};

class LocalBridge : public testing::Test {
 protected:
  void SetUp() override {
    // The trigger comes from OneFailingMessageDoesNotCostTheOthers and would outlive that test in
    // the shared database.
    plugintest::exec("drop trigger if exists refuse_boom");
    plugintest::exec("delete from topic");
    plugintest::exec("delete from message");
    // The two declared topics. Tests that expect a message to be stored use one of them or declare
    // their own.
    plugintest::exec("insert into topic(name,username,description) values('home/lamp','owner',''),('a/b','b','')");
    // Tests that check commits() rely on a bridge whose count starts at zero.
    mq = std::dynamic_pointer_cast<bridge::local>(bridge::InitLocal());
    ASSERT_NE(mq, nullptr);
  }
  std::shared_ptr<bridge::local> mq;
};

TEST_F(LocalBridge, StoresPublishesOnDeclaredTopicsOnly) {
  struct Case {
    bridge::Element e;
    bool stored;
  };
  // The binary payload is built with its explicit length of 8, since a plain literal would end at
  // the embedded zero byte. The rows compared below must hold all 8 bytes.
  const std::vector<Case> cases = {
      {publish("d1", "owner", "home/lamp", "on"), true},
      {publish("d2", "someone", "home/lamp", "off", 7, 1700000001), true},  // publisher's name kept
      {publish("d1", "owner", "home/Lamp", "x"), false},                    // exact look-up
      {publish("d1", "owner", "home/lamp/1", "x"), false},
      {publish("d1", "owner", "home", "x"), false},
      {publish("d1", "owner", "nobody/declared", "x"), false},
      {publish("", "b", "a/b", std::string("bin\0ary\xff", 8)), true},  // HTTP publish: no client
  };
  plugintest::LogCapture logs;
  for (const auto& c : cases) {
    auto [stored, err] = mq->Publish(c.e);
    EXPECT_FALSE(err) << err.message();
    EXPECT_EQ(stored, c.stored) << c.e.Topic;
  }
  EXPECT_EQ(logs.size(), 0u);  // nothing is logged for undeclared topics
  const std::vector<Row> want = {
      {"owner", "d1", "home/lamp", "on", 1700000000},
      {"someone", "d2", "home/lamp", "off", 1700000001},
      {"b", "", "a/b", std::string("bin\0ary\xff", 8), 1700000000},
  };
  EXPECT_EQ(rows(), want);
}

TEST_F(LocalBridge, OtherActionsTouchNoTable) {
  // The topic is declared, so the action alone can keep these from being stored. "Publish" with a
  // capital and the empty string show that the action is compared exactly.
  for (const auto& action : {bridge::Connect, bridge::Subscribe, bridge::Unsubscribe, bridge::Disconnect,
                             std::string("Publish"), std::string("")}) {
    auto e = publish("d1", "owner", "home/lamp", "x");
    e.Action = action;
    auto [stored, err] = mq->Publish(e);
    EXPECT_FALSE(stored) << action;
    EXPECT_FALSE(err) << action;
  }
  EXPECT_TRUE(rows().empty());
  EXPECT_EQ(mq->commits(), 0u);
}

TEST_F(LocalBridge, ConcurrentPublishersAreCommittedTogether) {
  // While another connection holds the write lock, publishers from several threads queue up;
  // none may return before its row is committed, and the queue goes in few transactions.
  constexpr int threads = 8;
  // Taken before the threads start, so none of them can commit early.
  WriteLock lock;
  std::atomic<int> returned{0};
  std::atomic<int> stored{0};
  std::vector<std::thread> ts;
  for (int t = 0; t < threads; ++t) {
    // t is captured by value because the loop changes it while the threads run.
    ts.emplace_back([&, t] {
      auto [ok, err] = mq->Publish(publish("d" + std::to_string(t), "owner", "home/lamp", std::to_string(t)));
      EXPECT_FALSE(err) << err.message();
      if (ok) ++stored;
      ++returned;
    });
  }
  std::this_thread::sleep_for(1s);  // well inside the 5 s busy time-out
  EXPECT_EQ(returned.load(), 0);
  lock.release();
  for (auto& t : ts) t.join();
  // Each thread counts its result before it ends, so after the joins the totals are final.
  EXPECT_EQ(stored.load(), threads);
  EXPECT_EQ(rows().size(), static_cast<std::size_t>(threads));
  // The first leader's batch, then at most one more for everyone who queued behind it.
  EXPECT_LE(mq->commits(), 2u);
}

// The writer remembers a topic's look-up for one transaction only: a topic declared after a
// commit is stored by the next, one deleted is no longer stored; within one batch a mix of
// declared and undeclared topics is told apart message by message.
TEST_F(LocalBridge, TopicLookUpsLastOneTransaction) {
  // This refusal must not be remembered: the same topic is stored two lines on, once it has been
  // declared.
  EXPECT_FALSE(mq->Publish(publish("d", "owner", "late/topic", "1")).first);
  plugintest::exec("insert into topic(name,username,description) values('late/topic','owner','')");
  EXPECT_TRUE(mq->Publish(publish("d", "owner", "late/topic", "2")).first);
  plugintest::exec("delete from topic where name = 'home/lamp'");
  EXPECT_FALSE(mq->Publish(publish("d", "owner", "home/lamp", "3")).first);
  {
    WriteLock lock;  // what follows queues up into one batch
    std::atomic<int> stored{0};
    std::atomic<int> done{0};
    for (int i = 0; i < 6; ++i) {
      // With i from 0 to 5, late/topic gets m0 and m3, the deleted home/lamp gets m1 and m4, and
      // a/b gets m2 and m5. Four of the six are stored.
      const char* topic = i % 3 == 0 ? "late/topic" : i % 3 == 1 ? "home/lamp" : "a/b";
      mq->PublishAsync(publish("d", "owner", topic, "m" + std::to_string(i)), [&](bool ok, util::Error err) {
        EXPECT_FALSE(err) << err.message();
        if (ok) ++stored;
        // Raised last, so once done reads 6 the stored count is complete.
        ++done;
      });
    }
    std::this_thread::sleep_for(200ms);
    lock.release();
    // Waits up to 5 s. The callbacks refer to stored and done, which must not go out of scope
    // before all six have run.
    for (int i = 0; i < 500 && done.load() < 6; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(done.load(), 6);
    EXPECT_EQ(stored.load(), 4);
  }
  const auto got = rows();
  std::vector<std::string> payloads;
  for (const auto& r : got) payloads.push_back(std::get<3>(r));
  // "2" is from the single publish above; m1 and m4 are missing because their topic was deleted.
  EXPECT_EQ(payloads, (std::vector<std::string>{"2", "m0", "m2", "m3", "m5"}));
}

TEST_F(LocalBridge, OneFailingMessageDoesNotCostTheOthers) {
  // raise(abort) undoes just the failing insert and leaves the transaction open, so the rows of
  // the other messages in the batch can still be committed.
  plugintest::exec(
      "create trigger refuse_boom before insert on message when new.content = 'boom' "
      "begin select raise(abort, 'boom refused'); end");
  WriteLock lock;
  std::vector<std::thread> ts;
  std::atomic<int> failed{0};
  std::atomic<int> stored{0};
  for (const char* payload : {"a", "boom", "b", "c"}) {
    ts.emplace_back([&, payload] {
      auto [ok, err] = mq->Publish(publish("d", "owner", "home/lamp", payload));
      if (err) {
        EXPECT_FALSE(ok);
        // The trigger's own text must reach the publisher whose message failed.
        EXPECT_EQ(err.message(), "boom refused");
        ++failed;
      }
      if (ok) ++stored;
    });
  }
  std::this_thread::sleep_for(500ms);
  lock.release();
  for (auto& t : ts) t.join();
  EXPECT_EQ(failed.load(), 1);
  EXPECT_EQ(stored.load(), 3);
  EXPECT_EQ(rows().size(), 3u);
}

TEST_F(LocalBridge, LockHeldBeyondTheBusyTimeoutFailsOnlyWhatNeedsARow) {
  // One batch: the writer waits out the busy time-out once.
  std::vector<std::pair<bool, util::Error>> got(3);
  std::atomic<int> done{0};
  {
    WriteLock lock;
    // The undeclared topic sits between two declared ones, so a failure of the batch must be
    // reported message by message.
    const std::vector<bridge::Element> batch = {publish("d1", "owner", "home/lamp", "kept?"),
                                                publish("d1", "owner", "nobody/declared", "x"),
                                                publish("d2", "b", "a/b", "kept?")};
    for (std::size_t i = 0; i < batch.size(); ++i) {
      mq->PublishAsync(batch[i], [&got, &done, i](bool stored, util::Error err) {
        got[i] = {stored, std::move(err)};
        ++done;
      });
    }
    // Waits up to 30 s with the lock still held, so the writer cannot get it before its time-out
    // runs out.
    for (int k = 0; k < 600 && done < 3; ++k) std::this_thread::sleep_for(50ms);
  }
  ASSERT_EQ(done, 3);
  EXPECT_FALSE(got[0].first);
  EXPECT_TRUE(got[0].second);  // declared: its row could not be written
  EXPECT_FALSE(got[1].first);
  EXPECT_FALSE(got[1].second) << got[1].second.message();  // undeclared: nothing to write
  EXPECT_FALSE(got[2].first);
  EXPECT_TRUE(got[2].second);
  // Read after the lock is gone: a message reported as failed must not turn up in the table later.
  EXPECT_TRUE(rows().empty());
}

// No lock is held here, so the publishers compete freely: 6 threads with 150 messages each must
// leave 900 rows.
TEST_F(LocalBridge, ManyThreadsEveryRowStored) {
  constexpr int threads = 6;
  constexpr int each = 150;
  std::vector<std::thread> ts;
  std::atomic<int> bad{0};
  for (int t = 0; t < threads; ++t) {
    ts.emplace_back([&, t] {
      for (int i = 0; i < each; ++i) {
        auto [ok, err] = mq->Publish(publish("d" + std::to_string(t), "u", "a/b", std::to_string(i)));
        if (!ok || err) ++bad;
      }
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(bad.load(), 0);
  EXPECT_EQ(plugintest::count("select count(*) from message"), threads * each);
  // Device and payload together are unique, as in d3/17, so a lost row cannot be hidden by another
  // one stored twice.
  EXPECT_EQ(plugintest::count("select count(distinct device_id || '/' || content) from message"), threads * each);
}

TEST_F(LocalBridge, AsyncCompletionsComeAfterTheCommitInCallOrder) {
  constexpr int n = 300;
  std::mutex mu;
  std::vector<int> order;
  std::atomic<int> visibleAtCompletion{0};
  std::atomic<int> storedCount{0};
  {
    WriteLock lock;  // everything queues up behind the first request
    for (int i = 0; i < n; ++i) {
      // Every third message goes to an undeclared topic: of 300, 100 are not stored and 200 are.
      // They must still be called back in their place in the order.
      mq->PublishAsync(
          publish("d", "u", i % 3 == 2 ? "undeclared" : "a/b", std::to_string(i)),
          [&, i](bool stored, util::Error err) {
            EXPECT_FALSE(err) << err.message();
            if (stored) {
              ++storedCount;
              // committed: another connection sees the row already
              if (plugintest::count("select count(*) from message where content = '" + std::to_string(i) + "'") == 1)
                ++visibleAtCompletion;
            }
            // Taken after the query, so mu is held just for the append.
            std::lock_guard lk(mu);
            order.push_back(i);
          });
    }
    // Released before the write lock, as it is declared later; the callbacks need mu to record
    // their order.
    std::lock_guard lk(mu);
    EXPECT_TRUE(order.empty());  // nothing completes while the write lock is held
  }
  // A deadline in place of an endless wait: if a callback is lost, the size check below fails and
  // the test does not hang.
  auto deadline = std::chrono::steady_clock::now() + 10s;
  for (;;) {
    {
      std::lock_guard lk(mu);
      if (order.size() == static_cast<std::size_t>(n) || std::chrono::steady_clock::now() > deadline) break;
    }
    std::this_thread::sleep_for(10ms);
  }
  std::lock_guard lk(mu);
  ASSERT_EQ(order.size(), static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) EXPECT_EQ(order[static_cast<std::size_t>(i)], i);
  EXPECT_EQ(storedCount.load(), n - n / 3);
  EXPECT_EQ(visibleAtCompletion.load(), n - n / 3);
  EXPECT_LE(mq->commits(), 2u);
}

TEST_F(LocalBridge, FullQueueHoldsBackAsyncCallers) {
  // A separate bridge whose queue holds two requests. "first" leaves the queue for the writer, q1
  // and q2 fill it, and q3 has to wait for room.
  auto small = std::make_shared<bridge::local>(2);
  std::atomic<int> completed{0};
  auto done = [&](bool, util::Error) { ++completed; };
  WriteLock lock;
  small->PublishAsync(publish("d", "u", "a/b", "first"), done);
  std::this_thread::sleep_for(200ms);  // the writer took "first" and waits for the lock
  small->PublishAsync(publish("d", "u", "a/b", "q1"), done);
  small->PublishAsync(publish("d", "u", "a/b", "q2"), done);
  std::atomic<bool> returned{false};
  // On its own thread, because the call is expected to block until this test releases the lock.
  std::thread blocked([&] {
    small->PublishAsync(publish("d", "u", "a/b", "q3"), done);
    returned = true;
  });
  std::this_thread::sleep_for(300ms);
  EXPECT_FALSE(returned.load());
  // Must come before the join: q3 gets room only when the writer can go on.
  lock.release();
  blocked.join();
  small.reset();  // drains the queue before it goes
  EXPECT_EQ(completed.load(), 4);
  EXPECT_EQ(plugintest::count("select count(*) from message"), 4);
}

TEST_F(LocalBridge, CloseCommitsWhatIsQueuedAndRefusesLaterOffers) {
  std::atomic<int> stored{0};
  std::atomic<int> completed{0};
  std::thread closer;
  {
    WriteLock lock;  // the offers queue up behind it
    for (int i = 0; i < 50; ++i) {
      mq->PublishAsync(publish("d", "u", "a/b", std::to_string(i)), [&](bool ok, util::Error err) {
        EXPECT_FALSE(err) << err.message();
        if (ok) ++stored;
        ++completed;
      });
    }
    // Close blocks until the queue is committed, so it runs on another thread while this one still
    // holds the lock.
    closer = std::thread([&] { mq->Close(); });
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(completed.load(), 0);  // Close waits for the commit, which waits for the lock
  }
  // Joined after the scope has released the lock, which Close is waiting for.
  closer.join();
  // Close returned only after every queued offer was committed and called back.
  EXPECT_EQ(completed.load(), 50);
  EXPECT_EQ(stored.load(), 50);
  EXPECT_EQ(plugintest::count("select count(*) from message"), 50);

  // A closed bridge answers with an error of its own, unlike an undeclared topic, which gives
  // false and no error.
  auto [ok, err] = mq->Publish(publish("d", "u", "a/b", "late"));
  EXPECT_FALSE(ok);
  EXPECT_TRUE(err.is(bridge::Errc::closed)) << err.message();
  // A plain bool is enough, since the callback runs on this thread before PublishAsync returns.
  bool called = false;
  mq->PublishAsync(publish("d", "u", "a/b", "late async"), [&](bool ok2, util::Error err2) {
    called = true;
    EXPECT_FALSE(ok2);
    EXPECT_TRUE(err2.is(bridge::Errc::closed)) << err2.message();
  });
  EXPECT_TRUE(called);  // answered at once, on the caller's thread
  EXPECT_EQ(plugintest::count("select count(*) from message"), 50);
  mq->Close();  // a second Close does nothing
}

TEST_F(LocalBridge, WriteAheadLogWithFullSync) {
  auto db = util::OpenDB();
  ASSERT_TRUE(db.ok());
  auto mode = db->Prepare("pragma journal_mode");
  ASSERT_TRUE(mode.ok());
  ASSERT_TRUE(mode->Step());
  EXPECT_EQ(mode->Text(0), "wal");
  // SQLite keeps this setting per connection and not in the file, so it is read from a handle of
  // the same pool.
  auto sync = db->Prepare("pragma synchronous");
  ASSERT_TRUE(sync.ok());
  ASSERT_TRUE(sync->Step());
  EXPECT_EQ(sync->Int64(0), 2);  // FULL: every commit is flushed before it is reported
}

TEST(StoredMessageID, LowSixteenBitsNeverZero) {
  // The identifier is cut to its low 16 bits: 0x12345 becomes 0x2345. Where that leaves 0, as for
  // 0x10000, the result is 1.
  EXPECT_EQ(bridge::StoredMessageID(0x12345), 0x2345);
  EXPECT_EQ(bridge::StoredMessageID(0xFFFF), 0xFFFF);
  EXPECT_EQ(bridge::StoredMessageID(0x10000), 1);  // low bits 0: an identifier 0 is never stored
  EXPECT_EQ(bridge::StoredMessageID(0), 1);
  EXPECT_NE(bridge::ClockMessageID(), 0);
}

TEST(NewBridgeMQ, ExactName) {
  EXPECT_NE(std::dynamic_pointer_cast<bridge::local>(bridge::NewBridgeMQ("local")), nullptr);
  // Names are compared exactly, and an unknown one gives null and not a default bridge.
  for (const char* name : {"", "Local", "LOCAL", "local ", "kafka"})
    EXPECT_EQ(bridge::NewBridgeMQ(name), nullptr) << name;
}

}  // namespace

TEST(NewElement, FieldsAndTimeStamp) {
  using namespace std::chrono;
  // The clock is read before and after the call, so the time stamp in whole seconds must lie
  // between the two even if a second ends in the middle.
  const auto before = duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
  const bridge::Element e = bridge::NewElement(bridge::Publish, "dev1", "u1", "u1/lamp", "on", 7);
  const auto after = duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
  EXPECT_EQ(e.Action, bridge::Publish);
  EXPECT_EQ(e.ClientID, "dev1");
  EXPECT_EQ(e.Username, "u1");
  EXPECT_EQ(e.Topic, "u1/lamp");
  EXPECT_EQ(e.Payload, "on");
  EXPECT_EQ(e.MessageID, 7);
  EXPECT_GE(e.Timestamp, before);
  EXPECT_LE(e.Timestamp, after);

  // The short form for events without a message: topic and payload stay empty and the identifier
  // is 0.
  const bridge::Element c = bridge::NewElement(bridge::Disconnect, "dev1", "");
  EXPECT_EQ(c.Action, bridge::Disconnect);
  EXPECT_EQ(c.Topic, "");
  EXPECT_EQ(c.Payload, "");
  EXPECT_EQ(c.MessageID, 0);
}
