/*
 * Exercises a pool that hashes a client identifier to one of a fixed number of workers and runs
 * the tasks of each worker one at a time, in order of submission. The tests hold a worker with a
 * gate, fill its queue, and then watch what is refused, what waits and in which order it runs.
 * Tasks come in through blocking, non-blocking, caller-run and asynchronous submission, or through
 * coroutines that resume with a result. Most state is captured by reference, so a test has to wait
 * for its tasks before it reads their results.
 */
#include "broker/work_pool.h"

#include "logger/logger.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace broker {
namespace {

using namespace std::chrono_literals;

// A gate a task can wait on, bounded so that a broken test fails instead of hanging.
struct Gate {
  // The promise must stay declared before the future, because members are initialised in order of
  // declaration and f is taken from p. A gate can be opened once; a second set_value would throw.
  std::promise<void> p;
  std::shared_future<void> f = p.get_future().share();
  void open() { p.set_value(); }
  bool wait(std::chrono::milliseconds d = 5000ms) const { return f.wait_for(d) == std::future_status::ready; }
};

// Polls once per millisecond. The last call after the deadline catches a change that happened
// during the final sleep.
template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds d = 5000ms) {
  auto end = std::chrono::steady_clock::now() + d;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(1ms);
  }
  return pred();
}

TEST(WorkerPool, CountOfZeroOrLessIsOne) {
  for (std::int64_t n : {0, -1, -1024}) EXPECT_EQ(WorkerPool::New(n, 1)->maxWorkers(), 1) << n;
  EXPECT_EQ(WorkerPool::New(7, 1)->maxWorkers(), 7);
}

TEST(WorkerPool, WorkerIsXxHash64SeedZeroModuloCount) {
  auto pool = WorkerPool::New(1024, 1);
  // Reference values of XXH64 with seed 0.
  EXPECT_EQ(pool->workerIndex(""), 0xEF46DB3751D8E999ull % 1024);
  EXPECT_EQ(pool->workerIndex("abc"), 0x44BC2CF5AD770999ull % 1024);
  // The same identifier always maps to the same worker.
  EXPECT_EQ(pool->workerIndex("device-17"), WorkerPool::New(1024, 1)->workerIndex("device-17"));
}

TEST(WorkerPool, TasksOfOneClientRunInOrderOneAtATime) {
  auto pool = WorkerPool::New(4, 4);
  constexpr int kTasks = 5000;
  // A plain vector without a lock is enough only because tasks of one client must not overlap,
  // which is the very property under test.
  std::vector<int> seen;
  std::atomic<int> running{0};
  std::atomic<bool> overlap{false};
  Gate done;
  // 5000 tasks are more than the queue of a worker holds, so Submit may block here until the
  // worker has made room.
  for (int i = 0; i < kTasks; ++i) {
    pool->Submit("client-a", [&, i] {
      if (running.fetch_add(1) != 0) overlap = true;
      seen.push_back(i);
      running.fetch_sub(1);
      if (i == kTasks - 1) done.open();
    });
  }
  ASSERT_TRUE(done.wait());
  EXPECT_FALSE(overlap);
  ASSERT_EQ(seen.size(), static_cast<std::size_t>(kTasks));
  for (int i = 0; i < kTasks; ++i) ASSERT_EQ(seen[i], i);
}

TEST(WorkerPool, DifferentWorkersRunInParallel) {
  auto pool = WorkerPool::New(64, 2);
  std::string a = "a", b;
  // Tries "id0", "id1" and so on until one maps to another worker than "a"; two identifiers on the
  // same worker would make the first task wait for one queued behind it.
  for (int i = 0; b.empty(); ++i) {
    std::string id = "id" + std::to_string(i);
    if (pool->workerIndex(id) != pool->workerIndex(a)) b = id;
  }
  Gate bRan;
  std::atomic<bool> aSawB{false};
  pool->Submit(a, [&] { aSawB = bRan.wait(); });  // blocks its worker until b's task has run
  pool->Submit(b, [&] { bRan.open(); });
  EXPECT_TRUE(eventually([&] { return aSawB.load(); }));
}

TEST(WorkerPool, CallerRunsAnIdleWorkersTaskAndQueuesBehindABusyOne) {
  auto pool = WorkerPool::New(4, 2);
  const auto caller = std::this_thread::get_id();
  std::atomic<std::thread::id> ranOn{};
  WorkerPool::Task t = [&] { ranOn = std::this_thread::get_id(); };
  // Off: always the pool.
  ASSERT_TRUE(pool->TryRunOrSubmit("c", t));
  ASSERT_TRUE(eventually([&] { return ranOn.load() != std::thread::id{}; }));
  EXPECT_NE(ranOn.load(), caller);
  pool->SetCallerRuns(true);
  // Cleared so that the thread id left by the first run cannot satisfy the check below.
  ranOn = std::thread::id{};
  t = [&] { ranOn = std::this_thread::get_id(); };
  ASSERT_TRUE(pool->TryRunOrSubmit("c", t));
  EXPECT_EQ(ranOn.load(), caller);  // ran before the call returned

  // While the worker is busy on the pool, tasks from other threads queue behind it: one at a
  // time, in the order each thread submitted them, never on the submitting thread.
  Gate release;
  std::atomic<int> running{0};
  std::atomic<bool> overlap{false}, onCaller{false}, refused{false};
  std::mutex mu;
  std::vector<std::pair<int, int>> seen;
  // Holds the worker of "c" on a pool thread, so that even with caller runs switched on no
  // submitting thread finds it idle.
  pool->Submit("c", [&] { release.wait(); });
  ASSERT_TRUE(eventually([&] { return pool->queued(pool->workerIndex("c")) == 0; }));  // started
  constexpr int kThreads = 3, kEach = 200;
  std::vector<std::thread> ts;
  for (int k = 0; k < kThreads; ++k) {
    ts.emplace_back([&, k] {
      const auto me = std::this_thread::get_id();
      for (int i = 0; i < kEach; ++i) {
        WorkerPool::Task task = [&, k, i, me] {
          if (running.fetch_add(1) != 0) overlap = true;
          if (std::this_thread::get_id() == me) onCaller = true;
          {
            std::lock_guard lk(mu);
            seen.emplace_back(k, i);
          }
          running.fetch_sub(1);
        };
        if (!pool->TryRunOrSubmit("c", task)) refused = true;  // 600 tasks fit in the queue
      }
    });
  }
  for (auto& th : ts) th.join();
  EXPECT_FALSE(refused);
  release.open();
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lk(mu);
    return seen.size() == static_cast<std::size_t>(kThreads * kEach);
  }));
  EXPECT_FALSE(overlap);
  EXPECT_FALSE(onCaller);
  // Tasks of different threads may interleave freely, but each thread's own must come in sequence.
  // The order (0,0), (1,0), (0,1) passes, while (0,1) before (0,0) fails.
  std::vector<int> next(kThreads, 0);
  for (auto [k, i] : seen) EXPECT_EQ(i, next[k]++) << "thread " << k;
}

TEST(WorkerPool, FullQueueRefusesTrySubmitAndLetsWaitersInInOrder) {
  auto pool = WorkerPool::New(1, 2);
  Gate release, firstStarted;
  std::vector<int> order;
  pool->Submit("x", [&] {
    firstStarted.open();
    release.wait();
  });
  // Without this wait the first task could still occupy a place in the queue, and the last of the
  // 1024 submissions would be refused.
  ASSERT_TRUE(firstStarted.wait());
  // The running task is out of the queue: 1024 more fit.
  for (int i = 0; i < static_cast<int>(kWorkerQueueSize); ++i) {
    WorkerPool::Task t = [&order, i] { order.push_back(i); };
    ASSERT_TRUE(pool->TrySubmit("x", t)) << i;
  }
  WorkerPool::Task extra = [&order] { order.push_back(-1); };
  EXPECT_FALSE(pool->TrySubmit("x", extra));
  EXPECT_TRUE(static_cast<bool>(extra)) << "a refused task is left to the caller";

  // A blocking submitter and an asynchronous one wait in line, in that order.
  std::atomic<bool> blockedDone{false};
  std::thread blocker([&] {
    pool->Submit("x", [&order] { order.push_back(2000); });
    blockedDone = true;
  });
  // A blocked submitter counts as queued, hence 1024 + 1. Waiting for that count fixes its place
  // in line before the asynchronous one arrives.
  ASSERT_TRUE(eventually([&] { return pool->queued(0) == kWorkerQueueSize + 1; }));
  boost::asio::io_context io;
  std::atomic<bool> asyncDone{false};
  pool->AsyncSubmit(
      "x", [&order] { order.push_back(3000); }, [&] { asyncDone = true; });
  io.run_for(50ms);
  EXPECT_FALSE(blockedDone);
  EXPECT_FALSE(asyncDone);

  release.open();
  blocker.join();
  EXPECT_TRUE(eventually([&] { return asyncDone.load(); }));
  Gate drained;
  // This task runs behind everything submitted so far, so once it has opened the gate, order is
  // complete and can be read without a lock.
  pool->Submit("x", [&] { drained.open(); });
  ASSERT_TRUE(drained.wait());
  ASSERT_EQ(order.size(), kWorkerQueueSize + 2);
  for (std::size_t i = 0; i < kWorkerQueueSize; ++i) ASSERT_EQ(order[i], static_cast<int>(i));
  EXPECT_EQ(order[kWorkerQueueSize], 2000);
  EXPECT_EQ(order[kWorkerQueueSize + 1], 3000);
}

TEST(WorkerPool, WaitIdleWaitsForQueuedRunningAndWaitingTasks) {
  auto pool = WorkerPool::New(4, 2);
  EXPECT_TRUE(pool->WaitIdle(std::chrono::steady_clock::now()));  // idle from the start

  Gate release, started;
  std::atomic<int> ran{0};
  pool->Submit("a", [&] {
    started.open();
    release.wait();
    ++ran;
  });
  ASSERT_TRUE(started.wait());
  // Half of these go to "a" and queue behind the gated task. With that first task they make the
  // 101 runs expected at the end.
  for (int i = 0; i < 100; ++i) pool->Submit(i % 2 ? "a" : "b", [&] { ++ran; });
  // While one task still runs the pool is not idle, and the wait ends at its deadline.
  EXPECT_FALSE(pool->WaitIdle(std::chrono::steady_clock::now() + 50ms));

  std::thread opener([&] {
    std::this_thread::sleep_for(100ms);
    release.open();
  });
  EXPECT_TRUE(pool->WaitIdle(std::chrono::steady_clock::now() + 5s));
  EXPECT_EQ(ran.load(), 101);  // everything queued ran before the pool counted as idle
  opener.join();
}

std::vector<std::string> captured;
// Log lines may be written from a pool thread while the test runs, so the captured lines are
// guarded.
std::mutex capturedMu;
void sink(std::string_view line) {
  std::lock_guard lk(capturedMu);
  captured.emplace_back(line);
}

TEST(WorkerPool, FaultOfATaskIsLoggedAndTheWorkerGoesOn) {
  logger::SetSinkForTest(sink);
  auto pool = WorkerPool::New(1, 1);
  Gate after;
  pool->Submit("x", [] { throw std::runtime_error("boom"); });
  pool->Submit("x", [&] { after.open(); });
  // An expectation and not an assertion, so that a failure still reaches the line that removes the
  // sink.
  EXPECT_TRUE(after.wait());
  logger::SetSinkForTest(nullptr);
  std::lock_guard lk(capturedMu);
  bool found = false;
  for (const auto& l : captured)
    found |= l.find("恢复错误") != std::string::npos && l.find("boom") != std::string::npos;
  EXPECT_TRUE(found);
}

TEST(WorkerPool, RunAndRunBlockingResumeTheCoroutineWithTheResult) {
  auto pool = WorkerPool::New(8, 2);
  boost::asio::io_context io;
  const auto ioThread = std::this_thread::get_id();
  // faulted starts at -1 so that the final 0 can only come from the pool: a task that throws
  // resumes the coroutine with a zero result instead of passing the exception on.
  int onWorker = 0, blocking = 0, faulted = -1;
  bool resumedOnIo = true;
  boost::asio::co_spawn(
      io,
      [&]() -> boost::asio::awaitable<void> {
        onWorker = co_await pool->Run("c", [&] {
          EXPECT_NE(std::this_thread::get_id(), ioThread);
          return 41;
        });
        resumedOnIo &= std::this_thread::get_id() == ioThread;
        blocking = co_await pool->RunBlocking([] { return 7; });
        resumedOnIo &= std::this_thread::get_id() == ioThread;
        faulted = co_await pool->Run("c", []() -> int { throw std::runtime_error("x"); });
      },
      boost::asio::detached);
  // Drives the coroutine on this thread and returns as soon as it has finished, or after five
  // seconds if a result never comes.
  io.run_for(5s);
  EXPECT_EQ(onWorker, 41);
  EXPECT_EQ(blocking, 7);
  EXPECT_EQ(faulted, 0);
  EXPECT_TRUE(resumedOnIo);
}

}  // namespace
}  // namespace broker
