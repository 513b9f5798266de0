// Tracked: an element type for the persistent collection tests that counts live instances and
// copies, can be told to throw from its copy constructor, and detects use after destruction.
// FailingUpdates: makes an update fail at a copy or at one of the collection's own allocations.
// TaggedKey: equal keys told apart. keep_version: the pool of versions that the random-operation
// tests update.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

#include "core/support/memory_budget.h"

namespace tarvolk::testing {

struct Tracked {
  static inline int64_t live = 0;     // constructed minus destroyed
  static inline int64_t copies = 0;   // copy constructions and copy assignments
  static inline int64_t throw_after = -1;  // copies left before one throws; -1: never

  int64_t v;
  uint32_t canary = kAlive;

  Tracked(int64_t x = 0) : v(x) { ++live; }  // NOLINT: implicit on purpose
  Tracked(const Tracked& o) : v(o.v) {
    o.check();
    count_copy();
    ++live;
  }
  Tracked(Tracked&& o) noexcept : v(o.v) {
    o.check();
    ++live;
  }
  Tracked& operator=(const Tracked& o) {
    check();
    o.check();
    count_copy();
    v = o.v;
    return *this;
  }
  Tracked& operator=(Tracked&& o) noexcept {
    check();
    o.check();
    v = o.v;
    return *this;
  }
  ~Tracked() {
    check();
    canary = kDead;
    --live;
  }
  friend bool operator==(const Tracked& a, const Tracked& b) {
    a.check();
    b.check();
    return a.v == b.v;
  }

  void check() const {
    if (canary != kAlive) ADD_FAILURE() << "Tracked used after destruction";
  }
  static void count_copy() {
    if (throw_after == 0) throw std::runtime_error("copy failed");
    if (throw_after > 0) --throw_after;
    ++copies;
  }

  static constexpr uint32_t kAlive = 0x600dcafe, kDead = 0xdeadbeef;
};

// Resets the counters on entry and checks on exit that every Tracked made in between died.
struct LeakCheck {
  int64_t start = Tracked::live;
  LeakCheck() {
    Tracked::copies = 0;
    Tracked::throw_after = -1;
  }
  ~LeakCheck() {
    Tracked::throw_after = -1;
    EXPECT_EQ(Tracked::live, start) << "Tracked instances leaked or destroyed twice";
  }
};

// Hashes for Tracked and int64_t keys: a spread one, and ones that force collision nodes.
struct GoodHash {
  uint64_t operator()(const Tracked& t) const { return (*this)(t.v); }
  uint64_t operator()(int64_t v) const { return std::hash<int64_t>{}(v) * 0x9e3779b97f4a7c15ULL; }
};
struct FewHashes {  // three distinct hashes: three collision nodes
  uint64_t operator()(const Tracked& t) const { return (*this)(t.v); }
  uint64_t operator()(int64_t v) const { return static_cast<uint64_t>(((v % 3) + 3) % 3); }
};
struct ConstHash {  // every key collides
  uint64_t operator()(const Tracked&) const { return 42; }
  uint64_t operator()(int64_t) const { return 42; }
};
struct HalfCollide {  // pairs of keys collide; the pairs spread out
  uint64_t operator()(const Tracked& t) const { return (*this)(t.v); }
  uint64_t operator()(int64_t v) const { return GoodHash{}(v >> 1); }
};

// A key whose tag is not part of its equality or hash: tells which of two equal keys a
// collection kept. TaggedHash<H> hashes its number with H.
struct TaggedKey {
  int64_t k;
  int tag;
  bool operator==(const TaggedKey& o) const { return k == o.k; }
};
template <class H>
struct TaggedHash {
  uint64_t operator()(const TaggedKey& x) const { return H{}(x.k); }
};

// Makes updates fail part way, for one test: arm() chooses at random between a Tracked copy
// that throws and a node allocation that fails (a budget of one byte is set for the test, so
// that this thread's next flush of pending charges inside a FailScope throws
// memory::LimitReached; arming puts that flush about `room` bytes ahead). Blocks reused from
// the node pool's cache charge nothing, so few allocations fail where the pool is on; run the
// test through on_fresh_thread so that what earlier tests left in this thread's cache does not
// serve every block.
class FailingUpdates {
 public:
  int failed_copies = 0, failed_allocations = 0;

  FailingUpdates() { memory::set_budget_for_testing(1); }
  ~FailingUpdates() {
    disarm();
    memory::set_budget_for_testing(0);
  }
  template <class Rng>
  void arm(Rng& rng, int64_t max_copies) {
    disarm();
    if (rng() % 2) {
      Tracked::throw_after = static_cast<int64_t>(rng() % static_cast<uint64_t>(max_copies));
      return;
    }
    (void)memory::used();  // flushes what this thread has pending
    preload_ = memory::detail::kBatch - 1 - static_cast<int64_t>(rng() % 2048);
    memory::charge(static_cast<size_t>(preload_));
    scope_.emplace(true);
  }
  void disarm() {
    Tracked::throw_after = -1;
    scope_.reset();
    memory::release(static_cast<size_t>(preload_));
    preload_ = 0;
  }
  // After an armed update threw: counts what failed (nothing else may) and disarms.
  void caught(const std::exception& e) {
    if (dynamic_cast<const memory::LimitReached*>(&e))
      ++failed_allocations;
    else if (dynamic_cast<const std::runtime_error*>(&e))
      ++failed_copies;
    else
      ADD_FAILURE() << "unexpected exception: " << e.what();
    disarm();
  }

 private:
  int64_t preload_ = 0;
  std::optional<memory::FailScope> scope_;
};

// Runs `f` on a new thread (whose node pool cache starts empty) and waits for it.
template <class F>
void on_fresh_thread(F&& f) {
  std::thread(std::forward<F>(f)).join();
}

// Keeps `next` among at most 30 versions: appended while there are fewer, else in place of a
// random one (one draw of `rng`).
template <class Version, class Rng>
void keep_version(std::vector<Version>& versions, Version&& next, Rng& rng) {
  if (versions.size() < 30)
    versions.push_back(std::move(next));
  else
    versions[rng() % versions.size()] = std::move(next);
}

}  // namespace tarvolk::testing
