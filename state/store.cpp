#include "state/store.h"

#include "logger/logger.h"
#include "metrics/metrics.h"

#include <sqlite3.h>

#include <cstdio>
#include <filesystem>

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

const char* kSchema = R"sql(
create table if not exists retained(topic text primary key, qos integer not null, payload blob not null);
create table if not exists session(client_id text primary key, username text not null, last_seen integer not null);
create table if not exists session_sub(client_id text not null, filter text not null, qos integer not null,
  primary key(client_id, filter));
create table if not exists session_msg(client_id text not null, seq integer not null, topic text not null,
  payload blob not null, qos integer not null, retain integer not null, packet_id integer not null,
  pubrel integer not null, primary key(client_id, seq));
create table if not exists session_rel(client_id text not null, packet_id integer not null,
  primary key(client_id, packet_id));
)sql";

std::string lastError(sqlite3* db) { return db ? sqlite3_errmsg(db) : "out of memory"; }

util::Error exec(sqlite3* db, const char* sql) {
  char* msg = nullptr;
  if (sqlite3_exec(db, sql, nullptr, nullptr, &msg) == SQLITE_OK) return {};
  std::string text = msg ? msg : lastError(db);
  sqlite3_free(msg);
  return util::Error(text);
}

// A prepared statement finalised on scope exit.
struct Stmt {
  sqlite3_stmt* s = nullptr;
  Stmt(sqlite3* db, const char* sql, util::Error& err) {
    if (sqlite3_prepare_v2(db, sql, -1, &s, nullptr) != SQLITE_OK) err = util::Error(lastError(db));
  }
  ~Stmt() { sqlite3_finalize(s); }
  Stmt& text(int i, const std::string& v) {
    sqlite3_bind_text(s, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
    return *this;
  }
  Stmt& blob(int i, const std::string& v) {
    sqlite3_bind_blob(s, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
    return *this;
  }
  Stmt& num(int i, std::int64_t v) {
    sqlite3_bind_int64(s, i, v);
    return *this;
  }
  // Runs to the end and resets for the next bindings.
  bool run() {
    int rc = sqlite3_step(s);
    sqlite3_reset(s);
    sqlite3_clear_bindings(s);
    return rc == SQLITE_DONE || rc == SQLITE_ROW;
  }
  std::string col(int i) const {
    const void* p = sqlite3_column_blob(s, i);
    return p ? std::string(static_cast<const char*>(p), static_cast<std::size_t>(sqlite3_column_bytes(s, i)))
             : std::string();
  }
  std::int64_t colNum(int i) const { return sqlite3_column_int64(s, i); }
};

int userVersion(sqlite3* db, util::Error& err) {
  Stmt st(db, "pragma user_version", err);
  if (err) return 0;
  int v = 0;
  if (sqlite3_step(st.s) == SQLITE_ROW) v = sqlite3_column_int(st.s, 0);
  else err = util::Error(lastError(db));
  return v;
}

// Opens path and checks it: the version, then an integrity check. newer is set for a file of a
// newer version.
util::Error openChecked(const std::string& path, sqlite3*& db, bool& newer, int& version) {
  db = nullptr;
  newer = false;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr) !=
      SQLITE_OK) {
    return util::Error(lastError(db));
  }
  sqlite3_busy_timeout(db, 5000);
  util::Error err;
  version = userVersion(db, err);
  if (err) return err;
  if (version > kSchemaVersion) {
    newer = true;
    return {};
  }
  {
    Stmt st(db, "pragma quick_check", err);
    if (err) return err;
    if (sqlite3_step(st.s) != SQLITE_ROW) return util::Error(lastError(db));
    std::string r = st.col(0);
    if (r != "ok") return util::Error("integrity check: " + r);
  }
  if (auto e = exec(db, "pragma journal_mode=wal; pragma synchronous=normal")) return e;
  if (version < kSchemaVersion) {
    if (auto e = exec(db, kSchema)) return e;
    if (auto e = exec(db, ("pragma user_version=" + std::to_string(kSchemaVersion)).c_str())) return e;
  }
  // The tables of this version must all be there.
  Stmt st(db,
          "select count(*) from sqlite_master where type='table' and name in "
          "('retained','session','session_sub','session_msg','session_rel')",
          err);
  if (err) return err;
  if (sqlite3_step(st.s) != SQLITE_ROW || sqlite3_column_int(st.s, 0) != 5) {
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
  sqlite3* db = nullptr;
  bool newer = false;
  int version = 0;
  util::Error err = openChecked(path, db, newer, version);
  if (newer) {
    sqlite3_close(db);
    return util::Error(Errc::newerSchema, "状态文件 " + path + " 由更新版本的 tarq 写入 (schema version " +
                                              std::to_string(version) + ", this tarq reads up to " +
                                              std::to_string(kSchemaVersion) + ")，拒绝启动");
  }
  if (err) {
    sqlite3_close(db);
    db = nullptr;
    // Keep the damaged file for inspection and start with an empty one.
    std::error_code ec;
    const std::string aside = path + ".damaged";
    fs::rename(path, aside, ec);
    fs::remove(path + "-wal", ec);
    fs::remove(path + "-shm", ec);
    log.Error("状态文件损坏，以空状态启动", {logger::Err(err), {"file", path}, {"movedTo", aside}});
    util::Error again = openChecked(path, db, newer, version);
    if (again) {
      sqlite3_close(db);
      return util::Error(Errc::openFailed, "无法打开状态文件 " + path + ": " + again.message());
    }
  } else if (!existed) {
    log.Info("状态文件不存在，以空状态启动", {{"file", path}});
  }
  return std::unique_ptr<Store>(new Store(db, interval));
}

Store::Store(sqlite3* db, std::chrono::milliseconds interval)
    : db_(db), interval_(interval), writer_([this] { run(); }) {}

Store::~Store() {
  q_.lock()->stop = true;
  wake_.notify_all();
  writer_.join();
  sqlite3_close(db_);
}

util::Result<std::vector<RetainedRecord>> Store::LoadRetained() {
  auto q = q_.lock();  // the writer waits meanwhile
  util::Error err;
  Stmt st(db_, "select topic, qos, payload from retained", err);
  if (err) return err;
  std::vector<RetainedRecord> out;
  int rc;
  while ((rc = sqlite3_step(st.s)) == SQLITE_ROW) {
    RetainedRecord r;
    r.topic = st.col(0);
    r.qos = static_cast<std::uint8_t>(st.colNum(1));
    r.payload = st.col(2);
    out.push_back(std::move(r));
  }
  if (rc != SQLITE_DONE) return util::Error(lastError(db_));
  return out;
}

util::Result<std::vector<SessionRecord>> Store::LoadSessions() {
  auto q = q_.lock();  // the writer waits meanwhile
  util::Error err;
  std::vector<SessionRecord> out;
  std::unordered_map<std::string, std::size_t> at;
  {
    Stmt st(db_, "select client_id, username, last_seen from session", err);
    if (err) return err;
    while (sqlite3_step(st.s) == SQLITE_ROW) {
      SessionRecord r;
      r.clientID = st.col(0);
      r.username = st.col(1);
      r.lastSeen = st.colNum(2);
      at[r.clientID] = out.size();
      out.push_back(std::move(r));
    }
  }
  {
    Stmt st(db_, "select client_id, filter, qos from session_sub", err);
    if (err) return err;
    while (sqlite3_step(st.s) == SQLITE_ROW) {
      auto it = at.find(st.col(0));
      if (it != at.end()) out[it->second].subs[st.col(1)] = static_cast<std::uint8_t>(st.colNum(2));
    }
  }
  {
    Stmt st(db_,
            "select client_id, seq, topic, payload, qos, retain, packet_id, pubrel from session_msg "
            "order by client_id, seq",
            err);
    if (err) return err;
    while (sqlite3_step(st.s) == SQLITE_ROW) {
      auto it = at.find(st.col(0));
      if (it == at.end()) continue;
      SessionMessage m;
      m.seq = static_cast<std::uint64_t>(st.colNum(1));
      m.topic = st.col(2);
      m.payload = st.col(3);
      m.qos = static_cast<std::uint8_t>(st.colNum(4));
      m.retain = st.colNum(5) != 0;
      m.packetID = static_cast<std::uint16_t>(st.colNum(6));
      m.pubrel = st.colNum(7) != 0;
      out[it->second].messages.push_back(std::move(m));
    }
  }
  {
    Stmt st(db_, "select client_id, packet_id from session_rel", err);
    if (err) return err;
    while (sqlite3_step(st.s) == SQLITE_ROW) {
      auto it = at.find(st.col(0));
      if (it != at.end()) out[it->second].awaitingRel.push_back(static_cast<std::uint16_t>(st.colNum(1)));
    }
  }
  return out;
}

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

util::Error Store::write(Batch& b) {
  util::Error err;
  if ((err = exec(db_, "begin immediate"))) return err;
  {
    Stmt putR(db_, "insert or replace into retained(topic, qos, payload) values(?, ?, ?)", err);
    Stmt delR(db_, "delete from retained where topic = ?", err);
    Stmt delS(db_, "delete from session where client_id = ?", err);
    Stmt delSub(db_, "delete from session_sub where client_id = ?", err);
    Stmt delMsg(db_, "delete from session_msg where client_id = ?", err);
    Stmt delRel(db_, "delete from session_rel where client_id = ?", err);
    Stmt putS(db_, "insert into session(client_id, username, last_seen) values(?, ?, ?)", err);
    Stmt putSub(db_, "insert into session_sub(client_id, filter, qos) values(?, ?, ?)", err);
    Stmt putMsg(db_,
                "insert into session_msg(client_id, seq, topic, payload, qos, retain, packet_id, pubrel) "
                "values(?, ?, ?, ?, ?, ?, ?, ?)",
                err);
    Stmt putRel(db_, "insert into session_rel(client_id, packet_id) values(?, ?)", err);
    bool ok = !err;
    for (auto& [topic, r] : b.retained) {
      if (!ok) break;
      if (r) ok = putR.text(1, topic).num(2, r->qos).blob(3, r->payload).run();
      else ok = delR.text(1, topic).run();
    }
    for (auto& [id, snap] : b.sessions) {
      if (!ok) break;
      std::optional<SessionRecord> s;
      if (snap) s = snap();
      ok = delS.text(1, id).run() && delSub.text(1, id).run() && delMsg.text(1, id).run() && delRel.text(1, id).run();
      if (!ok || !s) continue;
      ok = putS.text(1, id).text(2, s->username).num(3, s->lastSeen).run();
      for (const auto& [filter, qos] : s->subs) ok = ok && putSub.text(1, id).text(2, filter).num(3, qos).run();
      for (const auto& m : s->messages) {
        ok = ok && putMsg.text(1, id)
                       .num(2, static_cast<std::int64_t>(m.seq))
                       .text(3, m.topic)
                       .blob(4, m.payload)
                       .num(5, m.qos)
                       .num(6, m.retain)
                       .num(7, m.packetID)
                       .num(8, m.pubrel)
                       .run();
      }
      for (auto pid : s->awaitingRel) ok = ok && putRel.text(1, id).num(2, pid).run();
    }
    if (!ok && !err) err = util::Error(lastError(db_));
  }
  if (!err) err = exec(db_, "commit");
  // A failed commit (a full disk, a busy file) leaves the transaction open: it is rolled back so
  // that the next attempt can begin one.
  if (err && !sqlite3_get_autocommit(db_)) exec(db_, "rollback");
  return err;
}

}  // namespace state
