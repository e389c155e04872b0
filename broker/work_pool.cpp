#include "broker/work_pool.h"

#include "logger/logger.h"

#include <xxhash.h>

#include <algorithm>
#include <condition_variable>
#include <list>
#include <mutex>
#include <thread>

namespace broker {

namespace {
auto& log = logger::Get();

std::string describe(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& x) {
    return x.what();
  } catch (...) {
    return "unknown fault";
  }
}
}  // namespace

void detail::logFault(std::exception_ptr e) { log.Error("恢复错误", {{"recover", describe(e)}}); }

// One worker: a serial queue run by at most one thread at a time (running), on the shared pool
// or, for TryRunOrSubmit, on the submitting thread. queued counts the tasks queued and not yet
// started; it never exceeds kWorkerQueueSize. Submitters that find it full wait in line with
// their task; each task that starts lets the first of them in, so the line is non-empty only
// while the queue is full.
struct WorkerPool::Worker {
  struct Waiting {
    Task task;
    std::function<void()> resume;
  };

  mutable std::mutex mu;
  bool running = false;
  std::size_t queued = 0;
  std::vector<Task> tasks;  // tasks[head..] wait to run
  std::size_t head = 0;
  std::list<Waiting> line;  // a list: an empty deque would hold 512 bytes per worker
};

std::unique_ptr<WorkerPool> WorkerPool::New(std::int64_t maxWorkers, int threads) {
  return std::make_unique<WorkerPool>(maxWorkers, threads);
}

static std::size_t threadCount(int threads) {
  if (threads > 0) return static_cast<std::size_t>(threads);
  return 2 * std::max(1u, std::thread::hardware_concurrency());
}

WorkerPool::WorkerPool(std::int64_t maxWorkers, int threads) : pool_(threadCount(threads)) {
  if (maxWorkers <= 0) maxWorkers = 1;
  workers_.reserve(static_cast<std::size_t>(maxWorkers));
  for (std::int64_t i = 0; i < maxWorkers; ++i) workers_.push_back(std::make_unique<Worker>());
}

WorkerPool::~WorkerPool() { pool_.join(); }

std::size_t WorkerPool::workerIndex(std::string_view cid) const {
  std::uint64_t h = XXH64(cid.data(), cid.size(), 0);
  return static_cast<std::size_t>(h % static_cast<std::uint64_t>(workers_.size()));
}

std::size_t WorkerPool::queued(std::size_t i) const {
  auto& w = *workers_.at(i);
  std::lock_guard lk(w.mu);
  return w.queued + w.line.size();
}

bool WorkerPool::WaitIdle(std::chrono::steady_clock::time_point deadline) const {
  auto busy = [this] {
    for (const auto& w : workers_) {
      std::lock_guard lk(w->mu);
      if (w->running || w->queued > 0 || !w->line.empty()) return true;
    }
    return false;
  };
  while (busy()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

namespace {
// Tasks a pool thread runs for one worker before it lets other workers' turns come first.
constexpr int kDrainBatch = 64;

void runGuarded(WorkerPool::Task& t) {
  try {
    t();
  } catch (...) {
    detail::logFault(std::current_exception());
  }
}
}  // namespace

// Appends task (counted in queued by the caller) and makes sure a pool thread runs the worker.
void WorkerPool::post(Worker& w, Task task) {
  bool start = false;
  {
    std::lock_guard lk(w.mu);
    w.tasks.push_back(std::move(task));
    if (!w.running) start = w.running = true;
  }
  if (start) schedule(w);
}

void WorkerPool::schedule(Worker& w) {
  boost::asio::post(pool_, [this, &w] { drain(w); });
}

// Runs the worker's tasks in order on this pool thread, a batch at a time.
void WorkerPool::drain(Worker& w) {
  for (int n = 0; n < kDrainBatch; ++n) {
    Task t;
    {
      std::lock_guard lk(w.mu);
      if (w.head == w.tasks.size()) {
        w.tasks.clear();
        if (w.tasks.capacity() > 64) std::vector<Task>().swap(w.tasks);
        w.head = 0;
        w.running = false;
        return;
      }
      t = std::move(w.tasks[w.head++]);
    }
    started(w);
    runGuarded(t);
  }
  schedule(w);  // still running: the rest comes later
}

void WorkerPool::started(Worker& w) {
  std::function<void()> resume;
  Task admitted;
  {
    std::lock_guard lk(w.mu);
    if (w.line.empty()) {
      --w.queued;
      return;
    }
    // The first in line takes the place of the task that left the queue.
    Worker::Waiting next = std::move(w.line.front());
    w.line.pop_front();
    admitted = std::move(next.task);
    resume = std::move(next.resume);
  }
  post(w, std::move(admitted));
  resume();
}

bool WorkerPool::TryRunOrSubmit(std::string_view cid, Task& task) {
  if (!task) return true;
  const std::size_t i = workerIndex(cid);
  Worker& w = *workers_[i];
  if (callerRuns_) {
    std::unique_lock lk(w.mu);
    if (!w.running && w.queued == 0) {
      w.running = true;  // idle: this thread runs it, later submitters queue behind it
      lk.unlock();
      Task t = std::move(task);
      runGuarded(t);
      lk.lock();
      if (w.head == w.tasks.size()) {
        w.running = false;
        return true;
      }
      lk.unlock();
      schedule(w);  // queued meanwhile: the pool goes on with them
      return true;
    }
  }
  return enqueue(i, task, {});
}

bool WorkerPool::enqueue(std::size_t i, Task& task, std::function<void()> resume) {
  Worker& w = *workers_[i];
  {
    std::lock_guard lk(w.mu);
    if (w.queued >= kWorkerQueueSize) {
      if (!resume) return false;
      w.line.push_back({std::move(task), std::move(resume)});
      return false;
    }
    ++w.queued;
  }
  post(w, std::move(task));
  return true;
}

bool WorkerPool::TrySubmit(std::string_view cid, Task& task) {
  if (!task) return true;
  return enqueue(workerIndex(cid), task, {});
}

void WorkerPool::Submit(std::string_view cid, Task task) {
  if (!task) return;
  struct Gate {
    std::mutex mu;
    std::condition_variable cv;
    bool open = false;
  };
  auto gate = std::make_shared<Gate>();
  if (enqueue(workerIndex(cid), task, [gate] {
        std::lock_guard lk(gate->mu);
        gate->open = true;
        gate->cv.notify_one();
      }))
    return;
  std::unique_lock lk(gate->mu);
  gate->cv.wait(lk, [&] { return gate->open; });
}

}  // namespace broker
