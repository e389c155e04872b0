// The small locks and the lazily allocated map every client holds.
#include "broker/compact.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

namespace broker {
namespace {

TEST(CompactLocks, MutexMakesIncrementsFromManyThreadsExact) {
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
TEST(CompactLocks, SharedMutexReadersNeverSeeAHalfWrite) {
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

TEST(LazyMap, EmptyMapAnswersLikeAnEmptyMapAndAllocatesWithItsFirstEntry) {
  LazyMap<std::unordered_map<std::uint16_t, int>> m;
  EXPECT_TRUE(m.empty());
  EXPECT_EQ(m.size(), 0u);
  EXPECT_TRUE(m.find(7) == m.end());
  EXPECT_TRUE(m.begin() == m.end());
  EXPECT_EQ(m.erase(7), 0u);
  EXPECT_THROW(m.at(7), std::out_of_range);
  const auto& cm = m;
  EXPECT_TRUE(cm.find(7) == cm.end());

  EXPECT_TRUE(m.emplace(7, 70).second);
  EXPECT_FALSE(m.emplace(7, 71).second);
  m[8] = 80;
  EXPECT_EQ(m.size(), 2u);
  EXPECT_EQ(m.at(7), 70);
  auto it = m.find(8);
  ASSERT_TRUE(it != m.end());
  m.erase(it);
  EXPECT_EQ(m.size(), 1u);
  int sum = 0;
  for (const auto& [k, v] : m) sum += k + v;
  EXPECT_EQ(sum, 77);

  // The map itself, for functions that take it by reference.
  std::unordered_map<std::uint16_t, int>& raw = m;
  raw.emplace(9, 90);
  EXPECT_EQ(m.size(), 2u);

  m.clear();
  EXPECT_TRUE(m.empty());
  EXPECT_TRUE(m.find(7) == m.end());
}

TEST(LazyMap, OrderedMapIteratesInOrder) {
  LazyMap<std::map<std::string, int>> m;
  m["b"] = 2;
  m["a"] = 1;
  m["c"] = 3;
  std::string keys;
  for (const auto& [k, v] : m) keys += k;
  EXPECT_EQ(keys, "abc");
  auto it = m.find("b");
  ASSERT_TRUE(it != m.end());
  EXPECT_EQ(m.erase(it)->first, "c");
  EXPECT_EQ(m.erase("zz"), 0u);
  EXPECT_EQ(m.size(), 2u);
}

// The ways the client's working lists are used: filled through V&, moved out and back.
TEST(LazyVector, WorksWhereAVectorIsExpected) {
  LazyVector<std::vector<int>> lv;
  EXPECT_TRUE(lv.empty());
  EXPECT_EQ(lv.size(), 0u);
  lv.clear();
  auto fill = [](std::vector<int>& v) { v.assign({1, 2, 3}); };
  fill(lv);
  EXPECT_EQ(lv.size(), 3u);
  EXPECT_EQ(lv[1], 2);
  std::vector<int> out = std::move(lv);
  EXPECT_EQ(out, (std::vector<int>{1, 2, 3}));
  out.push_back(4);
  lv = std::move(out);
  EXPECT_EQ(lv.size(), 4u);
  lv.clear();
  EXPECT_TRUE(lv.empty());
}

}  // namespace
}  // namespace broker
