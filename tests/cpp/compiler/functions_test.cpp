// Functions, closures, loop and recur: values of evaluated programs, the exact compile
// errors, the code of closures, clauses, guards and recur, and the merge of the captured
// variables of clauses.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "compiler_test_util.h"

namespace tarvolk::vm {
namespace {

using testing::compile_source;
using testing::ErrorCase;
using testing::expect_compile_error;
using testing::listing;
using testing::run_cases;
using testing::TestEngine;

// Runs each case through expect_compile_error. Each case below gives three strings: the source,
// the exact message, and the source text the error's span covers, which is empty when the span is
// empty.
void check_errors(const std::vector<ErrorCase>& cases) {
  for (const ErrorCase& c : cases) expect_compile_error(c);
}

// "(f a0 a1 ...)" style repetitions.
std::string repeat(const std::string& item, size_t n, const std::string& sep = " ") {
  std::string out;
  // Only the first copy gets no separator in front; each later one is preceded by sep.
  for (size_t i = 0; i < n; ++i) out += (i ? sep : "") + item;
  return out;
}

// Constant k of prototype p is a heap key. The object it names in the compiler's heap is expected
// to be a closure template, and its clause list is returned.
const ClauseList& template_clauses(const testing::Compiled& c, const Prototype& p, size_t k) {
  const HeapObject* o = c.compiler.heap().get(p.constants[k].heap_key());
  EXPECT_TRUE(o != nullptr && o->as_closure_template() != nullptr);
  return o->as_closure_template()->clauses;
}

// ---------------------------------------------------------------------------------------------
// Values
// ---------------------------------------------------------------------------------------------

TEST(FunctionsEval, FnClausesRestParametersAndGuards) {
  // Each pair is a source and its printed value, or the error text it raises. A rest parameter
  // with nothing left gives (), not nil. A clause whose guard fails, with no other clause, raises
  // "No matching clause". A literal 0 parameter picks its clause only for 0. The arity error lists
  // the counts the clauses accept, [1, 2].
  run_cases({
      {"((fn [] 1))", "1"},
      {"((fn []))", "nil"},
      {"((fn [x y] (+ x y)) 1 2)", "3"},
      {"((fn [_ y] y) 1 2)", "2"},
      {"((fn [a & r] r) 1 2 3)", "(2 3)"},
      {"((fn [a & r] r) 1)", "()"},
      {"((fn [& r] r))", "()"},
      {"((fn [a & [b c]] (+ a b c)) 1 2 3)", "6"},
      {"((fn [[a b]] (+ a b)) [1 2])", "3"},
      {"((fn [x :when (> x 0)] x) 5)", "5"},
      {"((fn [x :when (> x 0)] x) -5)", "error: No matching clause"},
      {"((fn [x :when (let [y 1] (> x y))] x) 5)", "5"},
      {"((fn ([x :when (< x 0)] :neg) ([x] :pos)) -1)", ":neg"},
      {"((fn ([x :when (< x 0)] :neg) ([x] :pos)) 1)", ":pos"},
      {"((fn [[a b] :when (= a b)] a) [3 3])", "3"},
      {"((fn ([x] 1) ([x y] 2)) 7 8)", "2"},
      {"((fn ([x] 1) ([x y] 2)) 7 8 9)",
       "error: Value error: Wrong number of arguments (3), function expects [1, 2]"},
      {"((fn ([x] 1) ([x & ys] 2)) 7 8 9)", "2"},
      {"((fn ([0] :zero) ([n] n)) 0)", ":zero"},
      {"((fn ([0] :zero) ([n] n)) 4)", "4"},
      {"((fn [x :when g extra] x) 1)", "error: Undefined variable: g"},
  });
}

// recur into a clause whose parameters are patterns binds them as entering the clause does:
// the same values (a rest part is a list), and the same error for a value a pattern rejects.
TEST(FunctionsEval, RecurBindsPatternsAsEnteringTheClause) {
  // One engine for every case, so that each defn (k1 to k9) is still defined for the calls that
  // follow it.
  TestEngine engine;
  testing::add_opt_and_pair(engine.vm());
  // (k1 [1 2 3] 1) recurs once with [1 2 3] and gets a = 1 and r = (2 3) as a list, just as the
  // direct call does. A string destructures into one-character strings. k2's [a b] rejects a
  // three-element vector whether it comes from the call or from recur. After k5 recurs with {:b
  // 1}, a takes the :or default 5 and m is {:b 1}.
  run_cases(engine, {
      {"(defn k1 [[a & r] n] (if (= n 0) [a r (list? r)] (recur [1 2 3] (- n 1))))", "<closure>"},
      {"[(k1 [1 2 3] 0) (k1 [1 2 3] 1)]", "[[1 (2 3) true] [1 (2 3) true]]"},
      {"(k1 \"xyz\" 0)", "[\"x\" (\"y\" \"z\") true]"},
      {"(defn k2 [[a b] n] (if (= n 0) a (recur [1 2 3] (- n 1))))", "<closure>"},
      {"(k2 [1 2 3] 0)", "error: No matching clause"},
      {"(k2 [1 2] 1)", "error: No matching clause"},
      {"(defn k3 [[a] n] (if (= n 0) a (recur 5 (- n 1))))", "<closure>"},
      {"(k3 5 0)", "error: Type error: expected sequential"},
      {"(k3 [1] 1)", "error: Type error: expected sequential"},
      {"(defn k4 [1 n] (if (= n 0) :end (recur 5 (- n 1))))", "<closure>"},
      {"(k4 5 0)", "error: No matching clause"},
      {"(k4 1 1)", "error: No matching clause"},
      {"(defn k5 [{:keys [a] :or {a 5} :as m} n] (if (= n 0) [a m] (recur {:b 1} (- n 1))))",
       "<closure>"},
      {"(k5 {:a 1} 1)", "[5 {:b 1}]"},
      {"(k5 {:a 1} 0)", "[1 {:a 1}]"},
      {"(defn k6 [(Some x) n] (if (= n 0) x (recur (Some (+ x 1)) (- n 1))))", "<closure>"},
      {"(k6 (Some 1) 3)", "4"},
      {"(defn k7 [(Some x) n] (if (= n 0) x (recur None (- n 1))))", "<closure>"},
      {"(k7 (Some 1) 1)", "error: No matching clause"},
      // A rest pattern gets the value recur gives it, as a plain rest parameter does.
      {"(defn k8 [n & [a b]] (if (= n 0) [a b] (recur (- n 1) [b a])))", "<closure>"},
      {"[(k8 0 1 2) (k8 1 1 2)]", "[[1 2] [2 1]]"},
      {"(defn k9 [n & [a]] (if (= n 0) a (recur (- n 1) 7)))", "<closure>"},
      {"(k9 1 1)", "error: Type error: expected sequential"},
  });
}

// Recursion through a native's callbacks and through clause guards nests C++ loops; it goes
// as deep as the thread's stack allows, then fails with a catchable error.
TEST(FunctionsEval, RecursionThroughNativesAndGuards) {
  // Unoptimised and instrumented builds have far larger C++ frames; there the depth checked
  // is smaller (the bound itself holds everywhere).
#if defined(__OPTIMIZE__) && !defined(__SANITIZE_ADDRESS__)
  const std::string deep = "[(r 1000) (g 1000)]", reached = "[1000 1000]";
#else
  // Depth 100 for builds where the preprocessor test above fails, so the check stays below the
  // stack bound while still nesting many C++ frames.
  const std::string deep = "[(r 100) (g 100)]", reached = "[100 100]";
#endif
  // The defns of r, g and forever must stay defined for the cases after them, so all cases share
  // this engine.
  TestEngine engine;
  // r nests one call through the native map per level, and g nests one guard evaluation per level.
  // forever never stops, so it must end in the overflow error, which with-handler catches with
  // type :value-error. Then (r 10) checks that the engine still evaluates after the overflow.
  run_cases(engine, {
      {"(defn r [n] (if (= n 0) 0 (+ 1 (first (map r [(- n 1)])))))", "<closure>"},
      {"(defn g ([n :when (or (= n 0) (= (g (- n 1)) (- n 1)))] n) ([n] :no))", "<closure>"},
      {deep.c_str(), reached.c_str()},
      {"(defn forever [n] (first (map forever [n])))", "<closure>"},
      {"(forever 0)",
       "error: Value error: stack overflow: too many nested calls through natives and guards "
       "for the C++ stack"},
      {"(with-handler [exn] (forever 0) :handle (raise [e k] (:type e)))", ":value-error"},
      {"(r 10)", "10"},
  });
}

TEST(FunctionsEval, DefnAndTheFunctionName) {
  // (fact 20) is 2432902008176640000, which fits in a signed 64-bit integer. ((fn f ...) 3) calls
  // the global identity f with 2, so it returns 2 instead of recursing. (defn a/qual ...) defines
  // a function that is called as qual.
  run_cases({
      {"(defn f \"doc\" [x] x)", "<closure>"},
      {"(f 4)", "4"},
      {"(defn fact [n] (if (= n 0) 1 (* n (fact (- n 1)))))", "<closure>"},
      {"(fact 20)", "2432902008176640000"},
      // The name of a fn names its prototypes only: `f` here is the global above.
      {"((fn f [n] (if (= n 0) :done (f (- n 1)))) 3)", "2"},
      {"(defn two ([] 0) ([a] 1) ([a b] 2))", "<closure>"},
      {"[(two) (two 1) (two 1 2)]", "[0 1 2]"},
      {"(defn a/qual [x] (+ x 1))", "<closure>"},
      {"(qual 1)", "2"},
  });
}

TEST(FunctionsEval, LoopAndRecur) {
  // Bindings see earlier ones, so in [x 1 x (+ x 1)] the second x is 2. recur may end an and or an
  // or. In (and (< i 3) (recur ...)), the loop stops at i = 3 with false. swap-n swaps three times
  // to reach 2 and four times to reach 1. The :as case goes r (2 3) with acc 1, then r (3) with
  // acc 3, giving [3 3 (3)]. Recurring with {:a nil} brings back the :or default 5.
  run_cases({
      {"(loop [x 0] (if (< x 3) (recur (+ x 1)) x))", "3"},
      {"(loop [] 1)", "1"},
      {"(loop [])", "nil"},
      {"(loop [x 1 y x] y)", "1"},
      {"(loop [x 1 x (+ x 1)] x)", "2"},
      {"(+ 1 (loop [x 0] (if (< x 5) (recur (+ x 1)) x)))", "6"},
      {"(loop [i 0] (and (< i 3) (recur (+ i 1))))", "false"},
      {"(loop [i 0] (or (> i 3) (recur (+ i 1))))", "true"},
      {"(loop [i 0] (let [j (+ i 1)] (if (< j 5) (recur j) j)))", "5"},
      // Inits that declare locals of their own move the bindings to later slots.
      {"(loop [x (let [t 0] t)] (if (< x 3) (recur (+ x 1)) x))", "3"},
      {"(loop [a (let [t 1] t) b (let [u 2] u)] (if (< a 10) (recur (+ a b) b) [a b]))",
       "[11 2]"},
      {"((fn [n acc] (if (= n 0) acc (recur (- n 1) (* acc n)))) 10 1)", "3628800"},
      {"((fn [n & xs] (if (= n 0) xs (recur (- n 1) (cons n xs)))) 3)", "(1 2 3)"},
      // recur into destructured parameters destructures the new values again.
      {"(defn swap-n [[a b] n] (if (= n 0) a (recur [b a] (- n 1))))", "<closure>"},
      {"[(swap-n [1 2] 3) (swap-n [1 2] 4)]", "[2 1]"},
      {"((fn [[a & r :as all] acc] (if (empty? r) [a acc all] (recur r (+ acc a)))) [1 2 3] 0)",
       "[3 3 (3)]"},
      {"((fn [{:keys [a] :or {a 5}} n] (if (= n 0) a (recur {:a nil} (- n 1)))) {:a 1} 2)", "5"},
      {"((fn [{:keys [a] :or {a 5}} n] (if (= n 0) a (recur {:a 7} (- n 1)))) {:a 1} 2)", "7"},
      {"((fn [_ n] (if (= n 0) :end (recur 99 (- n 1)))) 0 2)", ":end"},
      {"((fn [1 n] (if (= n 0) :end (recur 1 (- n 1)))) 1 2)", ":end"},
      // A match ending a loop body that the function does not return is an ordinary call.
      {"(+ 1 (loop [x 0] (match x 0 5)))", "6"},
      {"(do (loop [] (match 1 x x)) 2)", "2"},
      {"[(loop [x 0] (if (< x 2) (recur (+ x 1)) (match x 2 :two)))]", "[:two]"},
      {"((fn [] (loop [x 0] (if (< x 2) (recur (+ x 1)) (match x 2 :two)))))", ":two"},
      {"(loop [x 0] (match x 0 :zero))", ":zero"},
  });
}

TEST(FunctionsEval, ClosuresCaptureValues) {
  // Nested fns read the value of an outer parameter after the outer call has returned. In the loop
  // case, each closure keeps its own i (0, 1, 2), so the calls give 0, 10 and 20.
  run_cases({
      {"((((fn [a] (fn [b] (fn [c] (+ a b c)))) 1) 2) 3)", "6"},
      {"(((fn [a] (fn [] (fn [] (fn [] a)))) 7))", "<closure>"},
      {"((((fn [a] (fn [] (fn [] a))) 7)))", "7"},
      {"(let [x 1] ((fn [] x)))", "1"},
      {"(let [a 1 b 2] ((fn ([] a) ([x] b)) 0))", "2"},
      {"(let [a 1 b 2] ((fn [x :when (= x b)] a) 2))", "1"},
      // Closures made in a loop keep the value each iteration had.
      {"(let [fs (loop [i 0 fs []] (if (< i 3) (recur (+ i 1) (conj fs (fn [] (* i 10)))) fs))]"
       " [((nth fs 0)) ((nth fs 1)) ((nth fs 2))])",
       "[0 10 20]"},
      {"(defn adder [n] (fn [x] (+ x n)))", "<closure>"},
      {"[((adder 1) 1) ((adder 10) 1)]", "[2 11]"},
  });
}

TEST(FunctionsEval, Programs) {
  // fib 20 is 6765. The loop sums 0 through 999999, which is 999999 × 1000000 / 2 = 499999500000.
  // ev? and od? call each other through globals: (ev? 100) takes 100 steps down to 0 and gives
  // true. my-sum and my-map take a list apart with [x & r] patterns until it is empty.
  run_cases({
      {"(defn fib [n] (if (< n 2) n (+ (fib (- n 1)) (fib (- n 2)))))", "<closure>"},
      {"(fib 20)", "6765"},
      {"(loop [i 0 acc 0] (if (< i 1000000) (recur (+ i 1) (+ acc i)) acc))", "499999500000"},
      // Mutual recursion through globals: od? is read by name before it exists.
      {"(defn ev? [n] (if (= n 0) true (od? (- n 1))))", "<closure>"},
      {"(defn od? [n] (if (= n 0) false (ev? (- n 1))))", "<closure>"},
      {"[(ev? 100) (od? 7) (ev? 7)]", "[true true false]"},
      // Pattern-matched list processing.
      {"(defn my-sum ([acc []] acc) ([acc [x & r]] (my-sum (+ acc x) r)))", "<closure>"},
      {"(my-sum 0 [1 2 3 4])", "10"},
      {"(defn my-map [f xs] (match xs [] [] [x & r] (cons (f x) (my-map f r))))", "<closure>"},
      {"(my-map (fn [x] (* x x)) [1 2 3])", "(1 4 9)"},
      {"(defn count-down [n] (if (= n 0) :done (count-down (- n 1))))", "<closure>"},
      {"(count-down 10000)", ":done"},
  });
}

TEST(FunctionsEval, DocEntryOfDefn) {
  TestEngine engine;
  // defn stores a doc entry keyed by the interned name symbol, holding the docstring, the kind
  // Defn and a source span.
  ASSERT_EQ(engine.eval_text("(defn f \"adds one\" [x] (+ x 1))"), "<closure>");
  const DocTable& docs = engine.vm().docs();
  auto it = docs.find(engine.vm().interner().intern("f"));
  ASSERT_NE(it, docs.end());
  EXPECT_EQ(it->second.docstring, "adds one");
  EXPECT_EQ(it->second.kind, DefKind::Defn);
  ASSERT_TRUE(it->second.span.has_value());
  EXPECT_EQ(it->second.span->start, 1u);
}

// ---------------------------------------------------------------------------------------------
// Compile errors
// ---------------------------------------------------------------------------------------------

TEST(FunctionsErrors, ExactTextsAndSpans) {
  // When a defn has a docstring but no parameters, the error is fn's message with an empty span.
  // recur in the fn inside the loop targets the fn, which takes 0 arguments, so it reports
  // "expected 0, got 1". recur in a match clause or a guard has no loop of its own to target and
  // is outside any loop.
  check_errors({
      {"(fn)", "invalid syntax: fn requires parameters", "fn"},
      {"(fn f)", "invalid syntax: fn requires parameters", "fn"},
      {"(fn f x)", "invalid syntax: fn clause requires a parameter vector", "x"},
      {"(fn ([x] 1) [y] 2)", "invalid syntax: fn clause must be a list", "[y]"},
      {"(fn ())", "invalid syntax: fn clause is empty", "()"},
      {"(fn [&] 1)", "invalid syntax: missing rest parameter after &", ""},
      {"(fn [& a b] 1)", "invalid syntax: multiple rest parameters", "b"},
      {"(fn [x :when] x)", "invalid syntax: :when requires an expression", ":when"},
      {"(defn f)", "invalid syntax: defn requires a name and parameter vector", "defn"},
      {"(defn 3 [x] x)", "invalid syntax: defn name must be a symbol", "3"},
      {"(defn f \"doc\")", "invalid syntax: fn requires parameters", ""},
      {"(loop)", "invalid syntax: loop requires bindings vector", "loop"},
      {"(loop x 1)", "invalid syntax: loop bindings must be a vector", "x"},
      {"(loop [x])", "invalid syntax: loop bindings must have even count", "[x]"},
      {"(loop [[a b] v] a)", "invalid syntax: only simple symbol patterns supported in loop bindings",
       "[a b]"},
      {"(loop [a/b 1] 1)", "invalid syntax: only simple symbol patterns supported in loop bindings",
       "a/b"},
      {"(recur 1)", "invalid syntax: recur outside of loop", "recur"},
      {"(loop [x 0] (do (recur 1) 2))", "invalid syntax: recur must be in tail position", "recur"},
      {"(loop [x 0] (recur))", "invalid syntax: recur arity mismatch: expected 1, got 0", "recur"},
      {"(loop [x 0] (recur (if true (recur 1) 2)))",
       "invalid syntax: recur must be in tail position", "recur"},
      {"(loop [] (def x (recur)))", "invalid syntax: recur must be in tail position", "recur"},
      {"(loop [x 0] (and (recur 1) 2))", "invalid syntax: recur must be in tail position", "recur"},
      {"(loop [x 0] (assert (recur 1)))", "invalid syntax: recur must be in tail position",
       "recur"},
      {"(loop [x 0] [(recur 1)])", "invalid syntax: recur must be in tail position", "recur"},
      // Each function has its own targets; a match clause is a function of its own.
      {"(loop [x 0] (fn [] (recur 1)))", "invalid syntax: recur arity mismatch: expected 0, got 1",
       "recur"},
      {"(fn [x] (match x 0 (recur 1) _ x))", "invalid syntax: recur outside of loop", "recur"},
      {"(fn [x :when (recur 1)] x)", "invalid syntax: recur outside of loop", "recur"},
  });
}

TEST(FunctionsErrors, DuplicateParameterAndHint) {
  VM vm;
  // The offsets are 0-based. In "(fn [x x] x)", the first x is at offset 5 and the second at
  // offset 7.
  const std::string src = "(fn [x x] x)";
  // The error carries a kind, a primary span on the repeated name, and one related span with role
  // PreviousUse on the first one.
  auto r = compile_source(vm, src);
  ASSERT_TRUE(r.is_err());
  EXPECT_EQ(r.error().kind(), CompileErrorKind::DuplicateParameter);
  EXPECT_EQ(r.error().display(), "duplicate parameter: x");
  ASSERT_TRUE(r.error().span().has_value());
  EXPECT_EQ(r.error().span()->start, 7u);
  ASSERT_EQ(r.error().related().size(), 1u);
  EXPECT_EQ(r.error().related()[0].span.start, 5u);
  EXPECT_EQ(r.error().related()[0].role, SpanRole::PreviousUse);
  EXPECT_EQ(r.error().related()[0].message, "first defined here");

  // A defn whose name is not a symbol attaches a hint giving the expected shape of defn.
  auto d = compile_source(vm, "(defn 3 [x] x)");
  ASSERT_TRUE(d.is_err());
  EXPECT_EQ(d.error().hint(), Hint::use_instead("defn expects (defn name [params] body)"));
}

// Counts past the 8-bit operands fail; they never wrap.
TEST(FunctionsErrors, WidthLimits) {
  VM vm;
  // Each "_" is one parameter. 255 compile, 256 fail, and so do 255 plus a rest parameter.
  auto params = [](size_t n) { return "(fn [" + repeat("_", n) + "] 1)"; };
  EXPECT_TRUE(compile_source(vm, params(255)).is_ok());
  auto p = compile_source(vm, params(256));
  ASSERT_TRUE(p.is_err());
  EXPECT_EQ(p.error().display(), "invalid syntax: too many parameters (max 255)");
  auto variadic = compile_source(vm, "(fn [" + repeat("_", 255) + " & r] 1)");
  ASSERT_TRUE(variadic.is_err());
  EXPECT_EQ(variadic.error().display(), "invalid syntax: too many parameters (max 255)");

  // 256 recur arguments to a one-binding loop report the arity mismatch, with the full count 256.
  auto r = compile_source(vm, "(loop [x 0] (recur " + repeat("1", 256) + "))");
  ASSERT_TRUE(r.is_err());
  EXPECT_EQ(r.error().display(), "invalid syntax: recur arity mismatch: expected 1, got 256");

  // 256 bindings, as pairs "x 0", exceed the 255 a loop may hold.
  auto l = compile_source(vm, "(loop [" + repeat("x 0", 256) + "] 1)");
  ASSERT_TRUE(l.is_err());
  EXPECT_EQ(l.error().display(), "invalid syntax: too many loop bindings (max 255)");

  TestEngine engine;
  // 254 ignored parameters and x make 255 parameters. x is the last of the 255 arguments, all 7,
  // so the call gives 7.
  EXPECT_EQ(engine.eval_text("((fn [" + repeat("_", 254) + " x] x) " + repeat("7", 255) + ")"),
            "7");
}

// A two-level capture so that one function's merged list can exceed what a single function
// may capture: the middle function holds 200 variables as upvalues and `m` of its own.
std::string merged_captures(size_t m) {
  // outer and inner hold the binding pairs; outer_use and inner_use hold the names alone, for the
  // sums.
  std::string outer, outer_use, inner, inner_use;
  // Always 200 outer names, a0 to a199. The inner fn's first clause reads them all through the
  // middle fn's upvalues.
  for (size_t i = 0; i < 200; ++i) {
    outer += " a" + std::to_string(i) + " 1";
    outer_use += " a" + std::to_string(i);
  }
  // The m inner names, b0 upward, are locals of the middle fn that only the second clause reads.
  // So the merged list has 200 + m entries.
  for (size_t i = 0; i < m; ++i) {
    inner += " b" + std::to_string(i) + " 1";
    inner_use += " b" + std::to_string(i);
  }
  // The innermost fn is called with no arguments, so the first clause runs and sums 200 ones,
  // giving 200. The second clause starts from 0 so that it is valid even when m = 0.
  return "(let [" + outer + "] ((fn [] (let [" + inner + "] ((fn ([] (+" + outer_use +
         ")) ([x] (+ 0" + inner_use + "))))))))";
}

TEST(FunctionsErrors, MergedCapturesPast255Fail) {
  TestEngine engine;
  // m = 55 makes 255 merged entries, which still compile and run.
  EXPECT_EQ(engine.eval_text(merged_captures(55)), "200");
  VM vm;
  auto r = compile_source(vm, merged_captures(56));  // exactly 256 merged descriptors
  ASSERT_TRUE(r.is_err());
  EXPECT_EQ(r.error().display(), "invalid syntax: too many upvalues");
}

// ---------------------------------------------------------------------------------------------
// Code
// ---------------------------------------------------------------------------------------------

class FunctionsCode : public ::testing::Test {
 protected:
  // Shows the source and the compile message when compiling fails. Every compile in a test uses
  // the one vm field, so interner and global-slot lookups see the same symbols.
  testing::Compiled compile(const std::string& src) {
    auto r = compile_source(vm, src);
    EXPECT_TRUE(r.is_ok()) << src << ": " << (r.is_err() ? r.error().display() : "");
    return std::move(r).value();
  }
  VM vm;
};

TEST_F(FunctionsCode, PlainClosuresAndTemplates) {
  // A fn with one clause and no patterns, guards or rest parameter becomes MakeClosure. Its body
  // is prototype 0 and returns constant 0.
  auto c = compile("(fn [] 1)");
  EXPECT_EQ(listing(c.top_proto()), (std::vector<std::string>{"MakeClosure 0 0", "Return"}));
  EXPECT_EQ(listing(c.compiler.prototypes()[0]), (std::vector<std::string>{"Const 0", "Return"}));

  // Plain symbol parameters still take MakeClosure.
  EXPECT_EQ(listing(compile("(fn [x y] (+ x y))").top_proto())[0], "MakeClosure 0 0");
  // Each of these needs the clause machinery: an ignored or destructured parameter, a rest
  // parameter, a guard, a literal pattern, or several clauses. Each one yields MakeMultiClosure.
  for (const char* src : {"(fn [_ y] y)", "(fn [[a b]] a)", "(fn [a & r] r)",
                          "(fn [x :when (> x 0)] x)", "(fn [1] 1)", "(fn ([x] 1) ([x y] 2))"}) {
    EXPECT_EQ(listing(compile(src).top_proto())[0], "MakeMultiClosure 0 0") << src;
  }
}

TEST_F(FunctionsCode, ClausesAndGuardsAreNumberedInOrder) {
  // Each clause's body is numbered before its guard, and clauses are numbered in source order. The
  // top level comes last.
  auto c = compile("(fn f ([x :when (> x 0)] x) ([x y] y))");
  const auto& protos = c.compiler.prototypes();
  ASSERT_EQ(protos.size(), 4u);  // body 0, guard 1, body 2, top 3
  // The top level's constant 0 is the closure template, whose clause list is checked here.
  const ClauseList& clauses = template_clauses(c, c.top_proto(), 0);
  ASSERT_EQ(clauses->size(), 2u);
  EXPECT_EQ((*clauses)[0].proto_idx, 0u);
  EXPECT_EQ((*clauses)[0].guard_proto_idx, std::optional<uint32_t>(1));
  EXPECT_EQ((*clauses)[1].proto_idx, 2u);
  EXPECT_FALSE((*clauses)[1].guard_proto_idx.has_value());
  EXPECT_EQ((*clauses)[1].arity, 2);
  // The guard's slot 0 is the clause's x.
  EXPECT_EQ(listing(protos[1]),
            (std::vector<std::string>{"GetLocal 0", "Const 0", "Gt", "Return"}));
  // The fn's name f is given to both clause bodies and to the guard.
  for (size_t i = 0; i < 3; ++i) {
    ASSERT_TRUE(protos[i].name.has_value());
    EXPECT_EQ(vm.interner().resolve(*protos[i].name), "f");
  }
  EXPECT_EQ(protos[2].arity, 2);
}

TEST_F(FunctionsCode, RecurStoresIntoTheSlotsItRebinds) {
  // In this listing, jump offsets count from the instruction after the jump. JumpIfFalse +2 at 3
  // goes to 6. Jump +10 at 5 goes to Return at 16. Jump -15 at 14 goes back to 0. Both new values
  // are computed before either SetLocal, so the new acc is computed from the old n.
  auto c = compile("(fn [n acc] (if (= n 0) acc (recur (- n 1) (* acc n))))");
  EXPECT_EQ(listing(c.compiler.prototypes()[0]),
            (std::vector<std::string>{"GetLocal 0", "Const 0", "Eq", "JumpIfFalse +2", "GetLocal 1",
                                      "Jump +10", "GetLocal 0", "Const 1", "Sub", "GetLocal 1",
                                      "GetLocal 0", "Mul", "SetLocal 1", "SetLocal 0", "Jump -15",
                                      "Const 2", "Return"}));
  // The init's own local takes slot 0; x lives in slot 1.
  auto l = compile("(loop [x (let [t 0] t)] (recur (+ x 1)))");
  // The loop body begins at instruction 4 (GetLocal 1), after the init code. Jump -5 at 8 returns
  // there, so the init is not run again.
  EXPECT_EQ(listing(l.top_proto()),
            (std::vector<std::string>{"Const 0", "SetLocal 0", "GetLocal 0", "SetLocal 1",
                                      "GetLocal 1", "Const 1", "Add", "SetLocal 1", "Jump -5",
                                      "Const 2", "Return"}));
}

TEST_F(FunctionsCode, MatchTailCallOnlyInTheFunctionsTail) {
  // In a fn whose body is a match, the fn body (prototype 1) still ends with Return.
  EXPECT_EQ(listing(compile("(fn [v] (match v 0 :z))").compiler.prototypes()[1]).back(),
            "Return");
  // Returns the instruction just before the final Return of the last prototype, which is the top
  // level.
  auto tail_of = [&](const std::string& src) {
    auto c = compile(src);
    std::vector<std::string> code = listing(c.compiler.prototypes().back());
    return code[code.size() - 2];
  };
  // A match is compiled as a closure that is then called. In the tail of a function, including
  // through loop and do, the call is TailCall 1.
  EXPECT_EQ(tail_of("(match 1 x x)"), "TailCall 1");
  EXPECT_EQ(tail_of("(loop [x 0] (match x 0 5))"), "TailCall 1");
  EXPECT_EQ(tail_of("(do 1 (match 1 x x))"), "TailCall 1");
  // Where the loop's value is used by +, followed by do, or stored by def, the match is an
  // ordinary Call 1, a few instructions before the end.
  auto code = listing(compile("(+ 1 (loop [x 0] (match x 0 5)))").top_proto());
  EXPECT_EQ(code[code.size() - 3], "Call 1");
  code = listing(compile("(do (loop [] (match 1 x x)) 2)").top_proto());
  EXPECT_EQ(code[code.size() - 4], "Call 1");
  code = listing(compile("(def x (match 1 a a))").top_proto());
  EXPECT_EQ(code[code.size() - 4], "Call 1");
}

TEST_F(FunctionsCode, ClauseCapturesAreMerged) {
  // Clause 1 captures a, clause 2 captures b: merged [a, b]; clause 2's upvalue 0 becomes 1.
  auto c = compile("(fn [a b] (fn ([x] a) ([x y] b)))");
  // Prototypes 0 and 1 are the two clause bodies, and 2 is the outer fn's body.
  const auto& protos = c.compiler.prototypes();
  EXPECT_EQ(listing(protos[0]), (std::vector<std::string>{"GetUpvalue 0", "Return"}));
  EXPECT_EQ(listing(protos[1]), (std::vector<std::string>{"GetUpvalue 1", "Return"}));
  // Both clauses get the merged upvalue count, not only the upvalues they use.
  EXPECT_EQ(protos[0].upvalues, 2);
  EXPECT_EQ(protos[1].upvalues, 2);
  // The descriptors name the outer fn's locals 0 and 1, a and b. The outer body pushes them before
  // MakeMultiClosure, whose second operand is 2, the number pushed.
  EXPECT_EQ(protos[1].upvalue_desc,
            (std::vector<UpvalueDesc>{UpvalueDesc::local(0), UpvalueDesc::local(1)}));
  EXPECT_EQ(listing(protos[2]), (std::vector<std::string>{"GetLocal 0", "GetLocal 1",
                                                          "MakeMultiClosure 0 2", "Return"}));

  // The same variable in both clauses is one entry.
  auto same = compile("(fn [a] (fn ([x] a) ([x y] a)))");
  // Capturing a in both clauses adds a single descriptor, so the count is 1.
  EXPECT_EQ(same.compiler.prototypes()[1].upvalues, 1);
  EXPECT_EQ(listing(same.compiler.prototypes()[2])[1], "MakeMultiClosure 0 1");

  // A guard's captures follow its body's; a clause capturing nothing keeps its code.
  auto g = compile("(fn [a b] (fn ([x :when b] a) ([x y] 1)))");
  // gp[0] is clause 1's body, which reads a as upvalue 0. gp[1] is its guard, which reads b as
  // upvalue 1. gp[2] is clause 2's body: it reads nothing yet still counts 2 upvalues.
  const auto& gp = g.compiler.prototypes();
  EXPECT_EQ(listing(gp[0]), (std::vector<std::string>{"GetUpvalue 0", "Return"}));
  EXPECT_EQ(listing(gp[1]), (std::vector<std::string>{"GetUpvalue 1", "Return"}));
  EXPECT_EQ(listing(gp[2]), (std::vector<std::string>{"Const 0", "Return"}));
  EXPECT_EQ(gp[2].upvalues, 2);
}

TEST_F(FunctionsCode, MatchCapturesInFirstUseOrder) {
  // Clause order is b, a, b, so b is captured first. b is local 1 and is pushed before a, local 0.
  auto c = compile("(fn [a b] (match 0 0 b 1 a _ b))");
  // Prototypes: the three clauses, the fn's clause, the top level.
  const std::vector<std::string> code = listing(c.compiler.prototypes()[3]);
  // Const 0 loads the matched value first. MakeMultiClosure takes template constant 1 and the 2
  // pushed captures. TailCall 1 then calls it with that one argument, since the match ends the fn.
  EXPECT_EQ(code, (std::vector<std::string>{"Const 0", "GetLocal 1", "GetLocal 0",
                                            "MakeMultiClosure 1 2", "TailCall 1", "Return"}));
  const auto& protos = c.compiler.prototypes();
  // Each match clause takes the matched value as its one parameter, shares the merged two
  // upvalues, and is named match__fn.
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(protos[i].upvalues, 2);
    EXPECT_EQ(protos[i].arity, 1);
    EXPECT_EQ(vm.interner().resolve(*protos[i].name), "match__fn");
  }
  // Clause 1 returns a, which is upvalue 1 in the merged order.
  EXPECT_EQ(listing(protos[1]), (std::vector<std::string>{"GetUpvalue 1", "Return"}));
}

TEST_F(FunctionsCode, DefnReadsItsOwnGlobalSlot) {
  // The body's call to f reads f's global slot directly, by the number the vm assigned to the
  // name.
  auto c = compile("(defn f [n] (f n))");
  const std::optional<uint32_t> slot = vm.global_slot(vm.interner().intern("f"));
  ASSERT_TRUE(slot.has_value());
  EXPECT_EQ(listing(c.compiler.prototypes()[0])[1], "GetGlobalSlot " + std::to_string(*slot));
  // Dup keeps a copy of the new closure after DefGlobal takes one, so the defn form returns the
  // closure.
  EXPECT_EQ(listing(c.top_proto()),
            (std::vector<std::string>{"MakeClosure 0 0", "Dup", "DefGlobal 0", "Return"}));
}

}  // namespace
}  // namespace tarvolk::vm
