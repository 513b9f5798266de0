// Everyday work on large inputs whose cost once grew with the square of the input: equality of
// sets and maps whose members were made apart, canonical keys made of such sets, `distinct`
// over every kind of element, and popping a vector in a loop. Each row runs within 5 seconds
// in the release build (the quadratic forms took minutes, or ran out of memory); other builds
// skip the table (core/vm/equality_walk.h, core/vm/natives/internal.cpp,
// core/support/persistent_vector.h).
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "core/vm/interface.h"
#include "runtime_test_util.h"

namespace tarvolk::vm {
namespace {

using testing::eval;

TEST(LinearCost, LargeInputsWithinFiveSecondsARow) {
#if !defined(__OPTIMIZE__) || defined(__SANITIZE_ADDRESS__) || defined(TARVOLK_GC_STRESS)
  GTEST_SKIP() << "timed in the release build only";
#endif
  auto made = Runtime::with_stdlib();
  ASSERT_TRUE(made.is_ok());
  Runtime& rt = *made.value();
  ASSERT_EQ(eval(rt,
                 "(defdata Pt (P [x y])) "
                 "(defn strs [n] (set (map (fn [i] (str \"s\" i)) (range n)))) "
                 "(defn vecs [n] (set (map (fn [i] [i]) (range n)))) "
                 "(defn pop-all [f n] (count (loop [v (vec (range n))] "
                 "  (if (empty? v) v (recur (f v)))))) nil"),
            "nil");
  struct Row {
    const char* src;
    const char* want;
  } rows[] = {
      // Sets and maps whose members and keys were made apart.
      {"(= (set (map (fn [i] [i]) (range 20000))) (set (map (fn [i] [i]) (range 20000))))",
       "true"},
      {"(= (strs 50000) (strs 50000))", "true"},
      {"(= (into {} (map (fn [i] [(str \"k\" i) i]) (range 50000))) "
       "(into {} (map (fn [i] [(str \"k\" i) i]) (range 50000))))",
       "true"},
      // Canonical keys made of such sets.
      {"(vals (frequencies [(strs 50000) (strs 50000)]))", "(2)"},
      {"(vals (frequencies [(vecs 20000) (vecs 20000)]))", "(2)"},
      {"(let [a (strs 50000) b (strs 50000)] (get (assoc {a 1} b 2) a))", "2"},
      // distinct over every kind of element.
      {"(count (distinct (map (fn [i] (P i i)) (range 50000))))", "50000"},
      {"(count (distinct (map (fn [i] (/ 0.0 0.0)) (range 50000))))", "50000"},
      {"(count (distinct (map (fn [i] (fn [] i)) (range 20000))))", "20000"},
      {"(count (distinct (map (fn [i] (atom i)) (range 50000))))", "50000"},
      {"(count (distinct (map (fn [i] (re-pattern (str \"a\" i))) (range 10000))))", "10000"},
      {"(count (distinct (map (fn [i] [[[[[i]]]]]) (range 50000))))", "50000"},
      {"(count (distinct (map (fn [i] {:p (P i i)}) (range 50000))))", "50000"},
      // Popping a vector.
      {"(pop-all butlast 100000)", "0"},
      {"(pop-all drop-last 100000)", "0"},
      {"(pop-all (fn [v] (take (dec (count v)) v)) 100000)", "0"},
  };
  for (const Row& row : rows) {
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(eval(rt, row.src), row.want) << row.src;
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    EXPECT_LT(took.count(), 5.0) << row.src;
  }
}

}  // namespace
}  // namespace tarvolk::vm
