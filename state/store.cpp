#include "state/store.h"

#include "logger/logger.h"
#include "metrics/metrics.h"
#include "util/sqlite.h"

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
  if (auto e = db.Exec("pragma journal_mode=wal; pragma synchronous=normal")) return e;
  if (version < kSchemaVersion) {
    if (auto e = db.Exec(kSchema)) return e;
    if (auto e = db.Exec("pragma user_version=" + std::to_string(kSchemaVersion))) return e;
  }
  // The tables of this version must all be there.
  auto st = db.Prepare(
      "select count(*) from sqlite_master where type='table' and name in "
      "('retained','session','session_sub','session_msg','session_rel')");
  if (!st) return st.error();
  if (!st->Step() || st->Int64(0) != 5) {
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

Store::Store(std::unique_ptr<util::Database> file, util::DB db, std::chrono::milliseconds interval)
    : file_(std::move(file)),
      db_(std::make_unique<util::DB>(std::move(db))),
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
  auto st = db_->Prepare("select topic, qos, payload from retained");
  if (!st) return st.error();
  std::vector<RetainedRecord> out;
  while (st->Step()) {
    RetainedRecord r;
    r.topic = st->Blob(0);
    r.qos = static_cast<std::uint8_t>(st->Int64(1));
    r.payload = st->Blob(2);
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
    auto st = db_->Prepare("select client_id, username, last_seen from session");
    if (!st) return st.error();
    while (st->Step()) {
      SessionRecord r;
      r.clientID = st->Blob(0);
      r.username = st->Blob(1);
      r.lastSeen = st->Int64(2);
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
        "select client_id, seq, topic, payload, qos, retain, packet_id, pubrel from session_msg "
        "order by client_id, seq");
    if (!st) return st.error();
    while (st->Step()) {
      auto it = at.find(st->Blob(0));
      if (it == at.end()) continue;
      SessionMessage m;
      m.seq = static_cast<std::uint64_t>(st->Int64(1));
      m.topic = st->Blob(2);
      m.payload = st->Blob(3);
      m.qos = static_cast<std::uint8_t>(st->Int64(4));
      m.retain = st->Int64(5) != 0;
      m.packetID = static_cast<std::uint16_t>(st->Int64(6));
      m.pubrel = st->Int64(7) != 0;
      out[it->second].messages.push_back(std::move(m));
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
  util::DB& db = *db_;
  util::Error err = db.Begin();
  if (err) return err;
  {
    auto putR = db.Prepare("insert or replace into retained(topic, qos, payload) values(?, ?, ?)");
    auto delR = db.Prepare("delete from retained where topic = ?");
    auto delS = db.Prepare("delete from session where client_id = ?");
    auto delSub = db.Prepare("delete from session_sub where client_id = ?");
    auto delMsg = db.Prepare("delete from session_msg where client_id = ?");
    auto delRel = db.Prepare("delete from session_rel where client_id = ?");
    auto putS = db.Prepare("insert into session(client_id, username, last_seen) values(?, ?, ?)");
    auto putSub = db.Prepare("insert into session_sub(client_id, filter, qos) values(?, ?, ?)");
    auto putMsg = db.Prepare(
        "insert into session_msg(client_id, seq, topic, payload, qos, retain, packet_id, pubrel) "
        "values(?, ?, ?, ?, ?, ?, ?, ?)");
    auto putRel = db.Prepare("insert into session_rel(client_id, packet_id) values(?, ?)");
    for (auto* st : {&putR, &delR, &delS, &delSub, &delMsg, &delRel, &putS, &putSub, &putMsg, &putRel}) {
      if (!*st && !err) err = st->error();
    }
    auto run = [&err](util::Stmt& st) {
      if (!err) err = st.Exec();
      st.Reset();
      return !err;
    };
    for (auto& [topic, r] : b.retained) {
      if (err) break;
      if (r) run(putR->Bind(1, topic).Bind(2, r->qos).BindBlob(3, r->payload));
      else run(delR->Bind(1, topic));
    }
    for (auto& [id, snap] : b.sessions) {
      if (err) break;
      std::optional<SessionRecord> s;
      if (snap) s = snap();
      if (!(run(delS->Bind(1, id)) && run(delSub->Bind(1, id)) && run(delMsg->Bind(1, id)) &&
            run(delRel->Bind(1, id))) ||
          !s) {
        continue;
      }
      run(putS->Bind(1, id).Bind(2, s->username).Bind(3, s->lastSeen));
      for (const auto& [filter, qos] : s->subs) run(putSub->Bind(1, id).Bind(2, filter).Bind(3, qos));
      for (const auto& m : s->messages) {
        run(putMsg->Bind(1, id)
                .Bind(2, static_cast<std::int64_t>(m.seq))
                .Bind(3, m.topic)
                .BindBlob(4, m.payload)
                .Bind(5, m.qos)
                .Bind(6, m.retain)
                .Bind(7, m.packetID)
                .Bind(8, m.pubrel));
      }
      for (auto pid : s->awaitingRel) run(putRel->Bind(1, id).Bind(2, pid));
    }
  }
  if (!err) err = db.Commit();
  // A failed commit (a full disk, a busy file) leaves the transaction open: it is rolled back so
  // that the next attempt can begin one.
  if (err && db.InTransaction()) db.Rollback();
  return err;
}

}  // namespace state
