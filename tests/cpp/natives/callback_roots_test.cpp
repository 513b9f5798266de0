// Natives that call back keep what they hold alive while their callbacks collect
// (core/vm/callback_scope.h): one row per such native, each callback forcing a full collection
// (`gc!`) while the native's own state (a collection made only for it, its accumulator, its
// results so far) is held by nothing else. A value a native forgot to root is freed there and
// the row's result comes out wrong. The GC-stress build also collects at every collection
// point inside the callbacks. And a callback's garbage is collected while its native runs.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>

#include "core/vm/interface.h"
#include "tests/cpp/runtime/runtime_test_util.h"

namespace tarvolk::vm {
namespace {

using testing::eval;

// A runtime with the standard library and `gc!`, a host function that collects the machine's
// heap from its roots.
struct CollectingRuntime {
  std::unique_ptr<Runtime> owned = Runtime::with_stdlib().value();
  Runtime& rt = *owned;
  CollectingRuntime() {
    rt.define_fn("gc!", [](VM& vm, std::span<const VMValue>) -> NativeResult {
      vm.heap().collect();
      return Ok(VMValue::nil());
    });
  }
};

struct Row {
  const char* native;
  const char* src;
  const char* expected;
};

// Every collection below is made inline, so only the native holds it; every string the
// callbacks return is new, so only the native holds it until it returns.
constexpr Row kRows[] = {
    {"apply", "(apply (fn [a b] (gc!) [a b]) (vec (map str [1 2])))", "[\"1\" \"2\"]"},
    {"swap!", "(swap! (atom (str \"x\" 1)) (fn [v] (gc!) (str v \"!\")))", "\"x1!\""},
    {"map", "(map (fn [x] (gc!) (str x \"!\")) (vec (map str [1 2 3])))",
     "[\"1!\" \"2!\" \"3!\"]"},
    {"filter", "(filter (fn [x] (gc!) (not= x \"2\")) (vec (map str [1 2 3])))",
     "[\"1\" \"3\"]"},
    {"reduce with init", "(reduce (fn [acc x] (gc!) (conj acc (str x))) [] (vec (range 3)))",
     "[\"0\" \"1\" \"2\"]"},
    {"reduce without init", "(reduce (fn [a b] (gc!) (str a b)) (vec (map str [1 2 3])))",
     "\"123\""},
    {"reduce, no items", "(reduce (fn [] (gc!) (str \"none\")) [])", "\"none\""},
    {"reduce over a set", "(reduce (fn [acc x] (gc!) (conj acc (str x \"!\"))) [] (set [(str 1)]))",
     "[\"1!\"]"},
    {"reduce over a map",
     "(reduce (fn [acc e] (gc!) (conj acc (str (first e) (second e)))) [] (zipmap [(str \"k\")] [(str \"v\")]))",
     "[\"kv\"]"},
    {"reduce stopped early",
     "(reduce (fn [acc x] (gc!) (if (= x 2) (Reduced (str acc x)) (str acc x))) \"\" (vec (range 5)))",
     "\"012\""},
    {"sort with a comparator",
     "(sort (fn [a b] (gc!) (< (count a) (count b))) (vec (map (fn [n] (apply str (repeat n \"x\"))) [3 1 2])))",
     "(\"x\" \"xx\" \"xxx\")"},
    {"sort-by", "(sort-by (fn [s] (gc!) (count s)) (vec (map (fn [n] (apply str (repeat n \"y\"))) [2 3 1])))",
     "(\"y\" \"yy\" \"yyy\")"},
    {"doseq (reduce)",
     "(let [a (atom [])] (doseq [s (vec (map str [1 2]))] (gc!) (swap! a conj (str s \"?\"))) @a)",
     "[\"1?\" \"2?\"]"},
    {"for (map)", "(for [s (vec (map str [1 2]))] (do (gc!) (str s s)))", "[\"11\" \"22\"]"},
    // The optics keep everything they make (the coerced paths, the rebuilt parts) and every
    // result of a function they call.
    {"view through a getter",
     "(view (lens (fn [s] (gc!) (str (first s) \"!\")) (fn [s v] s)) (vec (map str [1 2])))",
     "\"1!\""},
    {"view-all through a getter",
     "(view-all [each (lens (fn [s] (gc!) (str s \"?\")) (fn [s v] v))] (vec (map str [1 2])))",
     "[\"1?\" \"2?\"]"},
    {"view of a first focus",
     "(view (_first [each (lens (fn [s] (gc!) (str s \"#\")) (fn [s v] v))]) (vec (map str [1 2])))",
     "\"1#\""},
    {"over each", "(over each (fn [x] (gc!) (str x \"!\")) (vec (map str [1 2 3])))",
     "[\"1!\" \"2!\" \"3!\"]"},
    {"over a coerced path",
     "(over [:a each] (fn [x] (gc!) (str x x)) {:a (vec (map str [1 2]))})",
     "{:a [\"11\" \"22\"]}"},
    {"over deep", "(over [deep (_when string?)] (fn [x] (gc!) (str x \"!\")) [[(str 1)] (str 2)])",
     "[[\"1!\"] \"2!\"]"},
    {"over a first focus",
     "(over (_first [each (_when (fn [x] (gc!) (= x \"2\")))]) (fn [x] (gc!) (str x \"!\")) (vec (map str [1 2 3])))",
     "[\"1\" \"2!\" \"3\"]"},
    {"sett through a predicate",
     "(sett [each (_when (fn [x] (gc!) (= x \"2\")))] (str \"z\") (vec (map str [1 2 3])))",
     "[\"1\" \"z\" \"3\"]"},
    {"sett through a setter", "(sett (lens (fn [s] s) (fn [s v] (gc!) (str s v))) (str \"b\") (str \"a\"))",
     "\"ab\""},
    {"sett of a first focus",
     "(sett (_first [each (_when (fn [x] (gc!) (= x \"3\")))]) (str \"q\") (vec (map str [1 2 3])))",
     "[\"1\" \"2\" \"q\"]"},
    // What the optics no longer need is let go (a tested predicate's result, a lens's getter
    // result once its setter has returned, what a first-focus candidate without a focus left):
    // never what they still hold.
    {"over through a lens",
     "(over [each (lens (fn [s] (gc!) (str s \"?\")) (fn [s v] (gc!) (str s v)))]"
     " (fn [x] (gc!) (str x \"!\")) (vec (map str [1 2])))",
     "[\"11?!\" \"22?!\"]"},
    {"sett through a lens and a key",
     "(sett [each (lens (fn [s] (gc!) {:k (str s)}) (fn [s v] (gc!) (str s (get v :k)))) :k]"
     " (str \"z\") (vec (map str [1 2])))",
     "[\"1z\" \"2z\"]"},
    {"view of a first focus past candidates",
     "(view (_first [each (lens (fn [s] (gc!) (str s \"#\")) (fn [s v] v))"
     " (_when (fn [x] (gc!) (= x \"2#\")))]) (vec (map str [1 2 3])))",
     "\"2#\""},
    {"over of a first focus past candidates",
     "(over (_first [each (lens (fn [s] (gc!) (str s \"#\")) (fn [s v] (gc!) (str v \"!\")))"
     " (_when (fn [x] (gc!) (= x \"2#\")))]) (fn [x] (gc!) (str x \"@\")) (vec (map str [1 2 3])))",
     "[\"1\" \"2#@!\" \"3\"]"},
    {"sett of a first focus under deep",
     "(sett (_first [deep (_when (fn [x] (gc!) (= x \"b\")))]) (str \"q\")"
     " [(vec (map str [\"a\"])) (str \"b\")])",
     "[[\"a\"] \"q\"]"},
    {"group-by (reduce)", "(get (group-by (fn [s] (gc!) (count s)) (vec (map str [1 22 3]))) 1)",
     "[\"1\" \"3\"]"},
};

TEST(CallbackRoots, ANativeKeepsItsStateAcrossCollectingCallbacks) {
  for (const Row& row : kRows) {
    CollectingRuntime c;
    EXPECT_EQ(eval(c.rt, row.src), row.expected) << row.native << ": " << row.src;
  }
}

#if !defined(TARVOLK_GC_STRESS)  // (which collects at every point: nothing to pace)
// A callback's garbage is collected while the native runs: the live objects stay far below
// the number of callbacks, each of which leaves new strings behind.
TEST(CallbackRoots, ACallbacksGarbageIsCollectedWhileTheNativeRuns) {
  constexpr const char* kShapes[] = {
      "(reduce (fn [n i] (probe) (+ n (count (str \"row-\" i)))) 0 (range 100000))",
      "(count (map (fn [i] (probe) (count (str \"row-\" i))) (range 100000)))",
      "(count (filter (fn [i] (probe) (even? (count (str \"row-\" i)))) (range 100000)))",
      "(do (dotimes [i 100000] (probe) (str \"row-\" i)) 0)",
      "(let [a (atom 0)] (dotimes [i 100000] (swap! a (fn [n] (probe) (+ n (count (str i)))))) @a)",
      "(count (sort-by (fn [i] (probe) (count (str \"row-\" i))) (range 100000)))",
      "(count (sort (fn [a b] (probe) (< (count (str a)) (count (str b)))) (range 20000)))",
      "(apply (fn [& xs] (reduce (fn [n x] (probe) (+ n (count (str x)))) 0 xs)) (range 100000))",
      "(count (over each (fn [i] (probe) (count (str \"row-\" i))) (vec (range 100000))))",
      "(count (view-all [each (lens (fn [i] (probe) (count (str \"row-\" i))) (fn [s v] v))] (vec (range 100000))))",
      "(count (sett [each (_when (fn [i] (probe) (even? (count (str \"row-\" i)))))] 0 (vec (range 100000))))",
      // What an optic only tests or reads on its way is not kept either.
      "(count (view-all [each (filtered (fn [i] (probe) (str \"row-\" i)))] (vec (range 100000))))",
      "(count (over [each (_when (fn [i] (probe) (str \"row-\" i)))] inc (vec (range 100000))))",
      "(count (over [each (lens (fn [i] (probe) (str \"row-\" i)) (fn [s v] s))] (fn [x] x)"
      " (vec (range 100000))))",
      "(count (sett [each (lens (fn [i] (probe) {:k (str i)}) (fn [s v] s)) :k] 0"
      " (vec (range 100000))))",
      "(view (_first [each (lens (fn [i] (probe) (str \"row-\" i)) (fn [s v] s))"
      " (_when (fn [x] false))]) (vec (range 100000)))",
      "(view (_first [deep (_when (fn [i] (probe) (str \"row-\" i))) (_when (fn [x] false))])"
      " (vec (range 100000)))",
  };
  for (const char* src : kShapes) {
    CollectingRuntime c;
    size_t most = 0, calls = 0;
    c.rt.define_fn("probe", [&](VM& vm, std::span<const VMValue>) -> NativeResult {
      most = std::max(most, vm.heap().live_count());
      ++calls;
      return Ok(VMValue::nil());
    });
    const std::string result = eval(c.rt, src);
    EXPECT_NE(result.rfind("error", 0), 0u) << src << ": " << result;
    EXPECT_GE(calls, size_t{20000}) << src;
    EXPECT_LT(most, size_t{20000}) << src;
  }
}
#endif

}  // namespace
}  // namespace tarvolk::vm
