// Tests of core/support/memory_budget.h: the budget from the process's limits, the parsing
// of the cgroup files, and the account's charges against a budget set by the test.
#include "core/support/memory_budget.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "core/support/node_pool.h"
#include "core/support/shared_string.h"

namespace tarvolk::memory {
namespace {

constexpr uint64_t kGiB = uint64_t{1} << 30;

TEST(MemoryBudget, HalfOfTheSmallestLimit) {
  struct Case {
    Limits limits;
    uint64_t expect;
  };
  const Case cases[] = {
      {{24 * kGiB, std::nullopt, std::nullopt}, 12 * kGiB},
      {{24 * kGiB, 4 * kGiB, std::nullopt}, 2 * kGiB},
      {{24 * kGiB, 4 * kGiB, 3 * kGiB}, 3 * kGiB / 2},
      {{2 * kGiB, 4 * kGiB, 3 * kGiB}, kGiB},
      {{std::nullopt, std::nullopt, 3 * kGiB}, 3 * kGiB / 2},
      {{24 * kGiB, 0, std::nullopt}, 12 * kGiB},  // a zero is no limit
      {{std::nullopt, std::nullopt, std::nullopt}, std::numeric_limits<uint64_t>::max()},
  };
  for (const Case& c : cases) EXPECT_EQ(budget_from(c.limits), c.expect);
}

TEST(MemoryBudget, ReadsTheProcessLimits) {
  const Limits l = read_process_limits();
  ASSERT_TRUE(l.physical.has_value());
  EXPECT_GT(*l.physical, 0u);
  EXPECT_LE(budget(), *l.physical / 2);
}

TEST(MemoryBudget, CgroupFiles) {
  const CgroupPaths unified = parse_proc_cgroup("0::/user.slice/session-3.scope\n");
  EXPECT_EQ(unified.v2, "/user.slice/session-3.scope");
  EXPECT_FALSE(unified.v1.has_value());

  const CgroupPaths hybrid = parse_proc_cgroup(
      "5:devices:/\n4:memory:/box/a1\n3:cpu,cpuacct:/x\n0::/\n");
  EXPECT_EQ(hybrid.v1, "/box/a1");
  EXPECT_EQ(hybrid.v2, "/");

  const CgroupPaths joined = parse_proc_cgroup("7:cpuset,memory:/j:k\n");
  EXPECT_EQ(joined.v1, "/j:k");
  EXPECT_FALSE(parse_proc_cgroup("garbage\n9:pids:/\n").v1.has_value());

  struct Case {
    const char* text;
    std::optional<uint64_t> expect;
  };
  const Case limits[] = {
      {"1073741824\n", kGiB}, {"max\n", std::nullopt}, {"", std::nullopt},
      {"12ab\n", std::nullopt}, {"9223372036854771712\n", uint64_t{9223372036854771712u}},
  };
  for (const Case& c : limits) EXPECT_EQ(parse_limit_file(c.text), c.expect) << c.text;
}

// Sets a budget of `room` bytes above what the account holds now, for one test.
class AccountTest : public ::testing::Test {
 protected:
  void SetUp() override { set_budget_for_testing(static_cast<uint64_t>(used()) + kRoom); }
  void TearDown() override { set_budget_for_testing(0); }
  static constexpr uint64_t kRoom = 8u << 20;
};

TEST_F(AccountTest, ChargesPastTheLimitThrowOnlyInsideAFailScope) {
  const int64_t before = used();
  charge(kRoom * 2);  // outside: counted, no throw
  EXPECT_EQ(used(), before + static_cast<int64_t>(kRoom * 2));
  EXPECT_TRUE(over_limit());
  EXPECT_TRUE(under_pressure());
  {
    FailScope may_fail(true);
    EXPECT_THROW(charge(detail::kBatch), LimitReached);
    EXPECT_THROW(ensure_room(detail::kBatch), LimitReached);
    {
      FailScope no_fail(false);
      ensure_room(detail::kBatch);
    }
  }
  EXPECT_EQ(used(), before + static_cast<int64_t>(kRoom * 2));  // the failed charge is not counted
  release(kRoom * 2);
  EXPECT_EQ(used(), before);
  note_collection();
  EXPECT_FALSE(under_pressure());
  EXPECT_FALSE(over_limit());
}

// The reserve ends at the first collection that finds the account within the budget, however
// little under it (what a program keeps may fill the budget nearly to the end): the next error
// then gets a reserve of its own above the budget, with room for its handler.
TEST_F(AccountTest, TheReserveLastsUntilACollectionFindsRoom) {
  charge(kRoom + kRoom / 32);
  EXPECT_TRUE(over_limit());
  grant_reserve();  // a sixteenth of the budget more
  EXPECT_FALSE(over_limit());
  note_collection();  // still past the budget: the reserve stays
  EXPECT_FALSE(over_limit());
  release(kRoom / 16);  // within the budget, by less than a reserve's worth
  note_collection();
  charge(kRoom / 16);
  EXPECT_TRUE(over_limit());  // the reserve ended with the collection that found room
  grant_reserve();
  EXPECT_TRUE(has_room_for(kRoom / 32));  // a new one, above the account
  release(kRoom + kRoom / 32);
}

// What a growth may take: the budget left, or while the reserve stands what the reserve's
// limit leaves (the handler of the limit's error and the unwinding take their part of it; a
// growth past it, such as a slot array doubling, would make the reserve no limit at all).
TEST_F(AccountTest, RoomForAGrowthIsWhatTheBudgetLeaves) {
  EXPECT_TRUE(has_room_for(kRoom / 2));
  EXPECT_FALSE(has_room_for(kRoom * 2));
  charge(kRoom / 2);
  EXPECT_FALSE(has_room_for(kRoom * 3 / 4));  // counted without a flush
  grant_reserve();
  const size_t left = kRoom / 2 + budget() / 16;  // the reserve is a sixteenth of the budget
  constexpr size_t kSlack = 64 << 10;
  EXPECT_TRUE(has_room_for(left - kSlack));
  EXPECT_FALSE(has_room_for(left + kSlack));
  release(kRoom / 2);
  note_collection();  // the reserve ends
  EXPECT_FALSE(has_room_for(kRoom * 2));
  EXPECT_FALSE(has_room_for(SIZE_MAX));
  // The general allocator's blocks, as charged for a container's buffer.
  for (auto [bytes, block] : {std::pair<size_t, size_t>{0, 0}, {1, 32}, {24, 32}, {25, 48},
                              {40, 48}, {41, 64}, {2400, 2416}}) {
    EXPECT_EQ(block_bytes(bytes), block) << bytes;
  }
}

TEST_F(AccountTest, NodesAndStringsAreCountedAndFailCleanly) {
  const int64_t before = used();
  {
    const SharedString big(std::string(kRoom / 2, 'x'));
    EXPECT_GE(used(), before + static_cast<int64_t>(kRoom / 2));
    FailScope may_fail(true);
    EXPECT_THROW(SharedString(std::string(kRoom, 'y')), LimitReached);
    EXPECT_THROW(node_pool::allocate(kRoom), LimitReached);
  }
  EXPECT_EQ(used(), before);
}

// The idle machines of a thread: collect_idle_machines offers each registration of this thread
// its collection (none of another thread's, none dropped), reports whether any collected, and
// is not re-entered from a collection; relieve offers them too. A registration made on one
// thread may be dropped on another.
TEST(MemoryBudget, IdleMachinesOfTheThreadAreOfferedTheirCollection) {
  struct Machine {
    int offered = 0;
    bool collects = true;
    static bool collect(void* m) {
      Machine& self = *static_cast<Machine*>(m);
      ++self.offered;
      EXPECT_FALSE(collect_idle_machines()) << "re-entered";
      return self.collects;
    }
  };
  Machine here, idle_here, elsewhere, dropped;
  idle_here.collects = false;
  std::optional<IdleCollection> other;
  std::thread([&] { other.emplace(&Machine::collect, &elsewhere); }).join();
  {
    const IdleCollection r1(&Machine::collect, &here);
    const IdleCollection r2(&Machine::collect, &idle_here);
    { const IdleCollection r3(&Machine::collect, &dropped); }
    EXPECT_TRUE(collect_idle_machines());
    EXPECT_TRUE(relieve());
    EXPECT_EQ(here.offered, 2);
    EXPECT_EQ(idle_here.offered, 2);
    here.collects = false;
    EXPECT_FALSE(collect_idle_machines());
  }
  EXPECT_FALSE(collect_idle_machines());
  EXPECT_EQ(here.offered, 3);
  EXPECT_EQ(elsewhere.offered, 0);
  EXPECT_EQ(dropped.offered, 0);
  other.reset();  // made on the other thread, dropped here
}

// What a thread has charged or released without a flush, and the pool blocks it caches, are in
// the account once it has ended: memory taken on one thread and given back on another leaves
// the account where it was, however many threads come and go.
TEST(MemoryBudget, AnEndedThreadLeavesNothingUncounted) {
  const int64_t before = used();
  constexpr size_t kSmall = 1000;  // far below a flush
  std::vector<void*> blocks;
  for (int round = 0; round < 50; ++round) {
    std::thread([&] {
      charge(detail::kBatch + kSmall);  // flushed at once
      for (int i = 0; i < 10; ++i) blocks.push_back(node_pool::allocate(64));  // not flushed
    }).join();
    std::thread([&] {
      release(detail::kBatch);  // flushed at once
      release(kSmall);          // not flushed
      for (void* b : blocks) node_pool::deallocate(b, 64);  // cached by this thread's pool
    }).join();
    blocks.clear();
  }
  EXPECT_EQ(used(), before);
}

}  // namespace
}  // namespace tarvolk::memory
