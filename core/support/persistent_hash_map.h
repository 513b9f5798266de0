// PersistentHashMap: an immutable hash map (CHAMP trie) whose versions share structure.
// Tested by tests/cpp/support/persistent_hash_map_test.cpp.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <utility>

#include "core/support/hamt_node.h"

namespace tarvolk {

// Keys are hashed by `Hash` (returning a 64-bit number) mixed with the keys of this process,
// so iteration order differs between runs; `Eq` must agree with `Hash`. Copying a map is O(1);
// every update returns a new map and leaves the old one as it was. Single-threaded: the node
// reference counts are not atomic. Entries sit inline in the trie nodes, so iteration yields
// references to std::pair<K, V> that stay valid while some map holding them lives.
//
// Costs: find is O(log32 n) with no allocation; insert/erase copy one node per level
// (O(log32 n) allocations) unless called on an rvalue whose nodes it owns alone, which edits
// them in place. Keys whose 64-bit hashes are equal share a collision node (linear search).
template <class K, class V, class Hash = std::hash<K>, class Eq = std::equal_to<K>>
class PersistentHashMap {
  struct Traits {
    using Entry = std::pair<K, V>;
    using Key = K;
    static const K& key(const Entry& e) { return e.first; }
    static constexpr bool kReplace = true;
    static void replace(Entry& stored, Entry&& incoming) { stored.second = std::move(incoming.second); }
    static bool traced(const Entry& e) {
      return traced_value(e.first) || traced_value(e.second);
    }
  };
  using Core = hamt::Core<Traits, Hash, Eq>;

 public:
  using key_type = K;
  using mapped_type = V;
  using value_type = std::pair<K, V>;
  using const_iterator = typename Core::Iterator;
  using iterator = const_iterator;

  PersistentHashMap() = default;
  PersistentHashMap(std::initializer_list<value_type> entries) {
    for (const value_type& e : entries) core_.insert(value_type(e));
  }
  template <class It, class End>
  static PersistentHashMap from_range(It b, End e) {
    PersistentHashMap m;
    for (; b != e; ++b) m.core_.insert(value_type(*b));
    return m;
  }

  size_t size() const { return core_.size(); }
  bool empty() const { return core_.size() == 0; }

  // Does not allocate.
  const V* find(const K& k) const {
    const value_type* e = core_.find(k);
    return e ? &e->second : nullptr;
  }
  // The stored entry (its key is the one first inserted), or nullptr. Does not allocate.
  const value_type* find_entry(const K& k) const { return core_.find(k); }
  bool contains(const K& k) const { return core_.find(k) != nullptr; }

  // A map with k bound to v. An equal key already present keeps its stored key object and
  // takes the new value. Allocates.
  PersistentHashMap insert(K k, V v) const& {
    PersistentHashMap m(*this);
    m.core_.insert(value_type(std::move(k), std::move(v)));
    return m;
  }
  // The same, editing in place the nodes this map owns alone (the way to build a map one
  // entry at a time). Allocates.
  PersistentHashMap insert(K k, V v) && {
    core_.insert(value_type(std::move(k), std::move(v)));
    return std::move(*this);
  }

  // A map without k (this map itself, shared, when k is absent). Allocates.
  PersistentHashMap erase(const K& k) const& {
    PersistentHashMap m(*this);  // the copy shares everything until erase edits it
    m.core_.erase(k);
    return m;
  }
  PersistentHashMap erase(const K& k) && {
    core_.erase(k);
    return std::move(*this);
  }

  const_iterator begin() const { return core_.begin(); }
  const_iterator end() const { return core_.end(); }

  // f(const K&, const V&) for every entry. Does not allocate.
  template <class F>
  void for_each(F f) const {
    auto g = [&f](const value_type& e) { f(e.first, e.second); };
    core_.for_each(g);
  }

  // f(const K&, const V&) for at least every entry whose key or value refers to a collected
  // object (traced_value), skipping the parts of the trie that hold none; returns the number
  // of entries visited. What a tracing collector uses. Does not allocate.
  template <class F>
  size_t for_each_traced(F f) const {
    auto g = [&f](const value_type& e) { f(e.first, e.second); };
    return core_.for_each_traced(g);
  }
  // The same for a collector that walks many versions in one collection: subtrees that an
  // earlier walk of the collection visited are skipped; the nodes stamped for that are handed
  // to stamped(void*), and the collector clears each with hamt::clear_stamp before the
  // collection ends (hamt::Core). Allocates nothing itself.
  template <class F, class S>
  TracedWalk for_each_traced_once(F f, S&& stamped) const {
    auto g = [&f](const value_type& e) { f(e.first, e.second); };
    return core_.for_each_traced_once(g, stamped);
  }

  // Same root: certainly equal, without looking.
  bool identical(const PersistentHashMap& o) const { return core_.identical(o.core_); }
  // What identical() compares, as a number: identical maps give the same one.
  uintptr_t identity() const { return core_.identity(); }

  // Same keys, with values equal under `veq`. Shared subtrees are skipped. Does not allocate.
  template <class VEq>
  bool equals(const PersistentHashMap& o, VEq veq) const {
    auto eq = [&veq](const value_type& a, const value_type& b) { return veq(a.second, b.second); };
    return core_.equals(o.core_, eq);
  }
  friend bool operator==(const PersistentHashMap& a, const PersistentHashMap& b)
    requires std::equality_comparable<V>
  {
    return a.equals(b, std::equal_to<>{});
  }

  // Drops this map; the entries of nodes that die here go to f(K&&, V&&) first. Lets a value
  // type dismantle nested collections with a work list instead of recursive destructors.
  template <class F>
  void drain(F f) && {
    auto g = [&f](value_type&& e) { f(std::move(e.first), std::move(e.second)); };
    core_.drain(g);
  }

  // A builder for bulk construction: insert(k, v) edits in place, build() hands the map over.
  class Builder {
   public:
    Builder() = default;
    explicit Builder(PersistentHashMap start) : map_(std::move(start)) {}
    void insert(K k, V v) { map_.core_.insert(value_type(std::move(k), std::move(v))); }
    size_t size() const { return map_.size(); }
    PersistentHashMap build() && { return std::move(map_); }

   private:
    PersistentHashMap map_;
  };

 private:
  Core core_;
};

}  // namespace tarvolk
