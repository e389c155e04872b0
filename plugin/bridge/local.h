// The bridge plugin "local": stores every published message whose topic some user has declared
// in the table message, with the publisher's user name and client identifier.
//
// Durability and throughput: Publish returns only after the row is committed, because the broker
// acknowledges the PUBLISH right after it. One commit costs the disk flushes of a whole
// transaction, so concurrent callers (different workers) are committed together: the first
// caller to find no commit running becomes the leader, takes every request queued so far, stores
// them in one transaction, and wakes the callers of that batch; requests that arrived meanwhile
// form the next batch under the next leader. Each caller still returns only after its own batch
// committed.
#pragma once

#include "plugin/bridge/bridge.h"

#include <condition_variable>
#include <mutex>
#include <vector>

namespace util {
class DB;
}

namespace bridge {

class local final : public MQ {
 public:
  std::pair<bool, util::Error> Publish(const Element& e) override;

  // Number of transactions committed so far (for tests and benchmarks).
  std::uint64_t commits() const;

 private:
  struct request {
    const Element* e = nullptr;
    bool done = false;
    bool stored = false;
    util::Error err;
  };
  void commitBatch(const std::vector<request*>& batch);
  static std::pair<bool, util::Error> storeOne(util::DB& db, const Element& e);

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<request*> pending_;
  bool leading_ = false;
  std::uint64_t commits_ = 0;
};

}  // namespace bridge
