// Tests of the standard library's `distinct`: what it keeps (the first of each group of
// elements equal by `=`, whatever kinds and nesting make them equal) and that its work grows
// in proportion to the input, counted in the machine's units of work (the poll hook).
#include <gtest/gtest.h>

#include <string>

#include "core/vm/interface.h"
#include "runtime_test_util.h"

namespace tarvolk::vm {
namespace {

using testing::eval;

class Distinct : public ::testing::Test {
 protected:
  void SetUp() override {
    auto made = Runtime::with_stdlib();
    ASSERT_TRUE(made.is_ok());
    rt_ = std::move(made).value();
  }

  std::unique_ptr<Runtime> rt_;
};

TEST_F(Distinct, KeepsTheFirstOfEachGroupOfEqualElements) {
  struct Case {
    const char* src;
    const char* want;
  };
  const Case cases[] = {
      // Numbers by value across Int, Float and Ratio; -0.0 equals 0.
      {"(distinct [1 1.0 2 2.0 3/2 1.5 1/2 0.5])", "[1 2 3/2 1/2]"},
      {"(map float? (distinct [1.0 1 0 0.0 -0.0]))", "[true false]"},
      {"(distinct [3 1 3 2 1 nil false nil false true])", "[3 1 2 nil false true]"},
      // Two Ints that one Float equals, though they differ from each other.
      {"(distinct [9007199254740992 9007199254740993 9007199254740992.0 9007199254740993])",
       "[9007199254740992 9007199254740993]"},
      // Strings by text however made; keywords, symbols and strings apart.
      {"(distinct [(str \"a\" \"b\") \"ab\" (subs \"xab\" 1) (str \"\xc3\xa9\" \"t\") "
       "\"\xc3\xa9t\" :ab 'ab])",
       "[\"ab\" \"\xc3\xa9t\" :ab ab]"},
      // A list equals a vector of equal elements, at any depth.
      {"(distinct [[1 2] '(1 2) [1.0 2] [2 1] '(2.0 1) [] '()])", "[[1 2] [2 1] []]"},
      {"(map :b (distinct [{:a [1 2]} {:a '(1.0 2)} {:a [1 2] :b 1} {:b 1 :a [1 2]}]))",
       "[nil 1]"},
      {"(distinct [[[[[[1]]]]] [[[[[1.0]]]]] [[[[[2]]]]] [[[[[1 2]]]]] [[[[#{1}]]]] "
       "[[[[#{1.0}]]]]])",
       "[[[[[[1]]]]] [[[[[2]]]]] [[[[[1 2]]]]] [[[[#{1}]]]]]"},
      // Sets and maps by members and entries, including sets that hold two equal strings.
      {"(map count (distinct [#{1 2} #{2.0 1} #{1} #{1.0}]))", "[2 1]"},
      {"(count (distinct [(set [(str \"a\") (str \"a\") \"b\"]) "
       "(set [\"a\" (str \"b\") (str \"b\")])]))",
       "1"},
      {"(count (distinct [{1 :x} {1.0 :x} {1 :y} {(str \"k\") [1]} {\"k\" '(1.0)}]))", "3"},
      // A NaN equals nothing, but a collection equals itself.
      {"(let [n (/ 0.0 0.0) v [n]] [(count (distinct [n n 1])) (count (distinct [v v])) "
       "(count (distinct [[n] [n]]))])",
       "[3 1 2]"},
      // Functions and atoms by identity; data-type instances by their fields.
      {"(let [f inc g (fn [x] x) a (atom 1)] (count (distinct [f g f a a (atom 1) g])))", "4"},
      {"(do (defdata Shape (Pt [x y])) "
       "(map :x (distinct [(Pt 1 2) (Pt 1.0 2) (Pt 2 1) (Pt [1] 2) (Pt '(1) 2.0)])))",
       "[1 2 [1]]"},
      // Regexes by pattern; sets and maps that hold equal members or entries a different
      // number of times; data-type values inside collections; sets holding one vector with a
      // NaN, or another such vector.
      {"(count (distinct [#\"a+\" (re-pattern \"a+\") #\"b\" (re-pattern (str \"b\"))]))", "2"},
      {"(count (distinct [(set [1 1.0 2]) (set [1 2 2.0]) (set [1 2 3])]))", "2"},
      {"(count (distinct [(hash-map (str \"a\") 1 (str \"a\") 1 \"b\" 2) "
       "(hash-map \"a\" 1 \"b\" 2 (str \"b\") 2) {\"a\" 1 \"b\" 2}]))",
       "2"},
      {"(do (defdata Tree (Leaf [v]) (Node [l r])) "
       "(count (distinct [[(Node (Leaf 1) (Leaf 2))] (list (Node (Leaf 1.0) (Leaf 2))) "
       "#{(Leaf 1)} #{(Leaf 1.0)} {(Leaf 1) :a} {(Leaf 1.0) :a} [(Node (Leaf 2) (Leaf 1))]])))",
       "4"},
      {"(let [v [(/ 0.0 0.0)]] "
       "(count (distinct [#{v} (hash-set v) (hash-set v 1) (hash-set (conj [] (/ 0.0 0.0)))])))",
       "3"},
      {"[(distinct nil) (distinct '(1 1 2)) (distinct []) (distinct [[]])]",
       "[[] [1 2] [] [[]]]"},
      {"(distinct 5)", "error: Type error: vec requires a sequence"},
      {"(distinct \"abca\")", "error: Type error: vec requires a sequence"},
  };
  for (const Case& c : cases) EXPECT_EQ(eval(*rt_, c.src), c.want) << c.src;
}

// Units of work (backward jumps and calls) are counted by the poll hook, one call per
// VM::kPollInterval units. Comparing each element with every kept one costs units in
// proportion to the square of the input; filing elements by key costs a few per element.
struct Counter {
  uint64_t calls = 0;
  static bool poll(void* context) {
    ++static_cast<Counter*>(context)->calls;
    return false;
  }
};

TEST_F(Distinct, WorkGrowsInProportionToTheInput) {
  const char* const inputs[] = {
      "(vec (range n))",
      "(mapv (fn [i] (str \"s\" (mod i 1000))) (range n))",
      "(mapv (fn [i] [i (* 1.0 (mod i 7))]) (range n))",
      "(mapv (fn [i] {:a (mod i 5000) :b \"x\"}) (range n))",
  };
  for (const char* input : inputs) {
    SCOPED_TRACE(input);
    for (const long n : {10000L, 40000L}) {
      ASSERT_EQ(eval(*rt_, "(def xs (let [n " + std::to_string(n) + "] " + input + ")) nil"),
                "nil");
      Counter counter;
      rt_->vm().set_poll_hook(&Counter::poll, &counter);
      const std::string kept = eval(*rt_, "(count (distinct xs))");
      rt_->vm().set_poll_hook(nullptr, nullptr);
      EXPECT_NE(kept.rfind("error", 0), 0u) << kept;
      // At most 32 units per element (the quadratic walk takes thousands at these sizes).
      EXPECT_LE(counter.calls * VM::kPollInterval, 32u * static_cast<uint64_t>(n)) << n;
    }
  }
}

}  // namespace
}  // namespace tarvolk::vm
