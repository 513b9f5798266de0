// Tests of the higher-order natives: map, filter, reduce (with the Reduced early stop),
// apply, sort (default order and the comparator protocol, stability, failing and
// contradictory comparators) and sort-by; callbacks are host functions, keywords, sets and
// hand-assembled closures.
#include <algorithm>
#include <limits>
#include <random>

#include <gtest/gtest.h>

#include "collections_test_util.h"
#include "interp/asm.h"
#include "tests/cpp/variant_test_util.h"

namespace tarvolk::vm {
namespace {

using colls_testing::Harness;
using colls_testing::run_cases;

int64_t int_arg(std::span<const VMValue> args, size_t i) {
  return i < args.size() && args[i].is_int() ? args[i].int_value() : 0;
}

// A harness with host functions bound as globals: inc, neg, plus (any count), lt, gt, sub
// (three-way), identity, nilcmp (answers nil), floatcmp (answers -1.0), fail (always fails).
class HofHarness : public Harness {
 public:
  HofHarness() {
    host("inc", [](VM&, std::span<const VMValue> a) -> NativeResult {
      if (a.size() != 1 || !a[0].is_int()) return Err(VMError::type_error("inc wants an int"));
      return Ok(VMValue::integer(a[0].int_value() + 1));
    });
    host("neg", [](VM&, std::span<const VMValue> a) -> NativeResult {
      return Ok(VMValue::integer(-int_arg(a, 0)));
    });
    host("plus", [](VM&, std::span<const VMValue> a) -> NativeResult {
      int64_t s = 0;
      for (const VMValue& v : a) s += v.is_int() ? v.int_value() : 0;
      return Ok(VMValue::integer(s));
    });
    host("lt", [](VM&, std::span<const VMValue> a) -> NativeResult {
      return Ok(VMValue::boolean(int_arg(a, 0) < int_arg(a, 1)));
    });
    host("gt", [](VM&, std::span<const VMValue> a) -> NativeResult {
      return Ok(VMValue::boolean(int_arg(a, 0) > int_arg(a, 1)));
    });
    host("sub", [](VM&, std::span<const VMValue> a) -> NativeResult {
      return Ok(VMValue::integer(int_arg(a, 0) - int_arg(a, 1)));
    });
    host("identity", [](VM&, std::span<const VMValue> a) -> NativeResult {
      return Ok(a.empty() ? VMValue::nil() : a[0]);
    });
    host("nilcmp", [](VM&, std::span<const VMValue>) -> NativeResult { return Ok(VMValue::nil()); });
    host("floatcmp", [](VM&, std::span<const VMValue>) -> NativeResult {
      return Ok(VMValue::floating(-1.0));
    });
    host("fail", [](VM&, std::span<const VMValue>) -> NativeResult {
      return Err(VMError::value_error("boom"));
    });
  }
};

TEST(HigherOrderTest, MapAndFilter) {
  HofHarness h;
  run_cases(h, {
      {"map", "inc [1 2]", "[2 3]"},
      {"map", "inc (1 2)", "(2 3)"},
      {"map", "inc nil", "()"},
      {"map", "inc #{1}", "error: Type error: map requires a sequence"},
      {"map", "inc \"ab\"", "error: Type error: map requires a sequence"},
      {"map", "5 []", "[]"},
      {"map", "5 [1]", "error: Value is not callable"},
      {"map", ":a [{:a 1} {:b 2}]", "[1 nil]"},
      {"map", "#{2} [1 2]", "[nil 2]"},
      {"map", "inc [1 :x]", "error: Type error: inc wants an int"},
      {"map", "inc", "error: Wrong number of arguments: expected 2, got 1"},
      {"map", "inc [1] [2]", "error: Wrong number of arguments: expected 2, got 3"},
      {"filter", "#{2 3} [1 2 3 4]", "[2 3]"},
      {"filter", "identity [1 nil false 0 \"\"]", "[1 0 \"\"]"},
      {"filter", "identity (1 nil 2)", "(1 2)"},
      {"filter", "identity nil", "()"},
      {"filter", "identity {:a 1}", "error: Type error: filter requires a sequence"},
      {"filter", "fail []", "[]"},
      {"filter", "fail [1]", "error: Value error: boom"},
      {"filter", "identity", "error: Wrong number of arguments: expected 2, got 1"},
  });
}

// A failing callback ends the loop at once, and the inhibition depth is restored.
TEST(HigherOrderTest, CallbackErrorsStopTheLoop) {
  HofHarness h;
  int calls = 0;
  h.host("third-fails", [&calls](VM&, std::span<const VMValue> a) -> NativeResult {
    if (++calls == 3) return Err(VMError::value_error("third"));
    return Ok(a.empty() ? VMValue::nil() : a[0]);
  });
  const uint32_t depth = h.vm().heap().gc_inhibit_depth();
  for (const char* native : {"map", "filter", "sort-by"}) {
    calls = 0;
    EXPECT_EQ(h.call(native, "third-fails [1 2 3 4 5]"), "error: Value error: third") << native;
    EXPECT_EQ(calls, 3) << native;
    EXPECT_EQ(h.vm().heap().gc_inhibit_depth(), depth) << native;
  }
  calls = 0;
  EXPECT_EQ(h.call("reduce", "third-fails 0 [1 2 3 4 5]"), "error: Value error: third");
  EXPECT_EQ(calls, 3);
  EXPECT_EQ(h.vm().heap().gc_inhibit_depth(), depth);
}

TEST(HigherOrderTest, Reduce) {
  HofHarness h;
  run_cases(h, {
      {"reduce", "plus []", "0"},
      {"reduce", "plus nil", "0"},
      {"reduce", "fail [5]", "5"},  // a single item is the result without a call
      {"reduce", "fail []", "error: Value error: boom"},
      {"reduce", "plus 10 []", "10"},
      {"reduce", "plus 10 nil", "10"},
      {"reduce", "plus 1 [2 3]", "6"},
      {"reduce", "plus (1 2 3)", "6"},
      {"reduce", "plus #{1 2 3}", "6"},
      {"reduce", "conj [] {:a 1}", "[[:a 1]]"},
      {"reduce", "plus \"abc\"", "error: Type error: reduce requires a sequence"},
      {"reduce", "fail :k", "error: Type error: reduce requires a sequence"},
      {"reduce", "plus", "error: Wrong number of arguments: expected 2, got 1"},
      {"reduce", "plus 1 2 3", "error: Wrong number of arguments: expected 2, got 4"},
  });
}

// The type ReduceSignal with its variant Reduced [value], registered like the standard
// library's, and host functions that make Reduced values.
class ReducedHarness : public HofHarness {
 public:
  ReducedHarness() {
    VM& m = vm();
    type_ = *m.type_registry_mut().register_type(
        m.interner().intern("ReduceSignal"),
        {variant_testing::variant_def(m.interner(), "Reduced", {"value"})});
    host("Reduced", [this](VM& vm, std::span<const VMValue> a) -> NativeResult {
      return Ok(make(vm, a.empty() ? VMValue::nil() : a[0]));
    });
    // (fn [acc x] (if (> x 2) (Reduced acc) (+ acc x))), counting its calls.
    host("stop-above-2", [this](VM& vm, std::span<const VMValue> a) -> NativeResult {
      ++calls;
      if (int_arg(a, 1) > 2) return Ok(make(vm, a[0]));
      return Ok(VMValue::integer(int_arg(a, 0) + int_arg(a, 1)));
    });
    // (fn [a x] (Reduced x))
    host("reduce-to-x", [this](VM& vm, std::span<const VMValue> a) -> NativeResult {
      return Ok(make(vm, a.size() > 1 ? a[1] : VMValue::nil()));
    });
    // Returns its accumulator, remembering the first one it saw.
    host("keep-acc", [this](VM&, std::span<const VMValue> a) -> NativeResult {
      if (first_acc.is_nil()) first_acc = a[0];
      return Ok(VMValue::integer(0));
    });
  }
  uint32_t tag() const { return type_ << 8; }
  VMValue make(VM& vm, VMValue x) {
    return VMValue::heap_ref(vm.heap().alloc(VariantInstance::make(type_, 0, {x})));
  }

  int calls = 0;
  VMValue first_acc;

 private:
  TypeId type_ = 0;
};

TEST(HigherOrderTest, ReducedStopsEarly) {
  ReducedHarness h;
  // Without the machine's tag nothing stops a reduce.
  EXPECT_EQ(h.call("reduce", "reduce-to-x [1 2 3]"), "(Reduced 3)");
  h.vm().set_reduced_tag(h.tag());
  EXPECT_EQ(h.call("reduce", "stop-above-2 0 [1 2 3 4]"), "3");
  EXPECT_EQ(h.calls, 3);  // the fourth item is never passed
  EXPECT_EQ(h.call("reduce", "reduce-to-x [1 2 3]"), "2");
  // The initial value is not unwrapped: f receives the instance itself.
  const VMValue init = h.make(h.vm(), VMValue::integer(1));
  EXPECT_EQ(h.call("reduce", std::vector<VMValue>{h.val("keep-acc"), init, h.val("[2]")}), "0");
  EXPECT_EQ(h.first_acc, init);
  // Nor is a Reduced value that (f) returns for an empty collection.
  h.host("make-reduced-0", [&h](VM& vm, std::span<const VMValue>) -> NativeResult {
    return Ok(h.make(vm, VMValue::integer(9)));
  });
  EXPECT_EQ(h.call("reduce", "make-reduced-0 []"), "(Reduced 9)");
  // A single item without init is the result as it is, even a Reduced one.
  EXPECT_EQ(h.call("reduce", std::vector<VMValue>{h.val("fail"), h.raw_call("vector", std::vector<VMValue>{init}).value()}),
            "(Reduced 1)");
}

TEST(HigherOrderTest, Apply) {
  HofHarness h;
  run_cases(h, {
      {"apply", "plus 1 2 [3 4]", "10"},
      {"apply", "plus (1 2)", "3"},
      {"apply", "plus nil", "0"},
      {"apply", "plus 1 nil", "1"},
      {"apply", "vector 1 (2 3)", "[1 2 3]"},
      {"apply", ":a [{:a 1}]", "1"},
      {"apply", ":a [{:a 1} 2 3]", "error: Wrong number of arguments: expected 1, got 3"},
      {"apply", "7 []", "error: Value is not callable"},
      {"apply", "plus", "error: Wrong number of arguments: expected 2, got 1"},
      {"apply", "fail #{1}", "error: Type error: apply requires a sequence as last argument"},
      {"apply", "fail 1 \"ab\"", "error: Type error: apply requires a sequence as last argument"},
      {"apply", "fail [1]", "error: Value error: boom"},
  });
}

TEST(HigherOrderTest, SortDefaultOrderAndComparators) {
  HofHarness h;
  run_cases(h, {
      {"sort", "[3 1 2]", "(1 2 3)"},
      {"sort", "(3 1 2)", "(1 2 3)"},
      {"sort", "#{3 1 2}", "(1 2 3)"},
      {"sort", "[2 1.5 1]", "(1 1.5 2)"},
      {"sort", "[-0.5 -1 2.25 0]", "(-1 -0.5 0 2.25)"},
      {"sort", "[\"b\" \"a\"]", "(\"b\" \"a\")"},
      {"sort", "[1/2 1/3]", "(1/2 1/3)"},  // ratios are unordered
      {"sort", "[:b :a]", "(:b :a)"},
      {"sort", "nil", "()"},
      {"sort", "[]", "()"},
      {"sort", "{:a 1}", "error: Type error: sort requires a collection"},
      {"sort", "\"ba\"", "error: Type error: sort requires a collection"},
      {"sort", "1 2 3", "error: Wrong number of arguments: expected 1, got 3"},
      {"sort", "", "error: Wrong number of arguments: expected 1, got 0"},
      {"sort", "lt [3 1 2]", "(1 2 3)"},
      {"sort", "sub [3 1 2]", "(1 2 3)"},
      {"sort", "gt [1 2 3]", "(3 2 1)"},
      {"sort", "nilcmp [3 1 2]", "(3 1 2)"},
      {"sort", "floatcmp [3 1 2]", "(3 1 2)"},
      {"sort", "fail [5]", "(5)"},
      {"sort", "nil [5]", "(5)"},
      {"sort", "nil [2 1]", "error: Value is not callable"},
      {"sort", "fail [2 1 3]", "error: Value error: boom"},
      {"sort", "fail {:a 1}", "error: Type error: sort requires a collection"},
  });
}

TEST(HigherOrderTest, SortBy) {
  HofHarness h;
  int calls = 0;
  h.host("count-k", [&calls](VM& vm, std::span<const VMValue> a) -> NativeResult {
    ++calls;
    return vm.apply(VMValue::keyword(vm.interner().intern("k")), a);
  });
  run_cases(h, {
      {"sort-by", "neg [1 2 3]", "(3 2 1)"},
      {"sort-by", "neg #{1 2 3}", "(3 2 1)"},
      {"sort-by", "neg nil", "()"},
      {"sort-by", "neg {:a 1}", "error: Type error: sort-by requires a collection"},
      {"sort-by", "neg", "error: Wrong number of arguments: expected 2, got 1"},
      {"sort-by", "neg [1] 2", "error: Wrong number of arguments: expected 2, got 3"},
  });
  EXPECT_EQ(h.call("sort-by", "count-k [{:k 2 :n 1} {:k 1} {:k 2 :n 2}]"),
            "({:k 1} {:k 2, :n 1} {:k 2, :n 2})");
  EXPECT_EQ(calls, 3);
}

// The first error of a comparator is returned after the sort, with no call after it; an
// error of the swapped second call is dropped.
TEST(HigherOrderTest, ComparatorErrors) {
  HofHarness h;
  int calls = 0;
  h.host("tenth-fails", [&calls](VM&, std::span<const VMValue> a) -> NativeResult {
    if (++calls == 10) return Err(VMError::value_error("tenth"));
    return Ok(VMValue::integer(int_arg(a, 0) - int_arg(a, 1)));
  });
  std::vector<VMValue> args{h.val("tenth-fails"), h.raw_call("range", "100 0 -1").value()};
  const uint32_t depth = h.vm().heap().gc_inhibit_depth();
  EXPECT_EQ(h.call("sort", args), "error: Value error: tenth");
  EXPECT_EQ(calls, 10);
  EXPECT_EQ(h.vm().heap().gc_inhibit_depth(), depth);

  // Odd calls answer false, even (swapped) calls fail: nothing is before anything.
  calls = 0;
  h.host("false-then-fail", [&calls](VM&, std::span<const VMValue>) -> NativeResult {
    if (++calls % 2 == 0) return Err(VMError::value_error("dropped"));
    return Ok(VMValue::boolean(false));
  });
  EXPECT_EQ(h.call("sort", "false-then-fail [3 1 2]"), "(3 1 2)");
  EXPECT_GT(calls, 0);
  EXPECT_EQ(calls % 2, 0);

  // A predicate that answers false is asked the swapped question; an Int above zero there
  // means before.
  h.host("false-or-sign", [](VM&, std::span<const VMValue> a) -> NativeResult {
    // (x, y): false when x > y, else y - x (> 0 when x < y).
    if (int_arg(a, 0) > int_arg(a, 1)) return Ok(VMValue::boolean(false));
    return Ok(VMValue::integer(int_arg(a, 1) - int_arg(a, 0)));
  });
  // x before y when cmp(x, y) is false (x > y) and cmp(y, x) = x - y > 0: descending order.
  EXPECT_EQ(h.call("sort", "false-or-sign [1 3 2]"), "(3 2 1)");
}

std::vector<int64_t> ints_of(Harness& h, VMValue list) {
  std::vector<int64_t> out;
  const VMVector data = h.vm().heap().get(list.heap_key())->as_seq()->data;
  for (const VMValue& v : data) out.push_back(v.is_int() ? v.int_value() : -999999);
  return out;
}

VMValue int_vector(Harness& h, const std::vector<int64_t>& xs) {
  VMVector::Builder b;
  for (int64_t x : xs) b.push_back(VMValue::integer(x));
  return VMValue::heap_ref(h.vm().heap().alloc_no_gc(SeqData{std::move(b).build(), SeqKind::Vector}));
}

// Random inputs of many sizes against std::stable_sort; stability through keyed pairs.
TEST(HigherOrderTest, SortMatchesAStableSort) {
  HofHarness h;
  std::mt19937_64 rng(12345);
  for (size_t n : {0u, 1u, 2u, 15u, 16u, 17u, 33u, 100u, 257u, 1000u}) {
    std::vector<int64_t> xs(n);
    for (auto& x : xs) x = static_cast<int64_t>(rng() % 50) - 25;
    const VMValue v = int_vector(h, xs);
    std::vector<int64_t> expect = xs;
    std::stable_sort(expect.begin(), expect.end());
    EXPECT_EQ(ints_of(h, h.raw_call("sort", std::vector<VMValue>{v}).value()), expect) << n;
    EXPECT_EQ(ints_of(h, h.raw_call("sort", std::vector<VMValue>{h.val("lt"), v}).value()), expect) << n;
    EXPECT_EQ(ints_of(h, h.raw_call("sort", std::vector<VMValue>{h.val("sub"), v}).value()), expect) << n;
    std::reverse(expect.begin(), expect.end());
    EXPECT_EQ(ints_of(h, h.raw_call("sort", std::vector<VMValue>{h.val("gt"), v}).value()), expect) << n;

    // Stability: element i is sorted by key xs[i] % 5; equal keys keep their input order.
    std::vector<int64_t> idx(n);
    for (size_t i = 0; i < n; ++i) idx[i] = static_cast<int64_t>(i);
    auto key = [&](int64_t i) { return (xs[static_cast<size_t>(i)] % 5 + 5) % 5; };
    std::vector<int64_t> by_key = idx;
    std::stable_sort(by_key.begin(), by_key.end(), [&](int64_t a, int64_t b) { return key(a) < key(b); });
    const VMValue iv = int_vector(h, idx);
    auto keyfn = h.host("key" + std::to_string(n), [&](VM&, std::span<const VMValue> a) -> NativeResult {
      return Ok(VMValue::integer(key(int_arg(a, 0))));
    });
    auto cmp = h.host("cmp" + std::to_string(n), [&](VM&, std::span<const VMValue> a) -> NativeResult {
      return Ok(VMValue::integer(key(int_arg(a, 0)) - key(int_arg(a, 1))));
    });
    EXPECT_EQ(ints_of(h, h.raw_call("sort-by", std::vector<VMValue>{keyfn, iv}).value()), by_key) << n;
    EXPECT_EQ(ints_of(h, h.raw_call("sort", std::vector<VMValue>{cmp, iv}).value()), by_key) << n;
  }
}

// Relations that are no ordering (NaN, mixed kinds, a comparator answering at random) still
// end with a permutation of the input.
TEST(HigherOrderTest, InconsistentRelationsGiveAPermutation) {
  HofHarness h;
  std::mt19937_64 rng(7);
  h.host("random-cmp", [&rng](VM&, std::span<const VMValue>) -> NativeResult {
    switch (rng() % 5) {
      case 0: return Ok(VMValue::integer(-1));
      case 1: return Ok(VMValue::integer(1));
      case 2: return Ok(VMValue::boolean(true));
      case 3: return Ok(VMValue::boolean(false));
      default: return Ok(VMValue::nil());
    }
  });
  for (size_t n : {5u, 40u, 600u}) {
    std::vector<int64_t> xs(n);
    for (size_t i = 0; i < n; ++i) xs[i] = static_cast<int64_t>(i);
    const VMValue v = int_vector(h, xs);
    std::vector<int64_t> got = ints_of(h, h.raw_call("sort", std::vector<VMValue>{h.val("random-cmp"), v}).value());
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, xs) << n;
  }
  const VMValue nan = VMValue::floating(std::numeric_limits<double>::quiet_NaN());
  std::vector<VMValue> mixed_items = h.vals("3 1 :a 2.5 \"s\" -1 nil 0");
  mixed_items.insert(mixed_items.begin() + 1, nan);
  mixed_items.insert(mixed_items.begin() + 6, nan);
  const VMValue mixed = h.raw_call("vector", mixed_items).value();
  EXPECT_EQ(h.call("count", std::vector<VMValue>{h.raw_call("sort", std::vector<VMValue>{mixed}).value()}), "10");
}

// Closures run through VM::apply in the machine; with collection allowed outside the native
// (and at every collection point in a GC-stress build) the results stay intact.
TEST(HigherOrderTest, ClosuresEndToEnd) {
  VM vm;
  testing::Asm inc(vm);
  inc.arity(1).local(0).i(1).op(OpCode::Add).ret();
  const uint32_t inc_idx = inc.add();
  testing::Asm lt(vm);
  lt.arity(2).local(0).local(1).op(OpCode::Lt).ret();
  const uint32_t lt_idx = lt.add();
  auto vec = [&](std::initializer_list<int64_t> xs) {
    VMVector::Builder b;
    for (int64_t x : xs) b.push_back(VMValue::integer(x));
    return VMValue::heap_ref(vm.heap().alloc_no_gc(SeqData{std::move(b).build(), SeqKind::Vector}));
  };
  testing::Asm top(vm);
  top.closure(lt_idx).konst(vec({3, 1, 2})).native("sort", 2);
  top.closure(inc_idx).konst(vec({1, 2, 3})).native("map", 2);
  top.closure(inc_idx).konst(vec({5, 6})).native("filter", 2);
  top.opx(OpCode::MakeVector, 3).ret();
  auto r = vm.run(top.add(), {});
  ASSERT_TRUE(r.is_ok()) << r.error().display();
  EXPECT_EQ(testing::show(vm, r.value()), "[(1 2 3) [2 3 4] [5 6]]");
  EXPECT_EQ(vm.heap().gc_inhibit_depth(), 0u);
}

// The natives called from compiled code, with closures, natives and keywords as callbacks.
TEST(HigherOrderTest, ThroughSourceText) {
  Runtime rt;
  ASSERT_EQ(colls_testing::eval_show(rt, "(defn inc [x] (+ x 1)) (defn identity [x] x) 0"), "0");
  struct Row {
    const char* src;
    const char* expect;
  } rows[] = {
      {"(map inc [1 2])", "[2 3]"},
      {"(map inc '(1 2))", "(2 3)"},
      {"(map inc nil)", "()"},
      {"(map inc #{1})", "error: Type error: map requires a sequence"},
      {"(map 5 [])", "[]"},
      {"(map 5 [1])", "error: Value is not callable"},
      {"(map :a [{:a 1} {:b 2}])", "[1 nil]"},
      {"(filter #{2 3} [1 2 3 4])", "[2 3]"},
      {"(filter identity [1 nil false 0 \"\"])", "[1 0 \"\"]"},
      {"(let [n 10] (map (fn [x] (+ x n)) (range 3)))", "(10 11 12)"},
      {"(map (fn [v] (sort v)) [[2 1] [4 3]])", "[(1 2) (3 4)]"},
      {"(map (fn [v] (reduce + v)) [[1 2] [3 4]])", "[3 7]"},
      {"(map (fn [x] (nth x 0)) [1])", "error: Type error: nth requires a sequence"},
      {"(reduce + [])", "0"},
      {"(reduce + [5])", "5"},
      {"(reduce + 10 nil)", "10"},
      {"(reduce + 1 [2 3])", "6"},
      {"(reduce (fn [acc kv] (conj acc kv)) [] {:a 1})", "[[:a 1]]"},
      {"(reduce +)", "error: Wrong number of arguments: expected 2, got 1"},
      {"(apply + 1 2 [3 4])", "10"},
      {"(apply + nil)", "0"},
      {"(apply + #{1})", "error: Type error: apply requires a sequence as last argument"},
      {"(sort [3 1 2])", "(1 2 3)"},
      {"(sort [2 1.5 1])", "(1 1.5 2)"},
      {"(sort < [3 1 2])", "(1 2 3)"},
      {"(sort (fn [a b] (- a b)) [3 1 2])", "(1 2 3)"},
      {"(sort > [1 2 3])", "(3 2 1)"},
      {"(sort (fn [a b] nil) [3 1 2])", "(3 1 2)"},
      {"(sort (fn [a b] (nth a 0)) [2 1])", "error: Type error: nth requires a sequence"},
      {"(sort-by - [1 2 3])", "(3 2 1)"},
      {"(sort-by :k [{:k 2 :n 1} {:k 1} {:k 2 :n 2}])", "({:k 1} {:k 2, :n 1} {:k 2, :n 2})"},
      // Enough allocation in callbacks for collections to be due (every time in a GC-stress
      // build) once the natives return.
      {"(count (map (fn [x] [x (str x)]) (range 3000)))", "3000"},
      {"(last (sort-by (fn [p] (nth p 1)) (map (fn [x] [x (- x)]) (range 500))))", "[0 0]"},
  };
  for (const Row& r : rows) EXPECT_EQ(colls_testing::eval_show(rt, r.src), r.expect) << r.src;
}

}  // namespace
}  // namespace tarvolk::vm
