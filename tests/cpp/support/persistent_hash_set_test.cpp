// Tests of core/support/persistent_hash_set.h: model-based random operations under spread and
// colliding hashes with old versions kept, stored members, equality, sharing and ownership.
#include "core/support/persistent_hash_set.h"

#include <gtest/gtest.h>

#include <random>
#include <unordered_set>
#include <vector>

#include "support/tracked.h"

namespace tarvolk {
namespace {

using testing::ConstHash;
using testing::FewHashes;
using testing::GoodHash;
using testing::HalfCollide;
using testing::keep_version;
using testing::TaggedHash;
using testing::TaggedKey;
using testing::LeakCheck;
using testing::Tracked;

template <class Set>
void expect_matches(const Set& s, const std::unordered_set<int64_t>& model, int64_t probe_range) {
  ASSERT_EQ(s.size(), model.size());
  for (int64_t x : model) ASSERT_TRUE(s.contains(x)) << x;
  for (int64_t x = -1; x < probe_range; x += 3) ASSERT_EQ(s.contains(x), model.count(x) == 1) << x;
  std::unordered_set<int64_t> seen;
  for (int64_t x : s) {
    ASSERT_TRUE(seen.insert(x).second) << x << " iterated twice";
    ASSERT_EQ(model.count(x), 1u) << x;
  }
  ASSERT_EQ(seen.size(), model.size());
}

template <class Hash>
class SetModel : public ::testing::Test {};
using Hashes = ::testing::Types<GoodHash, HalfCollide, FewHashes, ConstHash>;
TYPED_TEST_SUITE(SetModel, Hashes);

TYPED_TEST(SetModel, RandomOperationsMatchModelAndKeepOldVersions) {
  using Set = PersistentHashSet<int64_t, TypeParam, std::equal_to<int64_t>>;
  const bool colliding = std::is_same_v<TypeParam, ConstHash> || std::is_same_v<TypeParam, FewHashes>;
  const int64_t keyspace = colliding ? 200 : 3000;
  std::mt19937_64 rng(31337);
  struct Version {
    Set s;
    std::unordered_set<int64_t> model;
  };
  std::vector<Version> versions(1);
  for (int step = 0; step < (colliding ? 3000 : 8000); ++step) {
    Version next = versions[rng() % 4 == 0 ? rng() % versions.size() : versions.size() - 1];
    bool grow = rng() % 3 != 0;
    for (int b = 1 + static_cast<int>(rng() % 8); b > 0; --b) {
      int64_t x = static_cast<int64_t>(rng() % static_cast<uint64_t>(keyspace));
      bool rvalue = rng() % 2;
      if (grow) {
        bool had = next.model.count(x) == 1;
        Set before = next.s;
        next.s = rvalue ? std::move(next.s).insert(x) : next.s.insert(x);
        if (had) {
          ASSERT_TRUE(next.s.identical(before)) << "inserting a member changes nothing";
        }
        next.model.insert(x);
      } else {
        next.s = rvalue ? std::move(next.s).erase(x) : next.s.erase(x);
        next.model.erase(x);
      }
      ASSERT_EQ(next.s.size(), next.model.size());
    }
    keep_version(versions, std::move(next), rng);
  }
  for (const Version& ver : versions) expect_matches(ver.s, ver.model, keyspace);

  // Sets with the same members are equal however they were reached.
  const Version& a = versions[0];
  Set rebuilt;
  for (int64_t x : a.model) rebuilt = rebuilt.insert(x);
  EXPECT_TRUE(rebuilt == a.s);
  if (!a.model.empty()) {
    EXPECT_FALSE(rebuilt.erase(*a.model.begin()) == a.s);
  }
}

TEST(PersistentHashSet, FindGivesTheStoredMember) {
  using Member = TaggedKey;
  using Set = PersistentHashSet<Member, TaggedHash<ConstHash>, std::equal_to<Member>>;
  Set s{Member{1, 10}, Member{2, 20}, Member{1, 11}};
  EXPECT_EQ(s.size(), 2u);
  EXPECT_EQ(s.find(Member{1, 0})->tag, 10);
  EXPECT_EQ(s.insert(Member{2, 99}).find(Member{2, 0})->tag, 20);
  EXPECT_EQ(s.find(Member{3, 0}), nullptr);
  EXPECT_TRUE(s.erase(Member{3, 0}).identical(s));
  EXPECT_TRUE(s.erase(Member{1, 0}).erase(Member{2, 0}).empty());
  std::vector<Member> src{{4, 0}, {5, 0}, {4, 1}};
  EXPECT_EQ(Set::from_range(src.begin(), src.end()).size(), 2u);
}

TEST(PersistentHashSet, LargeSetWithOwnershipChecks) {
  LeakCheck leaks;
  using Set = PersistentHashSet<Tracked, GoodHash, std::equal_to<Tracked>>;
  Set::Builder b;
  for (int i = 0; i < 200000; ++i) b.insert(Tracked(i));
  b.insert(Tracked(5));  // already a member
  EXPECT_EQ(b.size(), 200000u);
  Set s = std::move(b).build();
  EXPECT_EQ(Tracked::copies, 0);
  Tracked::copies = 0;
  Set t = s.insert(Tracked(-1)).erase(Tracked(3));
  EXPECT_LE(Tracked::copies, 2 * 32 * 6);
  EXPECT_TRUE(s.contains(Tracked(3)));
  EXPECT_FALSE(t.contains(Tracked(3)));
  EXPECT_FALSE(s.contains(Tracked(-1)));
  int64_t sum = 0;
  s.for_each([&](const Tracked& x) { sum += x.v; });
  EXPECT_EQ(sum, int64_t{199999} * 200000 / 2);
  for (int i = 0; i < 200000; i += 2) s = std::move(s).erase(Tracked(i));
  EXPECT_EQ(s.size(), 100000u);
  int64_t drained = 0;
  std::move(s).drain([&](Tracked&& x) { drained += x.v % 2; });
  EXPECT_GT(drained, 0);  // the odd members of nodes this set owned alone
  EXPECT_EQ(t.size(), 200000u);
}

// A member that says whether it refers to a collected object, as the machine's values do.
struct RefMember {
  int64_t v = 0;
  bool heap = false;
  bool is_heap_ref() const { return heap; }
  friend bool operator==(const RefMember& a, const RefMember& b) { return a.v == b.v; }
};
struct RefMemberHash {
  uint64_t operator()(const RefMember& m) const { return GoodHash{}(m.v); }
};

TEST(PersistentHashSet, TracedWalkReachesTracedMembersAndSkipsTheRest) {
  using Set = PersistentHashSet<RefMember, RefMemberHash, std::equal_to<RefMember>>;
  Set plain;
  for (int64_t i = 0; i < 50000; ++i) plain = std::move(plain).insert(RefMember{i, false});
  EXPECT_EQ(plain.for_each_traced([](const RefMember&) { ADD_FAILURE(); }), 0u);
  Set some = plain;
  for (int64_t i = 50000; i < 50100; ++i) some = some.insert(RefMember{i, true});
  std::unordered_set<int64_t> seen;
  const size_t visited = some.for_each_traced([&](const RefMember& m) {
    if (m.heap) seen.insert(m.v);
  });
  EXPECT_EQ(seen.size(), 100u);
  EXPECT_LT(visited, 50000u);
  EXPECT_EQ(plain.for_each_traced([](const RefMember&) {}), 0u);
  // Many versions that share `some`'s nodes: one collection's once-walks meet every traced
  // member, each about once in all (a version's own copied path may hold a copy of one),
  // where the versions' own walks would meet them 50 times; after the stamps are cleared the
  // next collection meets them all again.
  std::vector<Set> kept;
  for (int64_t i = 0; i < 50; ++i) kept.push_back(some.insert(RefMember{100000 + i, false}));
  for (int round = 0; round < 2; ++round) {
    std::unordered_multiset<int64_t> met;
    std::vector<void*> stamps;
    for (const Set& k : kept) {
      k.for_each_traced_once([&](const RefMember& m) { if (m.heap) met.insert(m.v); },
                             [&](void* node) { stamps.push_back(node); });
    }
    EXPECT_EQ(std::unordered_set<int64_t>(met.begin(), met.end()).size(), 100u) << round;
    EXPECT_LT(met.size(), 200u) << round;
    for (void* node : stamps) hamt::clear_stamp(node);
  }
  // Erasing every traced member leaves a set whose walk finds none of them.
  for (int64_t i = 50000; i < 50100; ++i) some = std::move(some).erase(RefMember{i, true});
  seen.clear();
  some.for_each_traced([&](const RefMember& m) { if (m.heap) seen.insert(m.v); });
  EXPECT_TRUE(seen.empty());
}

}  // namespace
}  // namespace tarvolk
