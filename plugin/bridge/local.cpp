#include "plugin/bridge/local.h"

#include "logger/logger.h"
#include "metrics/metrics.h"
#include "domain/dao/messages.h"

#include <algorithm>
#include <exception>
#include <future>

namespace bridge {

namespace {

const logger::Logger& log() {
  static const logger::Logger l = logger::Get().Named("bridge");
  return l;
}

util::Error closedError() { return util::Error(make_error_code(Errc::closed), "bridge closed"); }

struct storeCounters {
  metrics::Counter& stored;
  metrics::Histogram& commit;
};

// The store's failures are counted by the broker, which sees every kind (tarq_store_failures_total).
storeCounters& counters() {
  static storeCounters c{
      metrics::Default().counter("tarq_store_messages_total", "Messages stored in the database."),
      metrics::Default().histogram("tarq_store_commit_seconds",
                                   "Time of each committed transaction of stored messages, from BEGIN to COMMIT.",
                                   metrics::LatencyBuckets()),
  };
  return c;
}

// Counts the messages one batch stored.
void count(const std::vector<std::pair<bool, util::Error>>& results) {
  std::uint64_t stored = 0;
  for (const auto& r : results) stored += r.first ? 1 : 0;
  if (stored) counters().stored.Add(stored);
}

}  // namespace

local::local(std::size_t maxQueued) : maxQueued_(maxQueued == 0 ? 1 : maxQueued) {
  counters();
  writer_ = std::thread([this] { writerLoop(); });
}

local::~local() { Close(); }

void local::Close() {
  {
    std::lock_guard lk(mu_);
    stop_ = true;
  }
  work_.notify_all();
  room_.notify_all();
  std::lock_guard lk(joinMu_);
  if (writer_.joinable()) writer_.join();
}

std::pair<bool, util::Error> local::storeOne(dao::MessageWriter& w, const Element& e) {
  auto stored = w.Store({e.Username, e.ClientID, e.Topic, e.Payload, e.Timestamp});
  if (!stored) return {false, stored.error()};
  return {*stored, {}};
}

void local::commitBatch(std::deque<request>& batch, std::vector<std::pair<bool, util::Error>>& results) {
  results.assign(batch.size(), {false, util::Error()});
  auto db = dao::MessageWriter::Open();
  if (!db) {
    log().Error("SQLite连接错误", {logger::Err(db.error())});
    for (auto& r : results) r.second = db.error();
    return;
  }
  const auto began = std::chrono::steady_clock::now();
  util::Error err = db->Begin();
  if (err) {
    // The write lock did not come within the busy time-out; trying each message alone would
    // only wait again. A message on a topic nobody declared needs no row, so it has not failed
    // (in WAL mode the look-up does not wait for the writer); once a look-up fails, the rest
    // fail with the lock's error without trying.
    util::Error lookupErr;
    for (std::size_t i = 0; i < batch.size(); ++i) {
      if (!lookupErr) {
        auto isDeclared = db->Declared(batch[i].e.Topic);
        if (!isDeclared) lookupErr = isDeclared.error();
        else if (!*isDeclared) continue;  // {false, no error}
      }
      results[i].second = err;
    }
    return;
  }
  for (std::size_t i = 0; i < batch.size() && !err; ++i) {
    auto [stored, e] = storeOne(*db, batch[i].e);
    results[i].first = stored;
    err = e;
  }
  if (!err) err = db->Commit();
  if (!err) {
    counters().commit.Observe(std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count());
    std::lock_guard lk(mu_);
    ++commits_;
    return;
  }
  db->Abandon();
  for (auto& r : results) r = {false, err};
  if (batch.size() == 1) return;
  // One failing message must not cost the others their row: store each on its own.
  for (std::size_t i = 0; i < batch.size(); ++i) {
    auto& r = results[i];
    r.second = db->Begin();
    if (r.second) continue;
    auto [stored, e] = storeOne(*db, batch[i].e);
    r.second = e ? e : db->Commit();
    r.first = stored && !r.second;
    if (r.second) db->Abandon();
  }
}

void local::writerLoop() {
  std::deque<request> batch;
  std::vector<std::pair<bool, util::Error>> results;
  bool gather = false;  // the last commit was slow enough to be worth gathering for
  std::unique_lock lk(mu_);
  for (;;) {
    work_.wait(lk, [this] { return stop_ || !queue_.empty(); });
    if (queue_.empty()) return;  // stopping, nothing left
    if (gather) gatherArrivals(lk);
    batch.swap(queue_);
    lk.unlock();
    room_.notify_all();
    const auto started = std::chrono::steady_clock::now();
    try {
      commitBatch(batch, results);
    } catch (const std::exception& ex) {
      results.assign(batch.size(), {false, util::Error(ex.what())});
    }
    count(results);
    gather = std::chrono::steady_clock::now() - started >= kGatherAfterCommitOf;
    // Completions run in queue order, so one client's acknowledgements keep their order.
    for (std::size_t i = 0; i < batch.size(); ++i) {
      try {
        batch[i].done(results[i].first, results[i].second);
      } catch (const std::exception& ex) {
        log().Error("存储完成回调错误", {{"error", std::string(ex.what())}});
      }
    }
    batch.clear();
    lk.lock();
  }
}

void local::gatherArrivals(std::unique_lock<std::mutex>& lk) {
  const auto deadline = std::chrono::steady_clock::now() + kGatherAtMost;
  std::size_t seen = queue_.size();
  while (!stop_ && queue_.size() < maxQueued_) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return;
    const auto quiet = std::min<std::chrono::steady_clock::duration>(kGatherQuiet, deadline - now);
    if (!work_.wait_for(lk, quiet, [&] { return stop_ || queue_.size() > seen; })) return;
    seen = queue_.size();
  }
}

void local::PublishAsync(const Element& e, Done done) {
  if (e.Action != bridge::Publish) {
    if (done) done(false, {});
    return;
  }
  std::unique_lock lk(mu_);
  room_.wait(lk, [this] { return stop_ || queue_.size() < maxQueued_; });
  if (stop_) {
    lk.unlock();
    if (done) done(false, closedError());
    return;
  }
  queue_.push_back(request{e, std::move(done)});
  lk.unlock();
  work_.notify_one();
}

std::pair<bool, util::Error> local::Publish(const Element& e) {
  if (e.Action != bridge::Publish) return {false, {}};
  std::promise<std::pair<bool, util::Error>> result;
  auto answer = result.get_future();
  {
    // The synchronous caller is not held back by a full queue: it waits for its commit anyway.
    std::lock_guard lk(mu_);
    if (stop_) return {false, closedError()};
    queue_.push_back(request{e, [&result](bool stored, util::Error err) {
                               result.set_value({stored, std::move(err)});
                             }});
  }
  work_.notify_one();
  return answer.get();
}

std::uint64_t local::commits() const {
  std::lock_guard lk(mu_);
  return commits_;
}

std::shared_ptr<MQ> InitLocal() {
  // Write-ahead logging: one flush per commit instead of the rollback journal's several, and
  // readers (the topic checks of "authlocal", the HTTP API) never wait for the writer nor the
  // writer for them. synchronous stays FULL, so a committed row survives a power cut. The mode
  // is kept in the file; a failure leaves the file as it was, which still works, only slower.
  if (auto err = dao::UseWriteAheadLog()) {
    if (err.is(dao::Errc::unavailable)) log().Fatal("SQLite连接错误", {logger::Err(err)});
    log().Error("SQLite连接错误", {logger::Err(err)});
  }
  return std::make_shared<local>();
}

}  // namespace bridge
