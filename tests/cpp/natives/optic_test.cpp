// Tests of the optic model and reading: the coercion of plain values, the constructor natives,
// view, view-all and the first-focus search, the filter kinds that only path queries build
// (FalsyKey, Compare; made here by hand), optics with broken parts, and paths of any length.
#include <cmath>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "core/vm/natives/optic_model.h"
#include "optic_test_util.h"

namespace tarvolk::vm {
namespace {

using optic_testing::OpticRuntime;
using optic_testing::run_rows;
using K = OpticKind::Kind;

// Binds hand-made optics as globals of `r` (collection inhibited while they are built).
class HandMade {
 public:
  // Stores the runtime and the VM that the runtime wraps. The collection inhibitor is a member
  // declared after both, so it is built last and starts inhibiting before any box or optic below
  // is allocated.
  explicit HandMade(OpticRuntime& r) : r_(r), vm_(r.rt().vm()) {}

  // Interns the name in the VM's interner and wraps the result as a keyword value. The compare and
  // FalsyKey optics below key on such keywords, for example :age or :deleted.
  VMValue kw(std::string_view name) { return VMValue::keyword(vm_.interner().intern(name)); }
  // Allocates a KeyBox around the value and returns its heap key. The OpticKind::with_key optics
  // below refer to their key, filter or inner optic through this key rather than holding the value
  // directly.
  HeapKey box(VMValue v) { return vm_.heap().alloc(KeyBox{v}); }

  // Moves the optic onto the heap and defines a global with that name holding a heap reference to
  // it. Source text evaluated later can then use the name like any optic value.
  void bind(std::string_view name, OpticKind o) {
    r_.rt().define(name, VMValue::heap_ref(vm_.heap().alloc(std::move(o))));
  }
  // Builds a Compare optic keyed by the boxed keyword, with the given operator and operand. For
  // example, compare("age>=18", "age", Gte, 18) binds age>=18, which the rows expect to keep {:age
  // 20} and drop {:age 17}.
  void compare(std::string_view name, std::string_view key, heap::CompareOp op, VMValue value) {
    OpticKind o = OpticKind::with_key(K::Compare, box(kw(key)));
    o.op = op;
    o.value = value;
    bind(name, std::move(o));
  }
  // Exposes the VM so callers can reach optic_each, alloc_string and the heap while the inhibitor
  // is still held.
  VM& vm() { return vm_; }

 private:
  // Declared before vm_ and no_gc_ on purpose: no_gc_ is initialised from r_, so r_ must be bound
  // first. Moving this field below no_gc_ would make no_gc_ read an unbound reference.
  OpticRuntime& r_;
  VM& vm_;
  // Holds off collection for the whole life of the HandMade. A key box made by box() is therefore
  // not collected before the optic that refers to it has been bound as a global.
  GcInhibitScope no_gc_{r_.rt().vm().heap()};
};

// =============================================================================================
// Coercion and constructors
// =============================================================================================

TEST(OpticModelTest, CoercionOfPlainValues) {
  // Each test gets its own runtime, so globals bound in one test never leak into another.
  OpticRuntime r;
  // Each row pairs a source with its expected printed result or error text. Keywords, symbols,
  // strings, integers and vectors act as optics, and nested vectors flatten: [:a [:b [0]]] reads
  // :a, then :b, then index 0 of {:a {:b [7]}}, giving 7. Lists, nil, booleans, floats, ratios,
  // maps, sets, functions and atoms are rejected, including inside a vector.
  run_rows(r, {
      {"(view :a {:a 1})", "1"},
      {"(view 'a '{a 1})", "1"},
      {"(view \"a\" {\"a\" 1})", "1"},  // string keys are looked up by content
      {"(view (str \"a\") {\"a\" 1})", "1"},
      {"(view 1 [5 6])", "6"},
      {"(view [] 5)", "5"},
      {"(view-all [] 5)", "[5]"},
      {"(view [:a :b] {:a {:b 2}})", "2"},
      {"(view [:a [:b [0]]] {:a {:b [7]}})", "7"},
      {"(view [:a each] {:a #{3}})", "3"},
      {"(view '(:a) {:a 1})", "error: Type error: expected an optic"},
      {"(view nil {})", "error: Type error: expected an optic"},
      {"(view true {})", "error: Type error: expected an optic"},
      {"(view 1.5 [1 2])", "error: Type error: expected an optic"},
      {"(view 1/2 [1 2])", "error: Type error: expected an optic"},
      {"(view {:a 1} {})", "error: Type error: expected an optic"},
      {"(view #{:a} {})", "error: Type error: expected an optic"},
      {"(view even? 2)", "error: Type error: expected an optic"},
      {"(view (atom 1) 2)", "error: Type error: expected an optic"},
      {"(view [:a 1.5] {:a [1]})", "error: Type error: expected an optic"},
      {"(view [:a [nil]] {:a [1]})", "error: Type error: expected an optic"},
      {"(view)", "error: Wrong number of arguments: expected 2, got 0"},
      {"(view-all :a {} 1)", "error: Wrong number of arguments: expected 2, got 3"},
  });
}

TEST(OpticModelTest, Constructors) {
  OpticRuntime r;
  // *> composes left to right and <* right to left, so (<* :b :a) reads :a first and then :b,
  // giving 2. A negative _idx counts from the end: -1 on [1 2 3] gives 3. filtered accepts a
  // string when constructed and only fails when the optic calls it.
  run_rows(r, {
      {"(*>)", "error: Wrong number of arguments: expected 1, got 0"},
      {"(<*)", "error: Wrong number of arguments: expected 1, got 0"},
      {"(view (*> :a) {:a 1})", "1"},
      {"(view (*> :a 0 :b) {:a [{:b 3}]})", "3"},
      {"(view (<* :b :a) {:a {:b 2}})", "2"},
      {"(view (*> (*> :a) (*> :b)) {:a {:b 4}})", "4"},
      {"(*> :a nil)", "error: Type error: expected an optic"},
      {"(<* 1.5 :a)", "error: Type error: expected an optic"},
      {"(view (_idx -1) [1 2 3])", "3"},
      {"(_idx 1.0)", "error: Type error: _idx requires an integer"},
      {"(_idx)", "error: Wrong number of arguments: expected 1, got 0"},
      {"(_idx 1 2)", "error: Wrong number of arguments: expected 1, got 2"},
      {"(filtered 5)", "error: Type error: filtered requires a predicate function or keyword"},
      {"(filtered 'sym)", "error: Type error: filtered requires a predicate function or keyword"},
      {"(filtered)", "error: Wrong number of arguments: expected 1, got 0"},
      {"(view (filtered \"s\") 1)", "error: Value is not callable"},  // kept; fails when called
      {"(_slice 1.0 nil)", "error: Type error: _slice start must be integer or nil"},
      {"(_slice nil :x)", "error: Type error: _slice end must be integer or nil"},
      {"(_slice :x :y)", "error: Type error: _slice start must be integer or nil"},
      {"(_slice 1)", "error: Wrong number of arguments: expected 2, got 1"},
      {"(_when :a)", "error: Type error: _when requires a predicate function"},
      {"(_when nil)", "error: Type error: _when requires a predicate function"},
      {"(view (_when even?) 4)", "4"},
      {"(view (_when pos?) -1)", "nil"},
      {"(_first 1.5)", "error: Type error: expected an optic"},
      {"(_first)", "error: Wrong number of arguments: expected 1, got 0"},
      {"(view (_first [each :a]) [{:b 1} {:a 2}])", "2"},
      {"(lens first identity)", "error: Type error: lens getter must be a function"},
      {"(lens identity first)", "error: Type error: lens setter must be a function"},
      {"(lens 1 2)", "error: Type error: lens getter must be a function"},
      {"(lens identity)", "error: Wrong number of arguments: expected 2, got 1"},
      {"(view (lens (fn [s] (get s :a)) identity) {:a 7})", "7"},
      {"(view (lens [1] identity) {:a 7})", "error: Value is not callable"},
  });
}

// =============================================================================================
// Single focus and all foci
// =============================================================================================

TEST(OpticReadTest, KeyIndexSome) {
  OpticRuntime r;
  // A key optic on nil yields nil, but on a vector or number it raises. Index optics wrap
  // negatives once: -1 on [1 2 3] is 3, while 3 and -4 fall outside and yield nil. nil and a
  // missing key are no focus, so view-all gives [], while false is a real focus.
  run_rows(r, {
      {"(view :a nil)", "nil"},
      {"(view :a [1 2])", "error: Type error: key optic requires a map or variant"},
      {"(view :a 5)", "error: Type error: key optic requires a map or variant"},
      {"(view :b {:a 1})", "nil"},
      {"(view :r (Circle 2))", "2"},
      {"(view :h (Circle 2))", "nil"},
      {"(view \"r\" (Circle 2))", "nil"},
      {"(view -1 [1 2 3])", "3"},
      {"(view 3 [1 2 3])", "nil"},
      {"(view -4 [1 2 3])", "nil"},
      {"(view 0 '(7 8))", "7"},
      {"(view 0 nil)", "nil"},
      {"(view 0 \"ab\")", "error: Type error: index optic requires a sequence"},
      {"(view 0 {0 1})", "error: Type error: index optic requires a sequence"},
      {"(view _some nil)", "nil"},
      {"(view _some false)", "false"},
      {"(view-all _some false)", "[false]"},
      {"(view-all _some nil)", "[]"},
      {"(view-all :a {:a nil})", "[]"},
      {"(view-all :a {:a false})", "[false]"},
      {"(view-all 9 [1])", "[]"},
  });
}

TEST(OpticReadTest, Traversals) {
  OpticRuntime r;
  // Slice bounds are clamped to the sequence. -2 on [1 2 3 4] starts at index 2, giving [3 4]; a
  // start past the end gives an empty result. deep lists each node before its children, in order:
  // the whole vector, 1, [2 3], 2, 3, {:a 4}, 4.
  run_rows(r, {
      {"(view-all (_slice -2 nil) [1 2 3 4])", "[3 4]"},
      {"(view-all (_slice 3 1) [1 2 3 4])", "[]"},
      {"(view-all (_slice 10 nil) [1 2 3])", "[]"},
      {"(view-all (_slice nil 99) [1 2])", "[1 2]"},
      {"(view-all (_slice -99 -1) '(1 2 3))", "[1 2]"},
      {"(view-all (_slice nil nil) nil)", "[]"},
      {"(view-all (_slice 0 1) :x)", "error: Type error: slice requires a sequence"},
      {"(view (_slice 1 nil) [1 2 3])", "2"},
      {"(view (_slice 5 nil) [1 2])", "nil"},
      {"(view (_slice 0 1) {})", "error: Type error: slice requires a sequence"},
      {"(view-all each [1 2])", "[1 2]"},
      {"(view-all each '(1 2))", "[1 2]"},
      {"(view-all each #{})", "[]"},
      {"(view-all each nil)", "[]"},
      {"(view-all each #{7})", "[7]"},
      {"(view-all each {:a 1})", "error: Type error: each requires a sequence or set"},
      {"(view-all each \"ab\")", "error: Type error: each requires a sequence or set"},
      {"(view each [3 4])", "3"},
      {"(view each [])", "nil"},
      {"(view each {:a 1})", "error: Type error: each requires a sequence or set"},
      {"(view-all _vals {:a 1})", "[1]"},
      {"(view-all _vals nil)", "error: Type error: vals requires a map"},
      {"(view-all _keys {:a 1})", "[:a]"},
      {"(view-all _keys [])", "error: Type error: keys requires a map"},
      {"(view _vals {})", "nil"},
      {"(view _keys {:k 1})", ":k"},
      {"(view _keys nil)", "error: Type error: keys requires a map"},
      {"(view-all deep [1 [2 3] {:a 4}])", "[[1 [2 3] {:a 4}] 1 [2 3] 2 3 {:a 4} 4]"},
      {"(view-all deep nil)", "[nil]"},
      {"(view-all deep {[1] 2})", "[{[1] 2} 2]"},  // keys are never foci
      {"(view-all deep #{[1]})", "[#{[1]} [1] 1]"},  // sets are entered
      {"(view-all deep (Rect 1 [2]))", "[(Rect 1 [2]) 1 [2] 2]"},
      {"(view deep 5)", "5"},
      {"(view-all DEEP [[]])", "[[[]] []]"},
  });
}

TEST(OpticReadTest, FiltersCustomAndCompositions) {
  OpticRuntime r;
  // In view-all, a composition drops an element its next part cannot read, yet the same part
  // applied alone still raises. [:a] on 5 gives [], while :a on 5 is an error. A keyword filter
  // tests that key on maps and on variant fields, and gives nil for other values.
  run_rows(r, {
      {"(view-all [each :a] [{:a 1} 5 {:a 2}])", "[1 2]"},  // the failing element adds nothing
      {"(view [each :a] [5])", "error: Type error: key optic requires a map or variant"},
      {"(view-all [:a] 5)", "[]"},
      {"(view-all :a 5)", "error: Type error: key optic requires a map or variant"},
      {"(view [:a :b] {})", "nil"},  // nil passes on to the next part
      {"(view [:a 0] {})", "nil"},
      {"(view-all [each each] [[1 2] [3] 4])", "[1 2 3]"},
      {"(view-all [each (filtered :ok)] [{:ok true} {:ok false} 3])", "[{:ok true}]"},
      {"(view (filtered :ok) {:ok false})", "nil"},
      {"(view (filtered :ok) {:ok 1})", "{:ok 1}"},
      {"(view (filtered :ok) 3)", "nil"},
      {"(view (filtered :r) (Circle 0))", "(Circle 0)"},
      {"(view (filtered :w) (Circle 0))", "nil"},
      {"(view (filtered even?) 4)", "4"},
      {"(view (filtered even?) 3)", "nil"},
      {"(view (filtered pos?) 3)", "3"},
      {"(view-all (filtered pos?) 3)", "[3]"},
      {"(view (filtered pos?) :x)", "error: Type error: expected numbers"},
      {"(view-all (_when (fn [x] nil)) 3)", "[]"},
      {"(view (lens (fn [s] (get s :a)) identity) nil)", "nil"},
      {"(view-all (lens (fn [s] (get s :a)) identity) {:a 7})", "[7]"},
      {"(view-all (lens (fn [s] nil) identity) {:a 7})", "[]"},
      {"(view (*> each (lens (fn [s] (* s 10)) identity)) [4 5])", "40"},
  });
}

// A composition passes over an element that a part cannot read, never over an error that a
// called predicate or getter raised (even one from an optic read inside it).
TEST(OpticReadTest, CompositionsPassOverOnlyUnreadableTargets) {
  OpticRuntime r;
  // The last two rows show that a handler resuming with false answers for the failing predicate,
  // so 0 is dropped and the result is [1 2].
  run_rows(r, {
      {"(view-all [each (_first [:a :b])] [5 {:a {:b 1}} {:a 2}])", "[1]"},
      {"(view-all [each (_slice 0 1)] [[1 2] {:a 1} nil])", "[1]"},
      {"(view-all [each _vals] [{:a 1} [2]])", "[1]"},
      {"(view-all [each 0] [[1] :k])", "[1]"},
      {"(view-all [each (filtered (fn [x] (/ 1 x)))] [1 0 2])", "error: Division by zero"},
      {"(view-all [each (_when (fn [x] (assert (pos? x)) true))] [1 -1])",
       "error: Assertion failed: assertion failed"},
      {"(view-all [each (_when neg?)] [1 [2] -3])", "error: Type error: expected numbers"},
      {"(view-all [each (filtered even?)] [2 :k])", "error: Type error: even? requires an integer"},
      {"(view-all [each (lens (fn [s] (/ 1 s)) identity)] [1 0])", "error: Division by zero"},
      {"(view-all [each (_when (fn [x] (view :a x)))] [{:a 1} 5])",
       "error: Type error: key optic requires a map or variant"},
      {"(view-all [deep (_when pos?)] [1])", "error: Type error: expected numbers"},
      {"(view-all (*> each (*> each (_when neg?))) [[-1] [[2]]])", "error: Type error: expected numbers"},
      // An exn handler still sees the error, and may answer for the predicate.
      {"(with-handler [exn] (view-all [each (filtered (fn [x] (/ 1 x)))] [1 0 2])"
       " :handle (raise [e k] (:type e)))",
       ":division-by-zero"},
      {"(with-handler [exn] (view-all [each (filtered (fn [x] (/ 1 x)))] [1 0 2])"
       " :handle (raise [e k] (k false)))",
       "[1 2]"},
  });
}

// =============================================================================================
// First focus
// =============================================================================================

TEST(OpticReadTest, FirstFocus) {
  OpticRuntime r;
  // A _first search skips elements with no focus. In the first row, {:a nil} and {:b 1} yield
  // none, so the search reaches {:a 2} and returns 2. Under DEEP, TypeErrors are passed over and
  // the walk continues, but an assertion raised by a predicate still escapes. A step that several
  // others follow is tried one focus at a time until a later step finds something.
  run_rows(r, {
      {"(view (_first (*> each :a)) [{:a nil} {:b 1} {:a 2}])", "2"},
      {"(view (_first (*> each :a)) #{{:a 1}})", "nil"},  // Each walks only sequences here
      {"(view (_first (*> each :a)) [5 {:a 1}])", "error: Type error: key optic requires a map or variant"},
      {"(view (_first (*> DEEP (_when map?))) [1 [{:k 1}]])", "{:k 1}"},
      {"(view (_first [DEEP :a]) [5 {:a 0}])", "0"},  // TypeErrors under Deep are passed over
      {"(view (_first [DEEP (_when neg?)]) [1 [2 -3] -4])", "-3"},
      {"(view (_first [DEEP (_when neg?)]) {:a 1 :b (Circle -2)})", "-2"},
      {"(view (_first [DEEP (_when set?)]) [#{[-1]}])", "#{[-1]}"},
      {"(view (_first [DEEP each (_when neg?)]) [#{-1}])", "nil"},  // sets are not entered
      {"(view (_first [DEEP (_when (fn [x] (assert (not= x 2)) false))]) [1 2])",
       "error: Assertion failed: assertion failed"},
      {"(view (_first deep) 5)", "5"},
      {"(view (_first each) [nil 2])", "nil"},
      {"(view (_first (_slice 1 nil)) [1 2 3])", "2"},
      {"(view (_first _vals) {:a 1})", "1"},
      {"(view (_first _keys) {})", "nil"},
      {"(view (_first []) 5)", "5"},
      {"(view (_first (_first [each each])) [[] [8 9]])", "8"},
      {"(view (_first [(_slice 1 nil) :a]) [{:a 1} {:a 2}])", "2"},
      {"(view (_first [each deep (_when pos?)]) [[-1] [-2 3]])", "3"},
      {"(view (_first [[each :a] :b]) [{:a {:b 1}} {:a {:b 2}}])", "1"},
      // A First before other steps hands them its first focus only.
      {"(view [(_first each) :a] [{:b 1} {:a 2}])", "nil"},
      {"(view (_first [each (_first each) :a]) [[{:b 1}] [{:a 2}]])", "2"},
      {"(view (_first [(_first [DEEP :a]) :b]) [5 {:a {:b 1}}])", "1"},
      {"(view (_first [(_first 7) :a]) {:a 5})",
       "error: Type error: index optic requires a sequence"},
      {"(view-all (_first each) [1 2])", "[1]"},
      {"(view-all (_first each) [])", "[]"},
      // Every step with several foci before the last tries them all in turn, as view-all
      // reads them: slices, map values and keys, compositions (a path query's steps).
      {"(view-all (_first [(_slice 0 2) (filtered map?) :a]) [1 {:a 2}])", "[2]"},
      {"(view (_first [(_slice 1 2) (_when pos?)]) [5 -1 2])", "nil"},
      {"(view (_first [(_slice 1 nil) (_when pos?)]) [5 -1 2])", "2"},
      {"(view (_first [(_slice 0 2) :a]) 5)", "error: Type error: slice requires a sequence"},
      {"(view (_first [_vals (filtered map?) :a]) {:x 1 :y {:a 2} :z 3})", "2"},
      {"(view (_first [_keys (_when keyword?)]) {1 2 :k 3 4 5})", ":k"},
      {"(view (_first [[each (filtered map?)] :a]) [1 {:a 2}])", "2"},
      {"(view (_first #x\"/users/*[.age > 18]/name\") {:users [{:age 9 :name \"A\"}"
       " {:age 20 :name \"B\"} {:age 30 :name \"C\"}]})",
       "\"B\""},
  });
}

// =============================================================================================
// Compare and FalsyKey (made only by path queries; built by hand here)
// =============================================================================================

TEST(OpticReadTest, CompareAndFalsyKey) {
  OpticRuntime r;
  using Op = heap::CompareOp;
  {
    // The block ends the HandMade, and with it the collection inhibitor, before run_rows evaluates
    // any source.
    HandMade h(r);
    h.compare("age>=18", "age", Op::Gte, VMValue::integer(18));
    h.compare("age>0", "age", Op::Gt, VMValue::integer(0));
    h.compare("age<2.5", "age", Op::Lt, VMValue::floating(2.5));
    // Every ordering against NaN is false, so age<=nan keeps nothing, even {:age 1.0}.
    h.compare("age<=nan", "age", Op::Lte, VMValue::floating(std::nan("")));
    h.compare("age=1", "age", Op::Eq, VMValue::integer(1));
    h.compare("age!=1", "age", Op::Neq, VMValue::integer(1));
    h.compare("r<2", "r", Op::Lt, VMValue::integer(2));
    // The operand is a heap string, which the rows compare by content: {:name "bob"} passes, while
    // the keyword :bob does not.
    h.compare("name=bob", "name", Op::Eq, h.vm().alloc_string("bob"));
    // FalsyKey keeps a value unless its :deleted is truthy. A missing key, false, nil and non-map
    // values such as 5 or (Circle 1) all pass.
    h.bind("nodel", OpticKind::with_key(K::FalsyKey, h.box(h.kw("deleted"))));
    // The key here is a string, not a keyword. A map with "k" bound to 1 is dropped, while a
    // variant is kept, as the rows' comment notes.
    h.bind("no-k", OpticKind::with_key(K::FalsyKey, h.box(h.vm().alloc_string("k"))));
    // Only the operand is set, and the key is a string. The rows use this optic to show canonical
    // lookup of a string key in a map and no match on a variant.
    OpticKind str_compare = OpticKind::with_key(K::Compare, h.box(h.vm().alloc_string("k")));
    str_compare.value = VMValue::integer(1);
    h.bind("k=1", std::move(str_compare));
  }
  // Integers and floats are compared numerically, so {:age 18.0} passes age>=18. The last row
  // shows a Compare step under DEEP inside a _first: {:age 3} fails, and the search continues into
  // :kids, reaching {:age 30} before {:age 20}.
  run_rows(r, {
      {"(view-all [each age>=18] [{:age 20} {:age 17} {:age 18.0} {:age 40/2} {} 5])",
       "[{:age 20} {:age 18}]"},  // 18.0 passes; ratios are no numbers for the orderings
      {"(view-all [each age>0] [{:age 1/2} {:age 1} {:age nil} {:age \"1\"}])", "[{:age 1}]"},
      {"(view-all [each age<2.5] [{:age 2} {:age 2.5}])", "[{:age 2}]"},
      {"(view-all age<=nan {:age 1.0})", "[]"},
      {"(view-all [each age=1] [{:age 1.0} {:age 1} {:age 1/1} {:age 2}])",
       "[{:age 1} {:age 1} {:age 1/1}]"},  // 1.0, 1 and 1/1 equal 1
      {"(view-all [each age!=1] [{:age 1.0} {} 7])", "[{} 7]"},
      {"(view-all [each r<2] [(Circle 1) (Circle 3) (Rect 1 1)])", "[(Circle 1)]"},
      {"(view-all [each name=bob] [{:name \"bob\"} {:name :bob}])", "[{:name \"bob\"}]"},
      {"(view age=1 {:age 1})", "{:age 1}"},
      {"(view age=1 {:age 2})", "nil"},
      {"(view-all k=1 {\"k\" 1})", "[{\"k\" 1}]"},  // canonical lookup of a string key
      {"(view-all k=1 (Circle 1))", "[]"},
      {"(view-all [each nodel] [{:deleted true} {:deleted false} {} {:deleted nil} 5 (Circle 1)])",
       "[{:deleted false} {} {:deleted nil} 5 (Circle 1)]"},
      {"(view-all no-k {\"k\" 1})", "[]"},
      {"(view-all no-k {\"k\" false})", "[{\"k\" false}]"},
      {"(view-all no-k (Circle 1))", "[(Circle 1)]"},  // not a keyword: holds
      {"(view (_first [DEEP age>=18]) [{:age 3 :kids [{:age 30}]} {:age 20}])", "{:age 30}"},
  });
}

// =============================================================================================
// Optics whose parts are not what they should be
// =============================================================================================

TEST(OpticReadTest, BrokenParts) {
  OpticRuntime r;
  {
    // Each optic below has a part of the wrong kind where the walk expects an optic, a key box or
    // a callable.
    HandMade h(r);
    // A key box holding the keyword :a, used where an optic is expected.
    const HeapKey not_optic = h.box(h.kw("a"));
    OpticKind compose = OpticKind::simple(K::Compose);
    compose.parts = {h.vm().optic_each(), not_optic};
    h.bind("bad-compose", std::move(compose));
    OpticKind stale = OpticKind::simple(K::Compose);
    // A heap key made by hand rather than returned by the heap. Reading it gives the same compose
    // error as a part that is not an optic.
    stale.parts = {HeapKey{999999, 3}};
    h.bind("stale-compose", std::move(stale));
    // A First whose inner slot holds a key box instead of an optic.
    h.bind("bad-first", OpticKind::with_key(K::First, not_optic));
    // A Key optic whose key slot holds an optic instead of a key box. The rows show the error even
    // on nil data, so the key box is checked before nil is handled.
    h.bind("bad-key", OpticKind::with_key(K::Key, h.vm().optic_each()));
    // A Filtered optic whose box holds an integer, neither a keyword nor a native. The rows expect
    // no focus rather than an error.
    h.bind("int-filter", OpticKind::with_key(K::Filtered, h.box(VMValue::integer(1))));
    // A When optic whose predicate is a keyword box; applying it raises "Value is not callable".
    h.bind("kw-when", OpticKind::with_key(K::When, not_optic));
  }
  // A bad part inside a composition raises even when the walk has no elements to visit, as the
  // view-all over [] shows.
  run_rows(r, {
      {"(view bad-compose [1])", "error: Type error: compose requires optics"},
      {"(view-all bad-compose [1])", "error: Type error: compose requires optics"},
      {"(view-all bad-compose [])", "error: Type error: compose requires optics"},
      {"(view stale-compose 1)", "error: Type error: compose requires optics"},
      {"(view (_first bad-compose) [1])", "error: Type error: compose requires optics"},
      {"(view bad-first 1)", "error: Type error: first requires an optic"},
      {"(view-all bad-first 1)", "error: Type error: first requires an optic"},
      {"(view bad-key {:a 1})", "error: Type error: expected a key box"},
      {"(view bad-key nil)", "error: Type error: expected a key box"},
      {"(view int-filter 5)", "nil"},  // a key box holding neither keyword nor native fails
      {"(view-all int-filter 5)", "[]"},
      {"(view kw-when 5)", "error: Value is not callable"},
  });
}

// =============================================================================================
// Length and nesting
// =============================================================================================

// A path of 20000 keys, written as a flat vector, a flat composition, compositions nested to
// the left and to the right, vectors nested in vectors and a path query, read from data nested
// as deep on a small stack: every reader walks it without C++ recursion per step.
TEST(OpticNestingTest, PathsOfAnyLengthAreRead) {
  OpticRuntime r;
  // Runs the rows on a small stack, so any C++ recursion per path step over 20000 keys would
  // overflow instead of passing.
  optic_testing::on_small_stack([&] {
    // ks holds 20000 :a keys, and (sett ks 1 {}) builds 20000 nested maps with 1 at the bottom.
    // Every spelling of the path (flat vector, *> of all keys, left and right folds, nested
    // vectors, xpath query) must read that 1.
    run_rows(r, {
        {"(def n 20000) (def ks (vec (repeat n :a))) (def data (sett ks 1 {})) nil", "nil"},
        {"(def left (reduce (fn [o k] (*> o k)) :a (repeat (- n 1) :a))) nil", "nil"},
        {"(def right (reduce (fn [o k] (*> k o)) :a (repeat (- n 1) :a))) nil", "nil"},
        {"(def vecs (reduce (fn [o k] [o k]) :a (repeat (- n 1) :a))) nil", "nil"},
        {"(def query (xpath (apply str (repeat n \"/a\")))) nil", "nil"},
        {"[(view ks data) (view (apply *> ks) data) (view left data) (view right data)"
         " (view vecs data) (view query data)]",
         "[1 1 1 1 1 1]"},
        {"[(view-all ks data) (view-all left data) (view-all right data) (view-all query data)]",
         "[[1] [1] [1] [1]]"},
        {"[(view (_first ks) data) (view (_first left) data) (view (_first right) data)"
         " (view (_first (*> each (apply *> ks))) [{} data])]",
         "[1 1 1 1]"},
        // Each and Deep steps, which try one candidate after another.
        {"(def tower (reduce (fn [x _] [x]) 7 (repeat n 0))) nil", "nil"},
        {"(view (_first (*> (vec (repeat n each)) [(_when number?)])) tower)", "7"},
        {"(view (_first (vec (repeat n DEEP))) 5)", "5"},
    });
  });
}

// Compositions read over several foci (a Deep composed with a composition holding a Deep, ...)
// recurse in C++, as far as the stack allows; past that, a catchable error. Nests of Firsts do
// not recurse (a First around a composition holding a First, ...).
TEST(OpticNestingTest, NestedOpticsFailCleanly) {
  OpticRuntime r;
  // deeps-n nests 100000 compositions of deep, so view-all runs out of stack and raises a Value
  // error. A handler sees that error with :type :value-error. firsts-n nests 100000 Firsts and is
  // read, set and updated without that limit.
  run_rows(r, {
      {"(def wrap (fn [f o n] (reduce (fn [o _] (f o)) o (repeat n 0)))) nil", "nil"},
      {"(def firsts (fn [o] (_first [o]))) (def deeps (fn [o] (*> deep o))) nil", "nil"},
      {"[(view (wrap firsts each 20) [3]) (sett (wrap firsts each 20) 4 [3])]", "[3 [4]]"},
      {"(view-all (wrap deeps (_when number?) 2) [1])", "[1 1]"},
      {"(view (_first (wrap deeps (_when number?) 10)) [[5]])", "5"},
      {"(def firsts-n (wrap firsts each 100000)) (def deeps-n (wrap deeps :a 100000)) nil", "nil"},
      {"(view-all deeps-n [1 2])",
       "error: Value error: stack overflow: optics nested too deeply for the C++ stack"},
      {"(with-handler [exn] (view-all deeps-n [1 2]) :handle (raise [e k] (:type e)))",
       ":value-error"},
      // A First inside the path of a First is walked in its place, and a chain of First around
      // First is followed in a loop: such nests take no C++ stack of their own.
      {"(view firsts-n [3])", "3"},
      {"(view-all firsts-n [3])", "[3]"},
      {"(over firsts-n (fn [x] 4) [3])", "[4]"},
      {"(sett firsts-n 4 [3])", "[4]"},
      {"(view (wrap (fn [o] [(_first o)]) each 100000) [3])", "3"},
      {"(view (wrap _first each 100000) [3])", "3"},
  });
}

TEST(OpticNestingTest, DeepDataIsWalkedIteratively) {
  OpticRuntime r;
  // tower is -1 wrapped in 100000 vectors, too deep to print. deep visits the 100000 vectors plus
  // -1, giving 100001 foci. The first-focus and view-all searches under DEEP each reach -1 as the
  // only number.
  run_rows(r, {
      {"(def wrap (fn [x n] (if (= n 0) x (wrap [x] (- n 1)))))", "<object>"},
      {"(def tower (wrap -1 100000)) nil", "nil"},  // (too deep for the test's printer)
      {"(count (view-all deep tower))", "100001"},
      {"(view (_first [DEEP (_when number?)]) tower)", "-1"},
      {"(view (_first [DEEP (_when (fn [x] (= x -1)))]) tower)", "-1"},
      {"(view-all [DEEP (_when number?)] tower)", "[-1]"},
  });
}

}  // namespace
}  // namespace tarvolk::vm
