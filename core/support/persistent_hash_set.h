// PersistentHashSet: an immutable hash set (CHAMP trie) whose versions share structure.
// Tested by tests/cpp/support/persistent_hash_set_test.cpp.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <utility>

#include "core/support/hamt_node.h"

namespace tarvolk {

// The set counterpart of PersistentHashMap (same trie, same hashing and costs): members are
// hashed by `Hash` mixed with the keys of this process, so iteration order differs between
// runs; `Eq` must agree with `Hash`. Single-threaded.
template <class T, class Hash = std::hash<T>, class Eq = std::equal_to<T>>
class PersistentHashSet {
  struct Traits {
    using Entry = T;
    using Key = T;
    static const T& key(const T& e) { return e; }
    static constexpr bool kReplace = false;
    static void replace(T&, T&&) {}
    static bool traced(const T& e) { return traced_value(e); }
  };
  using Core = hamt::Core<Traits, Hash, Eq>;

 public:
  using key_type = T;
  using value_type = T;
  using const_iterator = typename Core::Iterator;
  using iterator = const_iterator;

  PersistentHashSet() = default;
  PersistentHashSet(std::initializer_list<T> members) {
    for (const T& m : members) core_.insert(T(m));
  }
  template <class It, class End>
  static PersistentHashSet from_range(It b, End e) {
    PersistentHashSet s;
    for (; b != e; ++b) s.core_.insert(T(*b));
    return s;
  }

  size_t size() const { return core_.size(); }
  bool empty() const { return core_.size() == 0; }
  bool contains(const T& x) const { return core_.find(x) != nullptr; }
  // The stored member equal to x (the one inserted first), or nullptr. Does not allocate.
  const T* find(const T& x) const { return core_.find(x); }

  // A set with x (this set itself, shared, when an equal member is present). Allocates.
  PersistentHashSet insert(T x) const& {
    PersistentHashSet s(*this);  // no node is copied when x is already a member
    s.core_.insert(std::move(x));
    return s;
  }
  // The same, editing in place the nodes this set owns alone. Allocates.
  PersistentHashSet insert(T x) && {
    core_.insert(std::move(x));
    return std::move(*this);
  }

  // A set without x (this set itself, shared, when x is absent). Allocates.
  PersistentHashSet erase(const T& x) const& {
    PersistentHashSet s(*this);
    s.core_.erase(x);
    return s;
  }
  PersistentHashSet erase(const T& x) && {
    core_.erase(x);
    return std::move(*this);
  }

  const_iterator begin() const { return core_.begin(); }
  const_iterator end() const { return core_.end(); }

  // f(const T&) for every member. Does not allocate.
  template <class F>
  void for_each(F f) const {
    core_.for_each(f);
  }

  // f(const T&) for at least every member that refers to a collected object (traced_value),
  // skipping the parts of the trie that hold none; returns the number of members visited.
  // What a tracing collector uses. Does not allocate.
  template <class F>
  size_t for_each_traced(F f) const {
    return core_.for_each_traced(f);
  }
  // The same for a collector that walks many versions in one collection (see
  // PersistentHashMap::for_each_traced_once). Allocates nothing itself.
  template <class F, class S>
  TracedWalk for_each_traced_once(F f, S&& stamped) const {
    return core_.for_each_traced_once(f, stamped);
  }

  bool identical(const PersistentHashSet& o) const { return core_.identical(o.core_); }
  // What identical() compares, as a number: identical sets give the same one.
  uintptr_t identity() const { return core_.identity(); }

  // Same members (shared subtrees skipped). Does not allocate.
  friend bool operator==(const PersistentHashSet& a, const PersistentHashSet& b) {
    auto eq = [](const T&, const T&) { return true; };
    return a.core_.equals(b.core_, eq);
  }

  // Drops this set; the members of nodes that die here go to f(T&&) first.
  template <class F>
  void drain(F f) && {
    core_.drain(f);
  }

  class Builder {
   public:
    Builder() = default;
    explicit Builder(PersistentHashSet start) : set_(std::move(start)) {}
    void insert(T x) { set_.core_.insert(std::move(x)); }
    size_t size() const { return set_.size(); }
    PersistentHashSet build() && { return std::move(set_); }

   private:
    PersistentHashSet set_;
  };

 private:
  Core core_;
};

}  // namespace tarvolk
