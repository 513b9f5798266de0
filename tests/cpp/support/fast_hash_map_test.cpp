// Tests of core/support/fast_hash_map.h: a growth whose allocation fails (at every growth of a
// map and a set, inserting, reserving and copying) leaves the table as it was and usable; the
// same with counted allocations past a tiny budget and element copies that throw, among random
// insertions and erasures; and every growth that abseil makes finds its block made ready (the
// allocator asserts it in test builds).
#include "core/support/fast_hash_map.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <map>
#include <new>
#include <random>
#include <set>
#include <string>
#include <type_traits>
#include <utility>

#include "core/support/memory_budget.h"
#include "support/tracked.h"

namespace tarvolk {
namespace {

using testing::FailingUpdates;
using testing::GoodHash;
using testing::LeakCheck;
using testing::Tracked;

// ---- An allocator that fails when told ---------------------------------------------------

struct Failures {
  static inline int64_t fail_in = -1;  // allocations left before one throws; -1: none will
  static inline int64_t live = 0;      // blocks allocated and not freed
};

template <class T>
struct FailingAllocator {
  using value_type = T;
  FailingAllocator() noexcept = default;
  template <class U>
  FailingAllocator(const FailingAllocator<U>&) noexcept {}
  T* allocate(size_t n) {
    if (Failures::fail_in == 0) {
      Failures::fail_in = -1;
      throw std::bad_alloc();
    }
    if (Failures::fail_in > 0) --Failures::fail_in;
    ++Failures::live;
    return static_cast<T*>(::operator new(n * sizeof(T)));
  }
  void deallocate(T* p, size_t n) noexcept {
    --Failures::live;
    ::operator delete(p, n * sizeof(T));
  }
  friend bool operator==(const FailingAllocator&, const FailingAllocator&) { return true; }
};

// ---- The tables under test ---------------------------------------------------------------

// Each kind: the table, how to add element i by each inserting member, and whether it holds i.
struct IntMap {
  using Table = FastHashMap<int64_t, int64_t, absl::Hash<int64_t>, std::equal_to<int64_t>,
                            FailingAllocator<std::pair<const int64_t, int64_t>>>;
  static constexpr int kWays = 5;
  static void add(Table& t, int64_t i, int way) {
    switch (way) {
      case 0: t.emplace(i, -i); break;
      case 1: t.insert({i, -i}); break;
      case 2: t.try_emplace(i, -i); break;
      case 3: t[i] = -i; break;
      default: t.insert_or_assign(i, -i); break;
    }
  }
  static bool holds(const Table& t, int64_t i) {
    auto it = t.find(i);
    return it != t.end() && it->second == -i;
  }
};

// Values made outside the table (their copies may throw).
struct TextMap {
  using Table = FastHashMap<int64_t, std::string, absl::Hash<int64_t>, std::equal_to<int64_t>,
                            FailingAllocator<std::pair<const int64_t, std::string>>>;
  static constexpr int kWays = 3;
  static std::string text(int64_t i) { return "a text longer than the inline buffer " + std::to_string(i); }
  static void add(Table& t, int64_t i, int way) {
    const std::string v = text(i);
    switch (way) {
      case 0: t.emplace(i, v); break;
      case 1: t.try_emplace(i, v); break;
      default: t[i] = v; break;
    }
  }
  static bool holds(const Table& t, int64_t i) {
    auto it = t.find(i);
    return it != t.end() && it->second == text(i);
  }
};

struct IntSet {
  using Table = FastHashSet<int64_t, absl::Hash<int64_t>, std::equal_to<int64_t>,
                            FailingAllocator<int64_t>>;
  static constexpr int kWays = 2;
  static void add(Table& t, int64_t i, int way) {
    if (way == 0)
      t.insert(i);
    else
      t.emplace(i);
  }
  static bool holds(const Table& t, int64_t i) { return t.contains(i); }
};

// Wide slots: larger blocks for the same capacities.
struct WideSet {
  using Wide = std::array<int64_t, 6>;
  using Table = FastHashSet<Wide, absl::Hash<Wide>, std::equal_to<Wide>, FailingAllocator<Wide>>;
  static constexpr int kWays = 1;
  static Wide wide(int64_t i) { return {i, 1, 2, 3, 4, -i}; }
  static void add(Table& t, int64_t i, int) { t.insert(wide(i)); }
  static bool holds(const Table& t, int64_t i) { return t.contains(wide(i)); }
};

template <class Kind>
class FailingGrowth : public ::testing::Test {
 protected:
  using Table = typename Kind::Table;
  static constexpr int64_t kElements = 700;  // growths up to capacity 1023

  void SetUp() override { Failures::fail_in = -1; }
  void TearDown() override {
    Failures::fail_in = -1;
    EXPECT_EQ(Failures::live, 0) << "blocks leaked or freed twice";
  }

  // The table holds exactly 0..n-1, and its iteration agrees.
  static void expect_holds(const Table& t, int64_t n) {
    ASSERT_EQ(t.size(), static_cast<size_t>(n));
    for (int64_t i = 0; i < n; ++i) ASSERT_TRUE(Kind::holds(t, i)) << i << " of " << n;
    EXPECT_EQ(static_cast<int64_t>(std::distance(t.begin(), t.end())), n);
  }

  static Table filled(int64_t n) {
    Table t;
    for (int64_t i = 0; i < n; ++i) Kind::add(t, i, 0);
    return t;
  }

  // Runs `op` with the next allocation failing; whether it failed.
  template <class Op>
  static bool fails(Op op) {
    Failures::fail_in = 0;
    try {
      op();
    } catch (const std::bad_alloc&) {
      return true;
    }
    Failures::fail_in = -1;
    return false;
  }
};

using Kinds = ::testing::Types<IntMap, TextMap, IntSet, WideSet>;
TYPED_TEST_SUITE(FailingGrowth, Kinds);

TYPED_TEST(FailingGrowth, InsertingKeepsTheTableWhole) {
  for (int way = 0; way < TypeParam::kWays; ++way) {
    typename TestFixture::Table t;
    int failed = 0;
    for (int64_t i = 0; i < TestFixture::kElements; ++i) {
      if (TestFixture::fails([&] { TypeParam::add(t, i, way); })) {
        ++failed;
        TestFixture::expect_holds(t, i);
        TypeParam::add(t, i, way);
      }
      TestFixture::expect_holds(t, i + 1);
    }
    EXPECT_GE(failed, 10) << "way " << way;  // at least one per growth
  }
}

TYPED_TEST(FailingGrowth, ReservingKeepsTheTableWhole) {
  for (int64_t n = 1; n < TestFixture::kElements; n += 37) {
    typename TestFixture::Table t = TestFixture::filled(n / 2);
    if (TestFixture::fails([&] { t.reserve(n); })) TestFixture::expect_holds(t, n / 2);
    t.reserve(n);
    const size_t capacity = t.capacity();
    for (int64_t i = n / 2; i < n; ++i) TypeParam::add(t, i, 0);
    EXPECT_EQ(t.capacity(), capacity) << "reserve(" << n << ") left room for " << n;
    TestFixture::expect_holds(t, n);
  }
}

TYPED_TEST(FailingGrowth, CopyingKeepsBothTablesWhole) {
  for (int64_t n = 1; n < TestFixture::kElements; n += 41) {
    const typename TestFixture::Table from = TestFixture::filled(n);
    EXPECT_TRUE(TestFixture::fails([&] { typename TestFixture::Table copy(from); }));
    typename TestFixture::Table onto = TestFixture::filled(3);
    EXPECT_TRUE(TestFixture::fails([&] { onto = from; }));
    TestFixture::expect_holds(onto, 3);
    TestFixture::expect_holds(from, n);
    onto = from;
    TestFixture::expect_holds(onto, n);
    const typename TestFixture::Table copy(from);
    TestFixture::expect_holds(copy, n);
  }
}

// ---- Counted allocations and throwing copies, among erasures -----------------------------

// Random insertions, erasures, reserves, copies and clears of a counted map and set of Tracked
// elements, each beside a model, with a counted allocation past the budget or an element copy
// failing at random. Every call either completes or throws with its table as it was.
TEST(FastHashMap, CountedTablesSurviveFailuresAmongErasures) {
  using Map = FastHashMap<int64_t, Tracked, GoodHash, std::equal_to<int64_t>,
                          memory::CountingAllocator<std::pair<const int64_t, Tracked>>>;
  using Set = FastHashSet<Tracked, GoodHash, std::equal_to<Tracked>,
                          memory::CountingAllocator<Tracked>>;
  LeakCheck leaks;
  const int64_t used_before = memory::used();
  {
    FailingUpdates failures;
    std::mt19937_64 rng(7);
    Map map;
    Set set;
    std::map<int64_t, int64_t> map_model;
    std::set<int64_t> set_model;
    for (int step = 0; step < 20000; ++step) {
      // Keys from a range that widens, so that the tables grow, empty and grow again.
      const int64_t k = static_cast<int64_t>(rng() % static_cast<uint64_t>(50 + step / 8));
      const Tracked value(static_cast<int64_t>(rng() % 1000));
      const uint64_t what = rng() % 16;
      const bool on_map = rng() % 2 == 0;
      failures.arm(rng, 3);
      try {
        if (what < 7 && on_map) {
          if (what % 2 == 0) {
            if (map.try_emplace(k, value).second) map_model[k] = value.v;
          } else {
            map.insert_or_assign(k, value);
            map_model[k] = value.v;
          }
        } else if (what < 7) {
          set.insert(Tracked(k));
          set_model.insert(k);
        } else if (what == 11 && on_map) {
          const auto same_class = [&](int64_t key) { return key % 7 == k % 7; };
          const size_t erased = map.erase_if([&](const auto& e) { return same_class(e.first); });
          ASSERT_EQ(erased, static_cast<size_t>(std::erase_if(
                                map_model, [&](const auto& e) { return same_class(e.first); })));
        } else if (what < 12) {
          if (on_map) {
            map.erase(k);
            map_model.erase(k);
          } else {
            set.erase(Tracked(k));
            set_model.erase(k);
          }
        } else if (what < 13) {
          const size_t more = static_cast<size_t>(rng() % 64);
          on_map ? map.reserve(map.size() + more) : set.reserve(set.size() + more);
        } else if (what < 15) {
          if (on_map) {
            const Map copy(map);
            map = copy;
          } else {
            Set copy;
            copy = set;
            set = std::move(copy);
          }
        } else if (rng() % 16 == 0) {
          map.clear();
          set.clear();
          map_model.clear();
          set_model.clear();
        }
        failures.disarm();
      } catch (const std::exception& e) {
        failures.caught(e);
      }
      ASSERT_EQ(map.size(), map_model.size());
      for (const auto& [key, v] : map_model) {
        auto it = map.find(key);
        ASSERT_TRUE(it != map.end() && it->second.v == v) << key;
      }
      ASSERT_EQ(set.size(), set_model.size());
      for (int64_t key : set_model) ASSERT_TRUE(set.contains(Tracked(key))) << key;
    }
    EXPECT_GT(failures.failed_allocations, 20);
    EXPECT_GT(failures.failed_copies, 20);
  }
  EXPECT_EQ(memory::used(), used_before) << "a spare or a block left on the account";
}

// Insertions and erasures of every pattern that makes tombstones, with slots of several widths:
// each growth abseil makes takes a block made ready before (the allocator asserts it in test
// builds), and erasing never costs a spare where the table is far from full.
template <class Set>
void grow_and_erase(std::mt19937_64& rng, int64_t range) {
  using Key = typename Set::key_type;
  Set set;
  for (int step = 0; step < 20000; ++step) {
    const auto n = static_cast<int64_t>(rng() % static_cast<uint64_t>(range));
    Key k;
    if constexpr (std::is_arithmetic_v<Key>)
      k = static_cast<Key>(n);
    else
      k = Key{n, {}};
    switch (rng() % 7) {
      case 0:
      case 1:
      case 2: set.insert(k); break;
      case 3:
      case 4: set.erase(k); break;
      case 5: set.reserve(set.size() + static_cast<size_t>(rng() % 40)); break;
      default:
        if (rng() % 64 == 0) {
          Set copy(set);
          set.clear();
          set = copy;
        }
    }
  }
}

TEST(FastHashMap, EveryGrowthFindsItsBlockReady) {
  struct Wide {
    int64_t k;
    char pad[40];
    bool operator==(const Wide& o) const { return k == o.k; }
  };
  struct WideHash {
    size_t operator()(const Wide& w) const { return absl::Hash<int64_t>{}(w.k); }
  };
  std::mt19937_64 rng(11);
  for (int64_t range : {6, 20, 60, 300, 3000}) {
    grow_and_erase<FastHashSet<int64_t>>(rng, range);
    grow_and_erase<FastHashSet<uint8_t>>(rng, std::min<int64_t>(range, 256));
    grow_and_erase<FastHashSet<Wide, WideHash>>(rng, range);
  }
}

}  // namespace
}  // namespace tarvolk
