// Retention of stored messages: rows older than messageMaxAgeDays, and the oldest rows of a
// topic beyond messageMaxRowsPerTopic, are deleted by a background task, in small transactions
// with a pause between them so that the bridge's writer never waits long for the write lock.
// Rows are deleted one by one through SQL, so the triggers keep message_count true.
#pragma once

#include "util/error.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

namespace bridge {

struct RetentionRules {
  int maxAgeDays = 0;       // 0: no age limit
  int maxRowsPerTopic = 0;  // 0: no limit per topic
  bool any() const { return maxAgeDays > 0 || maxRowsPerTopic > 0; }
};

struct PruneResult {
  std::uint64_t byAge = 0;   // rows deleted for their age
  std::uint64_t byRows = 0;  // rows deleted beyond a topic's limit
  util::Error err;           // the first failure; the pass stops there
};

struct PruneOptions {
  std::int64_t now = 0;                     // seconds since the Unix epoch
  std::size_t batchRows = 500;              // rows per transaction
  std::chrono::milliseconds pause{20};      // between two transactions
  const std::atomic<bool>* stop = nullptr;  // ends the pass between two transactions
};

// One pass over the table message: first by age (timestamp < now - maxAgeDays days), then per
// topic (every row of a topic_name older than its maxRowsPerTopic newest ones).
PruneResult Prune(const RetentionRules& rules, const PruneOptions& opt);

// The background task: a pass at start and then every interval, logged when it deletes
// anything and counted in tarq_store_pruned_total.
class Retention {
 public:
  Retention(RetentionRules rules, std::chrono::seconds interval);
  ~Retention();  // Stop
  Retention(const Retention&) = delete;
  Retention& operator=(const Retention&) = delete;

  // Ends the task (a pass in progress stops after its current transaction).
  void Stop();

 private:
  void run();

  const RetentionRules rules_;
  const std::chrono::seconds interval_;
  std::atomic<bool> stopping_{false};
  std::mutex mu_;
  std::condition_variable cv_;
  std::thread thread_;
};

}  // namespace bridge
