// Locks of four bytes for the objects every connection and client holds, where tens of
// thousands of idle clients make each byte count (std::mutex takes 40, std::shared_mutex 56).
// They wait on the word itself (a futex), so an uncontended lock or unlock is one atomic
// operation and a waiter sleeps in the kernel. They work with std::lock_guard,
// std::unique_lock and std::shared_lock.
//
//   Mutex        exclusive.
//   SharedMutex  readers share it, a writer holds it alone. A writer that has to wait marks the
//                word, and no new reader gets in while the mark is there, so readers that keep
//                coming cannot starve a writer: it waits only for the readers already inside.
#pragma once

#include <atomic>
#include <cstdint>

namespace util {

class Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void lock() {
    std::uint32_t c = kFree;
    if (s_.compare_exchange_strong(c, kLocked, std::memory_order_acquire, std::memory_order_relaxed)) return;
    // Contended: mark the lock as having waiters and sleep until it is released.
    if (c != kWaiters) c = s_.exchange(kWaiters, std::memory_order_acquire);
    while (c != kFree) {
      s_.wait(kWaiters, std::memory_order_relaxed);
      c = s_.exchange(kWaiters, std::memory_order_acquire);
    }
  }
  bool try_lock() {
    std::uint32_t c = kFree;
    return s_.compare_exchange_strong(c, kLocked, std::memory_order_acquire, std::memory_order_relaxed);
  }
  void unlock() {
    if (s_.exchange(kFree, std::memory_order_release) == kWaiters) s_.notify_one();
  }

 private:
  static constexpr std::uint32_t kFree = 0, kLocked = 1, kWaiters = 2;
  std::atomic<std::uint32_t> s_{kFree};
};

class SharedMutex {
 public:
  SharedMutex() = default;
  SharedMutex(const SharedMutex&) = delete;
  SharedMutex& operator=(const SharedMutex&) = delete;

  void lock() {
    for (;;) {
      std::uint32_t s = s_.load(std::memory_order_relaxed);
      if ((s & ~kWriterWaiting) == 0) {
        // Free (perhaps marked by this or another waiting writer): take it. Writers still
        // waiting mark it again when they wake.
        if (s_.compare_exchange_weak(s, kWriter, std::memory_order_acquire, std::memory_order_relaxed)) return;
        continue;
      }
      if ((s & kWriterWaiting) == 0) {
        if (!s_.compare_exchange_weak(s, s | kWriterWaiting, std::memory_order_relaxed)) continue;
        s |= kWriterWaiting;
      }
      // Woken by the last reader or the writer leaving; any other change is seen on the next
      // round because wait returns at once when the word differs from s.
      s_.wait(s, std::memory_order_relaxed);
    }
  }
  bool try_lock() {
    std::uint32_t s = s_.load(std::memory_order_relaxed);
    while ((s & ~kWriterWaiting) == 0) {
      if (s_.compare_exchange_weak(s, kWriter, std::memory_order_acquire, std::memory_order_relaxed)) return true;
    }
    return false;
  }
  void unlock() {
    s_.store(0, std::memory_order_release);
    s_.notify_all();
  }

  void lock_shared() {
    for (;;) {
      std::uint32_t s = s_.load(std::memory_order_relaxed);
      if ((s & (kWriter | kWriterWaiting)) == 0) {
        if (s_.compare_exchange_weak(s, s + 1, std::memory_order_acquire, std::memory_order_relaxed)) return;
        continue;
      }
      s_.wait(s, std::memory_order_relaxed);
    }
  }
  bool try_lock_shared() {
    std::uint32_t s = s_.load(std::memory_order_relaxed);
    while ((s & (kWriter | kWriterWaiting)) == 0) {
      if (s_.compare_exchange_weak(s, s + 1, std::memory_order_acquire, std::memory_order_relaxed)) return true;
    }
    return false;
  }
  void unlock_shared() {
    const std::uint32_t before = s_.fetch_sub(1, std::memory_order_release);
    // The last reader out wakes the writers waiting for it.
    if ((before & kReaders) == 1 && (before & kWriterWaiting)) s_.notify_all();
  }

 private:
  static constexpr std::uint32_t kWriter = 1u << 31;             // a writer holds it
  static constexpr std::uint32_t kWriterWaiting = 1u << 30;      // a writer waits: no new readers
  static constexpr std::uint32_t kReaders = kWriterWaiting - 1;  // the number of readers inside
  std::atomic<std::uint32_t> s_{0};
};

}  // namespace util
