// Destructuring in `let` by straight-line code: values of vector, map and variant bindings,
// defaults as expressions, the run-time failures of the natives called, the exact compile
// errors, and the code and locals a binding takes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "compiler_test_util.h"

namespace tarvolk::vm {
namespace {

using testing::add_opt_and_pair;
using testing::compile_source;
using testing::ErrorCase;
using testing::EvalCase;
using testing::listing;
using testing::expect_compile_error;
using testing::TestEngine;

// The cases in order on one engine that knows Opt (Some, None) and Pair (P).
void run_cases(const std::vector<EvalCase>& cases) { testing::run_cases(cases, add_opt_and_pair); }

// Missing positions bind nil, so [a b] over [1] leaves b nil. A rest over nil gives the empty
// list, and a rest over a string gives a list of one-character strings. Of two :as names only the
// last binds, so reading b fails. A repeated name takes the later position.
TEST(DestructureEval, Vectors) {
  run_cases({
      {"(let [[a b] [1]] b)", "nil"},
      {"(let [[a & r] [1 2 3]] r)", "[2 3]"},
      {"(let [[a & r] (list 1 2 3)] r)", "(2 3)"},
      {"(let [[a & r] nil] r)", "()"},
      {"(let [[x :as all] [1 2]] all)", "[1 2]"},
      {"(let [[& r :as all] [1 2]] [r all])", "[[1 2] [1 2]]"},
      {"(let [[a & r] \"abc\"] r)", "(\"b\" \"c\")"},
      {"(let [[a :as b :as c] [1]] c)", "[1]"},
      {"(let [[a :as b :as c] [1]] b)", "error: Undefined variable: b"},
      {"(let [[_ b] [1 2]] b)", "2"},
      {"(let [[a [b c]] [1 [2 3]]] c)", "3"},
      {"(let [[a a] [1 2]] a)", "2"},
      {"(let [[a] \"abc\"] a)", "\"a\""},
      {"(let [[a] 5] a)", "error: Type error: nth requires a sequence"},
      {"(let [[a & [b & [c]]] [1 2 3]] [a b c])", "[1 2 3]"},
      {"(let [x [1 2] [a b] x] (+ a b))", "3"},
  });
}

// Defaults from :or apply when the key is absent or the whole value is nil, but not when the key
// holds nil. The explicit {a :a :or {a 5}} still gives nil. A default may read an earlier name of
// the same pattern, as b reads a, or an outer local.
TEST(DestructureEval, Maps) {
  run_cases({
      {"(let [{:keys [a]} {:a 1}] a)", "1"},
      {"(let [{:keys [a] :or {a 7}} {}] a)", "7"},
      {"(let [{:keys [a] :or {a 7}} {:a nil}] a)", "nil"},
      {"(let [{:keys [a] :or {a 7}} nil] a)", "7"},
      {"(let [{:keys [a] :or {a (+ 1 2)}} {}] a)", "3"},
      {"(let [{:keys [a b] :or {b a}} {:a 1}] b)", "1"},
      {"(let [{:strs [s]} {\"s\" 1}] s)", "1"},
      {"(let [{:syms [q]} {'q 1}] q)", "1"},
      {"(let [{n :name} {:name 2}] n)", "2"},
      {"(let [{[x y] :p} {:p [1 2]}] y)", "2"},
      {"(let [{a :a :or {a 5}} {}] a)", "nil"},
      {"(let [{:as m :keys [a]} {:a 1}] m)", "{:a 1}"},
      {"(let [a 10 {:keys [b] :or {b a}} {}] b)", "10"},
      // A default runs every time, whether or not the key is present.
      {"(def hits (atom 0))", "<atom>"},
      {"(let [{:keys [a] :or {a (swap! hits (fn [n] (+ n 1)))}} {:a 1}] [a (deref hits)])", "[1 1]"},
  });
}

// A variant pattern over a value of another shape binds its field to nil instead of failing.
// Variant patterns nest inside vector patterns and can hold vector patterns themselves.
TEST(DestructureEval, Variants) {
  run_cases({
      {"(let [(Some v) (Some 4)] v)", "4"},
      {"(let [(Some v) 5] v)", "nil"},
      {"(let [[(Some a) (Some b)] [(Some 1) (Some 2)]] (+ a b))", "3"},
      {"(let [(Some [a b]) (Some [1 2])] b)", "2"},
  });
}

// Each case gives the source, the exact message and the text of the span the error points at. For
// [1] the span is the literal inside the vector, and for a rest followed by b it is b.
TEST(DestructureErrors, ExactTextsAndSpans) {
  const ErrorCase cases[] = {
      {"(let [(foo x) 1] x)",
       "invalid syntax: list patterns in let bindings are only supported for ADT variant "
       "destructuring",
       "(foo x)"},
      {"(let [a/b 1] 1)", "invalid syntax: only simple symbol patterns supported in let bindings",
       "a/b"},
      {"(let [() 1] 1)", "invalid syntax: only simple symbol patterns supported in let bindings",
       "()"},
      {"(let [1 1] 1)", "invalid syntax: only simple symbol patterns supported in let bindings",
       "1"},
      {"(let [:k 1] 1)", "invalid syntax: only simple symbol patterns supported in let bindings",
       ":k"},
      {"(let [[1] [1]] 1)", "invalid syntax: only simple symbol patterns supported in let bindings",
       "1"},
      {"(let [(Some) x] 1)", "invalid syntax: variant Some expects 1 fields, got 0", "(Some)"},
      {"(let [[a :as] v] 1)", "invalid syntax: expected symbol after :as", "[a :as]"},
      {"(let [[a :as 3] v] 1)", "invalid syntax: expected symbol after :as", "3"},
      {"(let [[& a & b] v] 1)", "invalid syntax: multiple & in pattern", "&"},
      {"(let [[a &] v] 1)", "invalid syntax: expected pattern after &", "&"},
      {"(let [[& a b] v] 1)", "invalid syntax: only :as allowed after rest parameter", "b"},
      {"(let [{:as 3} v] 1)", "invalid syntax: expected symbol after :as", "3"},
      {"(let [{:or 3} v] 1)", "invalid syntax: expected map after :or", "3"},
      {"(let [{:keys x} v] 1)", "invalid syntax: expected vector of symbols", "x"},
      {"(let [{:keys [1]} v] 1)", "invalid syntax: expected symbol in binding list", "1"},
      // A local of the same name hides the constructor.
      {"(let [Some 1 (Some v) 2] v)",
       "invalid syntax: list patterns in let bindings are only supported for ADT variant "
       "destructuring",
       "(Some v)"},
  };
  for (const ErrorCase& c : cases) {
    const std::optional<CompileError> e = expect_compile_error(c, add_opt_and_pair);
    // Only a returned CompileError is checked further, and none of these errors carries a hint.
    if (e) {
      EXPECT_FALSE(e->hint().has_value()) << c.src;
    }
  }
}

// A wrong value is reported by the native that the binding calls, not by the pattern. The position
// lookup fails for [a & r] and [a], and the rest call fails for [& r]. A map is rejected by both.
TEST(DestructureErrors, RunTimeFailuresOfTheNatives) {
  TestEngine engine;
  EXPECT_EQ(engine.eval_text("(let [[a & r] 5] a)"), "error: Type error: nth requires a sequence");
  EXPECT_EQ(engine.eval_text("(let [[& r] {:a 1}] r)"),
            "error: Type error: drop requires a sequence");
  EXPECT_EQ(engine.eval_text("(let [[a] {:a 1}] a)"), "error: Type error: nth requires a sequence");
}

// Each case lists the exact instructions of the top-level prototype and its count of locals, with
// x read as global slot 0.
TEST(DestructureCode, StraightLineCodeAndLocals) {
  struct CodeCase {
    const char* src;
    std::vector<std::string> code;
    int locals;
  };
  // For [a b] the whole value is kept in local 0, and each position is fetched from it with a
  // constant index and a two-argument native, giving 3 locals. The rest case pushes its constant
  // before the value. The map case keeps the value on the stack with Dup and passes b's default as
  // a third argument. It pops the value at the end, so it needs only 2 locals.
  const CodeCase cases[] = {
      {"(let [[a b] x] a)",
       {"GetGlobal 0", "Dup", "SetLocal 0", "GetLocal 0", "Const 1", "CallNative 0 2",
        "SetLocal 1", "GetLocal 0", "Const 2", "CallNative 0 2", "SetLocal 2", "Pop",
        "GetLocal 1", "Return"},
       3},
      {"(let [[a & r] x] r)",
       {"GetGlobal 0", "Dup", "SetLocal 0", "GetLocal 0", "Const 1", "CallNative 0 2",
        "SetLocal 1", "Const 2", "GetLocal 0", "CallNative 67 2", "SetLocal 2", "Pop",
        "GetLocal 2", "Return"},
       3},
      {"(let [{:keys [a b] :or {b 5}} x] b)",
       {"GetGlobal 0", "Dup", "Const 1", "CallNative 8 2", "SetLocal 0", "Dup", "Const 2",
        "Const 3", "CallNative 8 3", "SetLocal 1", "Pop", "GetLocal 1", "Return"},
       2},
  };
  VM vm;
  for (const CodeCase& c : cases) {
    auto r = compile_source(vm, c.src);
    ASSERT_TRUE(r.is_ok()) << c.src;
    // The listing is compared in full and in order, so any added or reordered instruction fails
    // the case.
    EXPECT_EQ(listing(r.value().top_proto()), c.code) << c.src;
    EXPECT_EQ(r.value().top_proto().locals, c.locals) << c.src;
  }
}

}  // namespace
}  // namespace tarvolk::vm
