/*
 * Runs the SQL on the message table in three ways: listings and single deletes that open a handle
 * per call, a writer that keeps one handle and two statements across many inserts, and bounded
 * deletes that each commit on their own. Listings bind their parameters, step through the rows,
 * pass them to a callback and then report the statement's error, if it has one. In the writer,
 * Begin starts a batch whose topic look-ups are remembered until Commit or Abandon ends it.
 * Listings and retention order by id, not by timestamp.
 */
#include "domain/dao/messages.h"

#include "domain/dao/sql.h"

namespace dao {

namespace {

// The four page statements keep one order of placeholders: username, topic, from, to, limit,
// offset, with the unused ones left out. MessagesPage binds by a running index and relies on that
// order.
constexpr const char* kPageAll =
    "select id,username,device_id,topic_name,content,timestamp from message where username = ? "
    "ORDER BY id DESC limit ? offset ?";
constexpr const char* kPageAllWindow =
    "select id,username,device_id,topic_name,content,timestamp from message where username = ? "
    "and timestamp >= ? and timestamp < ?  ORDER BY id DESC limit ? offset ?";
constexpr const char* kPageTopic =
    "select id,username,device_id,topic_name,content,timestamp from message where username = ? "
    "and topic_name = ? ORDER BY id DESC limit ? offset ?";
constexpr const char* kPageTopicWindow =
    "select id,username,device_id,topic_name,content,timestamp from message where username = ? and "
    "topic_name = ?  and timestamp >= ? and timestamp < ?  ORDER BY id DESC limit ? offset ?";

// SQLite ends a transaction by itself on some failures, so the handle is asked first. The
// rollback's own result is dropped so that the caller still reports the failure that led here.
void rollbackIfOpen(util::DB& db) {
  if (db.InTransaction()) (void)db.Rollback();
}

// Runs one bounded delete in a transaction of its own; the rows deleted.
util::Result<std::int64_t> deleteBatch(const char* text, const std::function<void(util::Stmt&)>& bindAll) {
  auto db = sql::open();
  if (!db) return db.error();
  if (auto err = db->Begin()) return sql::classify(err);
  util::Result<std::int64_t> n = std::int64_t{0};
  {
    // The inner block ends the statement's life before the transaction is committed or rolled
    // back.
    auto st = sql::prepare(*db, text);
    if (!st) {
      n = st.error();
    } else {
      bindAll(*st);
      n = sql::exec(*db, *st);
    }
  }
  if (n) {
    // A commit can fail and leave the transaction open, for instance on a busy file. Its error
    // replaces the row count, so the rollback below covers this case too and the handle does not
    // go back with a transaction pending.
    if (auto err = db->Commit()) n = sql::classify(err);
  }
  if (!n) rollbackIfOpen(*db);
  return n;
}

}  // namespace

util::Error MessagesPage(const MessageQuery& q, const std::function<bool(const Message&)>& row) {
  auto db = sql::open();
  if (!db) return db.error();
  const char* text = q.topic ? (q.window ? kPageTopicWindow : kPageTopic) : (q.window ? kPageAllWindow : kPageAll);
  auto st = sql::prepare(*db, text);
  if (!st) return st.error();
  // With both a topic and a window the indexes run username 1, topic 2, from 3, to 4, length 5,
  // offset 6; with neither, length is 2 and offset 3.
  int i = 1;
  st->Bind(i++, q.username);
  if (q.topic) sql::bind(*st, i++, *q.topic);
  if (q.window) {
    st->Bind(i++, q.window->from);
    st->Bind(i++, q.window->to);
  }
  // SQLite reads a negative limit as no bound, which is how the default length of -1 lists every
  // row.
  st->Bind(i++, q.length);
  st->Bind(i, q.offset);
  while (st->Step()) {
    // A fresh Message for each row: the reader stops at the first NULL and leaves the later fields
    // alone, so a reused one would show values of the row before.
    Message m;
    sql::rowReader(*st)
        .int32(m.Id)
        .text(m.Username)
        .text(m.DeviceId)
        .text(m.TopicName)
        .text(m.Content)
        .int32(m.Timestamp);
    if (!row(m)) break;
  }
  return sql::classify(st->Err());
}

util::Result<std::int64_t> CountMessages(std::string_view username, const Value* topic) {
  auto db = sql::open();
  if (!db) return db.error();
  // sum over no rows is NULL in SQL; coalesce turns that into 0 for a user or topic without
  // counts.
  auto st = sql::prepare(*db, topic ? "select coalesce(sum(n), 0) from message_count where username = ? and "
                                      "topic_name = ?"
                                    : "select coalesce(sum(n), 0) from message_count where username = ?");
  if (!st) return st.error();
  st->Bind(1, username);
  if (topic) sql::bind(*st, 2, *topic);
  return sql::scalar(*st);
}

util::Error MessageSeries(std::string_view username, std::string_view topic, const TimeWindow* window,
                          std::int64_t limit, const std::function<bool(std::int64_t, std::string)>& row) {
  auto db = sql::open();
  if (!db) return db.error();
  std::string text = "select timestamp, content from message where username = ? and topic_name = ?";
  if (window) text += " and timestamp >= ? and timestamp < ?";
  text += " order by id desc limit ?";
  auto st = sql::prepare(*db, text);
  if (!st) return st.error();
  st->Bind(1, username).Bind(2, topic);
  if (window) st->Bind(3, window->from).Bind(4, window->to);
  // The limit follows the two window parameters when they are there, so it is parameter 5 with a
  // window and 3 without.
  st->Bind(window ? 5 : 3, limit);
  while (st->Step()) {
    if (!row(st->Int64(0), st->IsNull(1) ? std::string() : st->Text(1))) break;
  }
  return sql::classify(st->Err());
}

util::Result<std::int64_t> DeleteMessage(std::string_view username, std::int64_t id) {
  auto db = sql::open();
  if (!db) return db.error();
  auto st = sql::prepare(*db, "delete from message where username = ? and id = ?");
  if (!st) return st.error();
  // Matching on the user as well as the id means that another user's message gives 0 deleted rows,
  // the same answer as an id that does not exist.
  st->Bind(1, username).Bind(2, id);
  return sql::exec(*db, *st);
}

util::Result<std::int64_t> DeleteMessagesOnTopic(std::string_view username, const Value& topic) {
  auto db = sql::open();
  if (!db) return db.error();
  auto st = sql::prepare(*db, "delete from message where username = ? and topic_name = ?");
  if (!st) return st.error();
  st->Bind(1, username);
  sql::bind(*st, 2, topic);
  return sql::exec(*db, *st);
}

// --- MessageWriter ---------------------------------------------------------------------------

util::Result<MessageWriter> MessageWriter::Open() {
  auto db = sql::open();
  if (!db) return db.error();
  return MessageWriter(std::move(*db));
}

util::Error MessageWriter::Begin() {
  util::Error err = sql::classify(db_.Begin());
  // Answers are remembered only when the transaction really began; after a failed Begin, each
  // Declared call asks the database again.
  inTransaction_ = !err;
  declared_.clear();
  return err;
}

util::Error MessageWriter::Commit() {
  // The batch is over for the look-ups whatever the commit answers. If it fails and leaves the
  // transaction open, Abandon still rolls back, because it asks the handle and not this flag.
  inTransaction_ = false;
  declared_.clear();
  return sql::classify(db_.Commit());
}

void MessageWriter::Abandon() {
  inTransaction_ = false;
  declared_.clear();
  rollbackIfOpen(db_);
}

util::Result<bool> MessageWriter::Declared(std::string_view topic) {
  if (inTransaction_) {
    // Outside a transaction a remembered answer could go stale when a topic is added or deleted,
    // so the map is consulted only inside one.
    if (auto it = declared_.find(std::string(topic)); it != declared_.end()) return it->second;
  }
  if (!lookup_) {
    auto st = sql::prepare(db_, "select name from topic where name = ? limit 1");
    if (!st) return st.error();
    lookup_.emplace(std::move(*st));
  }
  util::Stmt& st = lookup_->Reset();
  st.Bind(1, topic);
  std::string name;
  // The name is copied out before the Reset below ends the row. An empty name counts as not
  // declared, just like no row at all.
  if (st.Step()) name = st.Text(0);
  // The error is taken before the Reset, and the Reset runs on failure too, so that the kept
  // statement does not stay active into the commit or the next look-up.
  util::Error err = st.Err();
  st.Reset();
  if (err) return sql::classify(err);
  // Both answers are remembered, so many messages on one undeclared topic cost a single query per
  // transaction. A failed look-up is not remembered.
  if (inTransaction_) declared_.emplace(topic, !name.empty());
  return !name.empty();
}

util::Result<bool> MessageWriter::Store(const NewMessage& m) {
  auto declared = Declared(m.topic);
  if (!declared) return declared.error();
  // Messages on topics that nobody declared are not kept.
  if (!*declared) return false;
  if (!insert_) {
    auto st =
        sql::prepare(db_, "insert into message( username,device_id,topic_name,content,timestamp ) values(?,?,?,?,?)");
    if (!st) return st.error();
    insert_.emplace(std::move(*st));
  }
  util::Stmt& st = insert_->Reset();
  st.Bind(1, m.username).Bind(2, m.clientID).Bind(3, m.topic).Bind(4, m.payload).Bind(5, m.timestamp);
  auto n = sql::exec(db_, st);
  st.Reset();
  // sql::exec has already classified this error. Passing it through classify again would turn
  // every kind into failed.
  if (!n) return n.error();
  return true;
}

util::Error UseWriteAheadLog() {
  auto db = sql::open();
  if (!db) return db.error();
  // SQLite refuses to enter write-ahead logging inside a transaction, so this runs as a plain
  // statement on its own handle.
  return sql::classify(db->Exec("PRAGMA journal_mode=WAL"));
}

// --- Retention -------------------------------------------------------------------------------

util::Result<std::int64_t> DeleteOldMessages(std::int64_t cutoff, std::int64_t batch) {
  // The limit sits in a subselect because SQLite accepts a limit directly on delete only when
  // built with that option. The bound is strict: with cutoff 100 a message stamped 99 goes and one
  // stamped 100 stays. A result below batch means that no more rows matched.
  return deleteBatch("delete from message where id in (select id from message where timestamp < ? order by id limit ?)",
                     [&](util::Stmt& st) { st.Bind(1, cutoff).Bind(2, batch); });
}

util::Result<std::vector<std::string>> TopicsOverRows(std::int64_t maxRows) {
  auto db = sql::open();
  if (!db) return db.error();
  // The counts are kept per user and topic, so they are summed over the users: 60 and 50 rows on
  // one topic exceed a maxRows of 100.
  auto st = sql::prepare(*db, "select topic_name from message_count group by topic_name having sum(n) > ?");
  if (!st) return st.error();
  st->Bind(1, maxRows);
  std::vector<std::string> topics;
  while (st->Step()) topics.push_back(st->Text(0));
  if (st->Err()) return sql::classify(st->Err());
  return topics;
}

util::Result<std::optional<std::int64_t>> NthNewestMessage(std::string_view topic, std::int64_t keep) {
  auto db = sql::open();
  if (!db) return db.error();
  auto st = sql::prepare(*db, "select id from message where topic_name = ? order by id desc limit 1 offset ?");
  if (!st) return st.error();
  // For ids 9, 7, 4, 2 and keep 3 the offset is 2 and the answer is 4. DeleteMessagesBefore with
  // that id then removes 2 and leaves exactly three.
  st->Bind(1, topic).Bind(2, keep - 1);
  std::optional<std::int64_t> id;
  if (st->Step()) id = st->Int64(0);
  if (st->Err()) return sql::classify(st->Err());
  return id;
}

util::Result<std::int64_t> DeleteMessagesBefore(std::string_view topic, std::int64_t id, std::int64_t batch) {
  return deleteBatch(
      "delete from message where id in (select id from message where topic_name = ? and id < ? order by id limit ?)",
      [&](util::Stmt& st) { st.Bind(1, topic).Bind(2, id).Bind(3, batch); });
}

}  // namespace dao
