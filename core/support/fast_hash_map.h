// FastHashMap / FastHashSet: the non-persistent hash tables of the machine (global index,
// hash-consing tables, macro table, caches, the working tables of walks and conversions),
// abseil's Swiss tables made safe to grow when memory runs out; CountedHashMap, the same map
// with its memory on the memory account (the working tables of walks over data). Tested by
// tests/cpp/support/fast_hash_map_test.cpp.
//
// Abseil grows a table by first recording the new capacity and then allocating the arrays for
// it: when that allocation throws (std::bad_alloc under an address-space limit, or
// memory::LimitReached from a counting allocator inside a FailScope), the table is left with a
// capacity its arrays do not have, and its next use or its destructor reads and frees the wrong
// memory. These tables never let abseil allocate at a point where it cannot fail: each member
// that may grow the table first works out, from the table's size and capacity, whether this
// call can grow it and, if so, allocates the block that the growth will ask for (the spare)
// while the table is untouched. The table's allocator takes the spare when the growth asks;
// a failure to make the spare throws before anything changed (the strong guarantee).
//
// When a call grows the table. Abseil fills at most 7/8 of the capacity (capacity 7 holds 6
// where its groups are 8 wide) and then moves to capacity * 2 + 1. Erasures leave tombstones,
// which use up room too; when they do, a table of more than 16 slots filled to at most 25/32
// is rehashed in place (no allocation) and any other grows. So an insertion allocates only
// when the size has reached the limit below, or after erasures when the capacity is at most
// 16 or the size is above 25/32 of it. reserve(n) and a copy allocate the capacity that holds
// n elements (or the elements copied), n + (n - 1) / 7 rounded up to 2^k - 1. Test builds
// assert that every allocation found its spare, so a newer abseil that grows otherwise fails
// the tests rather than the user.
//
// Abseil also marks a slot taken before it constructs the element there, so an element whose
// construction throws would leave a taken slot with nothing in it. Elements whose copies may
// throw (texts, vectors) are therefore made outside the table first and moved in; so are the
// elements of a copied table.
//
// A spare that the call did not use (the key was there already) stays with the table for its
// next growth; it costs one word per table.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <initializer_list>
#include <memory>
#include <new>
#include <tuple>
#include <type_traits>
#include <utility>

#include "absl/base/attributes.h"
#include "absl/container/flat_hash_map.h"
#include "absl/container/flat_hash_set.h"
#include "absl/hash/hash.h"
#include "core/support/assert.h"
#include "core/support/memory_budget.h"

// Sanitizer builds of newer abseil versions rehash at random insertions to find stale
// iterators, allocating where no growth is due; NDEBUG_SANITIZER turns that off (and keeps the
// table layout the same as in the installed, unsanitized library).
#ifdef ABSL_SWISSTABLE_ENABLE_GENERATIONS
#error "abseil's debugging rehashes allocate where no growth is due: define NDEBUG_SANITIZER"
#endif

namespace tarvolk {

namespace fast_hash_detail {

// ---- Blocks ------------------------------------------------------------------------------

// The grain of table blocks. Each block starts with one unit that records the block's length
// in units, so that a spare larger than the request is freed whole.
struct alignas(16) Unit {
  unsigned char bytes[16];
};

template <class A>
using UnitAllocator = typename std::allocator_traits<A>::template rebind_alloc<Unit>;
template <class A>
using UnitTraits = std::allocator_traits<UnitAllocator<A>>;

// A block of at least `bytes` usable bytes, aligned to 16, from the allocator A (stateless).
// Throws what A throws.
template <class A>
void* make_block(size_t bytes) {
  UnitAllocator<A> units;
  const size_t n = bytes / sizeof(Unit) + (bytes % sizeof(Unit) != 0) + 1;
  if (n < bytes / sizeof(Unit)) throw std::bad_array_new_length();  // wrapped around
  Unit* u = UnitTraits<A>::allocate(units, n);
  std::memcpy(u->bytes, &n, sizeof n);
  return u + 1;
}

inline size_t block_units(const void* block) noexcept {
  size_t n;
  std::memcpy(&n, (static_cast<const Unit*>(block) - 1)->bytes, sizeof n);
  return n;
}

// The usable bytes of a block.
inline size_t block_bytes(const void* block) noexcept {
  return (block_units(block) - 1) * sizeof(Unit);
}

template <class A>
void free_block(void* block) noexcept {
  UnitAllocator<A> units;
  const size_t n = block_units(block);
  UnitTraits<A>::deallocate(units, static_cast<Unit*>(block) - 1, n);
}

// A spare is kept for a growth that asks for `bytes` when it has room for them and is not
// much larger (a block made for a larger capacity than the one now due).
inline bool spare_fits(size_t have, size_t bytes) noexcept {
  return have >= bytes && have <= 4 * bytes + 256;
}

// ---- The spare of one table --------------------------------------------------------------

// A table's spare block and whether it may hold tombstones, in one word: the block's address
// (16-aligned; 0 for none) with kMayHaveTombstones in bit 0.
inline constexpr uintptr_t kMayHaveTombstones = 1;

template <class A>
class SpareSlot {
 public:
  SpareSlot() noexcept = default;
  SpareSlot(SpareSlot&& o) noexcept : word_(std::exchange(o.word_, 0)) {}
  SpareSlot& operator=(SpareSlot&& o) noexcept {
    if (this != &o) {
      drop();
      word_ = std::exchange(o.word_, 0);
    }
    return *this;
  }
  ~SpareSlot() { drop(); }

  void swap(SpareSlot& o) noexcept { std::swap(word_, o.word_); }

  bool may_have_tombstones() const noexcept { return (word_ & kMayHaveTombstones) != 0; }
  void note_erasure() noexcept { word_ |= kMayHaveTombstones; }
  // The table was rebuilt into new arrays (or emptied): no tombstones.
  void note_rebuilt() noexcept { word_ &= ~kMayHaveTombstones; }

  // Makes sure the spare has room for a growth that asks for `bytes`. Throws what A throws,
  // with the spare as it was.
  void ensure(size_t bytes) {
    void* old = block();
    if (old != nullptr && spare_fits(block_bytes(old), bytes)) return;
    void* fresh = make_block<A>(bytes);
    if (old != nullptr) free_block<A>(old);
    word_ = reinterpret_cast<uintptr_t>(fresh) | (word_ & kMayHaveTombstones);
  }

  // Frees the spare (the tombstone flag stays).
  void drop() noexcept {
    if (void* b = block()) free_block<A>(b);
    word_ &= kMayHaveTombstones;
  }

  // For the allocator: the spare, given up, when it has room for `bytes`; else null.
  static void* take(uintptr_t& word, size_t bytes) noexcept {
    void* b = reinterpret_cast<void*>(word & ~kMayHaveTombstones);
    if (b == nullptr || block_bytes(b) < bytes) return nullptr;
    word &= kMayHaveTombstones;
    return b;
  }

  uintptr_t* word() noexcept { return &word_; }

 private:
  void* block() const noexcept { return reinterpret_cast<void*>(word_ & ~kMayHaveTombstones); }

  uintptr_t word_ = 0;
};

// The spare offered to the allocations of the table that a call on this thread may grow (its
// slot's word), one per base allocator; null outside such calls. Read only when a table
// allocates.
template <class A>
struct Offered {
  static constinit inline thread_local uintptr_t* word = nullptr;
};

// Offers a table's spare for the scope's life. Nests: a table changed inside another's call
// (by a hash function, say) never takes the outer table's spare.
template <class A>
class OfferScope {
 public:
  explicit OfferScope(uintptr_t* word) noexcept : saved_(Offered<UnitAllocator<A>>::word) {
    Offered<UnitAllocator<A>>::word = word;
  }
  ~OfferScope() { Offered<UnitAllocator<A>>::word = saved_; }
  OfferScope(const OfferScope&) = delete;
  OfferScope& operator=(const OfferScope&) = delete;

 private:
  uintptr_t* saved_;
};

// ---- The allocator -----------------------------------------------------------------------

// The tables' allocator over a stateless standard allocator A (std::allocator or
// memory::CountingAllocator): hands out the offered spare when it has room, else allocates
// from A (which no growth of these tables reaches: see the top of the file).
template <class T, class A>
class Allocator {
 public:
  static_assert(std::allocator_traits<A>::is_always_equal::value,
                "the tables take stateless allocators");
  using value_type = T;
  using propagate_on_container_copy_assignment = std::true_type;
  using propagate_on_container_move_assignment = std::true_type;
  using propagate_on_container_swap = std::true_type;
  using is_always_equal = std::true_type;

  Allocator() noexcept = default;
  template <class U>
  Allocator(const Allocator<U, A>&) noexcept {}

  T* allocate(size_t n) {
    static_assert(alignof(T) <= alignof(Unit), "blocks are aligned to 16");
    if (n > SIZE_MAX / sizeof(T)) throw std::bad_array_new_length();
    const size_t bytes = n * sizeof(T);
    uintptr_t* word = Offered<UnitAllocator<A>>::word;
    void* spare = word != nullptr ? SpareSlot<A>::take(*word, bytes) : nullptr;
    // Every growth was foreseen and its block made ready before the table changed.
    TVK_ASSERT(spare != nullptr);
    if (spare == nullptr) [[unlikely]] return static_cast<T*>(make_block<A>(bytes));
    // ... and sized near what it asks for.
    TVK_ASSERT(block_bytes(spare) <= 4 * bytes + 1024);
    return static_cast<T*>(spare);
  }
  void deallocate(T* p, size_t) noexcept { free_block<A>(p); }

  friend bool operator==(const Allocator&, const Allocator&) noexcept { return true; }
};

// ---- The table ---------------------------------------------------------------------------

// Rounds up to a capacity abseil uses, 2^k - 1 (1 for 0).
constexpr size_t normalized_capacity(size_t n) {
  return n == 0 ? 1 : ~size_t{0} >> std::countl_zero(n);
}

// The most elements a table of `capacity` holds before an insertion grows it (counting 6 for
// capacity 7, as tables with 8-wide groups do; 0 for 0).
constexpr size_t growth_limit(size_t capacity) {
  return capacity - capacity / 8 - (capacity == 7);
}

// The capacity that reserve(n) or a copy of n elements allocates (at least: n = 7 counts 15,
// as tables with 8-wide groups take).
constexpr size_t capacity_for(size_t n) {
  return n == 0 ? 0 : normalized_capacity(n + (n - 1) / 7 + (n == 7));
}

// The members common to maps and sets over the abseil table Raw, whose allocator is
// Allocator<value_type, A>. Members that cannot grow the table are abseil's own.
template <class Raw, class A>
class Table : protected Raw {
 public:
  using typename Raw::allocator_type;
  using typename Raw::const_iterator;
  using typename Raw::const_pointer;
  using typename Raw::const_reference;
  using typename Raw::difference_type;
  using typename Raw::hasher;
  using typename Raw::init_type;
  using typename Raw::iterator;
  using typename Raw::key_equal;
  using typename Raw::key_type;
  using typename Raw::pointer;
  using typename Raw::reference;
  using typename Raw::size_type;
  using typename Raw::value_type;

  using Raw::begin;
  using Raw::bucket_count;
  using Raw::capacity;
  using Raw::cbegin;
  using Raw::cend;
  using Raw::contains;
  using Raw::count;
  using Raw::empty;
  using Raw::end;
  using Raw::equal_range;
  using Raw::find;
  using Raw::hash_function;
  using Raw::key_eq;
  using Raw::load_factor;
  using Raw::max_size;
  using Raw::size;

  Table() = default;
  Table(std::initializer_list<init_type> init) { insert(init); }
  Table(const Table& o) : Raw(copy_of(o)) {
    if constexpr (!kMadeInPlace) {
      reserve(o.size());
      for (const value_type& v : o) emplace(v);
    }
  }
  Table(Table&&) noexcept = default;
  Table& operator=(const Table& o) {
    if (this != &o) {
      Table copy(o);
      swap(copy);
    }
    return *this;
  }
  Table& operator=(Table&&) noexcept = default;
  ~Table() = default;

  void swap(Table& o) noexcept {
    Raw::swap(o);
    spare_.swap(o.spare_);
  }
  friend void swap(Table& a, Table& b) noexcept { a.swap(b); }
  friend bool operator==(const Table& a, const Table& b) {
    return static_cast<const Raw&>(a) == static_cast<const Raw&>(b);
  }

  // ---- Members that may grow the table ----

  template <class... Args>
  std::pair<iterator, bool> emplace(Args&&... args) {
    if constexpr (kMadeInPlace) {
      if (growth_due()) [[unlikely]] return emplace_growing(std::forward<Args>(args)...);
      return Raw::emplace(std::forward<Args>(args)...);
    } else {
      return emplace_made(init_type(std::forward<Args>(args)...));
    }
  }
  template <class... Args>
  iterator emplace_hint(const_iterator, Args&&... args) {
    return emplace(std::forward<Args>(args)...).first;
  }

  template <class T>
  std::pair<iterator, bool> insert(T&& value) {
    return emplace(std::forward<T>(value));
  }
  std::pair<iterator, bool> insert(init_type&& value) { return emplace(std::move(value)); }
  template <class It>
  void insert(It first, It last) {
    for (; first != last; ++first) emplace(*first);
  }
  void insert(std::initializer_list<init_type> values) { insert(values.begin(), values.end()); }

  void reserve(size_t n) {
    if (n > size() && n <= max_size() &&
        (n > growth_limit(capacity()) || spare_.may_have_tombstones())) [[unlikely]] {
      with_spare(block_bound(capacity_for(n)), [&] { Raw::reserve(n); });
      return;
    }
    Raw::reserve(n);
  }

  // ---- Members that shrink or empty it ----

  template <class... Args>
  decltype(auto) erase(Args&&... args) {
    spare_.note_erasure();
    return Raw::erase(std::forward<Args>(args)...);
  }
  // Erases the elements for which pred(element) holds; how many.
  template <class P>
  size_t erase_if(P pred) {
    size_t erased = 0;
    for (auto it = this->begin(); it != this->end();) {
      if (pred(*it)) {
        erase(it++);
        ++erased;
      } else {
        ++it;
      }
    }
    return erased;
  }
  void clear() noexcept {
    Raw::clear();
    spare_.drop();
    spare_.note_rebuilt();
  }

 protected:
  // Whether an element can be constructed in its slot (see the top of the file).
  static constexpr bool kMadeInPlace = std::is_nothrow_copy_constructible_v<init_type>;
  static_assert(kMadeInPlace || std::is_nothrow_move_constructible_v<init_type>,
                "an element made outside the table is moved in without throwing");

  // Bytes of a block for `capacity` slots: the slots, a control byte each, and room for
  // abseil's other parts (the control bytes cloned past the end, a growth counter, padding).
  static constexpr size_t block_bound(size_t capacity) {
    return capacity * (sizeof(value_type) + 1) + 96;
  }

  // Whether inserting a new element may grow the table now. The fast path: one comparison.
  bool growth_due() const noexcept {
    const size_t cap = capacity();
    const size_t n = size();
    return n >= growth_limit(cap) ||
           (spare_.may_have_tombstones() && (cap <= 16 || n * 32 > cap * 25));
  }

  // Runs `op` (which allocates at most once, at a growth) with the spare made ready for a
  // growth that asks for at most `bytes`. Throws before `op` runs when the spare cannot be
  // made.
  template <class Op>
  decltype(auto) with_spare(size_t bytes, Op&& op) {
    spare_.ensure(bytes);
    struct Rebuilt {
      Table& table;
      size_t capacity;
      ~Rebuilt() {
        if (table.capacity() != capacity) table.spare_.note_rebuilt();
      }
    } rebuilt{*this, capacity()};
    OfferScope<A> offer(spare_.word());
    return op();
  }

  template <class... Args>
  ABSL_ATTRIBUTE_NOINLINE std::pair<iterator, bool> emplace_growing(Args&&... args) {
    return with_spare(block_bound(capacity() * 2 + 1),
                      [&] { return Raw::emplace(std::forward<Args>(args)...); });
  }

  // Inserts an element made outside the table.
  std::pair<iterator, bool> emplace_made(init_type&& element) {
    if (growth_due()) [[unlikely]] return emplace_growing(std::move(element));
    return Raw::emplace(std::move(element));
  }

 private:
  static Raw copy_of(const Table& o) {
    if constexpr (kMadeInPlace) {
      if (o.empty()) return Raw();
      SpareSlot<A> spare;
      spare.ensure(block_bound(capacity_for(o.size())));
      OfferScope<A> offer(spare.word());
      return Raw(o);
    } else {
      return Raw();
    }
  }

  SpareSlot<A> spare_;
};

// Abseil's own hash and equality for K: absl::Hash<K> and std::equal_to<K>, or for texts
// ones that also take std::string_view and const char* without making a K.
template <class K>
using DefaultHash = typename absl::flat_hash_set<K>::hasher;
template <class K, class H>
using DefaultEq = typename absl::flat_hash_set<K, H>::key_equal;

}  // namespace fast_hash_detail

// A Swiss table from K to V whose growth is safe when its allocation fails (see the top of the
// file). A: a stateless standard allocator of std::pair<const K, V>.
template <class K, class V, class H = fast_hash_detail::DefaultHash<K>,
          class E = fast_hash_detail::DefaultEq<K, H>, class A = std::allocator<std::pair<const K, V>>>
class FastHashMap
    : public fast_hash_detail::Table<
          absl::flat_hash_map<K, V, H, E, fast_hash_detail::Allocator<std::pair<const K, V>, A>>,
          A> {
  using Raw =
      absl::flat_hash_map<K, V, H, E, fast_hash_detail::Allocator<std::pair<const K, V>, A>>;
  using Base = fast_hash_detail::Table<Raw, A>;

 public:
  using mapped_type = V;
  using typename Base::iterator;
  using typename Base::key_type;

  using Base::Base;
  using Raw::at;

  template <class Key, class... Args>
  std::pair<iterator, bool> try_emplace(Key&& key, Args&&... args) {
    if constexpr (Base::kMadeInPlace) {
      if (this->growth_due()) [[unlikely]] {
        return try_emplace_growing(std::forward<Key>(key), std::forward<Args>(args)...);
      }
      return Raw::try_emplace(std::forward<Key>(key), std::forward<Args>(args)...);
    } else {
      if (auto it = this->find(key); it != this->end()) return {it, false};
      return this->emplace_made(typename Base::init_type(
          std::piecewise_construct, std::forward_as_tuple(std::forward<Key>(key)),
          std::forward_as_tuple(std::forward<Args>(args)...)));
    }
  }

  V& operator[](const key_type& key) { return try_emplace(key).first->second; }
  V& operator[](key_type&& key) { return try_emplace(std::move(key)).first->second; }

  template <class Key, class M>
  std::pair<iterator, bool> insert_or_assign(Key&& key, M&& value) {
    // try_emplace leaves `value` alone when the key is there.
    auto r = try_emplace(std::forward<Key>(key), std::forward<M>(value));
    if (!r.second) r.first->second = std::forward<M>(value);
    return r;
  }

 private:
  // The key is looked up first: a key already there grows nothing and needs no spare.
  template <class Key, class... Args>
  ABSL_ATTRIBUTE_NOINLINE std::pair<iterator, bool> try_emplace_growing(Key&& key,
                                                                        Args&&... args) {
    if (auto it = this->find(key); it != this->end()) return {it, false};
    return this->with_spare(Base::block_bound(this->capacity() * 2 + 1), [&] {
      return Raw::try_emplace(std::forward<Key>(key), std::forward<Args>(args)...);
    });
  }
};

// A Swiss table of K whose growth is safe when its allocation fails (see the top of the file).
// A: a stateless standard allocator of K.
template <class K, class H = fast_hash_detail::DefaultHash<K>,
          class E = fast_hash_detail::DefaultEq<K, H>, class A = std::allocator<K>>
class FastHashSet
    : public fast_hash_detail::Table<
          absl::flat_hash_set<K, H, E, fast_hash_detail::Allocator<K, A>>, A> {
  using Base =
      fast_hash_detail::Table<absl::flat_hash_set<K, H, E, fast_hash_detail::Allocator<K, A>>, A>;

 public:
  using Base::Base;
};

// A FastHashMap whose blocks are charged to the memory account.
template <class K, class V, class H = fast_hash_detail::DefaultHash<K>,
          class E = fast_hash_detail::DefaultEq<K, H>>
using CountedHashMap = FastHashMap<K, V, H, E, memory::CountingAllocator<std::pair<const K, V>>>;

}  // namespace tarvolk
