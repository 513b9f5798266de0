// Tests of freeing compiled code that nothing reaches (VM::drop_unit after a run,
// VM::trace_code and VM::sweep_code in a collection) through Runtime::eval_str: a unit that
// handed nothing on goes at once, one whose closures, templates or continuations died goes at
// the next collection wherever it sits in the table, whatever is still reached keeps working
// (a redefined function through an old reference too), freed numbers serve later units, the
// caches forget them, and code is on the memory account while it lives.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/support/memory_budget.h"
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

// The prototype numbers that the closure held by global `name` names (clauses and guards).
std::vector<uint32_t> code_of(Runtime& rt, std::string_view name) {
  std::vector<uint32_t> out;
  const std::optional<VMValue> v = rt.vm().get_global(rt.vm().interner().intern(name));
  if (!v || !v->is_heap_ref()) return out;
  const HeapObject* o = rt.vm().heap().get(v->heap_key());
  const Closure* c = o != nullptr ? o->as_closure() : nullptr;
  if (c == nullptr) return out;
  for (const ClauseInfo& clause : *c->clauses) {
    out.push_back(clause.proto_idx);
    if (clause.guard_proto_idx) out.push_back(*clause.guard_proto_idx);
  }
  return out;
}

// Every kind of holder keeps a prototype, the constants of its code and the prototypes its
// code makes closures over, and only while it holds them: a collection frees them once it is
// gone. A continuation that was resumed holds nothing.
TEST(ReclaimTest, EachHolderKeepsCodeWhileItHolds) {
  struct Held {
    uint32_t proto;     // the prototype held
    HeapKey constant;   // its heap constant
    uint32_t child;     // the prototype its code makes closures over
  };
  // A unit of two prototypes: the first has a string constant and makes closures over the
  // second.
  const auto import = [](VM& vm) {
    CompilationUnit unit;
    Prototype p;
    p.constants = {VMValue::heap_ref(unit.heap.alloc_no_gc(SharedString("constant")))};
    p.children = {1};
    unit.prototypes.push_back(std::move(p));
    unit.prototypes.push_back(Prototype{});
    const std::vector<uint32_t> numbers = vm.import_unit(std::move(unit));
    return Held{numbers[0], vm.prototype(numbers[0]).constants[0].heap_key(), numbers[1]};
  };
  const auto clauses = [](uint32_t body, std::optional<uint32_t> guard) {
    std::vector<ClauseInfo> list(1);
    list[0].proto_idx = body;
    list[0].guard_proto_idx = guard;
    return make_clause_list(std::move(list));
  };
  struct Case {
    const char* holder;
    // Makes the holder of `h` (in a global named "holder" when it is a heap object); returns
    // what takes it away again.
    std::function<std::function<void()>(VM&, const Held&)> hold;
    bool holds;
  };
  const auto in_global = [](VM& vm, HeapObject obj) {
    const InternKey name = vm.interner().intern("holder");
    vm.set_global(name, VMValue::heap_ref(vm.heap().alloc_no_gc(std::move(obj))));
    return std::function<void()>([&vm, name] { vm.set_global(name, VMValue::nil()); });
  };
  const Case cases[] = {
      {"a machine frame",
       [](VM& vm, const Held& h) {
         CallFrame f;
         f.proto_idx = h.proto;
         vm.frames().push_back(f);
         return std::function<void()>([&vm] { vm.frames().clear(); });
       },
       true},
      {"a run",
       [](VM& vm, const Held& h) {
         auto run = std::make_shared<VM::ActiveRun>(vm, h.proto);
         return std::function<void()>([run]() mutable { run.reset(); });
       },
       true},
      {"a closure's clause",
       [&](VM& vm, const Held& h) { return in_global(vm, Closure{clauses(h.proto, {}), {}}); },
       true},
      {"a closure's guard",
       [&](VM& vm, const Held& h) {
         return in_global(vm, Closure{clauses(vm.add_prototype(Prototype{}), h.proto), {}});
       },
       true},
      {"a closure template",
       [&](VM& vm, const Held& h) { return in_global(vm, ClosureTemplate{clauses(h.proto, {})}); },
       true},
      {"a continuation's frame",
       [&](VM& vm, const Held& h) {
         Continuation k;
         k.frames.resize(2);
         k.frames[0].proto_idx = vm.add_prototype(Prototype{});
         k.frames[1].proto_idx = h.proto;
         k.body_proto = k.frames[0].proto_idx;
         return in_global(vm, std::move(k));
       },
       true},
      {"a resumed continuation",
       [&](VM& vm, const Held& h) {
         Continuation k;
         k.resumed = true;
         k.body_proto = h.proto;
         return in_global(vm, std::move(k));
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.holder);
    VM vm;
    const Held h = import(vm);
    std::function<void()> release = c.hold(vm, h);
    vm.heap().collect();
    EXPECT_EQ(vm.has_prototype(h.proto), c.holds);
    EXPECT_EQ(vm.has_prototype(h.child), c.holds);
    EXPECT_EQ(vm.heap().contains(h.constant), c.holds);
    EXPECT_EQ(vm.dangling_prototype_ref(), std::nullopt);
    release();
    vm.heap().collect();
    EXPECT_FALSE(vm.has_prototype(h.proto));
    EXPECT_FALSE(vm.has_prototype(h.child));
    EXPECT_FALSE(vm.heap().contains(h.constant));
    // The freed numbers serve the next unit.
    const size_t slots = vm.prototype_count();
    import(vm);
    EXPECT_EQ(vm.prototype_count(), slots);
  }
}

// How soon a program's code goes once it has run.
enum class Goes {
  AtOnce,        // nothing was handed on: dropped right after the run, without a collection
  WhenCollected, // closures, templates or captures named it: the next collection frees it
};

// Each program runs many times on one engine, with collections in between, then the check
// runs and must give its value. Code that went at once leaves the table as it was; code that a
// collection frees leaves the live prototypes where they were once the last run's code is
// unreached too (each program's definitions replace the previous run's), and the table's
// slots bounded. Later evaluations reuse the freed numbers and what is reached still runs.
TEST(ReclaimTest, RepeatedEvaluationsKeepOnlyWhatIsReached) {
  struct Case {
    const char* name;
    const char* setup;
    const char* program;
    Goes goes;
    bool fails;         // the program's evaluation is an error
    const char* check;  // run afterwards; nullptr: nothing to check
    int64_t expected;
  };
  const Case cases[] = {
      {"a plain expression", "", "(+ 1 2)", Goes::AtOnce, false, nullptr, 0},
      {"a def of constants", "", "(def s \"text\") (def q '(1 2 3)) (def v [1 (+ 1 1)])",
       Goes::AtOnce, false, "(+ (count s) (nth q 2) (nth v 1))", 9},
      {"an uncaught error", "(defn boom [x] (+ x :a))", "(boom 1)", Goes::AtOnce, true, nullptr,
       0},
      {"a caught error", "", "(with-handler [exn] (/ 1 0) :handle (raise [e k] 7))",
       Goes::WhenCollected, false, nullptr, 0},
      {"a with-handler that resumes", "(def Ask (effect (ask [q])))",
       "(with-handler [Ask] (+ 1 (Ask/ask 1)) :handle (ask [q k] (k 41)))", Goes::WhenCollected,
       false, nullptr, 0},
      {"a with-handler that aborts", "(def Ask (effect (ask [q])))",
       "(with-handler [Ask] (+ 1 (Ask/ask 1)) :handle (ask [q k] :no))", Goes::WhenCollected,
       false, nullptr, 0},
      {"a with-handler around code that does not perform",
       "(def Ask (effect (ask [q]))) (defn answer [q k] (k 1))",
       "(with-handler Ask answer (+ 1 2))", Goes::AtOnce, false, nullptr, 0},
      {"a generator run by earlier functions",
       "(def Gen (effect (yield [v])))"
       "(defn squares [n] (dotimes [i n] (Gen/yield (* i i))))"
       "(defn collect-squares [n] (let [acc (atom [])]"
       "  (with-handler [Gen] (squares n) :handle (yield [v k] (swap! acc conj v) (k nil)))"
       "  @acc))",
       "(count (collect-squares 4))", Goes::AtOnce, false, "(nth (collect-squares 5) 4)", 16},
      {"a generator made and exhausted", "(def Gen (effect (yield [v])))",
       "(let [acc (atom []) gen (fn [n] (Gen/yield n) (Gen/yield (* n n)))]"
       "  (with-handler [Gen] (gen 3) :handle (yield [v k] (swap! acc conj v) (k nil)))"
       "  (count @acc))",
       Goes::WhenCollected, false, nullptr, 0},
      {"a lambda passed to map", "", "(count (map (fn [x] (+ x 1)) [1 2 3]))",
       Goes::WhenCollected, false, nullptr, 0},
      {"a lambda made inside a lambda", "",
       "(reduce + (map (fn [x] ((fn [y] (* x y)) 2)) [1 2 3]))", Goes::WhenCollected, false,
       nullptr, 0},
      {"a continuation captured and dropped",
       "(def Ask (effect (ask [q]))) (def saved (atom nil))"
       "(defn keep-k [q k] (reset! saved k) :later)",
       "(do (with-handler Ask keep-k (+ 1 (Ask/ask 1))) (reset! saved nil))",
       Goes::WhenCollected, false, nullptr, 0},
      // The forms that kept their code for ever, each replacing what the previous run defined.
      {"a defn", "", "(defn handler [x] (+ x 1))", Goes::WhenCollected, false, "(handler 41)",
       42},
      {"a doseq", "", "(doseq [x [1]] x)", Goes::WhenCollected, false, nullptr, 0},
      {"a dotimes", "", "(dotimes [i 2] i)", Goes::WhenCollected, false, nullptr, 0},
      {"a match", "", "(match 1 1 :a _ :b)", Goes::WhenCollected, false, nullptr, 0},
      {"a function of several clauses", "", "(def m (fn ([x] x) ([x y] (+ x y))))",
       Goes::WhenCollected, false, "(m 40 2)", 42},
      {"a patterned function", "", "(def first-of (fn [[a b]] a))", Goes::WhenCollected, false,
       "(first-of [42 1])", 42},
      {"a rest parameter", "", "(def rest-of (fn [a & more] (count more)))",
       Goes::WhenCollected, false, "(rest-of 1 2 3)", 2},
      {"a for with :when", "", "(count (for [x [1 2 3 4] :when (odd? x)] x))",
       Goes::WhenCollected, false, nullptr, 0},
      {"a closure kept in a global", "", "(def g (let [y 3] (fn [x] (+ x y))))",
       Goes::WhenCollected, false, "(g 1)", 4},
      {"a closure returned and dropped", "", "(fn [x] (* x 2))", Goes::WhenCollected, false,
       nullptr, 0},
      // The kept closure makes the others later: its code names theirs.
      {"lambdas made later by a kept closure", "",
       "(def mk (fn [n] [(fn [x] (+ x n)) (fn [x] (* x n))]))", Goes::WhenCollected, false,
       "(+ ((nth (mk 2) 0) 40) ((nth (mk 3) 1) 0))", 42},
      // The handler is an earlier function: only the continuation holds the unit's code.
      {"a continuation kept for later",
       "(def Ask (effect (ask [q]))) (def saved (atom nil))"
       "(defn keep-k [q k] (reset! saved k) :later)",
       "(with-handler Ask keep-k (+ 1 (Ask/ask 1)))", Goes::WhenCollected, false, "(@saved 41)",
       42},
      {"a macro defined", "", "(defmacro twice [x] (list 'do x x))", Goes::WhenCollected, false,
       "(twice (+ 20 22))", 42},
      {"a macro used", "(defmacro twice [x] (list 'do x x))", "(twice (+ 1 2))", Goes::AtOnce,
       false, nullptr, 0},
  };
  constexpr int kRuns = 600;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<Runtime> rt = library_runtime();
    VM& vm = rt->vm();
    ASSERT_TRUE(rt->eval_str(c.setup).is_ok());
    ASSERT_EQ(rt->eval_str(c.program).is_err(), c.fails);
    vm.heap().collect();
    const size_t live = vm.live_prototype_count();
    const size_t slots = vm.prototype_count();
    for (int i = 0; i < kRuns; ++i) {
      ASSERT_EQ(rt->eval_str(c.program).is_err(), c.fails);
      if (c.goes == Goes::AtOnce) {
        ASSERT_EQ(vm.live_prototype_count(), live);
        ASSERT_EQ(vm.prototype_count(), slots);
      }
      if (i % 64 == 0) vm.heap().collect();
    }
    vm.heap().collect();
    EXPECT_EQ(vm.live_prototype_count(), live);
    EXPECT_LT(vm.prototype_count(), slots + kRuns / 2);
    // Later evaluations take the freed numbers; what is reached still runs.
    for (int i = 0; i < kRuns; ++i) ASSERT_EQ(int_of(rt->eval_str("((fn [x] (+ x 1)) 2)")), 3);
    vm.heap().collect();
    if (c.check != nullptr) {
      EXPECT_EQ(int_of(rt->eval_str(c.check)), c.expected);
    }
    EXPECT_EQ(vm.dangling_prototype_ref(), std::nullopt);
    EXPECT_EQ(vm.stale_cache_entry(), std::nullopt);
  }
}

// Functions defined before and after a run of others that die: a collection frees the code in
// the middle of the table, both kept functions go on answering, and later units take the middle
// numbers while the kept code keeps its own. (A machine without the library, whose table has no
// free numbers, and no collection while they are defined: each definition's code goes to the
// end.)
TEST(ReclaimTest, CodeInTheMiddleOfTheTableGoesWhileOlderAndNewerRun) {
  auto rt = std::make_unique<Runtime>();
  VM& vm = rt->vm();
  std::optional<GcInhibitScope> no_collection(std::in_place, vm.heap());
  ASSERT_TRUE(rt->eval_str("(defn older [x] (+ x 1))").is_ok());
  const std::vector<uint32_t> older = code_of(*rt, "older");
  std::vector<uint32_t> middle;
  for (int i = 0; i < 30; ++i) {
    const std::string name = "mid" + std::to_string(i);
    ASSERT_TRUE(rt->eval_str("(defn " + name + " ([x] x) ([x y] (match [x y] [1 _] :one _ y)))")
                    .is_ok());
    for (uint32_t p : code_of(*rt, name)) middle.push_back(p);
  }
  ASSERT_TRUE(rt->eval_str("(defn newer [x] (* x 2))").is_ok());
  const std::vector<uint32_t> newer = code_of(*rt, "newer");
  ASSERT_EQ(older.size(), 1u);
  ASSERT_EQ(newer.size(), 1u);
  ASSERT_EQ(middle.size(), 60u);
  for (uint32_t p : middle) {
    EXPECT_GT(p, older[0]);
    EXPECT_LT(p, newer[0]);
  }
  no_collection.reset();

  // The middle functions die (their globals now hold numbers); a collection frees their code.
  for (int i = 0; i < 30; ++i) {
    const std::string n = std::to_string(i);
    ASSERT_TRUE(rt->eval_str("(def mid" + n + " " + n + ")").is_ok());
  }
  vm.heap().collect();
  for (uint32_t p : middle) EXPECT_FALSE(vm.has_prototype(p)) << p;
  EXPECT_TRUE(vm.has_prototype(older[0]));
  EXPECT_TRUE(vm.has_prototype(newer[0]));
  EXPECT_EQ(int_of(rt->eval_str("(older 41)")), 42);
  EXPECT_EQ(int_of(rt->eval_str("(newer 21)")), 42);

  // New functions take the middle numbers: the table does not grow.
  const size_t slots = vm.prototype_count();
  for (int i = 0; i < 30; ++i) {
    ASSERT_TRUE(rt->eval_str("(defn again" + std::to_string(i) + " [x] (- x " +
                             std::to_string(i) + "))")
                    .is_ok());
  }
  EXPECT_EQ(vm.prototype_count(), slots);
  EXPECT_EQ(int_of(rt->eval_str("(+ (older 1) (newer 1) (again7 10))")), 7);
  vm.heap().collect();
  EXPECT_EQ(int_of(rt->eval_str("(+ (older 1) (newer 1) (again29 30))")), 5);
  EXPECT_EQ(vm.dangling_prototype_ref(), std::nullopt);
  EXPECT_EQ(vm.stale_cache_entry(), std::nullopt);
}

// A function redefined many times, called through a reference taken before: the old closure
// keeps its code (and the code its code makes closures over), however much is freed around it.
TEST(ReclaimTest, ARedefinedFunctionWorksThroughAnOldReference) {
  auto rt = library_runtime();
  ASSERT_TRUE(rt->eval_str("(defn f [x] (let [g (fn [y] (* y 2))] (g x)))"
                           "(defn h ([x] x) ([x [a b]] (+ x a b)))"
                           "(def old-f f) (def old-h h) (def fs {:f f})")
                  .is_ok());
  for (int i = 0; i < 2000; ++i) {
    ASSERT_TRUE(rt->eval_str("(defn f [x] (+ x " + std::to_string(i) + "))"
                             "(defn h [x] (- x " + std::to_string(i) + "))")
                    .is_ok());
    if (i % 100 == 0) rt->vm().heap().collect();
  }
  rt->vm().heap().collect();
  EXPECT_EQ(int_of(rt->eval_str("(old-f 21)")), 42);
  EXPECT_EQ(int_of(rt->eval_str("((:f fs) 21)")), 42);
  EXPECT_EQ(int_of(rt->eval_str("(old-h 1 [20 21])")), 42);
  EXPECT_EQ(int_of(rt->eval_str("(f 40)")), 2039);
  EXPECT_EQ(int_of(rt->eval_str("(h 2041)")), 42);
  EXPECT_EQ(rt->vm().dangling_prototype_ref(), std::nullopt);
}

// A host function that evaluates on the same engine runs inside an outer evaluation: the
// inner runs free what they made but nothing of the outer unit, which still has closures to
// make and code to run after the call, whatever collections happen meanwhile.
TEST(ReclaimTest, AnEvaluationInsideAnotherKeepsTheOuterUnit) {
  auto rt = library_runtime();
  Runtime& runtime = *rt;
  rt->define_fn("inner-evals", [&runtime](VM&, std::span<const VMValue>) -> NativeResult {
    int64_t sum = 0;
    for (int i = 0; i < 300; ++i) {
      sum += int_of(runtime.eval_str("(+ 1 2)")).value_or(-1000);
      sum += int_of(runtime.eval_str("(reduce (fn [a b] (+ a b)) 0 [1 2 3])")).value_or(-1000);
      if (i % 50 == 0) runtime.vm().heap().collect();
    }
    return Ok(VMValue::integer(sum));
  });
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(int_of(rt->eval_str("(let [n (inner-evals)]"
                                  "  (reduce + (map (fn [x] ((fn [y] (+ y n)) x)) [1 2 3])))")),
              6 + 3 * 2700);
    rt->vm().heap().collect();
  }
  EXPECT_EQ(rt->vm().dangling_prototype_ref(), std::nullopt);
}

// The error of a dropped unit describes where it happened, however many evaluations later.
TEST(ReclaimTest, AnErrorOutlivesItsUnit) {
  auto rt = library_runtime();
  ASSERT_TRUE(rt->eval_str("(defn boom [x] (+ x :a))").is_ok());
  rt->vm().heap().collect();
  const size_t live = rt->vm().live_prototype_count();
  Runtime::EvalResult failed = rt->eval_str("\n  (boom 1)");
  ASSERT_TRUE(failed.is_err());
  EXPECT_EQ(rt->vm().live_prototype_count(), live);
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(rt->eval_str("(+ 1 2)").is_ok());
  const RichVMError* e = failed.error().as_runtime();
  ASSERT_NE(e, nullptr);
  ASSERT_EQ(e->stack_trace.size(), 2u);
  EXPECT_EQ(e->stack_trace[0].name, "boom");
  ASSERT_TRUE(e->stack_trace[1].span.has_value());
  EXPECT_EQ(e->stack_trace[1].span->start, 3u);
}

// A freed number goes to the next unit: the caches keyed by prototype number must not answer
// for the old code. Both programs install a handler at the same place of the same prototype
// number; the second one's handled body is longer, so its abort point differs.
TEST(ReclaimTest, CachesForgetFreedPrototypes) {
  auto rt = library_runtime();
  ASSERT_TRUE(rt->eval_str("(def Ask (effect (ask [q])))"
                           "(defn answer [q k] (k 1)) (defn refuse [q k] 6)")
                  .is_ok());
  ASSERT_EQ(int_of(rt->eval_str("(with-handler Ask answer (+ 1 2))")), 3);
  EXPECT_EQ(int_of(rt->eval_str(
                "(+ 1 (with-handler Ask refuse (do (+ 1 2) (+ 3 4) (Ask/ask 1) 5)))")),
            7);
  EXPECT_EQ(rt->vm().stale_cache_entry(), std::nullopt);
  // The same through a collection: a resumed body's bounded code and a closure's clause list
  // of a freed number.
  ASSERT_TRUE(rt->eval_str("(def saved (atom nil)) (defn keep-k [q k] (reset! saved k) :later)")
                  .is_ok());
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(int_of(rt->eval_str("(do (with-handler Ask keep-k (+ " + std::to_string(i) +
                                  " (Ask/ask 1))) (@saved 40))")),
              40 + i);
    ASSERT_EQ(int_of(rt->eval_str("((fn [x] (* x 2)) 21)")), 42);
    rt->vm().heap().collect();
    EXPECT_EQ(rt->vm().stale_cache_entry(), std::nullopt);
  }
}

// Code is on the memory account while it lives: a big function's prototype, its clause list and
// the loop's copy of its code are charged, and given back once nothing reaches it. (A first
// round lets the stacks grow to what running the function needs: they keep that room.)
TEST(ReclaimTest, CodeIsChargedWhileItLives) {
  auto rt = library_runtime();
  std::string body;
  for (int i = 0; i < 4000; ++i) body += " (+ x " + std::to_string(i * 1000) + ")";
  const std::string define = "(defn big [x] [" + body + "])";
  const auto run_and_drop = [&] {
    ASSERT_TRUE(rt->eval_str(define).is_ok());
    ASSERT_EQ(int_of(rt->eval_str("(count (big 1))")), 4000);  // the loop's copy too
    rt->vm().heap().collect();
    ASSERT_TRUE(rt->eval_str("(def big nil)").is_ok());
    rt->vm().heap().collect();
  };
  run_and_drop();
  const int64_t before = memory::used();
  ASSERT_TRUE(rt->eval_str(define).is_ok());
  ASSERT_EQ(int_of(rt->eval_str("(count (big 1))")), 4000);
  rt->vm().heap().collect();
  // 4000 additions: three instruction words in the prototype and three in the loop's copy,
  // and a constant, each.
  const int64_t held = memory::used() - before;
  EXPECT_GT(held, 4000 * (3 * 4 + 3 * 4 + 16));
  ASSERT_TRUE(rt->eval_str("(def big nil)").is_ok());
  rt->vm().heap().collect();
  EXPECT_LT(memory::used() - before, held / 16);
  run_and_drop();
  EXPECT_LT(memory::used() - before, held / 16);
}

}  // namespace
}  // namespace tarvolk::vm
