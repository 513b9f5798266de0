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
