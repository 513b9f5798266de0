// Tests of core/support/persistent_vector.h: model-based random operations with old versions
// kept, trie boundaries, large sizes, structural sharing, ownership and exception safety, the
// dropped front (drop_front's offset, its trimming and its memory bound), the cut back
// (take_front), and the walk over the elements a collector must trace.
#include "core/support/persistent_vector.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <new>
#include <random>
#include <string>
#include <unordered_set>
#include <vector>

#include "support/tracked.h"

namespace tarvolk {
namespace {

using testing::FailingUpdates;
using testing::keep_version;
using testing::LeakCheck;
using testing::on_fresh_thread;
using testing::Tracked;

template <class T>
void expect_matches(const PersistentVector<T>& v, const std::vector<T>& model) {
  ASSERT_EQ(v.size(), model.size());
  ASSERT_EQ(v.empty(), model.empty());
  size_t i = 0;
  for (const T& x : v) {
    ASSERT_LT(i, model.size());
    ASSERT_EQ(x, model[i]) << "iteration, index " << i;
    ++i;
  }
  ASSERT_EQ(i, model.size());
  i = 0;
  v.for_each([&](const T& x) {
    EXPECT_EQ(x, model[i]) << "for_each, index " << i;
    ++i;
  });
  // Indexing: every element of small vectors, a sample of large ones.
  size_t step = model.size() < 3000 ? 1 : 97;
  for (size_t j = 0; j < model.size(); j += step) ASSERT_EQ(v[j], model[j]) << "index " << j;
  if (!model.empty()) {
    ASSERT_EQ(v.back(), model.back());
    ASSERT_EQ(*v.get(model.size() - 1), model.back());
  }
  ASSERT_EQ(v.get(model.size()), nullptr);
}

// 0, 1, ..., n - 1, built at once, and the same in `model`.
PersistentVector<int64_t> counting(size_t n, std::vector<int64_t>& model) {
  PersistentVector<int64_t>::Builder b;
  for (size_t i = 0; i < n; ++i) {
    b.push_back(static_cast<int64_t>(i));
    model.push_back(static_cast<int64_t>(i));
  }
  return std::move(b).build();
}

// Sizes of two- and three-level tries, on and off the boundaries.
constexpr size_t kTwoAndThreeLevels[] = {5, 33, 64, 1057, 2100, 33000, 33857, 40000};

TEST(PersistentVector, EmptyAndInitializerList) {
  PersistentVector<int> e;
  EXPECT_TRUE(e.empty());
  EXPECT_EQ(e.begin(), e.end());
  EXPECT_EQ(e.get(0), nullptr);
  EXPECT_TRUE(e.identical(PersistentVector<int>()));
  PersistentVector<int> v{1, 2, 3};
  expect_matches(v, {1, 2, 3});
  EXPECT_TRUE(v.pop_back().pop_back().pop_back().empty());
  std::vector<std::string> src{"a", "b", "c", "d"};
  auto s = PersistentVector<std::string>::from_range(src.begin(), src.end());
  expect_matches(s, src);
}

// Sizes around the points where the tail fills, the trie gains a leaf, and the root grows a
// level (32 leaves = 1024 elements + tail, 1024 leaves = 32768 + tail).
TEST(PersistentVector, PushAndPopAcrossTrieBoundaries) {
  const size_t sizes[] = {0, 1, 31, 32, 33, 64, 65, 1024, 1056, 1057, 1088, 32768, 32800, 32801, 32832, 33857};
  for (size_t n : sizes) {
    SCOPED_TRACE("size " + std::to_string(n));
    std::vector<int64_t> model;
    PersistentVector<int64_t> v;
    for (size_t i = 0; i < n; ++i) {
      v = v.push_back(static_cast<int64_t>(i * 3));
      model.push_back(static_cast<int64_t>(i * 3));
    }
    expect_matches(v, model);
    // Pop through the next few boundaries below, checking each step near the start.
    PersistentVector<int64_t> p = v;
    for (size_t k = 0; k < std::min<size_t>(n, 70); ++k) {
      p = p.pop_back();
      model.pop_back();
      ASSERT_EQ(p.size(), model.size());
      if (!model.empty()) {
        ASSERT_EQ(p.back(), model.back());
      }
    }
    expect_matches(p, model);
    EXPECT_EQ(v.size(), n);  // the original is untouched
    if (n > 0) {
      EXPECT_EQ(v.back(), static_cast<int64_t>((n - 1) * 3));
    }
  }
}

// Random operations on random earlier versions, each checked against a std::vector model;
// at the end every version kept must still match its model.
TEST(PersistentVector, RandomOperationsMatchModelAndKeepOldVersions) {
  std::mt19937_64 rng(12345);
  struct Version {
    PersistentVector<int64_t> v;
    std::vector<int64_t> m;
  };
  std::vector<Version> versions(1);
  // One version deep enough for a three-level trie.
  {
    Version big;
    PersistentVector<int64_t>::Builder b;
    for (int64_t i = 0; i < 40000; ++i) {
      b.push_back(i);
      big.m.push_back(i);
    }
    big.v = std::move(b).build();
    versions.push_back(std::move(big));
  }
  for (int step = 0; step < 20000; ++step) {
    size_t from = rng() % 4 == 0 ? rng() % versions.size() : versions.size() - 1;
    Version next = versions[from];
    int op = static_cast<int>(rng() % 13);
    int64_t x = static_cast<int64_t>(rng() % 1000000);
    if (op <= 3) {
      int pushes = 1 + static_cast<int>(rng() % 40);
      for (int k = 0; k < pushes; ++k) {
        next.v = (k % 2 ? next.v.push_back(x + k) : std::move(next.v).push_back(x + k));
        next.m.push_back(x + k);
      }
    } else if (op <= 5 && !next.m.empty()) {
      int pops = 1 + static_cast<int>(rng() % 40);
      for (int k = 0; k < pops && !next.m.empty(); ++k) {
        next.v = (k % 2 ? next.v.pop_back() : std::move(next.v).pop_back());
        next.m.pop_back();
      }
    } else if (op <= 8 && !next.m.empty()) {
      size_t i = rng() % next.m.size();
      next.v = (op == 8 ? std::move(next.v).set(i, x) : next.v.set(i, x));
      next.m[i] = x;
    } else if (op >= 10 && !next.m.empty()) {
      // Dropping from the front: a walk of single steps, or one jump (to a trie boundary, past
      // one, anywhere, or everything). Either form, on shared or owned nodes.
      size_t n = next.m.size();
      if (op == 10) {
        int steps = 1 + static_cast<int>(rng() % 70);
        for (int k = 0; k < steps && !next.m.empty(); ++k) {
          next.v = (k % 2 ? next.v.drop_front(1) : std::move(next.v).drop_front(1));
          next.m.erase(next.m.begin());
        }
      } else {
        const size_t marks[] = {32, 33, 1024, 1025, 32768, 32800};
        size_t d = op == 11 ? std::min(n, marks[rng() % 6] - rng() % 3) : rng() % (n + 1);
        if (rng() % 20 == 0) d = n;
        next.v = (rng() % 2 ? next.v.drop_front(d) : std::move(next.v).drop_front(d));
        next.m.erase(next.m.begin(), next.m.begin() + static_cast<ptrdiff_t>(d));
      }
    } else if (op == 9) {
      // Cutting the back: to a trie boundary, just past one, or anywhere.
      const size_t n = next.m.size();
      const size_t marks[] = {0, 1, 31, 32, 33, 1024, 1025, 32768, 32769};
      size_t k = rng() % 2 ? std::min(n, marks[rng() % 9]) : rng() % (n + 1);
      next.v = (rng() % 2 ? next.v.take_front(k) : std::move(next.v).take_front(k));
      next.m.resize(k);
    } else if (!next.m.empty()) {
      size_t a = rng() % (next.m.size() + 1), b = rng() % (next.m.size() + 1);
      if (a > b) std::swap(a, b);
      next.v = next.v.slice(a, b);
      next.m = std::vector<int64_t>(next.m.begin() + static_cast<ptrdiff_t>(a),
                                    next.m.begin() + static_cast<ptrdiff_t>(b));
    }
    ASSERT_EQ(next.v.size(), next.m.size());
    if (!next.m.empty()) {
      ASSERT_EQ(next.v.back(), next.m.back());
      ASSERT_EQ(next.v[0], next.m[0]);
    }
    if (step % 500 == 0) expect_matches(next.v, next.m);
    if (versions.size() < 40)
      versions.push_back(std::move(next));
    else
      versions[1 + rng() % (versions.size() - 1)] = std::move(next);
  }
  for (const Version& ver : versions) expect_matches(ver.v, ver.m);
}

TEST(PersistentVector, MillionElements) {
  const size_t n = 1000000;
  PersistentVector<int64_t>::Builder b;
  for (size_t i = 0; i < n; ++i) b.push_back(static_cast<int64_t>(i));
  EXPECT_EQ(b.size(), n);
  PersistentVector<int64_t> v = std::move(b).build();
  size_t i = 0;
  bool in_order = true;
  for (int64_t x : v) in_order &= x == static_cast<int64_t>(i++);
  EXPECT_TRUE(in_order);
  EXPECT_EQ(i, n);
  PersistentVector<int64_t> w = v;
  std::mt19937_64 rng(3);
  for (int k = 0; k < 1000; ++k) {
    size_t at = rng() % n;
    w = w.set(at, -static_cast<int64_t>(at));
    ASSERT_EQ(w[at], -static_cast<int64_t>(at));
    ASSERT_EQ(v[at], static_cast<int64_t>(at));
  }
  // Down to empty one pop at a time (each pop a persistent step).
  for (size_t k = n; k > 0; --k) {
    ASSERT_EQ(v.back(), static_cast<int64_t>(k - 1));
    v = v.pop_back();
  }
  EXPECT_TRUE(v.empty());
  EXPECT_EQ(w.size(), n);
}

// A persistent update copies a tail or one path, never the whole vector.
TEST(PersistentVector, UpdatesShareStructure) {
  LeakCheck leaks;
  PersistentVector<Tracked>::Builder b;
  for (int i = 0; i < 100000; ++i) b.push_back(Tracked(i));
  PersistentVector<Tracked> v = std::move(b).build();
  EXPECT_EQ(Tracked::copies, 0) << "building moves the elements in";

  struct Case {
    const char* what;
    std::function<PersistentVector<Tracked>(const PersistentVector<Tracked>&)> op;
    int64_t max_copies;
  };
  const Case cases[] = {
      {"copy", [](const auto& x) { return x; }, 0},
      {"push_back", [](const auto& x) { return x.push_back(Tracked(1)); }, 32},
      {"pop_back", [](const auto& x) { return x.pop_back(); }, 31},
      {"set in the trie", [](const auto& x) { return x.set(500, Tracked(1)); }, 32},
      {"set in the tail", [](const auto& x) { return x.set(99999, Tracked(1)); }, 32},
      {"slice of everything", [](const auto& x) { return x.slice(0, x.size()); }, 0},
      {"slice of a suffix", [](const auto& x) { return x.slice(40000, x.size()); }, 0},
      {"drop_front", [](const auto& x) { return x.drop_front(1); }, 0},
      {"drop_front past the root's first child", [](const auto& x) { return x.drop_front(70000); }, 0},
      {"push_back after drop_front", [](const auto& x) { return x.drop_front(5).push_back(1); }, 32},
      {"set after drop_front", [](const auto& x) { return x.drop_front(5).set(0, Tracked(1)); }, 32},
  };
  for (const Case& c : cases) {
    Tracked::copies = 0;
    PersistentVector<Tracked> r = c.op(v);
    EXPECT_LE(Tracked::copies, c.max_copies) << c.what;
  }
  EXPECT_TRUE(v.slice(0, v.size()).identical(v));
  EXPECT_FALSE(v.set(3, Tracked(3)).identical(v));

  // An rvalue update of a vector that owns its nodes alone copies nothing; of a shared one, it
  // copies like the persistent update and leaves the other owner as it was.
  Tracked::copies = 0;
  PersistentVector<Tracked> u = v.push_back(Tracked(-1));
  int64_t after_first = Tracked::copies;
  for (int i = 0; i < 1000; ++i) u = std::move(u).push_back(Tracked(i));
  u = std::move(u).set(10, Tracked(7));
  EXPECT_EQ(Tracked::copies - after_first, 32) << "only the one shared leaf under index 10";
  EXPECT_EQ(v.size(), 100000u);
  EXPECT_EQ(v[10].v, 10);
  EXPECT_EQ(u[10].v, 7);
}

// A range counted in advance fills at most one leaf at once: the result grows, shrinks and
// changes like a vector built element by element, and a copy that throws half-way frees the
// elements made so far.
TEST(PersistentVector, FromCountedRange) {
  LeakCheck leaks;
  for (size_t n : {size_t{1}, size_t{2}, size_t{31}, size_t{32}, size_t{33}}) {
    SCOPED_TRACE("size " + std::to_string(n));
    std::vector<Tracked> model;
    for (size_t i = 0; i < n; ++i) model.emplace_back(static_cast<int64_t>(i));
    auto v = PersistentVector<Tracked>::from_range(model.begin(), model.end());
    expect_matches(v, model);
    auto grown = v;
    for (int i = 0; i < 40; ++i) grown = std::move(grown).push_back(Tracked(100 + i));
    expect_matches(v, model);
    EXPECT_EQ(grown.size(), n + 40);
    EXPECT_EQ(grown[n - 1].v, static_cast<int64_t>(n - 1));
    EXPECT_EQ(grown[n + 39].v, 139);
    EXPECT_TRUE(v.set(0, Tracked(-1)).pop_back().size() == n - 1);
    Tracked::throw_after = static_cast<int64_t>(n / 2);
    EXPECT_THROW((PersistentVector<Tracked>::from_range(model.begin(), model.end())),
                 std::runtime_error);
    Tracked::throw_after = -1;
  }
}

TEST(PersistentVector, EqualitySliceAndDrain) {
  LeakCheck leaks;
  std::vector<Tracked> model;
  for (int i = 0; i < 3000; ++i) model.emplace_back(i);
  auto v = PersistentVector<Tracked>::from_range(model.begin(), model.end());
  auto w = PersistentVector<Tracked>::from_range(model.begin(), model.end());
  EXPECT_TRUE(v == w);
  EXPECT_FALSE(v == w.set(2999, Tracked(0)));
  EXPECT_FALSE(v == w.set(0, Tracked(-5)));
  EXPECT_FALSE(v == w.pop_back());
  EXPECT_TRUE(v == v.push_back(Tracked(1)).pop_back());

  auto s = v.slice(100, 2100);
  std::vector<Tracked> ms(model.begin() + 100, model.begin() + 2100);
  expect_matches(s, ms);
  EXPECT_TRUE(v.slice(5, 5).empty());

  // drain hands over the elements of nodes it frees and leaves shared ones alone.
  PersistentVector<Tracked> shared = v.slice(0, 3000);  // the same nodes
  int64_t sum = 0, seen = 0;
  std::move(v).drain([&](Tracked&& t) { sum += t.v, ++seen; });
  EXPECT_EQ(seen, 0) << "every node is still shared";
  EXPECT_TRUE(v.empty());
  std::move(shared).drain([&](Tracked&& t) {
    Tracked mine(std::move(t));
    sum += mine.v, ++seen;
  });
  EXPECT_EQ(seen, 3000);
  EXPECT_EQ(sum, 2999 * 3000 / 2);
}

// Random operations with element copies or node allocations that sometimes fail: each version
// either gets its update or stays as it was, nothing leaks, nothing is destroyed twice.
TEST(PersistentVector, FailedCopiesAndAllocationsLeaveEveryVersionWhole) {
  on_fresh_thread([] {
    LeakCheck leaks;
    FailingUpdates failing;
    std::mt19937_64 rng(99);
    struct Version {
      PersistentVector<Tracked> v;
      std::vector<int64_t> m;
    };
    std::vector<Version> versions(1);
    for (int step = 0; step < 6000; ++step) {
      size_t from = rng() % versions.size();
      Version next = versions[from];
      int op = static_cast<int>(rng() % 8);
      int64_t x = static_cast<int64_t>(rng() % 1000);
      failing.arm(rng, 40);
      try {
        if (op <= 2) {
          next.v = op == 0 ? std::move(next.v).push_back(Tracked(x)) : next.v.push_back(Tracked(x));
          next.m.push_back(x);
        } else if (op == 3 && !next.m.empty()) {
          next.v = next.v.pop_back();
          next.m.pop_back();
        } else if (op == 6) {  // copies nothing, so never throws: it mixes offsets into the rest
          size_t d = rng() % (next.m.size() / 2 + 2);
          d = std::min(d, next.m.size());
          next.v = next.v.drop_front(d);
          next.m.erase(next.m.begin(), next.m.begin() + static_cast<ptrdiff_t>(d));
        } else if (op == 7) {  // copies part of a leaf and the right edge
          const size_t k = rng() % (next.m.size() + 1);
          next.v = rng() % 2 ? next.v.take_front(k) : std::move(next.v).take_front(k);
          next.m.resize(k);
        } else if (!next.m.empty()) {
          size_t i = rng() % next.m.size();
          next.v = op == 4 ? next.v.set(i, Tracked(x)) : std::move(next.v).set(i, Tracked(x));
          next.m[i] = x;
        }
      } catch (const std::exception& e) {
        failing.caught(e);
        continue;  // `next` may be half-updated after an rvalue step; it is only dropped
      }
      failing.disarm();
      keep_version(versions, std::move(next), rng);
    }
    EXPECT_GT(failing.failed_copies, 100);
    EXPECT_GT(failing.failed_allocations, 0);
    for (const Version& ver : versions) {
      ASSERT_EQ(ver.v.size(), ver.m.size());
      size_t i = 0;
      for (const Tracked& t : ver.v) ASSERT_EQ(t.v, ver.m[i++]);
    }
  });
}


// ---- the cut back ------------------------------------------------------------------------

// Cutting at the trie's boundaries (inside the tail, at a leaf, a root child, a root level),
// from vectors whose front was dropped or not, then updating at both ends.
TEST(PersistentVector, TakeFrontAtBoundariesThenUpdate) {
  for (size_t n : kTwoAndThreeLevels) {
    std::vector<int64_t> model;
    const PersistentVector<int64_t> whole = counting(n, model);
    for (size_t d : {size_t{0}, size_t{1}, size_t{33}, size_t{1025}}) {
      if (d > n) continue;
      const PersistentVector<int64_t> v = whole.drop_front(d);
      const std::vector<int64_t> vm(model.begin() + static_cast<ptrdiff_t>(d), model.end());
      const size_t len = vm.size();
      const size_t tail_start = len == 0 ? 0 : (len - 1) & ~size_t{31};
      const size_t cuts[] = {0, 1, 31, 32, 33, 1023, 1024, 1025, 32767, 32768, 32769,
                             tail_start, tail_start + 1, len - 1, len};
      for (size_t k : cuts) {
        if (k > len) continue;
        SCOPED_TRACE("size " + std::to_string(n) + ", drop " + std::to_string(d) + ", take " +
                     std::to_string(k));
        std::vector<int64_t> m(vm.begin(), vm.begin() + static_cast<ptrdiff_t>(k));
        PersistentVector<int64_t> w = v.take_front(k);
        expect_matches(w, m);
        EXPECT_TRUE(w == PersistentVector<int64_t>::from_range(m.begin(), m.end()));
        EXPECT_TRUE(w == v.slice(0, k)) << "a prefix slice";
        PersistentVector<int64_t> owned = v;
        EXPECT_TRUE(w == std::move(owned).take_front(k)) << "in place";
        // Grow past the next root level, change both ends, then pop back across the cut.
        for (int64_t j = 0; j < 1100; ++j) {
          w = j % 3 ? std::move(w).push_back(-j) : w.push_back(-j);
          m.push_back(-j);
        }
        w = w.set(0, 7).set(m.size() - 1, 8);
        m[0] = 7;
        m.back() = 8;
        expect_matches(w, m);
        for (size_t j = 0; j < 1100 + 40 && !m.empty(); ++j) {
          w = j % 2 ? std::move(w).pop_back() : w.pop_back();
          m.pop_back();
        }
        expect_matches(w, m);
        expect_matches(v, vm);  // the original is untouched
      }
    }
  }
}

// Popping a vector down to nothing by take_front copies fewer than 32 elements per step, keeps
// every version met as it was, and a vector nobody else holds lets go of what it cuts.
TEST(PersistentVector, TakeFrontWalkSharesAndFrees) {
  LeakCheck leaks;
  const int64_t n = 40000;
  const int64_t base = Tracked::live;
  PersistentVector<Tracked>::Builder b;
  for (int64_t i = 0; i < n; ++i) b.push_back(Tracked(i));
  PersistentVector<Tracked> w = std::move(b).build();
  std::vector<PersistentVector<Tracked>> kept;
  for (int64_t i = n; i > 0; --i) {
    if (i % 997 == 0) kept.push_back(w);
    const int64_t before = Tracked::copies;
    w = i % 2 ? w.take_front(static_cast<size_t>(i - 1))
              : std::move(w).take_front(static_cast<size_t>(i - 1));
    ASSERT_LT(Tracked::copies - before, 32);
    ASSERT_EQ(w.size(), static_cast<size_t>(i - 1));
  }
  EXPECT_TRUE(w.empty());
  for (const PersistentVector<Tracked>& k : kept) {
    int64_t at = 0;
    for (const Tracked& t : k) ASSERT_EQ(t.v, at++);
    ASSERT_EQ(static_cast<size_t>(at), k.size());
  }
  kept.clear();
  // Cut once from a big vector held alone: what is cut is freed.
  PersistentVector<Tracked>::Builder big;
  for (int64_t i = 0; i < 100000; ++i) big.push_back(Tracked(i));
  PersistentVector<Tracked> v = std::move(big).build().take_front(1500);
  EXPECT_EQ(Tracked::live - base, 1500);
  v = v.take_front(40);
  EXPECT_EQ(Tracked::live - base, 40);
}

// ---- the dropped front --------------------------------------------------------------------

// Dropping at the trie's boundaries (inside the first leaf, at and past a leaf, a root child,
// the tail's start) on two- and three-level tries, then updating at both ends.
TEST(PersistentVector, DropFrontAtBoundariesThenUpdate) {
  for (size_t n : kTwoAndThreeLevels) {
    std::vector<int64_t> model;
    const PersistentVector<int64_t> v = counting(n, model);
    const size_t tail_start = (n - 1) & ~size_t{31};
    const size_t drops[] = {1, 31, 32, 33, 1023, 1024, 1025, 32767, 32768, 32769,
                            tail_start - 1, tail_start, n - 1, n};
    for (size_t d : drops) {
      if (d > n) continue;
      SCOPED_TRACE("size " + std::to_string(n) + ", drop " + std::to_string(d));
      std::vector<int64_t> m(model.begin() + static_cast<ptrdiff_t>(d), model.end());
      PersistentVector<int64_t> w = v.drop_front(d);
      expect_matches(w, m);
      EXPECT_EQ(w.empty(), d == n);
      // Equal to a vector built afresh (other layout) and to the same drop (same layout).
      EXPECT_TRUE(w == PersistentVector<int64_t>::from_range(m.begin(), m.end()));
      EXPECT_TRUE(w == v.drop_front(d));
      EXPECT_TRUE(w == v.slice(d, n)) << "a suffix slice";
      if (!m.empty()) {
        EXPECT_FALSE(w == v.drop_front(d).set(m.size() - 1, -1));
        EXPECT_FALSE(w == v.drop_front(d).set(0, -1));
        if (d > 0) {
          EXPECT_FALSE(w == v.drop_front(d - 1).pop_back()) << "shifted by one";
        }
      }
      // Grow past the next root level (a Builder started from the dropped vector, then
      // pushes), change both ends, cut a middle, then pop to empty.
      PersistentVector<int64_t>::Builder more(w);
      for (int64_t k = 0; k < 1100; ++k) {
        if (k < 500) {
          more.push_back(-k);
        } else {
          if (k == 500) w = std::move(more).build();
          w = k % 3 ? std::move(w).push_back(-k) : w.push_back(-k);
        }
        m.push_back(-k);
      }
      w = w.set(0, 7).set(m.size() - 1, 8);
      m[0] = 7;
      m.back() = 8;
      expect_matches(w, m);
      expect_matches(w.slice(1, m.size() - 1), std::vector<int64_t>(m.begin() + 1, m.end() - 1));
      for (size_t k = 0; !m.empty(); ++k) {
        w = k % 2 ? std::move(w).pop_back() : w.pop_back();
        m.pop_back();
        if (k % 61 == 0) expect_matches(w, m);
      }
      EXPECT_TRUE(w.empty());
      EXPECT_TRUE(w.identical(PersistentVector<int64_t>()));
      expect_matches(v, model);  // the original is untouched
    }
  }
}

// A walk with drop_front(1) copies no element; every version met stays as it was.
TEST(PersistentVector, DropFrontWalkSharesAndKeepsOldVersions) {
  LeakCheck leaks;
  const int64_t n = 40000;
  PersistentVector<Tracked>::Builder b;
  for (int64_t i = 0; i < n; ++i) b.push_back(Tracked(i));
  const PersistentVector<Tracked> v = std::move(b).build();
  std::vector<PersistentVector<Tracked>> kept;
  PersistentVector<Tracked> w = v;
  for (int64_t i = 0; i < n; ++i) {
    ASSERT_EQ(w[0].v, i);
    ASSERT_EQ(w.size(), static_cast<size_t>(n - i));
    if (i % 997 == 0) kept.push_back(w);
    w = i % 2 ? w.drop_front(1) : std::move(w).drop_front(1);
  }
  EXPECT_TRUE(w.empty());
  EXPECT_EQ(Tracked::copies, 0);
  for (size_t k = 0; k < kept.size(); ++k) {
    const int64_t start = static_cast<int64_t>(k) * 997;
    ASSERT_EQ(kept[k].size(), static_cast<size_t>(n - start));
    int64_t by_iter = start, by_for_each = start;
    bool ok = true;
    for (const Tracked& t : kept[k]) ok &= t.v == by_iter++;
    kept[k].for_each([&](const Tracked& t) { ok &= t.v == by_for_each++; });
    ok &= by_iter == n && by_for_each == n;
    EXPECT_TRUE(ok) << "version from " << start;
    EXPECT_EQ(kept[k].back().v, n - 1);
  }
}

// The dropped front does not pile up: a queue (push at the back, drop at the front) holds
// about its own length, and a walk over a vector nobody else holds frees what it passes.
TEST(PersistentVector, DropFrontMemoryStaysBounded) {
  LeakCheck leaks;
  const int64_t base = Tracked::live;
  struct Case {
    int64_t window, slack;  // dead elements may fill one child of the root
  };
  for (Case c : {Case{50, 32}, Case{2000, 1024 + 32}}) {
    PersistentVector<Tracked> q;
    for (int64_t i = 0; i < c.window; ++i) q = q.push_back(Tracked(i));
    int64_t most = 0;
    for (int64_t i = c.window; i < 200000; ++i) {
      q = q.drop_front(1).push_back(Tracked(i));
      most = std::max(most, Tracked::live - base);
    }
    EXPECT_EQ(q[0].v, 200000 - c.window);
    EXPECT_LE(most, c.window + c.slack) << "window " << c.window;
  }
  PersistentVector<Tracked>::Builder b;
  for (int64_t i = 0; i < 100000; ++i) b.push_back(Tracked(i));
  PersistentVector<Tracked> w = std::move(b).build();
  for (int64_t i = 0; i < 75000; ++i) w = std::move(w).drop_front(1);
  EXPECT_LE(Tracked::live - base, 25000 + 32768) << "a root child spans 32768 here";
  // drain hands over the dropped elements its nodes still hold, with the live ones.
  int64_t seen = 0;
  const int64_t held = Tracked::live - base;
  std::move(w).drain([&](Tracked&&) { ++seen; });
  EXPECT_EQ(seen, held);
}

// An element that says whether it refers to a collected object, as the machine's values do;
// `id` is unique to each element written, so a walk can tell which ones it met.
struct RefValue {
  int64_t id = 0;
  bool heap = false;
  bool is_heap_ref() const { return heap; }
  friend bool operator==(const RefValue&, const RefValue&) = default;
};

// Collections over the kept versions, each walking them in a random order with
// for_each_traced_once and then clearing the stamps of the nodes it handed over: every traced
// element of every version is met in each collection (a version that shares nodes with one
// walked before skips them, and no stamp outlives its collection to hide them from the next),
// nothing met is foreign, no node is handed over twice, and no collection meets more than the
// versions' own walks would. The first collection is cut short by its log of stamped nodes
// refusing one (as a list that cannot grow does): a node is stamped only once it is logged, so
// clearing the logged ones leaves none stamped for the next.
template <class Vec>
void check_collections(const std::vector<const Vec*>& kept,
                       const std::vector<std::vector<RefValue>>& models, std::mt19937_64& rng) {
  std::unordered_set<int64_t> held, traced;
  size_t plain_walks = 0;
  for (size_t i = 0; i < kept.size(); ++i) {
    for (const RefValue& e : models[i]) {
      held.insert(e.id);
      if (e.heap) traced.insert(e.id);
    }
    plain_walks += kept[i]->for_each_traced([](const RefValue&) {});
  }
  std::vector<size_t> order(kept.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  for (int round = 0; round < 4; ++round) {
    std::shuffle(order.begin(), order.end(), rng);
    const size_t refused = round == 0 ? rng() % 64 : SIZE_MAX;
    std::unordered_set<int64_t> seen;
    std::vector<void*> stamps;
    size_t visited = 0;
    try {
      for (size_t i : order) {
        size_t calls = 0;
        const TracedWalk w = kept[i]->for_each_traced_once(
            [&](const RefValue& e) {
              ++calls;
              EXPECT_TRUE(held.count(e.id)) << "met an element no version holds: " << e.id;
              seen.insert(e.id);
            },
            [&](void* node) {
              if (stamps.size() == refused) throw std::bad_alloc();
              stamps.push_back(node);
            });
        EXPECT_EQ(w.visited, calls);
        visited += w.visited;
      }
    } catch (const std::bad_alloc&) {
      for (void* node : stamps) Vec::clear_stamp(node);
      continue;
    }
    for (int64_t id : traced) EXPECT_TRUE(seen.count(id)) << "round " << round << ": " << id;
    EXPECT_LE(visited, plain_walks);
    EXPECT_EQ(std::unordered_set<void*>(stamps.begin(), stamps.end()).size(), stamps.size());
    for (void* node : stamps) Vec::clear_stamp(node);
  }
}

// Every version kept, after random persistent and in-place pushes, pops, replacements (which
// turn an element traced or untraced), front drops, slices and small counted ranges:
// for_each_traced reaches each traced live element, meets no dropped or foreign element,
// reports what it visited, and skips whole a version that never held a traced element even
// when it shares nodes with versions that do.
TEST(PersistentVector, TracedWalkReachesEveryTracedElement) {
  using Vec = PersistentVector<RefValue>;
  std::mt19937_64 rng(2024);
  int64_t next_id = 0;
  auto fresh = [&](bool heap) { return RefValue{next_id++, heap}; };
  struct Version {
    Vec v;
    std::vector<RefValue> m;
    bool ever_traced = false;
  };
  std::vector<Version> versions(1);
  {
    Version plain;  // deep enough for a three-level trie, immediates only
    for (int i = 0; i < 40000; ++i) {
      plain.m.push_back(fresh(false));
      plain.v = std::move(plain.v).push_back(plain.m.back());
    }
    versions.push_back(std::move(plain));
  }
  auto check = [&](const Version& ver) {
    std::unordered_set<int64_t> live, seen;
    for (const RefValue& e : ver.m) live.insert(e.id);
    size_t calls = 0;
    const size_t visited = ver.v.for_each_traced([&](const RefValue& e) {
      ++calls;
      EXPECT_TRUE(live.count(e.id)) << "visited an element the version does not hold: " << e.id;
      seen.insert(e.id);
    });
    EXPECT_EQ(visited, calls);
    for (const RefValue& e : ver.m) {
      if (e.heap) {
        EXPECT_TRUE(seen.count(e.id)) << "traced element " << e.id << " not visited";
      }
    }
    if (!ver.ever_traced) {
      EXPECT_EQ(visited, 0u);
    }
  };
  for (int step = 0; step < 6000; ++step) {
    Version next = versions[rng() % 4 == 0 ? rng() % versions.size() : versions.size() - 1];
    const bool rvalue = rng() % 2;
    const bool heap = rng() % 16 == 0;
    const int op = static_cast<int>(rng() % 10);
    if (op <= 3 || next.m.empty()) {
      const int pushes = 1 + static_cast<int>(rng() % 70);
      for (int k = 0; k < pushes; ++k) {
        const RefValue e = fresh(heap && k == 0);
        next.v = rvalue ? std::move(next.v).push_back(e) : next.v.push_back(e);
        next.m.push_back(e);
      }
    } else if (op == 4) {
      const size_t pops = std::min<size_t>(next.m.size(), 1 + rng() % 40);
      for (size_t k = 0; k < pops; ++k) {
        next.v = rvalue ? std::move(next.v).pop_back() : next.v.pop_back();
        next.m.pop_back();
      }
    } else if (op <= 6) {
      const size_t i = rng() % next.m.size();
      const RefValue e = fresh(heap || rng() % 4 == 0);
      next.v = rvalue ? std::move(next.v).set(i, e) : next.v.set(i, e);
      next.m[i] = e;
    } else if (op == 7) {
      const size_t d = rng() % 2 ? rng() % 40 : rng() % (next.m.size() + 1);
      const size_t dropped = std::min(d, next.m.size());
      next.v = rvalue ? std::move(next.v).drop_front(dropped) : next.v.drop_front(dropped);
      next.m.erase(next.m.begin(), next.m.begin() + static_cast<ptrdiff_t>(dropped));
    } else if (op == 8) {
      size_t a = rng() % (next.m.size() + 1), b = rng() % (next.m.size() + 1);
      if (a > b) std::swap(a, b);
      next.v = next.v.slice(a, b);
      next.m = std::vector<RefValue>(next.m.begin() + static_cast<ptrdiff_t>(a),
                                     next.m.begin() + static_cast<ptrdiff_t>(b));
    } else {
      std::vector<RefValue> small;
      for (size_t k = 0, n = 1 + rng() % 32; k < n; ++k) small.push_back(fresh(heap && k == n / 2));
      next.v = Vec::from_range(small.begin(), small.end());
      next.m = small;
      next.ever_traced = false;
    }
    next.ever_traced = next.ever_traced || heap || (op == 5 || op == 6);
    if (step % 50 == 0) check(next);
    if (versions.size() < 30)
      versions.push_back(std::move(next));
    else
      versions[2 + rng() % (versions.size() - 2)] = std::move(next);
    if (step % 500 == 0) {
      std::vector<const Vec*> kept;
      std::vector<std::vector<RefValue>> models;
      for (const Version& ver : versions) {
        kept.push_back(&ver.v);
        models.push_back(ver.m);
      }
      check_collections(kept, models, rng);
    }
  }
  for (const Version& ver : versions) check(ver);
}

// A big vector of immediates costs the walk nothing however it was built; one traced element
// costs its leaf; one dropped from the front is not met again.
TEST(PersistentVector, TracedWalkVisitsOnlyTheLeavesOfTracedElements) {
  using Vec = PersistentVector<RefValue>;
  auto walk = [](const Vec& v) { return v.for_each_traced([](const RefValue&) {}); };
  Vec big;
  for (int64_t i = 0; i < 100000; ++i) big = big.push_back(RefValue{i, false});  // as conj does
  EXPECT_EQ(walk(big), 0u);
  const Vec one = big.set(500, RefValue{-1, true});
  size_t found = 0;
  EXPECT_EQ(one.for_each_traced([&](const RefValue& e) { found += e.heap; }), 32u);
  EXPECT_EQ(found, 1u);
  EXPECT_EQ(walk(big), 0u) << "old version unmarked";
  Vec grown = one;
  for (int64_t i = 0; i < 5000; ++i) grown = grown.push_back(RefValue{i, false});
  EXPECT_EQ(walk(grown), 32u) << "growth adds no traced leaf";
  const Vec tail = big.push_back(RefValue{-2, true});
  EXPECT_EQ(walk(tail), 1u) << "the tail's one element";
  found = 0;
  one.drop_front(501).for_each_traced([&](const RefValue& e) { found += e.heap; });
  EXPECT_EQ(found, 0u) << "a dropped element is not met";
}

// Versions kept one per push (an undo history) and one per front drop (suffixes) share nearly
// all their nodes: a collection's once-walks meet each shared leaf once, so together they cost
// the distinct nodes (about the longest version plus each version's own tail or cut leaf), not
// the sum of the versions' sizes, in whatever order the versions are walked (the shortest
// suffixes first walk the shared nodes through the ones their fronts cut); and the next
// collection meets every element again.
TEST(PersistentVector, OnceWalksOfSharedVersionsMeetEachNodeOnce) {
  using Vec = PersistentVector<RefValue>;
  const size_t n = 3000;  // three levels: root children span 1024 elements
  const size_t most = n + 32 * n;
  struct Case {
    const char* what;
    bool prefixes;
    std::vector<size_t> drops;  // the suffixes kept beside the whole vector
  } cases[] = {{"every prefix", true, {}},
               {"every suffix", false, {}},
               {"a few suffixes", false, {100, 1500, 2100}}};
  for (Case& c : cases) {
    if (!c.prefixes && c.drops.empty()) {
      for (size_t i = 1; i < n; ++i) c.drops.push_back(i);
    }
    std::vector<Vec> kept;
    Vec v;
    for (int64_t i = 0; i < static_cast<int64_t>(n); ++i) {
      v = v.push_back(RefValue{i, true});
      if (c.prefixes) kept.push_back(v);
    }
    if (!c.prefixes) {
      kept.push_back(v);
      for (size_t d : c.drops) kept.push_back(v.drop_front(d));
    }
    size_t sum = 0;
    for (const Vec& k : kept) sum += k.for_each_traced([](const RefValue&) {});
    // Walked longest first, then shortest first (the fronts cut shared nodes before the whole
    // version stamps them), then longest first again.
    for (int round = 0; round < 3; ++round) {
      std::unordered_set<int64_t> seen;
      std::vector<void*> stamps;
      size_t visited = 0;
      for (size_t j = 0; j < kept.size(); ++j) {
        const size_t i = round == 1 ? kept.size() - 1 - j : j;
        visited += kept[i]
                       .for_each_traced_once([&](const RefValue& e) { seen.insert(e.id); },
                                             [&](void* node) { stamps.push_back(node); })
                       .visited;
      }
      EXPECT_EQ(seen.size(), n) << c.what << ", round " << round;
      EXPECT_LE(visited, most) << c.what << ", round " << round;
      for (void* node : stamps) Vec::clear_stamp(node);
    }
    if (kept.size() == n) {
      EXPECT_GE(sum, n * n / 2) << c.what;
    }
  }
}

}  // namespace
}  // namespace tarvolk
