// Size-classed node memory for the persistent collections, with per-thread free lists.
// Tested through tests/cpp/support/persistent_{vector,hash_map,hash_set}_test.cpp.
#pragma once

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <type_traits>

#include "core/support/memory_budget.h"

namespace tarvolk::node_pool {

// Size classes: 16-byte steps up to 128 bytes, then four steps per doubling (160, 192, 224,
// 256, 320, ...), so a block wastes at most a quarter of its size. A node that grows within
// its class can grow in place; the collections rely on class_of() being monotonic.
inline constexpr size_t kSmallLimit = 128;
inline constexpr unsigned kPooledClasses = 28;  // classes 0..27 cover blocks up to 4096 bytes
inline constexpr size_t kMaxPooledBytes = 4096;

namespace detail {

constexpr unsigned class_by_formula(size_t bytes) {
  if (bytes <= kSmallLimit) return bytes == 0 ? 0 : static_cast<unsigned>((bytes + 15) / 16 - 1);
  size_t b = bytes - 1;
  unsigned e = static_cast<unsigned>(std::bit_width(b)) - 1;  // floor(log2 b), at least 7
  return 8 + (e - 7) * 4 + static_cast<unsigned>((b >> (e - 2)) - 4);
}

constexpr size_t size_by_formula(unsigned c) {
  if (c < 8) return (size_t{c} + 1) * 16;
  unsigned e = (c - 8) / 4 + 7;
  return ((c - 8) % 4 + 5) * (size_t{1} << (e - 2));
}

// Every class size is a multiple of 16, so a pooled block's class depends only on its size
// rounded up to 16 bytes: one table row per 16-byte step spares the hot paths the formula.
inline constexpr auto kClassBy16 = [] {
  std::array<uint8_t, kMaxPooledBytes / 16 + 1> t{};
  for (size_t i = 0; i < t.size(); ++i) t[i] = static_cast<uint8_t>(class_by_formula(i * 16));
  return t;
}();
inline constexpr auto kClassSize = [] {
  std::array<uint32_t, kPooledClasses> t{};
  for (unsigned c = 0; c < kPooledClasses; ++c) t[c] = static_cast<uint32_t>(size_by_formula(c));
  return t;
}();

}  // namespace detail

constexpr unsigned class_of(size_t bytes) {
  if (bytes <= kMaxPooledBytes) return detail::kClassBy16[(bytes + 15) / 16];
  return detail::class_by_formula(bytes);
}

constexpr size_t class_size(unsigned c) {
  if (c < kPooledClasses) return detail::kClassSize[c];
  return detail::size_by_formula(c);
}

// The usable size of a block requested for `bytes`.
constexpr size_t capacity(size_t bytes) { return class_size(class_of(bytes)); }

static_assert(class_size(class_of(129)) == 160 && class_size(class_of(256)) == 256);
static_assert(class_size(class_of(257)) == 320 && class_of(kMaxPooledBytes) == kPooledClasses - 1);
// The tables agree with the formulas; and what they and the collections rely on: class sizes
// are multiples of 16, and class_of never decreases as the size grows.
static_assert([] {
  for (size_t b = 0; b <= kMaxPooledBytes + 64; ++b) {
    if (class_of(b) != detail::class_by_formula(b) || class_size(class_of(b)) < b) return false;
    if (b > 0 && class_of(b) < class_of(b - 1)) return false;
  }
  for (unsigned c = 0; c < kPooledClasses + 4; ++c)
    if (class_size(c) != detail::size_by_formula(c) || class_size(c) % 16 != 0) return false;
  return true;
}(), "the class tables agree with the formulas, are in steps of 16 and grow with the size");

namespace detail {

struct FreeBlock {
  FreeBlock* next;
};

// Trivially destructible, so access needs no guard; the blocks cached here are released at
// thread exit by a Reaper that the slow path registers once.
struct FreeLists {
  FreeBlock* head[kPooledClasses];
  uint32_t count[kPooledClasses];
  size_t bytes;   // held over all classes
  uint8_t state;  // kNoReaper, kLive (a Reaper will empty the lists) or kReaped (thread ending)
};
static_assert(std::is_trivially_destructible_v<FreeLists>);
inline constexpr uint8_t kNoReaper = 0, kLive = 1, kReaped = 2;
inline thread_local constinit FreeLists tl_lists{};

// Blocks kept per class: up to about 4 MiB, at least 16; and at most 16 MiB over all classes.
// A collector frees the discarded versions of a big collection in bursts of thousands of
// nodes, which the next updates need again: keeping them spares the general allocator that
// churn.
inline constexpr auto kCacheLimit = [] {
  std::array<uint32_t, kPooledClasses> t{};
  for (unsigned c = 0; c < kPooledClasses; ++c) {
    size_t n = (size_t{4} * 1024 * 1024) / class_size(c);
    t[c] = static_cast<uint32_t>(n < 16 ? 16 : n);
  }
  return t;
}();
inline constexpr size_t kMaxCachedBytes = size_t{16} * 1024 * 1024;

// Frees every block cached on this thread, its charge with it.
inline void free_cached() noexcept {
  FreeLists& l = tl_lists;
  for (unsigned c = 0; c < kPooledClasses; ++c) {
    while (FreeBlock* b = l.head[c]) {
      l.head[c] = b->next;
      std::free(b);
      memory::release(class_size(c));
    }
    l.count[c] = 0;
  }
  l.bytes = 0;
}

struct Reaper {
  ~Reaper() {
    free_cached();
    tl_lists.state = kReaped;  // blocks freed by later thread-exit destructors go straight to free()
  }
};

[[gnu::noinline]] inline void* allocate_slow(size_t size) {
  FreeLists& l = tl_lists;
  if (l.state == kNoReaper) {
    l.state = kLive;
    static thread_local Reaper reaper;
    (void)reaper;
  }
  memory::charge(size);  // may throw LimitReached; nothing is taken then
  void* p = std::malloc(size);
  if (p == nullptr) {
    memory::release(size);
    throw std::bad_alloc();
  }
  return p;
}

[[gnu::noinline]] inline void deallocate_slow(void* p, size_t size) noexcept {
  std::free(p);
  memory::release(size);
}

}  // namespace detail

#if defined(__SANITIZE_ADDRESS__)
#define TVK_NODE_POOL_DIRECT 1  // every block straight from malloc, so ASan sees each one
#endif

// A block of at least `bytes` (exactly capacity(bytes) usable), aligned for any node.
// Allocates; throws std::bad_alloc when memory runs out, memory::LimitReached past the
// budget. Blocks count in the memory account from malloc to free, cached ones included.
inline void* allocate(size_t bytes) {
#if !defined(TVK_NODE_POOL_DIRECT)
  if (bytes <= kMaxPooledBytes) {
    const unsigned c = detail::kClassBy16[(bytes + 15) / 16];
    detail::FreeLists& l = detail::tl_lists;
    if (detail::FreeBlock* b = l.head[c]) {
      l.head[c] = b->next;
      --l.count[c];
      l.bytes -= detail::kClassSize[c];
      return b;
    }
    return detail::allocate_slow(detail::kClassSize[c]);
  }
#endif
  return detail::allocate_slow(class_size(class_of(bytes)));
}

// Gives the blocks cached on this thread back to the general allocator, and their charges to
// the memory account (they count while cached): for a collection near the memory limit, when
// the cache would keep up to kMaxCachedBytes of freed nodes on the account. Allocates nothing.
inline void give_back_cached() noexcept { detail::free_cached(); }

// Returns a block obtained from allocate(bytes) with the same `bytes` class.
inline void deallocate(void* p, size_t bytes) {
#if !defined(TVK_NODE_POOL_DIRECT)
  if (bytes <= kMaxPooledBytes) {
    const unsigned c = detail::kClassBy16[(bytes + 15) / 16];
    const size_t size = detail::kClassSize[c];
    detail::FreeLists& l = detail::tl_lists;
    if (l.state == detail::kLive && l.count[c] < detail::kCacheLimit[c] &&
        l.bytes + size <= detail::kMaxCachedBytes) {
      auto* b = static_cast<detail::FreeBlock*>(p);
      b->next = l.head[c];
      l.head[c] = b;
      ++l.count[c];
      l.bytes += size;
      return;
    }
    detail::deallocate_slow(p, size);
    return;
  }
#endif
  detail::deallocate_slow(p, class_size(class_of(bytes)));
}

}  // namespace tarvolk::node_pool
