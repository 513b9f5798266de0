// Macros compiled and run: defmacro with expansion in the machine, persistence between
// evaluations, macroexpand and macroexpand-1, the conversions and their refusals, bounded
// expansion, and syntax-quote templates with unquote, splicing and generated symbols.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "compiler_test_util.h"

namespace tarvolk::vm {
namespace {

using testing::run_cases;
using testing::TestEngine;

TEST(MacrosTest, DefineAndExpand) {
  // Each defmacro form evaluates to nil. twice copies its argument, so swap! runs twice and the
  // value is 2. In m2, the repeated parameter x takes the later argument, 2. A macro name written
  // as ns/m3 is called as m3. A quoted (q) is left unexpanded. The E/op symbol a macro returns
  // becomes a call to operation op of effect E, which the handler answers with 20 + 1.
  run_cases({
      {"(defmacro twice [x] (list (quote do) x x))", "nil"},
      {"(def n (atom 0))", "<atom>"},
      {"(twice (swap! n (fn [v] (+ v 1))))", "2"},
      {"(defmacro m [& xs] (count xs))", "nil"},
      {"(m a b c)", "3"},
      {"(defmacro m2 [x x] x)", "nil"},
      {"(m2 1 2)", "2"},
      {"(defmacro ns/m3 [] 1)", "nil"},
      {"(m3)", "1"},
      {"(let [x 1] (defmacro cap [] x) (cap))", "nil"},
      {"(do (defmacro m4 [] 42) (m4))", "42"},
      // Constants and functions of a macro body are valid in the machine.
      {"(defmacro s [] \"abc\")", "nil"},
      {"(s)", "\"abc\""},
      {"(defmacro k7 [] ((fn [] 7)))", "nil"},
      {"(k7)", "7"},
      {"(defmacro q [] (quote [a {:b (c)}]))", "nil"},
      {"(quote (q))", "(q)"},
      {"(defmacro mf [x] (let [f (fn ([0] :zero) ([n] n))] (f x)))", "nil"},
      {"(mf 0)", ":zero"},
      {"(mf 5)", "5"},
      // Two macros in one form; the second uses the first at expansion time.
      {"(do (defmacro a1 [] \"x\") (defmacro a2 [] (list (quote str) (a1) \"y\")) (a2))",
       "\"xy\""},
      {"(defmacro vsyms [] (quote [p q]))", "nil"},
      {"(macroexpand (vsyms))", "[p q]"},
      {"(defmacro kw [] (keyword \"plain\"))", "nil"},
      {"(kw)", ":plain"},
      // A returned symbol "E/op" splits into effect and operation: an operation call.
      {"(def E (effect (op [x])))", "<effect>"},
      {"(defmacro opcall [] (list (symbol \"E/op\") 20))", "nil"},
      {"(with-handler [E] (opcall) :handle (op [x k] (k (+ x 1))))", "21"},
  });
}

TEST(MacrosTest, Macroexpand) {
  // macroexpand takes either a quoted form or a bare one and expands until no macro call is left.
  // macroexpand-1 stops after one step, giving (twice y). A form that is not a macro call comes
  // back unchanged. Both names report a wrong argument count with the same macroexpand message.
  run_cases({
      {"(defmacro twice [x] (list (quote do) x x))", "nil"},
      {"(macroexpand (quote (twice x)))", "(do x x)"},
      {"(macroexpand (twice x))", "(do x x)"},
      {"(defmacro tw2 [x] (list (quote twice) x))", "nil"},
      {"(macroexpand-1 (tw2 y))", "(twice y)"},
      {"(macroexpand (tw2 y))", "(do y y)"},
      {"(macroexpand (quote (+ 1 2)))", "(+ 1 2)"},
      {"(macroexpand)", "error: compile error: invalid syntax: macroexpand expects exactly 1 "
                        "argument"},
      {"(macroexpand-1 a b)", "error: compile error: invalid syntax: macroexpand expects "
                              "exactly 1 argument"},
  });
}

TEST(MacrosTest, Errors) {
  // Errors in the macro's body or in its argument count surface when the macro is called, as macro
  // expansion errors. Returning a closure, atom or native fails conversion to AST. loopy expands
  // forever: compiling stops at 1000 nesting levels, and macroexpand stops at 1000 steps. g1 is
  // not yet defined when rg runs, but the symbol g2 that rg2 returns is evaluated later, so it
  // gives 5.
  run_cases({
      {"(defmacro)", "error: compile error: invalid syntax: defmacro requires a name and "
                     "parameter vector"},
      {"(defmacro m)", "error: compile error: invalid syntax: defmacro requires a name and "
                       "parameter vector"},
      {"(defmacro \"m\" [x] x)",
       "error: compile error: invalid syntax: defmacro name must be a symbol"},
      {"(defmacro m (x) x)",
       "error: compile error: invalid syntax: defmacro parameters must be a vector"},
      {"(defmacro m \"doc\")",
       "error: compile error: invalid syntax: defmacro parameters must be a vector"},
      {"(defmacro m [:x] 1)",
       "error: compile error: invalid syntax: defmacro parameter must be a symbol"},
      {"(defmacro m [&] 1)",
       "error: compile error: invalid syntax: missing rest parameter after &"},
      {"(defmacro m [a &] 1)",
       "error: compile error: invalid syntax: missing rest parameter after &"},
      {"(defmacro m [& a b] 1)",
       "error: compile error: invalid syntax: only one rest parameter allowed"},
      {"(defmacro m [& & a] 1)",
       "error: compile error: invalid syntax: multiple & in parameters"},
      {"(defmacro m [& a &] 1)",
       "error: compile error: invalid syntax: multiple & in parameters"},
      {"(defmacro m [] (recur))",
       "error: compile error: invalid syntax: recur outside of loop"},
      {"(defmacro bad [] (undefined-fn))", "nil"},
      {"(bad)", "error: compile error: macro expansion error: Undefined variable: undefined-fn"},
      {"(defmacro one [x] x)", "nil"},
      {"(one)", "error: compile error: macro expansion error: Wrong number of arguments: "
                "expected 1, got 0"},
      {"(defmacro retf [] (fn [] 1))", "nil"},
      {"(retf)", "error: compile error: invalid macro result: cannot convert closure to AST"},
      {"(defmacro reta [] [(atom 1)])", "nil"},
      {"(reta)", "error: compile error: invalid macro result: cannot convert atom to AST"},
      {"(defmacro retn [] count)", "nil"},
      {"(retn)",
       "error: compile error: invalid macro result: cannot convert native function to AST"},
      // A form that defines a macro and then fails to compile leaves no macro behind.
      {"(do (defmacro gone [] 1) (if))",
       "error: compile error: invalid syntax: if requires a test expression"},
      {"(gone)", "error: Undefined variable: gone"},
      // Expansion without end stops with a compile error.
      {"(defmacro loopy [] (list (quote loopy)))", "nil"},
      {"(loopy)",
       "error: compile error: invalid syntax: expression nested too deeply (max 1000 levels)"},
      {"(macroexpand (loopy))",
       "error: compile error: macro expansion error: expansion did not end after 1000 steps"},
      // A global defined earlier in the same form is not defined yet when the macro runs.
      {"(do (def g1 5) (defmacro rg [] g1) (rg))",
       "error: compile error: macro expansion error: Undefined variable: g1"},
      {"(do (def g2 5) (defmacro rg2 [] (quote g2)) (rg2))", "5"},
  });
}

TEST(MacrosTest, DeepMacroResultIsRefused) {
  // deep nests 5000 vectors and is refused as too deep. wide doubles a vector 50 times, so shared
  // parts written out would give 2^50 leaves, and both the call and macroexpand refuse it as too
  // large.
  run_cases({
      {"(defmacro deep [] (loop [i 0 acc 1] (if (< i 5000) (recur (+ i 1) [acc]) acc)))",
       "nil"},
      {"(deep)", "error: compile error: invalid macro result: value nested too deeply"},
      // Shallow but huge once each shared part is written out: 2^50 nodes.
      {"(defmacro wide [] (loop [i 0 acc 1] (if (< i 50) (recur (+ i 1) [acc acc]) acc)))",
       "nil"},
      {"(wide)", "error: compile error: invalid macro result: value too large"},
      {"(macroexpand (wide))", "error: compile error: invalid macro result: value too large"},
  });
}

TEST(SyntaxQuoteTest, Templates) {
  // Unquote takes effect in lists and vectors but not inside a map, which stays literal. Splicing
  // nil adds nothing, and splicing 1 fails at run time in concat. The x# symbols in one template
  // share one name, and the counter goes on across forms (1, 2, 3, 4). The namespace of ns/x# is
  // dropped. An unquote inside a template is compiled as an expression, so recur there is not in
  // tail position, while match works.
  run_cases({
      {"(syntax-quote a)", "a"},
      {"(syntax-quote x/a)", "x/a"},
      {"(syntax-quote (a b))", "(a b)"},
      {"(def x 1)", "1"},
      {"(def xs [1 2])", "[1 2]"},
      {"(syntax-quote (a (unquote x)))", "(a 1)"},
      {"(syntax-quote (unquote x))", "1"},
      {"(syntax-quote (a (unquote-splicing xs)))", "(a 1 2)"},
      {"(syntax-quote [a (unquote-splicing xs) b])", "[a 1 2 b]"},
      {"(syntax-quote (a (unquote-splicing nil)))", "(a)"},
      {"(syntax-quote ())", "()"},
      {"(syntax-quote (f ()))", "(f ())"},
      {"(syntax-quote [])", "[]"},
      {"(syntax-quote [a [b (unquote x)]])", "[a [b 1]]"},
      {"(syntax-quote {:a (unquote x)})", "{:a (unquote x)}"},
      {"(syntax-quote (a (syntax-quote (b (unquote x)))))", "(a (syntax-quote (b 1)))"},
      // One counter per machine: names never repeat across forms.
      {"(syntax-quote (x# x# y#))", "(x__1__auto x__1__auto y__2__auto)"},
      {"(syntax-quote x#)", "x__3__auto"},
      {"(syntax-quote ns/x#)", "x__4__auto"},
      {"(syntax-quote (a (unquote-splicing 1)))", "error: Type error: concat requires sequences"},
      {"(syntax-quote (unquote-splicing x))",
       "error: compile error: invalid syntax: unquote-splicing not in list context"},
      {"(syntax-quote a b)",
       "error: compile error: invalid syntax: syntax-quote expects exactly 1 argument"},
      {"(syntax-quote (unquote))",
       "error: compile error: invalid syntax: unquote expects 1 argument"},
      {"(syntax-quote ((unquote-splicing)))",
       "error: compile error: invalid syntax: unquote-splicing expects 1 argument"},
      {"(fn [] (syntax-quote (a (unquote (recur)))))",
       "error: compile error: invalid syntax: recur must be in tail position"},
      {"(defn f [v] (syntax-quote (a (unquote (match v 1 :one _ :other)))))", "<closure>"},
      {"(f 1)", "(a :one)"},
  });
}

// Macros written with syntax-quote: a control form, and two macros binding `v#` nested in
// each other without capturing each other's names.
TEST(SyntaxQuoteTest, MacrosWithTemplates) {
  // Every expansion of add1 and dbl gets a fresh v#, so the nested lets do not collide. (add1 (dbl
  // 5)) is 5 × 2 + 1 = 11, and with v = 3, (dbl (add1 v)) is (3 + 1) × 2 = 8. recur inside
  // my-when's expansion is in tail position. count-down recurs for i = 2, 1, 0 and returns nil at
  // i = -1, where the if has no else branch.
  run_cases({
      {"(defmacro unless [c & body] (syntax-quote (if (unquote c) nil (do (unquote-splicing "
       "body)))))",
       "nil"},
      {"(unless false 1 2)", "2"},
      {"(unless true 1 2)", "nil"},
      {"(defmacro add1 [e] (syntax-quote (let [v# (unquote e)] (+ v# 1))))", "nil"},
      {"(defmacro dbl [e] (syntax-quote (let [v# (unquote e)] (* v# 2))))", "nil"},
      {"(add1 (dbl 5))", "11"},
      {"(let [v 3] (dbl (add1 v)))", "8"},
      {"(defmacro my-when [c & body] (syntax-quote (if (unquote c) (do (unquote-splicing "
       "body)))))",
       "nil"},
      {"(defn count-down [n] (loop [i n acc []] (my-when (>= i 0) (recur (- i 1) (conj acc "
       "i)))))",
       "<closure>"},
      {"(count-down 2)", "nil"},
  });
}

}  // namespace
}  // namespace tarvolk::vm
