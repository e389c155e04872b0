// Data that can be reached only through its lock: a small owner of a value and the lock that
// guards it.
//
//   util::Guarded<State, util::SharedMutex> state;
//   state.lock()->count++;               // exclusive, for one expression
//   { auto s = state.lockShared(); ... }  // shared (SharedMutex only), for a scope
//
// The lock sits in the tail padding of the value where the compiler allows (a value that is not
// a plain aggregate of scalars), so the pair costs no more than the two fields did side by side.
#pragma once

#include "util/locks.h"

#include <mutex>
#include <shared_mutex>
#include <utility>

namespace util {

// A held lock and the value it guards; the lock is released when this goes.
template <class Lock, class V>
class Locked {
 public:
  Locked(typename Lock::mutex_type& m, V& v) : lk_(m), v_(&v) {}
  V* operator->() const { return v_; }
  V& operator*() const { return *v_; }
  // The held lock, for a condition variable to wait on (it is held again when the wait ends).
  Lock& held() { return lk_; }

 private:
  Lock lk_;
  V* v_;
};

template <class T, class M = Mutex>
class Guarded : private T {
 public:
  Guarded() = default;
  template <class U>
  explicit Guarded(U&& v) : T(std::forward<U>(v)) {}
  Guarded(const Guarded&) = delete;
  Guarded& operator=(const Guarded&) = delete;

  Locked<std::unique_lock<M>, T> lock() { return {mu_, static_cast<T&>(*this)}; }
  Locked<std::shared_lock<M>, const T> lockShared() const { return {mu_, static_cast<const T&>(*this)}; }

 private:
  mutable M mu_;
};

}  // namespace util
