// The small locks.
#include "util/guarded.h"
#include "util/locks.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

namespace util {
namespace {

TEST(Locks, MutexMakesIncrementsFromManyThreadsExact) {
  Mutex mu;
  std::uint64_t counter = 0;  // plain: only the lock orders the increments
  std::vector<std::thread> ts;
  for (int t = 0; t < 8; ++t) {
    ts.emplace_back([&] {
      for (int i = 0; i < 20000; ++i) {
        std::lock_guard lk(mu);
        ++counter;
      }
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(counter, 8u * 20000u);
  EXPECT_TRUE(mu.try_lock());
  EXPECT_FALSE(mu.try_lock());
  mu.unlock();
}

// Writers keep a == b under the exclusive lock; readers under the shared lock must never see
// them differ, and a writer must get in while readers come and go.
TEST(Locks, SharedMutexReadersNeverSeeAHalfWrite) {
  SharedMutex mu;
  std::uint64_t a = 0, b = 0;
  std::atomic<bool> stop{false};
  std::atomic<int> torn{0};
  std::atomic<std::uint64_t> reads{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 4; ++t) {
    readers.emplace_back([&] {
      while (!stop.load()) {
        std::shared_lock lk(mu);
        if (a != b) torn.fetch_add(1);
        reads.fetch_add(1, std::memory_order_relaxed);
      }
    });
  }
  std::vector<std::thread> writers;
  for (int t = 0; t < 2; ++t) {
    writers.emplace_back([&] {
      while (reads.load() == 0) std::this_thread::yield();  // readers are in
      for (int i = 0; i < 5000; ++i) {
        std::unique_lock lk(mu);
        ++a;
        ++b;
      }
    });
  }
  for (auto& t : writers) t.join();
  stop = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(torn.load(), 0);
  EXPECT_EQ(a, 10000u);
  EXPECT_EQ(b, 10000u);
  EXPECT_GT(reads.load(), 0u);

  // Shared holders exclude a writer but not each other.
  ASSERT_TRUE(mu.try_lock_shared());
  EXPECT_TRUE(mu.try_lock_shared());
  EXPECT_FALSE(mu.try_lock());
  mu.unlock_shared();
  mu.unlock_shared();
  ASSERT_TRUE(mu.try_lock());
  EXPECT_FALSE(mu.try_lock_shared());
  mu.unlock();
}

// A writer that waits keeps new readers out, so readers that keep coming cannot starve it: once
// the writer has started waiting, a new shared lock is refused until the writer has been in.
TEST(Locks, SharedMutexWaitingWriterKeepsNewReadersOut) {
  SharedMutex mu;
  mu.lock_shared();  // a reader inside
  std::atomic<bool> writerIn{false};
  std::thread writer([&] {
    mu.lock();
    writerIn = true;
    mu.unlock();
  });
  // Until the writer waits, new readers still get in; bounded wait for the writer's mark.
  bool refused = false;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!refused && std::chrono::steady_clock::now() < deadline) {
    if (mu.try_lock_shared()) {
      mu.unlock_shared();
      std::this_thread::yield();
    } else {
      refused = true;
    }
  }
  EXPECT_TRUE(refused) << "a reader got in while a writer was waiting";
  EXPECT_FALSE(writerIn.load());  // the first reader is still inside
  mu.unlock_shared();
  writer.join();
  EXPECT_TRUE(writerIn.load());
  // Free again: readers and writers both get in.
  EXPECT_TRUE(mu.try_lock_shared());
  EXPECT_FALSE(mu.try_lock());
  mu.unlock_shared();
  EXPECT_TRUE(mu.try_lock());
  EXPECT_FALSE(mu.try_lock_shared());
  mu.unlock();
}

// The guarded value is reached through a held lock only; writers through lock() exclude each
// other, so increments from many threads are exact.
TEST(Guarded, LockedAccessIsExclusive) {
  struct Counter {
    std::uint64_t n = 0;
    std::shared_ptr<int> keep;  // not a plain aggregate: the lock may use the tail padding
  };
  Guarded<Counter, SharedMutex> g;
  std::vector<std::thread> ts;
  for (int t = 0; t < 4; ++t) {
    ts.emplace_back([&] {
      for (int i = 0; i < 20000; ++i) g.lock()->n++;
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(g.lockShared()->n, 4u * 20000u);
  {
    auto held = g.lock();
    held->n = 7;
    EXPECT_EQ((*held).n, 7u);
  }
  EXPECT_EQ(g.lockShared()->n, 7u);
}

// The lock of a value with tail padding costs no room of its own.
struct Padded {
  std::shared_ptr<int> p;
  bool flag = false;
};
static_assert(sizeof(Guarded<Padded>) == sizeof(Padded));

}  // namespace
}  // namespace util
