// Small building blocks for the objects every connected client holds, where tens of thousands
// of idle clients make each byte count:
//
//   Mutex, SharedMutex  locks of four bytes (std::mutex takes 40, std::shared_mutex 56). They
//                       wait on the word itself (a futex), so an uncontended lock or unlock is
//                       one atomic operation and a waiter sleeps in the kernel. They work with
//                       std::lock_guard, std::unique_lock and std::shared_lock. SharedMutex lets
//                       readers in whenever no writer holds it; sections under it are short.
//   LazyMap<M>          a map that allocates its table with its first entry: an empty one is a
//                       null pointer. It offers the members of M the client code uses; clear()
//                       releases the table again.
//   LazyVector<V>       a vector kept behind a pointer until first used, for working lists that
//                       most clients never touch. It converts to V& (and, moved from, to V&&)
//                       wherever a V is expected.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <utility>

namespace broker {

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
      if (s == 0) {
        if (s_.compare_exchange_weak(s, kWriter, std::memory_order_acquire, std::memory_order_relaxed)) return;
        continue;
      }
      // Woken by the last reader or the writer leaving; any other change is seen on the next
      // round because wait returns at once when the word differs from s.
      s_.wait(s, std::memory_order_relaxed);
    }
  }
  bool try_lock() {
    std::uint32_t s = 0;
    return s_.compare_exchange_strong(s, kWriter, std::memory_order_acquire, std::memory_order_relaxed);
  }
  void unlock() {
    s_.store(0, std::memory_order_release);
    s_.notify_all();
  }

  void lock_shared() {
    for (;;) {
      std::uint32_t s = s_.load(std::memory_order_relaxed);
      if ((s & kWriter) == 0) {
        if (s_.compare_exchange_weak(s, s + 1, std::memory_order_acquire, std::memory_order_relaxed)) return;
        continue;
      }
      s_.wait(s, std::memory_order_relaxed);
    }
  }
  bool try_lock_shared() {
    std::uint32_t s = s_.load(std::memory_order_relaxed);
    while ((s & kWriter) == 0) {
      if (s_.compare_exchange_weak(s, s + 1, std::memory_order_acquire, std::memory_order_relaxed)) return true;
    }
    return false;
  }
  void unlock_shared() {
    if (s_.fetch_sub(1, std::memory_order_release) == 1) s_.notify_all();
  }

 private:
  static constexpr std::uint32_t kWriter = 1u << 31;  // below it: the number of readers
  std::atomic<std::uint32_t> s_{0};
};

template <class M>
class LazyMap {
 public:
  using key_type = typename M::key_type;
  using mapped_type = typename M::mapped_type;
  using value_type = typename M::value_type;
  using size_type = typename M::size_type;
  using iterator = typename M::iterator;
  using const_iterator = typename M::const_iterator;

  LazyMap() = default;
  LazyMap(const LazyMap&) = delete;
  LazyMap& operator=(const LazyMap&) = delete;

  bool empty() const { return !m_ || m_->empty(); }
  size_type size() const { return m_ ? m_->size() : 0; }

  // Without a table, begin, end and find answer with those of one shared empty map, so they
  // compare equal as they would on an empty M.
  iterator begin() { return m_ ? m_->begin() : none().begin(); }
  iterator end() { return m_ ? m_->end() : none().end(); }
  const_iterator begin() const { return m_ ? m_->cbegin() : none().cbegin(); }
  const_iterator end() const { return m_ ? m_->cend() : none().cend(); }
  iterator find(const key_type& k) { return m_ ? m_->find(k) : none().end(); }
  const_iterator find(const key_type& k) const { return m_ ? m_->find(k) : none().cend(); }

  mapped_type& at(const key_type& k) {
    if (!m_) throw std::out_of_range("LazyMap::at");
    return m_->at(k);
  }
  const mapped_type& at(const key_type& k) const {
    if (!m_) throw std::out_of_range("LazyMap::at");
    return m_->at(k);
  }
  mapped_type& operator[](const key_type& k) { return get()[k]; }

  template <class... A>
  std::pair<iterator, bool> emplace(A&&... a) {
    return get().emplace(std::forward<A>(a)...);
  }
  iterator erase(iterator it) { return m_->erase(it); }
  iterator erase(const_iterator it) { return m_->erase(it); }
  size_type erase(const key_type& k) { return m_ ? m_->erase(k) : 0; }
  // Empties the map and releases its table.
  void clear() { m_.reset(); }

  // The map itself, allocated when there is none yet.
  M& get() {
    if (!m_) m_ = std::make_unique<M>();
    return *m_;
  }
  operator M&() { return get(); }

 private:
  static M& none() {
    static M empty;  // never changed
    return empty;
  }
  std::unique_ptr<M> m_;
};

template <class V>
class LazyVector {
 public:
  using value_type = typename V::value_type;
  using size_type = typename V::size_type;

  LazyVector() = default;
  LazyVector(const LazyVector&) = delete;
  LazyVector& operator=(const LazyVector&) = delete;
  LazyVector& operator=(V&& v) {
    get() = std::move(v);
    return *this;
  }

  bool empty() const { return !v_ || v_->empty(); }
  size_type size() const { return v_ ? v_->size() : 0; }
  // Empties the list and keeps its capacity, as V::clear does.
  void clear() {
    if (v_) v_->clear();
  }
  value_type& operator[](size_type i) { return (*v_)[i]; }
  const value_type& operator[](size_type i) const { return (*v_)[i]; }

  V& get() {
    if (!v_) v_ = std::make_unique<V>();
    return *v_;
  }
  operator V&() & { return get(); }
  operator V&&() && { return std::move(get()); }

 private:
  std::unique_ptr<V> v_;
};

}  // namespace broker
