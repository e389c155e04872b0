/*
 * Runs a fixed set of I/O contexts with one thread each and hands them out in rotation. A work
 * guard per context keeps run() from returning while idle, until the destructor stops it.
 */
#include "net/io_threads.h"

#include <algorithm>

namespace net {

IoThreads::IoThreads(int threads, FaultFn onFault) : onFault_(onFault) {
  const std::size_t n =
      threads > 0 ? static_cast<std::size_t>(threads) : std::max(1u, std::thread::hardware_concurrency());
  for (std::size_t i = 0; i < n; ++i) {
    contexts_.push_back(std::make_unique<boost::asio::io_context>(1));
    guards_.emplace_back(contexts_.back()->get_executor());
  }
}

IoThreads::~IoThreads() {
  guards_.clear();
  for (auto& c : contexts_) c->stop();
  for (auto& t : threads_) t.join();
}

boost::asio::io_context& IoThreads::next() {
  return *contexts_[next_.fetch_add(1, std::memory_order_relaxed) % contexts_.size()];
}

void IoThreads::run() {
  if (running_) return;
  running_ = true;
  for (auto& c : contexts_) {
    threads_.emplace_back([ctx = c.get(), onFault = onFault_] {
      for (;;) {
        try {
          // After a handler throws, run() may be called again without restart(); it returns
          // normally once the context is stopped.
          ctx->run();
          return;
        } catch (...) {
          if (onFault) onFault(std::current_exception());
        }
      }
    });
  }
}

}  // namespace net
