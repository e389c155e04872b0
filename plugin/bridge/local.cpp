#include "plugin/bridge/local.h"

#include "logger/logger.h"
#include "util/sqlite.h"

#include <sqlite3.h>

#include <exception>

namespace bridge {

namespace {

const logger::Logger& log() {
  static const logger::Logger l = logger::Get().Named("bridge");
  return l;
}

constexpr const char* lookupSQL = "select name from topic where name = ? limit 1";
constexpr const char* insertSQL =
    "insert into message( username,device_id,topic_name,content,timestamp ) values(?,?,?,?,?)";

void rollbackIfOpen(util::DB& db) {
  if (!sqlite3_get_autocommit(db.raw())) (void)db.Rollback();
}

}  // namespace

std::pair<bool, util::Error> local::storeOne(util::DB& db, const Element& e) {
  std::string name;
  {
    auto st = db.Prepare(lookupSQL);
    if (!st) return {false, st.error()};
    st->Bind(1, e.Topic);
    if (st->Step()) name = st->Text(0);
    if (st->Err()) return {false, st->Err()};
  }
  // Messages on topics that nobody declared are not kept.
  if (name.empty()) return {false, {}};
  auto ins = db.Prepare(insertSQL);
  if (!ins) return {false, ins.error()};
  ins->Bind(1, e.Username).Bind(2, e.ClientID).Bind(3, e.Topic).Bind(4, e.Payload).Bind(5, e.Timestamp);
  if (auto err = ins->Exec()) return {false, err};
  return {true, {}};
}

void local::commitBatch(const std::vector<request*>& batch) {
  auto db = util::OpenDB();
  if (!db) {
    log().Error("SQLite连接错误", {logger::Err(db.error())});
    for (auto* r : batch) r->err = db.error();
    return;
  }
  util::Error err = db->Begin();
  if (err) {
    // The write lock did not come within the busy time-out; trying each message alone would
    // only wait again.
    for (auto* r : batch) r->err = err;
    return;
  }
  {
    for (auto* r : batch) {
      auto [stored, e] = storeOne(*db, *r->e);
      r->stored = stored;
      if (e) {
        err = e;
        break;
      }
    }
  }
  if (!err) err = db->Commit();
  if (!err) {
    std::lock_guard lk(mu_);
    ++commits_;
    return;
  }
  rollbackIfOpen(*db);
  for (auto* r : batch) {
    r->stored = false;
    r->err = err;
  }
  if (batch.size() == 1) return;
  // One failing message must not cost the others their row: store each on its own.
  for (auto* r : batch) {
    r->err = db->Begin();
    if (r->err) continue;
    auto [stored, e] = storeOne(*db, *r->e);
    r->err = e ? e : db->Commit();
    r->stored = stored && !r->err;
    if (r->err) rollbackIfOpen(*db);
  }
}

std::pair<bool, util::Error> local::Publish(const Element& e) {
  if (e.Action != bridge::Publish) return {false, {}};
  request self;
  self.e = &e;
  std::unique_lock lk(mu_);
  pending_.push_back(&self);
  while (!self.done) {
    if (leading_) {
      cv_.wait(lk);
      continue;
    }
    leading_ = true;
    std::vector<request*> batch;
    batch.swap(pending_);
    lk.unlock();
    try {
      commitBatch(batch);
    } catch (const std::exception& ex) {
      for (auto* r : batch) {
        r->stored = false;
        r->err = util::Error(ex.what());
      }
    }
    lk.lock();
    for (auto* r : batch) r->done = true;
    leading_ = false;
    cv_.notify_all();
  }
  return {self.stored, self.err};
}

std::uint64_t local::commits() const {
  std::lock_guard lk(mu_);
  return commits_;
}

std::shared_ptr<MQ> InitLocal() {
  auto db = util::OpenDB();
  if (!db) log().Fatal("SQLite连接错误", {logger::Err(db.error())});
  return std::make_shared<local>();
}

}  // namespace bridge
