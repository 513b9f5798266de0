// Tests of the classifying natives (the seventeen predicates and `type`) over one value of
// every kind, stale references included, and of the atom natives, swap! calling back into
// the machine.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "core/vm/interface.h"
#include "core/vm/printer.h"
#include "core/vm/vm.h"
#include "tests/cpp/variant_test_util.h"

namespace tarvolk::vm {
namespace {

// Looks the native up by name with a linear scan of the native table and stops at the first match.
// A missing name is recorded as a test failure. Collection is held off for the whole call because
// the argument values are allocated with alloc_no_gc and not rooted, so a collection during the
// native could free them.
NativeResult call(VM& vm, std::string_view name, std::span<const VMValue> args) {
  uint32_t idx = 0;
  while (idx < vm.native_table().size() && vm.native_table()[idx].name != name) ++idx;
  EXPECT_LT(idx, vm.native_table().size()) << name;
  GcInhibitScope no_gc(vm.heap());
  return vm.call_native_by_idx(idx, args);
}
// Lets a brace list be passed as the arguments. The list lives until the end of the full
// expression, so the span stays valid for the whole call.
NativeResult call(VM& vm, std::string_view name, std::initializer_list<VMValue> args) {
  return call(vm, name, std::span<const VMValue>(args.begin(), args.size()));
}

// Gives "<ok>" for a success so that comparing an expected error text with a successful result
// fails readably, without reading an error out of an ok result.
std::string error_of(const NativeResult& r) { return r.is_err() ? r.error().display() : "<ok>"; }

// Same scan as call but without an expectation. An unknown name yields the table size, which is
// then only used to build a native_fn value.
uint32_t native_index(const VM& vm, std::string_view name) {
  uint32_t idx = 0;
  while (idx < vm.native_table().size() && vm.native_table()[idx].name != name) ++idx;
  return idx;
}

// One value of every kind, by name.
struct Sample {
  // The label that the truth tables and the type table use to pick this sample.
  std::string name;
  VMValue value;
};

// Builds the stale reference before anything else is allocated. h.collect() frees its object
// because nothing roots it, while every later value is made with alloc_no_gc and is not collected
// while the list is built.
std::vector<Sample> samples(VM& vm) {
  Heap& h = vm.heap();
  auto ref = [&](HeapObject o) { return VMValue::heap_ref(h.alloc_no_gc(std::move(o))); };
  // The stale reference first: a collection frees the unrooted object.
  const VMValue stale = ref(SharedString("gone"));
  h.collect();

  // Registers the type Point with the single variant P {x}. The "variant" sample uses t, and the
  // "unregistered" sample uses t + 1, which this VM never registers.
  const TypeId t = *vm.type_registry_mut().register_type(
      vm.interner().intern("Point"), {variant_testing::variant_def(vm.interner(), "P", {"x"})});

  // The order of the entries matters: TypeNamesEveryKind pairs its expectations with them by
  // position.
  std::vector<Sample> out = {
      {"nil", VMValue::nil()},
      {"false", VMValue::boolean(false)},
      {"int", VMValue::integer(1)},
      {"float", VMValue::floating(1.5)},
      {"ratio", VMValue::ratio(1, 2)},
      {"symbol", VMValue::symbol(vm.interner().intern("s"))},
      {"keyword", VMValue::keyword(vm.interner().intern("k"))},
      {"native", VMValue::native_fn(native_index(vm, "+"))},
      {"host", VMValue::native_fn(static_cast<uint32_t>(kNativeCount))},
      {"string", ref(SharedString("abc"))},
      {"list", ref(SeqData{VMVector({VMValue::integer(1)}), SeqKind::List})},
      {"empty-list", ref(SeqData{VMVector(), SeqKind::List})},
      {"vector", ref(SeqData{VMVector({VMValue::integer(1)}), SeqKind::Vector})},
      {"map", ref(VMMap())},
      {"set", ref(VMSet())},
      {"closure", ref(Closure{})},
      {"template", ref(ClosureTemplate{})},
      {"continuation", ref(Continuation{})},
      {"atom", ref(AtomCell{VMValue::integer(1)})},
      {"optic", ref(OpticKind::simple(OpticKind::Kind::Each))},
      {"keybox", ref(KeyBox{VMValue::integer(1)})},
      {"regex", ref(*Regex::compile("a+"))},
      {"effect", ref(Effect{1, std::nullopt, {}})},
      {"variant", ref(VariantInstance::make(t, 0, {VMValue::integer(1)}))},
      {"unregistered", ref(VariantInstance::make(t + 1, 0, {}))},
      {"stale", stale},
  };
  // The values stay alive only while no collection runs, which is why every call in these tests
  // goes through a GcInhibitScope.
  return out;
}

// Runs each of the seventeen predicates over each of the twenty-six samples and expects true
// exactly for the names in the row's set and false for every other sample. The stale reference is
// in no set, so every predicate must answer false for it rather than fail.
TEST(PredicateNativesTest, EveryPredicateOverEveryKind) {
  VM vm;
  const std::vector<Sample> all = samples(vm);
  const struct {
    const char* pred;
    std::set<std::string> truthy;
  } table[] = {
      {"nil?", {"nil"}},
      {"number?", {"int", "float", "ratio"}},
      {"string?", {"string"}},
      {"keyword?", {"keyword"}},
      {"symbol?", {"symbol"}},
      {"fn?", {"native", "host", "closure"}},
      {"list?", {"list", "empty-list"}},
      {"seq?", {"list", "empty-list"}},
      {"vector?", {"vector"}},
      {"map?", {"map"}},
      {"set?", {"set"}},
      {"coll?", {"nil", "list", "empty-list", "vector", "map", "set"}},
      {"ratio?", {"ratio"}},
      {"effect?", {"effect"}},
      {"int?", {"int"}},
      {"float?", {"float"}},
      {"optic?", {"optic", "keyword"}},
  };
  // Outer loop over predicates, inner loop over samples, so a failure message names both, for
  // example "(coll? nil)".
  for (const auto& row : table) {
    for (const Sample& s : all) {
      NativeResult r = call(vm, row.pred, {s.value});
      // A predicate that returns an error ends the test here, because the comparison below would
      // read a missing value.
      ASSERT_TRUE(r.is_ok()) << row.pred << " " << s.name << ": " << error_of(r);
      EXPECT_EQ(*r, VMValue::boolean(row.truthy.count(s.name) > 0)) << "(" << row.pred << " " << s.name << ")";
    }
  }
}

// Checks the arity rules: which predicates tolerate any count of arguments and which demand
// exactly one.
TEST(PredicateNativesTest, ArgumentRules) {
  VM vm;
  const VMValue one = VMValue::integer(1);
  // Unchecked predicates answer false without arguments and ignore further ones.
  for (const char* p : {"nil?", "number?", "string?", "keyword?", "symbol?", "fn?", "list?",
                        "vector?", "map?", "set?", "coll?", "seq?", "ratio?"}) {
    // With no argument each of these thirteen predicates answers false instead of reporting an
    // arity error.
    EXPECT_EQ(*call(vm, p, {}), VMValue::boolean(false)) << p;
  }
  // Only the first argument is classified: 1 makes number? true even though nil follows.
  EXPECT_EQ(*call(vm, "number?", {one, VMValue::nil()}), VMValue::boolean(true));
  EXPECT_EQ(*call(vm, "nil?", {VMValue::nil(), one}), VMValue::boolean(true));
  // effect? needs at least one argument, but a second one is not an error, as the next line shows.
  EXPECT_EQ(error_of(call(vm, "effect?", {})), "Wrong number of arguments: expected 1, got 0");
  EXPECT_EQ(*call(vm, "effect?", {one, one}), VMValue::boolean(false));
  // int?, float?, optic? and type require exactly one argument, and both zero and two are rejected
  // with the counts named.
  for (const char* p : {"int?", "float?", "optic?", "type"}) {
    EXPECT_EQ(error_of(call(vm, p, {})), "Wrong number of arguments: expected 1, got 0") << p;
    EXPECT_EQ(error_of(call(vm, p, {one, one})), "Wrong number of arguments: expected 1, got 2") << p;
  }
  // Counts are reported by their low 8 bits.
  const std::vector<VMValue> many(257, one);
  // 257 arguments are reported as "got 1" because 257 mod 256 = 1.
  EXPECT_EQ(error_of(call(vm, "int?", std::span<const VMValue>(many))),
            "Wrong number of arguments: expected 1, got 1");
}

// type answers a keyword naming the kind. Notably, false gives :bool, an instance of a registered
// type gives the type's name (:Point), an instance of an unregistered type gives :variant, and the
// stale reference gives :unknown.
TEST(PredicateNativesTest, TypeNamesEveryKind) {
  VM vm;
  const std::vector<Sample> all = samples(vm);
  const std::vector<std::pair<std::string, std::string>> expect = {
      {"nil", "nil"},           {"false", "bool"},       {"int", "int"},
      {"float", "float"},       {"ratio", "ratio"},      {"symbol", "symbol"},
      {"keyword", "keyword"},   {"native", "fn"},        {"host", "fn"},
      {"string", "string"},     {"list", "list"},        {"empty-list", "list"},
      {"vector", "vector"},     {"map", "map"},          {"set", "set"},
      {"closure", "fn"},        {"template", "closure-template"},
      {"continuation", "continuation"}, {"atom", "atom"}, {"optic", "optic"},
      {"keybox", "keybox"},     {"regex", "regex"},      {"effect", "effect"},
      {"variant", "Point"},     {"unregistered", "variant"}, {"stale", "unknown"},
  };
  // The two lists must line up one to one, and the name check inside the loop keeps them in step
  // if a sample is added or reordered.
  ASSERT_EQ(all.size(), expect.size());
  for (size_t i = 0; i < all.size(); ++i) {
    ASSERT_EQ(all[i].name, expect[i].first);
    NativeResult r = call(vm, "type", {all[i].value});
    // The result must be a keyword before its interned key is resolved back to text.
    ASSERT_TRUE(r.is_ok() && r->is_keyword()) << all[i].name;
    EXPECT_EQ(vm.interner().resolve(r->intern_key()), expect[i].second) << all[i].name;
  }
}

// Covers creating atoms, reading them, resetting them, and the argument errors of deref, reset!
// and swap!.
TEST(AtomNativesTest, AtomDerefReset) {
  VM vm;
  const VMValue five = VMValue::integer(5);
  const VMValue a = *call(vm, "atom", {five});
  EXPECT_EQ(*call(vm, "deref", {a}), five);
  EXPECT_EQ(*call(vm, "deref", {a, VMValue::nil()}), five);  // further arguments ignored
  // An atom made with no argument holds nil.
  EXPECT_EQ(*call(vm, "deref", {*call(vm, "atom", {})}), VMValue::nil());
  // Arguments after the first are ignored when the atom is created.
  EXPECT_EQ(*call(vm, "deref", {*call(vm, "atom", {five, VMValue::integer(6)})}), five);
  // Two atoms with equal contents compare unequal, so each call makes a distinct heap cell.
  EXPECT_NE(*call(vm, "atom", {five}), *call(vm, "atom", {five}));  // a new cell each time

  // reset! returns the new value and ignores a third argument.
  EXPECT_EQ(*call(vm, "reset!", {a, VMValue::integer(7), VMValue::nil()}), VMValue::integer(7));
  EXPECT_EQ(*call(vm, "deref", {a}), VMValue::integer(7));

  // A heap object that is not an atom, showing that deref checks the kind of the object and not
  // only that it is a heap reference.
  const VMValue str = VMValue::heap_ref(vm.heap().alloc_no_gc(SharedString("x")));
  const struct {
    const char* fn;
    std::vector<VMValue> args;
    const char* text;
  } errors[] = {
      {"deref", {}, "Wrong number of arguments: expected 1, got 0"},
      {"deref", {five}, "Type error: deref requires an atom"},
      {"deref", {str}, "Type error: deref requires an atom"},
      {"reset!", {a}, "Wrong number of arguments: expected 2, got 1"},
      {"reset!", {five, five}, "Type error: reset! requires an atom"},
      {"swap!", {a}, "Wrong number of arguments: expected 2, got 1"},
      {"swap!", {five, VMValue::native_fn(native_index(vm, "+"))}, "Type error: swap! expects an atom"},
  };
  // Each failing call must leave the atom as it was, which the read of 7 below confirms.
  for (const auto& e : errors) {
    EXPECT_EQ(error_of(call(vm, e.fn, std::span<const VMValue>(e.args))), e.text) << e.fn;
  }
  EXPECT_EQ(*call(vm, "deref", {a}), VMValue::integer(7));
}

// After a collection the unrooted atom's key no longer resolves, and deref and reset! report the
// same type error as for a value that was never an atom.
TEST(AtomNativesTest, StaleAtomIsNoAtom) {
  VM vm;
  const VMValue a = VMValue::heap_ref(vm.heap().alloc_no_gc(AtomCell{VMValue::integer(1)}));
  vm.heap().collect();
  EXPECT_EQ(error_of(call(vm, "deref", {a})), "Type error: deref requires an atom");
  EXPECT_EQ(error_of(call(vm, "reset!", {a, VMValue::nil()})), "Type error: reset! requires an atom");
}

// swap! calls f with the atom's value followed by the extra arguments, stores f's result and
// returns it.
TEST(AtomNativesTest, SwapCallsBackThroughApply) {
  VM vm;
  const VMValue plus = VMValue::native_fn(native_index(vm, "+"));
  const VMValue div = VMValue::native_fn(native_index(vm, "/"));
  const VMValue a = *call(vm, "atom", {VMValue::integer(10)});

  // (swap! a + 1 2): f gets the value, then the extra arguments.
  EXPECT_EQ(*call(vm, "swap!", {a, plus, VMValue::integer(1), VMValue::integer(2)}),
            VMValue::integer(13));
  // 10 + 1 + 2 = 13 was stored.
  EXPECT_EQ(*call(vm, "deref", {a}), VMValue::integer(13));

  // A failing f leaves the atom unchanged and its error is returned as it is.
  EXPECT_EQ(error_of(call(vm, "swap!", {a, div, VMValue::integer(0)})), "Division by zero");
  // Both failures, division by zero and a non-callable f, leave the stored 13 in place.
  EXPECT_EQ(*call(vm, "deref", {a}), VMValue::integer(13));
  // An integer in the function position is rejected when swap! tries to call it.
  EXPECT_EQ(error_of(call(vm, "swap!", {a, VMValue::integer(3)})), "Value is not callable");
  EXPECT_EQ(*call(vm, "deref", {a}), VMValue::integer(13));

  // No compare-and-retry: f's own reset! of the atom is overwritten by f's result.
  const uint32_t f = vm.register_dynamic_native("resets-then-1", [a](VM& m, std::span<const VMValue>) -> NativeResult {
    // The lambda captured a by value. TVK_TRY returns early with the error if this inner reset!
    // fails.
    TVK_TRY(call(m, "reset!", {a, VMValue::integer(99)}));
    return Ok(VMValue::integer(1));
  });
  // f sets the atom to 99 and returns 1. swap! stores 1 after f returns without checking whether
  // the cell changed meanwhile, so 99 is lost.
  EXPECT_EQ(*call(vm, "swap!", {a, VMValue::native_fn(f)}), VMValue::integer(1));
  EXPECT_EQ(*call(vm, "deref", {a}), VMValue::integer(1));

  // f sees the value read once, plus every extra argument in order; allocating inside f
  // does not disturb the atom's cell.
  const uint32_t g = vm.register_dynamic_native("collect-args", [](VM& m, std::span<const VMValue> args) -> NativeResult {
    // Sixty-four allocations through alloc, the allocating form without the no_gc suffix, made
    // while swap! is in progress. The atom's value and the returned vector must still be intact
    // afterwards.
    for (int i = 0; i < 64; ++i) m.heap().alloc(AtomCell{});
    // Collects f's arguments in order into a new vector so that the test can see exactly what
    // swap! passed.
    VMVector::Builder out;
    for (const VMValue& v : args) out.push_back(v);
    return Ok(VMValue::heap_ref(m.heap().alloc(SeqData{std::move(out).build(), SeqKind::Vector})));
  });
  // The atom holds 1 after the previous step, so g receives 1, 2 and 3 and returns the vector [1 2
  // 3].
  const VMValue r = *call(vm, "swap!", {a, VMValue::native_fn(g), VMValue::integer(2), VMValue::integer(3)});
  const SeqData* seq = vm.heap().get(r.heap_key())->as_seq();
  ASSERT_NE(seq, nullptr);
  // Three elements: the value read from the atom plus the two extra arguments.
  ASSERT_EQ(seq->data.size(), 3u);
  EXPECT_EQ(seq->data[0], VMValue::integer(1));
  EXPECT_EQ(seq->data[2], VMValue::integer(3));
  // The atom now holds the very vector g returned, which compares equal as the same reference.
  EXPECT_EQ(*call(vm, "deref", {a}), r);

  // A keyword as f looks itself up in the atom's map.
  const VMValue k = VMValue::keyword(vm.interner().intern("k"));
  // A map {:k 4} is stored in the atom so that the keyword can act as f.
  const VMValue m = VMValue::heap_ref(vm.heap().alloc_no_gc(VMMap().insert(k, VMValue::integer(4))));
  EXPECT_EQ(*call(vm, "reset!", {a, m}), m);
  // Calling :k with the map returns 4, which swap! both stores and returns.
  EXPECT_EQ(*call(vm, "swap!", {a, k}), VMValue::integer(4));
}

}  // namespace
}  // namespace tarvolk::vm

// ---- Through source text ------------------------------------------------------------------------

namespace tarvolk::vm {
namespace {

// Gives the readable printed form of the result, or "error: " followed by the error text, so a
// case compares one string whether it succeeds or fails.
std::string eval(Runtime& rt, std::string_view src) {
  auto r = rt.eval_str(src);
  return r.is_ok() ? value_to_pr_string(rt.vm(), *r) : "error: " + r.error().display();
}

// Checks every case; a case whose form the compiler does not offer yet is skipped (and named),
// so it starts counting as soon as the form exists.
template <class Cases>
void check_source_cases(Runtime& rt, const Cases& cases) {
  // Collects the sources of the skipped cases to name them all in one skip message.
  std::string skipped;
  for (const auto& c : cases) {
    const std::string got = eval(rt, c.src);
    // A case counts as skipped only when its evaluation text contains this phrase. Every other
    // result, errors included, is compared with the expectation.
    if (got.find("is not supported yet") != std::string::npos) {
      skipped += std::string(" ") + c.src + ";";
      continue;
    }
    EXPECT_EQ(got, c.expect) << c.src;
  }
  // The skip is issued only after every case has run, so the supported cases are still checked.
  if (!skipped.empty()) GTEST_SKIP() << "forms not compiled yet:" << skipped;
}

// All cases share one Runtime, so definitions made by one case are visible to later ones; Ask and
// Ask2 use different names so that the two effect definitions do not collide. A handler's
// continuation k is not fn? and has type :continuation, matching the continuation sample above.
TEST(PredicateNativesSourceTest, ProgramValues) {
  Runtime rt;
  const struct {
    const char* src;
    const char* expect;
  } cases[] = {
      {"(fn? +)", "true"},
      {"(fn? (fn [x] x))", "true"},
      {"(type (fn [x] x))", ":fn"},
      {"(type +)", ":fn"},
      {"(type [1])", ":vector"},
      {"(type #{})", ":set"},
      {"(type {})", ":map"},
      {"(type (atom 1))", ":atom"},
      {"(type 1/2)", ":ratio"},
      {"(coll? nil)", "true"},
      {"(coll? \"abc\")", "false"},
      {"(seq? [1 2])", "false"},
      {"(optic? :a)", "true"},
      {"(optic? \"a\")", "false"},
      {"(defdata Shape (Circle [r]) (Square [s])) (type (Circle 1))", ":Shape"},
      {"(effect? (effect (ask [])))", "true"},
      {"(def Ask (effect (ask []))) (with-handler [Ask] (Ask/ask) :handle (ask [k] (fn? k)))",
       "false"},
      {"(def Ask2 (effect (ask []))) (with-handler [Ask2] (Ask2/ask) :handle (ask [k] (type k)))",
       ":continuation"},
  };
  // Runs the cases in order. The order matters here because later cases use names defined by
  // earlier ones.
  check_source_cases(rt, cases);
}

// The cases run in order on one Runtime and carry the atom a through them: 10, then 13; then
// 13·(5−3) = 26; a failing f leaves 26; an inner reset! to 99 is overwritten by 1; an inner swap!
// makes 2, which the outer result 1 + 100 = 101 overwrites. The let case goes 1, then 2, then 2·10
// = 20.
TEST(AtomNativesSourceTest, SwapWithClosures) {
  Runtime rt;
  const struct {
    const char* src;
    const char* expect;
  } cases[] = {
      {"(def a (atom 10)) (swap! a + 1 2)", "13"},
      {"(deref a)", "13"},
      {"(swap! a (fn [x y z] (* x (- y z))) 5 3)", "26"},
      {"(swap! a (fn [x] (/ 1 0)))", "error: Division by zero"},
      {"(deref a)", "26"},
      {"(swap! a (fn [x] (reset! a 99) 1))", "1"},
      {"(deref a)", "1"},
      {"(swap! a (fn [x] (swap! a (fn [y] (+ y 1))) (+ x 100)))", "101"},
      {"(deref a)", "101"},
      {"(swap! 5 +)", "error: Type error: swap! expects an atom"},
      {"(let [b (atom 1)] (swap! b (fn [v] (+ v 1))) (swap! b (fn [v w] (* v w)) 10))", "20"},
  };
  check_source_cases(rt, cases);
}

}  // namespace
}  // namespace tarvolk::vm
