// Containers for the objects every connected client holds, where tens of thousands of idle
// clients make each byte count:
//
//   LazyMap<M>     a map that allocates its table with its first entry: an empty one is a null
//                  pointer. It offers the members of M the client code uses; clear() releases
//                  the table again.
//   LazyVector<V>  a vector kept behind a pointer until first used, for working lists that most
//                  clients never touch. It converts to V& (and, moved from, to V&&) wherever a V
//                  is expected.
#pragma once

#include <memory>
#include <stdexcept>
#include <utility>

namespace util {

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
  // Moving hands the table on (a session keeps a client's outbox across connections).
  LazyMap(LazyMap&&) noexcept = default;
  LazyMap& operator=(LazyMap&&) noexcept = default;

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

}  // namespace util
