/*
 * Deletes stored messages that exceed the age or per-topic limits. Prune makes one pass in batches
 * and returns early on an error or a stop request, with the counts reached so far. Retention
 * repeats Prune on its own thread, adds the counts to the metrics and sleeps on cv_ until the
 * interval ends or Stop sets stopping_, the flag Prune polls too.
 */
#include "plugin/bridge/retention.h"

#include "logger/logger.h"
#include "metrics/metrics.h"
#include "domain/dao/messages.h"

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

// Runs batch after batch (each deletes at most batchRows) until one comes back short; adds the
// rows to total.
template <class Batch>
util::Error deleteAll(Batch batch, const PruneOptions& opt, std::uint64_t& total) {
  for (;;) {
    auto n = batch();
    if (!n) return n.error();
    total += static_cast<std::uint64_t>(*n);
    // With batchRows 500, 1200 matching rows go as 500, 500 and 200, and the short third batch
    // ends the loop; 1000 rows take a third batch that deletes none.
    if (*n < static_cast<std::int64_t>(opt.batchRows) || stopped(opt)) return {};
    std::this_thread::sleep_for(opt.pause);
    if (stopped(opt)) return {};
  }
}

}  // namespace

PruneResult Prune(const RetentionRules& rules, const PruneOptions& opt) {
  PruneResult r;
  const auto batch = static_cast<std::int64_t>(opt.batchRows);
  if (rules.maxAgeDays > 0) {
    // Widened before multiplying, as 24,856 days in seconds already overflow a 32-bit int. With
    // now 1,000,000 and 2 days the cutoff is 827,200.
    const std::int64_t cutoff = opt.now - static_cast<std::int64_t>(rules.maxAgeDays) * 86400;
    r.err = deleteAll([&] { return dao::DeleteOldMessages(cutoff, batch); }, opt, r.byAge);
    if (r.err || stopped(opt)) return r;
  }
  if (rules.maxRowsPerTopic > 0) {
    // Candidates from the per-topic counts; the rows themselves decide what goes.
    const auto keep = static_cast<std::int64_t>(rules.maxRowsPerTopic);
    auto topics = dao::TopicsOverRows(keep);
    if (!topics) {
      r.err = topics.error();
      return r;
    }
    std::vector<std::pair<std::string, std::int64_t>> cut;  // topic, oldest identifier kept
    for (const auto& t : *topics) {
      auto oldestKept = dao::NthNewestMessage(t, keep);
      if (!oldestKept) {
        r.err = oldestKept.error();
        return r;
      }
      if (*oldestKept) cut.emplace_back(t, **oldestKept);
    }
    for (const auto& [topic, keepFrom] : cut) {
      r.err = deleteAll([&] { return dao::DeleteMessagesBefore(topic, keepFrom, batch); }, opt, r.byRows);
      if (r.err || stopped(opt)) return r;
    }
  }
  return r;
}

Retention::Retention(RetentionRules rules, std::chrono::seconds interval) : rules_(rules), interval_(interval) {
  // Registers both series at once, so they show zero before anything is deleted.
  pruned("age");
  pruned("rows");
  thread_ = std::thread([this] { run(); });
}

Retention::~Retention() { Stop(); }

void Retention::Stop() {
  {
    // Setting the flag under mu_ keeps it from falling between run's check and its sleep, where
    // the notification would be lost and the join could last a whole interval.
    std::lock_guard lk(mu_);
    stopping_.store(true, std::memory_order_release);
  }
  cv_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void Retention::run() {
  std::unique_lock lk(mu_);
  while (!stopping_.load(std::memory_order_acquire)) {
    // Stop needs mu_ to set the flag, so holding it here would keep a pass from being interrupted.
    lk.unlock();
    PruneOptions opt;
    opt.now =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    opt.stop = &stopping_;
    PruneResult r = Prune(rules_, opt);
    // Counted even when r.err is set: the batches before the failure did delete rows.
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
