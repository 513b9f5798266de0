// SlotArena<T>: generational slots addressed by (index, version) keys; the heap's object store.
// Tested by tests/cpp/support/slot_arena_test.cpp.
//
// Rules the heap relies on:
// - Slot 0 is reserved and never holds a value, so no key with index 0 ever refers to anything
//   (Key{0, 0} serves as a null key). capacity() counts it. The array is made on the first
//   insert, so an arena that never holds a value (a compiler's heap of a form without heap
//   constants, say) costs no allocation.
// - A slot is occupied exactly when its version is odd. A new slot starts at version 1;
//   inserting into a free slot sets the low bit; freeing adds 1, making it even. Keys are only
//   ever issued with odd versions, so an even version never matches.
// - Every slot at or above the high-water mark is free, and the walks over the values (retain,
//   for_each, drain) stop there: a sweep costs the slots in use since the last one, not the
//   most the arena ever held. The free slots below it form a last-in first-out list. insert
//   takes the list's head, else the slot at the mark (raising it), else appends a new slot.
// - retain() lowers the mark to just above the highest value it keeps and lists the free
//   slots below it anew in ascending order, so the lowest is reused first: after a burst of
//   garbage the live values gather at the low indices again and the mark stays down.
// - A slot whose version would wrap past 2^32 - 1 when freed is retired: it stays free for good
//   and never reaches the free list, so no old key can ever match a newer value.
// - Slots live in one contiguous array; get() is a bounds check, a version compare and an
//   address computation. Values never move while they live (the array may grow, which moves
//   them as a whole, so pointers from get() are valid only until the next insert).
#pragma once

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
      : free_head_(other.free_head_), high_(other.high_), live_(other.live_) {
    slots_.reserve(other.slots_.size());
    try {
      for (const Slot& s : other.slots_) {
        Slot& d = slots_.emplace_back();
        if (s.occupied()) {
          new (&d.value) T(s.value);
        } else {
          d.next_free = s.next_free;
        }
        d.version = s.version;
      }
    } catch (...) {
      destroy_all();
      throw;
    }
  }
  SlotArena(SlotArena&& other) noexcept
      : slots_(std::move(other.slots_)),
        free_head_(other.free_head_),
        high_(other.high_),
        live_(other.live_) {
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
      free_head_ = other.free_head_;
      high_ = other.high_;
      live_ = other.live_;
      other.reset_empty();
    }
    return *this;
  }
  ~SlotArena() { destroy_all(); }

  // Stores v and returns its key. Allocates when no slot is free (the array grows, counted in
  // the memory account). Throws std::bad_alloc when the 32-bit index space is exhausted or
  // memory runs out, memory::LimitReached past the budget; the arena is unchanged then.
  Key insert(T v) {
    uint32_t index;
    if (free_head_ != kNoFree) {
      index = free_head_;
      Slot& s = slots_[index];
      TVK_ASSERT(!s.occupied());
      const uint32_t next = s.next_free;  // the value overwrites it
      try {
        new (&s.value) T(std::move(v));
      } catch (...) {
        s.next_free = next;  // the slot stays at the head of the free list
        throw;
      }
      free_head_ = next;
      s.version |= 1u;
    } else {
      while (high_ < slots_.size() && slots_[high_].version == kRetired) ++high_;
      if (high_ < slots_.size()) {
        index = static_cast<uint32_t>(high_);  // a free slot above the mark
        Slot& s = slots_[index];
        new (&s.value) T(std::move(v));
        s.version |= 1u;
      } else {
        if (slots_.empty()) slots_.emplace_back();  // slot 0 of a new or moved-from arena
        if (slots_.size() > kMaxIndex) throw std::bad_alloc();
        index = static_cast<uint32_t>(slots_.size());
        Slot& s = slots_.emplace_back();
        try {
          new (&s.value) T(std::move(v));
        } catch (...) {
          slots_.pop_back();
          throw;
        }
        s.version = 1;
      }
      high_ = size_t{index} + 1;
    }
    ++live_;
    return Key{index, slots_[index].version};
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
  // Whether at most a sixty-fourth of the array's room is left for new values, so that an
  // insert may soon grow it; and the bytes of the array it would then grow to (twice its room).
  bool nearly_full() const { return live_ + 1 + (slots_.capacity() >> 6) >= slots_.capacity(); }
  size_t growth_bytes() const { return 2 * slots_.capacity() * sizeof(Slot); }
  // One past the highest slot in use since the last sweep (1 when none): the walks' length.
  size_t high_water() const { return high_; }

  // Calls f(Key, T&) for every live value in ascending slot order. f must not insert or remove.
  template <class F>
  void for_each(F f) {
    for (size_t i = 1; i < high_; ++i) {
      Slot& s = slots_[i];
      if (s.occupied()) f(Key{static_cast<uint32_t>(i), s.version}, s.value);
    }
  }
  template <class F>
  void for_each(F f) const {
    for (size_t i = 1; i < high_; ++i) {
      const Slot& s = slots_[i];
      if (s.occupied()) f(Key{static_cast<uint32_t>(i), s.version}, s.value);
    }
  }

  // The sweep: visits live slots in descending order and frees each one for which
  // keep(Key, T&) is false (its value is destroyed there and then). The mark comes down to
  // just above the highest slot kept, and the free slots below it are listed lowest first.
  // keep must not insert or remove.
  template <class F>
  void retain(F keep) {
    size_t high = 1;
    uint32_t head = kNoFree;
    for (size_t i = high_; i-- > 1;) {
      Slot& s = slots_[i];
      if (s.occupied()) {
        if (keep(Key{static_cast<uint32_t>(i), s.version}, s.value)) {
          if (high == 1) high = i + 1;
          continue;
        }
        s.value.~T();
        --live_;
        if (!release_version(s)) continue;  // retired
      } else if (s.version == kRetired) {
        continue;
      }
      if (high == 1) continue;  // above the new mark: free without a list
      s.next_free = head;
      head = static_cast<uint32_t>(i);
    }
    high_ = high;
    free_head_ = head;
  }

  // Moves every live value out, in ascending slot order, as f(Key, T&&); afterwards the arena
  // is empty (all slots freed as by remove). f must not touch the arena.
  template <class F>
  void drain(F f) {
    const size_t n = high_;
    for (size_t i = 1; i < n; ++i) {
      Slot& s = slots_[i];
      if (!s.occupied()) continue;
      const Key key{static_cast<uint32_t>(i), s.version};
      T v(std::move(s.value));
      s.value.~T();
      free_slot(key.index);
      f(key, std::move(v));
    }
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
  static constexpr uint32_t kNoFree = 0;  // slot 0 is never free-listed, so 0 ends the list
  // The version of a retired slot (and of slot 0): every slot that ever held a value has a
  // higher one.
  static constexpr uint32_t kRetired = 0;
  static constexpr size_t kMaxIndex = std::numeric_limits<uint32_t>::max() - 1;

  struct Slot {
    uint32_t version = 0;
    union {
      uint32_t next_free;  // while free: the next free slot index, kNoFree at the end
      T value;             // while occupied (version odd)
    };
    Slot() : next_free(kNoFree) {}
    Slot(Slot&& o) noexcept(std::is_nothrow_move_constructible_v<T>) : version(o.version) {
      if (o.occupied()) {
        new (&value) T(std::move(o.value));
        o.value.~T();  // the vector destroys the moved-from slot without knowing its state
        o.version = 0;
        o.next_free = kNoFree;
      } else {
        next_free = o.next_free;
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
      s.next_free = kNoFree;
      return false;
    }
    s.version += 1;
    return true;
  }

  // The slot's value is already gone; mark it free and list it (or retire it).
  void free_slot(uint32_t index) {
    Slot& s = slots_[index];
    --live_;
    if (!release_version(s)) return;
    s.next_free = free_head_;
    free_head_ = index;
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
    free_head_ = kNoFree;
    high_ = 1;
    live_ = 0;
  }

  std::vector<Slot, memory::CountingAllocator<Slot>> slots_;  // slot 0 reserved; counted
  uint32_t free_head_ = kNoFree;   // the free list's head (below high_), kNoFree when none
  size_t high_ = 1;                // every slot from here on is free, none listed (the mark)
  size_t live_ = 0;                // occupied slots
};

}  // namespace tarvolk
