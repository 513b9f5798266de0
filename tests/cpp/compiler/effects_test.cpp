// Effect definitions and handlers compiled and run: effect, perform, operation calls, both
// shapes of with-handler, patterned handler parameters, resumption, the exn effect, and the
// exact compile errors of the forms.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "compiler_test_util.h"

namespace tarvolk::vm {
namespace {

using testing::run_cases;
using testing::TestEngine;

TEST(EffectsTest, EffectValuesAndCode) {
  VM vm;
  auto c = testing::compile_source(vm, "(effect (log [msg level]) (ask []))");
  ASSERT_TRUE(c.is_ok());
  std::vector<std::string> code = testing::listing(c.value().top_proto());
  ASSERT_GE(code.size(), 7u);
  EXPECT_EQ(code[4], "MakeVector 4");
  EXPECT_EQ(code[6], "Call 1");
  run_cases({
      {"(def E (effect (ask []) (tell [x])))", "<effect>"},
      {"(effect)", "<effect>"},
      {"(effect (tick))", "<effect>"},
  });
}

TEST(EffectsTest, HandlersAndResumption) {
  run_cases({
      {"(def E (effect (op [x])))", "<effect>"},
      // Abortive handler: its value is the value of the whole expression.
      {"(with-handler [E] (+ 1 (E/op 1)) :handle (op [x k] 42))", "42"},
      // perform names the operation by the effect's own name.
      {"(with-handler E (fn [x k] (k (* 3 x))) (+ 1 (perform E 2)))", "7"},
      {"(with-handler [E] (+ 1 (E/op 1)) :handle (op [x k] (k (* 2 x))))", "3"},
      {"(with-handler [E] (+ 1 (E/op 1)) :handle (op [x k] (+ 100 (k x))))", "102"},
      // Handler-value shape: one closure for every operation.
      {"(with-handler E (fn [x k] (k (+ x 10))) (+ 1 (E/op 1)))", "12"},
      {"(with-handler E (fn [x k] 5))", "nil"},
      // Several performs in one body, each resumed.
      {"(with-handler [E] (+ (E/op 1) (E/op 2) (E/op 3)) :handle (op [x k] (k (* x x))))",
       "14"},
      // Patterned parameters are destructured at the start of the clause.
      {"(with-handler [E] (E/op [1 2]) :handle (op [[a b] k] (k (+ a b))))", "3"},
      {"(with-handler [E] (E/op {:a 5}) :handle (op [{:keys [a]} k] (k a)))", "5"},
      // A clause with an empty body returns nil; a clause may refer to outer locals.
      {"(with-handler [E] (E/op 1) :handle (op [x k]))", "nil"},
      {"(let [base 7] (with-handler [E] (E/op 1) :handle (op [x k] (k (+ x base)))))", "8"},
      // Nested handlers: the clause performing E reaches the outer handler.
      {"(with-handler [E] (with-handler [E] (E/op 1) :handle (op [x k] (k (E/op (+ x 1)))))"
       " :handle (op [x k] (k (* x 10))))",
       "20"},
      // Calling the continuation twice fails.
      {"(with-handler [E] (E/op 1) :handle (op [x k] (k 1) (k 2)))",
       "error: Invalid continuation"},
      {"(E/op 1)", "error: Unhandled effect: E"},
      {"(def F (effect (a []) (b [])))", "<effect>"},
      {"(with-handler [F] (F/b) :handle (a [k] 1))", "error: Unhandled operation 'F/b' "},
  });
}

TEST(EffectsTest, ProgramsCombiningEffects) {
  run_cases({
      // Generator: yield pushes values into an atom.
      {"(def Gen (effect (yield [v])))", "<effect>"},
      {"(defn collect [thunk] (let [acc (atom [])] (with-handler [Gen] (thunk) "
       ":handle (yield [v k] (swap! acc conj v) (k nil))) @acc))",
       "<closure>"},
      {"(collect (fn [] (loop [i 0] (if (< i 5) (do (Gen/yield i) (recur (+ i 1)))))))",
       "[0 1 2 3 4]"},
      // State as an effect, threaded through the continuation's result.
      {"(def State (effect (get-s []) (put-s [v])))", "<effect>"},
      {"(defn run-state [init thunk] (let [s (atom init)] "
       "(with-handler [State] (thunk) :handle (get-s [k] (k @s)) "
       ":handle (put-s [v k] (reset! s v) (k nil)))))",
       "<closure>"},
      {"(run-state 10 (fn [] (State/put-s (+ (State/get-s) 5)) (* 2 (State/get-s))))", "30"},
  });
}

TEST(EffectsTest, ExnEffect) {
  run_cases({
      {"(with-handler [exn] (/ 1 0) :handle (raise [e k] (:type e)))", ":division-by-zero"},
      {"(with-handler [exn] (/ 1 0) :handle (raise [e k] (:message e)))",
       "\"Division by zero\""},
      {"(with-handler [exn] (+ 1 (/ 1 0)) :handle (raise [e k] (k 0)))", "1"},
      {"(with-handler [exn] (undefined-thing) :handle (raise [{:keys [type]} k] type))",
       ":undefined-variable"},
      {"(with-handler exn (fn [e k] (:type e)) (+ 1 \"a\"))", ":type-error"},
  });
}

// An error raised by a native's callback reaches a handler around the native call the same
// way whatever kind of callable the callback is: the handler runs once, in place, and resuming
// gives the callback's value, so the native goes on; returning abandons the native.
TEST(EffectsTest, ErrorsOfCallbacksOfEveryKind) {
  TestEngine engine;
  run_cases(engine, {
      {"(def runs (atom 0))", "<atom>"},
      {"(defn resumed [thunk v] (with-handler [exn] (thunk) :handle (raise [e k] (swap! runs + 1) "
       "(k v))))",
       "<closure>"},
      // A native, a closure doing the same, and the count of handler runs.
      {"(resumed (fn [] (vec (map first [[1] 5 [3]]))) 0)", "[1 0 3]"},
      {"(resumed (fn [] (vec (map (fn [x] (first x)) [[1] 5 [3]]))) 0)", "[1 0 3]"},
      {"@runs", "2"},
      {"(resumed (fn [] (filter even? [1 :a 2])) true)", "[:a 2]"},
      {"(resumed (fn [] (reduce + 0 [1 :a 2])) 10)", "12"},
      {"(resumed (fn [] (sort-by first [[2] 5 [1]])) 0)", "(5 [1] [2])"},
      // Arity errors of a set, a closure and a keyword called back with two or three arguments.
      {"(resumed (fn [] (sort #{1} [1 2])) -1)", "(2 1)"},
      {"(resumed (fn [] (sort (fn [a] a) [1 2])) -1)", "(2 1)"},
      {"(let [a (atom 0)] (resumed (fn [] (swap! a :k 1 2)) :x) @a)", ":x"},
      // A native called back by a native called back by a native.
      {"(let [a (atom first)] (resumed (fn [] (swap! a apply [5])) 0) @a)", "0"},
      {"(reset! runs 0)", "0"},
      // Returning from the clause abandons the native; an error nobody takes stays as it was.
      {"(with-handler [exn] (vec (map first [[1] 5 [3]])) :handle (raise [e k] (swap! runs + 1) "
       ":gone))",
       ":gone"},
      {"@runs", "1"},
      {"(vec (map first [[1] 5]))", "error: Type error: first requires a sequence"},
      // A handler that fails while handling a callback's error fails once.
      {"(with-handler [exn] (map first [5]) :handle (raise [e k] (swap! runs + 1) (undefined-fn)))",
       "error: Undefined variable: undefined-fn"},
      {"@runs", "2"},
  });
}

// Nothing of a callback's loop outlives the native call that made it. An error the loop offered
// and the native then dropped (sort drops the error of a comparator's swapped call) leaves no
// trace: a new error equal to it is offered as usual. A continuation handed to a handler outside
// the native call cannot be resumed once that call has ended (the clause returned, or failed):
// a catchable error says so, while a second resumption stays an Invalid continuation.
TEST(EffectsTest, NothingOfACallbacksLoopOutlivesItsNativeCall) {
#define TVK_ENDED "Value error: cannot resume a continuation across a native call that has returned"
  TestEngine engine;
  run_cases(engine, {
      // The swapped call fails, by a closure or by a native (offered in a loop of its own).
      {"(def cmp (fn [a b] (if (< a b) false (if (> a b) (+ 1 :x) false))))", "<closure>"},
      {"(sort cmp [2 1])", "(2 1)"},
      {"(do (sort cmp [2 1]) (with-handler [exn] (+ 1 :x) :handle (raise [e k] :caught)))",
       ":caught"},
      {"(sort contains? [1 {}])", "(1 {})"},
      {"(do (sort contains? [1 {}]) (with-handler [exn] (contains? 1 {}) "
       ":handle (raise [e k] :caught)))",
       ":caught"},
      // Continuations kept past the native call, then resumed under an exn handler.
      {"(def E (effect (op [x])))", "<effect>"},
      {"(def saved (atom nil))", "<atom>"},
      {"(defn later [v] (with-handler [exn] (@saved v) :handle (raise [e k] [:caught (:message e)])))",
       "<closure>"},
      // Without a native call in between the continuation goes on working.
      {"(with-handler E (fn [x k] (reset! saved k) :abort) (+ 1 (perform E 1)))", ":abort"},
      {"(later 5)", "6"},
      // The clause returned: the map call was abandoned.
      {"(with-handler E (fn [x k] (reset! saved k) :abort) (first (map (fn [i] (+ 1 (perform E i))) [1])))",
       ":abort"},
      {"(later 5)", "[:caught \"" TVK_ENDED "\"]"},
      {"(@saved 5)", "error: " TVK_ENDED},
      // The clause failed, and so did the native call.
      {"(with-handler [exn] (with-handler E (fn [x k] (reset! saved k) (undefined-fn)) "
       "(first (map (fn [i] (perform E i)) [1]))) :handle (raise [e k] :failed))",
       ":failed"},
      {"(later 5)", "[:caught \"" TVK_ENDED "\"]"},
      // The continuation of a callback's error.
      {"(with-handler [exn] (vec (map first [5])) :handle (raise [e k] (reset! saved k) :gone))",
       ":gone"},
      {"(later 5)", "[:caught \"" TVK_ENDED "\"]"},
      // Resumed once in place: a second resumption is the one-shot violation.
      {"(with-handler E (fn [x k] (reset! saved k) (k 1)) (first (map (fn [i] (+ 1 (perform E i))) [1])))",
       "2"},
      {"(later 5)", "error: Invalid continuation"},
  });
#undef TVK_ENDED
}

// A with-handler form whose effect or handler value is not usable fails before it installs
// anything: resuming that failure gives the value of the whole form, and no handler around it
// is removed in its place.
TEST(EffectsTest, HandlerInstallationThatFails) {
  TestEngine engine;
  run_cases(engine, {
      {"(def F (effect (tell [x])))", "<effect>"},
      {"(with-handler [exn] (with-handler [F] (do (with-handler [E0] 1 :handle (x [k] 1)) "
       "(F/tell 1)) :handle (tell [x k] :outer-handled)) :handle (raise [e k] (k nil)))",
       ":outer-handled"},
      {"(with-handler [exn] (+ 10 (with-handler [E0] 1 :handle (x [k] 1))) :handle (raise [e k] (k 5)))",
       "15"},
      {"(with-handler [exn] [(with-handler F 7 1) 2] :handle (raise [e k] (k (:type e))))",
       "[:type-error 2]"},
      {"(with-handler [exn] (with-handler [E0] 1 :handle (x [k] 1)) :handle (raise [e k] :caught))",
       ":caught"},
      {"(with-handler [E0] 1 :handle (x [k] 1))", "error: Undefined variable: E0"},
      // Inside a function, resumed by a handler around its call.
      {"(defn install [] [(with-handler [E0] 1 :handle (x [k] 1)) :after])", "<closure>"},
      {"(with-handler [F] (with-handler [exn] (install) :handle (raise [e k] (k :resumed))) "
       ":handle (tell [x k] :outer))",
       "[:resumed :after]"},
  });
}

TEST(EffectsTest, CompileErrors) {
  run_cases({
      {"(effect log)", "error: compile error: invalid syntax: effect operation must be a list"},
      {"(effect ())", "error: compile error: invalid syntax: empty operation definition"},
      {"(effect (my/log [x]))",
       "error: compile error: invalid syntax: operation name must be an unqualified symbol"},
      {"(effect (1 [x]))",
       "error: compile error: invalid syntax: operation name must be an unqualified symbol"},
      {"(perform)", "error: compile error: invalid syntax: perform requires an effect"},
      {"(perform 1)", "error: compile error: invalid syntax: perform effect must be a symbol"},
      {"(with-handler E)",
       "error: compile error: invalid syntax: with-handler requires at least effect and body"},
      {"(with-handler \"E\" h x)",
       "error: compile error: invalid syntax: with-handler requires a named effect; local "
       "effects from let bindings are not supported \xE2\x80\x94 use def instead"},
      {"(with-handler [1] x :handle (op [k] 1))",
       "error: compile error: invalid syntax: with-handler requires a named effect; local "
       "effects from let bindings are not supported \xE2\x80\x94 use def instead"},
      {"(with-handler [E F] x :handle (op [k] 1))",
       "error: compile error: invalid syntax: with-handler effect binding must contain exactly "
       "one expression"},
      {"(with-handler [E] x (op [k] 1))",
       "error: compile error: invalid syntax: with-handler requires at least one :handle "
       "clause"},
      {"(with-handler [E] x :handle 5)",
       "error: compile error: invalid syntax: :handle clause must be a list"},
      {"(with-handler [E] x :handle (op))",
       "error: compile error: invalid syntax: :handle clause requires (op-name [params] "
       "body...)"},
      {"(with-handler [E] x :handle (\"op\" [k]))",
       "error: compile error: invalid syntax: handler operation name must be a symbol"},
      {"(with-handler [E] x :handle (op k))",
       "error: compile error: invalid syntax: handler params must be a vector"},
      {"(fn [] (with-handler [E] (recur) :handle (op [k] 1)))",
       "error: compile error: invalid syntax: recur must be in tail position"},
  });
}

// A clause whose continuation (its last parameter) is only ever called in tail position is
// marked; any other use of it (a call whose value is used, storing it, passing it on, a closure
// over it, a second name for it) leaves the clause unmarked.
TEST(EffectsTest, ClausesThatConfineTheirContinuation) {
  struct Case {
    const char* clause;
    bool confines;
  };
  const Case cases[] = {
      {"(op [x k] (k nil))", true},
      {"(op [x k] (k (* 2 x)))", true},
      {"(op [x k] (if (> x 0) (k x) (do (println x) (k 0))))", true},
      {"(op [x k] 5)", true},  // never resumed: aborts
      {"(op [x k] (let [k 5] k))", true},  // the name is shadowed: the parameter is unused
      {"(op [x k] (k 1) (k 2))", false},
      {"(op [x k] (+ 1 (k x)))", false},
      {"(op [x k] (reset! store k))", false},
      {"(op [x k] (identity k))", false},
      {"(op [x k] (k k))", false},
      {"(op [x k] ((fn [] (k x))))", false},
      {"(op [x k] (let [j k] (j x)))", false},
      {"(op [x k] ((if x k k) 1))", false},
      {"(op [x [k]] (k x))", false},  // a patterned last parameter is never marked
  };
  for (const Case& c : cases) {
    VM vm;
    const std::string src =
        std::string("(with-handler [E] (E/op 1) :handle ") + c.clause + ")";
    auto compiled = testing::compile_source(vm, src);
    ASSERT_TRUE(compiled.is_ok()) << src;
    // The clause's prototype is finished just before the top-level one.
    const testing::Compiled& unit = compiled.value();
    ASSERT_GE(unit.top, 1u) << src;
    const Prototype& clause = unit.compiler.prototypes()[unit.top - 1];
    EXPECT_EQ(clause.arity, 2u) << src;
    EXPECT_EQ(clause.confines_continuation, c.confines) << src;
  }
}

// Clauses that confine their continuation let the machine use one continuation object for
// every perform; resumption stays one-shot wherever a continuation can still be reached.
TEST(EffectsTest, ContinuationsOfConfiningClauses) {
  TestEngine engine;
  run_cases(engine, {
      {"(def E (effect (op [x])))", "<effect>"},
      {"(def F (effect (stop [])))", "<effect>"},
      {"(def saved (atom nil))", "<atom>"},
      {"(defn sum-ops [n] (with-handler [E] (loop [i 0 acc 0] (if (< i n) "
       "(recur (+ i 1) (+ acc (E/op i))) acc)) :handle (op [x k] (k (* 2 x)))))",
       "<closure>"},
      {"(sum-ops 100)", "9900"},
      // Two confining handlers whose performs interleave, each clause's value checked.
      {"(with-handler [F] (with-handler [E] (+ (E/op 1) (F/stop) (E/op 2) (F/stop)) "
       ":handle (op [x k] (k (* 10 x)))) :handle (stop [k] (k 100)))",
       "230"},
      // A clause that keeps its continuation is not confining: the kept one stays spent.
      {"(with-handler [E] (+ (E/op 1) (E/op 2)) :handle (op [x k] (reset! saved k) (k x)))",
       "3"},
      {"(with-handler [E] (E/op 1) :handle (op [x k] (@saved 5)))",
       "error: Invalid continuation"},
      {"(@saved 1)", "error: Invalid continuation"},
      // Passed on to a function that resumes it: the same.
      {"(defn resume-with [k v] (k v))", "<closure>"},
      {"(with-handler [E] (+ (E/op 1) (E/op 2)) :handle (op [x k] (reset! saved k) "
       "(resume-with k (+ x 1))))",
       "5"},
      {"(with-handler [E] (E/op 1) :handle (op [x k] (@saved 5)))",
       "error: Invalid continuation"},
      {"(@saved 1)", "error: Invalid continuation"},
      // Captured by a closure: the same.
      {"(with-handler [E] (+ (E/op 1) (E/op 2)) :handle (op [x k] (reset! saved (fn [v] (k v)))"
       " (k x)))",
       "3"},
      {"(with-handler [E] (E/op 1) :handle (op [x k] (@saved 5)))",
       "error: Invalid continuation"},
      // A confining clause whose own perform is captured by an outer handler that keeps that
      // continuation and returns; resuming it later finishes the clause, which resumes its
      // own continuation, once.
      {"(with-handler [F] (with-handler [E] (+ 1 (E/op 1)) :handle (op [x k] (F/stop) "
       "(k (* 10 x)))) :handle (stop [k] (reset! saved k) :stopped))",
       ":stopped"},
      {"(def again @saved)", "<continuation>"},
      {"(again nil)", "11"},
      {"(sum-ops 3)", "6"},
      {"(again nil)", "error: Invalid continuation"},
      // A handler installed inside a confining clause keeps a copy of the clause's locals in
      // the continuation it captures; that copy never resumes the clause's continuation.
      {"(with-handler [E] (+ 1 (E/op 1)) :handle (op [x k] (with-handler [F] (F/stop) "
       ":handle (stop [k2] (reset! saved k2) 0)) (k x)))",
       "2"},
      {"(sum-ops 3)", "6"},
      {"(@saved 7)", "7"},
      {"(@saved 7)", "error: Invalid continuation"},
      // A clause that returns without resuming (abortive) in between.
      {"(with-handler [E] (+ 1 (E/op 1)) :handle (op [x k] (if (> x 0) 40 (k x))))", "40"},
      {"(sum-ops 4)", "12"},
      // A continuation takes exactly one value, also when called in tail position.
      {"(with-handler [E] (E/op 1) :handle (op [x k] (k)))",
       "error: Wrong number of arguments: expected 1, got 0"},
      {"(with-handler [E] (E/op 1) :handle (op [x k] (k x x)))",
       "error: Wrong number of arguments: expected 1, got 2"},
      {"(sum-ops 4)", "12"},
      // Clauses whose parameters need binding (patterns, a rest parameter through a closure)
      // are entered as any call.
      {"(with-handler [E] (+ 1 (E/op [2 3])) :handle (op [[a b] k] (k (* a b))))", "7"},
      {"(with-handler E (fn [& xs] ((last xs) (count xs))) (+ 1 (E/op 5)))", "3"},
      {"(with-handler [E] (E/op 1) :handle (op [k] (k 1)))",
       "error: Wrong number of arguments: expected 1, got 2"},
  });
  // One continuation object serves every perform of a confining clause.
  size_t continuations = 0;
  engine.vm().heap().iter_objects([&](HeapKey, const HeapObject& o) {
    if (o.as_continuation() != nullptr) ++continuations;
  });
  EXPECT_EQ(engine.eval_text("(do (sum-ops 50) 0)"), "0");
  size_t after = 0;
  engine.vm().heap().iter_objects([&](HeapKey, const HeapObject& o) {
    if (o.as_continuation() != nullptr) ++after;
  });
  EXPECT_LE(after, continuations + 1);
}

// The continuation object of a confining clause is filled again at every perform; the memory
// account follows its buffers' room, which grows for a deep capture and is given back when
// the resumption finds it too big to keep. Every cell's charge matches what its object holds
// after shallow, deep and shallow performs again, and after a clause that keeps its
// continuation (a fresh object, whose buffers go to the next capture).
TEST(EffectsTest, AKeptContinuationIsChargedForWhatItHolds) {
  TestEngine engine;
  const auto all_charges_current = [&] {
    const Heap& heap = engine.vm().heap();
    size_t stale = 0;
    heap.iter_objects([&](HeapKey k, const HeapObject&) {
      if (!heap.cell(k)->charge_is_current()) ++stale;
    });
    return stale == 0;
  };
  run_cases(engine, {
      {"(def E (effect (op [x])))", "<effect>"},
      {"(def saved (atom nil))", "<atom>"},
      {"(defn deep [n] (if (= n 0) (E/op 1) (+ 1 (deep (- n 1)))))", "<closure>"},
      {"(defn run [n] (with-handler [E] (deep n) :handle (op [x k] (k x))))", "<closure>"},
  });
  for (const char* src : {"(run 3)", "(run 400)", "(run 3)", "(run 400)",
                          "(with-handler [E] (deep 400) :handle (op [x k] (reset! saved k) (k x)))",
                          "(run 3)"}) {
    EXPECT_TRUE(engine.eval(src).is_ok()) << src;
    EXPECT_TRUE(all_charges_current()) << src;
  }
}


// Widths: more than 255 parameters of an operation or arguments of perform.
TEST(EffectsTest, WidthLimits) {
  std::string params = "(effect (op [";
  for (int i = 0; i < 256; ++i) params += "p" + std::to_string(i) + " ";
  params += "]))";
  std::string perform = "(perform E";
  for (int i = 0; i < 256; ++i) perform += " 1";
  perform += ")";
  run_cases({
      {params.c_str(),
       "error: compile error: invalid syntax: effect operation has too many parameters (max "
       "255)"},
      {perform.c_str(), "error: compile error: invalid syntax: too many arguments (max 255)"},
  });
}

}  // namespace
}  // namespace tarvolk::vm
