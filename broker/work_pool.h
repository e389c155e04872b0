// The worker pool: every packet of one client runs on one worker, one at a time, in the order
// the read loop submitted it; different clients run in parallel.
//
// A worker is a serial queue run on a small thread pool of its own, apart from the I/O threads,
// so that a worker may block (SQLite, the outside authentication service) without stalling any
// connection's I/O. When nothing can block (SetCallerRuns), a read loop that finds its worker
// idle runs the task itself, which spares two thread wake-ups per packet at low rates; the
// worker counts as busy meanwhile, so its tasks still run one at a time and in order. The
// worker of a client is xxHash64 (seed 0) of its identifier modulo the worker count, so it
// stays the same across reconnections.
//
// Each worker holds at most kWorkerQueueSize tasks. A submitter that finds the queue full waits
// in line: Submit blocks its thread, AsyncSubmit suspends the caller (the read loop then stops
// reading its connection until the worker catches up) without blocking an I/O thread. The line
// is first come, first served, so the tasks of one submitter keep their order.
#pragma once

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <string_view>
#include <type_traits>
#include <vector>

namespace broker {

inline constexpr std::size_t kWorkerQueueSize = 1024;

class WorkerPool {
 public:
  using Task = std::function<void()>;
  using Executor = boost::asio::thread_pool::executor_type;

  // maxWorkers of 0 or less gives one worker; threads of 0 or less gives two per core.
  static std::unique_ptr<WorkerPool> New(std::int64_t maxWorkers, int threads = 0);

  WorkerPool(std::int64_t maxWorkers, int threads);
  ~WorkerPool();  // runs what is queued, then joins the threads
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  std::int64_t maxWorkers() const { return static_cast<std::int64_t>(workers_.size()); }
  std::size_t workerIndex(std::string_view cid) const;

  // Queues task on cid's worker; blocks while that queue is full. An empty task is ignored.
  // Must not be called from a worker thread (it could wait for itself).
  void Submit(std::string_view cid, Task task);

  // Queues task when there is room and returns true; otherwise leaves task as it is.
  bool TrySubmit(std::string_view cid, Task& task);

  // Like TrySubmit, but with caller-runs on and the worker idle (nothing queued or running),
  // runs task on the calling thread before returning true.
  bool TryRunOrSubmit(std::string_view cid, Task& task);

  // Whether TryRunOrSubmit may run tasks on the caller's thread: only when no task can block.
  void SetCallerRuns(bool on) { callerRuns_ = on; }

  // Completes once task is queued, at once when there is room.
  template <class Token>
  auto AsyncSubmit(std::string_view cid, Task task, Token&& token);

  // Runs fn on cid's worker (after the tasks queued before it) and completes with its result.
  template <class F>
  boost::asio::awaitable<std::invoke_result_t<F&>> Run(std::string_view cid, F fn);

  // Runs fn on a pool thread outside every worker (for blocking calls that need no order) and
  // completes with its result.
  template <class F>
  boost::asio::awaitable<std::invoke_result_t<F&>> RunBlocking(F fn);

  Executor executor() { return pool_.get_executor(); }

  // Tasks queued (not yet started) or waiting in line on the worker of index i.
  std::size_t queued(std::size_t i) const;

  // Waits until no worker has a task queued, waiting in line or running, or until deadline;
  // true when the pool was found idle. For a clean stop, once nothing submits any more.
  bool WaitIdle(std::chrono::steady_clock::time_point deadline) const;

 private:
  struct Worker;
  // Queues task or, when resume is set and the queue is full, puts it in line; resume runs
  // once the task is queued. Returns true when queued at once (resume is then not called).
  // When the queue is full and resume is empty, task is left unchanged and false returned.
  bool enqueue(std::size_t i, Task& task, std::function<void()> resume);
  void post(Worker& w, Task task);
  void schedule(Worker& w);  // a pool thread drains w
  void drain(Worker& w);
  void started(Worker& w);

  bool callerRuns_ = false;
  boost::asio::thread_pool pool_;
  std::vector<std::unique_ptr<Worker>> workers_;
};

namespace detail {
// Logs a fault caught around a task.
void logFault(std::exception_ptr e);

// Moves a completion handler into a copyable holder and returns a callable that completes it
// on its associated executor. The executor counts as having work until then.
template <class Handler, class... Args>
auto completer(Handler handler) {
  auto h = std::make_shared<Handler>(std::move(handler));
  auto ex =
      boost::asio::prefer(boost::asio::get_associated_executor(*h), boost::asio::execution::outstanding_work.tracked);
  return [h, ex](Args... args) {
    boost::asio::post(ex, [h, ... a = std::move(args)]() mutable { std::move (*h)(std::move(a)...); });
  };
}
}  // namespace detail

template <class Token>
auto WorkerPool::AsyncSubmit(std::string_view cid, Task task, Token&& token) {
  return boost::asio::async_initiate<Token, void()>(
      [this, i = workerIndex(cid)](auto handler, Task t) {
        auto done = detail::completer<decltype(handler)>(std::move(handler));
        std::function<void()> resume = done;
        if (enqueue(i, t, resume)) done();
      },
      token, std::move(task));
}

template <class F>
boost::asio::awaitable<std::invoke_result_t<F&>> WorkerPool::Run(std::string_view cid, F fn) {
  using R = std::invoke_result_t<F&>;
  static_assert(std::is_default_constructible_v<R>, "a fault in fn completes with R{}");
  std::size_t i = workerIndex(cid);
  return boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void(R)>(
      [this, i](auto handler, F f) {
        auto done = detail::completer<decltype(handler), R>(std::move(handler));
        // The task always completes the caller, also when fn faults (the guard of the worker
        // logs the fault; the caller gets R{}).
        auto state = std::make_shared<std::pair<F, decltype(done)>>(std::move(f), done);
        Task t = [state] {
          struct Resume {
            std::shared_ptr<std::pair<F, decltype(done)>> s;
            R r{};
            ~Resume() { s->second(std::move(r)); }
          } resume{state};
          resume.r = state->first();
        };
        enqueue(i, t, [] {});
      },
      boost::asio::use_awaitable, std::move(fn));
}

template <class F>
boost::asio::awaitable<std::invoke_result_t<F&>> WorkerPool::RunBlocking(F fn) {
  using R = std::invoke_result_t<F&>;
  static_assert(std::is_default_constructible_v<R>, "a fault in fn completes with R{}");
  return boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void(R)>(
      [this](auto handler, F f) {
        auto done = detail::completer<decltype(handler), R>(std::move(handler));
        boost::asio::post(pool_, [f = std::move(f), done]() mutable {
          R r{};
          try {
            r = f();
          } catch (...) {
            detail::logFault(std::current_exception());  // the caller gets R{}
          }
          done(std::move(r));
        });
      },
      boost::asio::use_awaitable, std::move(fn));
}

}  // namespace broker
