// SlotArena<T>: generational slots addressed by (index, version) keys; the heap's object store.
// Tested by tests/cpp/support/slot_arena_test.cpp.
//
// Rules the heap relies on:
// - Slot 0 is reserved and never holds a value, so no key with index 0 ever refers to anything
//   (Key{0, 0} serves as a null key). capacity() counts it. The array is made on the first
//   insert, so an arena that never holds a value (a compiler's heap of a form without heap
//   constants, say) costs no allocation.
// - A slot is occupied exactly when its version is odd. A new slot starts at version 1 (above
//   every version a slot of its index had before trim() dropped it); inserting into a free slot
//   sets the low bit; freeing adds 1, making it even. Keys are only ever issued with odd
//   versions, so an even version never matches.
// - A bitmap beside the slots has a bit set for every slot that holds a value or is retired
//   (and for slot 0). The walks over the values (retain, for_each, drain) read it a word at a
//   time and visit only those slots, and stop at the high-water mark (every slot at or above
//   it is free): a sweep costs the values it meets plus one word per 64 slots below the mark,
//   not every slot that the arena once filled. One live value high up (made while a big
//   structure filled the arena, say) keeps the mark up, but the free slots below it cost a bit.
// - insert takes the lowest free slot, else appends a new one; a search cursor that only moves
//   forward until a slot below it is freed makes that amortised O(1). So after a burst of
//   garbage the live values gather at the low indices again and the mark stays down.
// - retain() lowers the mark to just above the highest value it keeps; trim() then gives back
//   the array's room far above the mark (which moves the values, as a growth does).
// - A slot whose version would wrap past 2^32 - 1 when freed is retired: it stays free for good
//   and its bit stays set, so it is never handed out again and no old key can ever match a
//   newer value.
// - Slots live in one contiguous array; get() is a bounds check, a version compare and an
//   address computation. Values never move while they live (the array may grow, which moves
//   them as a whole, so pointers from get() are valid only until the next insert).
#pragma once

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <new>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/support/assert.h"
#include "core/support/memory_budget.h"

namespace tarvolk {

template <class T>
class SlotArena {
 public:
  // A slot index and the version the slot held when the value was inserted.
  struct Key {
    uint32_t index = 0;
    uint32_t version = 0;

    friend bool operator==(const Key&, const Key&) = default;
    template <class H>
    friend H AbslHashValue(H h, const Key& k) {
      return H::combine(std::move(h), k.index, k.version);
    }
  };

  SlotArena() = default;  // no slots until the first insert makes the reserved slot 0

  SlotArena(const SlotArena& other)
      : used_(other.used_),
        cursor_(other.cursor_),
        high_(other.high_),
        live_(other.live_),
        first_version_(other.first_version_) {
    slots_.reserve(other.slots_.size());
    try {
      for (const Slot& s : other.slots_) {
        Slot& d = slots_.emplace_back();
        if (s.occupied()) new (&d.value) T(s.value);
        d.version = s.version;
      }
    } catch (...) {
      destroy_all();
      throw;
    }
  }
  SlotArena(SlotArena&& other) noexcept
      : slots_(std::move(other.slots_)),
        used_(std::move(other.used_)),
        cursor_(other.cursor_),
        high_(other.high_),
        live_(other.live_),
        first_version_(other.first_version_) {
    other.reset_empty();
  }
  SlotArena& operator=(const SlotArena& other) {
    if (this != &other) {
      SlotArena copy(other);
      *this = std::move(copy);
    }
    return *this;
  }
  SlotArena& operator=(SlotArena&& other) noexcept {
    if (this != &other) {
      destroy_all();
      slots_ = std::move(other.slots_);
      used_ = std::move(other.used_);
      cursor_ = other.cursor_;
      high_ = other.high_;
      live_ = other.live_;
      first_version_ = other.first_version_;
      other.reset_empty();
    }
    return *this;
  }
  ~SlotArena() { destroy_all(); }

  // Stores v in the lowest free slot and returns its key. Allocates when no slot is free (the
  // array grows, counted in the memory account). Throws std::bad_alloc when the 32-bit index
  // space is exhausted or memory runs out, memory::LimitReached past the budget; the arena is
  // unchanged then.
  Key insert(T v) {
    if (slots_.empty()) {  // the reserved slot 0 of a new or moved-from arena
      if (used_.empty()) used_.push_back(0);
      slots_.emplace_back();
      used_[0] = 1;
    }
    const size_t index = lowest_free();
    if (index < slots_.size()) {
      Slot& s = slots_[index];
      new (&s.value) T(std::move(v));
      s.version |= 1u;
    } else {
      if (index > kMaxIndex) throw std::bad_alloc();
      if (index / 64 == used_.size()) used_.push_back(0);
      Slot& s = slots_.emplace_back();
      try {
        new (&s.value) T(std::move(v));
      } catch (...) {
        slots_.pop_back();
        throw;
      }
      s.version = first_version_;
    }
    used_[index / 64] |= bit(index);
    if (index >= high_) high_ = index + 1;
    ++live_;
    return Key{static_cast<uint32_t>(index), slots_[index].version};
  }

  // The value under key, or nullptr when the key is stale, free or out of range. No allocation.
  T* get(Key key) {
    if (key.index >= slots_.size()) return nullptr;
    Slot& s = slots_.data()[key.index];
    if (s.version != key.version || (key.version & 1u) == 0) return nullptr;
    return &s.value;
  }
  const T* get(Key key) const { return const_cast<SlotArena*>(this)->get(key); }

  bool contains(Key key) const { return get(key) != nullptr; }

  // Takes the value out, frees the slot (version + 1, or retired when it would wrap).
  // Nothing happens for a stale key.
  std::optional<T> remove(Key key) {
    T* p = get(key);
    if (p == nullptr) return std::nullopt;
    std::optional<T> out(std::move(*p));
    p->~T();
    free_slot(key.index);
    return out;
  }

  size_t size() const { return live_; }        // live values
  // Slots, the reserved slot 0 included (counted before the first insert makes it).
  size_t capacity() const { return slots_.empty() ? 1 : slots_.size(); }
  bool empty() const { return live_ == 0; }
  // Whether at most a sixty-fourth (by default; 2^-shift) of the array's room is left for new
  // values, so that an insert may soon grow it; and the bytes of the array it would then grow
  // to (twice its room, with the bitmap).
  bool nearly_full(unsigned shift = 6) const {
    return live_ + 1 + (slots_.capacity() >> shift) >= slots_.capacity();
  }
  size_t growth_bytes() const { return 2 * slots_.capacity() * sizeof(Slot) + slots_.capacity() / 4; }

  // Takes the growth that an insert into the full array would make (twice the room, counted)
  // now, so that the inserts up to there move nothing: the caller picks a moment where a
  // failure can be met (the heap, where it can still collect and report the limit cleanly).
  // Moves every value, as that insert would. False, with the arena as it was (save the
  // bitmap's room), when the allocation fails: std::bad_alloc or memory::LimitReached.
  bool grow() noexcept {
    const size_t want = std::min(2 * std::max<size_t>(slots_.capacity(), 1), kMaxIndex + 1);
    if (want <= slots_.capacity()) return false;
    try {
      used_.reserve((want + 63) / 64);
      slots_.reserve(want);
    } catch (const std::bad_alloc&) {
      return false;
    }
    return true;
  }
  // One past the highest slot in use since the last sweep (1 when none): the walks' length.
  size_t high_water() const { return high_; }

  // Calls f(Key, T&) for every live value in ascending slot order. f must not insert or remove.
  template <class F>
  void for_each(F f) {
    for_each_in_use([&](size_t i, Slot& s) {
      if (s.occupied()) f(Key{static_cast<uint32_t>(i), s.version}, s.value);
    });
  }
  template <class F>
  void for_each(F f) const {
    const_cast<SlotArena*>(this)->for_each_in_use([&](size_t i, const Slot& s) {
      if (s.occupied()) f(Key{static_cast<uint32_t>(i), s.version}, s.value);
    });
  }

  // The sweep: visits live slots in descending order and frees each one for which
  // keep(Key, T&) is false (its value is destroyed there and then). The mark comes down to
  // just above the highest slot kept. keep must not insert or remove.
  template <class F>
  void retain(F keep) {
    size_t high = 1;
    for (size_t w = words_below_mark(); w-- > 0;) {
      for (uint64_t bits = used_[w] & ~reserved_bit(w); bits != 0;) {
        const unsigned b = 63 - static_cast<unsigned>(std::countl_zero(bits));
        bits &= ~(uint64_t{1} << b);
        const size_t i = w * 64 + b;
        Slot& s = slots_[i];
        if (!s.occupied()) continue;  // retired
        if (keep(Key{static_cast<uint32_t>(i), s.version}, s.value)) {
          if (high == 1) high = i + 1;
          continue;
        }
        s.value.~T();
        --live_;
        if (release_version(s)) mark_free(i);
      }
    }
    high_ = high;
  }

  // Gives back the room above the mark when the array is more than four times what the slots
  // below it need (at least kTrimFloor slots): the array becomes twice that. The slots dropped
  // were free; an index made again later starts above every version its slot had, so a key of
  // the old slot never matches. Retired slots are kept. Moves every value (pointers from get()
  // go stale, as after an insert that grows the array): call it only where nothing holds one.
  // Allocates the smaller arrays; when that fails, the arena stays as it was.
  void trim() {
    static_assert(std::is_nothrow_move_constructible_v<T>, "trim moves the values");
    const size_t need = std::max(high_, kTrimFloor);
    if (slots_.capacity() <= 4 * need) return;
    size_t keep = std::min(slots_.size(), 2 * need);
    // A retired slot above the cut stays (no version of it may be given out again); every other
    // slot there is free.
    for (size_t w = used_.size(); w-- > keep / 64;) {
      if (used_[w] != 0) {
        keep = std::max(keep, w * 64 + 64 - static_cast<size_t>(std::countl_zero(used_[w])));
        break;
      }
    }
    std::vector<Slot, memory::CountingAllocator<Slot>> slots;
    std::vector<uint64_t, memory::CountingAllocator<uint64_t>> used;
    try {
      slots.reserve(keep);
      used.reserve((keep + 63) / 64);
    } catch (...) {
      return;
    }
    uint32_t first = first_version_;
    for (size_t i = keep; i < slots_.size(); ++i) first = std::max(first, slots_[i].version + 1);
    for (size_t i = 0; i < keep; ++i) slots.emplace_back(std::move(slots_[i]));
    used.assign(used_.begin(), used_.begin() + static_cast<ptrdiff_t>((keep + 63) / 64));
    if (keep % 64 != 0) used.back() &= bit(keep) - 1;
    slots_.swap(slots);
    used_.swap(used);
    first_version_ = first | 1u;
    cursor_ = std::min(cursor_, used_.size());
  }

  // Moves every live value out, in ascending slot order, as f(Key, T&&); afterwards the arena
  // is empty (all slots freed as by remove). f must not touch the arena.
  template <class F>
  void drain(F f) {
    for_each_in_use([&](size_t i, Slot& s) {
      if (!s.occupied()) return;
      const Key key{static_cast<uint32_t>(i), s.version};
      T v(std::move(s.value));
      s.value.~T();
      free_slot(key.index);
      f(key, std::move(v));
    });
  }

  // Test hook: moves the occupied slot of `key` to the odd version `version` and returns the
  // key that now refers to the value (the old key turns stale). Used to reach version wrap-around.
  Key debug_set_version(Key key, uint32_t version) {
    TVK_ASSERT((version & 1u) == 1u && get(key) != nullptr);
    if ((version & 1u) == 0 || get(key) == nullptr) return key;
    slots_[key.index].version = version;
    return Key{key.index, version};
  }

 private:
  // The version of a retired slot (and of slot 0): every slot that ever held a value has a
  // higher one.
  static constexpr uint32_t kRetired = 0;
  static constexpr size_t kMaxIndex = std::numeric_limits<uint32_t>::max() - 1;
  static constexpr size_t kTrimFloor = 4096;  // trim() never cuts the array below this

  struct Slot {
    uint32_t version = 0;
    union {
      T value;  // while occupied (version odd)
    };
    Slot() {}
    Slot(Slot&& o) noexcept(std::is_nothrow_move_constructible_v<T>) : version(o.version) {
      if (o.occupied()) {
        new (&value) T(std::move(o.value));
        o.value.~T();  // the vector destroys the moved-from slot without knowing its state
        o.version = 0;
      }
    }
    Slot(const Slot&) = delete;
    Slot& operator=(const Slot&) = delete;
    Slot& operator=(Slot&&) = delete;
    ~Slot() {}  // the arena destroys live values itself
    bool occupied() const { return (version & 1u) != 0; }
  };

  // The slot's value is already gone: frees its version, or retires the slot when the version
  // would wrap (version kRetired, never used again). Whether the slot may be reused.
  static bool release_version(Slot& s) {
    if (s.version == std::numeric_limits<uint32_t>::max()) {
      s.version = kRetired;
      return false;
    }
    s.version += 1;
    return true;
  }

  static uint64_t bit(size_t index) { return uint64_t{1} << (index % 64); }
  static uint64_t reserved_bit(size_t word) { return word == 0 ? 1 : 0; }
  // The bitmap's words that cover the slots below the mark.
  size_t words_below_mark() const { return slots_.empty() ? 0 : (high_ + 63) / 64; }

  // The lowest slot that is not in use, or slots_.size() when every slot is. Every word below
  // the cursor is full (all its slots in use or retired).
  size_t lowest_free() {
    const size_t words = used_.size();
    while (cursor_ < words && used_[cursor_] == ~uint64_t{0}) ++cursor_;
    if (cursor_ == words) return slots_.size();
    // Bits past the last slot are clear, so this is at most slots_.size().
    const size_t index =
        cursor_ * 64 + static_cast<size_t>(std::countr_zero(~used_[cursor_]));
    TVK_ASSERT(index <= slots_.size());
    return index;
  }
  // A slot that may be handed out again.
  void mark_free(size_t index) {
    used_[index / 64] &= ~bit(index);
    if (index / 64 < cursor_) cursor_ = index / 64;
  }

  // The slot's value is already gone; mark it free (or retire it).
  void free_slot(uint32_t index) {
    Slot& s = slots_[index];
    --live_;
    if (release_version(s)) mark_free(index);
  }

  // f(index, Slot&) for every slot whose bit is set below the mark (slot 0 aside), in
  // ascending order; f may free the slot it is given.
  template <class F>
  void for_each_in_use(F f) {
    for (size_t w = 0, n = words_below_mark(); w < n; ++w) {
      for (uint64_t bits = used_[w] & ~reserved_bit(w); bits != 0; bits &= bits - 1) {
        const size_t i = w * 64 + static_cast<size_t>(std::countr_zero(bits));
        f(i, slots_[i]);
      }
    }
  }

  void destroy_all() {
    if constexpr (!std::is_trivially_destructible_v<T>) {
      for (Slot& s : slots_) {
        if (s.occupied()) {
          s.value.~T();
          s.version += 1;
        }
      }
    }
    slots_.clear();
  }

  // The new and the moved-from state: no slots at all (insert makes the reserved slot 0).
  void reset_empty() {
    slots_.clear();
    used_.clear();
    cursor_ = 0;
    high_ = 1;
    live_ = 0;
  }

  std::vector<Slot, memory::CountingAllocator<Slot>> slots_;  // slot 0 reserved; counted
  // Bit i of word i / 64: slot i holds a value, is retired or is slot 0; counted.
  std::vector<uint64_t, memory::CountingAllocator<uint64_t>> used_;
  size_t cursor_ = 0;  // every word of used_ below it is full
  size_t high_ = 1;    // every slot from here on is free (the mark)
  size_t live_ = 0;    // occupied slots
  uint32_t first_version_ = 1;  // of a slot appended: above the versions of the slots trimmed
};

}  // namespace tarvolk
