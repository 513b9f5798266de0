// Tests of the native table and the natives of the machine core: the internal natives'
// exact errors (and __distinct), nano-time, and nth, get, drop, concat, vec.
#include <gtest/gtest.h>

#include <cmath>

#include "core/vm/vm.h"
#include "vm_test_util.h"

namespace tarvolk::vm {
namespace {

using testing::call;
using testing::integer;
using testing::seq;
using testing::seq_of;
using testing::str;

// Gives the error's display text, or "<ok>" when the call succeeded, so a failed string check
// shows which of the two happened.
std::string error_of(const NativeResult& r) { return r.is_err() ? r.error().display() : "<ok>"; }

// Copies a sequence's items into a std::vector so results compare with EXPECT_EQ. A value that
// seq_of does not resolve to a sequence also yields an empty vector, so tests check the result's
// kind separately.
std::vector<VMValue> elements(const VM& vm, VMValue v) {
  const SeqData* s = seq_of(vm, v);
  if (s == nullptr) return {};
  return std::vector<VMValue>(s->data.begin(), s->data.end());
}

// The table has exactly 160 rows, and natives are checked at fixed positions, so adding, removing
// or reordering rows breaks these checks. Rows 33 and 38, list? and seq?, share one function.
TEST(NativeTableTest, RowsAndPositions) {
  auto t = build_native_table();
  ASSERT_EQ(t.size(), 160u);
  EXPECT_EQ(t[0].name, "nth");
  EXPECT_EQ(t[8].name, "get");
  EXPECT_EQ(t[67].name, "drop");
  EXPECT_EQ(t[158].name, "nano-time");
  EXPECT_EQ(t[159].name, "__distinct");
  EXPECT_EQ(t[33].func, t[38].func);  // list? and seq?
  EXPECT_EQ(t[13].doc, "Coll a × a -> Bool\nTrue if collection contains key.");
}

// A list is accepted and the result is always a vector. A start past the end or below zero gives
// an empty vector, and an end of -1 runs to the end: [1 2 3] from 1 gives [2 3]. With nil as the
// collection, the result is empty without the end's type being checked.
TEST(InternalNativesTest, Subvec) {
  VM vm;
  const VMValue v123 = seq(vm, {integer(1), integer(2), integer(3)});
  const VMValue l123 = seq(vm, {integer(1), integer(2), integer(3)}, SeqKind::List);
  struct Case {
    std::vector<VMValue> args;
    std::vector<VMValue> expect;
  } cases[] = {
      {{l123, integer(1)}, {integer(2), integer(3)}},
      {{v123, integer(2), integer(1)}, {}},
      {{v123, integer(-1)}, {}},
      {{v123, integer(1), integer(-1)}, {integer(2), integer(3)}},
      {{v123, integer(0), integer(2)}, {integer(1), integer(2)}},
      {{VMValue::nil(), integer(0), str(vm, "x")}, {}},
  };
  for (const Case& c : cases) {
    // The arguments and results live only in C++ locals, so collection is held off while the
    // native runs.
    GcInhibitScope no_gc(vm.heap());
    NativeResult r = intrinsic_subvec(vm, c.args);
    ASSERT_TRUE(r.is_ok()) << error_of(r);
    EXPECT_EQ(seq_of(vm, *r)->kind, SeqKind::Vector);
    EXPECT_EQ(elements(vm, *r), c.expect);
  }
  struct Err {
    std::vector<VMValue> args;
    const char* text;
  } errors[] = {
      {{v123}, "Wrong number of arguments: expected 2, got 1"},
      {{VMValue::nil(), str(vm, "x")}, "Type error: start must be integer"},
      {{integer(5), integer(0)}, "Type error: subvec requires a sequence"},
      {{v123, integer(0), VMValue::nil()}, "Type error: end must be integer"},
  };
  // Arity is checked first. Start's type is checked even for nil, then the collection's kind, then
  // end's type.
  for (const Err& e : errors) EXPECT_EQ(error_of(intrinsic_subvec(vm, e.args)), e.text);
}

// __distinct keeps the first of each group of `=` elements of a list or vector, in a vector;
// its meaning over every kind of element is tested through `distinct`
// (tests/cpp/runtime/distinct_test.cpp).
TEST(InternalNativesTest, Distinct) {
  VM vm;
  const VMValue nan = VMValue::floating(std::nan(""));
  const VMValue two = seq(vm, {integer(2)});
  const VMValue two_list = seq(vm, {VMValue::floating(2.0)}, SeqKind::List);
  // Of these eight elements, 1.0 is grouped with 1 and the second "a" with the first. The list
  // (2.0) is grouped with the vector [2], which comes first and is kept. The two NaNs are never
  // equal, so both stay, and five elements remain.
  const VMValue in = seq(vm, {integer(1), VMValue::floating(1.0), str(vm, "a"), nan, str(vm, "a"),
                              nan, two, two_list},
                         SeqKind::List);
  // Collection is held off because the input and the result are reachable only from C++ locals.
  GcInhibitScope no_gc(vm.heap());
  NativeResult r = intrinsic_distinct(vm, std::vector<VMValue>{in});
  ASSERT_TRUE(r.is_ok()) << error_of(r);
  EXPECT_EQ(seq_of(vm, *r)->kind, SeqKind::Vector);
  const std::vector<VMValue> kept = elements(vm, *r);
  ASSERT_EQ(kept.size(), 5u);  // 1, "a", NaN, NaN, [2]
  EXPECT_EQ(kept[0], integer(1));
  EXPECT_EQ(testing::text_of(vm, kept[1]), "a");
  EXPECT_TRUE(kept[2].is_float() && kept[3].is_float());
  EXPECT_EQ(seq_of(vm, kept[4])->kind, SeqKind::Vector);
  EXPECT_EQ(error_of(intrinsic_distinct(vm, std::vector<VMValue>{integer(5)})),
            "Type error: distinct requires a sequence");
  EXPECT_EQ(error_of(intrinsic_distinct(vm, std::vector<VMValue>{})),
            "Wrong number of arguments: expected 1, got 0");
}

TEST(InternalNativesTest, ThrowArityAndAssertFailed) {
  VM vm;
  EXPECT_EQ(error_of(call(vm, "__throw-arity", {integer(3), integer(1)})),
            "Wrong number of arguments: expected 3, got 1");
  // Only the low 8 bits of the expected count are reported: 300 - 256 = 44. Missing arguments
  // report 0 and 0, and a non-integer count reports 0.
  EXPECT_EQ(error_of(call(vm, "__throw-arity", {integer(300), integer(2)})),
            "Wrong number of arguments: expected 44, got 2");
  EXPECT_EQ(error_of(call(vm, "__throw-arity", {})), "Wrong number of arguments: expected 0, got 0");
  EXPECT_EQ(error_of(call(vm, "__throw-arity", {str(vm, "x"), integer(2)})),
            "Wrong number of arguments: expected 0, got 2");
  // With no argument a default text is shown. A string is shown as it is, any other value in its
  // displayed form, and arguments after the first are ignored.
  struct Case {
    std::vector<VMValue> args;
    const char* text;
  } cases[] = {
      {{}, "Assertion failed: assertion failed"},
      {{str(vm, "x > 0")}, "Assertion failed: x > 0"},
      {{integer(5)}, "Assertion failed: 5"},
      {{VMValue::nil(), integer(1)}, "Assertion failed: nil"},
  };
  for (const Case& c : cases) {
    NativeResult r = native_assert_failed(vm, c.args);
    ASSERT_TRUE(r.is_err());
    EXPECT_EQ(r.error().kind, VMErrorKind::AssertionFailed);
    EXPECT_EQ(r.error().display(), c.text);
  }
}

// Ids are counted per machine starting from 1. The ops vector holds a flat run of symbol and
// arity, which becomes pairs of intern key and 8-bit count.
TEST(InternalNativesTest, MakeEffect) {
  VM vm;
  const VMValue a = testing::sym(vm, "a"), b = testing::sym(vm, "b");
  NativeResult r = call(vm, "__make_effect__", {seq(vm, {a, integer(1), b})});
  ASSERT_TRUE(r.is_ok());
  const Effect* e = vm.heap().get(r->heap_key())->as_effect();
  EXPECT_EQ(e->id, 1u);
  EXPECT_FALSE(e->name);
  ASSERT_EQ(e->ops.size(), 1u);
  EXPECT_EQ(e->ops[0], std::make_pair(a.intern_key(), uint8_t{1}));
  struct Err {
    std::vector<VMValue> args;
    const char* text;
  } errors[] = {
      {{}, "Wrong number of arguments: expected 1, got 0"},
      {{integer(1)}, "Type error: expected ops vector"},
      {{seq(vm, {integer(1), integer(2)})}, "Type error: operation name must be a symbol"},
      {{seq(vm, {a, a})}, "Type error: operation arity must be an integer"},
  };
  // The failed calls cover arity, a non-sequence, a non-symbol name and a non-integer arity.
  for (const Err& e2 : errors) EXPECT_EQ(error_of(native_make_effect(vm, e2.args)), e2.text);
  // Failed calls take no id; counts keep their low 8 bits.
  r = call(vm, "__make_effect__", {seq(vm, {b, integer(258)}, SeqKind::List)});
  const Effect* e3 = vm.heap().get(r->heap_key())->as_effect();
  EXPECT_EQ(e3->id, 2u);
  EXPECT_EQ(e3->ops[0].second, 2);
}

// Extra arguments are ignored.
TEST(InternalNativesTest, NanoTime) {
  VM vm;
  NativeResult a = call(vm, "nano-time", {});
  NativeResult b = call(vm, "nano-time", {integer(1), integer(2), integer(3)});
  ASSERT_TRUE(a->is_int() && b->is_int());
  // The bound of 1600000000 seconds in nanoseconds rules out a counter that starts near zero. The
  // second check requires that later readings never go backward.
  EXPECT_GT(a->int_value(), 1600000000LL * 1000000000LL);
  EXPECT_GE(b->int_value(), a->int_value());
}

// An index out of range, or a negative one, gives nil unless a third argument supplies a default.
// A nil collection gives the default. Strings are indexed by character: "héllo" has five, so index
// 9 is out of range and index 1 is the two-byte "é".
TEST(CollectionNativesTest, Nth) {
  VM vm;
  const VMValue v = seq(vm, {integer(10), integer(20)});
  const VMValue x = testing::kw(vm, "x");
  struct Case {
    std::vector<VMValue> args;
    VMValue expect;
  } cases[] = {
      {{v, integer(1)}, integer(20)},
      {{v, integer(2)}, VMValue::nil()},
      {{v, integer(-1)}, VMValue::nil()},
      {{v, integer(5), x}, x},
      {{VMValue::nil(), integer(0), x}, x},
      {{str(vm, "héllo"), integer(9), x}, x},
  };
  for (const Case& c : cases) EXPECT_EQ(*native_nth(vm, c.args), c.expect);
  NativeResult ch = call(vm, "nth", {str(vm, "héllo"), integer(1)});
  EXPECT_EQ(testing::text_of(vm, *ch), "é");
  // A map is not indexable by nth and raises a type error, and so does a non-integer index even
  // when the collection is nil.
  VMValue map = VMValue::heap_ref(vm.heap().alloc_no_gc(VMMap{}));
  EXPECT_EQ(error_of(call(vm, "nth", {map, integer(0)})), "Type error: nth requires a sequence");
  EXPECT_EQ(error_of(call(vm, "nth", {VMValue::nil(), VMValue::floating(0.5)})),
            "Type error: index must be integer");
  EXPECT_EQ(error_of(call(vm, "nth", {v})), "Wrong number of arguments: expected 2, got 1");
}

TEST(CollectionNativesTest, Get) {
  VM vm;
  GcInhibitScope no_gc(vm.heap());  // the values below live in C++ locals only
  const VMValue a = testing::kw(vm, "a"), b = testing::kw(vm, "b");
  const VMValue v = seq(vm, {integer(10), integer(20)});
  const HeapKey m = vm.make_map_from(std::vector<VMValue>{a, integer(1), str(vm, "s"), VMValue::nil()});
  const VMValue map = VMValue::heap_ref(m);
  const VMValue set = VMValue::heap_ref(
      vm.heap().alloc_no_gc(VMSet().insert(integer(1)).insert(integer(2))));
  // A data type P with one variant of field x.
  VariantDef vd;
  vd.name = vm.interner().intern("P");
  vd.field_names = {vm.interner().intern("x")};
  vd.field_index[vd.field_names[0]] = 0;
  const TypeId t = *vm.type_registry_mut().register_type(vm.interner().intern("P"), {vd});
  const VMValue p = VMValue::heap_ref(vm.heap().alloc_no_gc(VariantInstance::make(t, 0, {integer(7)})));
  // A string's get by index gives nil, unlike nth. A non-collection such as 5 gives nil. A variant
  // answers by field name as a keyword only, so the symbol x misses. A key that names no heap
  // object falls back to the default.
  struct Case {
    std::vector<VMValue> args;
    VMValue expect;
  } cases[] = {
      {{v, integer(1)}, integer(20)},
      {{v, integer(-1)}, VMValue::nil()},
      {{str(vm, "abc"), integer(0)}, VMValue::nil()},
      {{set, VMValue::floating(1.0)}, VMValue::floating(1.0)},
      {{set, integer(3), b}, b},
      {{map, b, integer(0)}, integer(0)},
      {{map, a}, integer(1)},
      {{map, str(vm, "s"), integer(0)}, VMValue::nil()},  // a stored nil is not the default
      {{integer(5), a}, VMValue::nil()},
      {{p, testing::kw(vm, "x")}, integer(7)},
      {{p, testing::sym(vm, "x")}, VMValue::nil()},
      {{VMValue::heap_ref({999, 1}), a, b}, b},
  };
  // Each case runs the native directly, skipping name lookup; only the arity error goes through
  // call.
  for (const Case& c : cases) EXPECT_EQ(*native_get(vm, c.args), c.expect);
  EXPECT_EQ(error_of(call(vm, "get", {map})), "Wrong number of arguments: expected 2, got 1");
}

TEST(CollectionNativesTest, DropConcatVec) {
  VM vm;
  const VMValue l12 = seq(vm, {integer(1), integer(2)}, SeqKind::List);
  const VMValue v12 = seq(vm, {integer(1), integer(2)});
  // A negative count drops nothing. The result keeps the input's kind, a list for a list and a
  // vector for a vector, while nil gives an empty list.
  NativeResult r = call(vm, "drop", {integer(-3), l12});
  EXPECT_EQ(seq_of(vm, *r)->kind, SeqKind::List);
  EXPECT_EQ(elements(vm, *r), (std::vector<VMValue>{integer(1), integer(2)}));
  r = call(vm, "drop", {integer(5), v12});
  EXPECT_EQ(seq_of(vm, *r)->kind, SeqKind::Vector);
  EXPECT_TRUE(elements(vm, *r).empty());
  r = call(vm, "drop", {integer(1), VMValue::nil()});
  EXPECT_EQ(seq_of(vm, *r)->kind, SeqKind::List);
  // A string is split into one-character strings and returned as a list, so "aßc" after dropping
  // one gives "ß" and "c".
  r = call(vm, "drop", {integer(1), str(vm, "aßc")});
  auto chars = elements(vm, *r);
  ASSERT_EQ(chars.size(), 2u);
  EXPECT_EQ(testing::text_of(vm, chars[0]), "ß");
  EXPECT_EQ(seq_of(vm, *r)->kind, SeqKind::List);
  EXPECT_EQ(error_of(call(vm, "drop", {integer(1), v12, v12})),
            "Wrong number of arguments: expected 2, got 3");
  EXPECT_EQ(error_of(call(vm, "drop", {VMValue::nil(), v12})), "Type error: drop requires integer count");
  EXPECT_EQ(error_of(call(vm, "drop", {integer(1), integer(2)})), "Type error: drop requires a sequence");

  // nil arguments are skipped, and the result is a list whatever kinds are joined. With no
  // arguments the result is empty, while a string is rejected, unlike in drop.
  r = call(vm, "concat", {seq(vm, {integer(1)}), VMValue::nil(), seq(vm, {integer(2)}, SeqKind::List)});
  EXPECT_EQ(seq_of(vm, *r)->kind, SeqKind::List);
  EXPECT_EQ(elements(vm, *r), (std::vector<VMValue>{integer(1), integer(2)}));
  EXPECT_TRUE(elements(vm, *call(vm, "concat", {})).empty());
  EXPECT_EQ(error_of(call(vm, "concat", {v12, str(vm, "s")})), "Type error: concat requires sequences");

  r = call(vm, "vec", {l12});
  EXPECT_EQ(seq_of(vm, *r)->kind, SeqKind::Vector);
  EXPECT_EQ(elements(vm, *r), (std::vector<VMValue>{integer(1), integer(2)}));
  // vec builds a new vector even when the elements are equal, so the result differs from the list
  // it came from.
  EXPECT_NE(*r, l12);
  EXPECT_TRUE(elements(vm, *call(vm, "vec", {VMValue::nil()})).empty());
  // A string is rejected here although drop splits one.
  EXPECT_EQ(error_of(call(vm, "vec", {str(vm, "ab")})), "Type error: vec requires a sequence");
  EXPECT_EQ(error_of(call(vm, "vec", {})), "Wrong number of arguments: expected 1, got 0");
}

}  // namespace
}  // namespace tarvolk::vm
