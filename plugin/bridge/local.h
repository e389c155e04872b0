// The bridge plugin "local": stores every published message whose topic some user has declared
// in the table message, with the publisher's user name and client identifier.
//
// Durability and throughput: a message is reported stored only once its row is committed (the
// broker acknowledges the PUBLISH after that), and a commit costs the disk flushes of a whole
// transaction. So one writer thread commits whatever has queued up meanwhile as one transaction
// (group commit): callers of Publish wait for the commit of their batch; callers of
// PublishAsync go on at once and are called back, in queue order, after it.
#pragma once

#include "plugin/bridge/bridge.h"

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <thread>

namespace dao {
class MessageWriter;
}

namespace bridge {

class local final : public MQ {
 public:
  // maxQueued: requests waiting for the writer before PublishAsync blocks its caller.
  explicit local(std::size_t maxQueued = 8192);
  ~local() override;  // Close
  local(const local&) = delete;
  local& operator=(const local&) = delete;

  std::pair<bool, util::Error> Publish(const Element& e) override;
  void PublishAsync(const Element& e, Done done) override;
  // Commits what is queued, calls back, then stops the writer; later offers fail with
  // Errc::closed. Safe to call more than once and from any thread.
  void Close() override;

  // Transactions committed so far (for tests and benchmarks).
  std::uint64_t commits() const;

 private:
  struct request {
    Element e;
    Done done;
  };
  void writerLoop();
  // Before a commit that follows a slow one: waits while requests keep arriving (each within
  // kGatherQuiet of the last, kGatherAtMost in all). The acknowledgements of the last batch
  // have just gone out and their publishers answer with new messages within a round trip;
  // taking the queue at once would commit those apart from the ones already waiting, and the
  // writer would settle into two half batches per round trip, each paying the disk flush.
  void gatherArrivals(std::unique_lock<std::mutex>& lk);
  void commitBatch(std::deque<request>& batch, std::vector<std::pair<bool, util::Error>>& results);
  static std::pair<bool, util::Error> storeOne(dao::MessageWriter& w, const Element& e);

  // A commit at least this long is dominated by the disk flush: gathering for the next one pays.
  static constexpr std::chrono::microseconds kGatherAfterCommitOf{1000};
  static constexpr std::chrono::microseconds kGatherQuiet{500};
  static constexpr std::chrono::microseconds kGatherAtMost{2000};

  const std::size_t maxQueued_;
  mutable std::mutex mu_;
  std::condition_variable work_;  // the writer waits for requests
  std::condition_variable room_;  // PublishAsync waits for room in the queue
  std::deque<request> queue_;
  bool stop_ = false;
  std::uint64_t commits_ = 0;
  std::mutex joinMu_;  // one Close joins the writer, a second waits for it
  std::thread writer_;
};

}  // namespace bridge
