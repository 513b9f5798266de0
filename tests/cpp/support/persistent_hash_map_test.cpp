// Tests of core/support/persistent_hash_map.h (and the trie in hamt_node.h): model-based random
// operations under spread and colliding hashes with old versions kept, canonical shape after
// erase, large sizes, structural sharing, ownership and exception safety.
#include "core/support/persistent_hash_map.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <new>
#include <random>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/support/siphash.h"
#include "support/tracked.h"

namespace tarvolk {
namespace {

using testing::ConstHash;
using testing::FewHashes;
using testing::GoodHash;
using testing::HalfCollide;
using testing::FailingUpdates;
using testing::keep_version;
using testing::TaggedHash;
using testing::TaggedKey;
using testing::LeakCheck;
using testing::on_fresh_thread;
using testing::Tracked;

template <class Map, class Model>
void expect_matches(const Map& m, const Model& model, int64_t probe_range) {
  ASSERT_EQ(m.size(), model.size());
  ASSERT_EQ(m.empty(), model.empty());
  for (const auto& [k, v] : model) {
    const auto* found = m.find(k);
    ASSERT_NE(found, nullptr) << "key " << k;
    ASSERT_EQ(*found, v) << "key " << k;
  }
  for (int64_t k = -3; k < probe_range; k += 7)
    ASSERT_EQ(m.contains(k), model.count(k) == 1) << "key " << k;
  std::unordered_set<int64_t> seen;
  for (const auto& e : m) {
    ASSERT_TRUE(seen.insert(e.first).second) << "key " << e.first << " iterated twice";
    auto it = model.find(e.first);
    ASSERT_NE(it, model.end()) << "key " << e.first;
    ASSERT_EQ(e.second, it->second);
  }
  ASSERT_EQ(seen.size(), model.size());
  size_t visits = 0;
  m.for_each([&](const int64_t&, const int64_t&) { ++visits; });
  ASSERT_EQ(visits, model.size());
}

template <class Hash>
class MapModel : public ::testing::Test {};
using Hashes = ::testing::Types<GoodHash, HalfCollide, FewHashes, ConstHash>;
TYPED_TEST_SUITE(MapModel, Hashes);

// Random inserts and erases (persistent and rvalue) on random earlier versions; every version
// kept must still match its std::unordered_map model at the end.
TYPED_TEST(MapModel, RandomOperationsMatchModelAndKeepOldVersions) {
  using Map = PersistentHashMap<int64_t, int64_t, TypeParam, std::equal_to<int64_t>>;
  using Model = std::unordered_map<int64_t, int64_t>;
  const bool colliding = std::is_same_v<TypeParam, ConstHash> || std::is_same_v<TypeParam, FewHashes>;
  const int64_t keyspace = colliding ? 300 : 5000;
  const int steps = colliding ? 4000 : 12000;
  std::mt19937_64 rng(2024);
  struct Version {
    Map m;
    Model model;
  };
  std::vector<Version> versions(1);
  for (int step = 0; step < steps; ++step) {
    size_t from = rng() % 4 == 0 ? rng() % versions.size() : versions.size() - 1;
    Version next = versions[from];
    int burst = 1 + static_cast<int>(rng() % 8);
    bool grow = rng() % 3 != 0;
    for (int b = 0; b < burst; ++b) {
      int64_t k = static_cast<int64_t>(rng() % static_cast<uint64_t>(keyspace));
      int64_t v = static_cast<int64_t>(rng());
      bool rvalue = rng() % 2;
      if (grow) {
        next.m = rvalue ? std::move(next.m).insert(k, v) : next.m.insert(k, v);
        next.model[k] = v;
      } else {
        next.m = rvalue ? std::move(next.m).erase(k) : next.m.erase(k);
        next.model.erase(k);
      }
      ASSERT_EQ(next.m.size(), next.model.size());
    }
    if (step % 1000 == 0) expect_matches(next.m, next.model, keyspace);
    keep_version(versions, std::move(next), rng);
  }
  for (const Version& ver : versions) expect_matches(ver.m, ver.model, keyspace);
}

// Erasing leaves the shape a fresh build of the remaining keys has, whatever the order of
// operations: operator== compares node by node, and iteration visits in the same order.
TYPED_TEST(MapModel, EraseRestoresTheCanonicalShape) {
  using Map = PersistentHashMap<int64_t, int64_t, TypeParam, std::equal_to<int64_t>>;
  const bool colliding = std::is_same_v<TypeParam, ConstHash> || std::is_same_v<TypeParam, FewHashes>;
  const int n = colliding ? 200 : 20000;
  std::mt19937_64 rng(77);
  std::vector<int64_t> keep, drop;
  for (int64_t k = 0; k < n; ++k) (rng() % 3 ? keep : drop).push_back(k * 7919);
  std::vector<int64_t> all = keep;
  all.insert(all.end(), drop.begin(), drop.end());
  std::shuffle(all.begin(), all.end(), rng);
  Map big;
  for (int64_t k : all) big = big.insert(k, k + 1);
  std::shuffle(drop.begin(), drop.end(), rng);
  Map shrunk = big;
  for (int64_t k : drop) shrunk = shrunk.erase(k);
  std::shuffle(keep.begin(), keep.end(), rng);
  Map fresh;
  for (int64_t k : keep) fresh = std::move(fresh).insert(k, k + 1);

  EXPECT_TRUE(shrunk == fresh);
  EXPECT_FALSE(shrunk == big);
  EXPECT_FALSE(shrunk == fresh.insert(keep[0], 0)) << "a differing value";
  EXPECT_FALSE(shrunk == fresh.erase(keep[0]));
  std::vector<int64_t> order_a, order_b;
  for (const auto& e : shrunk) order_a.push_back(e.first);
  for (const auto& e : fresh) order_b.push_back(e.first);
  if (colliding) {  // collision nodes keep insertion order
    std::sort(order_a.begin(), order_a.end());
    std::sort(order_b.begin(), order_b.end());
  }
  EXPECT_EQ(order_a, order_b);

  // Down to nothing: the empty map again.
  for (int64_t k : keep) shrunk = shrunk.erase(k);
  EXPECT_TRUE(shrunk.empty());
  EXPECT_TRUE(shrunk.identical(Map()));
  EXPECT_EQ(shrunk.begin(), shrunk.end());
}

TEST(PersistentHashMap, BasicsAndReplacingKeepsTheStoredKey) {
  using Key = TaggedKey;
  using Map = PersistentHashMap<Key, std::string, TaggedHash<GoodHash>, std::equal_to<Key>>;
  Map e;
  EXPECT_TRUE(e.empty());
  EXPECT_EQ(e.find(Key{1, 0}), nullptr);
  EXPECT_EQ(e.begin(), e.end());
  EXPECT_TRUE(e.erase(Key{1, 0}).empty());
  Map m = e.insert(Key{1, 1}, "one").insert(Key{2, 1}, "two");
  Map r = m.insert(Key{1, 2}, "uno");
  EXPECT_EQ(*r.find(Key{1, 0}), "uno");
  EXPECT_EQ(r.find_entry(Key{1, 0})->first.tag, 1) << "the first key object stays";
  EXPECT_EQ(*m.find(Key{1, 0}), "one");
  EXPECT_EQ(r.size(), 2u);
  EXPECT_TRUE(m.erase(Key{3, 0}).identical(m)) << "erasing an absent key shares the map";
  EXPECT_TRUE(r.equals(m, [](const std::string&, const std::string&) { return true; }));
  EXPECT_FALSE(r == m);

  PersistentHashMap<int, int> il{{1, 10}, {2, 20}, {1, 11}};
  EXPECT_EQ(il.size(), 2u);
  EXPECT_EQ(*il.find(1), 11);
  std::vector<std::pair<int, int>> src{{5, 50}, {6, 60}};
  auto fr = PersistentHashMap<int, int>::from_range(src.begin(), src.end());
  EXPECT_EQ(*fr.find(6), 60);
}

// Machine-style keys: 16 trivially copyable bytes hashed with SipHash, a million entries.
TEST(PersistentHashMap, MillionSixteenByteKeys) {
  struct Key16 {
    uint64_t tag, payload;
    bool operator==(const Key16&) const = default;
  };
  struct Hash16 {
    uint64_t operator()(const Key16& k) const {
      SipHasher13 h;
      h.write_u64(k.tag);
      h.write_u64(k.payload);
      return h.finish();
    }
  };
  using Map = PersistentHashMap<Key16, uint64_t, Hash16, std::equal_to<Key16>>;
  const uint64_t n = 1000000;
  Map::Builder b;
  for (uint64_t i = 0; i < n; ++i) b.insert(Key16{i & 3, i}, i * 2);
  Map m = std::move(b).build();
  ASSERT_EQ(m.size(), n);
  bool all_found = true;
  for (uint64_t i = 0; i < n; ++i) {
    const uint64_t* v = m.find(Key16{i & 3, i});
    all_found &= v != nullptr && *v == i * 2;
  }
  EXPECT_TRUE(all_found);
  EXPECT_FALSE(m.contains(Key16{1, 0}));
  uint64_t count = 0, sum = 0;
  for (const auto& e : m) ++count, sum += e.second / 2;
  EXPECT_EQ(count, n);
  EXPECT_EQ(sum, n * (n - 1) / 2);
  Map half = m;
  for (uint64_t i = 0; i < n; i += 2) half = std::move(half).erase(Key16{i & 3, i});
  EXPECT_EQ(half.size(), n / 2);
  EXPECT_EQ(m.size(), n);
  EXPECT_TRUE(half.contains(Key16{1, 1}));
  EXPECT_FALSE(half.contains(Key16{2, 2}));
  EXPECT_TRUE(m.contains(Key16{2, 2}));
}

// A persistent update copies one node per level, never the whole map; rvalue updates of a
// map that owns its nodes copy nothing.
TEST(PersistentHashMap, UpdatesShareStructure) {
  LeakCheck leaks;
  using Map = PersistentHashMap<Tracked, Tracked, GoodHash, std::equal_to<Tracked>>;
  Map::Builder b;
  for (int i = 0; i < 100000; ++i) b.insert(Tracked(i), Tracked(-i));
  Map m = std::move(b).build();
  EXPECT_EQ(Tracked::copies, 0) << "building moves the entries in";

  // Each copied entry is two Tracked copies; a path has a handful of nodes of <= 32 entries.
  const int64_t kPathCopies = 2 * 32 * 6;
  Tracked::copies = 0;
  Map m2 = m.insert(Tracked(100000), Tracked(0));
  EXPECT_LE(Tracked::copies, kPathCopies);
  Tracked::copies = 0;
  Map m3 = m.insert(Tracked(5), Tracked(55));
  EXPECT_LE(Tracked::copies, kPathCopies);
  Tracked::copies = 0;
  Map m4 = m.erase(Tracked(7));
  EXPECT_LE(Tracked::copies, kPathCopies);
  EXPECT_EQ(m.find(Tracked(5))->v, -5);
  EXPECT_EQ(m3.find(Tracked(5))->v, 55);
  EXPECT_TRUE(m.contains(Tracked(7)));
  EXPECT_FALSE(m4.contains(Tracked(7)));

  Tracked::copies = 0;
  for (int i = 0; i < 1000; ++i) m2 = std::move(m2).insert(Tracked(200000 + i), Tracked(i));
  EXPECT_LE(Tracked::copies, 1000 * kPathCopies / 20) << "mostly in place after the first copies";
  Tracked::copies = 0;
  for (int i = 0; i < 1000; ++i) m2 = std::move(m2).insert(Tracked(200000 + i), Tracked(-i));
  for (int i = 0; i < 1000; i += 2) m2 = std::move(m2).erase(Tracked(200000 + i));
  EXPECT_EQ(Tracked::copies, 0) << "the nodes on these paths are now owned alone";
  EXPECT_EQ(m2.find(Tracked(200001))->v, -1);
  EXPECT_EQ(m.size(), 100000u);
}

TEST(PersistentHashMap, DrainAndEntriesOutliveEarlierVersions) {
  LeakCheck leaks;
  using Map = PersistentHashMap<Tracked, Tracked, HalfCollide, std::equal_to<Tracked>>;
  Map m;
  for (int i = 0; i < 5000; ++i) m = m.insert(Tracked(i), Tracked(i * 10));
  Map copy = m;
  int64_t seen = 0, sum = 0;
  std::move(m).drain([&](Tracked&&, Tracked&&) { ++seen; });
  EXPECT_EQ(seen, 0) << "every node is still shared";
  std::move(copy).drain([&](Tracked&& k, Tracked&& v) {
    Tracked mine(std::move(v));
    ++seen, sum += mine.v;
    (void)k;
  });
  EXPECT_EQ(seen, 5000);
  EXPECT_EQ(sum, 10 * 4999 * 5000 / 2);
}

// Random operations with copies or node allocations that sometimes fail: versions stay whole,
// nothing leaks.
TEST(PersistentHashMap, FailedCopiesAndAllocationsLeaveEveryVersionWhole) {
  on_fresh_thread([] {
    LeakCheck leaks;
    using Map = PersistentHashMap<Tracked, Tracked, HalfCollide, std::equal_to<Tracked>>;
    FailingUpdates failing;
    std::mt19937_64 rng(5);
    struct Version {
      Map m;
      std::unordered_map<int64_t, int64_t> model;
    };
    std::vector<Version> versions(1);
    for (int step = 0; step < 8000; ++step) {
      Version next = versions[rng() % versions.size()];
      int64_t k = static_cast<int64_t>(rng() % 400), v = static_cast<int64_t>(rng() % 1000);
      int op = static_cast<int>(rng() % 4);
      failing.arm(rng, 30);
      try {
        if (op == 0) next.m = next.m.insert(Tracked(k), Tracked(v));
        if (op == 1) next.m = std::move(next.m).insert(Tracked(k), Tracked(v));
        if (op <= 1) next.model[k] = v;
        if (op == 2) next.m = next.m.erase(Tracked(k));
        if (op == 3) next.m = std::move(next.m).erase(Tracked(k));
        if (op >= 2) next.model.erase(k);
      } catch (const std::exception& e) {
        failing.caught(e);
        continue;
      }
      failing.disarm();
      keep_version(versions, std::move(next), rng);
    }
    EXPECT_GT(failing.failed_copies, 100);
    EXPECT_GT(failing.failed_allocations, 0);
    for (const Version& ver : versions) {
      ASSERT_EQ(ver.m.size(), ver.model.size());
      for (const auto& [k, v] : ver.model) ASSERT_EQ(ver.m.find(Tracked(k))->v, v);
    }
  });
}

// A value that says whether it refers to a collected object, as the machine's values do.
struct RefValue {
  int64_t v = 0;
  bool heap = false;
  bool is_heap_ref() const { return heap; }
  friend bool operator==(const RefValue&, const RefValue&) = default;
};
struct GoodHashOfRef {
  uint64_t operator()(const RefValue& r) const { return GoodHash{}(r.v); }
};

// Every version kept, after random persistent and in-place inserts, replacements (which turn
// an entry traced or untraced), erases and splits: for_each_traced must reach each traced
// entry, report exactly what it visited, and a version that never held a traced entry must
// be skipped whole even when it shares nodes with versions that do.
TYPED_TEST(MapModel, TracedWalkReachesEveryTracedEntry) {
  using Map = PersistentHashMap<int64_t, RefValue, TypeParam, std::equal_to<int64_t>>;
  using Model = std::unordered_map<int64_t, RefValue>;
  const bool colliding = std::is_same_v<TypeParam, ConstHash> || std::is_same_v<TypeParam, FewHashes>;
  const int64_t keyspace = colliding ? 200 : 4000;
  std::mt19937_64 rng(99);

  Map plain;  // immediates only
  for (int64_t k = 0; k < keyspace; ++k) plain = std::move(plain).insert(k, RefValue{k, false});
  struct Version {
    Map m;
    Model model;
    bool ever_traced;
  };
  Model plain_model;
  for (int64_t k = 0; k < keyspace; ++k) plain_model[k] = RefValue{k, false};
  std::vector<Version> versions{{plain, plain_model, false}};

  // Collections over the kept versions, each walking them in a random order with
  // for_each_traced_once and then clearing the stamps of the nodes it handed over: every
  // traced entry of every version is met in each (a version skips what one walked before it
  // met, and no stamp outlives its collection to hide entries from the next), and none is met
  // twice, nor a node handed over twice. The first collection is cut short by its log of
  // stamped nodes refusing one: clearing the logged nodes leaves none stamped for the next.
  auto check_collections = [&](const std::vector<Version>& kept) {
    std::vector<size_t> order(kept.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = i;
    for (int round = 0; round < 4; ++round) {
      std::shuffle(order.begin(), order.end(), rng);
      const size_t refused = round == 0 ? rng() % 16 : SIZE_MAX;
      std::unordered_map<const RefValue*, int> met;  // by address: each stored entry once
      std::unordered_set<int64_t> seen;  // (key, value) of the traced entries met
      std::vector<void*> stamps;
      try {
        for (size_t i : order) {
          kept[i].m.for_each_traced_once(
              [&](const int64_t&, const RefValue& v) {
                EXPECT_EQ(++met[&v], 1) << "an entry met twice in one collection";
                if (v.heap) seen.insert(v.v);
              },
              [&](void* node) {
                if (stamps.size() == refused) throw std::bad_alloc();
                stamps.push_back(node);
              });
        }
      } catch (const std::bad_alloc&) {
        for (void* node : stamps) hamt::clear_stamp(node);
        continue;
      }
      EXPECT_EQ(std::unordered_set<void*>(stamps.begin(), stamps.end()).size(), stamps.size());
      for (const Version& ver : kept) {
        for (const auto& [k, v] : ver.model) {
          if (v.heap) {
            EXPECT_TRUE(seen.count(v.v)) << "round " << round << ": traced entry " << k;
          }
        }
      }
      for (void* node : stamps) hamt::clear_stamp(node);
    }
  };

  auto check = [&](const Version& ver) {
    std::unordered_set<int64_t> seen;
    size_t calls = 0;
    size_t visited = ver.m.for_each_traced([&](const int64_t& k, const RefValue& v) {
      ++calls;
      auto it = ver.model.find(k);
      ASSERT_NE(it, ver.model.end()) << "visited a key the version does not hold: " << k;
      EXPECT_EQ(it->second, v);
      seen.insert(k);
    });
    EXPECT_EQ(visited, calls);
    for (const auto& [k, v] : ver.model) {
      if (v.heap) {
        EXPECT_TRUE(seen.count(k)) << "traced entry " << k << " not visited";
      }
    }
    if (!ver.ever_traced) {
      EXPECT_EQ(visited, 0u);
    }
  };

  for (int step = 0; step < 3000; ++step) {
    Version next = versions[rng() % versions.size()];
    const int burst = 1 + static_cast<int>(rng() % 6);
    for (int b = 0; b < burst; ++b) {
      const int64_t k = static_cast<int64_t>(rng() % static_cast<uint64_t>(keyspace + 50));
      const bool rvalue = rng() % 2;
      const unsigned op = static_cast<unsigned>(rng() % 4);
      if (op == 0) {
        next.m = rvalue ? std::move(next.m).erase(k) : next.m.erase(k);
        next.model.erase(k);
      } else {
        const RefValue v{static_cast<int64_t>(rng()), op == 1};
        next.ever_traced = next.ever_traced || v.heap;
        next.m = rvalue ? std::move(next.m).insert(k, v) : next.m.insert(k, v);
        next.model[k] = v;
      }
    }
    if (step % 100 == 0) check(next);
    if (versions.size() < 20)
      versions.push_back(std::move(next));
    else
      versions[1 + rng() % (versions.size() - 1)] = std::move(next);
    if (step % 300 == 0) check_collections(versions);
  }
  for (const Version& ver : versions) check(ver);
  check_collections(versions);
}

TEST(PersistentHashMap, TracedWalkVisitsOnlyThePathsOfTracedEntries) {
  using Map = PersistentHashMap<int64_t, RefValue, GoodHash, std::equal_to<int64_t>>;
  Map big;
  for (int64_t k = 0; k < 100000; ++k) big = std::move(big).insert(k, RefValue{k, false});
  EXPECT_EQ(big.for_each_traced([](const int64_t&, const RefValue&) {}), 0u);
  Map one = big.insert(77, RefValue{1, true});
  size_t found = 0;
  const size_t visited = one.for_each_traced([&](const int64_t& k, const RefValue&) { found += k == 77; });
  EXPECT_EQ(found, 1u);
  EXPECT_LT(visited, 200u) << "only the nodes above the traced entry";
  EXPECT_EQ(big.for_each_traced([](const int64_t&, const RefValue&) {}), 0u) << "old version unmarked";
  // A traced key counts as much as a traced value.
  using KeyMap = PersistentHashMap<RefValue, int64_t, GoodHashOfRef, std::equal_to<RefValue>>;
  KeyMap km;
  for (int64_t k = 0; k < 1000; ++k) km = std::move(km).insert(RefValue{k, k == 500}, k);
  size_t hits = 0;
  km.for_each_traced([&](const RefValue& k, const int64_t&) { hits += k.heap; });
  EXPECT_EQ(hits, 1u);
}

}  // namespace
}  // namespace tarvolk
