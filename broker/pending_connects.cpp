/*
 * Bounds the bytes held for connections still in their CONNECT by closing the newest holders. Each
 * Entry registers under the next sequence number, reports its current size through Holds and takes
 * its bytes back out on destruction. They share one locked state, whose total is kept equal to the
 * sum of the map's byte counts.
 */
#include "broker/pending_connects.h"

#include "broker/counters.h"
#include "logger/logger.h"
#include "net/connection.h"

#include <vector>

namespace broker {

namespace {
const logger::Logger& log = logger::Get();
}  // namespace

PendingConnects::Entry::Entry(PendingConnects& p, const std::shared_ptr<net::Connection>& c) : p_(p) {
  auto st = p_.st_.lock();
  seq_ = st->next++;
  st->bySeq.emplace(seq_, pending{c, 0});
}

PendingConnects::Entry::~Entry() {
  auto st = p_.st_.lock();
  // Holds may have erased this entry and subtracted its bytes already; subtracting twice would
  // wrap the unsigned total.
  if (auto it = st->bySeq.find(seq_); it != st->bySeq.end()) {
    st->total -= it->second.bytes;
    st->bySeq.erase(it);
  }
}

void PendingConnects::Entry::Holds(std::size_t bytes) {
  std::vector<std::shared_ptr<net::Connection>> closing;
  std::size_t total = 0;
  {
    auto st = p_.st_.lock();
    auto it = st->bySeq.find(seq_);
    if (it == st->bySeq.end()) return;  // closed for the budget already
    st->total = st->total - it->second.bytes + bytes;
    it->second.bytes = bytes;
    // Walks from the highest sequence number down. With a budget of 100 and entries of 60, 0 and
    // 50, the 50 goes and the walk stops at 60.
    for (auto n = st->bySeq.rbegin(); st->total > p_.budget_ && n != st->bySeq.rend();) {
      if (n->second.bytes == 0) {
        ++n;
        continue;
      }
      st->total -= n->second.bytes;
      if (auto c = n->second.conn.lock()) closing.push_back(std::move(c));
      // std::next(n).base() is the forward iterator to n's own element; wrapping what erase
      // returns moves n to the next older one.
      n = decltype(n)(st->bySeq.erase(std::next(n).base()));
    }
    total = st->total;
  }
  for (const auto& c : closing) {
    counters::connectRefusedPendingBytes().Add();
    log.Warn("未完成CONNECT的连接占用内存超过上限，关闭最新的连接",
             {{"addr", c->RemoteAddr()}, {"pendingBytes", total}, {"maxPendingConnectBytes", p_.budget_}});
    c->Close();
  }
}

std::size_t PendingConnects::Bytes() { return st_.lock()->total; }

}  // namespace broker
