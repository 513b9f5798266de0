// Tests of hash-consing: known answers of the content hash H, interning, structural
// equality (symmetric, order-independent, any depth) and canonical keys.
#include <gtest/gtest.h>

#include "core/support/siphash.h"
#include "core/vm/vm.h"
#include "vm_test_util.h"

namespace tarvolk::vm {
namespace {

using testing::integer;
using testing::seq;
using testing::str;

// Expected values: SipHash-1-3 with zero keys over the byte strings of H, as computed by
// CPython's bytes hash with PYTHONHASHSEED=0.
TEST(HashConsTest, ContentHashKnownAnswers) {
  VM vm;
  Heap& heap = vm.heap();
  VMSet set12 = VMSet().insert(integer(1)).insert(integer(2));
  VMMap map12 = VMMap().insert(integer(1), integer(2));
  struct Case {
    const char* what;
    VMValue v;
    uint64_t expected;
  } cases[] = {
      {"nil", VMValue::nil(), 0x68a914128e01e473ull},
      {"true", VMValue::boolean(true), 0x4bf43d25556ce9c0ull},
      {"1", integer(1), 0xf623ddbb034702c8ull},
      {"1.5", VMValue::floating(1.5), 0xa113a0edeac85136ull},
      {"1/3", VMValue::ratio(1, 3), 0x7214814604e6b1deull},
      {"sym 5", VMValue::symbol({5}), 0xf62701399668b972ull},
      {"kw 5", VMValue::keyword({5}), 0xcd16ebabd67852bfull},
      {"native 8", VMValue::native_fn(8), 0x24f605421f5dbf1full},
      {"\"abc\"", str(vm, "abc"), 0x5f460372c217d53cull},
      {"[1 2]", seq(vm, {integer(1), integer(2)}), 0xf134cf1669522460ull},
      {"(1 2)", seq(vm, {integer(1), integer(2)}, SeqKind::List), 0x5ba1fd27d9222375ull},
      {"#{1 2}", VMValue::heap_ref(heap.alloc_no_gc(set12)), 0x6f3ca24ded0dd09dull},
      {"{1 2}", VMValue::heap_ref(heap.alloc_no_gc(map12)), 0xac3d53c5aca2ebf6ull},
      {"variant 515 [nil]",
       VMValue::heap_ref(heap.alloc_no_gc(VariantInstance::make(2, 3, {VMValue::nil()}))),
       0xe61d8fa153b2bcb3ull},
  };
  for (const Case& c : cases) {
    auto h = heap.hash_vmvalue(c.v);
    ASSERT_TRUE(h) << c.what;
    EXPECT_EQ(*h, c.expected) << c.what;
  }
  // The stored hash of an interned collection equals the computed one; the string table
  // uses its own leading byte.
  HeapKey v = heap.intern_seq(SeqData{VMVector{integer(1), integer(2)}, SeqKind::Vector});
  EXPECT_EQ(heap.cell(v)->content_hash, 0xf134cf1669522460ull);
  HeapKey s = heap.intern_string(SharedString("abc"));
  EXPECT_EQ(heap.cell(s)->content_hash, 0xaf923978f90bd568ull);
  // Values without content hash.
  EXPECT_FALSE(heap.hash_vmvalue(VMValue::heap_ref(heap.alloc_no_gc(AtomCell{}))));
  EXPECT_FALSE(heap.hash_vmvalue(VMValue::heap_ref({999, 1})));
  EXPECT_FALSE(heap.hash_vmvalue(seq(vm, {VMValue::heap_ref(heap.alloc_no_gc(Closure{}))})));
}

TEST(HashConsTest, InterningRules) {
  VM vm;
  Heap& heap = vm.heap();
  // Order of members or entries does not matter.
  HeapKey s1 = heap.intern_set(VMSet().insert(integer(1)).insert(integer(2)));
  HeapKey s2 = heap.intern_set(VMSet().insert(integer(2)).insert(integer(1)));
  EXPECT_EQ(s1, s2);
  const VMValue a = testing::kw(vm, "a"), b = testing::kw(vm, "b");
  HeapKey m1 = heap.intern_map(VMMap().insert(a, integer(1)).insert(b, integer(2)));
  HeapKey m2 = heap.intern_map(VMMap().insert(b, integer(2)).insert(a, integer(1)));
  EXPECT_EQ(m1, m2);
  // A list and a vector stay apart; so do 1 and 1.0.
  HeapKey l = heap.intern_seq(SeqData{VMVector{integer(1)}, SeqKind::List});
  HeapKey v = heap.intern_seq(SeqData{VMVector{integer(1)}, SeqKind::Vector});
  HeapKey f = heap.intern_seq(SeqData{VMVector{VMValue::floating(1.0)}, SeqKind::Vector});
  EXPECT_NE(l, v);
  EXPECT_NE(v, f);
  // Content without a hash makes a plain object every time.
  HeapKey clo = heap.alloc_no_gc(Closure{});
  HeapKey p1 = heap.intern_seq(SeqData{VMVector{VMValue::heap_ref(clo)}, SeqKind::Vector});
  HeapKey p2 = heap.intern_seq(SeqData{VMVector{VMValue::heap_ref(clo)}, SeqKind::Vector});
  EXPECT_NE(p1, p2);
  EXPECT_FALSE(heap.cell(p1)->has_hash);
  // A freed canonical string is made anew.
  HeapKey old = heap.intern_string(SharedString("gone"));
  heap.collect();
  EXPECT_FALSE(heap.contains(old));
  HeapKey fresh = heap.intern_string(SharedString("gone"));
  EXPECT_NE(old, fresh);
  EXPECT_TRUE(heap.contains(fresh));
}

// Sets of distinct string objects: "aaaa" has four equal members, "aabb" two pairs. Equality
// tells them apart in both directions; equal sets that hold equal members a different number
// of times ("aab" and "abb") are equal and hash alike (the hash takes each distinct member
// hash once).
TEST(HashConsTest, SetAndMapEqualityIsSymmetric) {
  VM vm;
  Heap& heap = vm.heap();
  auto set_of = [&](std::string_view chars) {
    VMSet s;
    for (char c : chars) s = s.insert(str(vm, std::string_view(&c, 1)));
    return HeapObject(std::move(s));
  };
  HeapObject aaaa = set_of("aaaa"), aabb = set_of("aabb"), bbaa = set_of("bbaa");
  EXPECT_FALSE(heap.structurally_equal(aaaa, aabb));
  EXPECT_FALSE(heap.structurally_equal(aabb, aaaa));
  EXPECT_TRUE(heap.structurally_equal(aabb, bbaa));
  EXPECT_EQ(heap.compute_collection_hash(aabb), heap.compute_collection_hash(bbaa));
  HeapObject aab = set_of("aab"), abb = set_of("abb");
  EXPECT_TRUE(heap.structurally_equal(aab, abb));
  EXPECT_EQ(heap.compute_collection_hash(aab), heap.compute_collection_hash(abb));

  // Maps whose keys are distinct but equal strings.
  VMValue k1 = str(vm, "k"), k2 = str(vm, "k"), k3 = str(vm, "j");
  HeapObject m1(VMMap().insert(k1, integer(1)).insert(k2, integer(1)));
  HeapObject m2(VMMap().insert(k1, integer(1)).insert(k3, integer(1)));
  EXPECT_FALSE(heap.structurally_equal(m1, m2));
  EXPECT_FALSE(heap.structurally_equal(m2, m1));
  // Equal maps whose entries under equal keys come once and twice.
  VMValue k4 = str(vm, "j");
  HeapObject m3(VMMap().insert(k1, integer(1)).insert(k2, integer(1)).insert(k3, integer(2)));
  HeapObject m4(VMMap().insert(k1, integer(1)).insert(k3, integer(2)).insert(k4, integer(2)));
  EXPECT_TRUE(heap.structurally_equal(m3, m4));
  EXPECT_EQ(heap.compute_collection_hash(m3), heap.compute_collection_hash(m4));
}

enum class Shape { Vector, List, SetOfSets, MapWithMapKeys, Variant };
constexpr Shape kShapes[] = {Shape::Vector, Shape::List, Shape::SetOfSets, Shape::MapWithMapKeys,
                             Shape::Variant};

// `depth` levels of `shape` around `leaf`, every level a plain object or (`interned`) the
// canonical one, hashed over its canonical child.
VMValue nested(Heap& heap, Shape shape, int depth, int64_t leaf, bool interned) {
  VMValue v = integer(leaf);
  for (int i = 0; i < depth; ++i) {
    HeapObject level = [&] {
      switch (shape) {
        case Shape::Vector:
          return HeapObject(SeqData{VMVector{v}, SeqKind::Vector});
        case Shape::List:
          return HeapObject(SeqData{VMVector{v}, SeqKind::List});
        case Shape::SetOfSets:
          return HeapObject(VMSet().insert(v).insert(integer(2)));
        case Shape::MapWithMapKeys:
          return HeapObject(VMMap().insert(v, integer(i)).insert(VMValue::nil(), integer(0)));
        case Shape::Variant:
          break;
      }
      return HeapObject(VariantInstance::make(2, 3, {v, integer(i)}));
    }();
    if (!interned) {
      v = VMValue::heap_ref(heap.alloc_no_gc(std::move(level)));
      continue;
    }
    switch (shape) {
      case Shape::Vector:
      case Shape::List:
        v = VMValue::heap_ref(heap.intern_seq(std::move(*level.as_seq())));
        break;
      case Shape::SetOfSets:
        v = VMValue::heap_ref(heap.intern_set(std::move(*level.as_set())));
        break;
      case Shape::MapWithMapKeys:
        v = VMValue::heap_ref(heap.intern_map(std::move(*level.as_map())));
        break;
      case Shape::Variant:
        v = VMValue::heap_ref(heap.intern_variant(std::move(*level.as_variant())));
        break;
    }
  }
  return v;
}

// Content nested to any depth has a hash, is one canonical key and compares equal (before, it
// kept identity beyond 200 levels, so equal keys were missed).
TEST(HashConsTest, DeepContentIsHashedAndCompared) {
  VM vm;
  GcInhibitScope no_gc(vm.heap());  // the values below live in C++ locals only
  Heap& heap = vm.heap();
  auto nest = [&](Shape shape, int depth, int64_t leaf) { return nested(heap, shape, depth, leaf, false); };
  for (Shape shape : kShapes) {
    for (int depth : {200, 1000, 100000}) {
      SCOPED_TRACE(::testing::Message() << "shape " << static_cast<int>(shape) << " depth " << depth);
      const VMValue a = nest(shape, depth, 1), b = nest(shape, depth, 1), c = nest(shape, depth, 3);
      const auto ha = heap.hash_vmvalue(a);
      ASSERT_TRUE(ha);
      EXPECT_EQ(ha, heap.hash_vmvalue(b));
      EXPECT_NE(ha, heap.hash_vmvalue(c));
      EXPECT_TRUE(heap.exact_values_equal(a, b));
      EXPECT_FALSE(heap.exact_values_equal(a, c));
      EXPECT_TRUE(vm.values_equal(a, b));
      EXPECT_FALSE(vm.values_equal(a, c));
      const VMValue canon = vm.canonicalize_key(a);
      EXPECT_NE(canon, a);
      EXPECT_EQ(vm.canonicalize_key(b), canon);
      EXPECT_NE(vm.canonicalize_key(c), canon);
      const HeapKey m = vm.make_map_from(std::vector<VMValue>{a, integer(7)});
      EXPECT_EQ(*vm.map_get(*heap.get(m)->as_map(), b), integer(7));
      EXPECT_FALSE(vm.map_get(*heap.get(m)->as_map(), c));
    }
  }
  // A list and a vector of equal elements: apart for hashing and keys, equal for `=`.
  const VMValue list = nest(Shape::List, 1000, 1), vector = nest(Shape::Vector, 1000, 1);
  EXPECT_NE(heap.hash_vmvalue(list), heap.hash_vmvalue(vector));
  EXPECT_FALSE(heap.exact_values_equal(list, vector));
  EXPECT_TRUE(vm.values_equal(list, vector));
}

// Small values are hashed by recursion, large ones by the walk: both give H. Interned level by
// level, every level is small over its canonical child; plain, the whole value is walked.
TEST(HashConsTest, RecursionAndWalkAgree) {
  VM vm;
  Heap& heap = vm.heap();
  for (Shape shape : kShapes) {
    for (int depth : {3, 9, 40}) {
      const GcCell* canonical = heap.cell(nested(heap, shape, depth, 1, true).heap_key());
      ASSERT_TRUE(canonical->has_hash);
      const uint64_t stored = canonical->content_hash;  // before the arena grows
      EXPECT_EQ(heap.hash_vmvalue(nested(heap, shape, depth, 1, false)), stored)
          << static_cast<int>(shape) << " " << depth;
    }
  }
  // Wide: more children than the recursion takes.
  VMVector::Builder wide;
  for (int i = 0; i < 1000; ++i) wide.push_back(integer(i));
  const VMVector items = std::move(wide).build();
  const uint64_t stored = heap.cell(heap.intern_seq(SeqData{items, SeqKind::Vector}))->content_hash;
  EXPECT_EQ(heap.hash_vmvalue(VMValue::heap_ref(heap.alloc_no_gc(SeqData{items, SeqKind::Vector}))),
            stored);
}

// A value that holds one collection in many places: level i is [x x] with x level i - 1, so
// 60 levels expand to 2^60 leaves. Hashing, equality and canonical keys take time in the number
// of distinct objects (before, each of them walked the expanded tree and never ended).
TEST(HashConsTest, SharedStructureCostsItsDistinctObjects) {
  VM vm;
  Heap& heap = vm.heap();
  auto doubling = [&](int levels, int64_t leaf) {
    VMValue v = integer(leaf);
    for (int i = 0; i < levels; ++i) v = seq(heap, {v, v});
    return v;
  };
  const VMValue a = doubling(60, 1), b = doubling(60, 1), c = doubling(60, 2);
  ASSERT_TRUE(heap.hash_vmvalue(a));
  EXPECT_EQ(heap.hash_vmvalue(a), heap.hash_vmvalue(b));
  EXPECT_NE(heap.hash_vmvalue(a), heap.hash_vmvalue(c));
  EXPECT_TRUE(heap.exact_values_equal(a, b));
  EXPECT_FALSE(heap.exact_values_equal(a, c));
  // Shallow shared values hash as they did: same answer as an unshared copy.
  EXPECT_EQ(heap.hash_vmvalue(doubling(3, 1)),
            heap.hash_vmvalue(seq(heap, {seq(heap, {seq(heap, {integer(1), integer(1)}),
                                                    seq(heap, {integer(1), integer(1)})}),
                                     seq(heap, {seq(heap, {integer(1), integer(1)}),
                                                    seq(heap, {integer(1), integer(1)})})})));
  for (VMValue v : {a, b, c}) vm.stack().push_back(v);  // live through the collections below
  const HeapKey m = vm.make_map_from(std::vector<VMValue>{a, integer(7)});
  vm.stack().push_back(VMValue::heap_ref(m));
  EXPECT_EQ(*vm.map_get(*heap.get(m)->as_map(), b), integer(7));
  EXPECT_FALSE(vm.map_get(*heap.get(m)->as_map(), c));
}

TEST(HashConsTest, ALongTextHeldInManyPlacesCostsItsObjects) {
  // 40,000 places of one 4 MiB text: hashed or compared once per place, 160 GiB of text.
  VM vm;
  Heap& heap = vm.heap();
  const std::string text(4u << 20, 'x');
  // The texts first (each rooted), then the vectors, which no later allocation may collect.
  const size_t base = vm.stack().size();
  for (const std::string& t : {text, text, text.substr(1) + "y"}) {
    vm.stack().push_back(vm.alloc_string(t));
  }
  auto many = [&](VMValue s) {
    const std::vector<VMValue> places(40000, s);
    return VMValue::heap_ref(
        heap.alloc_no_gc(SeqData{VMVector::from_range(places.begin(), places.end()), SeqKind::Vector}));
  };
  const VMValue a = many(vm.stack()[base]), b = many(vm.stack()[base + 1]),
                c = many(vm.stack()[base + 2]);
  ASSERT_TRUE(heap.hash_vmvalue(a));
  EXPECT_EQ(heap.hash_vmvalue(a), heap.hash_vmvalue(b));
  EXPECT_NE(heap.hash_vmvalue(a), heap.hash_vmvalue(c));
  SipHasher13 h;  // a long text hashes as every text does
  h.write_u8(8);
  h.write_str(text);
  EXPECT_EQ(heap.hash_vmvalue(str(vm, text)), h.finish());
  EXPECT_TRUE(heap.exact_values_equal(a, b));
  EXPECT_FALSE(heap.exact_values_equal(a, c));
}

TEST(HashConsTest, CanonicalizeKey) {
  VM vm;
  GcInhibitScope no_gc(vm.heap());  // the values below live in C++ locals only
  Heap& heap = vm.heap();
  // Non-heap values, identity objects and stale keys come back unchanged.
  EXPECT_EQ(vm.canonicalize_key(integer(3)), integer(3));
  VMValue atom = VMValue::heap_ref(heap.alloc_no_gc(AtomCell{}));
  EXPECT_EQ(vm.canonicalize_key(atom), atom);
  EXPECT_EQ(vm.canonicalize_key(VMValue::heap_ref({999, 1})), VMValue::heap_ref({999, 1}));
  // Two strings with one text become one canonical object; the originals are untouched.
  VMValue s1 = str(vm, "a"), s2 = str(vm, "a");
  VMValue c1 = vm.canonicalize_key(s1), c2 = vm.canonicalize_key(s2);
  EXPECT_EQ(c1, c2);
  EXPECT_NE(c1, s1);
  EXPECT_FALSE(heap.cell(s1.heap_key())->has_hash);
  EXPECT_EQ(vm.canonicalize_key(c1), c1);  // already canonical
  // A vector holding a closure keeps identity: no copy is made.
  VMValue clo = VMValue::heap_ref(heap.alloc_no_gc(Closure{}));
  VMValue v = seq(vm, {clo});
  const size_t live = heap.live_count();
  EXPECT_EQ(vm.canonicalize_key(v), v);
  EXPECT_EQ(heap.live_count(), live);
  // A hashed key stays itself even when the table names another equal object.
  HeapKey h1 = heap.intern_seq(SeqData{VMVector{integer(9)}, SeqKind::Vector});
  EXPECT_EQ(vm.canonicalize_key(VMValue::heap_ref(h1)), VMValue::heap_ref(h1));
}

TEST(HashConsTest, MapsWithCanonicalKeys) {
  VM vm;
  GcInhibitScope no_gc(vm.heap());  // the maps below live in C++ locals only
  // Keys "a" from two different string objects are one key object; a third "a" finds it.
  const HeapKey m = vm.make_map_from(std::vector<VMValue>{
      str(vm, "a"), integer(1), str(vm, "a"), integer(2), str(vm, "b")});  // unpaired dropped
  const VMMap map = *vm.heap().get(m)->as_map();
  EXPECT_EQ(map.size(), 1u);
  EXPECT_EQ(*vm.map_get(map, str(vm, "a")), integer(2));
  EXPECT_TRUE(vm.map_contains(map, str(vm, "a")));
  EXPECT_FALSE(vm.map_contains(map, str(vm, "b")));
  // A map whose keys are plain strings is not found through canonical lookup.
  VMMap plain = VMMap().insert(str(vm, "q"), integer(1));
  EXPECT_FALSE(vm.map_get(plain, str(vm, "q")));
  // map_insert canonicalises and leaves the given map unchanged.
  VMMap grown = vm.map_insert(plain, str(vm, "q"), integer(2));
  EXPECT_EQ(plain.size(), 1u);
  EXPECT_EQ(grown.size(), 2u);
  EXPECT_EQ(*vm.map_get(grown, str(vm, "q")), integer(2));
  // Sets collapse equal members.
  const HeapKey s = vm.make_set_from(std::vector<VMValue>{str(vm, "x"), str(vm, "x"), integer(1)});
  EXPECT_EQ(vm.heap().get(s)->as_set()->size(), 2u);
}

// Keys taken off the stack and keys already canonicalised survive the collection points of
// map building (run under the GC-stress build, where every point collects).
TEST(HashConsTest, MapBuildingKeepsItsValuesAlive) {
  VM vm;
  // As MakeMap sees them: on the stack until the map exists.
  for (int i = 0; i < 200; ++i) {
    vm.stack().push_back(vm.alloc_string("key" + std::to_string(i)));
    vm.stack().push_back(vm.alloc_string("value" + std::to_string(i)));
  }
  const std::vector<VMValue> kvs(vm.stack().begin(), vm.stack().end());
  vm.stack().clear();  // taken off the stack: only make_map_from's own rooting keeps them
  const HeapKey m = vm.make_map_from(kvs);
  vm.stack().push_back(VMValue::heap_ref(m));
  for (int i = 0; i < 3000; ++i) vm.alloc_string("churn");
  const VMMap map = *vm.heap().get(m)->as_map();
  EXPECT_EQ(map.size(), 200u);
  map.for_each([&](const VMValue& k, const VMValue& v) {
    EXPECT_TRUE(vm.heap().contains(k.heap_key()));
    EXPECT_TRUE(vm.heap().contains(v.heap_key()));
  });
  EXPECT_EQ(testing::text_of(vm, *vm.map_get(map, vm.alloc_string("key7"))), "value7");
}

}  // namespace
}  // namespace tarvolk::vm
