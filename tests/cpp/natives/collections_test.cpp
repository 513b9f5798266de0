// Tests of the collection natives: accessors, constructors, conj/into/assoc/dissoc, slicing,
// canonical and as-passed keys, set membership by equality, data-type fields, and results
// that are fresh objects leaving their arguments unchanged.
#include <gtest/gtest.h>

#include "collections_test_util.h"
#include "core/vm/natives/collections.h"
#include "tests/cpp/variant_test_util.h"

namespace tarvolk::vm {
namespace {

using colls_testing::Harness;
using colls_testing::run_cases;

// Expected error text when a native that takes exactly one argument gets none; several tables
// below reuse it.
constexpr const char* kArity1of0 = "error: Wrong number of arguments: expected 1, got 0";

// Each row names a native, its arguments as reader text and the expected rendering; maps and sets
// render with entries sorted by text, so the expectations do not depend on hash order.
TEST(CollectionsTest, AccessorFamily) {
  // The harness keeps collection inhibited for its whole life, so values built from the argument
  // text stay alive across calls.
  Harness h;
  // The count of "h\xC3\xA9llo" is 5 although the text is six bytes, since the two-byte UTF-8
  // character counts once. rest and empty keep the vector or list kind of their argument, while
  // seq and reverse answer lists.
  run_cases(h, {
      {"first", "nil", "nil"},
      {"first", "[]", "nil"},
      {"first", "[1 2]", "1"},
      {"first", "(3 4) 9", "3"},
      {"first", "\"ab\"", "error: Type error: first requires a sequence"},
      {"first", "#{1}", "error: Type error: first requires a sequence"},
      {"first", "", kArity1of0},
      {"last", "nil", "nil"},
      {"last", "[]", "nil"},
      {"last", "(1 2 3)", "3"},
      {"last", "{:a 1}", "error: Type error: last requires a sequence"},
      {"rest", "nil", "()"},
      {"rest", "[1]", "[]"},
      {"rest", "[]", "[]"},
      {"rest", "()", "()"},
      {"rest", "(1 2 3)", "(2 3)"},
      {"rest", "\"ab\"", "error: Type error: rest requires a sequence"},
      {"count", "nil", "0"},
      {"count", "\"h\xC3\xA9llo\"", "5"},
      {"count", "[1 2]", "2"},
      {"count", "#{1 2 3}", "3"},
      {"count", "{:a 1}", "1"},
      {"count", ":a", "error: Type error: count requires a collection"},
      {"count", "", kArity1of0},
      {"empty?", "nil", "true"},
      {"empty?", "\"\"", "true"},
      {"empty?", "\"a\"", "false"},
      {"empty?", "[]", "true"},
      {"empty?", "(1)", "false"},
      {"empty?", "{}", "true"},
      {"empty?", "#{}", "true"},
      {"empty?", "5", "error: Type error: empty? requires a collection"},
      {"seq", "nil", "nil"},
      {"seq", "[]", "nil"},
      {"seq", "[1 2]", "(1 2)"},
      {"seq", "(1)", "(1)"},
      {"seq", "\"ab\"", "error: Type error: seq requires a seqable"},
      {"seq", "{:a 1}", "error: Type error: seq requires a seqable"},
      {"vec", "#{1}", "error: Type error: vec requires a sequence"},
      {"vec", "(1 2)", "[1 2]"},
      {"keys", "nil", "nil"},
      {"keys", "{}", "()"},
      {"keys", "{:a 1}", "(:a)"},
      {"keys", "[1]", "error: Type error: keys requires a map"},
      {"vals", "nil", "nil"},
      {"vals", "{:a 1}", "(1)"},
      {"vals", "#{1}", "error: Type error: vals requires a map"},
      {"reverse", "nil", "()"},
      {"reverse", "[1 2 3]", "(3 2 1)"},
      {"reverse", "\"ab\"", "error: Type error: reverse requires a sequence"},
      {"empty", "nil", "nil"},
      {"empty", "\"abc\"", "\"\""},
      {"empty", "(1)", "()"},
      {"empty", "[1]", "[]"},
      {"empty", "#{1}", "#{}"},
      {"empty", "{:a 1}", "{}"},
      {"empty", "1", "error: Type error: empty requires a collection"},
  });
}

TEST(CollectionsTest, KeysAndValsShareTheMapsOrder) {
  Harness h;
  // Six entries, so the check covers more than a trivially ordered one-entry map.
  const VMValue m = h.val("{:a 1 :b 2 :c 3 :d 4 :e 5 :f 6}");
  const VMValue args[] = {m};
  const VMValue ks = h.raw_call("keys", args).value();
  const VMValue vs = h.raw_call("vals", args).value();
  // keys and vals each answer a heap sequence; copying its data gives indexable vectors.
  const VMVector k = h.vm().heap().get(ks.heap_key())->as_seq()->data;
  const VMVector v = h.vm().heap().get(vs.heap_key())->as_seq()->data;
  ASSERT_EQ(k.size(), 6u);
  // Pairs the i-th key with the i-th value through get; if keys and vals walked the map in
  // different orders, some pair would not match.
  for (size_t i = 0; i < k.size(); ++i) {
    const VMValue get_args[] = {m, k[i]};
    EXPECT_EQ(h.raw_call("get", get_args).value(), v[i]);
  }
}

// contains? on a vector or list tests an index, not an element: in [10 20], 1 is a valid index
// (true) but 10 is not (false). On a set, membership uses language equality, so 1.0 finds 1 and
// the list (1 2) finds the vector [1 2]. On a map it tests presence, so a key bound to nil still
// counts.
TEST(CollectionsTest, ContainsAndSetMembership) {
  Harness h;
  run_cases(h, {
      {"contains?", "[10 20] 1", "true"},
      {"contains?", "(10 20) 1", "true"},
      {"contains?", "[10 20] 10", "false"},
      {"contains?", "[10 20] -1", "false"},
      {"contains?", "[10 20] :a", "false"},
      {"contains?", "#{1} 1.0", "true"},
      {"contains?", "#{[1 2]} (1 2)", "true"},
      {"contains?", "#{1} 2", "false"},
      {"contains?", "{:a 1} :a", "true"},
      {"contains?", "{:a nil} :a", "true"},
      {"contains?", "{:a 1} :b", "false"},
      {"contains?", "nil 1", "false"},
      {"contains?", "\"ab\" 0", "error: Type error: contains? requires a map, set, or vector"},
      {"contains?", "[1]", "error: Wrong number of arguments: expected 2, got 1"},
      // get on a set answers the key argument itself, by language equality.
      {"get", "#{(1 2)} [1 2]", "[1 2]"},
      {"get", "#{1 2} 3 :none", ":none"},
  });
}

// hash-map keeps the last value of a repeated key ({:a 2}). range takes end, start/end or
// start/end/step; a zero step or an empty span gives (). The non-integer cases show that floats,
// keywords and ratios are all refused.
TEST(CollectionsTest, Constructors) {
  Harness h;
  run_cases(h, {
      {"list", "", "()"},
      {"list", "1 [2] nil", "(1 [2] nil)"},
      {"vector", "", "[]"},
      {"vector", "1 (2)", "[1 (2)]"},
      {"hash-set", "", "#{}"},
      {"hash-set", "1 1 2", "#{1 2}"},
      {"hash-map", "", "{}"},
      {"hash-map", ":a 1 :a 2", "{:a 2}"},
      {"hash-map", ":a 1 :b nil", "{:a 1, :b nil}"},
      {"hash-map", ":a", "error: Type error: hash-map requires even number of arguments"},
      {"set", "[1 1 2]", "#{1 2}"},
      {"set", "nil", "#{}"},
      {"set", "(3)", "#{3}"},
      {"set", "#{4}", "#{4}"},
      {"set", "{:a 1}", "#{[:a 1]}"},
      // Characters are fresh strings, so equal ones stay distinct members.
      {"set", "\"aba\"", "#{\"a\" \"a\" \"b\"}"},
      {"set", "1", "error: Type error: seqable required"},
      {"set", "[1] [2]", "error: Wrong number of arguments: expected 1, got 2"},
      {"set", "", kArity1of0},
      {"range", "5", "(0 1 2 3 4)"},
      {"range", "2 5", "(2 3 4)"},
      {"range", "5 0 -2", "(5 3 1)"},
      {"range", "0 3 1 99", "(0 1 2)"},
      {"range", "0 5 0", "()"},
      {"range", "5 2", "()"},
      {"range", "-3", "()"},
      {"range", "1.0", "error: Type error: range requires integer arguments"},
      {"range", "0 :a", "error: Type error: range requires integer arguments"},
      {"range", "0 5 1/2", "error: Type error: range requires integer arguments"},
      {"range", "", kArity1of0},
      // A step that would leave the 64-bit range ends the walk.
      {"range", "9223372036854775806 9223372036854775807 2", "(9223372036854775806)"},
      {"range", "-9223372036854775800 -9223372036854775807 -5",
       "(-9223372036854775800 -9223372036854775805)"},
      {"repeat", "3 :x", "(:x :x :x)"},
      {"repeat", "0 :x", "()"},
      {"repeat", "-2 :x", "()"},
      {"repeat", "1.5 :x", "error: Type error: repeat n must be integer"},
      {"repeat", "3", "error: Wrong number of arguments: expected 2, got 1"},
      {"concat", "[1] (2) nil [3 4]", "(1 2 3 4)"},
      {"concat", "nil", "()"},
      {"concat", "[1] #{2}", "error: Type error: concat requires sequences"},
      {"cons", "1 nil", "(1)"},
      {"cons", "0 [1 2]", "(0 1 2)"},
      {"cons", "0 (1 2)", "(0 1 2)"},
      {"cons", "1 \"ab\"", "(1 \"a\" \"b\")"},
      {"cons", "1 #{2}", "error: Type error: cons requires a sequence"},
      {"cons", "1", "error: Wrong number of arguments: expected 2, got 1"},
  });
}

// conj on a list prepends each item in turn, so (1 2) 3 4 gives (3 4 1 2). On a map, the expected
// result keeps only the two-element vector and the first two items of the three-element list; the
// bare keyword and the one-element vector add nothing. into nil builds a list, hence the reversed
// (3 2 1).
TEST(CollectionsTest, ConjAndInto) {
  Harness h;
  run_cases(h, {
      {"conj", "(1 2) 3 4", "(3 4 1 2)"},
      {"conj", "[1 2] 3 4", "[1 2 3 4]"},
      {"conj", "nil 1 2", "(1 2)"},
      {"conj", "#{1} 2 1", "#{1 2}"},
      {"conj", "{:a 1} [:b 2] :c (:d 4 5) [:e]", "{:a 1, :b 2, :d 4}"},
      {"conj", "{:a 1} [:a 2]", "{:a 2}"},
      {"conj", "\"ab\" 1", "error: Type error: conj requires a collection"},
      {"conj", "5 1", "error: Type error: conj requires a collection"},
      {"conj", "[1]", "error: Wrong number of arguments: expected 2, got 1"},
      {"into", "nil [1 2 3]", "(3 2 1)"},
      {"into", "(1 2) [3 4]", "(4 3 1 2)"},
      {"into", "[] (1 2)", "[1 2]"},
      {"into", "[0] #{5}", "[0 5]"},
      {"into", "[] {:a 1}", "[[:a 1]]"},
      {"into", "[] nil", "[]"},
      {"into", "#{} [1 1 2]", "#{1 2}"},
      {"into", "{} [[:a 1] [:b]]", "{:a 1}"},
      {"into", "{:a 1} {:a 2}", "{:a 2}"},
      {"into", "{:a 1} {:b 2}", "{:a 1, :b 2}"},
      {"into", "{:a 1} #{[:c 3] 7}", "{:a 1, :c 3}"},
      {"into", "[] [1] :ignored", "[1]"},
      {"into", "[] \"ab\"", "error: Type error: into requires a seqable source"},
      {"into", "1 \"ab\"", "error: Type error: into requires a seqable source"},
      {"into", "1 [1]", "error: Type error: into requires a collection"},
      {"into", "\"s\" [1]", "error: Type error: into requires a collection"},
      {"into", "[]", "error: Wrong number of arguments: expected 2, got 1"},
  });
}

// assoc applies its pairs left to right. A map ignores a trailing key with no value. A vector
// index must name an existing slot (2 on [1 2] fails), and one bad pair fails the whole call even
// after a good one.
TEST(CollectionsTest, AssocAndDissoc) {
  Harness h;
  run_cases(h, {
      {"assoc", "nil :a 1", "{:a 1}"},
      {"assoc", "{} :a 1 :b", "{:a 1}"},
      {"assoc", "{:a 1} :a 2 :b 3", "{:a 2, :b 3}"},
      {"assoc", "[1 2] 1 9", "[1 9]"},
      {"assoc", "[1 2] 0 :x 1 :y", "[:x :y]"},
      {"assoc", "[1 2] 2 3", "error: Value error: vector index out of bounds"},
      {"assoc", "[1 2] -1 3", "error: Value error: vector index out of bounds"},
      {"assoc", "[1 2] 0 :x 5 :y", "error: Value error: vector index out of bounds"},
      {"assoc", "[1 2] :a 3", "error: Type error: vector index must be integer"},
      {"assoc", "(1 2) 0 3", "error: Type error: assoc requires a map, vector, or variant"},
      {"assoc", "\"s\" 0 3", "error: Type error: assoc requires a map, vector, or variant"},
      {"assoc", "{:a 1} :a", "error: Wrong number of arguments: expected 3, got 2"},
      {"dissoc", "{:a 1 :b 2} :a :b", "{}"},
      {"dissoc", "{:a 1} :z", "{:a 1}"},
      {"dissoc", "nil :a", "error: Type error: dissoc requires a map"},
      {"dissoc", "[1] 0", "error: Type error: dissoc requires a map"},
      {"dissoc", "{:a 1}", "error: Wrong number of arguments: expected 2, got 1"},
  });
}

// take and drop keep the input's kind, drop on a string yields one-character strings by UTF-8
// character, and drop-last always answers a vector; in the expectations a negative count empties
// it.
TEST(CollectionsTest, TakeDropAndDropLast) {
  Harness h;
  run_cases(h, {
      {"take", "2 [1 2 3]", "[1 2]"},
      {"take", "-1 [1 2]", "[]"},
      {"take", "5 (1 2)", "(1 2)"},
      {"take", "1 nil", "()"},
      {"take", "1 \"ab\"", "error: Type error: take requires a sequence"},
      {"take", "1.0 [1]", "error: Type error: take requires integer count"},
      {"take", "1 [1] 2", "error: Wrong number of arguments: expected 2, got 3"},
      {"drop", "1 \"h\xC3\xA9y\"", "(\"\xC3\xA9\" \"y\")"},
      {"drop", "-3 (1 2)", "(1 2)"},
      {"drop", "5 [1 2]", "[]"},
      {"drop-last", "[1 2 3]", "[1 2]"},
      {"drop-last", "(1 2 3)", "[1 2]"},
      {"drop-last", "2 (1 2 3)", "[1]"},
      {"drop-last", "0 (1 2)", "[1 2]"},
      {"drop-last", "5 [1 2]", "[]"},
      {"drop-last", "-1 [1 2 3]", "[]"},
      {"drop-last", "nil", "[]"},
      {"drop-last", "2 nil", "[]"},
      {"drop-last", "\"ab\"", "error: Type error: drop-last requires a sequence"},
      {"drop-last", ":a [1]", "error: Type error: drop-last n must be integer"},
      {"drop-last", "", kArity1of0},
  });
}

// Results are new objects; the arguments stay as they were.
TEST(CollectionsTest, PersistentResultsLeaveArgumentsUnchanged) {
  Harness h;
  // Each value is built once and reused by several rows, so a native that changed its argument in
  // place would show up in a later row or in the final checks.
  const VMValue v = h.val("[1 2 3]");
  const VMValue l = h.val("(1 2 3)");
  const VMValue m = h.val("{:a 1}");
  const VMValue s = h.val("#{1}");
  // Arguments are given as values rather than text, so each row shares the same objects v, l, m
  // and s.
  struct Update {
    const char* native;
    std::vector<VMValue> args;
    const char* expect;
  } updates[] = {
      {"conj", {v, VMValue::integer(4)}, "[1 2 3 4]"},
      {"conj", {l, VMValue::integer(0)}, "(0 1 2 3)"},
      {"into", {v, l}, "[1 2 3 1 2 3]"},
      {"assoc", {v, VMValue::integer(0), VMValue::nil()}, "[nil 2 3]"},
      {"assoc", {m, h.val(":b"), VMValue::integer(2)}, "{:a 1, :b 2}"},
      {"dissoc", {m, h.val(":a")}, "{}"},
      {"conj", {s, VMValue::integer(2)}, "#{1 2}"},
      {"rest", {v}, "[2 3]"},
      {"seq", {l}, "(1 2 3)"},
      {"vec", {v}, "[1 2 3]"},
      {"concat", {v}, "(1 2 3)"},
      {"take", {VMValue::integer(9), v}, "[1 2 3]"},
      {"drop", {VMValue::integer(0), l}, "(1 2 3)"},
      {"empty", {v}, "[]"},
  };
  // Besides the rendering, each result must differ from its first argument as a value, even where
  // the content is identical, e.g. vec of a vector or take 9 of a three-element vector.
  for (const Update& u : updates) {
    NativeResult r = h.raw_call(u.native, u.args);
    ASSERT_TRUE(r.is_ok()) << u.native;
    EXPECT_EQ(h.show(*r), u.expect) << u.native;
    EXPECT_NE(*r, u.args[0]) << u.native << " must return a new object";
  }
  // After all fourteen calls, the originals still render as they were built.
  EXPECT_EQ(h.show(v), "[1 2 3]");
  EXPECT_EQ(h.show(l), "(1 2 3)");
  EXPECT_EQ(h.show(m), "{:a 1}");
  EXPECT_EQ(h.show(s), "#{1}");
}

// get, contains? and assoc use canonical keys; hash-map, conj, into and dissoc take keys as
// passed.
TEST(CollectionsTest, CanonicalAndAsPassedKeys) {
  Harness h;
  VM& vm = h.vm();
  // Each call allocates a new string object, so two fresh("k") values are equal by text but are
  // different heap references.
  auto fresh = [&](std::string_view s) { return VMValue::heap_ref(vm.heap().alloc_no_gc(SharedString(s))); };
  const VMValue one = VMValue::integer(1);

  // hash-map stores the key object it was given, so a different fresh "k" finds nothing through
  // get or contains?.
  const VMValue by_hash_map = h.raw_call("hash-map", std::vector<VMValue>{fresh("k"), one}).value();
  EXPECT_EQ(h.call("get", std::vector<VMValue>{by_hash_map, fresh("k")}), "nil");
  EXPECT_EQ(h.call("contains?", std::vector<VMValue>{by_hash_map, fresh("k")}), "false");

  // assoc stores a canonical key, so lookups by another fresh "k" succeed.
  const VMValue by_assoc = h.raw_call("assoc", std::vector<VMValue>{VMValue::nil(), fresh("k"), one}).value();
  EXPECT_EQ(h.call("get", std::vector<VMValue>{by_assoc, fresh("k")}), "1");
  EXPECT_EQ(h.call("contains?", std::vector<VMValue>{by_assoc, fresh("k")}), "true");
  // dissoc with an equal but different object removes nothing.
  EXPECT_EQ(h.call("dissoc", std::vector<VMValue>{by_assoc, fresh("k")}), "{\"k\" 1}");

  // conj and into take a map entry's key as passed, so get by a fresh equal string misses; the
  // count of 1 shows the entry was still added.
  const VMValue vec_k = h.raw_call("vector", std::vector<VMValue>{fresh("k"), one}).value();
  const VMValue by_conj = h.raw_call("conj", std::vector<VMValue>{h.val("{}"), vec_k}).value();
  EXPECT_EQ(h.call("get", std::vector<VMValue>{by_conj, fresh("k")}), "nil");
  const VMValue entries = h.raw_call("vector", std::vector<VMValue>{vec_k}).value();
  const VMValue by_into = h.raw_call("into", std::vector<VMValue>{h.val("{}"), entries}).value();
  EXPECT_EQ(h.call("get", std::vector<VMValue>{by_into, fresh("k")}), "nil");
  EXPECT_EQ(h.call("count", std::vector<VMValue>{by_into}), "1");

  // A map literal's keys are canonical, so assoc with a fresh equal key replaces the entry.
  const VMValue lit = h.val("{\"k\" 1}");
  // The literal's canonical "k" and assoc's canonical fresh "k" match, so the value 1 becomes 2 in
  // place of a second entry.
  EXPECT_EQ(h.call("assoc", std::vector<VMValue>{lit, fresh("k"), VMValue::integer(2)}), "{\"k\" 2}");
}

// A data type P with variant P [x y] and its instances: get and assoc by field keyword.
TEST(CollectionsTest, DataTypeInstances) {
  Harness h;
  VM& vm = h.vm();
  // Registers type P with one variant whose fields are x and y; the returned id tags the instance
  // built below.
  const TypeId t = *vm.type_registry_mut().register_type(
      vm.interner().intern("P"), {variant_testing::variant_def(vm.interner(), "P", {"x", "y"})});
  // Variant index 0 with fields x = 1 and y = 2.
  const VMValue p = VMValue::heap_ref(
      vm.heap().alloc_no_gc(VariantInstance::make(t, 0, {VMValue::integer(1), VMValue::integer(2)})));
  const VMValue x = h.val(":x"), y = h.val(":y"), nope = h.val(":nope");

  EXPECT_EQ(h.call("get", std::vector<VMValue>{p, x}), "1");
  // The quoted 'x converts to a symbol, not a keyword, so it names no field.
  EXPECT_EQ(h.call("get", std::vector<VMValue>{p, h.val("'x")}), "nil");
  EXPECT_EQ(h.call("get", std::vector<VMValue>{p, nope, VMValue::integer(0)}), "0");
  // No field named: the argument itself.
  EXPECT_EQ(*h.raw_call("assoc", std::vector<VMValue>{p, nope, VMValue::integer(5)}), p);
  // Non-keyword keys are skipped; named fields replaced; the result is hash-consed.
  NativeResult a = h.raw_call("assoc", std::vector<VMValue>{p, VMValue::integer(1), VMValue::integer(2), x,
                                                           VMValue::integer(3)});
  // The integer key 1 and its value 2 are skipped; only x becomes 3, so y stays 2.
  EXPECT_EQ(h.show(*a), "(P 3 2)");
  NativeResult b = h.raw_call("assoc", std::vector<VMValue>{p, x, VMValue::integer(3), y, VMValue::integer(2)});
  // b sets x to 3 and y to the 2 it already holds, matching a's content; equality of the two
  // values shows both calls answered the same object.
  EXPECT_EQ(*a, *b);
  // Neither assoc changed the original instance.
  EXPECT_EQ(h.show(p), "(P 1 2)");

  // The field helpers.
  const VariantInstance inst = *vm.heap().get(p.heap_key())->as_variant();
  // Answers the field's value and its position: y is the second field, index 1.
  auto field = variant_field_lookup(vm, inst, y.intern_key());
  ASSERT_TRUE(field);
  EXPECT_EQ(field->first, VMValue::integer(2));
  EXPECT_EQ(field->second, 1);
  EXPECT_FALSE(variant_field_lookup(vm, inst, nope.intern_key()));
  // Replacing field 0 with 3 by index gives the same value as assoc by keyword did.
  EXPECT_EQ(variant_with_field(vm, inst, 0, VMValue::integer(3)), *a);

  // An instance of an unregistered type.
  const VMValue q = VMValue::heap_ref(vm.heap().alloc_no_gc(VariantInstance::make(t + 7, 0, {VMValue::nil()})));
  // assoc needs the type definition to map keywords to fields, so it fails; get below still
  // returns its default.
  EXPECT_EQ(h.call("assoc", std::vector<VMValue>{q, x, VMValue::integer(1)}),
            "error: Type error: unknown variant type");
  EXPECT_EQ(h.call("get", std::vector<VMValue>{q, x, nope}), ":nope");
  // A data-type instance is not counted as a collection.
  EXPECT_EQ(h.call("count", std::vector<VMValue>{p}), "error: Type error: count requires a collection");
}

// A stale heap reference counts as no collection at all.
TEST(CollectionsTest, StaleReferences) {
  Harness h;
  // A key that the harness's heap does not hold, so the lookup finds no object.
  const VMValue stale = VMValue::heap_ref(HeapKey{99999, 3});
  const VMValue one = VMValue::integer(1);
  struct Row {
    const char* native;
    std::vector<VMValue> args;
    const char* expect;
  } rows[] = {
      {"first", {stale}, "error: Type error: first requires a sequence"},
      {"count", {stale}, "error: Type error: count requires a collection"},
      {"empty", {stale}, "error: Type error: empty requires a collection"},
      {"get", {stale, one, one}, "1"},
      {"contains?", {stale, one}, "error: Type error: contains? requires a map, set, or vector"},
      {"conj", {stale, one}, "error: Type error: conj requires a collection"},
      {"into", {h.val("[]"), stale}, "error: Type error: into requires a seqable source"},
      {"set", {stale}, "error: Type error: seqable required"},
      {"assoc", {stale, one, one}, "error: Type error: assoc requires a map, vector, or variant"},
  };
  for (const Row& r : rows) EXPECT_EQ(h.call(r.native, r.args), r.expect) << r.native;
}

TEST(CollectionsTest, SeqItems) {
  Harness h;
  VM& vm = h.vm();
  // Joins the rendered items with a trailing ";" each, so an empty result is the empty string and
  // an error is kept as its text.
  auto items = [&](std::string_view text) {
    auto r = seq_items(vm, h.val(text));
    if (r.is_err()) return "error: " + r.error().display();
    std::string out;
    for (const VMValue& v : r.value()) out += h.show(v) + ";";
    return out;
  };
  EXPECT_EQ(items("nil"), "");
  EXPECT_EQ(items("(1 2)"), "1;2;");
  // A map yields its entries as two-element vectors, a string its characters as strings.
  EXPECT_EQ(items("{:a 1}"), "[:a 1];");
  EXPECT_EQ(items("\"ab\""), "\"a\";\"b\";");
  EXPECT_EQ(items(":k"), "error: Type error: seqable required");
}

// Argument counts keep their low 8 bits.
TEST(CollectionsTest, ArityCountsWrap) {
  Harness h;
  // 257 arguments: 257 mod 256 leaves 1, so the report reads "got 1" and a single-argument native
  // such as set still reports a mismatch.
  std::vector<VMValue> many(257, VMValue::integer(1));
  EXPECT_EQ(h.call("set", many), "error: Wrong number of arguments: expected 1, got 1");
  EXPECT_EQ(h.call("take", many), "error: Wrong number of arguments: expected 2, got 1");
}

// Larger collections cross the persistent vector's 32-element leaves and tries.
TEST(CollectionsTest, LargeCollections) {
  Harness h;
  // Elements 0 through 1999; reversed, the first is 1999 and the last 0.
  const VMValue r = h.raw_call("range", "2000").value();
  const VMValue rev = h.raw_call("reverse", std::vector<VMValue>{r}).value();
  EXPECT_EQ(h.call("first", std::vector<VMValue>{rev}), "1999");
  EXPECT_EQ(h.call("last", std::vector<VMValue>{rev}), "0");
  const VMValue v = h.raw_call("vec", std::vector<VMValue>{r}).value();
  // 2000 + 2000 = 4000 elements; index 2000 is the first element of rev, 1999.
  const VMValue both = h.raw_call("into", std::vector<VMValue>{v, rev}).value();
  EXPECT_EQ(h.call("count", std::vector<VMValue>{both}), "4000");
  EXPECT_EQ(h.call("nth", std::vector<VMValue>{both, VMValue::integer(2000)}), "1999");
  const VMValue dropped = h.raw_call("drop", std::vector<VMValue>{VMValue::integer(1000), v}).value();
  EXPECT_EQ(h.call("first", std::vector<VMValue>{dropped}), "1000");
  // 6000 elements; index 4001 is index 1 of the trailing range, the value 1.
  const VMValue c = h.raw_call("concat", std::vector<VMValue>{v, rev, r}).value();
  EXPECT_EQ(h.call("count", std::vector<VMValue>{c}), "6000");
  EXPECT_EQ(h.call("nth", std::vector<VMValue>{c, VMValue::integer(4001)}), "1");
  // Every value in c lies in 0..1999, so the set keeps 2000 members.
  const VMValue s = h.raw_call("set", std::vector<VMValue>{c}).value();
  EXPECT_EQ(h.call("count", std::vector<VMValue>{s}), "2000");
  // range answers a list, so conj prepends -1, leaving 2001 elements.
  const VMValue l = h.raw_call("conj", std::vector<VMValue>{r, VMValue::integer(-1)}).value();
  EXPECT_EQ(h.call("first", std::vector<VMValue>{l}), "-1");
  EXPECT_EQ(h.call("count", std::vector<VMValue>{l}), "2001");
  EXPECT_EQ(h.call("count", std::vector<VMValue>{v}), "2000");  // unchanged
}

// Compiled code: destructuring through nth / drop, and the keys of maps built by hash-map
// (as passed) and by assoc (canonical).
TEST(CollectionsTest, ThroughSourceText) {
  // These rows go through the reader, compiler and machine rather than calling natives directly.
  Runtime rt;
  struct Row {
    const char* src;
    const char* expect;
  } rows[] = {
      {"(get (hash-map (str \"a\") 1) \"a\")", "nil"},
      {"(get (assoc {} (str \"a\") 1) \"a\")", "1"},
      {"(get '{\"a\" 1} \"a\")", "nil"},
      {"(contains? (assoc nil (str \"k\") 1) \"k\")", "true"},
      {"(let [[a & r] \"abc\"] [a r])", "[\"a\" (\"b\" \"c\")]"},
      {"(let [[a b] [1 2 3]] (+ a b))", "3"},
      {"(conj {:a 1} [:b 2] :c '(:d 4 5))", "{:a 1, :b 2, :d 4}"},
      {"(into nil [1 2 3])", "(3 2 1)"},
      {"(count (set \"aba\"))", "3"},
      {"(count (reduce conj [] (range 5000)))", "5000"},
  };
  // The first three rows show the key rules from compiled code: the key built by str stays as
  // passed in hash-map but is canonical after assoc, and the quoted map literal is expected not to
  // find the "a" key. The let rows destructure a string and a longer vector.
  for (const Row& r : rows) EXPECT_EQ(colls_testing::eval_show(rt, r.src), r.expect) << r.src;
}

}  // namespace
}  // namespace tarvolk::vm
