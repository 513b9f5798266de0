// Run-time patterns and `match`: values of matches over every pattern kind (data types
// registered in the machine beforehand, their constructors host functions), the exact compile
// errors with spans and hints, and the compiled pattern data.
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
using testing::expect_compile_error;
using testing::TestEngine;

// The cases in order on one engine that knows Opt (Some, None) and Pair (P).
void run_cases(const std::vector<EvalCase>& cases) { testing::run_cases(cases, add_opt_and_pair); }

// Each case evaluates the source on one shared engine and compares the rendered result. Clauses
// are tried in order: `(match 3 1 :a 3 :b _ :c)` fails on 1, matches 3 and yields :b before `_` is
// reached. A scrutinee that no clause matches gives "No matching clause". The expected results
// show that 1.0 matches the literal 1, that 'b matches the symbol pattern a/b, and that :b does
// not match :a/b. A vector in body position, such as `[b a]`, is an expression over the enclosing
// locals, not a pattern.
TEST(MatchEval, ScalarsSymbolsAndKeywords) {
  run_cases({
      {"(match 5 x x)", "5"},
      {"(match 5 _ 1)", "1"},
      {"(match 3 1 :a 3 :b _ :c)", ":b"},
      {"(match 2 1 :a)", "error: No matching clause"},
      {"(match 1.0 1 :one _ :other)", ":one"},
      {"(match 1/2 1/2 :half _ :other)", ":half"},
      {"(match nil nil :nil _ :other)", ":nil"},
      {"(match false nil :nil false :false)", ":false"},
      {"(match \"s\" \"s\" :yes _ :no)", ":yes"},
      {"(match 'b a/b :yes _ :no)", ":yes"},
      {"(match :a/b :a/b :yes _ :no)", ":yes"},
      {"(match :b :a/b :yes _ :no)", ":no"},
      {"(match 7 x (match x 7 :seven _ :other))", ":seven"},
      {"(let [a 1 b 2] (match 0 0 [a b] _ [b a]))", "[1 2]"},
      {"(let [a 1 b 2] (match 5 0 [a b] _ [b a]))", "[2 1]"},
      {"((fn [v] (match v [a b] (+ a b))) [1 2])", "3"},
      {"((fn [v] (match v 1 :one _ :any)) 9)", ":any"},
  });
}

// Vectors, lists and strings all match vector patterns. Without `&` the length must be exact, so
// `[1 2 3]` skips `[a b]` and matches `[a b c]`. `[a :as a]` yields `[1]`, so the `:as` name is
// what the body reads. A non-sequential 5 raises a type error instead of trying the next clause,
// while nil falls through to `_`.
TEST(MatchEval, Sequences) {
  run_cases({
      {"(match [1 2] [a b] (+ a b))", "3"},
      {"(match '(1 2) [a b] (+ a b))", "3"},
      {"(match [1 2 3] [a b] :two [a b c] :three)", ":three"},
      {"(match [1 2 3] [a & r] r)", "(2 3)"},
      {"(match [1] [a & r] r)", "()"},
      {"(match [1] [a :as all] all)", "[1]"},
      {"(match [1 2] [a :as all] all _ :other)", ":other"},
      {"(match [1 2] [& r :as all] [r all])", "[(1 2) [1 2]]"},
      {"(match [1] [a :as a] a)", "[1]"},
      {"(match [[1 2] 3] [[a b] c] [c b a])", "[3 2 1]"},
      {"(match \"ab\" [a b] [a b])", "[\"a\" \"b\"]"},
      {"(match [] [] :empty _ :other)", ":empty"},
      {"(match [1 1] [1 x] x)", "1"},
      {"(match 5 [a] 1 _ 2)", "error: Type error: expected sequential"},
      {"(match nil [a] 1 _ 2)", "2"},
  });
}

// The first three cases show that `:or` fills a key that is missing or mapped to nil, but not one
// mapped to false. The expected `(+ 1 2)` shows that a default is taken as the written form and is
// not evaluated. `{n :name}` binds the value at :name, and that value may itself be destructured.
// nil falls through to the next clause, while 5 raises a type error.
TEST(MatchEval, Maps) {
  run_cases({
      {"(match {:x 1} {:keys [x y] :or {y 0}} [x y])", "[1 0]"},
      {"(match {:x 1 :y nil} {:keys [x y] :or {y 0}} [x y])", "[1 0]"},
      {"(match {:x 1 :y false} {:keys [x y] :or {y 0}} [x y])", "[1 false]"},
      {"(match {\"s\" 2} {:strs [s] :or {s 1}} s)", "2"},
      {"(match {} {:strs [s] :or {s 1}} s)", "1"},
      {"(match {'q 3} {:syms [q]} q)", "3"},
      {"(match {:name 2} {n :name} n)", "2"},
      {"(match {:point [1 2]} {[a b] :point} b)", "2"},
      {"(match {} {:or {a (+ 1 2)} :keys [a]} a)", "(+ 1 2)"},
      {"(match {:a 1} {:keys [a] :as m} [a m])", "[1 {:a 1}]"},
      {"(match {:k 1} {1 :k} :one _ :other)", ":one"},
      {"(match {[1] :v} {v [1]} v)", ":v"},
      {"(match nil {:keys [a]} a _ :nil)", ":nil"},
      {"(match 5 {:keys [a]} a _ :other)", "error: Type error: expected map"},
  });
}

// A bare `None` value matches the `(None)` pattern. A value that is not the named variant,
// including a plain 5, falls through to the next clause. Variant patterns also nest inside other
// variants and vectors, and they work as fn parameters. In a multi-clause fn, the clause whose
// patterns match is the one that runs.
TEST(MatchEval, Variants) {
  run_cases({
      {"(match (Some 4) (Some v) v (None) 0)", "4"},
      {"(match None (Some v) v (None) 0)", "0"},
      {"(match (P 1 (Some 2)) (P a (Some b)) (+ a b))", "3"},
      {"(match (P 1 None) (P a (Some b)) (+ a b) (P a (None)) a)", "1"},
      {"(match 5 (Some v) v _ :other)", ":other"},
      // A bare constructor name binds a local; a local hides the constructor.
      {"(match 7 None None)", "7"},
      {"(match [1 (Some 2)] [a (Some b)] b)", "2"},
      {"((fn [(Some x)] x) (Some 9))", "9"},
      {"((fn ([(Some x)] x) ([(None)] :none)) None)", ":none"},
  });
}

// Each case holds the source, the exact error text, and the source text its span covers ("" when
// the error has no span). An odd number of forms after the scrutinee is rejected just as missing
// clauses are. Arity errors read "expects N fields, got M". A duplicate name gets a span in fn
// parameters but not inside a match vector.
TEST(MatchErrors, ExactTextsAndSpans) {
  const ErrorCase cases[] = {
      {"(match x)", "invalid syntax: match requires a scrutinee and pattern/body pairs", "match"},
      {"(match x 1)", "invalid syntax: match requires a scrutinee and pattern/body pairs", "match"},
      {"(match x 1 2 3)", "invalid syntax: match requires a scrutinee and pattern/body pairs",
       "match"},
      {"(match x (foo y) 1)",
       "invalid syntax: list patterns are only supported for variant constructors in match",
       "(foo y)"},
      // Vector elements are compiled without their position wrappers: no span.
      {"(match x [(foo y)] 1)", "invalid syntax: list patterns require a variant constructor",
       ""},
      {"(fn [(1 2)] 1)", "invalid syntax: list patterns require a variant constructor", "(1 2)"},
      {"(match x () 1)", "invalid syntax: invalid pattern", "()"},
      {"(match x #{1} 1)", "invalid syntax: invalid pattern", "#{1}"},
      {"(match x [:as] 1)", "invalid syntax: expected symbol after :as", ""},
      {"(match x [:as 3] 1)", "invalid syntax: expected symbol after :as", "3"},
      {"(match x [& a & b] 1)", "invalid syntax: multiple & in pattern", ""},
      {"(match x [a &] 1)", "invalid syntax: expected pattern after &", ""},
      {"(match x [& a b] 1)", "invalid syntax: only :as allowed after rest parameter", ""},
      {"(match x {:as 3} 1)", "invalid syntax: expected symbol after :as", "3"},
      {"(match x {:or 3} 1)", "invalid syntax: expected map after :or", "3"},
      {"(match x {:keys x} 1)", "invalid syntax: expected vector of symbols", "x"},
      {"(match x {:keys [a/b]} 1)", "invalid syntax: expected symbol in binding list", "a/b"},
      {"(match x (Some) 1)", "invalid syntax: variant Some expects 1 fields, got 0", "(Some)"},
      {"(match x [(P 1)] 1)", "invalid syntax: variant P expects 2 fields, got 1", ""},
      {"(match x {(P 1) :k} 1)", "invalid syntax: variant P expects 2 fields, got 1", "(P 1)"},
      {"(match [1 2 1] [a b a] a)", "duplicate parameter: a", ""},
      {"(fn [a b a] a)", "duplicate parameter: a", "a"},
      {"(match x [{:keys [a]} a] 1)", "duplicate parameter: a", ""},
  };
  // The cases are checked against a machine that knows Opt and Pair, so Some and P are known
  // constructors with 1 and 2 fields.
  for (const ErrorCase& c : cases) expect_compile_error(c, add_opt_and_pair);
}

// The hint depends on the head of the list pattern. A symbol head is named as an unknown
// constructor. Any other head gets a general hint, worded "match patterns" inside match and "list
// patterns" in fn parameters.
TEST(MatchErrors, Hints) {
  const std::pair<std::string, std::string> cases[] = {
      {"(match x (foo y) 1)",
       "`foo` is not a known variant constructor — define it with (defdata Type (foo [...]))"},
      {"(match x (1 y) 1)",
       "match patterns like (Foo x) require Foo to be a variant constructor defined via defdata"},
      {"(match x [(foo y)] 1)",
       "`foo` is not a known variant constructor — define it with (defdata Type (foo [...]))"},
      {"(fn [(1 y)] 1)",
       "list patterns like (Foo x) require Foo to be a variant constructor defined via defdata"},
      // A name bound earlier in the same clause hides a constructor of the same name (a
      // local of an enclosing function does not).
      {"(fn [Some (Some v)] v)",
       "`Some` is not a known variant constructor — define it with (defdata Type (Some [...]))"},
  };
  // Each source gets a fresh VM, so no case sees definitions or state left by another.
  for (const auto& [src, hint] : cases) {
    VM vm;
    add_opt_and_pair(vm);
    auto r = compile_source(vm, src);
    ASSERT_TRUE(r.is_err()) << src;
    EXPECT_EQ(r.error().hint(), Hint::use_instead(hint)) << src;
  }
  // The first occurrence of a name bound twice is a related span.
  VM vm;
  // This VM has no Opt or Pair, since the case needs only plain names. Offsets in "(fn [a b a]
  // a)": the first `a` is at 5 and the second at 9.
  const std::string src = "(fn [a b a] a)";
  auto r = compile_source(vm, src);
  ASSERT_TRUE(r.is_err());
  EXPECT_EQ(r.error().kind(), CompileErrorKind::DuplicateParameter);
  // The error points at the second `a` (offset 9), and its related span points at the first
  // (offset 5).
  EXPECT_EQ(r.error().span()->start, 9u);
  ASSERT_EQ(r.error().related().size(), 1u);
  EXPECT_EQ(r.error().related()[0].span.start, 5u);
  EXPECT_EQ(r.error().related()[0].message, "first defined here");
}

// Nested patterns compile and match to a few hundred levels; deeper ones fail cleanly.
TEST(MatchErrors, DeepPatternsAreBounded) {
  // Builds `d` opening strings, the inner text, then `d` closing strings; for example nested(2,
  // "[", "]", "x") gives "[[x]]".
  auto nested = [](size_t d, const std::string& open, const std::string& close,
                   const std::string& inner) {
    std::string s;
    for (size_t i = 0; i < d; ++i) s += open;
    s += inner;
    for (size_t i = 0; i < d; ++i) s += close;
    return s;
  };
  TestEngine engine;
  add_opt_and_pair(engine.vm());
  // At 400 levels both a fn parameter and a match pattern destructure down to the innermost 7.
  EXPECT_EQ(engine.eval_text("((fn [" + nested(400, "[", "]", "x") + "] x) " +
                             nested(400, "[", "]", "7") + ")"),
            "7");
  EXPECT_EQ(engine.eval_text("(match " + nested(400, "[", "]", "7") + " " +
                             nested(400, "[", "]", "x") + " x)"),
            "7");
  // At 3000 levels the compiler stops with its nesting limit of 1000 and returns the error as a
  // value; it does not crash.
  EXPECT_EQ(engine.eval_text("(match " + nested(3000, "[", "]", "7") + " " +
                             nested(3000, "[", "]", "x") + " x)"),
            "error: compile error: invalid syntax: expression nested too deeply (max 1000 levels)");
  // Nested variant patterns hit the same nesting limit as nested vectors.
  EXPECT_EQ(engine.eval_text("(fn [" + nested(3000, "(Some ", ")", "x") + "] x)"),
            "error: compile error: invalid syntax: expression nested too deeply (max 1000 levels)");
  // In let, the same 3000-level vector is reported as too many locals (max 256) rather than as too
  // deep.
  EXPECT_EQ(engine.eval_text("(let [" + nested(3000, "[", "]", "x") + " 1] x)"),
            "error: compile error: too many locals (max 256)");
}

// ---------------------------------------------------------------------------------------------
// Compiled pattern data
// ---------------------------------------------------------------------------------------------

class PatternData : public ::testing::Test {
 protected:
  // The patterns of the first clause of the closure template that `src` (a fn) builds.
  std::vector<CompiledPattern> patterns(const std::string& src) {
    // Each compilation is kept in `compiled`, so that `body` and `constant()` can refer to the
    // most recent one.
    auto r = compile_source(vm, src);
    EXPECT_TRUE(r.is_ok()) << src;
    compiled.emplace_back(std::move(r).value());
    const testing::Compiled& c = compiled.back();
    const Prototype& top = c.top_proto();
    // The test expects constant 0 of the top prototype to be the closure template for the fn.
    const HeapObject* o = c.compiler.heap().get(top.constants[0].heap_key());
    EXPECT_TRUE(o && o->as_closure_template());
    // `body` is set to clause 0's prototype, whose constant table is the one the pattern const_idx
    // values index.
    body = &c.compiler.prototypes()[(*o->as_closure_template()->clauses)[0].proto_idx];
    return (*o->as_closure_template()->clauses)[0].patterns;
  }
  // Renders constant `k` of `body`, using the heap of the last compilation. It requires that
  // patterns() has already been called, since `body` starts as null.
  std::string constant(uint16_t k) {
    return testing::render(compiled.back().compiler.heap(), vm.interner(), body->constants[k]);
  }
  VM vm;
  std::vector<testing::Compiled> compiled;
  const Prototype* body = nullptr;
};

// Symbols, keywords, strings, numbers and nil become Literal patterns with a constant each. The
// symbol a/b is stored as `b`, while the keyword keeps its namespace as `:k/w`. `_` takes no slot,
// so `x` binds slot 0.
TEST_F(PatternData, LiteralsAndBindings) {
  auto ps = patterns("(fn [a/b :k/w \"s\" 1 nil _ x] 1)");
  ASSERT_EQ(ps.size(), 7u);
  using K = CompiledPattern::Kind;
  for (size_t i = 0; i < 5; ++i) EXPECT_EQ(ps[i].kind, K::Literal);
  EXPECT_EQ(constant(ps[0].const_idx), "b");
  EXPECT_EQ(constant(ps[1].const_idx), ":k/w");
  EXPECT_EQ(constant(ps[2].const_idx), "\"s\"");
  EXPECT_EQ(constant(ps[3].const_idx), "1");
  EXPECT_EQ(constant(ps[4].const_idx), "nil");
  EXPECT_EQ(ps[5].kind, K::Wildcard);
  EXPECT_EQ(ps[6].kind, K::Bind);
  EXPECT_EQ(ps[6].slot, 0);
}

// Slots are assigned in reading order across nesting: a 0, b 1 (inside the inner vector), r 2, all
// 3 and c 4. That gives the body 5 locals.
TEST_F(PatternData, SequentialSlotsFollowTheText) {
  auto ps = patterns("(fn [[a [b] & r :as all] c] 1)");
  ASSERT_EQ(ps.size(), 2u);
  const CompiledPattern& s = ps[0];
  ASSERT_EQ(s.kind, CompiledPattern::Kind::Sequential);
  ASSERT_EQ(s.required.size(), 2u);
  EXPECT_EQ(s.required[0].slot, 0);
  // required[1] is the nested `[b]` pattern; its own first element is b.
  EXPECT_EQ(s.required[1].required[0].slot, 1);
  ASSERT_TRUE(s.rest);
  EXPECT_EQ(s.rest->slot, 2);
  EXPECT_EQ(s.as_slot, std::optional<uint8_t>(3));
  EXPECT_EQ(ps[1].slot, 4);
  EXPECT_EQ(body->locals, 5);
}

// Each keys entry pairs a key-constant index with the pattern for that key. The loop checks that
// every :or default is keyed by one of those same indices, not by a constant of its own.
TEST_F(PatternData, AssociativeDefaultsShareTheKeyConstant) {
  auto ps = patterns("(fn [{:keys [x] :strs [s] :syms [q] :or {x 0 s 1 q 2}}] 1)");
  const CompiledPattern& m = ps[0];
  ASSERT_EQ(m.kind, CompiledPattern::Kind::Associative);
  ASSERT_EQ(m.keys.size(), 3u);
  EXPECT_EQ(constant(m.keys[0].first), ":x");
  EXPECT_EQ(constant(m.keys[1].first), "\"s\"");
  EXPECT_EQ(constant(m.keys[2].first), "q");
  ASSERT_EQ(m.defaults.size(), 3u);
  // For each default, search the keys for an entry with the identical constant index.
  for (const auto& [k, d] : m.defaults) {
    bool found = false;
    for (const auto& entry : m.keys) found = found || entry.first == k;
    EXPECT_TRUE(found) << constant(k);
  }
  // Slots: :keys names, then :strs, then :syms.
  EXPECT_EQ(m.keys[0].second.slot, 0);
  EXPECT_EQ(m.keys[1].second.slot, 1);
  EXPECT_EQ(m.keys[2].second.slot, 2);
}

}  // namespace
}  // namespace tarvolk::vm
