// Tests of the heap and collector: threshold and pacing, cycles, stale keys, inhibition,
// deep data, survival through every root kind of the machine, and the marking work of a
// program that grows one collection, and of one that keeps many versions.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/vm/heap.h"
#include "core/vm/interface.h"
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

// A collection weighs what it cost to mark: the elements and entries examined for heap
// references. A vector, map or set of immediates is skipped whole and weighs 1, like any small
// object, however it was built (the vector one persistent push at a time, as `conj` does).
TEST(HeapTest, BigCollectionsRaiseTheThresholdByWeight) {
  constexpr size_t n = 100000;
  enum class Shape { Map, Set, Vector };
  struct Case {
    const char* what;
    bool heap_refs;
    Shape shape;
    size_t live, threshold;
  } cases[] = {
      // every value the same string: the collection and the string survive
      {"map of heap references", true, Shape::Map, 2, 2 * ((1 + n / 32) + 1)},
      {"vector of heap references", true, Shape::Vector, 2, 2 * ((1 + n / 32) + 1)},
      // n distinct strings as members
      {"set of heap references", true, Shape::Set, n + 1, 2 * ((1 + n / 32) + n)},
      {"map of immediates", false, Shape::Map, 1, Heap::kMinThreshold},
      {"set of immediates", false, Shape::Set, 1, Heap::kMinThreshold},
      {"vector of immediates", false, Shape::Vector, 1, Heap::kMinThreshold},
  };
  for (const Case& c : cases) {
    Heap heap;
    const HeapKey shared = heap.alloc_no_gc(SharedString("shared"));
    VMMap m;
    VMSet set;
    VMVector v;
    for (size_t i = 0; i < n; ++i) {
      const VMValue k = VMValue::integer(static_cast<int64_t>(i));
      switch (c.shape) {
        case Shape::Set:
          set = std::move(set).insert(
              c.heap_refs ? VMValue::heap_ref(heap.alloc_no_gc(SharedString("m"))) : k);
          break;
        case Shape::Map:
          m = std::move(m).insert(k, c.heap_refs ? VMValue::heap_ref(shared) : VMValue::nil());
          break;
        case Shape::Vector:
          v = v.push_back(c.heap_refs ? VMValue::heap_ref(shared) : k);
          break;
      }
    }
    const HeapKey big = c.shape == Shape::Set   ? heap.alloc_no_gc(std::move(set))
                        : c.shape == Shape::Map ? heap.alloc_no_gc(std::move(m))
                                                : heap.alloc_no_gc(SeqData{std::move(v), SeqKind::Vector});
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

// The same for a big vector: references written by a push (the first element, before every
// later push; the last, in the tail), by a replacement in the trie and in the tail, kept after
// a pop and after a drop from the front, and replaced by immediates. Each object a version
// refers to survives, each one only a dropped or replaced element referred to is freed.
TEST(HeapTest, SparseReferencesInBigVectorsAreMarked) {
  Heap heap;
  std::vector<HeapKey> s;
  for (int i = 0; i < 8; ++i) s.push_back(heap.alloc_no_gc(SharedString("s")));
  auto ref = [&](int i) { return VMValue::heap_ref(s[static_cast<size_t>(i)]); };
  VMVector v = VMVector{}.push_back(ref(0));
  for (int i = 1; i < 100000; ++i) v = v.push_back(VMValue::integer(i));  // as conj does
  v = v.set(50000, ref(1)).set(60000, ref(2)).push_back(ref(3));
  const VMVector popped = v.pop_back();       // s3 only in the longer version
  v = v.set(60000, VMValue::integer(0));      // s2 replaced: the mark stays, the reference goes
  v = std::move(v).push_back(VMValue::integer(0)).set(100000, ref(4));  // tail replacement
  const VMVector dropped = v.drop_front(40000);  // s0 left behind
  const HeapKey kv = heap.alloc_no_gc(SeqData{v, SeqKind::Vector});
  const HeapKey kp = heap.alloc_no_gc(SeqData{popped, SeqKind::Vector});
  const HeapKey kd = heap.alloc_no_gc(SeqData{dropped, SeqKind::Vector});
  struct Case {
    std::vector<HeapKey> roots;
    std::vector<bool> alive;  // s0..s4
  } cases[] = {
      {{kv, kp, kd}, {true, true, true, false, true}},  // s3 was replaced in v's tail
      {{kp, kd}, {true, true, true, false, true}},
      {{kd}, {false, true, false, false, true}},
  };
  // Each case roots a subset of the one before (what a collection frees, no later case needs).
  for (const Case& c : cases) {
    heap.collect(c.roots);
    for (size_t i = 0; i < c.alive.size(); ++i) EXPECT_EQ(heap.contains(s[i]), c.alive[i]) << i;
  }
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
  // Prototype 0, which the frames below run.
  RootFixture() { vm.add_prototype(Prototype{}); }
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
  {  // the macros' closures, and what an open edit replaced until the edit ends
    const InternKey m = vm.interner().intern("m");
    const HeapKey first = fresh();
    vm.macros().define(m, first);
    EXPECT_TRUE(survives(first));
    HeapKey second = fresh();
    {
      MacroTable::Edit edit(vm.macros());
      vm.macros().define(m, second);
      EXPECT_TRUE(survives(first));
      EXPECT_TRUE(survives(second));
    }  // not kept: `first` is the macro again
    EXPECT_EQ(vm.macros().find(m), first);
    EXPECT_FALSE(survives(second));
    {
      MacroTable::Edit edit(vm.macros());
      vm.macros().define(m, second = fresh());
      edit.keep();
    }
    EXPECT_FALSE(survives(first));
    EXPECT_TRUE(survives(second));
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


// ---- Growing one collection in a loop --------------------------------------------------------

// Elements and entries marking examined while `program` ran on a new machine.
uint64_t marking_work(const std::string& program) {
  Runtime rt;
  const uint64_t before = rt.vm().heap().traced_elements();
  EXPECT_TRUE(rt.eval_str(program).is_ok()) << program;
  return rt.vm().heap().traced_elements() - before;
}

// A vector, map or set of numbers grown one persistent update at a time is a new object at
// every step, so each collection meets a version it has not marked; the collector must still
// not examine its elements again and again. Beside a control that makes the same objects
// without growing anything (the same collections, whatever the build's pacing), the build may
// cost marking at most an eighth of an examination per element, and the whole grows linearly.
TEST(HeapTest, GrowingACollectionOfNumbersCostsMarkingNoMoreThanItsGarbage) {
  struct Case {
    const char* what;
    const char* empty;
    const char* step;  // of `c` and `i`
  } cases[] = {
      {"vector by conj", "[]", "(conj c i)"},
      {"map by assoc", "{}", "(assoc c i i)"},
      {"set by conj", "#{}", "(conj c i)"},
  };
  auto program = [](const Case& c, size_t n, bool grow) {
    std::string step = c.step;
    if (!grow) step.replace(step.find(" c "), 3, std::string(" ") + c.empty + " ");
    return "(count (loop [i 0 c " + std::string(c.empty) + "] (if (< i " + std::to_string(n) +
           ") (recur (+ i 1) " + step + ") c)))";
  };
  for (const Case& c : cases) {
    uint64_t work[2] = {};
    const size_t sizes[2] = {4000, 32000};
    for (int k = 0; k < 2; ++k) {
      const size_t n = sizes[k];
      work[k] = marking_work(program(c, n, true));
      const uint64_t control = marking_work(program(c, n, false));
      EXPECT_LE(work[k], control + n / 8) << c.what << " at " << n << ": control " << control;
    }
    EXPECT_LE(work[1], 12 * work[0] + 4096) << c.what << ": " << work[0] << " -> " << work[1];
  }
}

// A vector that grew long keeps what its first element, a replaced middle element and its
// later growth refer to, through the collections of the loops that built it.
TEST(HeapTest, ReferencesDeepInAGrownVectorSurvive) {
  Runtime rt;
  const char* program =
      "(def v (loop [i 0 v [(str \"first\" 0)]] (if (< i 100000) (recur (+ i 1) (conj v i)) v)))"
      "(def w (assoc v 50000 (str \"middle\" 1)))"
      "(def w (loop [i 0 w w] (if (< i 50000) (recur (+ i 1) (conj w (if (= i 40000) (str \"late\" 2) i))) w)))";
  ASSERT_TRUE(rt.eval_str(program).is_ok());
  rt.vm().heap().collect();
  struct Case {
    const char* expr;
    const char* text;
  } cases[] = {{"(get v 0)", "first0"}, {"(get w 0)", "first0"}, {"(get w 50000)", "middle1"},
               {"(get w 140001)", "late2"}};
  for (const Case& c : cases) {
    auto r = rt.eval_str(c.expr);
    ASSERT_TRUE(r.is_ok()) << c.expr;
    EXPECT_EQ(testing::text_of(rt.vm(), r.value()), c.text) << c.expr;
  }
  EXPECT_GT(rt.vm().heap().collections(), 1u);
}

// ---- Versions kept by the program ------------------------------------------------------------

// The stress build collects at every point until the live data weighs 8192: smaller programs.
#if defined(TARVOLK_GC_STRESS)
constexpr size_t kVersions = 800;
#else
constexpr size_t kVersions = 3000;
#endif

// A runtime with the standard library.
std::unique_ptr<Runtime> library_runtime() {
  auto rt = Runtime::with_stdlib();
  EXPECT_TRUE(rt.is_ok());
  return std::move(rt).value();
}

// After `program` ran on `rt` (it must succeed), one more collection: the elements it
// examined, the most entries its work list held and the objects that survived it.
struct OneCollection {
  uint64_t traced;
  size_t work_peak;
  size_t live;
};
OneCollection collect_after(Runtime& rt, const std::string& program) {
  EXPECT_TRUE(rt.eval_str(program).is_ok()) << program;
  Heap& heap = rt.vm().heap();
  const uint64_t before = heap.traced_elements();
  heap.collect();
  return {heap.traced_elements() - before, heap.mark_work_peak(), heap.live_count()};
}

// `text` with every N replaced by n.
std::string sized(std::string text, size_t n) {
  for (size_t at; (at = text.find('N')) != std::string::npos;) text.replace(at, 1, std::to_string(n));
  return text;
}

// Chains of versions where each version holds every earlier one (a closure over the vector of
// the closures before it, a vector of the vectors before it, a node holding the list of the
// nodes before it, continuations whose stacks hold the vector of the ones before): each object
// enters the marking work list once however many versions lead to it, so the list never holds
// more entries than the live objects (it held n^2/2 keys), and the collection examines about
// as many elements as there are distinct objects and nodes.
TEST(HeapTest, MarkingHoldsEachObjectOnceHoweverManyVersionsLeadToIt) {
  const size_t n = kVersions;
  const char* programs[] = {
      "(def x (loop [acc [] i 0] (if (< i N) (recur (conj acc (fn [] (count acc))) (inc i)) acc)))",
      "(def x (loop [acc [] i 0] (if (< i N) (recur (conj acc acc) (inc i)) acc)))",
      "(def x (reduce (fn [nodes i] (conj nodes {:id i :deps nodes})) [] (range N)))",
      "(def E (effect (ask [])))"
      "(def x (loop [acc [] i 0] (if (< i N) (recur (conj acc (with-handler [E] (E/ask)"
      " :handle (ask [k] k))) (inc i)) acc)))",
  };
  for (const char* program : programs) {
    const auto rt = library_runtime();
    const OneCollection c = collect_after(*rt, sized(program, n));
    EXPECT_LE(c.work_peak, c.live) << program;
    EXPECT_LT(c.traced, 64 * n) << program;
    auto r = rt->eval_str("(count x)");
    ASSERT_TRUE(r.is_ok()) << program;
    EXPECT_EQ(r.value(), VMValue::integer(static_cast<int64_t>(n))) << program;
  }
}

// Every version of a growing collection of strings kept (an undo history), or every suffix of
// one vector: the versions share nearly all their nodes, and one collection traces each shared
// node once, so its work grows with the distinct nodes (linearly in the edits), not with the
// sum of the versions' sizes (n^2/2 elements).
TEST(HeapTest, KeptVersionsAreTracedOncePerCollection) {
  const std::string history =
      "(def history (atom [])) (def doc (atom doc-empty))"
      "(dotimes [i N] (swap! history conj @doc) (swap! doc step i))";
  struct Case {
    const char* what;
    std::string program;
  } cases[] = {
      {"vector", "(def doc-empty []) (defn step [d i] (conj d (str \"line \" i)))" + history},
      {"map", "(def doc-empty {}) (defn step [d i] (assoc d i (str \"line \" i)))" + history},
      {"set", "(def doc-empty #{}) (defn step [d i] (conj d (str \"line \" i)))" + history},
      {"suffixes", "(def v (mapv str (range N))) (def history (mapv (fn [i] (drop i v)) (range N)))"},
  };
  for (const Case& c : cases) {
    uint64_t traced[2] = {};
    const size_t sizes[2] = {kVersions / 2, 2 * kVersions};
    for (int k = 0; k < 2; ++k) {
      traced[k] = collect_after(*library_runtime(), sized(c.program, sizes[k])).traced;
      EXPECT_LT(traced[k], 32 * sizes[k]) << c.what << " at " << sizes[k];
    }
    EXPECT_LT(traced[1], 6 * traced[0]) << c.what << ": " << traced[0] << " -> " << traced[1];
  }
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
