// PersistentVector: an immutable vector (32-way trie with a tail) whose versions share structure.
// Tested by tests/cpp/support/persistent_vector_test.cpp.
#pragma once

#include <algorithm>
#include <bit>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <new>
#include <type_traits>
#include <utility>

#include "core/support/assert.h"
#include "core/support/node_pool.h"
#include "core/support/traced_value.h"

namespace tarvolk {

// Elements live in leaves of 32; the trie holds every full leaf except the last one, which is
// the tail (1..32 elements, kept outside the trie so push_back and pop_back touch it alone).
// Copying a vector is O(1); every update returns a new vector and leaves the old one as it
// was. Single-threaded: the node reference counts are not atomic.
//
// Costs: operator[] is O(log32 n) with no allocation; push_back/pop_back copy the tail and, once
// per 32 elements, one node per trie level; set copies one node per level. Called on an
// rvalue, push_back edits in place the nodes the vector owns alone (amortised O(1), the way
// Builder fills a vector).
//
// drop_front is O(1): the vector keeps a start offset into its trie and tail, and every
// operation counts from it, so walking a vector front to back with drop_front(1) shares all
// of its nodes. Memory: the dropped elements stay in their nodes (alive, and handed to drain)
// until none of the live ones remain under the root's first child; then the wholly dead
// children leave the root (a root copy of at most 32 pointers, no element copied) and the
// indices are rebased. So a vector holds fewer dropped elements than one child of its root
// spans (fewer than 32 without a trie), and pushing at the back while dropping at the front
// keeps memory proportional to the largest live length, never to everything pushed. Nothing
// is ever rebuilt element by element. A collector tracing through iteration sees only the
// live elements; the dropped ones are never read again, so references in them may go stale.
//
// Tracing: every node records whether its subtree may hold an element that refers to a
// collected object (traced_value), set when such an element is written below it and copied
// with the node; an element replaced or popped leaves the mark (it is a "may"). for_each_traced
// visits only the marked leaves, so a vector of immediates costs a collector nothing however
// big it grows, and one with a few references costs the paths down to them.
//
// A collector that keeps many versions walks them with for_each_traced_once: it stamps every
// node whose whole subtree it visited, and a later walk in the same collection skips a
// stamped node, so a node shared by any number of versions costs one visit per collection. A
// node that the vector's dropped front cuts is walked but never stamped: another version may
// hold elements in it that this one does not visit. A leaf with a single reference is not
// stamped either when its one holder is walked once (stamped, or the version's own tail).
// Each node is handed to the collector as it is stamped, and the collector clears every stamp
// (clear_stamp) before the collection ends; outside a collection no node is stamped, and
// copies of nodes never take a stamp.
template <class T>
class PersistentVector {
  // A trie node: the header, then `cap` slots (elements in a leaf, child pointers in an inner
  // node), of which the first `count` are constructed. Trie leaves are always full.
  struct Node {
    uint64_t refs;   // handles and parent nodes pointing here (single-threaded count)
    uint32_t count;  // constructed slots
    uint16_t cap;    // slots the block holds, at most 32
    bool traced;     // the subtree may hold a traced element (see the tracing note above)
    bool stamped;    // visited whole by the collection running now (for_each_traced_once)
  };
  static_assert(sizeof(Node) == 16 && alignof(T) <= 16, "elements must fit the node blocks' alignment");
  static constexpr unsigned kBits = 5;
  static constexpr uint32_t kWidth = 32;
  static constexpr size_t kMask = kWidth - 1;
  static constexpr bool kMoveOk = std::is_nothrow_move_constructible_v<T>;

 public:
  using value_type = T;
  using size_type = size_t;

  PersistentVector() = default;
  PersistentVector(std::initializer_list<T> init) {
    for (const T& x : init) push_back_impl(T(x), true);
  }
  // The end may be of another type than the start (a sentinel, or a const pointer).
  template <class It, class End>
  static PersistentVector from_range(It b, End e) {
    PersistentVector v;
    if constexpr (std::sized_sentinel_for<End, It>) {
      // Up to one leaf's worth, counted in advance (a list the reader closes): the tail is
      // made once at its size instead of growing element by element.
      const auto n = e - b;
      if (n > 0 && n <= static_cast<decltype(n)>(kWidth)) {
        Node* t = alloc_leaf(static_cast<uint32_t>(n));
        T* es = leaf_elems(t);
        uint32_t i = 0;
        try {
          for (; b != e; ++b, ++i) {
            ::new (es + i) T(*b);
            note(t, es[i]);
          }
        } catch (...) {
          t->count = i;
          release(t, 0);
          throw;
        }
        t->count = i;
        v.tail_ = t;
        v.size_ = i;
        return v;
      }
    }
    for (; b != e; ++b) v.push_back_impl(T(*b), true);
    return v;
  }

  PersistentVector(const PersistentVector& o)
      : size_(o.size_), off_(o.off_), root_(o.root_), tail_(o.tail_) {
    if (root_) ++root_->refs;
    if (tail_) ++tail_->refs;
  }
  PersistentVector(PersistentVector&& o) noexcept
      : size_(o.size_), off_(o.off_), root_(o.root_), tail_(o.tail_) {
    o.size_ = o.off_ = 0;
    o.root_ = o.tail_ = nullptr;
  }
  PersistentVector& operator=(const PersistentVector& o) {
    PersistentVector copy(o);
    swap(copy);
    return *this;
  }
  PersistentVector& operator=(PersistentVector&& o) noexcept {
    PersistentVector moved(std::move(o));
    swap(moved);
    return *this;
  }
  // Forced inline: vector handles are short-lived temporaries on every update, and an
  // out-of-line destructor costs the update paths 3-10% more instructions.
  [[gnu::always_inline]] ~PersistentVector() {
    if (root_) release(root_, shift_for(tailoff()));
    if (tail_) release(tail_, 0);
  }

  void swap(PersistentVector& o) noexcept {
    std::swap(size_, o.size_);
    std::swap(off_, o.off_);
    std::swap(root_, o.root_);
    std::swap(tail_, o.tail_);
  }

  size_t size() const { return size_ - off_; }
  bool empty() const { return size_ == off_; }

  // Unchecked (asserted). Does not allocate.
  const T& operator[](size_t i) const {
    TVK_ASSERT(i < size());
    size_t p = off_ + i;
    return leaf_for(p)[p & kMask];
  }
  // nullptr when out of range. Does not allocate.
  const T* get(size_t i) const {
    if (i >= size_ - off_) return nullptr;
    size_t p = off_ + i;
    return &leaf_for(p)[p & kMask];
  }
  const T& back() const {
    TVK_ASSERT(!empty());
    return leaf_elems(tail_)[tail_->count - 1];
  }

  // Allocates (a new tail, and once per 32 elements a trie path).
  PersistentVector push_back(T v) const& {
    PersistentVector r(*this);
    r.push_back_impl(std::move(v), false);
    return r;
  }
  PersistentVector push_back(T v) && {
    push_back_impl(std::move(v), true);
    return std::move(*this);
  }

  // The vector with element i replaced (i < size(), asserted). Allocates.
  PersistentVector set(size_t i, T v) const& {
    PersistentVector r(*this);
    r.set_impl(i, std::move(v));
    return r;
  }
  PersistentVector set(size_t i, T v) && {
    set_impl(i, std::move(v));
    return std::move(*this);
  }

  // The vector without its last element (size() > 0, asserted). Allocates.
  PersistentVector pop_back() const& {
    PersistentVector r(*this);
    r.pop_back_impl();
    return r;
  }
  PersistentVector pop_back() && {
    pop_back_impl();
    return std::move(*this);
  }

  // The vector without its first n elements (n <= size(), asserted), sharing every node: O(1).
  // Allocates at most one inner node per trie level, and only when the dropped prefix comes to
  // cover the root's first child (see the memory note above); dropping everything gives the
  // empty vector and releases the nodes.
  PersistentVector drop_front(size_t n) const& {
    PersistentVector r(*this);
    r.drop_front_impl(n);
    return r;
  }
  PersistentVector drop_front(size_t n) && {
    drop_front_impl(n);
    return std::move(*this);
  }

  // The vector's first n elements (n <= size(), asserted), sharing this vector's nodes: the
  // trie is cut along its right edge (a copy of each node on that path) and the leaf holding
  // element n - 1 becomes the tail (a copy of its first elements unless it is kept whole).
  // O(log n), and fewer than 32 elements copied, however many are removed; the removed ones
  // are no longer held. Allocates.
  PersistentVector take_front(size_t n) const& {
    PersistentVector r(*this);
    r.take_front_impl(n);
    return r;
  }
  PersistentVector take_front(size_t n) && {
    take_front_impl(n);
    return std::move(*this);
  }

  // Elements [from, to) (from <= to <= size(), asserted). A suffix shares this vector's nodes
  // (drop_front, O(1)), so does a prefix (take_front, O(log n)); any other range is a copy.
  // Allocates.
  PersistentVector slice(size_t from, size_t to) const {
    TVK_ASSERT(from <= to && to <= size());
    if (to == size()) return drop_front(from);
    if (from == 0) return take_front(to);
    PersistentVector r;
    for (size_t i = off_ + from, end = off_ + to; i < end;) {
      const T* leaf = leaf_for(i);
      size_t stop = std::min(end, (i | kMask) + 1);
      for (; i < stop; ++i) r.push_back_impl(T(leaf[i & kMask]), true);
    }
    return r;
  }

  // Same nodes and range: certainly equal, without looking.
  bool identical(const PersistentVector& o) const {
    return root_ == o.root_ && tail_ == o.tail_ && size_ == o.size_ && off_ == o.off_;
  }
  // What identical() compares, folded into one number: identical vectors give the same one.
  uint64_t identity() const {
    const auto word = [](const void* p) {
      return static_cast<uint64_t>(reinterpret_cast<uintptr_t>(p));
    };
    return (word(root_) * 0x9e3779b97f4a7c15ull) ^ (word(tail_) * 0xc2b2ae3d27d4eb4full) ^
           (static_cast<uint64_t>(size_) << 32) ^ static_cast<uint64_t>(off_);
  }

  friend bool operator==(const PersistentVector& a, const PersistentVector& b)
    requires std::equality_comparable<T>
  {
    if (a.size() != b.size()) return false;
    if (a.off_ != b.off_) {  // the leaves do not line up: element by element
      const_iterator ib = b.begin();
      for (const T& x : a) {
        if (!(x == *ib)) return false;
        ++ib;
      }
      return true;
    }
    // Same start and length, so the same trie shape: leaf by leaf, skipping shared leaves.
    for (size_t base = a.off_ & ~kMask; base < a.size_; base += kWidth) {
      const T* la = a.leaf_for(base);
      const T* lb = b.leaf_for(base);
      if (la == lb) continue;  // a shared leaf
      size_t i = base < a.off_ ? a.off_ - base : 0;
      size_t n = std::min<size_t>(kWidth, a.size_ - base);
      for (; i < n; ++i)
        if (!(la[i] == lb[i])) return false;
    }
    return true;
  }

  // f(const T&) for every element in order. Does not allocate.
  template <class F>
  void for_each(F f) const {
    if (off_ != 0) {  // leaf by leaf from the start: one trie descent per 32 elements
      for (size_t i = off_; i < size_;) {
        const T* leaf = leaf_for(i);
        size_t stop = std::min(size_, (i | kMask) + 1);
        for (; i < stop; ++i) f(leaf[i & kMask]);
      }
      return;
    }
    if (root_) walk(root_, shift_for(tailoff()), f);
    if (tail_) {
      const T* es = leaf_elems(tail_);
      for (uint32_t i = 0; i < tail_->count; ++i) f(es[i]);
    }
  }

  // f(const T&) for the live elements of every leaf whose mark says it may hold a traced
  // element: every traced element is among them, and unmarked subtrees are skipped whole.
  // Returns the number of elements visited. Does not allocate.
  template <class F>
  size_t for_each_traced(F f) const {
    size_t visited = 0;
    if (root_ && root_->traced) visited = walk_traced(root_, shift_for(tailoff()), 0, f);
    if (tail_ && tail_->traced) {
      const size_t base = tailoff();
      visited += visit_leaf(tail_, off_ > base ? static_cast<uint32_t>(off_ - base) : 0, f);
    }
    return visited;
  }

  // for_each_traced for a collector that walks many versions in one collection (see the note
  // above the class): nodes stamped by an earlier walk are skipped, and the nodes this walk
  // stamps are handed to stamped(void*) first (which may throw; the node is then not stamped).
  // Allocates nothing itself.
  template <class F, class S>
  TracedWalk for_each_traced_once(F f, S&& stamped) const {
    TracedWalk w;
    if (root_ && root_->traced) walk_once(root_, shift_for(tailoff()), 0, true, f, stamped, w);
    if (tail_ && tail_->traced) {
      if (tail_->stamped) {
        w.skipped = true;
      } else {
        const size_t base = tailoff();
        const uint32_t from = off_ > base ? static_cast<uint32_t>(off_ - base) : 0;
        if (from == 0 && tail_->refs != 1) stamp(tail_, stamped);
        w.visited += visit_leaf(tail_, from, f);
      }
    }
    return w;
  }
  // Clears the stamp of a node that for_each_traced_once handed over. Does not allocate.
  static void clear_stamp(void* node) { static_cast<Node*>(node)->stamped = false; }

  // Drops this vector; the elements of nodes that die here go to f(T&&) first (dropped-front
  // elements still held in those nodes included). Lets a value type dismantle nested
  // collections with a work list instead of recursive destructors.
  template <class F>
  void drain(F f) && {
    size_t shift = root_ ? shift_for(tailoff()) : 0;
    Node* r = root_;
    Node* t = tail_;
    size_ = off_ = 0;
    root_ = tail_ = nullptr;
    if (r) drain_node(r, shift, f);
    if (t) drain_node(t, 0, f);
  }

  class const_iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = T;
    using difference_type = std::ptrdiff_t;
    using pointer = const T*;
    using reference = const T&;

    // Positions are physical indices: begin() starts at the vector's offset.
    const_iterator() = default;
    reference operator*() const { return leaf_[i_ & kMask]; }
    pointer operator->() const { return &leaf_[i_ & kMask]; }
    // A new leaf is looked up once per 32 elements, so a full pass is O(n).
    const_iterator& operator++() {
      if ((++i_ & kMask) == 0 && i_ < v_->size_) leaf_ = v_->leaf_for(i_);
      return *this;
    }
    const_iterator operator++(int) {
      const_iterator old = *this;
      ++*this;
      return old;
    }
    friend bool operator==(const const_iterator& a, const const_iterator& b) { return a.i_ == b.i_; }

   private:
    friend class PersistentVector;
    const_iterator(const PersistentVector* v, size_t i)
        : v_(v), i_(i), leaf_(i < v->size_ ? v->leaf_for(i) : nullptr) {}
    const PersistentVector* v_ = nullptr;
    size_t i_ = 0;
    const T* leaf_ = nullptr;
  };
  using iterator = const_iterator;

  const_iterator begin() const { return const_iterator(this, off_); }
  const_iterator end() const { return const_iterator(this, size_); }

  // Bulk building in amortised O(1) per element: push_back edits the nodes in place.
  class Builder {
   public:
    Builder() = default;
    explicit Builder(PersistentVector start) : v_(std::move(start)) {}
    void push_back(T v) { v_.push_back_impl(std::move(v), true); }
    size_t size() const { return v_.size(); }
    PersistentVector build() && { return std::move(v_); }

   private:
    PersistentVector v_;
  };

 private:
  // ---- layout ------------------------------------------------------------------------------
  static T* leaf_elems(Node* n) { return reinterpret_cast<T*>(n + 1); }
  static const T* leaf_elems(const Node* n) { return reinterpret_cast<const T*>(n + 1); }
  static Node** kids(Node* n) { return reinterpret_cast<Node**>(n + 1); }
  static Node* const* kids(const Node* n) { return reinterpret_cast<Node* const*>(n + 1); }

  // Every index below is physical: element i of the vector sits at off_ + i.

  // Index of the first element in the tail.
  size_t tailoff() const { return size_ == 0 ? 0 : (size_ - 1) & ~kMask; }
  // The shift of a root over `trie_size` elements (> 0, a multiple of 32): 5 for up to 32
  // leaves, 10 for up to 1024, and so on. The vector stores no shift; its size implies it.
  static unsigned shift_for(size_t trie_size) {
    size_t leaves = trie_size >> kBits;
    unsigned b = static_cast<unsigned>(std::bit_width(leaves - 1));
    unsigned s = (b + kBits - 1) / kBits * kBits;
    return s < kBits ? kBits : s;
  }

  // The elements of the leaf holding index i (< size_). Does not allocate.
  const T* leaf_for(size_t i) const {
    size_t off = tailoff();
    if (i >= off) return leaf_elems(tail_);
    const Node* n = root_;
    for (unsigned s = shift_for(off); s > 0; s -= kBits) n = kids(n)[(i >> s) & kMask];
    return leaf_elems(n);
  }

  static uint32_t fit_cap(size_t want, size_t slot_size) {
    size_t cap = (node_pool::capacity(sizeof(Node) + want * slot_size) - sizeof(Node)) / slot_size;
    return static_cast<uint32_t>(cap < kWidth ? cap : kWidth);
  }
  static Node* alloc(uint32_t want, size_t slot_size) {
    uint32_t cap = fit_cap(want, slot_size);
    return ::new (node_pool::allocate(sizeof(Node) + cap * slot_size))
        Node{1, 0, static_cast<uint16_t>(cap), false, false};
  }
  // Marks a node that now holds (or has below it) the element `v`, when v is traced.
  static void note(Node* n, const T& v) {
    if (traced_value(v)) n->traced = true;
  }
  static Node* alloc_leaf(uint32_t want) { return alloc(want, sizeof(T)); }
  static Node* alloc_inner(uint32_t want) { return alloc(want, sizeof(Node*)); }
  // A new leaf of capacity `want` holding only `v`; nothing is leaked if moving `v` throws.
  static Node* leaf_of_one(T&& v, uint32_t want) {
    Node* t = alloc_leaf(want);
    try {
      ::new (leaf_elems(t)) T(std::move(v));
    } catch (...) {
      free_block(t, sizeof(T));
      throw;
    }
    t->count = 1;
    note(t, leaf_elems(t)[0]);
    return t;
  }
  static void free_block(Node* n, size_t slot_size) {
    node_pool::deallocate(n, sizeof(Node) + n->cap * slot_size);
  }

  // Drops one reference to a node at `shift` (0 = leaf); the last one destroys it.
  // Recursion is bounded by the trie's depth (at most 13 levels).
  static void release(Node* n, unsigned shift) {
    if (--n->refs == 0) destroy(n, shift);
  }
  // Destroys a node whose last reference went: its elements, or its children's references.
  static void destroy(Node* n, unsigned shift) {
    if (shift == 0) {
      T* es = leaf_elems(n);
      for (uint32_t i = 0; i < n->count; ++i) es[i].~T();
      free_block(n, sizeof(T));
    } else {
      for (uint32_t i = 0; i < n->count; ++i) release(kids(n)[i], shift - kBits);
      free_block(n, sizeof(Node*));
    }
  }

  template <class F>
  static void drain_node(Node* n, unsigned shift, F& f) {
    if (--n->refs != 0) return;
    if (shift == 0) {
      T* es = leaf_elems(n);
      for (uint32_t i = 0; i < n->count; ++i) {
        f(std::move(es[i]));
        es[i].~T();
      }
      free_block(n, sizeof(T));
    } else {
      for (uint32_t i = 0; i < n->count; ++i) drain_node(kids(n)[i], shift - kBits, f);
      free_block(n, sizeof(Node*));
    }
  }

  template <class F>
  static void walk(const Node* n, unsigned shift, F& f) {
    if (shift == 0) {
      const T* es = leaf_elems(n);
      for (uint32_t i = 0; i < n->count; ++i) f(es[i]);
    } else {
      for (uint32_t i = 0; i < n->count; ++i) walk(kids(n)[i], shift - kBits, f);
    }
  }

  // The live elements of a marked subtree at `shift` whose first element has physical index
  // `base`; children wholly before off_ or unmarked are skipped.
  template <class F>
  size_t walk_traced(const Node* n, unsigned shift, size_t base, F& f) const {
    if (shift == 0) return visit_leaf(n, off_ > base ? static_cast<uint32_t>(off_ - base) : 0, f);
    const size_t span = size_t{1} << shift;  // elements under each child
    size_t visited = 0;
    for (uint32_t i = 0; i < n->count; ++i) {
      const size_t kid_base = base + i * span;
      if (kid_base + span <= off_ || !kids(n)[i]->traced) continue;
      visited += walk_traced(kids(n)[i], shift - kBits, kid_base, f);
    }
    return visited;
  }
  // walk_traced with stamps (for_each_traced_once), on a marked node. A node lies whole in
  // the live range when its first element (physical index `base`) is not dropped; only such a
  // node is stamped. `holder_once`: what points to `n` is walked once in the collection (a
  // stamped node, or the handle), so a leaf with a single reference needs no stamp.
  template <class F, class S>
  void walk_once(Node* n, unsigned shift, size_t base, bool holder_once, F& f, S& stamped,
                 TracedWalk& w) const {
    if (n->stamped) {
      w.skipped = true;
      return;
    }
    const bool whole = base >= off_;
    if (shift == 0) {
      if (whole && (n->refs != 1 || !holder_once)) stamp(n, stamped);
      w.visited += visit_leaf(n, whole ? 0 : static_cast<uint32_t>(off_ - base), f);
      return;
    }
    if (whole) stamp(n, stamped);
    const size_t span = size_t{1} << shift;
    for (uint32_t i = 0; i < n->count; ++i) {
      const size_t kid_base = base + i * span;
      if (kid_base + span <= off_ || !kids(n)[i]->traced) continue;
      walk_once(kids(n)[i], shift - kBits, kid_base, whole, f, stamped, w);
    }
  }
  template <class S>
  static void stamp(Node* n, S& stamped) {
    stamped(static_cast<void*>(n));
    n->stamped = true;
  }
  // Elements [from, count) of a leaf; how many.
  template <class F>
  static size_t visit_leaf(const Node* n, uint32_t from, F& f) {
    const T* es = leaf_elems(n);
    for (uint32_t i = from; i < n->count; ++i) f(es[i]);
    return n->count > from ? n->count - from : 0;
  }

  void reset() {
    if (root_) release(root_, shift_for(tailoff()));
    if (tail_) release(tail_, 0);
    root_ = tail_ = nullptr;
    size_ = off_ = 0;
  }

  // ---- editing -----------------------------------------------------------------------------
  // Every edit works top-down on nodes this handle may change: a shared node is first replaced
  // by a copy (which takes over the slot's reference), so the vector stays whole if an
  // allocation or an element copy throws half-way.

  // Makes the leaf in *slot changeable with room for `cap` elements, keeping its first `keep`
  // elements (the rest are dropped). Returns the leaf now in *slot.
  static Node* editable_leaf(Node** slot, uint32_t cap, uint32_t keep) {
    Node* n = *slot;
    if (n->refs == 1 && n->cap >= cap) {
      T* es = leaf_elems(n);
      for (uint32_t i = keep; i < n->count; ++i) es[i].~T();
      n->count = keep;
      return n;
    }
    Node* c = alloc_leaf(cap);
    T* src = leaf_elems(n);
    T* dst = leaf_elems(c);
    bool steal = kMoveOk && n->refs == 1;
    try {
      if (steal)
        std::uninitialized_move_n(src, keep, dst);
      else
        std::uninitialized_copy_n(src, keep, dst);
    } catch (...) {
      free_block(c, sizeof(T));
      throw;
    }
    c->count = keep;
    c->traced = n->traced;
    *slot = c;
    release(n, 0);  // moved-from elements are destroyed with it
    return c;
  }

  // Makes the inner node in *slot changeable with room for `cap` children.
  static Node* editable_inner(Node** slot, uint32_t cap) {
    Node* n = *slot;
    if (n->refs == 1 && n->cap >= cap) return n;
    Node* c = alloc_inner(cap > n->count ? cap : n->count);
    c->count = n->count;
    c->traced = n->traced;
    for (uint32_t i = 0; i < n->count; ++i) kids(c)[i] = kids(n)[i];
    if (n->refs == 1) {
      free_block(n, sizeof(Node*));  // the children move over with their references
    } else {
      for (uint32_t i = 0; i < n->count; ++i) ++kids(c)[i]->refs;
      --n->refs;
    }
    *slot = c;
    return c;
  }

  // A fresh chain of inner nodes from `shift` down to `leaf` (whose reference it takes), each
  // holding its child at index 0.
  static Node* new_path(unsigned shift, Node* leaf, bool bulk) {
    Node* n = leaf;
    for (unsigned s = kBits; s <= shift; s += kBits) {
      Node* p;
      try {
        p = alloc_inner(bulk ? kWidth : 1);
      } catch (...) {
        release(n, s - kBits);
        throw;
      }
      kids(p)[0] = n;
      p->count = 1;
      p->traced = leaf->traced;
      n = p;
    }
    return n;
  }

  void push_back_impl(T&& v, bool bulk) {
    size_t tc = size_ - tailoff();
    if (size_ == 0) {
      tail_ = leaf_of_one(std::move(v), bulk ? 4 : 1);
      size_ = 1;
      return;
    }
    if (tc < kWidth) {
      uint32_t want = static_cast<uint32_t>(tc) + 1;
      if (bulk && !(tail_->refs == 1 && tail_->cap >= want)) want = std::min<uint32_t>(kWidth, 2 * want);
      Node* t = editable_leaf(&tail_, want, static_cast<uint32_t>(tc));
      ::new (leaf_elems(t) + tc) T(std::move(v));
      ++t->count;
      note(t, leaf_elems(t)[tc]);
      ++size_;
      return;
    }
    // The tail is full: it moves into the trie and a new tail starts with v.
    Node* fresh = leaf_of_one(std::move(v), bulk ? kWidth : 1);
    try {
      push_tail_into_trie(bulk);
    } catch (...) {
      release(fresh, 0);
      throw;
    }
    release(tail_, 0);  // the trie holds it now
    tail_ = fresh;
    ++size_;
  }

  // Adds the (full) tail as the trie's next leaf, taking a new reference to it.
  void push_tail_into_trie(bool bulk) {
    size_t i = tailoff();  // index of the tail's first element
    ++tail_->refs;
    if (root_ == nullptr) {
      root_ = new_path(kBits, tail_, bulk);  // drops the tail reference on failure
      return;
    }
    unsigned shift = shift_for(i);
    if ((i >> kBits) == (size_t{1} << shift)) {  // the root is full: grow a level
      Node* path = new_path(shift, tail_, bulk);
      Node* r;
      try {
        r = alloc_inner(bulk ? kWidth : 2);
      } catch (...) {
        release(path, shift);
        throw;
      }
      kids(r)[0] = root_;
      kids(r)[1] = path;
      r->count = 2;
      r->traced = root_->traced || path->traced;
      root_ = r;
      return;
    }
    Node** slot = &root_;
    for (unsigned s = shift;; s -= kBits) {
      uint32_t idx = static_cast<uint32_t>((i >> s) & kMask);
      Node* n;
      try {
        n = editable_inner(slot, bulk ? kWidth : idx + 1);
      } catch (...) {
        --tail_->refs;
        throw;
      }
      if (tail_->traced) n->traced = true;
      if (idx < n->count) {  // descend along the rightmost path
        slot = &kids(n)[idx];
        continue;
      }
      kids(n)[idx] = new_path(s - kBits, tail_, bulk);  // releases the tail reference on failure
      ++n->count;
      return;
    }
  }

  void pop_back_impl() {
    TVK_ASSERT(!empty());
    if (size_ - off_ == 1) {
      reset();
      return;
    }
    size_t off = tailoff();
    size_t tc = size_ - off;
    if (tc > 1) {
      Node* t = editable_leaf(&tail_, static_cast<uint32_t>(tc - 1), static_cast<uint32_t>(tc - 1));
      (void)t;
      --size_;
      return;
    }
    // The tail empties: the trie's last leaf becomes the tail.
    unsigned shift = shift_for(off);
    size_t j = off - kWidth;  // first element of the last leaf
    Node* leaf = root_;
    for (unsigned s = shift; s > 0; s -= kBits) leaf = kids(leaf)[(j >> s) & kMask];
    ++leaf->refs;
    try {
      pop_leaf_from_trie(j, shift);
    } catch (...) {
      --leaf->refs;
      throw;
    }
    release(tail_, 0);
    tail_ = leaf;
    --size_;
    if (front_is_dead()) trim_front();  // the shorter trie may lie wholly in the dead prefix
  }

  // Removes the trie's last leaf (its first element at index j).
  void pop_leaf_from_trie(size_t j, unsigned shift) {
    if (j == 0) {  // it was the only leaf
      release(root_, shift);
      root_ = nullptr;
      return;
    }
    if (shift_for(j) < shift) {  // the root keeps a single child, which becomes the root
      Node* keep = kids(root_)[0];
      ++keep->refs;
      release(root_, shift);
      root_ = keep;
      return;
    }
    // Cut at the highest level whose child holds nothing but that leaf.
    Node** slot = &root_;
    for (unsigned s = shift;; s -= kBits) {
      Node* n = editable_inner(slot, 0);
      uint32_t idx = static_cast<uint32_t>((j >> s) & kMask);
      if ((j & ((size_t{1} << s) - 1)) == 0) {
        TVK_ASSERT(idx + 1 == n->count);
        release(kids(n)[idx], s - kBits);
        --n->count;
        return;
      }
      slot = &kids(n)[idx];
    }
  }

  void set_impl(size_t i, T&& v) {
    TVK_ASSERT(i < size());
    i += off_;
    size_t off = tailoff();
    if (i >= off) {
      Node* t = editable_leaf(&tail_, tail_->count, tail_->count);
      leaf_elems(t)[i - off] = std::move(v);
      note(t, leaf_elems(t)[i - off]);
      return;
    }
    const bool traced = traced_value(v);
    Node** slot = &root_;
    for (unsigned s = shift_for(off); s > 0; s -= kBits) {
      Node* n = editable_inner(slot, 0);
      if (traced) n->traced = true;
      slot = &kids(n)[(i >> s) & kMask];
    }
    Node* leaf = editable_leaf(slot, kWidth, kWidth);
    leaf_elems(leaf)[i & kMask] = std::move(v);
    if (traced) leaf->traced = true;
  }

  // ---- the cut back --------------------------------------------------------------------------

  // Keeps the first n elements. Every allocation (the new tail, the copies of the right edge's
  // nodes) comes before any change, so the vector stays whole if one throws; what follows only
  // drops references.
  void take_front_impl(size_t n) {
    TVK_ASSERT(n <= size());
    if (n == size()) return;
    if (n == 0) {
      reset();
      return;
    }
    const size_t end = off_ + n;  // the new physical end
    const size_t off = tailoff();
    if (end > off) {  // the cut falls in the tail
      const auto keep = static_cast<uint32_t>(end - off);
      editable_leaf(&tail_, keep, keep);
      size_ = end;
      return;
    }
    // The trie keeps [0, cut); its leaf [cut, cut + 32) gives the new tail.
    const size_t cut = (end - 1) & ~kMask;
    const unsigned shift = shift_for(off);
    Node* tail = root_;
    for (unsigned s = shift; s > 0; s -= kBits) tail = kids(tail)[(cut >> s) & kMask];
    ++tail->refs;
    try {
      const auto keep = static_cast<uint32_t>(end - cut);
      if (keep < kWidth) editable_leaf(&tail, keep, keep);  // a copy (the trie holds the leaf)
      if (cut > 0) {
        Node** slot = &root_;
        for (unsigned s = shift; s > 0; s -= kBits) {
          Node* node = editable_inner(slot, 0);
          slot = &kids(node)[((cut - 1) >> s) & kMask];
        }
      }
    } catch (...) {
      release(tail, 0);
      throw;
    }
    if (cut == 0) {
      release(root_, shift);
      root_ = nullptr;
    } else {
      // The right edge, now this vector's own, lets go of the children past the cut.
      Node** slot = &root_;
      for (unsigned s = shift; s > 0; s -= kBits) {
        Node* node = *slot;
        const auto last = static_cast<uint32_t>(((cut - 1) >> s) & kMask);
        for (uint32_t k = last + 1; k < node->count; ++k) release(kids(node)[k], s - kBits);
        node->count = last + 1;
        slot = &kids(node)[last];
      }
      // A smaller trie needs fewer levels: a root with a single child gives way to it.
      for (unsigned level = shift; level > shift_for(cut); level -= kBits) {
        TVK_ASSERT(root_->count == 1);
        Node* only = kids(root_)[0];
        ++only->refs;
        release(root_, level);
        root_ = only;
      }
    }
    release(tail_, 0);
    tail_ = tail;
    size_ = end;
    if (front_is_dead()) trim_front();  // the shorter trie may lie wholly in the dead prefix
  }

  // ---- the dropped front ---------------------------------------------------------------------

  void drop_front_impl(size_t n) {
    TVK_ASSERT(n <= size());
    if (n == 0) return;
    if (n == size()) {
      reset();
      return;
    }
    off_ += n;
    if (front_is_dead()) trim_front();
  }

  // Whether the root's first child (or the whole trie) holds dropped elements only. Below one
  // leaf the trie has no dead child yet (a trie exists only past 32 elements).
  bool front_is_dead() const {
    if (off_ < kWidth) return false;
    size_t t = tailoff();
    return off_ >= t || (off_ >> shift_for(t)) != 0;
  }

  // Restores "the root's first child holds a live element": children that hold only dropped
  // elements leave the root, a root left with one child gives way to it, and every physical
  // index moves down by the span removed (a multiple of 32, so leaves keep their slots). No
  // element is copied. Allocates only to copy a shared root (at most once per level); if that
  // throws, the vector is still whole (merely untrimmed).
  void trim_front() {
    while (root_ != nullptr) {
      size_t off = tailoff();
      unsigned shift = shift_for(off);
      if (off_ >= off) {  // every trie element is dead: the tail alone remains
        release(root_, shift);
        root_ = nullptr;
        off_ -= off;
        size_ -= off;
        return;
      }
      size_t dead = off_ >> shift;  // children wholly before the start
      if (dead == 0) return;
      Node* r = root_;
      uint32_t k = static_cast<uint32_t>(dead);
      uint32_t keep = r->count - k;
      TVK_ASSERT(k < r->count);
      const bool lift = keep == 1 && shift > kBits;
      if (lift) {  // that child becomes the root (a leaf never does)
        Node* only = kids(r)[k];
        ++only->refs;
        release(r, shift);
        root_ = only;
      } else if (r->refs == 1) {
        for (uint32_t i = 0; i < k; ++i) release(kids(r)[i], shift - kBits);
        for (uint32_t i = 0; i < keep; ++i) kids(r)[i] = kids(r)[k + i];
        r->count = keep;
      } else {
        Node* c = alloc_inner(keep);  // the only step that may throw; nothing changed yet
        for (uint32_t i = 0; i < keep; ++i) {
          kids(c)[i] = kids(r)[k + i];
          ++kids(c)[i]->refs;
        }
        c->count = keep;
        c->traced = r->traced;
        --r->refs;  // shared: another vector keeps it
        root_ = c;
      }
      size_t gone = dead << shift;
      off_ -= gone;
      size_ -= gone;
      unsigned level = lift ? shift - kBits : shift;
      // A smaller trie needs fewer levels: a root with a single child gives way to it.
      for (unsigned want = shift_for(tailoff()); level > want; level -= kBits) {
        TVK_ASSERT(root_->count == 1);
        Node* only = kids(root_)[0];
        ++only->refs;
        release(root_, level);
        root_ = only;
      }
      // The loop goes round again: after a collapse the new root's first child may be dead.
    }
  }

  size_t size_ = 0;       // physical end: elements [off_, size_) are the vector's
  size_t off_ = 0;        // physical start; 0 when empty, and < size_ otherwise
  Node* root_ = nullptr;  // trie over elements [0, tailoff()); nullptr when that is empty
  Node* tail_ = nullptr;  // elements [tailoff(), size_); nullptr when the vector is empty
};

}  // namespace tarvolk
