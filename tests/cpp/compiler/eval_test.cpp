// Source text compiled, imported and run on the machine: the value or the exact error text of
// each case. Each group runs on one fresh engine, in order, so later cases see earlier
// definitions.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "compiler_test_util.h"

namespace tarvolk::vm {
namespace {

using testing::run_cases;
using testing::TestEngine;

// An empty source gives nil, and several forms give the value of the last. A repeated map key
// keeps its last value, and -0.0 keeps its sign. The map prints as {"b" [2], :a 2}, not in source
// order.
TEST(EvalTest, LiteralsAndCollections) {
  run_cases({
      {"", "nil"},
      {"nil", "nil"},
      {"true", "true"},
      {"42", "42"},
      {"-7", "-7"},
      {"1.5", "1.5"},
      {"1/2", "1/2"},
      {"\"abc\"", "\"abc\""},
      {":k", ":k"},
      {":a/b", ":a/b"},
      {"()", "()"},
      {"[]", "[]"},
      {"[1 (+ 1 1) [3]]", "[1 2 [3]]"},
      {"{:a (+ 1 1) \"b\" [2]}", "{\"b\" [2], :a 2}"},
      {"#{1 (+ 1 1)}", "#{1 2}"},
      {"{:a 1 :a 2}", "{:a 2}"},
      {"(do 0.0 -0.0)", "-0.0"},
      {"(do 1 1.0)", "1.0"},
      {"1 2 3", "3"},
  });
}

// 0, the empty string and the empty list count as true, while nil and false do not. An if with an
// extra branch uses only the first two. and/or stop at the deciding value, so (or 1
// (undefined-fn)) never reads the undefined name, while (and 1 (undefined-fn)) does.
TEST(EvalTest, IfDoLetAndOr) {
  run_cases({
      {"(if true 1 2)", "1"},
      {"(if false 1 2)", "2"},
      {"(if nil 1 2)", "2"},
      {"(if 0 1 2)", "1"},
      {"(if \"\" 1 2)", "1"},
      {"(if () 1 2)", "1"},
      {"(if false 1)", "nil"},
      {"(if true 1 2 3)", "1"},
      {"(do)", "nil"},
      {"(do 1 2 3)", "3"},
      {"(let [])", "nil"},
      {"(let [x 1] x)", "1"},
      {"(let [x 1 y (+ x 1)] [x y])", "[1 2]"},
      {"(let [x 1] (let [x 2] x))", "2"},
      {"(let [x 1] (let [x 2] x) x)", "1"},
      {"(let [_ 5] 6)", "6"},
      {"(and)", "true"},
      {"(or)", "nil"},
      {"(and 1 nil 2)", "nil"},
      {"(and 1 false 2)", "false"},
      {"(and 1 2)", "2"},
      {"(or nil false 3)", "3"},
      {"(or nil false)", "false"},
      {"(or 1 (undefined-fn))", "1"},
      {"(and nil (undefined-fn))", "nil"},
      {"(and 1 (undefined-fn))", "error: Undefined variable: undefined-fn"},
  });
}

// def answers its value, a middle string is a docstring, and a lone string is the value. A
// qualified name reads and defines the same global as its bare name.
TEST(EvalTest, DefAndGlobals) {
  run_cases({
      {"(def x 1)", "1"},
      {"x", "1"},
      {"(def x 2)", "2"},
      {"x", "2"},
      {"(def y \"doc\" 3)", "3"},
      {"y", "3"},
      {"(def z \"doc\")", "\"doc\""},
      {"a/x", "2"},
      {"(def a/w 4)", "4"},
      {"w", "4"},
      {"(def p (+ x 1)) p", "3"},
      {"(do (def q 1) (def r (+ q 1)) r)", "2"},
      {"nope", "error: Undefined variable: nope"},
      // A definition that never runs leaves its name unbound; no read sees another global.
      {"(do (if false (def a1 1)) (def b1 2) (def c1 3) b1)", "2"},
      {"c1", "3"},
      {"a1", "error: Undefined variable: a1"},
      {"(do (if false (def a2 1)) a2)", "error: Undefined variable: a2"},
      {"(def a1 10) a1", "10"},
      // A native's name redefined: calls still reach the native, values read the global.
      {"(def nth 5)", "5"},
      {"(nth [7 8] 1)", "8"},
      {"nth", "5"},
  });
}

// A def's docstring is stored on the machine under the interned name, with the kind Def.
TEST(EvalTest, DocEntriesReachTheMachine) {
  TestEngine engine;
  ASSERT_EQ(engine.eval_text("(def x \"the doc\" 2)"), "2");
  // The docs table is keyed by interned name, so x must be interned before the lookup.
  InternKey x = engine.vm().interner().intern("x");
  auto it = engine.vm().docs().find(x);
  ASSERT_NE(it, engine.vm().docs().end());
  EXPECT_EQ(it->second.docstring, "the doc");
  EXPECT_EQ(it->second.kind, DefKind::Def);
}

// A local named + shadows the operator, so (+ 5 3) subtracts and gives 8. Division that is not
// exact gives a ratio such as 1/2. = treats 1 and 1.0 as equal, and also a vector and a list with
// the same items.
TEST(EvalTest, OperatorsCompiledToInstructions) {
  run_cases({
      {"(+ 1 2 3)", "6"},
      {"(- 10 1 2)", "7"},
      {"(* 2 3 4)", "24"},
      {"(/ 12 3)", "4"},
      {"(/ 1 2)", "1/2"},
      {"(- 5)", "-5"},
      {"(- 1.5)", "-1.5"},
      {"(+ 1 0.5)", "1.5"},
      {"(mod -7 2)", "-1"},
      {"(rem -7 2)", "-1"},
      {"(mod 7.5 2)", "1.5"},
      {"(= 1 1)", "true"},
      {"(= 1 1.0)", "true"},
      {"(= [1 2] '(1 2))", "true"},
      {"(not= 1 2)", "true"},
      {"(< 1 2)", "true"},
      {"(<= 2 2)", "true"},
      {"(> 1 2)", "false"},
      {"(>= 3 2)", "true"},
      {"(not nil)", "true"},
      {"(not 0)", "false"},
      {"(let [+ -] (+ 5 3))", "8"},
      {"(/ 1 0)", "error: Division by zero"},
      {"(+ 1 :a)", "error: Type error: expected numbers"},
  });
}

// A local named str is called instead of the native and fails as not callable. A native held in a
// global, or chosen by if, is called as a value. A qualified name whose namespace is unbound fails
// as an undefined variable.
TEST(EvalTest, NativeAndGeneralCalls) {
  run_cases({
      {"(nth [1 2 3] 1)", "2"},
      {"(get {:a 1} :a)", "1"},
      {"(get {:a 1} :b 9)", "9"},
      {"(vec '(1 2))", "[1 2]"},
      {"(concat [1] '(2) nil)", "(1 2)"},
      {"(drop 1 [1 2 3])", "[2 3]"},
      {"(let [str 1] (str 2))", "error: Value is not callable"},
      {"(def g nth) (g [4 5] 0)", "4"},
      {"((if true nth get) [4 5] 1)", "5"},
      {"(undefined-fn 1)", "error: Undefined variable: undefined-fn"},
      {"(1 2)", "error: Value is not callable"},
      {"(Console/print \"x\")", "error: Undefined variable: Console"},
  });
}

// A failing assert passes its message, or "assertion failed" when none is given, to the global
// assert-failed and answers what it returns. The message is evaluated, so (+ 40 2) gives 42. Once
// assert-failed is vec, the failing assert returns [5 6].
TEST(EvalTest, AssertCallsTheGlobalAssertFailed) {
  run_cases({
      {"(assert true)", "nil"},
      {"(assert 1 \"m\")", "nil"},
      {"(assert false)", "error: Assertion failed: assertion failed"},
      {"(assert nil \"m\")", "error: Assertion failed: m"},
      {"(assert (= 1 2) (+ 40 2))", "error: Assertion failed: 42"},
      // A failing assert is whatever the global assert-failed answers.
      {"(def assert-failed vec) (assert false '(5 6))", "[5 6]"},
      {"(assert true '(5 6))", "nil"},
  });
}

// Quoted data keeps ratios, floats, nested collections and an inner quote form as written. Quoted
// collections equal built ones, including as map keys, as the [1 2] lookups show.
TEST(EvalTest, QuotedConstants) {
  run_cases({
      {"(quote ())", "()"},
      {"'()", "()"},
      {"'a/b", "a/b"},
      {"':k", ":k"},
      {"'(1 (2 3) [4])", "(1 (2 3) [4])"},
      {"'1/2", "1/2"},
      {"'2.0", "2.0"},
      {"'{:a \"s\" [1] #{2}}", "{:a \"s\", [1] #{2}}"},
      {"'(quote x)", "(quote x)"},
      {"(= '(1 2) '(1 2))", "true"},
      {"(get '{[1 2] :found} [1 2])", ":found"},
      {"(def m {[1 2] :a}) (get m '[1 2])", ":a"},
  });
}

// What earlier forms defined stays after a later form fails to compile or to run.
TEST(EvalTest, FailuresLeaveEarlierDefinitions) {
  // Within one text, forms before a failing one keep their effect. k2 is defined though the (if)
  // after it does not compile, and k3 is defined though the nth call after it fails.
  run_cases({
      {"(def k 1)", "1"},
      {"(def k2 2) (if)", "error: compile error: invalid syntax: if requires a test expression"},
      {"k2", "2"},
      {"(do (def k3 3) (nth 1 1))", "error: Type error: nth requires a sequence"},
      {"k3", "3"},
      {"(let [x] x)", "error: compile error: invalid syntax: let bindings must have even count"},
      {"(+ k k2 k3)", "6"},
  });
}

}  // namespace
}  // namespace tarvolk::vm
