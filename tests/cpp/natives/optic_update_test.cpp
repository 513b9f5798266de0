// Tests of the optic updates: over (single optics, paths, Deep), sett (single optics, paths,
// Deep in a path), the first-focus updates behind First in both, which results are the target
// itself, the order of calls, paths of any length and nesting through functions.
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "optic_test_util.h"

namespace tarvolk::vm {
namespace {

using optic_testing::OpticRuntime;
using optic_testing::run_rows;

// Whether the globals `a` and `b`, defined by the two texts, hold the same heap object.
bool same_object(OpticRuntime& r, const std::string& a_src, const std::string& b_src) {
  EXPECT_EQ(r.eval("(def a " + a_src + ") nil"), "nil");
  EXPECT_EQ(r.eval("(def b " + b_src + ") nil"), "nil");
  VM& vm = r.rt().vm();
  const auto a = vm.get_global(vm.interner().intern("a"));
  const auto b = vm.get_global(vm.interner().intern("b"));
  return a && b && a->is_heap_ref() && *a == *b;
}

// =============================================================================================
// over: single optics
// =============================================================================================

TEST(OpticOverTest, KeyAndIndex) {
  OpticRuntime r;
  run_rows(r, {
      {"(over :a inc {:a 1})", "{:a 2}"},
      {"(over :a (fn [x] [x]) {})", "{:a [nil]}"},
      {"(over :a (fn [x] [x]) nil)", "{:a [nil]}"},
      {"(over :a inc 5)", "error: Type error: key optic requires a map or variant"},
      {"(over \"k\" inc {\"k\" 1})", "{\"k\" 2}"},
      {"(over :r inc (Circle 1))", "(Circle 2)"},
      {"(over :h (logged inc) (Circle 1))", "(Circle 1)"},
      {"(take-calls)", "[]"},
      {"(over \"r\" (logged inc) (Circle 1))", "(Circle 1)"},
      {"(take-calls)", "[]"},
      {"(over 5 inc [1 2 3])", "[1 2 3]"},
      {"(over -1 inc [1 2 3])", "[1 2 4]"},
      {"(over 0 inc nil)", "error: Type error: index optic requires a sequence"},
      {"(over 0 inc (list 1 2))", "(2 2)"},
      {"(over)", "error: Wrong number of arguments: expected 3, got 0"},
      {"(over :a inc {} 1)", "error: Wrong number of arguments: expected 3, got 4"},
      {"(over 1.5 inc [1])", "error: Type error: expected an optic"},
  });
}

TEST(OpticOverTest, Traversals) {
  OpticRuntime r;
  run_rows(r, {
      {"(over (_slice 1 nil) inc [1 2 3])", "[1 3 4]"},
      {"(over (_slice -2 nil) inc [1 2 3])", "[1 3 4]"},
      {"(over (_slice 2 1) (logged inc) [1 2 3])", "[1 2 3]"},
      {"(over (_slice 5 9) (logged inc) '(1 2))", "(1 2)"},
      {"(take-calls)", "[]"},
      {"(over (_slice 0 1) inc {})", "error: Type error: slice optic requires a sequence"},
      {"(over each inc [1 2])", "[2 3]"},
      {"(over each inc '(1 2))", "(2 3)"},
      {"(over each inc #{1 2})", "#{2 3}"},
      {"(over each (fn [x] 0) #{1 2})", "#{0}"},
      {"(over each inc {:a 1})", "error: Type error: each optic requires a sequence or set"},
      {"(over each inc \"ab\")", "error: Type error: each optic requires a sequence or set"},
      {"(over each inc nil)", "error: Type error: each optic requires a sequence or set"},
      {"(over _vals inc {:a 1 :b 2})", "{:a 2, :b 3}"},
      {"(over _vals inc [1])", "error: Type error: vals optic requires a map"},
      {"(over _keys (fn [k] [k]) {:a 1})", "{[:a] 1}"},
      {"(over _keys inc nil)", "error: Type error: keys optic requires a map"},
      {"(count (over _keys (fn [k] :z) {:a 1 :b 2 :c 3}))", "1"},
      {"(def m {:a 1 :b 2 :c 3}) (= (view :z (over _keys (fn [k] :z) m)) (last (view-all _vals m)))",
       "true"},  // the entry visited last wins
      {"(over _some inc nil)", "nil"},
      {"(over _some (fn [x] 1) false)", "1"},
      {"(over [] inc 1)", "2"},
  });
}

TEST(OpticOverTest, FiltersCustomAndCallables) {
  OpticRuntime r;
  run_rows(r, {
      {"(over (filtered :active) (fn [m] :x) {:active true})", ":x"},
      {"(over (filtered :active) (fn [m] :x) {:active false})", "{:active false}"},
      {"(over (filtered :active) (fn [m] :x) 5)", "5"},
      {"(over (filtered :r) (fn [m] :x) (Circle 1))", ":x"},
      {"(over (_when even?) inc 4)", "5"},
      {"(over (_when even?) inc 3)", "3"},
      {"(over 5 nil [1 2])", "[1 2]"},  // f is checked only when called
      {"(over (filtered :ok) nil {})", "{}"},
      {"(over each 42 [])", "[]"},
      {"(over 0 nil [1 2])", "error: Value is not callable"},
      {"(over each :a [{:a 1} {:b 2}])", "[1 nil]"},
      {"(over each #{1} [1 2])", "[1 nil]"},
      {"(over (lens (logged (fn [s] (get s :a))) (fn [s v] (assoc s :a v))) (logged inc) {:a 1})",
       "{:a 2}"},
      {"(take-calls)", "[{:a 1} 1]"},  // getter, then f, then the setter
      {"(over each (logged (fn [x] (assert (not= x 3)) x)) [1 2 3 4])",
       "error: Assertion failed: assertion failed"},
      {"(take-calls)", "[1 2 3]"},  // the fourth element is never visited
  });
}

// =============================================================================================
// over: paths and Deep
// =============================================================================================

TEST(OpticOverTest, Paths) {
  OpticRuntime r;
  run_rows(r, {
      {"(over [:a :b] (fn [x] [x]) {})", "{:a {:b [nil]}}"},
      {"(over [:a :b :c] inc {})", "error: Type error: key requires map or variant"},
      {"(over [:a :b] inc nil)", "error: Type error: key requires map or variant"},
      {"(over [:r :a] inc (Circle {:a 1}))", "(Circle {:a 2})"},
      {"(over [:h :a] inc (Circle {:a 1}))", "(Circle {:a 1})"},
      {"(over [0 :a] inc [{:a 1} 5])", "[{:a 2} 5]"},
      {"(over [5 :a] inc [{:a 1}])", "[{:a 1}]"},
      {"(over [0 :a] inc {})", "error: Type error: index requires sequence"},
      {"(over [(_slice 1 nil) :a] inc [{:a 1} {:a 2} {:a 3}])", "[{:a 1} {:a 3} {:a 4}]"},
      {"(over [(_slice 0 1) :a] inc nil)", "error: Type error: slice optic requires a sequence"},
      {"(over [each :a] inc [{:a 1} {:a 2}])", "[{:a 2} {:a 3}]"},
      {"(over [each :a] inc #{{:a 1}})", "error: Type error: each requires sequence"},
      {"(over [:s each] inc {:s #{1}})", "{:s #{2}}"},
      {"(over [_vals :a] inc {:x {:a 1}})", "{:x {:a 2}}"},
      {"(over [_vals :a] inc [1])", "error: Type error: vals requires map"},
      {"(over [_keys :a] inc {{:a 1} 2})", "{{:a 2} 2}"},
      {"(over [_keys :a] inc [])", "error: Type error: keys optic requires a map"},
      {"(over [_some :a] inc nil)", "nil"},
      {"(over [_some :a] inc {:a 1})", "{:a 2}"},
      {"(over [(filtered :ok) :a] inc {:ok true :a 1})", "{:a 2, :ok true}"},
      {"(over [(filtered :ok) :a] inc {:a 1})", "{:a 1}"},
      {"(over [(*> :a :b) :c] inc {:a {:b {:c 1}}})", "{:a {:b {:c 2}}}"},
      {"(over [[] :a] inc {:a 1})", "{:a 2}"},
      {"(over [(lens (fn [s] (get s :a)) (fn [s v] (assoc s :a v))) :b] inc {:a {:b 1}})",
       "{:a {:b 2}}"},
      {"(over [each (filtered :x) :x] inc [{:x 1} {:x nil}])", "[{:x 2} {:x nil}]"},
  });
}

TEST(OpticOverTest, Deep) {
  OpticRuntime r;
  run_rows(r, {
      {"(over deep (logged identity) [1 [2]])", "[1 [2]]"},
      {"(take-calls)", "[[1 [2]] 1 [2] 2]"},
      {"(over deep (logged identity) [#{1} {:a 2}])", "[#{1} {:a 2}]"},
      {"(take-calls)", "[[#{1} {:a 2}] #{1} {:a 2} 2]"},  // sets whole, map keys never
      {"(over deep (logged identity) (Rect 1 [2]))", "(Rect 1 [2])"},
      {"(take-calls)", "[(Rect 1 [2]) 1 [2] 2]"},
      // The children walked are those of f's result.
      {"(over deep (fn [x] (if (vector? x) (conj x 9) x)) [1 [2]])", "[1 [2 9] 9]"},
      {"(over deep (fn [x] (if (number? x) (* x 10) x)) {:a [1 {:b 2}]})", "{:a [10 {:b 20}]}"},
      {"(over deep inc [1])", "error: Type error: expected numbers"},  // f's errors end it
      {"(over (*> deep :n) inc [{:n 1} {:m 2} {:n 3 :k {:n 4}} 5])",
       "[{:n 2} {:m 2} {:k {:n 5}, :n 4} 5]"},
      {"(over [deep :n] (fn [x] 0) [nil])", "[{:n 0}]"},
      {"(over [deep :n] (fn [x] (assert false)) [{:n 1}])", "error: Assertion failed: assertion failed"},
      {"(over [deep :r] inc [(Circle 1) (Rect 1 2)])", "[(Circle 2) (Rect 1 2)]"},
      // After a path too, the walk goes on into the children of the updated node, so what the
      // rest of the path stored is walked in its turn.
      {"(over (*> deep :k) (logged (fn [x] (if (= x 1) {:k 2} (if (= x 2) :two x)))) {:k 1})",
       "{:k {:k :two}}"},
      {"(take-calls)", "[1 2]"},
      {"(over [deep 0] (logged (fn [x] (if (number? x) [:n x] x))) [[5]])", "[[[:n 5]]]"},
      {"(take-calls)", "[[5] 5 :n]"},
      {"(over [deep :a] (logged identity) {:a {:a 1}})", "{:a {:a 1}}"},
      {"(take-calls)", "[{:a 1} 1]"},  // an unchanged child is walked as well
      // A walk whose results keep growing ends with a catchable error, with or without a path.
      {"(over (*> deep :n) (fn [x] {:n x}) {:n 1})",
       "error: Value error: stack overflow: deep update nested more than 100000 levels deep"},
      // A nil that the rest of the path stored is not walked (a last Key would make a map of
      // it, whose nil it would meet again); a nil the node had is (the [nil] row above).
      {"(over [deep :a] (fn [x] nil) {:a 1})", "{:a nil}"},
      {"(over [deep :id] (logged (fn [x] (if x (inc x) nil)))"
       " {:id 1 :children [{:name \"leaf\"}]})",
       "{:children [{:id nil, :name \"leaf\"}], :id 2}"},
      {"(take-calls)", "[1 nil]"},
      {"(with-handler [exn] (over [deep 0] (fn [x] [x]) [[5]]) :handle (raise [e k] (:type e)))",
       ":value-error"},
  });
}

// =============================================================================================
// over: first focus
// =============================================================================================

TEST(OpticOverTest, FirstFocus) {
  OpticRuntime r;
  run_rows(r, {
      {"(over (_first each) inc [1 2 3])", "[2 2 3]"},
      {"(over (_first each) (logged inc) [])", "[]"},
      {"(over (_first each) (logged inc) 7)", "7"},
      {"(take-calls)", "[]"},
      // The focus of Each is element 0 of a sequence, nil too; a set has none.
      {"(over (_first each) (logged inc) #{1})", "#{1}"},
      {"(over (_first each) (logged (fn [x] 0)) [nil 1])", "[0 1]"},
      {"(take-calls)", "[nil]"},
      // (More in optic_first_focus_test.cpp: the examples and edge cases of the algorithms.)
      {"(over (_first _keys) (fn [k] :z) {:a 1})", "{:z 1}"},
      {"(over (_first _vals) inc {:a 1})", "{:a 2}"},
      {"(over (_first (_slice 1 nil)) inc [1 2 3])", "[1 3 3]"},
      {"(over (_first (_slice 5 nil)) inc [1 2 3])", "[1 2 3]"},
      {"(over (_first deep) inc 1)", "2"},
      {"(over (_first []) inc 1)", "2"},
      {"(over (_first [each each]) inc [[] [1 2]])", "[[] [2 2]]"},
      {"(over (_first [each :a]) inc [{:b 1} {:a 2} {:a 3}])", "[{:b 1} {:a 3} {:a 3}]"},
      {"(over (_first [_keys :a]) inc {{:a 1} 5})",
       "error: Type error: set not supported for keys optic"},
      {"(over (_first [(filtered :ok) :a]) inc {:ok true :a 1})", "{:a 2, :ok true}"},
      {"(over (_first [(filtered :ok) :a]) inc {:a 1})", "{:a 1}"},
      {"(over (_first [_some :a]) inc {:a 1})", "{:a 2}"},
      {"(over (_first [(_first each) :a]) inc [{:a 1} {:a 5}])", "[{:a 2} {:a 5}]"},
      {"(over (_first [:a 0]) inc {:a [4 5]})", "{:a [5 5]}"},
      {"(over (_first [:a 0]) inc {})", "{}"},
      // A missing key passes nil on, and Deep's focus is the target itself.
      {"(over (_first [:a DEEP]) (fn [x] 0) {})", "{:a 0}"},
      {"(over (_first [:a :b]) (logged (fn [x] 0)) {})", "{}"},  // no focus in nil for a key
      {"(take-calls)", "[]"},
      // The When test runs again on the node found, when the result is set.
      {"(over (_first [DEEP (_when (logged (fn [x] (= x 2))))]) inc [1 2])", "[1 3]"},
      {"(take-calls)", "[[1 2] 1 2 2]"},
      {"(over (_first (*> DEEP (_when (fn [x] (if (map? x) (= (get x :id) 2) false)))))"
       " (fn [m] (assoc m :hit true)) [{:id 1 :c [{:id 2}]} {:id 2}])",
       "[{:c [{:hit true, :id 2}], :id 1} {:id 2}]"},
      {"(over (_first [DEEP (_when number?)]) inc (Rect [1] 2))", "(Rect [2] 2)"},
      {"(over (_first [DEEP (_when number?)]) inc {:a [1]})", "{:a [2]}"},
      // A TypeError met while looking for the focus under Deep ends the update.
      {"(over (_first [DEEP :a]) inc [5 {:a 0}])",
       "error: Type error: key optic requires a map or variant"},
      {"(over (_first [DEEP (_when map?) :a]) inc [5 {:a 0}])", "[5 {:a 1}]"},
      {"(over [:a (_first each)] inc {:a [1 2]})", "{:a [2 2]}"},
      {"(over [:a (_first each) :b] inc {:a [{:c 1} {:b 1}]})", "{:a [{:c 1} {:b 2}]}"},
  });
}

// =============================================================================================
// sett
// =============================================================================================

TEST(OpticSetTest, SingleOptics) {
  OpticRuntime r;
  run_rows(r, {
      {"(sett :a 1 nil)", "{:a 1}"},
      {"(sett :a 1 [0])", "error: Type error: key optic requires a map or variant"},
      {"(sett \"k\" 1 {\"k\" 0})", "{\"k\" 1}"},
      {"(sett :r 5 (Circle 1))", "(Circle 5)"},
      {"(sett :h 5 (Circle 1))", "(Circle 1)"},
      {"(sett 5 9 [1 2])", "[1 2]"},
      {"(sett -1 9 '(1 2))", "(1 9)"},
      {"(sett 0 9 nil)", "error: Type error: index optic requires a sequence"},
      {"(sett (_slice 1 nil) 0 [1 2 3])", "[1 0 0]"},
      {"(sett (_slice 5 9) 0 [1 2])", "[1 2]"},
      {"(sett (_slice 0 1) 0 nil)", "error: Type error: slice optic requires a sequence"},
      {"(sett each 0 #{1 2})", "error: Type error: each optic requires a sequence"},
      {"(sett each 0 nil)", "error: Type error: each optic requires a sequence"},
      {"(sett each 0 '(1 2))", "(0 0)"},
      {"(sett _keys 1 {:a 1})", "error: Type error: set not supported for keys optic"},
      {"(sett _keys 1 5)", "error: Type error: set not supported for keys optic"},
      {"(sett _vals 0 {:a 1 :b 2})", "{:a 0, :b 0}"},
      {"(sett _vals 0 [])", "error: Type error: vals optic requires a map"},
      {"(sett deep 0 [[1 2] 3])", "[0 0]"},
      {"(sett deep 0 {:a {:b 1}})", "{:a 0}"},
      {"(sett deep 0 5)", "0"},
      {"(sett deep 0 #{1})", "0"},
      {"(sett _some 1 nil)", "nil"},
      {"(sett _some 1 false)", "1"},
      {"(sett [] 5 {:a 1})", "5"},
      {"(sett (filtered :ok) 0 {:ok false})", "{:ok false}"},
      {"(sett (filtered :ok) 0 {:ok 1})", "0"},
      {"(sett (_when even?) 0 4)", "0"},
      {"(sett (_when pos?) 0 :x)", "error: Type error: expected numbers"},
      {"(sett (lens (logged (fn [s] (get s :a))) (fn [s v] (assoc s :a v))) 2 {:a 1})", "{:a 2}"},
      {"(take-calls)", "[]"},  // only the setter is called
      {"(sett (lens identity identity) 2 {:a 1})",
       "error: Wrong number of arguments: expected 1, got 2"},
      {"(sett :a 1)", "error: Wrong number of arguments: expected 3, got 2"},
      {"(sett #{} 1 {})", "error: Type error: expected an optic"},
  });
}

TEST(OpticSetTest, Paths) {
  OpticRuntime r;
  run_rows(r, {
      {"(sett [each :a] 9 [{:a 1 :b 1} {:a 2 :b 2}])", "[{:a 9, :b 1} {:a 9, :b 2}]"},
      {"(sett [:a :b] 1 {})", "{:a {:b 1}}"},
      {"(sett [:a :b :c] 1 {})", "{:a {:b {:c 1}}}"},
      {"(sett [:a :b] 1 nil)", "{:a {:b 1}}"},
      {"(sett [each each] 0 [[1 2] '(3)])", "[[0 0] (0)]"},
      {"(sett [(_slice 0 1) :a] 5 [{:a 1} {:a 2}])", "[{:a 5} {:a 2}]"},
      {"(sett [_vals :a] 1 {:x {}})", "{:x {:a 1}}"},
      {"(sett [each :a] 1 [5])", "error: Type error: key optic requires a map or variant"},
      {"(sett [each :a] 1 #{})", "error: Type error: each optic requires a sequence"},
      {"(sett [_vals :a] 1 nil)", "error: Type error: vals optic requires a map"},
      {"(sett [:a 5] 1 {:a [1]})", "{:a [1]}"},
      {"(sett [:a _keys] 1 {:a {:b 1}})", "error: Type error: set not supported for keys optic"},
      {"(sett [_keys :a] 1 {{:a 1} 2})", "error: Type error: set not supported for keys optic"},
      {"(sett [(filtered :ok) :a] 1 {:ok false})", "{:ok false}"},
      {"(sett [(filtered :ok) :a] 1 {:ok true})", "{:a 1, :ok true}"},
      // A target that fails a test in the path goes no further: the later tests never see it,
      // and each test runs once per target.
      {"(sett [each (filtered :ok) (_when (logged (fn [m] (< (:n m) 9)))) :n] 0"
       " [{:ok true :n 1} {:ok false :n 1}])",
       "[{:n 0, :ok true} {:n 1, :ok false}]"},
      {"(take-calls)", "[{:n 1, :ok true}]"},
      {"(sett [(xpath \"/*[.l >= 2]\") (_when (fn [m] (< (:s m) 9))) :n] 0"
       " [{:l 3 :s 1 :n 1} {:l 1 :s 1 :n 1}])",
       "[{:l 3, :n 0, :s 1} {:l 1, :n 1, :s 1}]"},
      {"(sett [(filtered :ok) (_when (logged (fn [m] true))) :a] 1 {:ok false})", "{:ok false}"},
      {"(take-calls)", "[]"},
      {"(sett [_some (_when (logged (fn [m] true))) :a] 1 nil)", "nil"},
      {"(take-calls)", "[]"},
      {"(sett [_some :a] 1 {})", "{:a 1}"},
      {"(sett [(*> :a :b) :c] 1 {})", "{:a {:b {:c 1}}}"},
      {"(sett [:r :a] 1 (Circle {}))", "(Circle {:a 1})"},
      {"(sett [:a (lens (fn [s] (get s :b)) (fn [s v] (assoc s :b v)))] 2 {:a {}})",
       "{:a {:b 2}}"},
      // Deep followed by more steps: the rest is set at every node in pre-order; a TypeError
      // leaves the node as it is (a nil met on the way becomes a one-entry map).
      {"(sett [deep :n] 0 [{:n 1} {:m 2} 5])", "[{:n 0} {:m 2, :n 0} 5]"},
      {"(sett [deep :n] 0 [nil])", "[{:n 0}]"},
      {"(sett [deep each] 0 [[1] 2])", "[0 0]"},
      {"(sett [deep :r] 0 [(Circle 1) (Rect 1 2)])", "[(Circle 0) (Rect 1 2)]"},
      {"(sett [:a deep :n] 0 {:a [{:n 1}]})", "{:a [{:n 0}]}"},
      // The walk goes on into the children the node held and the setting left in place, never
      // into the values it stored, whatever those hold.
      {"(sett [deep :a] nil {:a 1})", "{:a nil}"},
      {"(sett [deep 0] [1] [[5]])", "[[1]]"},
      {"(sett (xpath \"/**/a\") nil [{:a 1}])", "[{:a nil}]"},
      {"(sett [deep :a] 0 {:a {:a 1} :b {:a 2}})", "{:a 0, :b {:a 0}}"},
      {"(sett [deep :a] {:a 1} [{:a 2} {:b {:a 3}}])", "[{:a {:a 1}} {:a {:a 1}, :b {:a {:a 1}}}]"},
      {"(sett [deep :r] (Circle 1) (Circle 2))", "(Circle (Circle 1))"},
      {"(sett [deep :n] {} {})", "{:n {}}"},
      {"(sett [deep each] [9] [[1 [2]] 3])", "[[9] [9]]"},
  });
}

// The setting through Deep gives what its optic, value and target alone decide: an update that
// hands back an object equal to one made before (hash-consing does, for a data-type instance),
// holding other objects equal to the node's children, walks them as the node's own. The rows
// run in one machine, each over what the rows before it left in the heap.
TEST(OpticSetTest, DeepDependsOnlyOnItsArguments) {
  OpticRuntime r;
  run_rows(r, {
      {"(sett [deep :w] 9 (Rect 1 (Rect 2 3)))", "(Rect 9 (Rect 9 3))"},
      {"(sett [deep :w] 9 (Rect 1 (Rect 2 3)))", "(Rect 9 (Rect 9 3))"},
      {"(def t (Rect 1 (Rect 2 3))) nil", "nil"},
      {"(sett [deep :w] 9 t)", "(Rect 9 (Rect 9 3))"},
      {"(sett [deep :w] 9 t)", "(Rect 9 (Rect 9 3))"},
      {"(sett [deep :w] 9 [(Rect 1 (Rect 2 3)) (Rect 1 (Rect 2 3))])",
       "[(Rect 9 (Rect 9 3)) (Rect 9 (Rect 9 3))]"},
      {"(defdata T (V1 [a b])) nil", "nil"},
      {"(sett [deep :a] 9 (V1 1 (V1 2 3)))", "(V1 9 (V1 9 3))"},
      {"(sett [deep :a] 9 (V1 1 (V1 2 3)))", "(V1 9 (V1 9 3))"},
      {"(sett [deep :r] 9 [(Circle (Circle 1)) (Circle (Circle 1))])",
       "[(Circle 9) (Circle 9)]"},
      {"(sett [deep :a] 9 [{:a 1 :b {:a 2}} {:a 1 :b {:a 2}}])",
       "[{:a 9, :b {:a 9}} {:a 9, :b {:a 9}}]"},
      {"(sett [deep 0] 9 [[1 [2]] [1 [2]]])", "[9 [9 [9]]]"},
  });
  // Where the walk goes on through Deep is decided by position: a position that the rest of the
  // path wrote at a node is not walked (by sett; by over when it holds nil), whether the value
  // there was equal to the new one or not. Each row runs on a target whose old value equals the
  // new one and on one where it differs, twice, in the machine above, beside values equal to
  // the results kept alive, so that hash-consing hands back objects made before.
  const struct {
    const char* call;  // `%` stands for the target
    const char* same;  // the old value equal to the new one
    const char* other;
    const char* expect;
  } rows[] = {
      {"(sett [deep :meta :seen] true %)", "{:meta {:seen true}}", "{:meta {:seen false}}",
       "{:meta {:seen true}}"},
      {"(sett [deep :a] {:x 1} %)", "{:a {:x 1}}", "{:a {:x 2}}", "{:a {:x 1}}"},
      {"(sett [deep :a :b] 0 %)", "{:a {:b 0}}", "{:a {:b 1}}", "{:a {:b 0}}"},
      {"(sett [deep :a] nil %)", "{:a nil}", "{:a 1}", "{:a nil}"},
      {"(sett [deep :r] (Circle 1) %)", "(Circle (Circle 1))", "(Circle 2)",
       "(Circle (Circle 1))"},
      {"(sett [deep :w] 9 %)", "(Rect 9 (Rect 9 3))", "(Rect 1 (Rect 2 3))",
       "(Rect 9 (Rect 9 3))"},
      {"(sett [deep 0] [1] %)", "[[1] [1]]", "[[5] [1]]", "[[1] [[1]]]"},
      {"(sett [deep _vals] {:b 1} %)", "{:a {:b 1}}", "{:a {:b 2}}", "{:a {:b 1}}"},
      {"(sett [deep (_slice 0 1)] [7] %)", "[[7] 8]", "[[6] 8]", "[[7] 8]"},
      {"(sett [deep (_first each)] [0] %)", "[[0] [3]]", "[[1] [3]]", "[[0] [[0]]]"},
      // Only the positions under which the rest of the path wrote a focus count: where the
      // filter fails, the element is walked.
      {"(sett [deep each (filtered map?) :a] 0 %)", "[{:a 0} [{:a 1}]]", "[{:a 5} [{:a 1}]]",
       "[{:a 0} [{:a 0}]]"},
      // A lens's setter writes its node as a whole: sett goes no further below it, over walks
      // the new node's values but for a nil.
      {"(sett [deep (lens (fn [s] (get s :a)) (fn [s v] (assoc s :a v)))] 0 %)",
       "{:a 0 :b {:a 1}}", "{:a 5 :b {:a 1}}", "{:a 0, :b {:a 1}}"},
      {"(over [deep (lens (fn [s] (get s :a)) (fn [s v] (assoc s :a v)))] (fn [x] nil) %)",
       "{:a nil}", "{:a 1}", "{:a nil}"},
      {"(over [deep :a] (fn [x] nil) %)", "{:a nil}", "{:a 1}", "{:a nil}"},
      {"(over [deep :name] (fn [n] (if n (upper-case n) nil)) %)",
       "{:name nil :kids [{:name \"a\"}]}", "{:kids [{:name \"a\"}]}",
       "{:kids [{:name \"A\"}], :name nil}"},
      {"(over [deep :r] (fn [x] nil) %)", "(Circle nil)", "(Circle 1)", "(Circle nil)"},
      {"(over [deep 0] (fn [x] nil) %)", "[nil [nil]]", "[1 [nil]]", "[nil [nil]]"},
  };
  std::string leftovers = "(def leftovers [";
  for (const auto& row : rows) leftovers += std::string(row.same) + " " + row.expect + " ";
  EXPECT_EQ(r.eval(leftovers + "]) nil"), "nil");
  for (int pass = 0; pass < 2; ++pass) {
    for (const auto& row : rows) {
      for (const char* target : {row.same, row.other}) {
        std::string src = row.call;
        src.replace(src.find('%'), 1, target);
        EXPECT_EQ(r.eval(src), row.expect) << src;
      }
    }
  }
}

TEST(OpticSetTest, FirstFocus) {
  OpticRuntime r;
  run_rows(r, {
      {"(sett (_first each) 9 [1 2 3])", "[9 2 3]"},
      {"(sett (_first each) 9 [nil 2])", "[nil 2]"},  // a nil first element is no focus
      {"(sett (_first each) 9 #{1})", "error: Type error: each optic requires a sequence"},
      {"(sett (_first each) 9 #{})", "#{}"},
      {"(sett (_first (*> each :a)) 9 [{:b 1} {:a 2} {:a 3}])", "[{:b 1} {:a 9} {:a 3}]"},
      {"(sett (_first (*> DEEP (_when map?))) :x [1 [{:k 1}]])", "[1 [:x]]"},
      {"(sett (_first [DEEP :a]) 1 [5 {:a 0}])",
       "error: Type error: key optic requires a map or variant"},
      {"(sett (_first [DEEP (_when number?)]) 0 (Rect [1] 2))", "(Rect [0] 2)"},
      {"(sett (_first [DEEP (_when number?)]) 0 {:a [1]})", "{:a [0]}"},
      {"(sett (_first [DEEP (_when number?)]) 0 [:x])", "[:x]"},
      // Setting stops at a missing key, though the rest of the path has a focus in nil.
      {"(sett (_first [:a (lens (fn [s] 1) (fn [s v] v))]) 0 {})", "{}"},
      {"(sett (_first _vals) 0 {:a 1})", "{:a 0}"},
      {"(sett (_first (_slice 1 nil)) 0 [1 2 3])", "[1 0 3]"},
      // A First inside the path of a First: its first focus only, through the rest.
      {"(sett (_first [(_first each) :a]) 1 [{:b 1} {:a 2}])", "[{:b 1} {:a 2}]"},
      {"(sett (_first [each (_first [each (_when pos?)])]) 9 [[-1 -2] [3 4]])", "[[-1 -2] [9 4]]"},
      {"(over (_first [(_first [:a :b])]) (fn [x] 0) {:a {:b 1}})", "{:a {:b 0}}"},
      // The read of a First's focus passes over its TypeErrors under Deep; the setting there
      // then returns them.
      {"(over (_first [(_first (_first [DEEP :a]))]) (fn [x] 9) [5 {:a 0}])",
       "error: Type error: key optic requires a map or variant"},
      {"(over (_first [(_first (_first [DEEP :a]))]) (fn [x] 9) [5 6])", "[5 6]"},
      {"(sett (_first deep) 0 [1])", "0"},
      {"(sett (_first _keys) 0 {:a 1})", "error: Type error: set not supported for keys optic"},
      {"(sett (_first _keys) 0 {})", "{}"},
      {"(sett (_first :a) 0 {:a 1})", "{:a 0}"},
      {"(sett (_first :a) 0 {})", "{}"},
      {"(sett (_first [[each :a]]) 9 [{:b 1} {:a 2}])", "[{:b 1} {:a 9}]"},
      {"(sett (_first [each (_slice 1 nil)]) 0 [[1] [1 2 3]])", "[[1] [1 0 3]]"},
      {"(sett (_first [_vals :a]) 0 {:x {:a 1}})", "{:x {:a 0}}"},
      {"(sett (_first [(_slice 1 nil) :a]) 0 [{:a 1} {:a 2} {:a 3}])", "[{:a 1} {:a 0} {:a 3}]"},
      {"(sett (_first [_keys :a]) 0 {{:a 1} 2})", "error: Type error: set not supported for keys optic"},
      {"(sett (_first [(filtered :ok) :a]) 0 {:ok 1 :a 1})", "{:a 0, :ok 1}"},
      {"(sett (_first [(filtered :ok) :a]) 0 {:a 1})", "{:a 1}"},
      {"(sett (_first [:a each]) 0 {:a [nil 5]})", "{:a [nil 5]}"},
      {"(sett (_first [:a each]) 0 {:a [4 5]})", "{:a [0 5]}"},
      {"(sett (_first [:a :b]) 0 {:a {}})", "{:a {}}"},
      {"(sett [:a (_first each)] 0 {:a [1 2]})", "{:a [0 2]}"},
      // Steps with several foci before the last try them all, as the first-focus read does.
      {"(sett (_first [(_slice 0 2) (filtered map?) :a]) 0 [1 {:a 2}])", "[1 {:a 0}]"},
      {"(sett (_first [(_slice 1 3) (_when pos?)]) 0 [5 -1 2 7])", "[5 -1 0 7]"},
      {"(sett (_first [(_slice 1 2) (_when pos?)]) 0 [5 -1 2])", "[5 -1 2]"},
      {"(over (_first [_vals (filtered map?) :a]) inc {:x 1 :y {:a 2} :z 3})",
       "{:x 1, :y {:a 3}, :z 3}"},
      {"(sett (_first [_keys (_when keyword?)]) 0 {1 2 :k 3})",
       "error: Type error: set not supported for keys optic"},
      {"(over (_first [[each (filtered map?)] :a]) inc [1 {:a 2}])", "[1 {:a 3}]"},
      {"(sett (_first #x\"/users/*[.age > 18]/name\") \"X\" {:users [{:age 9 :name \"A\"}"
       " {:age 20 :name \"B\"} {:age 30 :name \"C\"}]})",
       "{:users [{:age 9, :name \"A\"} {:age 20, :name \"X\"} {:age 30, :name \"C\"}]}"},
  });
}

// view, sett and over through a First, however nested. The read passes over a TypeError met
// under Deep (no focus at that node); the setting and the update find their focus by their own
// steps and return every error they meet, but where a step of theirs reads a First's focus (a
// First inside their path), that read passes over its TypeErrors as the read does. The update's
// focus at its last step is that step's own: element 0 of a sequence even when nil, none in a
// set, the target itself through Deep; a missing key or element passes nil on.
TEST(OpticUpdateTest, FirstFocusReadSetAndUpdated) {
  OpticRuntime r;
  const struct {
    const char* optic;
    const char* target;
    const char* view;
    const char* sett;
    const char* over;
  } rows[] = {
      {"(_first [each (_first [deep :a])])", "[[5 6] {:a 0}]", "0", "[[5 6] {:a 9}]",
       "[[5 6] {:a 1}]"},
      {"(_first (_first [each (_first [deep :a])]))", "[[5 6] {:a 0}]", "0", "[[5 6] {:a 9}]",
       "[[5 6] {:a 1}]"},
      {"(_first [(_first [deep :a])])", "[5 6]", "nil", "[5 6]", "[5 6]"},
      {"(_first [(filtered :a) (_first [deep :c])])", "{:a 1 :b [2]}", "nil", "{:a 1, :b [2]}",
       "{:a 1, :b [2]}"},
      {"(_first [deep :a])", "[5 {:a 0}]", "0",
       "error: Type error: key optic requires a map or variant",
       "error: Type error: key optic requires a map or variant"},
      {"(_first [(_slice 0 nil) (_first [deep :a])])", "[[5] {:a 0}]", "0", "[[5] {:a 9}]",
       "[[5] {:a 1}]"},
      // A predicate's TypeError under Deep: no focus there for the read, an error for the others.
      {"(_first [deep (_when (fn [x] (< 0 (+ x 1))))])", "[[1] 2]", "1",
       "error: Type error: expected numbers", "error: Type error: expected numbers"},
      {"(_first [deep :a :b])", "[{:a 5} {:a {:b 1}}]", "1",
       "error: Type error: key optic requires a map or variant",
       "error: Type error: key optic requires a map or variant"},
      {"(_first [(_first [deep (_when (fn [x] (< 0 (+ x 1))))])])", "[:x [1] 2]", "1",
       "error: Type error: expected numbers", "error: Type error: expected numbers"},
      {"(_first [each (_first [deep (_when (fn [x] (< 0 (+ x 1))))])])", "[:x [:y] 2]", "2",
       "[:x [:y] 9]", "[:x [:y] 3]"},
      // A nil focus is none for the read and the setting; the update's last step has its own.
      {"(_first [each :a])", "[{:a nil} {:a 2}]", "2", "[{:a nil} {:a 9}]",
       "[{:a nil} {:a 3}]"},
      {"(_first each)", "[nil 2]", "nil", "[nil 2]", "error: Type error: expected numbers"},
      {"(_first [:a deep])", "{}", "nil", "{}", "error: Type error: expected numbers"},
      {"(_first [deep (_when (fn [x] (or (nil? x) (number? x))))])", "[nil 4]", "4",
       "[nil 9]", "[nil 5]"},
      // The read's first focus of a set is its member; sett refuses sets, and over has none.
      {"(_first [:s each])", "{:s #{1}}", "1", "error: Type error: each optic requires a sequence",
       "{:s #{1}}"},
      // Errors raised once the focus is found.
      {"(_first [deep _keys])", "{:a 1}", ":a",
       "error: Type error: set not supported for keys optic",
       "error: Type error: expected numbers"},
      {"(_first [deep (_when map?) :a])", "[{:a :x}]", ":x", "[{:a 9}]",
       "error: Type error: expected numbers"},
  };
  for (const auto& row : rows) {
    const std::string o = row.optic;
    const std::string t = row.target;
    EXPECT_EQ(r.eval("(view " + o + " " + t + ")"), row.view) << o << " " << t;
    EXPECT_EQ(r.eval("(sett " + o + " 9 " + t + ")"), row.sett) << o << " " << t;
    EXPECT_EQ(r.eval("(over " + o + " inc " + t + ")"), row.over) << o << " " << t;
  }
}

// =============================================================================================
// Identity of results, persistence
// =============================================================================================

TEST(OpticUpdateTest, UnchangedTargetsComeBackAsThemselves) {
  OpticRuntime r;
  EXPECT_EQ(r.eval("(def v [1 2]) (def m {:ok false}) (def c (Circle 1)) nil"), "nil");
  const struct {
    const char* a;
    const char* b;
    bool same;
  } cases[] = {
      {"(sett 5 9 v)", "v", true},
      {"(sett (filtered :ok) 0 m)", "m", true},
      {"(sett :h 0 c)", "c", true},
      {"(over 5 inc v)", "v", true},
      {"(over (_first each) inc (vector))", "a", true},
      {"(over (_first (_slice 9 nil)) inc v)", "v", true},
      {"(over (_when keyword?) inc v)", "v", true},
      {"(over :h inc c)", "c", true},
      {"(sett (_first [DEEP (_when keyword?)]) 0 v)", "v", true},
      // Traversals always rebuild their target.
      {"(sett (_slice 5 9) 0 v)", "v", false},
      {"(over each identity v)", "v", false},
      // Rebuilt data-type instances are hash-consed.
      {"(over :r inc c)", "(sett :r 2 (Circle 7))", true},
      {"(over deep identity (Rect 1 2))", "(sett :h 2 (Rect 1 0))", true},
  };
  for (const auto& c : cases) EXPECT_EQ(same_object(r, c.a, c.b), c.same) << c.a;
  // The target itself never changes.
  EXPECT_EQ(r.eval("(over 0 inc v) (sett [each] 0 v) v"), "[1 2]");
}

// =============================================================================================
// Length and nesting
// =============================================================================================

// Paths of 20000 steps (keys, Each, nested compositions, a path query) set and updated in data
// nested as deep, on a small stack: the walks keep their frames on the heap.
TEST(OpticUpdateTest, PathsOfAnyLength) {
  OpticRuntime r;
  optic_testing::on_small_stack([&] {
    run_rows(r, {
        {"(def n 20000) (def ks (vec (repeat n :a))) (def data (sett ks 1 {})) nil", "nil"},
        {"(= data (reduce (fn [m _] {:a m}) 1 (repeat n 0)))", "true"},
        {"(def left (reduce (fn [o k] (*> o k)) :a (repeat (- n 1) :a))) nil", "nil"},
        {"(def right (reduce (fn [o k] (*> k o)) :a (repeat (- n 1) :a))) nil", "nil"},
        {"(def query (xpath (apply str (repeat n \"/a\")))) nil", "nil"},
        {"[(view ks (over ks inc data)) (view ks (over left inc data))"
         " (view ks (over right inc data)) (view ks (over query inc data))]",
         "[2 2 2 2]"},
        {"[(view ks (sett left 5 data)) (view ks (sett right 5 data)) (view ks (sett query 5 data))]",
         "[5 5 5]"},
        {"[(view ks (over (_first right) inc data)) (view ks (sett (_first left) 5 data))]",
         "[2 5]"},
        {"(def tower (reduce (fn [x _] [x]) 7 (repeat n 0))) (def each-n (vec (repeat n each))) nil",
         "nil"},
        {"[(view (_first each-n) (sett each-n 0 tower)) (view (_first each-n) (over each-n inc tower))"
         " (view (_first each-n) (over (_first each-n) inc tower))]",
         "[0 8 8]"},
    });
  });
}

// Compositions nested 100000 levels deep (vectors in vectors, one-part compositions, a key or an
// Each in front of the rest at every level) and a First around a First as deep, set, updated
// and read through a First, on a small stack. The walks take time linear in the depth: one that
// read the rest of the nesting again at every level would not end within the test's timeout.
TEST(OpticUpdateTest, NestingsOfAnyDepth) {
  OpticRuntime r;
  optic_testing::on_small_stack([&] {
    run_rows(r, {
        {"(def n 100000) (def nest (fn [f x] (reduce (fn [x _] (f x)) x (range n)))) nil", "nil"},
        {"(def vecs (nest (fn [o] [o]) :a)) (def comps (nest *> :a)) (def firsts (nest _first :a))"
         " (def keyed (nest (fn [o] [:a o]) :a)) (def eachs (nest (fn [o] [each o]) :a)) nil",
         "nil"},
        {"(map (fn [o] [(sett (_first o) 4 {:a 3}) (over (_first o) inc {:a 3})"
         " (view (_first o) {:a 3})]) [vecs comps firsts])",
         "[[{:a 4} {:a 4} 3] [{:a 4} {:a 4} 3] [{:a 4} {:a 4} 3]]"},
        {"(def maps (nest (fn [m] {:a m}) {:a 3})) (def tower (nest (fn [x] [x]) {:a 3})) nil",
         "nil"},
        {"[(view (_first keyed) (sett (_first keyed) 4 maps))"
         " (view (_first keyed) (over (_first keyed) inc maps)) (view (_first keyed) maps)"
         " (view (_first eachs) (sett (_first eachs) 4 tower))"
         " (view (_first eachs) (over (_first eachs) inc tower)) (view (_first eachs) tower)]",
         "[4 4 3 4 4 3]"},
    });
  });
}

// The work of a first-focus setting through a nesting, counted by the calls of a predicate at
// every level: each runs at most twice (once where the setting looks for the focus, once where
// it walks to it), as in the update and once in the read.
TEST(OpticUpdateTest, NestingsAreWalkedOnce) {
  OpticRuntime r;
  run_rows(r, {
      {"(def n 1000) (def p (logged (fn [x] true))) (def nest (fn [f x] (reduce (fn [x _] (f x)) x (range n))))"
       " (def whens (nest (fn [o] [(_when p) o]) :a)) (def eachs (nest (fn [o] [each (_when p) o]) :a))"
       " (def tower (nest (fn [x] [x]) {:a 3})) nil",
       "nil"},
      {"[(sett (_first whens) 4 {:a 3}) (<= (count (take-calls)) (* 2 n))]", "[{:a 4} true]"},
      {"[(over (_first whens) inc {:a 3}) (count (take-calls))]", "[{:a 4} 1000]"},
      {"[(view (_first whens) {:a 3}) (count (take-calls))]", "[3 1000]"},
      {"[(view (_first eachs) (sett (_first eachs) 4 tower)) (<= (count (take-calls)) (* 3 n))]",
       "[4 true]"},
      {"[(view (_first eachs) (over (_first eachs) inc tower)) (count (take-calls))]", "[4 2000]"},
  });
}

TEST(OpticUpdateTest, DeepData) {
  OpticRuntime r;
  run_rows(r, {
      // An update whose values grow as the walk goes stops at a clear error.
      {"(over deep (fn [x] [x]) 1)",
       "error: Value error: stack overflow: deep update nested more than 100000 levels deep"},
      // Deep data is walked without recursion.
      {"(def wrap (fn [x n] (if (= n 0) x (wrap [x] (- n 1))))) nil", "nil"},
      {"(def tower (wrap -1 50000)) nil", "nil"},
      {"(count (view-all deep (over deep identity tower)))", "50001"},
      {"(view (_first [DEEP (_when number?)]) (over (_first [DEEP (_when number?)]) inc tower))",
       "0"},
      {"(view (_first [DEEP (_when number?)]) (sett (_first [DEEP (_when number?)]) 7 tower))",
       "7"},
  });
}

// Updates nested through their functions (a tree walk that calls itself from `over`) go as
// deep as the C++ stack allows, then fail with a catchable error; the engine goes on working.
TEST(OpticUpdateTest, NestingThroughFunctions) {
  // Unoptimised and instrumented builds have far larger C++ frames; there the depth checked
  // is smaller (the bound itself holds everywhere).
#if defined(__OPTIMIZE__) && !defined(__SANITIZE_ADDRESS__)
  const std::string depth = "1000";
#else
  const std::string depth = "100";
#endif
  OpticRuntime r;
  run_rows(r, {
      {"(def walk (fn [t] (over [:children each] walk t)))"
       " (def tree (fn [n] (reduce (fn [t _] {:children [t]}) {:children []} (repeat n 0)))) nil",
       "nil"},
      // (nest-over n) and (nest-set n) are n, each level recursing from the predicate of a
      // _when inside a nest of first-focus optics (three levels), which runs once per level.
      {"(def p (fn [d f n] (fn [x] (reset! d (f (- n 1))) true)))"
       " (def nest-set (fn [n] (if (= n 0) 0 (let [d (atom 0)]"
       " (sett (_first (_first [(_first [each (_when (p d nest-set n))]) :a])) 5 [{}])"
       " (+ 1 (deref d))))))"
       " (def nest-over (fn [n] (if (= n 0) 0 (let [d (atom 0)]"
       " (over (_first [(_first [each (_when (p d nest-over n))]) :a]) identity [{}])"
       " (+ 1 (deref d)))))) nil",
       "nil"},
  });
  EXPECT_EQ(r.eval("(= (walk (tree " + depth + ")) (tree " + depth + "))"), "true");
  EXPECT_EQ(r.eval("[(nest-set " + depth + ") (nest-over " + depth + ")]"),
            "[" + depth + " " + depth + "]");
  optic_testing::on_small_stack([&] {
    run_rows(r, {
        {"(with-handler [exn] (walk (tree 100000)) :handle (raise [e k] (:type e)))",
         ":value-error"},
        {"(with-handler [exn] (nest-set 100000) :handle (raise [e k] (:type e)))",
         ":value-error"},
        {"(with-handler [exn] (nest-over 100000) :handle (raise [e k] (:type e)))",
         ":value-error"},
        {"[(= (walk (tree 5)) (tree 5)) (nest-set 5) (nest-over 5)]", "[true 5 5]"},
    });
  });
}

}  // namespace
}  // namespace tarvolk::vm
