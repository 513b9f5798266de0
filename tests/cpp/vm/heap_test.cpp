// Tests of the heap and collector: threshold and pacing, cycles, stale keys, inhibition,
// deep data, and survival through every root kind of the machine.
#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "core/vm/heap.h"
#include "core/vm/vm.h"
#include "vm_test_util.h"

namespace tarvolk::vm {
namespace {

using testing::seq;

#if !defined(TARVOLK_GC_STRESS)
std::vector<HeapKey> alloc_strings(Heap& heap, size_t n) {
  std::vector<HeapKey> keys;
  for (size_t i = 0; i < n; ++i) keys.push_back(heap.alloc_no_gc(SharedString("s")));
  return keys;
}

TEST(HeapTest, ThresholdCountsLiveObjects) {
  Heap heap;
  auto keys = alloc_strings(heap, 1023);
  EXPECT_FALSE(heap.needs_gc());
  heap.alloc(SharedString("x"), keys);  // 1023 live: no collection, then the 1024th
  EXPECT_EQ(heap.collections(), 0u);
  EXPECT_TRUE(heap.needs_gc());

  struct Case {
    size_t survivors, threshold;
  } cases[] = {{600, 1236}, {300, 1024}, {512, 1056}};  // n roots weigh n / 32 more
  for (const Case& c : cases) {
    Heap h;
    auto ks = alloc_strings(h, 1024);
    ks.resize(c.survivors);
    h.alloc(SharedString("new"), ks);  // collects before inserting
    EXPECT_EQ(h.collections(), 1u);
    EXPECT_EQ(h.gc_threshold(), c.threshold) << c.survivors;
    EXPECT_EQ(h.live_count(), c.survivors + 1);
  }
}

TEST(HeapTest, InhibitionStopsCollection) {
  Heap heap;
  heap.inhibit_gc();
  for (int i = 0; i < 3000; ++i) heap.alloc(SharedString("x"));
  EXPECT_EQ(heap.collections(), 0u);
  EXPECT_EQ(heap.gc_threshold(), Heap::kMinThreshold);
  heap.allow_gc();
  heap.allow_gc();  // never below zero
  EXPECT_EQ(heap.gc_inhibit_depth(), 0u);
  heap.alloc(SharedString("y"));
  EXPECT_EQ(heap.collections(), 1u);
  EXPECT_EQ(heap.live_count(), 1u);  // nothing was rooted but the new object
}

// A collection weighs what it cost to mark: the entries examined for heap references. A map
// or set of immediates is skipped whole and weighs 1, like any small object.
TEST(HeapTest, BigCollectionsRaiseTheThresholdByWeight) {
  constexpr size_t n = 100000;
  struct Case {
    const char* what;
    bool heap_refs, as_set;
    size_t live, threshold;
  } cases[] = {
      // every value the same string: the map and the string survive
      {"map of heap references", true, false, 2, 2 * ((1 + n / 32) + 1)},
      // n distinct strings as members
      {"set of heap references", true, true, n + 1, 2 * ((1 + n / 32) + n)},
      {"map of immediates", false, false, 1, Heap::kMinThreshold},
      {"set of immediates", false, true, 1, Heap::kMinThreshold},
  };
  for (const Case& c : cases) {
    Heap heap;
    const HeapKey shared = heap.alloc_no_gc(SharedString("shared"));
    VMMap m;
    VMSet set;
    for (size_t i = 0; i < n; ++i) {
      const VMValue k = VMValue::integer(static_cast<int64_t>(i));
      if (c.as_set) {
        set = std::move(set).insert(
            c.heap_refs ? VMValue::heap_ref(heap.alloc_no_gc(SharedString("m"))) : k);
      } else {
        m = std::move(m).insert(k, c.heap_refs ? VMValue::heap_ref(shared) : VMValue::nil());
      }
    }
    const HeapKey big = c.as_set ? heap.alloc_no_gc(std::move(set)) : heap.alloc_no_gc(std::move(m));
    HeapKey roots[] = {big};
    heap.collect(roots);
    EXPECT_EQ(heap.live_count(), c.live) << c.what;
    EXPECT_EQ(heap.gc_threshold(), c.threshold) << c.what;
  }
}
#endif

// Big maps and sets whose few heap references were added, replaced and removed in every way
// the trie can change (new slot, split into a subtree, replacement of a value, persistent
// and in-place updates): each object referred to survives a collection, each one no longer
// referred to is freed, and the older versions keep theirs.
TEST(HeapTest, SparseReferencesInBigCollectionsAreMarked) {
  Heap heap;
  std::vector<HeapKey> strings;
  for (int i = 0; i < 64; ++i) strings.push_back(heap.alloc_no_gc(SharedString("s")));
  VMMap base;
  VMSet base_set;
  for (int i = 0; i < 20000; ++i) {
    base = std::move(base).insert(VMValue::integer(i), VMValue::integer(i));
    base_set = std::move(base_set).insert(VMValue::integer(i));
  }
  VMMap m = base;
  VMSet set = base_set;
  for (int i = 0; i < 16; ++i) {  // values replaced in place of existing integer entries
    m = std::move(m).insert(VMValue::integer(i * 1000), VMValue::heap_ref(strings[i]));
  }
  for (int i = 16; i < 32; ++i) {  // new keys that are heap references
    m = m.insert(VMValue::heap_ref(strings[i]), VMValue::integer(i));
  }
  for (int i = 32; i < 48; ++i) set = set.insert(VMValue::heap_ref(strings[i]));
  VMMap older = m;
  // Replace two referenced values with immediates and erase one referencing key.
  m = m.insert(VMValue::integer(0), VMValue::nil()).insert(VMValue::integer(1000), VMValue::nil());
  m = m.erase(VMValue::heap_ref(strings[16]));
  const HeapKey km = heap.alloc_no_gc(std::move(m));
  const HeapKey ks = heap.alloc_no_gc(std::move(set));
  HeapKey roots[] = {km, ks};
  heap.collect(roots);
  for (int i = 0; i < 64; ++i) {
    const bool referenced = (i >= 2 && i < 16) || (i >= 17 && i < 48);
    EXPECT_EQ(heap.contains(strings[i]), referenced) << i;
  }
  const HeapKey ko = heap.alloc_no_gc(std::move(older));
  HeapKey old_roots[] = {ko};
  heap.collect(old_roots);
  EXPECT_TRUE(heap.contains(strings[3]));
  EXPECT_FALSE(heap.contains(strings[0])) << "freed before the older version was a heap object";
  EXPECT_FALSE(heap.contains(strings[40])) << "only the set referred to it";
}

TEST(HeapTest, CyclesAreCollected) {
  Heap heap;
  // atom -> vector -> atom
  HeapKey atom = heap.alloc_no_gc(AtomCell{});
  VMValue vec = seq(heap, {VMValue::heap_ref(atom), VMValue::integer(1)});
  heap.get_mut(atom)->as_atom()->value = vec;
  HeapKey roots[] = {atom};
  heap.collect(roots);
  EXPECT_TRUE(heap.contains(vec.heap_key()));
  heap.collect();
  EXPECT_FALSE(heap.contains(atom));
  EXPECT_FALSE(heap.contains(vec.heap_key()));
  EXPECT_EQ(heap.live_count(), 0u);
}

TEST(HeapTest, StaleKeysStayStaleAfterSlotReuse) {
  Heap heap;
  HeapKey a = heap.alloc_no_gc(SharedString("a"));
  heap.collect();
  HeapKey b = heap.alloc_no_gc(SharedString("b"));
  EXPECT_EQ(a.index, b.index);
  EXPECT_NE(a.version, b.version);
  EXPECT_EQ(heap.get(a), nullptr);
  EXPECT_EQ(heap.get_mut(a), nullptr);
  ASSERT_NE(heap.get(b), nullptr);
  EXPECT_EQ(heap.get(b)->as_string()->view(), "b");
  HeapKey roots[] = {a};  // marking skips a stale key
  heap.collect(roots);
  EXPECT_FALSE(heap.contains(b));
}

TEST(HeapTest, DeepNestingMarksWithoutRecursion) {
  Heap heap;
  VMValue v = VMValue::nil();
  for (int i = 0; i < 100000; ++i) v = seq(heap, {v});
  HeapKey roots[] = {v.heap_key()};
  heap.collect(roots);
  EXPECT_EQ(heap.live_count(), 100000u);
  heap.collect();
  EXPECT_EQ(heap.live_count(), 0u);
}

TEST(HeapTest, OpticsKeepWhatTheyReferTo) {
  Heap heap;
  HeapKey box = heap.alloc_no_gc(KeyBox{VMValue::integer(1)});
  HeapKey cmp_target = heap.alloc_no_gc(SharedString("v"));
  OpticKind cmp = OpticKind::with_key(OpticKind::Kind::Compare, box);
  cmp.value = VMValue::heap_ref(cmp_target);
  HeapKey o1 = heap.alloc_no_gc(std::move(cmp));
  OpticKind compose;
  compose.kind = OpticKind::Kind::Compose;
  compose.parts = {o1};
  HeapKey o2 = heap.alloc_no_gc(std::move(compose));
  HeapKey roots[] = {o2};
  heap.collect(roots);
  EXPECT_EQ(heap.live_count(), 4u);
}

// ---- Root kinds of the machine ----------------------------------------------------------------

struct RootFixture : ::testing::Test {
  VM vm;
  HeapKey fresh() { return vm.heap().alloc_no_gc(SharedString("rooted")); }
  bool survives(HeapKey k) {
    vm.heap().collect();
    return vm.heap().contains(k);
  }
};

TEST_F(RootFixture, EachRootKindKeepsItsObject) {
  {  // value stack
    HeapKey k = fresh();
    vm.stack().push_back(VMValue::heap_ref(k));
    EXPECT_TRUE(survives(k));
    vm.stack().clear();
    EXPECT_FALSE(survives(k));
  }
  {  // globals
    HeapKey k = fresh();
    vm.set_global(vm.interner().intern("g"), VMValue::heap_ref(k));
    EXPECT_TRUE(survives(k));
    vm.set_global(vm.interner().intern("g"), VMValue::nil());
    EXPECT_FALSE(survives(k));
  }
  {  // a frame's closure, and the continuation of its handler guard
    HeapKey clo = vm.heap().alloc_no_gc(Closure{});
    HeapKey cont = vm.heap().alloc_no_gc(Continuation{});
    CallFrame f;
    f.closure = clo;
    f.handler_guard = HandlerGuard{cont, 0, 0, 0};
    vm.frames().push_back(f);
    EXPECT_TRUE(survives(clo));
    EXPECT_TRUE(survives(cont));
    vm.frames().clear();
    EXPECT_FALSE(survives(clo));
    EXPECT_FALSE(survives(cont));
  }
  {  // a handler's closure and dispatch table
    HeapKey clo = vm.heap().alloc_no_gc(Closure{});
    HeapKey table = vm.heap().alloc_no_gc(VMMap{});
    Handler h;
    h.handler_closure = clo;
    h.dispatch_table = table;
    vm.handlers().push_back(h);
    EXPECT_TRUE(survives(clo));
    EXPECT_TRUE(survives(table));
    vm.handlers().clear();
    EXPECT_FALSE(survives(table));
  }
  {  // prototype constants
    HeapKey k = fresh();
    Prototype p;
    p.constants = {VMValue::integer(1), VMValue::heap_ref(k)};
    vm.add_prototype(std::move(p));
    EXPECT_TRUE(survives(k));
  }
  {  // external roots
    HeapKey k = fresh();
    vm.set_external_roots({k});
    EXPECT_TRUE(survives(k));
    vm.set_external_roots({});
    EXPECT_FALSE(survives(k));
  }
  {  // data-type singletons
    HeapKey single = vm.heap().alloc_no_gc(VariantInstance::make(0, 0, {}));
    VariantDef v;
    v.name = vm.interner().intern("None");
    v.singleton_key = single;
    ASSERT_TRUE(vm.type_registry_mut().register_type(vm.interner().intern("Opt"), {v}).is_ok());
    EXPECT_TRUE(survives(single));
  }
  {  // continuation contents: stack segment, captured frames (and their guards), handlers
    HeapKey a = fresh(), b = vm.heap().alloc_no_gc(Closure{}), c = vm.heap().alloc_no_gc(Continuation{});
    HeapKey d = vm.heap().alloc_no_gc(VMMap{});
    Continuation k;
    k.stack_segment = {VMValue::heap_ref(a)};
    CallFrame f;
    f.closure = b;
    f.handler_guard = HandlerGuard{c, 0, 0, 0};
    k.frames = {f};
    Handler h;
    h.dispatch_table = d;
    k.handlers = {h};
    HeapKey kk = vm.heap().alloc_no_gc(std::move(k));
    vm.stack().push_back(VMValue::heap_ref(kk));
    EXPECT_TRUE(survives(a) && survives(b) && survives(c) && survives(d));
    vm.stack().clear();
  }
  // the optic singletons and the built-in effects always survive
  vm.heap().collect();
  EXPECT_TRUE(vm.heap().contains(vm.optic_each()));
  EXPECT_TRUE(vm.heap().contains(vm.optic_some()));
}

TEST_F(RootFixture, AllocStringIsACollectionPointThatKeepsRoots) {
  const size_t base = vm.heap().live_count();
  for (int i = 0; i < 5000; ++i) vm.alloc_string("garbage");
  VMValue kept = vm.alloc_string("kept");
  vm.stack().push_back(kept);
  for (int i = 0; i < 5000; ++i) vm.alloc_string("garbage");
  EXPECT_GT(vm.heap().collections(), 0u);
  EXPECT_EQ(testing::text_of(vm, kept), "kept");
  EXPECT_LT(vm.heap().live_count(), base + 4000);
  VMValue a = vm.alloc_string("same");
  vm.stack().push_back(a);
  VMValue b = vm.alloc_string("same");
  EXPECT_NE(a, b);
  EXPECT_FALSE(vm.heap().cell(a.heap_key())->has_hash);
}


// Every object's blocks beyond its cell are on the memory account while the object lives: a
// variant's fields, a closure's captured values, a continuation's record and stacks, an
// optic's record and parts, an effect's operations (as the general allocator takes them).
// The slots are freed first, so that the inserts reuse them and the array does not grow.
TEST(HeapTest, ObjectsChargeTheirBlocksUntilTheyAreFreed) {
  using memory::block_bytes;
  Heap heap;
  for (int i = 0; i < 16; ++i) heap.alloc_no_gc(SharedString("filler"));
  heap.collect();
  const VMValue v = VMValue::integer(7);
  auto continuation = [&] {
    Continuation k;
    k.stack_segment.assign(100, v);
    k.frames.resize(2);
    return HeapObject(std::move(k));
  };
  auto optic = [] {
    OpticKind o = OpticKind::simple(OpticKind::Kind::Compose);
    o.parts = {HeapKey{1, 1}, HeapKey{2, 1}};
    return HeapObject(std::move(o));
  };
  struct Case {
    const char* what;
    std::function<HeapObject()> make;
    size_t bytes;
  } cases[] = {
      {"variant", [&] { return HeapObject(VariantInstance::make(1, 0, {v, v, v})); }, 80},
      {"closure", [&] { return HeapObject(Closure{nullptr, {v}}); }, 32},
      {"continuation", continuation,
       block_bytes(sizeof(Continuation)) + 2416 + block_bytes(2 * sizeof(CallFrame))},
      {"optic", optic, block_bytes(sizeof(OpticKind)) + 32},
      {"effect", [] { return HeapObject(Effect{9, std::nullopt, {{InternKey{1}, 0}}}); }, 32},
      {"string", [] { return HeapObject(SharedString("short")); }, 0},
      {"atom", [&] { return HeapObject(AtomCell{v}); }, 0},
  };
  for (const Case& c : cases) {
    const int64_t before = memory::used();
    const HeapKey k = heap.alloc_no_gc(c.make());
    EXPECT_EQ(memory::used() - before, static_cast<int64_t>(c.bytes)) << c.what;
    heap.collect();
    EXPECT_FALSE(heap.contains(k)) << c.what;
    EXPECT_EQ(memory::used(), before) << c.what;
  }
  // A continuation filled in place is charged anew.
  const int64_t before = memory::used();
  const HeapKey k = heap.alloc_no_gc(HeapObject(Continuation{}));
  heap.get_mut(k)->as_continuation()->stack_segment.assign(100, v);
  heap.recharge(k);
  EXPECT_EQ(memory::used() - before,
            static_cast<int64_t>(block_bytes(sizeof(Continuation)) + 2416));
  heap.collect();
  EXPECT_EQ(memory::used(), before);
}

}  // namespace
}  // namespace tarvolk::vm
