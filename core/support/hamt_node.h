// The CHAMP trie shared by PersistentHashMap and PersistentHashSet: nodes, lookup, insert,
// erase with compaction, iteration and structural comparison.
// Tested by tests/cpp/support/persistent_hash_map_test.cpp and persistent_hash_set_test.cpp.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <memory>
#include <new>
#include <type_traits>
#include <utility>

#include "core/support/assert.h"
#include "core/support/node_pool.h"
#include "core/support/siphash.h"
#include "core/support/traced_value.h"

namespace tarvolk::hamt {

inline uint32_t popcount32(uint32_t x) {
#if defined(__POPCNT__)
  return static_cast<uint32_t>(__builtin_popcount(x));
#else
  // Without the popcnt instruction the builtin becomes a library call; this stays inline.
  x = x - ((x >> 1) & 0x55555555u);
  x = (x & 0x33333333u) + ((x >> 2) & 0x33333333u);
  x = (x + (x >> 4)) & 0x0f0f0f0fu;
  return (x * 0x01010101u) >> 24;
#endif
}

// Five hash bits per level, lowest bits first. Levels 0..12 are bitmap nodes (level 12 uses
// the last four bits); level 13 holds collision nodes: entries whose 64-bit hashes are equal,
// in insertion order.
inline constexpr unsigned kBits = 5;
inline constexpr unsigned kCollisionLevel = 13;
inline constexpr unsigned kLevels = kCollisionLevel + 1;

inline uint32_t fragment(uint64_t h, unsigned level) {
  return static_cast<uint32_t>(h >> (level * kBits)) & 31u;
}
inline uint32_t bit_of(uint64_t h, unsigned level) { return uint32_t{1} << fragment(h, level); }
inline uint32_t index_of(uint32_t bitmap, uint32_t bit) { return popcount32(bitmap & (bit - 1)); }

// Mixes a key's own hash with the keys of this process. The mix is a bijection of 64-bit
// numbers, so two keys collide after mixing exactly when their own hashes are equal, and the
// trie's shape (hence iteration order) changes from one run to the next.
inline uint64_t mix(uint64_t h) {
  static const SipKeys keys = process_sip_keys();
  uint64_t x = h ^ keys.k0;
  x *= 0x9e3779b97f4a7c15ULL;
  x ^= x >> 29;
  x += keys.k1;
  x *= 0xbf58476d1ce4e5b9ULL;
  x ^= x >> 32;
  return x;
}

// A node: the header, then `nk` child pointers, then `ne` entries. For a bitmap node
// nk = popcount(nodemap) and ne = popcount(datamap); a collision node keeps its entry count in
// `datamap` and has no children. The block comes from node_pool, sized by (ne, nk), so a
// node that gains an entry within its size class grows in place.
//
// `refs` holds the reference count in its low 62 bits and two marks above it. The top bit is
// the traced mark: set on every node whose subtree may hold an entry that the owner's
// collector must visit (see Traits::traced below). A node without the mark has no such entry
// anywhere below it; one with the mark may have lost them (erase and replacement leave it
// set). The bit below it is the stamp of a collector that walks many versions in one
// collection (for_each_traced_once): set on a node whose subtree the running collection has
// visited, so that the other versions sharing it skip it (a node without children and with a
// single reference is left unstamped: its one holder is walked once); cleared again before
// the collection ends (clear_stamp on each node the walks handed over), and never copied to a
// new node.
struct Node {
  uint64_t refs;     // handles and parent nodes pointing here (single-threaded count) + marks
  uint32_t datamap;  // bitmap node: positions holding an entry; collision node: entry count
  uint32_t nodemap;  // bitmap node: positions holding a child; collision node: 0
};
static_assert(sizeof(Node) == 16);

inline constexpr uint64_t kTracedBit = uint64_t{1} << 63;
inline constexpr uint64_t kStampBit = uint64_t{1} << 62;
inline constexpr uint64_t kCountMask = ~(kTracedBit | kStampBit);

inline uint64_t ref_count(const Node* n) { return n->refs & kCountMask; }
inline bool is_traced(const Node* n) { return (n->refs & kTracedBit) != 0; }
inline bool is_stamped(const Node* n) { return (n->refs & kStampBit) != 0; }
// Clears the stamp of a node that a for_each_traced_once handed over. Does not allocate.
inline void clear_stamp(void* node) { static_cast<Node*>(node)->refs &= ~kStampBit; }

// Traits: `Entry` (what a node stores inline), `Key`, `static const Key& key(const Entry&)`,
// `kReplace` (whether inserting an equal key replaces the stored entry's payload),
// `static void replace(Entry& stored, Entry&& incoming)` and `static bool traced(const Entry&)`
// (whether the entry refers to collected objects; for_each_traced visits only subtrees that
// may hold such entries).
template <class Traits, class Hash, class Eq>
class Core {
 public:
  using Entry = typename Traits::Entry;
  using Key = typename Traits::Key;
  static_assert(alignof(Entry) <= 16, "entries must fit the node blocks' alignment");

  Core() = default;
  Core(const Core& o) : root_(o.root_), size_(o.size_) {
    if (root_) ++root_->refs;
  }
  Core(Core&& o) noexcept : root_(o.root_), size_(o.size_) {
    o.root_ = nullptr;
    o.size_ = 0;
  }
  Core& operator=(const Core& o) {
    if (o.root_) ++o.root_->refs;
    reset();
    root_ = o.root_;
    size_ = o.size_;
    return *this;
  }
  Core& operator=(Core&& o) noexcept {
    if (this != &o) {
      reset();
      root_ = o.root_;
      size_ = o.size_;
      o.root_ = nullptr;
      o.size_ = 0;
    }
    return *this;
  }
  ~Core() { reset(); }

  size_t size() const { return size_; }
  bool identical(const Core& o) const { return root_ == o.root_; }
  // What identical() compares, as a number: identical cores give the same one.
  uintptr_t identity() const { return reinterpret_cast<uintptr_t>(root_); }

  static uint64_t hash_of(const Key& k) { return mix(static_cast<uint64_t>(Hash{}(k))); }

  // The stored entry with a key equal to `k`, or nullptr. Does not allocate.
  const Entry* find(const Key& k) const {
    const Node* n = root_;
    if (n == nullptr) return nullptr;
    uint64_t h = hash_of(k);
    for (unsigned level = 0; level < kCollisionLevel; ++level) {
      uint32_t bit = bit_of(h, level);
      if (n->datamap & bit) {
        const Entry& e = entries(n, popcount32(n->nodemap))[index_of(n->datamap, bit)];
        return Eq{}(Traits::key(e), k) ? &e : nullptr;
      }
      if (!(n->nodemap & bit)) return nullptr;
      n = kids(n)[index_of(n->nodemap, bit)];
    }
    const Entry* e = entries(n, 0);
    for (uint32_t i = 0; i < n->datamap; ++i)
      if (Eq{}(Traits::key(e[i]), k)) return &e[i];
    return nullptr;
  }

  // Adds `e`, or (for an equal key) replaces the stored payload when Traits::kReplace; returns
  // false when nothing changed. Nodes this handle owns alone are changed in place; shared ones
  // are copied on the way down. Allocates; may throw std::bad_alloc or what Entry's copy
  // throws, leaving this handle destructible and every other version untouched.
  bool insert(Entry&& e) {
    const Key& k = Traits::key(e);
    uint64_t h = hash_of(k);
    const bool traced = Traits::traced(e);
    if (root_ == nullptr) {
      Node* n = alloc(1, 0);
      if (traced) n->refs |= kTracedBit;
      n->datamap = bit_of(h, 0);
      ::new (entries(n, 0)) Entry(std::move(e));
      root_ = n;
      size_ = 1;
      return true;
    }
    // Find where the key goes without changing anything.
    enum Case { kEqual, kEmptySlot, kSplit, kCollisionAppend } what;
    unsigned depth = 0;
    uint32_t pos = 0;  // index of the equal entry (kEqual), else of the occupying entry
    {
      const Node* n = root_;
      for (;; ++depth) {
        if (depth == kCollisionLevel) {
          const Entry* es = entries(n, 0);
          what = kCollisionAppend;
          for (uint32_t i = 0; i < n->datamap; ++i)
            if (Eq{}(Traits::key(es[i]), k)) {
              what = kEqual;
              pos = i;
              break;
            }
          break;
        }
        uint32_t bit = bit_of(h, depth);
        if (n->datamap & bit) {
          pos = index_of(n->datamap, bit);
          what = Eq{}(Traits::key(entries(n, popcount32(n->nodemap))[pos]), k) ? kEqual : kSplit;
          break;
        }
        if (!(n->nodemap & bit)) {
          what = kEmptySlot;
          break;
        }
        n = kids(n)[index_of(n->nodemap, bit)];
      }
    }
    if (what == kEqual && !Traits::kReplace) return false;

    Node** slot = editable_path(h, depth);
    Node* n = *slot;
    switch (what) {
      case kEqual: {
        Node* m = make_editable(slot, depth);
        uint32_t nk = depth == kCollisionLevel ? 0 : popcount32(m->nodemap);
        Traits::replace(entries(m, nk)[pos], std::move(e));
        if (traced) mark_path(h);
        return false;
      }
      case kEmptySlot: {
        uint32_t bit = bit_of(h, depth);
        *slot = add_entry(n, depth, bit, index_of(n->datamap, bit), std::move(e));
        break;
      }
      case kCollisionAppend:
        *slot = add_entry(n, depth, 0, n->datamap, std::move(e));
        break;
      case kSplit: {
        uint32_t bit = bit_of(h, depth);
        uint32_t nk = popcount32(n->nodemap);
        Entry& old = entries(n, nk)[pos];
        uint64_t old_h = hash_of(Traits::key(old));
        Node* sub;
        if (stealable(n)) {
          sub = merge(std::move(old), old_h, std::move(e), h, depth + 1);
        } else {
          Entry copy(old);
          sub = merge(std::move(copy), old_h, std::move(e), h, depth + 1);
        }
        *slot = entry_to_child(n, depth, bit, pos, sub);
        break;
      }
    }
    if (traced) mark_path(h);
    ++size_;
    return true;
  }

  // Removes the entry with a key equal to `k`; returns false when there is none. A node left
  // with a single entry and no children folds that entry into its parent (repeatedly), so
  // the trie has the shape it would have had if the key had never been inserted. Same
  // ownership and failure rules as insert.
  bool erase(const Key& k) {
    if (root_ == nullptr) return false;
    uint64_t h = hash_of(k);
    Node* path[kLevels];
    unsigned depth = 0;
    uint32_t pos = 0;
    {
      Node* n = root_;
      for (;; ++depth) {
        path[depth] = n;
        if (depth == kCollisionLevel) {
          const Entry* es = entries(n, 0);
          uint32_t i = 0;
          while (i < n->datamap && !Eq{}(Traits::key(es[i]), k)) ++i;
          if (i == n->datamap) return false;
          pos = i;
          break;
        }
        uint32_t bit = bit_of(h, depth);
        if (n->datamap & bit) {
          pos = index_of(n->datamap, bit);
          if (!Eq{}(Traits::key(entries(n, popcount32(n->nodemap))[pos]), k)) return false;
          break;
        }
        if (!(n->nodemap & bit)) return false;
        n = kids(n)[index_of(n->nodemap, bit)];
      }
    }
    Node* f = path[depth];
    uint32_t f_ne = entry_count(f, depth), f_nk = child_count(f, depth);
    if (depth == 0 && f_ne == 1 && f_nk == 0) {  // the last entry
      reset();
      return true;
    }
    if (depth > 0 && f_ne == 2 && f_nk == 0) {
      // `f` would keep one entry: it disappears and the survivor moves up to the nearest
      // ancestor that holds anything besides this path.
      unsigned top = depth - 1;
      while (top > 0 && path[top]->datamap == 0 && popcount32(path[top]->nodemap) == 1) --top;
      Node** slot = editable_path(h, top);
      Node* t = *slot;
      uint32_t bit = bit_of(h, top);
      bool chain_owned = stealable(t);
      for (unsigned l = top + 1; chain_owned && l <= depth; ++l) chain_owned = ref_count(path[l]) == 1;
      Entry& survivor = entries(f, 0)[1 - pos];
      if (chain_owned) {  // the chain dies with this edit: its survivor can move
        *slot = child_to_entry(t, top, bit, std::move(survivor));
      } else {
        Entry copy(survivor);
        *slot = child_to_entry(t, top, bit, std::move(copy));
      }
    } else {
      Node** slot = editable_path(h, depth);
      *slot = remove_entry(*slot, depth, depth == kCollisionLevel ? 0 : bit_of(h, depth), pos);
    }
    --size_;
    return true;
  }

  void reset() {
    if (root_) release(root_, 0);
    root_ = nullptr;
    size_ = 0;
  }

  // f(const Entry&) for every entry. Does not allocate.
  template <class F>
  void for_each(F& f) const {
    if (root_) walk(root_, 0, f);
  }

  // f(const Entry&) for every entry of the nodes whose subtree may hold a traced entry: every
  // traced entry is among them, and subtrees without any are skipped. Returns the number of
  // entries visited. Does not allocate.
  template <class F>
  size_t for_each_traced(F& f) const {
    return root_ && is_traced(root_) ? walk_traced(root_, 0, f) : 0;
  }

  // for_each_traced for a collector that walks many versions in one collection: a node that
  // an earlier walk of the collection stamped is skipped (TracedWalk::skipped), and the nodes
  // this walk stamps (see Node) are handed to stamped(void*) first (which may throw; the node
  // is then not stamped). Allocates nothing itself.
  template <class F, class S>
  TracedWalk for_each_traced_once(F& f, S& stamped) const {
    TracedWalk w;
    if (root_ && is_traced(root_)) walk_once(root_, 0, f, stamped, w);
    return w;
  }

  // Drops this handle; the entries of nodes that die here are passed to f(Entry&&) before
  // their nodes are freed (for element types that take their own contents apart without
  // recursion). Entries of nodes still shared elsewhere stay where they are.
  template <class F>
  void drain(F& f) {
    Node* r = root_;
    root_ = nullptr;
    size_ = 0;
    if (r) drain_node(r, 0, f);
  }

  // Same keys with equal payloads. Relies on the canonical shape: equal key sets give equal
  // bitmaps at every level, so subtrees shared by both sides are skipped.
  template <class EntryEq>
  bool equals(const Core& o, EntryEq& eq) const {
    if (size_ != o.size_) return false;
    if (root_ == o.root_) return true;
    return nodes_equal(root_, o.root_, 0, eq);
  }

  // ---- iteration -------------------------------------------------------------------------
  class Iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = Entry;
    using difference_type = std::ptrdiff_t;
    using pointer = const Entry*;
    using reference = const Entry&;

    Iterator() {}  // user-provided: the end iterator leaves the frame stack uninitialised
    explicit Iterator(const Node* root) {
      if (root == nullptr) return;
      top_ = 0;
      uint32_t nk = popcount32(root->nodemap);
      stack_[0] = Frame{root, 0, nk};
      cur_ = entries(root, nk);
      end_ = cur_ + popcount32(root->datamap);
      if (cur_ == end_) advance_node();
    }
    Iterator(const Iterator& o) : top_(o.top_), cur_(o.cur_), end_(o.end_) {
      for (int i = 0; i <= top_; ++i) stack_[i] = o.stack_[i];
    }
    Iterator& operator=(const Iterator& o) {
      top_ = o.top_;
      cur_ = o.cur_;
      end_ = o.end_;
      for (int i = 0; i <= top_; ++i) stack_[i] = o.stack_[i];
      return *this;
    }

    reference operator*() const { return *cur_; }
    pointer operator->() const { return cur_; }
    Iterator& operator++() {
      if (++cur_ == end_) advance_node();
      return *this;
    }
    Iterator operator++(int) {
      Iterator old = *this;
      ++*this;
      return old;
    }
    friend bool operator==(const Iterator& a, const Iterator& b) { return a.cur_ == b.cur_; }

   private:
    struct Frame {
      const Node* node;
      uint32_t next_kid;
      uint32_t nkids;
    };
    // Depth-first: a node's entries, then its children in bitmap order. The stack is
    // bounded by the trie's fixed depth, so iterating never allocates.
    void advance_node() {
      while (top_ >= 0) {
        Frame& fr = stack_[top_];
        if (fr.next_kid == fr.nkids) {
          --top_;
          continue;
        }
        const Node* kid = kids(fr.node)[fr.next_kid++];
        unsigned level = static_cast<unsigned>(++top_);
        uint32_t nk = child_count(kid, level);
        stack_[top_] = Frame{kid, 0, nk};
        uint32_t ne = entry_count(kid, level);
        if (ne != 0) {
          cur_ = entries(kid, nk);
          end_ = cur_ + ne;
          return;
        }
      }
      cur_ = end_ = nullptr;
    }

    Frame stack_[kLevels];  // only [0, top_] is meaningful
    int top_ = -1;
    const Entry* cur_ = nullptr;  // nullptr at the end
    const Entry* end_ = nullptr;
  };

  Iterator begin() const { return Iterator(root_); }
  Iterator end() const { return Iterator(); }

 private:
  // ---- node layout -----------------------------------------------------------------------
  static constexpr bool kStealOk = std::is_nothrow_move_constructible_v<Entry> &&
                                   std::is_nothrow_move_assignable_v<Entry>;
  // Entries that are plain bytes (trivially copyable values, or a std::pair of them, whose
  // assignment alone is user-written) are copied in runs with memcpy: such a copy cannot fail,
  // and copying equals moving.
  static constexpr bool kPlainEntry = std::is_trivially_copy_constructible_v<Entry> &&
                                      std::is_trivially_move_constructible_v<Entry> &&
                                      std::is_trivially_destructible_v<Entry>;

  static size_t entries_offset(uint32_t nk) {
    size_t off = sizeof(Node) + nk * sizeof(Node*);
    return (off + alignof(Entry) - 1) & ~(alignof(Entry) - 1);
  }
  static size_t bytes_for(uint32_t ne, uint32_t nk) { return entries_offset(nk) + ne * sizeof(Entry); }
  static Node** kids(Node* n) { return reinterpret_cast<Node**>(n + 1); }
  static Node* const* kids(const Node* n) { return reinterpret_cast<Node* const*>(n + 1); }
  static Entry* entries(Node* n, uint32_t nk) {
    return reinterpret_cast<Entry*>(reinterpret_cast<char*>(n) + entries_offset(nk));
  }
  static const Entry* entries(const Node* n, uint32_t nk) {
    return reinterpret_cast<const Entry*>(reinterpret_cast<const char*>(n) + entries_offset(nk));
  }
  static uint32_t entry_count(const Node* n, unsigned level) {
    return level == kCollisionLevel ? n->datamap : popcount32(n->datamap);
  }
  static uint32_t child_count(const Node* n, unsigned level) {
    return level == kCollisionLevel ? 0 : popcount32(n->nodemap);
  }
  static bool same_class(size_t a, size_t b) { return node_pool::class_of(a) == node_pool::class_of(b); }

  // A block for a node of this shape with refs = 1 and empty maps; nothing constructed.
  static Node* alloc(uint32_t ne, uint32_t nk) {
    return ::new (node_pool::allocate(bytes_for(ne, nk))) Node{1, 0, 0};
  }
  static void free_block(Node* n, uint32_t ne, uint32_t nk) {
    node_pool::deallocate(n, bytes_for(ne, nk));
  }

  // Drops one reference; the last one destroys the node.
  static void release(Node* n, unsigned level) {
    if (((--n->refs) & kCountMask) == 0) destroy(n, level);
  }

  // Frees a node whose last reference is gone: its entries, then one reference of each child
  // (recursion bounded by the trie's depth). Most children live on in a newer version, so
  // their counts are dropped in the loop and only a dying child costs a call.
  static void destroy(Node* n, unsigned level) {
    uint32_t ne = entry_count(n, level), nk = child_count(n, level);
    Entry* es = entries(n, nk);
    for (uint32_t i = 0; i < ne; ++i) es[i].~Entry();
    Node** ks = kids(n);
    for (uint32_t i = 0; i < nk; ++i)
      if (((--ks[i]->refs) & kCountMask) == 0) destroy(ks[i], level + 1);
    free_block(n, ne, nk);
  }

  template <class F>
  static void drain_node(Node* n, unsigned level, F& f) {
    if (((--n->refs) & kCountMask) != 0) return;
    uint32_t ne = entry_count(n, level), nk = child_count(n, level);
    Entry* es = entries(n, nk);
    for (uint32_t i = 0; i < ne; ++i) {
      f(std::move(es[i]));
      es[i].~Entry();
    }
    for (uint32_t i = 0; i < nk; ++i) drain_node(kids(n)[i], level + 1, f);
    free_block(n, ne, nk);
  }

  template <class F>
  static void walk(const Node* n, unsigned level, F& f) {
    uint32_t ne = entry_count(n, level), nk = child_count(n, level);
    const Entry* es = entries(n, nk);
    for (uint32_t i = 0; i < ne; ++i) f(es[i]);
    for (uint32_t i = 0; i < nk; ++i) walk(kids(n)[i], level + 1, f);
  }

  template <class F>
  static size_t walk_traced(const Node* n, unsigned level, F& f) {
    uint32_t ne = entry_count(n, level), nk = child_count(n, level);
    const Entry* es = entries(n, nk);
    for (uint32_t i = 0; i < ne; ++i) f(es[i]);
    size_t visited = ne;
    for (uint32_t i = 0; i < nk; ++i) {
      const Node* kid = kids(n)[i];
      if (is_traced(kid)) visited += walk_traced(kid, level + 1, f);
    }
    return visited;
  }

  template <class F, class S>
  static void walk_once(Node* n, unsigned level, F& f, S& stamped, TracedWalk& w) {
    if (is_stamped(n)) {
      w.skipped = true;
      return;
    }
    uint32_t ne = entry_count(n, level), nk = child_count(n, level);
    if (nk != 0 || ref_count(n) != 1) {
      stamped(static_cast<void*>(n));
      n->refs |= kStampBit;
    }
    const Entry* es = entries(n, nk);
    for (uint32_t i = 0; i < ne; ++i) f(es[i]);
    w.visited += ne;
    for (uint32_t i = 0; i < nk; ++i) {
      Node* kid = kids(n)[i];
      if (is_traced(kid)) walk_once(kid, level + 1, f, stamped, w);
    }
  }

  template <class EntryEq>
  static bool nodes_equal(const Node* a, const Node* b, unsigned level, EntryEq& eq) {
    if (a == b) return true;
    if (level == kCollisionLevel) {
      if (a->datamap != b->datamap) return false;
      const Entry* ea = entries(a, 0);
      const Entry* eb = entries(b, 0);
      for (uint32_t i = 0; i < a->datamap; ++i) {
        uint32_t j = 0;
        while (j < b->datamap && !Eq{}(Traits::key(ea[i]), Traits::key(eb[j]))) ++j;
        if (j == b->datamap || !eq(ea[i], eb[j])) return false;
      }
      return true;
    }
    if (a->datamap != b->datamap || a->nodemap != b->nodemap) return false;
    uint32_t ne = popcount32(a->datamap), nk = popcount32(a->nodemap);
    const Entry* ea = entries(a, nk);
    const Entry* eb = entries(b, nk);
    for (uint32_t i = 0; i < ne; ++i)
      if (!Eq{}(Traits::key(ea[i]), Traits::key(eb[i])) || !eq(ea[i], eb[i])) return false;
    for (uint32_t i = 0; i < nk; ++i)
      if (!nodes_equal(kids(a)[i], kids(b)[i], level + 1, eq)) return false;
    return true;
  }

  // ---- editing -----------------------------------------------------------------------------
  // A node may be changed in place when the slot that points to it holds its only reference.
  static bool stealable(const Node* n) { return kStealOk && ref_count(n) == 1; }

  // Sets the traced mark on every node from the root down to the one holding the entry of
  // hash `h`. Called after an edit along that path, so each of these nodes is owned alone.
  void mark_path(uint64_t h) {
    Node* n = root_;
    for (unsigned level = 0;; ++level) {
      n->refs |= kTracedBit;
      if (level == kCollisionLevel) return;
      uint32_t bit = bit_of(h, level);
      if (!(n->nodemap & bit)) return;
      n = kids(n)[index_of(n->nodemap, bit)];
    }
  }

  // Makes *slot a node that may be changed in place, copying a shared one (the copy takes
  // over the slot's reference). Returns the node now in *slot.
  static Node* make_editable(Node** slot, unsigned level) {
    Node* n = *slot;
    if (stealable(n)) return n;
    uint32_t ne = entry_count(n, level), nk = child_count(n, level);
    Node* c = alloc(ne, nk);
    c->refs |= n->refs & kTracedBit;
    c->datamap = n->datamap;
    c->nodemap = n->nodemap;
    copy_entries(c, entries(n, nk), ne, nk, ne);
    for (uint32_t i = 0; i < nk; ++i) ++(kids(c)[i] = kids(n)[i])->refs;
    *slot = c;
    release(n, level);
    return c;
  }

  // Copies src[0, count) into a fresh node's entry area; on failure destroys what was made and
  // frees the block (sized for `ne_total` entries).
  static void copy_entries(Node* dst, const Entry* src, uint32_t count, uint32_t nk, uint32_t ne_total) {
    if constexpr (kPlainEntry) {
      (void)ne_total;
      std::memcpy(static_cast<void*>(entries(dst, nk)), src, count * sizeof(Entry));
      return;
    }
    try {
      std::uninitialized_copy_n(src, count, entries(dst, nk));
    } catch (...) {
      free_block(dst, ne_total, nk);
      throw;
    }
  }

  // Walks from the root to depth `depth` along hash `h`, making every node above that depth
  // editable; returns the slot that points to the node at `depth`.
  Node** editable_path(uint64_t h, unsigned depth) {
    Node** slot = &root_;
    for (unsigned level = 0; level < depth; ++level) {
      Node* n = make_editable(slot, level);
      slot = &kids(n)[index_of(n->nodemap, bit_of(h, level))];
    }
    return slot;
  }

  // Builds the replacement of `src` (at `level`): same entries and children except that entry
  // `rm_e` (old numbering) is removed and `add_e` is inserted at `at_e` (new numbering), and
  // likewise child `rm_k` removed and `add_k` inserted at `at_k`; kNone skips a step. When the
  // source may be stolen, its entries are moved and its block freed; otherwise they are copied
  // and the source loses the reference its slot held. `add_k`'s reference passes to the result,
  // or is dropped when the result cannot be made (its block or an entry copy fails); the
  // removed child loses the reference the source held (once the source is gone).
  static constexpr uint32_t kNone = UINT32_MAX;
  static Node* rebuild(Node* src, unsigned level, uint32_t datamap, uint32_t nodemap, uint32_t rm_e,
                       Entry* add_e, uint32_t at_e, uint32_t rm_k, Node* add_k, uint32_t at_k) {
    uint32_t old_ne = entry_count(src, level), old_nk = child_count(src, level);
    uint32_t ne = old_ne - (rm_e != kNone) + (add_e != nullptr);
    uint32_t nk = old_nk - (rm_k != kNone) + (add_k != nullptr);
    bool steal = stealable(src);
    Node* dst;
    try {
      dst = alloc(ne, nk);
    } catch (...) {
      if (add_k) release(add_k, level + 1);
      throw;
    }
    Entry* se = entries(src, old_nk);
    Entry* de = entries(dst, nk);
    uint32_t made = 0;
    if (kPlainEntry && (add_e == nullptr || rm_e == kNone)) {
      // One entry added or one removed (or neither): the rest moves in two runs.
      const uint32_t cut = add_e != nullptr ? at_e : rm_e != kNone ? rm_e : old_ne;
      const uint32_t skip = rm_e != kNone ? 1 : 0;
      std::memcpy(static_cast<void*>(de), se, cut * sizeof(Entry));
      if (add_e != nullptr) ::new (de + cut) Entry(std::move(*add_e));
      std::memcpy(static_cast<void*>(de + cut + (add_e != nullptr)), se + cut + skip,
                  (old_ne - cut - skip) * sizeof(Entry));
      made = ne;
    }
    try {
      for (uint32_t o = 0; made < ne; ++made) {
        if (made == at_e) {
          ::new (de + made) Entry(std::move(*add_e));
          continue;
        }
        if (o == rm_e) ++o;
        if (steal)
          ::new (de + made) Entry(std::move(se[o]));
        else
          ::new (de + made) Entry(se[o]);
        ++o;
      }
    } catch (...) {
      for (uint32_t i = 0; i < made; ++i) de[i].~Entry();
      free_block(dst, ne, nk);
      if (add_k) release(add_k, level + 1);
      throw;
    }
    dst->refs |= src->refs & kTracedBit;
    if (add_k != nullptr) dst->refs |= add_k->refs & kTracedBit;
    dst->datamap = datamap;
    dst->nodemap = nodemap;
    Node** sk = kids(src);
    Node** dk = kids(dst);
    for (uint32_t i = 0, o = 0; i < nk; ++i) {
      if (i == at_k) {
        dk[i] = add_k;
        continue;
      }
      if (o == rm_k) ++o;
      dk[i] = sk[o++];
      if (!steal) ++dk[i]->refs;
    }
    if (steal) {
      Node* dropped = rm_k != kNone ? sk[rm_k] : nullptr;
      for (uint32_t i = 0; i < old_ne; ++i) se[i].~Entry();
      free_block(src, old_ne, old_nk);
      if (dropped) release(dropped, level + 1);
    } else {
      release(src, level);  // a removed child stays referenced by src while src lives
    }
    return dst;
  }

  // `n` plus entry `e` at index `at` (bit `bit`; 0 for a collision node). Grows in place when
  // `n` is exclusively owned and its block has room.
  static Node* add_entry(Node* n, unsigned level, uint32_t bit, uint32_t at, Entry&& e) {
    uint32_t ne = entry_count(n, level), nk = child_count(n, level);
    uint32_t datamap = level == kCollisionLevel ? ne + 1 : (n->datamap | bit);
    if (stealable(n) && same_class(bytes_for(ne, nk), bytes_for(ne + 1, nk))) {
      Entry* es = entries(n, nk);
      if (at == ne) {
        ::new (es + ne) Entry(std::move(e));
      } else {
        ::new (es + ne) Entry(std::move(es[ne - 1]));
        for (uint32_t i = ne - 1; i > at; --i) es[i] = std::move(es[i - 1]);
        es[at] = std::move(e);
      }
      n->datamap = datamap;
      return n;
    }
    return rebuild(n, level, datamap, n->nodemap, kNone, &e, at, kNone, nullptr, kNone);
  }

  // `n` without entry `pos` (bit `bit`; 0 for a collision node).
  static Node* remove_entry(Node* n, unsigned level, uint32_t bit, uint32_t pos) {
    uint32_t ne = entry_count(n, level), nk = child_count(n, level);
    uint32_t datamap = level == kCollisionLevel ? ne - 1 : (n->datamap & ~bit);
    if (stealable(n) && same_class(bytes_for(ne, nk), bytes_for(ne - 1, nk))) {
      Entry* es = entries(n, nk);
      for (uint32_t i = pos; i + 1 < ne; ++i) es[i] = std::move(es[i + 1]);
      es[ne - 1].~Entry();
      n->datamap = datamap;
      return n;
    }
    return rebuild(n, level, datamap, n->nodemap, pos, nullptr, kNone, kNone, nullptr, kNone);
  }

  // `n` with entry `pos` at `bit` replaced by the child `sub`.
  static Node* entry_to_child(Node* n, unsigned level, uint32_t bit, uint32_t pos, Node* sub) {
    uint32_t nodemap = n->nodemap | bit;
    return rebuild(n, level, n->datamap & ~bit, nodemap, pos, nullptr, kNone, kNone, sub,
                   index_of(nodemap, bit));
  }

  // `n` with the child at `bit` replaced by entry `e`.
  static Node* child_to_entry(Node* n, unsigned level, uint32_t bit, Entry&& e) {
    uint32_t datamap = n->datamap | bit;
    return rebuild(n, level, datamap, n->nodemap & ~bit, kNone, &e, index_of(datamap, bit),
                   index_of(n->nodemap, bit), nullptr, kNone);
  }

  // A fresh subtree at `level` holding the two entries: a node with both, under as many
  // one-child nodes as their hashes share fragments, or a collision node when the hashes are
  // equal.
  static Node* merge(Entry&& a, uint64_t ha, Entry&& b, uint64_t hb, unsigned level) {
    unsigned bottom = level;
    while (bottom < kCollisionLevel && fragment(ha, bottom) == fragment(hb, bottom)) ++bottom;
    const uint64_t mark = Traits::traced(a) || Traits::traced(b) ? kTracedBit : 0;
    Node* n = alloc(2, 0);
    n->refs |= mark;
    Entry* es = entries(n, 0);
    bool a_first = bottom == kCollisionLevel || fragment(ha, bottom) < fragment(hb, bottom);
    try {
      ::new (es + 0) Entry(std::move(a_first ? a : b));
      try {
        ::new (es + 1) Entry(std::move(a_first ? b : a));
      } catch (...) {
        es[0].~Entry();
        throw;
      }
    } catch (...) {
      free_block(n, 2, 0);
      throw;
    }
    n->datamap = bottom == kCollisionLevel ? 2 : (bit_of(ha, bottom) | bit_of(hb, bottom));
    for (unsigned l = bottom; l > level; --l) {
      Node* p;
      try {
        p = alloc(0, 1);
      } catch (...) {
        release(n, l);
        throw;
      }
      p->refs |= mark;
      p->nodemap = bit_of(ha, l - 1);
      kids(p)[0] = n;
      n = p;
    }
    return n;
  }

  Node* root_ = nullptr;
  size_t size_ = 0;
};

}  // namespace tarvolk::hamt
