// Tests of dropping an evaluated unit's prototypes once it has run (VM::reclaim_prototypes
// through Runtime::eval_str): the table and the constant roots stay flat where nothing kept a
// prototype, stay bounded where what kept one died (a collection finds it), and whatever kept
// one keeps working across later evaluations and collections.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include "core/vm/interface.h"
#include "core/vm/vm.h"

namespace tarvolk::vm {
namespace {

std::unique_ptr<Runtime> library_runtime() {
  auto rt = Runtime::with_stdlib();
  EXPECT_TRUE(rt.is_ok());
  return std::move(rt).value();
}

std::optional<int64_t> int_of(Runtime::EvalResult r) {
  if (r.is_err()) return std::nullopt;
  return r.value().as_int();
}

// How long a program's prototypes stay.
enum class Kept {
  No,                // dropped after each run
  UntilCollected,    // held by closures or captures that died: a collection lets them go
  Yes,               // something still holds them
};

// Each program runs many times on one engine, with collections in between; then the check
// runs and must give its value. A program that keeps nothing leaves the prototype table and
// the constant roots where they were; one whose holders die leaves them bounded (a program
// kept for ever would add at least a prototype per run); one that keeps something grows them.
TEST(ReclaimTest, RepeatedEvaluationsKeepOnlyWhatEscaped) {
  struct Case {
    const char* name;
    const char* setup;
    const char* program;
    Kept kept;            // the program's prototypes
    bool fails;           // the program's evaluation is an error
    const char* check;    // run afterwards; nullptr: nothing to check
    int64_t expected;
  };
  const Case cases[] = {
      {"a plain expression", "", "(+ 1 2)", Kept::No, false, nullptr, 0},
      {"a def of constants", "", "(def s \"text\") (def q '(1 2 3)) (def v [1 (+ 1 1)])",
       Kept::No, false, "(+ (count s) (nth q 2) (nth v 1))", 9},
      {"an uncaught error", "(defn boom [x] (+ x :a))", "(boom 1)", Kept::No, true, nullptr, 0},
      {"a caught error", "", "(with-handler [exn] (/ 1 0) :handle (raise [e k] 7))",
       Kept::UntilCollected, false, nullptr, 0},
      {"a with-handler that resumes", "(def Ask (effect (ask [q])))",
       "(with-handler [Ask] (+ 1 (Ask/ask 1)) :handle (ask [q k] (k 41)))",
       Kept::UntilCollected, false, nullptr, 0},
      {"a with-handler that aborts", "(def Ask (effect (ask [q])))",
       "(with-handler [Ask] (+ 1 (Ask/ask 1)) :handle (ask [q k] :no))", Kept::UntilCollected,
       false, nullptr, 0},
      {"a with-handler around code that does not perform",
       "(def Ask (effect (ask [q]))) (defn answer [q k] (k 1))",
       "(with-handler Ask answer (+ 1 2))", Kept::No, false, nullptr, 0},
      {"a generator run by earlier functions",
       "(def Gen (effect (yield [v])))"
       "(defn squares [n] (dotimes [i n] (Gen/yield (* i i))))"
       "(defn collect-squares [n] (let [acc (atom [])]"
       "  (with-handler [Gen] (squares n) :handle (yield [v k] (swap! acc conj v) (k nil)))"
       "  @acc))",
       "(count (collect-squares 4))", Kept::No, false, "(nth (collect-squares 5) 4)", 16},
      {"a generator made and exhausted", "(def Gen (effect (yield [v])))",
       "(let [acc (atom []) gen (fn [n] (Gen/yield n) (Gen/yield (* n n)))]"
       "  (with-handler [Gen] (gen 3) :handle (yield [v k] (swap! acc conj v) (k nil)))"
       "  (count @acc))",
       Kept::UntilCollected, false, nullptr, 0},
      {"a lambda passed to map", "", "(count (map (fn [x] (+ x 1)) [1 2 3]))",
       Kept::UntilCollected, false, nullptr, 0},
      {"a lambda passed to reduce", "", "(reduce (fn [a b] (+ a b)) 0 [1 2 3])",
       Kept::UntilCollected, false, nullptr, 0},
      {"a lambda passed to filter", "", "(count (filter (fn [x] (> x 1)) [1 2 3]))",
       Kept::UntilCollected, false, nullptr, 0},
      {"a lambda made inside a lambda", "",
       "(reduce + (map (fn [x] ((fn [y] (* x y)) 2)) [1 2 3]))", Kept::UntilCollected, false,
       nullptr, 0},
      {"a continuation captured and dropped",
       "(def Ask (effect (ask [q]))) (def saved (atom nil))"
       "(defn keep-k [q k] (reset! saved k) :later)",
       "(do (with-handler Ask keep-k (+ 1 (Ask/ask 1))) (reset! saved nil))",
       Kept::UntilCollected, false, nullptr, 0},
      {"a defn", "", "(defn f [x] (* x 2))", Kept::Yes, false, "(f 21)", 42},
      {"a closure kept in a global", "", "(def g (let [y 3] (fn [x] (+ x y))))", Kept::Yes,
       false, "(g 1)", 4},
      {"a closure of several clauses kept in a global", "",
       "(def m (fn ([x] x) ([x y] (+ x y))))", Kept::Yes, false, "(m 40 2)", 42},
      // The kept closure makes the others later: its unit keeps their prototypes.
      {"lambdas made later by a kept closure", "",
       "(def mk (fn [n] [(fn [x] (+ x n)) (fn [x] (* x n))]))", Kept::Yes, false,
       "(+ ((nth (mk 2) 0) 40) ((nth (mk 3) 1) 0))", 42},
      // The handler is an earlier function: only the continuation keeps the unit's code.
      {"a continuation kept for later",
       "(def Ask (effect (ask [q]))) (def saved (atom nil))"
       "(defn keep-k [q k] (reset! saved k) :later)",
       "(with-handler Ask keep-k (+ 1 (Ask/ask 1)))", Kept::Yes, false, "(@saved 41)", 42},
      {"a macro defined", "", "(defmacro twice [x] (list 'do x x))", Kept::Yes, false,
       "(twice (+ 20 22))", 42},
      {"a macro used", "(defmacro twice [x] (list 'do x x))", "(twice (+ 1 2))", Kept::No,
       false, nullptr, 0},
  };
  constexpr int kRuns = 600;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<Runtime> rt = library_runtime();
    VM& vm = rt->vm();
    ASSERT_TRUE(rt->eval_str(c.setup).is_ok());
    ASSERT_EQ(rt->eval_str(c.program).is_err(), c.fails);
    const VM::UnitMark before = vm.unit_mark();
    for (int i = 0; i < kRuns; ++i) {
      ASSERT_EQ(rt->eval_str(c.program).is_err(), c.fails);
      if (i % 64 == 0) vm.heap().collect();
    }
    switch (c.kept) {
      case Kept::No:
        EXPECT_EQ(vm.prototype_count(), before.prototypes);
        EXPECT_EQ(vm.unit_mark().constant_roots, before.constant_roots);
        break;
      case Kept::UntilCollected:
        EXPECT_LT(vm.prototype_count(), before.prototypes + kRuns / 2);
        break;
      case Kept::Yes:
        EXPECT_GT(vm.prototype_count(), before.prototypes);
        break;
    }
    // Later evaluations take the numbers of dropped prototypes; what was kept still runs.
    for (int i = 0; i < kRuns; ++i) ASSERT_EQ(int_of(rt->eval_str("((fn [x] (+ x 1)) 2)")), 3);
    vm.heap().collect();
    if (c.check != nullptr) {
      EXPECT_EQ(int_of(rt->eval_str(c.check)), c.expected);
    }
    EXPECT_EQ(vm.prototype_ref_past_end(), std::nullopt);
    EXPECT_EQ(vm.stale_cache_entry(), std::nullopt);
  }
}

// A host function that evaluates on the same engine runs inside an outer evaluation: the
// inner runs drop what they made but nothing of the outer unit, which still has closures to
// make and code to run after the call.
TEST(ReclaimTest, AnEvaluationInsideAnotherKeepsTheOuterUnit) {
  auto rt = library_runtime();
  Runtime& runtime = *rt;
  rt->define_fn("inner-evals", [&runtime](VM&, std::span<const VMValue>) -> NativeResult {
    int64_t sum = 0;
    for (int i = 0; i < 300; ++i) {
      sum += int_of(runtime.eval_str("(+ 1 2)")).value_or(-1000);
      sum += int_of(runtime.eval_str("(reduce (fn [a b] (+ a b)) 0 [1 2 3])")).value_or(-1000);
    }
    return Ok(VMValue::integer(sum));
  });
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(int_of(rt->eval_str("(let [n (inner-evals)]"
                                  "  (reduce + (map (fn [x] ((fn [y] (+ y n)) x)) [1 2 3])))")),
              6 + 3 * 2700);
    rt->vm().heap().collect();
  }
  EXPECT_EQ(rt->vm().prototype_ref_past_end(), std::nullopt);
}

// The error of a dropped unit describes where it happened, however many evaluations later.
TEST(ReclaimTest, AnErrorOutlivesItsUnit) {
  auto rt = library_runtime();
  ASSERT_TRUE(rt->eval_str("(defn boom [x] (+ x :a))").is_ok());
  const size_t count = rt->vm().prototype_count();
  Runtime::EvalResult failed = rt->eval_str("\n  (boom 1)");
  ASSERT_TRUE(failed.is_err());
  EXPECT_EQ(rt->vm().prototype_count(), count);
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(rt->eval_str("(+ 1 2)").is_ok());
  const RichVMError* e = failed.error().as_runtime();
  ASSERT_NE(e, nullptr);
  ASSERT_EQ(e->stack_trace.size(), 2u);
  EXPECT_EQ(e->stack_trace[0].name, "boom");
  ASSERT_TRUE(e->stack_trace[1].span.has_value());
  EXPECT_EQ(e->stack_trace[1].span->start, 3u);
}

// A dropped unit's numbers go to the next unit: the caches keyed by prototype number must not
// answer for the old code. Both programs install a handler at the same place of the same
// prototype number; the second one's handled body is longer, so its abort point differs.
TEST(ReclaimTest, CachesForgetDroppedPrototypes) {
  auto rt = library_runtime();
  ASSERT_TRUE(rt->eval_str("(def Ask (effect (ask [q])))"
                           "(defn answer [q k] (k 1)) (defn refuse [q k] 6)")
                  .is_ok());
  ASSERT_EQ(int_of(rt->eval_str("(with-handler Ask answer (+ 1 2))")), 3);
  EXPECT_EQ(int_of(rt->eval_str(
                "(+ 1 (with-handler Ask refuse (do (+ 1 2) (+ 3 4) (Ask/ask 1) 5)))")),
            7);
  EXPECT_EQ(rt->vm().stale_cache_entry(), std::nullopt);
}

}  // namespace
}  // namespace tarvolk::vm
