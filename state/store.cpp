#include "state/store.h"

#include "logger/logger.h"
#include "metrics/metrics.h"
#include "util/sqlite.h"

#include <cstdio>
#include <filesystem>
#include <set>

namespace state {

namespace {

auto& log = logger::Get();

metrics::Counter& failureCount() {
  static metrics::Counter& c = metrics::Default().counter(
      "tarq_state_commit_failures_total", "Transactions of the state file that failed; their changes are tried again.");
  return c;
}

class category : public std::error_category {
 public:
  const char* name() const noexcept override { return "state"; }
  std::string message(int c) const override {
    switch (static_cast<Errc>(c)) {
      case Errc::newerSchema: return "state file of a newer version";
      case Errc::openFailed: return "state file cannot be opened";
    }
    return "state error";
  }
};

// Messages kept by sessions are rows of message, each written once however many sessions keep
// it; session_msg orders a session's messages (seq) and says how it holds each.
const char* kSchema = R"sql(
create table retained(topic text primary key, qos integer not null, payload blob not null,
  props blob not null default x'', expires_at integer not null default 0);
create table session(client_id text primary key, username text not null, last_seen integer not null,
  expiry_interval integer not null default 0);
create table session_sub(client_id text not null, filter text not null, qos integer not null,
  primary key(client_id, filter));
create table message(id integer primary key, topic text not null, payload blob not null,
  props blob not null default x'', expires_at integer not null default 0);
create table session_msg(client_id text not null, seq integer not null, message_id integer not null,
  qos integer not null, retain integer not null, packet_id integer not null, pubrel integer not null,
  primary key(client_id, seq)) without rowid;
create table session_rel(client_id text not null, packet_id integer not null,
  primary key(client_id, packet_id));
)sql";

// From version 1, where each session_msg row held its message: the messages move into rows of
// their own (one per former row), the other tables gain their new columns.
const char* kFromVersion1 = R"sql(
alter table retained add column props blob not null default x'';
alter table retained add column expires_at integer not null default 0;
alter table session add column expiry_interval integer not null default 0;
create table message(id integer primary key, topic text not null, payload blob not null,
  props blob not null default x'', expires_at integer not null default 0);
insert into message(id, topic, payload) select rowid, topic, payload from session_msg;
create table session_msg_2(client_id text not null, seq integer not null, message_id integer not null,
  qos integer not null, retain integer not null, packet_id integer not null, pubrel integer not null,
  primary key(client_id, seq)) without rowid;
insert into session_msg_2(client_id, seq, message_id, qos, retain, packet_id, pubrel)
  select client_id, seq, rowid, qos, retain, packet_id, pubrel from session_msg;
drop table session_msg;
alter table session_msg_2 rename to session_msg;
)sql";

util::Error tableExists(util::DB& db, const char* name, bool& exists) {
  auto st = db.Prepare("select count(*) from sqlite_master where type='table' and name = ?");
  if (!st) return st.error();
  st->Bind(1, name);
  exists = st->Step() && st->Int64(0) > 0;
  return st->Err();
}

// Brings the file from version to kSchemaVersion in one transaction.
util::Error upgrade(util::DB& db, int version) {
  if (version == 0) {
    // Version 1 set its number after creating its tables: such a file without a number is one.
    bool v1 = false;
    if (auto e = tableExists(db, "session_msg", v1)) return e;
    if (v1) version = 1;
  }
  if (auto e = db.Begin()) return e;
  util::Error err = db.Exec(version == 0 ? kSchema : kFromVersion1);
  if (!err) err = db.Exec("pragma user_version=" + std::to_string(kSchemaVersion));
  if (!err) err = db.Commit();
  if (err) {
    if (db.InTransaction()) db.Rollback();
    return err;
  }
  if (version == 1) log.Info("状态文件已升级", {{"from", 1}, {"to", kSchemaVersion}});
  return {};
}

// Opens path and checks it: the version, then an integrity check. newer is set for a file of a
// newer version.
util::Error openChecked(util::Database& file, std::optional<util::DB>& handle, bool& newer, int& version) {
  newer = false;
  auto h = file.Open();
  if (!h) return h.error();
  handle.emplace(std::move(*h));
  util::DB& db = *handle;
  {
    auto st = db.Prepare("pragma user_version");
    if (!st) return st.error();
    if (!st->Step()) return st->Err() ? st->Err() : util::Error("pragma user_version: no row");
    version = static_cast<int>(st->Int64(0));
  }
  if (version > kSchemaVersion) {
    newer = true;
    return {};
  }
  {
    auto st = db.Prepare("pragma quick_check");
    if (!st) return st.error();
    if (!st->Step()) return st->Err() ? st->Err() : util::Error("pragma quick_check: no row");
    std::string r = st->Text(0);
    if (r != "ok") return util::Error("integrity check: " + r);
  }
  // After a checkpoint the log is cut back to 4 MB: one large commit (a queue filled at once)
  // does not leave a log of its size behind.
  if (auto e = db.Exec("pragma journal_mode=wal; pragma synchronous=normal; pragma journal_size_limit=4194304")) {
    return e;
  }
  if (version < kSchemaVersion) {
    if (auto e = upgrade(db, version)) return e;
  }
  // The tables of this version must all be there.
  auto st = db.Prepare(
      "select count(*) from sqlite_master where type='table' and name in "
      "('retained','session','session_sub','message','session_msg','session_rel')");
  if (!st) return st.error();
  if (!st->Step() || st->Int64(0) != 6) {
    if (st->Err()) return st->Err();
    return util::Error("tables of schema version " + std::to_string(kSchemaVersion) + " missing");
  }
  return {};
}

}  // namespace

const std::error_category& errorCategory() {
  static const category c;
  return c;
}

util::Result<std::unique_ptr<Store>> Store::Open(const std::string& path, std::chrono::milliseconds interval) {
  namespace fs = std::filesystem;
  const bool existed = fs::exists(path);
  auto file = std::make_unique<util::Database>(path);
  std::optional<util::DB> db;
  bool newer = false;
  int version = 0;
  util::Error err = openChecked(*file, db, newer, version);
  if (newer) {
    return util::Error(Errc::newerSchema, "状态文件 " + path + " 由更新版本的 tarq 写入 (schema version " +
                                              std::to_string(version) + ", this tarq reads up to " +
                                              std::to_string(kSchemaVersion) + ")，拒绝启动");
  }
  if (err) {
    db.reset();
    file->CloseIdle();
    // Keep the damaged file for inspection and start with an empty one.
    std::error_code ec;
    const std::string aside = path + ".damaged";
    fs::rename(path, aside, ec);
    fs::remove(path + "-wal", ec);
    fs::remove(path + "-shm", ec);
    log.Error("状态文件损坏，以空状态启动", {logger::Err(err), {"file", path}, {"movedTo", aside}});
    util::Error again = openChecked(*file, db, newer, version);
    if (again) return util::Error(Errc::openFailed, "无法打开状态文件 " + path + ": " + again.message());
  } else if (!existed) {
    log.Info("状态文件不存在，以空状态启动", {{"file", path}});
  }
  return std::unique_ptr<Store>(new Store(std::move(file), std::move(*db), interval));
}

// What the file holds of the sessions, as the writer last committed it. Invalid (and learnt from
// the file again before the next write) after a transaction that failed.
// A row of session_msg.
struct Store::mirrorRow {
  std::int64_t seq = 0;
  std::int64_t message = 0;  // its message row
  std::uint8_t qos = 0;
  bool retain = false;
  std::uint16_t packetID = 0;
  bool pubrel = false;
  std::shared_ptr<const void> body;  // the body in memory it stands for; none until seen
};

struct Store::mirror {
  using row = mirrorRow;
  struct session {
    bool hasRow = false;  // rows of a session whose own row is missing are still its
    std::string username;
    std::int64_t lastSeen = 0;
    std::uint32_t expiryInterval = 0;
    std::map<std::string, std::uint8_t> subs;
    std::set<std::uint16_t> rel;
    std::vector<row> rows;  // in order of seq
    std::int64_t nextSeq = 1;
  };
  struct message {
    std::size_t refs = 0;  // session_msg rows referring to it
    std::size_t payloadSize = 0;
  };
  struct bodyRef {
    std::int64_t message = 0;
    std::size_t rows = 0;  // rows that stand for the body
  };

  bool valid = false;
  std::unordered_map<std::string, session> sessions;
  std::unordered_map<std::int64_t, message> messages;
  std::unordered_map<const void*, bodyRef> bodies;
  RowCounts counts;  // of the transaction being written

  void clear() {
    valid = false;
    sessions.clear();
    messages.clear();
    bodies.clear();
  }
};

Store::Store(std::unique_ptr<util::Database> file, util::DB db, std::chrono::milliseconds interval)
    : file_(std::move(file)),
      db_(std::make_unique<util::DB>(std::move(db))),
      mirror_(std::make_unique<mirror>()),
      interval_(interval),
      writer_([this] { run(); }) {}

Store::~Store() {
  q_.lock()->stop = true;
  wake_.notify_all();
  writer_.join();
  db_.reset();
}

util::Result<std::vector<RetainedRecord>> Store::LoadRetained() {
  auto q = q_.lock();  // the writer waits meanwhile
  auto st = db_->Prepare("select topic, qos, payload, props, expires_at from retained");
  if (!st) return st.error();
  std::vector<RetainedRecord> out;
  while (st->Step()) {
    RetainedRecord r;
    r.topic = st->Blob(0);
    r.qos = static_cast<std::uint8_t>(st->Int64(1));
    r.payload = st->Blob(2);
    r.props = st->Blob(3);
    r.expiresAt = st->Int64(4);
    out.push_back(std::move(r));
  }
  if (st->Err()) return st->Err();
  return out;
}

util::Result<std::vector<SessionRecord>> Store::LoadSessions() {
  auto q = q_.lock();  // the writer waits meanwhile
  std::vector<SessionRecord> out;
  std::unordered_map<std::string, std::size_t> at;
  {
    auto st = db_->Prepare("select client_id, username, last_seen, expiry_interval from session");
    if (!st) return st.error();
    while (st->Step()) {
      SessionRecord r;
      r.clientID = st->Blob(0);
      r.username = st->Blob(1);
      r.lastSeen = st->Int64(2);
      r.expiryInterval = static_cast<std::uint32_t>(st->Int64(3));
      at[r.clientID] = out.size();
      out.push_back(std::move(r));
    }
    if (st->Err()) return st->Err();
  }
  {
    auto st = db_->Prepare("select client_id, filter, qos from session_sub");
    if (!st) return st.error();
    while (st->Step()) {
      auto it = at.find(st->Blob(0));
      if (it != at.end()) out[it->second].subs[st->Blob(1)] = static_cast<std::uint8_t>(st->Int64(2));
    }
    if (st->Err()) return st->Err();
  }
  {
    auto st = db_->Prepare(
        "select s.client_id, s.seq, m.topic, m.payload, s.qos, s.retain, s.packet_id, s.pubrel, m.props, "
        "m.expires_at from session_msg s join message m on m.id = s.message_id order by s.client_id, s.seq");
    if (!st) return st.error();
    SessionRecord* cur = nullptr;
    std::string curID;
    while (st->Step()) {
      std::string id = st->Blob(0);
      if (!cur || id != curID) {
        auto it = at.find(id);
        cur = it == at.end() ? nullptr : &out[it->second];
        curID = std::move(id);
      }
      if (!cur) continue;
      SessionMessage m;
      m.seq = static_cast<std::uint64_t>(st->Int64(1));
      m.topic = st->Blob(2);
      m.payload = st->Blob(3);
      m.qos = static_cast<std::uint8_t>(st->Int64(4));
      m.retain = st->Int64(5) != 0;
      m.packetID = static_cast<std::uint16_t>(st->Int64(6));
      m.pubrel = st->Int64(7) != 0;
      m.props = st->Blob(8);
      m.expiresAt = st->Int64(9);
      cur->messages.push_back(std::move(m));
    }
    if (st->Err()) return st->Err();
  }
  {
    auto st = db_->Prepare("select client_id, packet_id from session_rel");
    if (!st) return st.error();
    while (st->Step()) {
      auto it = at.find(st->Blob(0));
      if (it != at.end()) out[it->second].awaitingRel.push_back(static_cast<std::uint16_t>(st->Int64(1)));
    }
    if (st->Err()) return st->Err();
  }
  return out;
}

bool Store::Holds(const void* body) const { return mirror_->valid && mirror_->bodies.contains(body); }

void Store::queued(QueueLock& q, bool first) {
  if (first) q->firstQueued = std::chrono::steady_clock::now();
  q.held().unlock();
  wake_.notify_one();
}

void Store::PutRetained(RetainedRecord r) {
  auto q = q_.lock();
  const bool first = q->pending.empty();
  std::string topic = r.topic;
  q->pending.retained[std::move(topic)] = std::move(r);
  queued(q, first);
}

void Store::DeleteRetained(const std::string& topic) {
  auto q = q_.lock();
  const bool first = q->pending.empty();
  q->pending.retained[topic] = std::nullopt;
  queued(q, first);
}

void Store::PutSession(const std::string& clientID, Snapshot snapshot) {
  auto q = q_.lock();
  const bool first = q->pending.empty();
  q->pending.sessions[clientID] = std::move(snapshot);
  queued(q, first);
}

void Store::DeleteSession(const std::string& clientID) {
  auto q = q_.lock();
  const bool first = q->pending.empty();
  q->pending.sessions[clientID] = nullptr;
  queued(q, first);
}

void Store::Flush() {
  auto q = q_.lock();
  if (q->pending.empty() && !q->writing) return;
  const std::uint64_t ticket = ++q->flushAsked;
  wake_.notify_one();
  done_.wait(q.held(), [&] { return q->flushServed >= ticket || q->stopped; });
}

std::uint64_t Store::Commits() const { return q_.lock()->commits; }

std::uint64_t Store::ChangesWritten() const { return q_.lock()->changes; }

std::uint64_t Store::Failures() const { return q_.lock()->failures; }

Store::RowCounts Store::Rows() const { return q_.lock()->rows; }

void Store::requeue(queueState& q, Batch& b) {
  // What was queued while the batch was being written is newer and stays.
  for (auto& [topic, r] : b.retained) q.pending.retained.try_emplace(topic, std::move(r));
  for (auto& [id, snap] : b.sessions) q.pending.sessions.try_emplace(id, std::move(snap));
}

void Store::run() {
  auto q = q_.lock();
  for (;;) {
    if (q->pending.empty()) {
      if (q->stop) break;
      wake_.wait(q.held(), [&] { return q->stop || !q->pending.empty(); });
      continue;
    }
    // Collect the changes of up to one interval in one transaction, unless asked to hurry.
    const auto due = q->firstQueued + interval_;
    wake_.wait_until(q.held(), due, [&] { return q->stop || q->flushAsked > q->flushServed; });
    Batch b;
    std::swap(b, q->pending);
    const std::uint64_t serving = q->flushAsked;
    const std::size_t n = b.retained.size() + b.sessions.size();
    q->writing = true;
    q.held().unlock();
    util::Error err = write(b);
    q.held().lock();
    q->writing = false;
    if (!err) {
      ++q->commits;
      q->changes += n;
      const RowCounts& c = mirror_->counts;
      q->rows.sessionRowsWritten += c.sessionRowsWritten;
      q->rows.sessionRowsDeleted += c.sessionRowsDeleted;
      q->rows.messageRowsWritten += c.messageRowsWritten;
      q->rows.messageRowsDeleted += c.messageRowsDeleted;
    } else {
      // Nothing of a failed transaction is lost: its changes wait for the next interval (a full
      // disk may have room again, a lock may be gone), folded with what came meanwhile.
      ++q->failures;
      failureCount().Add();
      requeue(*q, b);
      q->firstQueued = std::chrono::steady_clock::now();
      if (q->stop) {
        // The last attempt, at the end of the process.
        log.Error("写入状态文件错误，退出时丢弃未写入的变更",
                  {logger::Err(err),
                   {"changes", static_cast<std::int64_t>(q->pending.retained.size() + q->pending.sessions.size())}});
        q->pending = Batch{};
        break;
      }
      log.Error("写入状态文件错误，稍后重试", {logger::Err(err),
                                               {"changes", static_cast<std::int64_t>(n)},
                                               {"failures", static_cast<std::int64_t>(q->failures)}});
    }
    // A Flush asked before this attempt began is answered by it; with nothing left queued,
    // every Flush asked so far is.
    q->flushServed = q->pending.empty() ? q->flushAsked : serving;
    done_.notify_all();
  }
  q->stopped = true;
  done_.notify_all();
}

util::Error Store::learn() {
  mirror& m = *mirror_;
  m.clear();
  util::DB& db = *db_;
  {
    auto st = db.Prepare("select id, length(payload) from message");
    if (!st) return st.error();
    while (st->Step()) m.messages[st->Int64(0)].payloadSize = static_cast<std::size_t>(st->Int64(1));
    if (st->Err()) return st->Err();
  }
  {
    auto st = db.Prepare("select client_id, username, last_seen, expiry_interval from session");
    if (!st) return st.error();
    while (st->Step()) {
      auto& s = m.sessions[st->Blob(0)];
      s.hasRow = true;
      s.username = st->Blob(1);
      s.lastSeen = st->Int64(2);
      s.expiryInterval = static_cast<std::uint32_t>(st->Int64(3));
    }
    if (st->Err()) return st->Err();
  }
  {
    auto st = db.Prepare("select client_id, filter, qos from session_sub");
    if (!st) return st.error();
    while (st->Step()) m.sessions[st->Blob(0)].subs[st->Blob(1)] = static_cast<std::uint8_t>(st->Int64(2));
    if (st->Err()) return st->Err();
  }
  {
    auto st = db.Prepare("select client_id, packet_id from session_rel");
    if (!st) return st.error();
    while (st->Step()) m.sessions[st->Blob(0)].rel.insert(static_cast<std::uint16_t>(st->Int64(1)));
    if (st->Err()) return st->Err();
  }
  {
    auto st = db.Prepare(
        "select client_id, seq, message_id, qos, retain, packet_id, pubrel from session_msg order by client_id, seq");
    if (!st) return st.error();
    mirror::session* cur = nullptr;
    std::string curID;
    while (st->Step()) {
      std::string id = st->Blob(0);
      if (!cur || id != curID) {
        cur = &m.sessions[id];
        curID = std::move(id);
      }
      mirror::row r;
      r.seq = st->Int64(1);
      r.message = st->Int64(2);
      r.qos = static_cast<std::uint8_t>(st->Int64(3));
      r.retain = st->Int64(4) != 0;
      r.packetID = static_cast<std::uint16_t>(st->Int64(5));
      r.pubrel = st->Int64(6) != 0;
      ++m.messages[r.message].refs;
      cur->nextSeq = r.seq + 1;
      cur->rows.push_back(std::move(r));
    }
    if (st->Err()) return st->Err();
  }
  m.valid = true;
  return {};
}

namespace {
// Runs st to its end and makes it ready for the next bindings.
util::Error runOnce(util::Stmt& st) {
  util::Error err = st.Exec();
  st.Reset();
  return err;
}
}  // namespace

util::Error Store::removeSession(const std::string& id) {
  mirror& m = *mirror_;
  auto it = m.sessions.find(id);
  if (it == m.sessions.end()) return {};  // the file holds nothing of it
  util::DB& db = *db_;
  for (const char* sql :
       {"delete from session where client_id = ?", "delete from session_sub where client_id = ?",
        "delete from session_rel where client_id = ?", "delete from session_msg where client_id = ?"}) {
    auto st = db.Prepare(sql);
    if (!st) return st.error();
    if (auto e = runOnce(st->Bind(1, id))) return e;
  }
  auto delM = db.Prepare("delete from message where id = ?");
  if (!delM) return delM.error();
  for (auto& r : it->second.rows) {
    ++m.counts.sessionRowsDeleted;
    if (auto e = release(r, *delM)) return e;
  }
  m.sessions.erase(it);
  return {};
}

util::Error Store::release(const mirrorRow& r, util::Stmt& delMessage) {
  mirror& m = *mirror_;
  if (r.body) {
    auto b = m.bodies.find(r.body.get());
    if (b != m.bodies.end() && --b->second.rows == 0) m.bodies.erase(b);
  }
  auto it = m.messages.find(r.message);
  if (it == m.messages.end() || --it->second.refs > 0) return {};
  m.messages.erase(it);
  ++m.counts.messageRowsDeleted;
  return runOnce(delMessage.Bind(1, r.message));
}

util::Error Store::writeSession(const std::string& id, SessionRecord& rec) {
  mirror& m = *mirror_;
  util::DB& db = *db_;
  mirror::session& ms = m.sessions[id];

  // The session's own row.
  if (!ms.hasRow || ms.username != rec.username || ms.lastSeen != rec.lastSeen ||
      ms.expiryInterval != rec.expiryInterval) {
    auto st = db.Prepare(
        "insert or replace into session(client_id, username, last_seen, expiry_interval) values(?, ?, ?, ?)");
    if (!st) return st.error();
    if (auto e = runOnce(st->Bind(1, id).Bind(2, rec.username).Bind(3, rec.lastSeen).Bind(4, rec.expiryInterval))) {
      return e;
    }
    ms.hasRow = true;
    ms.username = rec.username;
    ms.lastSeen = rec.lastSeen;
    ms.expiryInterval = rec.expiryInterval;
  }

  // Subscriptions and identifiers awaiting PUBREL: the rows that differ.
  if (ms.subs != rec.subs) {
    auto put = db.Prepare("insert or replace into session_sub(client_id, filter, qos) values(?, ?, ?)");
    auto del = db.Prepare("delete from session_sub where client_id = ? and filter = ?");
    if (!put) return put.error();
    if (!del) return del.error();
    for (const auto& [filter, qos] : rec.subs) {
      auto old = ms.subs.find(filter);
      if (old != ms.subs.end() && old->second == qos) continue;
      if (auto e = runOnce(put->Bind(1, id).Bind(2, filter).Bind(3, qos))) return e;
    }
    for (const auto& [filter, qos] : ms.subs) {
      if (rec.subs.contains(filter)) continue;
      if (auto e = runOnce(del->Bind(1, id).Bind(2, filter))) return e;
    }
    ms.subs = rec.subs;
  }
  std::set<std::uint16_t> rel(rec.awaitingRel.begin(), rec.awaitingRel.end());
  if (ms.rel != rel) {
    auto put = db.Prepare("insert or replace into session_rel(client_id, packet_id) values(?, ?)");
    auto del = db.Prepare("delete from session_rel where client_id = ? and packet_id = ?");
    if (!put) return put.error();
    if (!del) return del.error();
    for (auto pid : rel) {
      if (!ms.rel.contains(pid)) {
        if (auto e = runOnce(put->Bind(1, id).Bind(2, pid))) return e;
      }
    }
    for (auto pid : ms.rel) {
      if (!rel.contains(pid)) {
        if (auto e = runOnce(del->Bind(1, id).Bind(2, pid))) return e;
      }
    }
    ms.rel = std::move(rel);
  }

  // The messages. Each one of the snapshot is matched with the row that stands for its body, or,
  // for a row not seen in memory yet (loaded at start, or written by a snapshot without bodies),
  // with the next such row of the same message (same content, or the same message row when the
  // body is known to another session). What is left unmatched is new (a row added, its message
  // written unless the file holds it already) or gone (its row removed, and its message once no
  // session refers to it).
  auto& msgs = rec.messages;
  std::vector<std::ptrdiff_t> match(msgs.size(), -1);
  std::vector<char> used(ms.rows.size(), 0);
  {
    struct occurrences {
      std::vector<std::size_t> rows;
      std::size_t next = 0;
    };
    std::unordered_map<const void*, occurrences> byBody;
    std::vector<std::size_t> loose;  // rows without a body yet
    for (std::size_t i = 0; i < ms.rows.size(); ++i) {
      if (ms.rows[i].body) byBody[ms.rows[i].body.get()].rows.push_back(i);
      else loose.push_back(i);
    }
    for (std::size_t k = 0; k < msgs.size(); ++k) {
      if (!msgs[k].body) continue;
      auto it = byBody.find(msgs[k].body.get());
      if (it == byBody.end() || it->second.next == it->second.rows.size()) continue;
      const std::size_t i = it->second.rows[it->second.next++];
      match[k] = static_cast<std::ptrdiff_t>(i);
      used[i] = 1;
    }
    if (!loose.empty()) {
      auto get = db.Prepare("select topic, payload, props, expires_at from message where id = ?");
      if (!get) return get.error();
      std::size_t j = 0;
      for (std::size_t k = 0; k < msgs.size() && j < loose.size(); ++k) {
        if (match[k] >= 0) continue;
        const SessionMessage& sm = msgs[k];
        std::int64_t knownAs = 0;
        if (sm.body) {
          if (auto b = m.bodies.find(sm.body.get()); b != m.bodies.end()) knownAs = b->second.message;
        }
        std::size_t found = loose.size();
        for (std::size_t x = j; x < loose.size() && found == loose.size(); ++x) {
          const mirror::row& r = ms.rows[loose[x]];
          if (knownAs != 0) {
            if (r.message == knownAs) found = x;
            continue;
          }
          auto mm = m.messages.find(r.message);
          if (mm == m.messages.end() || mm->second.payloadSize != sm.payload.size()) continue;
          get->Bind(1, r.message);
          const bool same = get->Step() && get->Blob(0) == sm.topic && get->Blob(1) == sm.payload &&
                            get->Blob(2) == sm.props && get->Int64(3) == sm.expiresAt;
          util::Error e = get->Err();
          get->Reset();
          if (e) return e;
          if (same) found = x;
        }
        // Messages come in the order of their rows: past one that matches nothing, the rest are new.
        if (found == loose.size()) break;
        match[k] = static_cast<std::ptrdiff_t>(loose[found]);
        used[loose[found]] = 1;
        j = found + 1;
      }
    }
  }
  // Rows keep their seq while the snapshot keeps their order and new messages come after them;
  // otherwise every row is numbered again in the snapshot's order.
  bool inOrder = true;
  {
    std::int64_t last = 0;
    bool sawNew = false;
    for (auto i : match) {
      if (i < 0) {
        sawNew = true;
        continue;
      }
      const std::int64_t seq = ms.rows[static_cast<std::size_t>(i)].seq;
      if (sawNew || seq <= last) inOrder = false;
      last = seq;
    }
  }
  auto upd = db.Prepare(
      "update session_msg set seq = ?, qos = ?, retain = ?, packet_id = ?, pubrel = ? where client_id = ? and seq = ?");
  auto put = db.Prepare(
      "insert into session_msg(client_id, seq, message_id, qos, retain, packet_id, pubrel) values(?, ?, ?, ?, ?, ?, "
      "?)");
  auto putM = db.Prepare("insert into message(topic, payload, props, expires_at) values(?, ?, ?, ?)");
  auto delRow = db.Prepare("delete from session_msg where client_id = ? and seq = ?");
  auto delM = db.Prepare("delete from message where id = ?");
  for (auto* st : {&upd, &put, &putM, &delRow, &delM}) {
    if (!*st) return st->error();
  }
  std::vector<mirror::row> next;
  next.reserve(msgs.size());
  for (std::size_t k = 0; k < msgs.size(); ++k) {
    SessionMessage& sm = msgs[k];
    if (match[k] >= 0) {
      mirror::row r = ms.rows[static_cast<std::size_t>(match[k])];
      const std::int64_t seq = inOrder ? r.seq : ms.nextSeq++;
      if (seq != r.seq || r.qos != sm.qos || r.retain != sm.retain || r.packetID != sm.packetID ||
          r.pubrel != sm.pubrel) {
        if (auto e = runOnce(upd->Bind(1, seq)
                                 .Bind(2, sm.qos)
                                 .Bind(3, sm.retain)
                                 .Bind(4, sm.packetID)
                                 .Bind(5, sm.pubrel)
                                 .Bind(6, id)
                                 .Bind(7, r.seq))) {
          return e;
        }
        ++m.counts.sessionRowsWritten;
        r.seq = seq;
        r.qos = sm.qos;
        r.retain = sm.retain;
        r.packetID = sm.packetID;
        r.pubrel = sm.pubrel;
      }
      if (!r.body && sm.body) {
        // The row now stands for this body, unless the body already stands for another message
        // row (a message held twice, each copy in a row of its own): then the row stays loose.
        auto b = m.bodies.try_emplace(sm.body.get(), mirror::bodyRef{r.message, 0}).first;
        if (b->second.message == r.message) {
          r.body = sm.body;
          ++b->second.rows;
        }
      }
      next.push_back(std::move(r));
      continue;
    }
    mirror::row r;
    auto b = sm.body ? m.bodies.find(sm.body.get()) : m.bodies.end();
    if (b != m.bodies.end()) {
      r.message = b->second.message;
      ++b->second.rows;
      ++m.messages[r.message].refs;
    } else {
      if (auto e =
              runOnce(putM->Bind(1, sm.topic).BindBlob(2, sm.payload).BindBlob(3, sm.props).Bind(4, sm.expiresAt))) {
        return e;
      }
      r.message = db.LastInsertId();
      ++m.counts.messageRowsWritten;
      m.messages[r.message] = {1, sm.payload.size()};
      if (sm.body) m.bodies[sm.body.get()] = {r.message, 1};
    }
    r.seq = ms.nextSeq++;
    r.qos = sm.qos;
    r.retain = sm.retain;
    r.packetID = sm.packetID;
    r.pubrel = sm.pubrel;
    r.body = sm.body;
    if (auto e = runOnce(put->Bind(1, id)
                             .Bind(2, r.seq)
                             .Bind(3, r.message)
                             .Bind(4, r.qos)
                             .Bind(5, r.retain)
                             .Bind(6, r.packetID)
                             .Bind(7, r.pubrel))) {
      return e;
    }
    ++m.counts.sessionRowsWritten;
    next.push_back(std::move(r));
  }
  for (std::size_t i = 0; i < ms.rows.size(); ++i) {
    if (used[i]) continue;
    const mirror::row& r = ms.rows[i];
    if (auto e = runOnce(delRow->Bind(1, id).Bind(2, r.seq))) return e;
    ++m.counts.sessionRowsDeleted;
    if (auto e = release(r, *delM)) return e;
  }
  ms.rows = std::move(next);
  return {};
}

util::Error Store::write(Batch& b) {
  util::DB& db = *db_;
  mirror& m = *mirror_;
  if (!m.valid) {
    if (util::Error e = learn()) {
      m.clear();
      return e;
    }
  }
  m.counts = {};
  util::Error err = db.Begin();
  if (err) return err;
  {
    auto putR =
        db.Prepare("insert or replace into retained(topic, qos, payload, props, expires_at) values(?, ?, ?, ?, ?)");
    auto delR = db.Prepare("delete from retained where topic = ?");
    if (!putR) err = putR.error();
    else if (!delR) err = delR.error();
    for (auto& [topic, r] : b.retained) {
      if (err) break;
      if (r) {
        err = runOnce(
            putR->Bind(1, topic).Bind(2, r->qos).BindBlob(3, r->payload).BindBlob(4, r->props).Bind(5, r->expiresAt));
      } else {
        err = runOnce(delR->Bind(1, topic));
      }
    }
    for (auto& [id, snap] : b.sessions) {
      if (err) break;
      std::optional<SessionRecord> s;
      if (snap) s = snap();
      err = s ? writeSession(id, *s) : removeSession(id);
    }
  }
  if (!err) err = db.Commit();
  if (err) {
    // A failed commit (a full disk, a busy file) leaves the transaction open: it is rolled back so
    // that the next attempt can begin one. What the writer believed the file holds is learnt again.
    if (db.InTransaction()) db.Rollback();
    m.clear();
  }
  return err;
}

}  // namespace state
