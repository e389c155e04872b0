#include "plugin/bridge/retention.h"

#include "logger/logger.h"
#include "metrics/metrics.h"
#include "util/sqlite.h"

#include <sqlite3.h>

#include <chrono>
#include <string>
#include <vector>

namespace bridge {

namespace {

const logger::Logger& log() {
  static const logger::Logger l = logger::Get().Named("bridge");
  return l;
}

metrics::Counter& pruned(const char* rule) {
  return metrics::Default().counter("tarq_store_pruned_total",
                                    "Stored messages deleted by the retention settings, by rule (age, rows).",
                                    {{"rule", rule}});
}

bool stopped(const PruneOptions& opt) { return opt.stop && opt.stop->load(std::memory_order_acquire); }

// Runs one bounded delete (sql with its parameters bound by bind) in a transaction of its own;
// rows deleted, or the error.
template <class Bind>
util::Result<std::int64_t> deleteBatch(const char* sql, Bind bind) {
  auto db = util::OpenDB();
  if (!db) return db.error();
  if (auto err = db->Begin()) return err;
  std::int64_t n = 0;
  util::Error err;
  {
    auto st = db->Prepare(sql);
    if (!st) {
      err = st.error();
    } else {
      bind(*st);
      err = st->Exec();
      n = db->Changes();
    }
  }
  if (!err) err = db->Commit();
  if (err) {
    if (!sqlite3_get_autocommit(db->raw())) (void)db->Rollback();
    return err;
  }
  return n;
}

// Deletes batches until one comes back short; adds the rows to total.
template <class Bind>
util::Error deleteAll(const char* sql, Bind bind, const PruneOptions& opt, std::uint64_t& total) {
  for (;;) {
    auto n = deleteBatch(sql, bind);
    if (!n) return n.error();
    total += static_cast<std::uint64_t>(*n);
    if (*n < static_cast<std::int64_t>(opt.batchRows) || stopped(opt)) return {};
    std::this_thread::sleep_for(opt.pause);
    if (stopped(opt)) return {};
  }
}

constexpr const char* kDeleteOld =
    "delete from message where id in (select id from message where timestamp < ? order by id limit ?)";
constexpr const char* kOverLimit = "select topic_name from message_count group by topic_name having sum(n) > ?";
// The identifier of a topic's newest row that is still kept (its maxRowsPerTopic-th newest).
constexpr const char* kOldestKept = "select id from message where topic_name = ? order by id desc limit 1 offset ?";
constexpr const char* kDeleteBefore =
    "delete from message where id in (select id from message where topic_name = ? and id < ? order by id limit ?)";

}  // namespace

PruneResult Prune(const RetentionRules& rules, const PruneOptions& opt) {
  PruneResult r;
  const auto batch = static_cast<std::int64_t>(opt.batchRows);
  if (rules.maxAgeDays > 0) {
    const std::int64_t cutoff = opt.now - static_cast<std::int64_t>(rules.maxAgeDays) * 86400;
    r.err = deleteAll(
        kDeleteOld, [&](util::Stmt& st) { st.Bind(1, cutoff).Bind(2, batch); }, opt, r.byAge);
    if (r.err || stopped(opt)) return r;
  }
  if (rules.maxRowsPerTopic > 0) {
    // Candidates from the per-topic counts; the rows themselves decide what goes.
    std::vector<std::pair<std::string, std::int64_t>> cut;  // topic, oldest identifier kept
    {
      auto db = util::OpenDB();
      if (!db) {
        r.err = db.error();
        return r;
      }
      std::vector<std::string> topics;
      {
        auto st = db->Prepare(kOverLimit);
        if (!st) {
          r.err = st.error();
          return r;
        }
        st->Bind(1, static_cast<std::int64_t>(rules.maxRowsPerTopic));
        while (st->Step()) topics.push_back(st->Text(0));
        if ((r.err = st->Err())) return r;
      }
      for (const auto& t : topics) {
        auto st = db->Prepare(kOldestKept);
        if (!st) {
          r.err = st.error();
          return r;
        }
        st->Bind(1, t).Bind(2, static_cast<std::int64_t>(rules.maxRowsPerTopic - 1));
        if (st->Step()) cut.emplace_back(t, st->Int64(0));
        if ((r.err = st->Err())) return r;
      }
    }
    for (const auto& [topic, keepFrom] : cut) {
      r.err = deleteAll(
          kDeleteBefore, [&](util::Stmt& st) { st.Bind(1, topic).Bind(2, keepFrom).Bind(3, batch); }, opt, r.byRows);
      if (r.err || stopped(opt)) return r;
    }
  }
  return r;
}

Retention::Retention(RetentionRules rules, std::chrono::seconds interval) : rules_(rules), interval_(interval) {
  pruned("age");
  pruned("rows");
  thread_ = std::thread([this] { run(); });
}

Retention::~Retention() { Stop(); }

void Retention::Stop() {
  {
    std::lock_guard lk(mu_);
    stopping_.store(true, std::memory_order_release);
  }
  cv_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void Retention::run() {
  std::unique_lock lk(mu_);
  while (!stopping_.load(std::memory_order_acquire)) {
    lk.unlock();
    PruneOptions opt;
    opt.now =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    opt.stop = &stopping_;
    PruneResult r = Prune(rules_, opt);
    if (r.byAge) pruned("age").Add(r.byAge);
    if (r.byRows) pruned("rows").Add(r.byRows);
    if (r.byAge || r.byRows) {
      log().Info("按保留设置删除了存储的消息", {{"byAge", r.byAge}, {"byRows", r.byRows}});
    }
    if (r.err) log().Error("按保留设置删除消息错误", {logger::Err(r.err)});
    lk.lock();
    cv_.wait_for(lk, interval_, [this] { return stopping_.load(std::memory_order_acquire); });
  }
}

}  // namespace bridge
