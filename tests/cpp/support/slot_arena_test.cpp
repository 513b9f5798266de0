// Tests of core/support/slot_arena.h.
#include "core/support/slot_arena.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace tarvolk {
namespace {

using Arena = SlotArena<std::string>;
using Key = Arena::Key;

TEST(SlotArena, InsertGetRemoveAndReservedSlotZero) {
  Arena a;
  EXPECT_EQ(a.size(), 0u);
  EXPECT_EQ(a.capacity(), 1u);  // the reserved slot
  Key k1 = a.insert("one");
  Key k2 = a.insert("two");
  EXPECT_EQ(k1, (Key{1, 1}));
  EXPECT_EQ(k2, (Key{2, 1}));
  ASSERT_NE(a.get(k1), nullptr);
  EXPECT_EQ(*a.get(k1), "one");
  *a.get(k2) += "!";
  EXPECT_EQ(*std::as_const(a).get(k2), "two!");
  EXPECT_EQ(a.size(), 2u);
  EXPECT_EQ(a.capacity(), 3u);

  std::optional<std::string> out = a.remove(k1);
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(*out, "one");
  EXPECT_EQ(a.size(), 1u);
  EXPECT_EQ(a.capacity(), 3u);
}

// An arena that never holds a value (the heap of a form without heap constants) allocates
// nothing; the first insert makes the reserved slot, as it does for a moved-from arena.
TEST(SlotArena, NewArenaAllocatesNothingUntilTheFirstInsert) {
  const int64_t before = memory::used();
  Arena a;
  EXPECT_EQ(memory::used(), before);
  EXPECT_EQ(a.capacity(), 1u);
  EXPECT_EQ(a.get(Key{0, 0}), nullptr);
  EXPECT_EQ(a.get(Key{1, 1}), nullptr);
  EXPECT_EQ(a.insert("one"), (Key{1, 1}));
  EXPECT_GT(memory::used(), before);
  EXPECT_EQ(a.capacity(), 2u);
}

TEST(SlotArena, KeysThatNeverMatch) {
  Arena a;
  Key k = a.insert("x");
  Key k_free = a.insert("y");
  ASSERT_TRUE(a.remove(k_free));  // slot 2 now free with version 2
  const Key forged[] = {
      {0, 0},                   // the reserved slot
      {0, 1},                   //
      {k.index, 0},             // even versions are never issued
      {k.index, 2},             //
      {k.index, 3},             // a future version
      {k_free.index, 2},        // the free slot's own (even) version
      {k_free.index, 1},        // the freed key
      {99, 1},                  // beyond the arena
      {UINT32_MAX, UINT32_MAX}, //
  };
  for (Key f : forged) {
    SCOPED_TRACE(testing::Message() << f.index << "v" << f.version);
    EXPECT_EQ(a.get(f), nullptr);
    EXPECT_FALSE(a.contains(f));
    EXPECT_FALSE(a.remove(f).has_value());
  }
  EXPECT_EQ(a.size(), 1u);
  EXPECT_EQ(*a.get(k), "x");
}

TEST(SlotArena, StaleKeyAfterSlotReuse) {
  Arena a;
  Key old_key = a.insert("old");
  ASSERT_TRUE(a.remove(old_key));
  Key new_key = a.insert("new");
  EXPECT_EQ(new_key.index, old_key.index);
  EXPECT_EQ(new_key.version, 3u);
  EXPECT_EQ(a.get(old_key), nullptr);
  EXPECT_FALSE(a.contains(old_key));
  EXPECT_FALSE(a.remove(old_key).has_value());  // must not free the new value
  EXPECT_TRUE(a.contains(new_key));
  EXPECT_EQ(*a.get(new_key), "new");
  EXPECT_EQ(a.size(), 1u);
}

TEST(SlotArena, RemovedSlotsAreReusedLowestFirst) {
  Arena a;
  std::vector<Key> keys;
  for (int i = 0; i < 5; ++i) keys.push_back(a.insert(std::to_string(i)));
  a.remove(keys[3]);
  a.remove(keys[1]);
  EXPECT_EQ(a.insert("a").index, keys[1].index);
  EXPECT_EQ(a.insert("b").index, keys[3].index);
  EXPECT_EQ(a.insert("c").index, 6u);  // no free slot left: append
}

TEST(SlotArena, RetainSweepsInDescendingOrderAndReusesLowestFirst) {
  SlotArena<int> a;
  std::vector<SlotArena<int>::Key> keys;
  for (int i = 0; i < 10; ++i) keys.push_back(a.insert(i));
  std::vector<uint32_t> visited;
  a.retain([&](SlotArena<int>::Key k, int& v) {
    visited.push_back(k.index);
    return v % 3 == 0;  // keeps 0, 3, 6, 9
  });
  EXPECT_EQ(visited, (std::vector<uint32_t>{10, 9, 8, 7, 6, 5, 4, 3, 2, 1}));
  EXPECT_EQ(a.size(), 4u);
  for (int i = 0; i < 10; ++i) EXPECT_EQ(a.contains(keys[i]), i % 3 == 0) << i;

  std::vector<int> live;
  a.for_each([&](SlotArena<int>::Key k, int& v) {
    EXPECT_EQ(a.get(k), &v);
    live.push_back(v);
  });
  EXPECT_EQ(live, (std::vector<int>{0, 3, 6, 9}));

  // Freed last = lowest index (value 1 in slot 2), reused first.
  EXPECT_EQ(a.insert(100).index, keys[1].index);
  EXPECT_EQ(a.insert(101).index, keys[2].index);
}

// The walks stop at the highest slot in use: after a burst of garbage, a sweep and the values
// made next cost the slots in use, not the most the arena held.
TEST(SlotArena, WalksStopAtTheHighestSlotInUse) {
  SlotArena<int> a;
  std::vector<SlotArena<int>::Key> keys;
  for (int i = 0; i < 1000; ++i) keys.push_back(a.insert(i));
  a.retain([](SlotArena<int>::Key, int& v) { return v < 10; });
  size_t visited = 0;
  a.retain([&](SlotArena<int>::Key, int&) { return ++visited, true; });
  EXPECT_EQ(visited, 10u);
  for (int i = 0; i < 5; ++i) EXPECT_LE(a.insert(i).index, 15u);  // the freed low slots first
  visited = 0;
  a.for_each([&](SlotArena<int>::Key, int&) { ++visited; });
  EXPECT_EQ(visited, 15u);
  EXPECT_EQ(a.capacity(), 1001u);  // the array keeps its size
  a.retain([](SlotArena<int>::Key, int&) { return false; });
  EXPECT_EQ(a.insert(7).index, 1u);
}

// trim gives back the room far above the mark once a burst of values is gone: the values below
// it stay (moved), and a slot dropped and made again starts above every version it had, so no
// key of the old slot matches a new value. A retired slot above the cut stays; an array that
// the slots below the mark still fill is left as it is.
TEST(SlotArena, TrimGivesBackTheRoomAboveTheMark) {
  SlotArena<int> a;
  std::vector<SlotArena<int>::Key> keys;
  for (int i = 0; i < 100000; ++i) keys.push_back(a.insert(i));
  const auto retiring = a.debug_set_version(keys[49999], UINT32_MAX);  // slot 50000
  ASSERT_TRUE(a.remove(retiring));
  a.retain([](SlotArena<int>::Key k, int&) { return k.index <= 3000; });
  a.trim();
  EXPECT_EQ(a.capacity(), retiring.index + 1u) << "cut just above the retired slot";
  for (int i = 0; i < 3000; ++i) ASSERT_EQ(*a.get(keys[static_cast<size_t>(i)]), i);
  for (int i = 0; i < 60000; ++i) EXPECT_NE(a.insert(i).index, retiring.index);

  SlotArena<int> b;
  std::vector<SlotArena<int>::Key> old;
  for (int i = 0; i < 100000; ++i) old.push_back(b.insert(i));
  for (int round = 0; round < 3; ++round) {  // versions 1, 3, 5 at the highest slot
    ASSERT_TRUE(b.remove(old.back()));
    old.push_back(b.insert(round));
  }
  b.retain([](SlotArena<int>::Key k, int&) { return k.index <= 100; });
  b.trim();
  EXPECT_LE(b.capacity(), 8192u);
  for (int i = 0; i < 200000; ++i) b.insert(i);  // the dropped indices are made again
  for (SlotArena<int>::Key k : old) {
    if (k.index > 100) {
      EXPECT_FALSE(b.contains(k)) << k.index << " v" << k.version;
    }
  }
  EXPECT_EQ(b.size(), 200100u);

  SlotArena<int> full;  // nothing above the mark to give back
  for (int i = 0; i < 10000; ++i) full.insert(i);
  const size_t room = full.capacity();
  full.trim();
  EXPECT_EQ(full.capacity(), room);
  EXPECT_EQ(full.size(), 10000u);
}

TEST(SlotArena, VersionThatWouldWrapRetiresTheSlot) {
  for (bool via_retain : {false, true}) {
    SCOPED_TRACE(via_retain ? "retain" : "remove");
    SlotArena<int> a;
    auto k = a.insert(1);
    auto near = a.debug_set_version(k, UINT32_MAX - 2);
    EXPECT_FALSE(a.contains(k));
    // One ordinary reuse: UINT32_MAX - 2 -> free -> UINT32_MAX.
    ASSERT_TRUE(a.remove(near));
    auto last = a.insert(2);
    EXPECT_EQ(last.index, k.index);
    EXPECT_EQ(last.version, UINT32_MAX);
    if (via_retain) {
      a.retain([](auto, int&) { return false; });
    } else {
      ASSERT_TRUE(a.remove(last));
    }
    EXPECT_EQ(a.size(), 0u);
    EXPECT_FALSE(a.contains(last));
    // The slot is never handed out again, so no key of it can match a later value.
    auto fresh = a.insert(3);
    EXPECT_NE(fresh.index, k.index);
    for (uint32_t v : {0u, 1u, 3u, UINT32_MAX - 2, UINT32_MAX}) {
      EXPECT_FALSE(a.contains({k.index, v})) << v;
    }
  }
}

TEST(SlotArena, DrainMovesValuesOutInOrder) {
  Arena a;
  Key k1 = a.insert("a");
  Key k2 = a.insert("b");
  Key k3 = a.insert("c");
  a.remove(k2);
  std::vector<std::pair<Key, std::string>> out;
  a.drain([&](Key k, std::string&& v) { out.emplace_back(k, std::move(v)); });
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0], std::make_pair(k1, std::string("a")));
  EXPECT_EQ(out[1], std::make_pair(k3, std::string("c")));
  EXPECT_EQ(a.size(), 0u);
  EXPECT_FALSE(a.contains(k1));
}

// Counts live instances to check that the arena destroys exactly what it should.
struct Tracked {
  explicit Tracked(int* live) : live_(std::make_shared<int*>(live)) { ++*live; }
  Tracked(const Tracked& o) : live_(o.live_) { ++**live_; }
  Tracked(Tracked&& o) noexcept : live_(o.live_) { ++**live_; }
  ~Tracked() { --**live_; }
  std::shared_ptr<int*> live_;
};

TEST(SlotArena, DestroysValuesExactlyOnce) {
  int live = 0;
  {
    SlotArena<Tracked> a;
    std::vector<SlotArena<Tracked>::Key> keys;
    for (int i = 0; i < 100; ++i) keys.push_back(a.insert(Tracked(&live)));  // forces growth
    EXPECT_EQ(live, 100);
    a.remove(keys[0]);
    EXPECT_EQ(live, 99);
    int n = 0;
    a.retain([&](auto, Tracked&) { return n++ % 2 == 0; });
    EXPECT_EQ(live, 50);
    SlotArena<Tracked> copy(a);
    EXPECT_EQ(live, 100);
    SlotArena<Tracked> moved(std::move(copy));
    EXPECT_EQ(live, 100);
    EXPECT_EQ(moved.size(), 50u);
    moved = a;
    EXPECT_EQ(live, 100);
    copy = std::move(moved);  // the moved-from arena is usable again
    EXPECT_EQ(live, 100);
    auto k = moved.insert(Tracked(&live));
    EXPECT_EQ(k.index, 1u);
    EXPECT_EQ(live, 101);
  }
  EXPECT_EQ(live, 0);
}

// Random operations against a model; keys once freed must stay dead forever.
TEST(SlotArena, RandomOperationsAgainstModel) {
  std::mt19937 rng(12345);
  SlotArena<uint64_t> a;
  std::map<std::pair<uint32_t, uint32_t>, uint64_t> model;  // live keys
  std::vector<SlotArena<uint64_t>::Key> dead, all;
  uint64_t next = 0;
  for (int step = 0; step < 20000; ++step) {
    const auto op = static_cast<unsigned>(rng() % 10);
    if (op < 5 || all.empty()) {
      auto k = a.insert(next);
      ASSERT_EQ(k.version & 1u, 1u);
      ASSERT_FALSE(model.count({k.index, k.version}));
      model[{k.index, k.version}] = next++;
      all.push_back(k);
    } else if (op < 8) {
      auto k = all[rng() % all.size()];
      auto it = model.find({k.index, k.version});
      auto out = a.remove(k);
      ASSERT_EQ(out.has_value(), it != model.end());
      if (out) {
        ASSERT_EQ(*out, it->second);
        model.erase(it);
        dead.push_back(k);
      }
    } else if (op == 8) {
      const uint64_t m = rng() % 4 + 2;
      a.retain([&](SlotArena<uint64_t>::Key k, uint64_t& v) {
        if (v % m != 0) return true;
        model.erase({k.index, k.version});
        dead.push_back(k);
        return false;
      });
    } else {
      for (auto k : dead) ASSERT_FALSE(a.contains(k));
    }
    ASSERT_EQ(a.size(), model.size());
  }
  for (auto& [kv, v] : model) {
    const uint64_t* p = a.get({kv.first, kv.second});
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(*p, v);
  }
  size_t seen = 0;
  a.for_each([&](auto, uint64_t&) { ++seen; });
  EXPECT_EQ(seen, model.size());
}

}  // namespace
}  // namespace tarvolk
