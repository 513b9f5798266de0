// Tests of `=`, canonical map keys and set members, as programs see them, on values nested
// deeper than any recursion could follow and on values that hold one collection in many
// places (core/vm/equality_walk.h, core/vm/hashcons.cpp).
#include <gtest/gtest.h>

#include <string>

#include "core/vm/interface.h"
#include "runtime_test_util.h"

namespace tarvolk::vm {
namespace {

using testing::eval;

#if defined(TARVOLK_GC_STRESS)
constexpr int kDeep = 2000;  // every allocation of the building loops marks the whole value
#else
constexpr int kDeep = 100000;
#endif

// Builders of nested values. `leaf` tells two builds apart at the bottom only. Vector and list
// literals, `#{}` and `{}` literals canonicalise their members and keys; `conj` and `hash-map`
// do not, so those values compare by searching.
constexpr const char* kBuilders = R"(
(defn nestv [n leaf] (loop [i 0 v [leaf]] (if (< i n) (recur (+ i 1) [v]) v)))
(defn nestl [n leaf] (loop [i 0 v (list leaf)] (if (< i n) (recur (+ i 1) (list v)) v)))
(defn nests [n leaf] (loop [i 0 v #{leaf}] (if (< i n) (recur (+ i 1) #{v 2}) v)))
(defn nestsc [n leaf] (loop [i 0 v #{leaf}] (if (< i n) (recur (+ i 1) (conj #{2} v)) v)))
(defn nestm [n leaf] (loop [i 0 v {leaf 0}] (if (< i n) (recur (+ i 1) {v i}) v)))
(defn nestmc [n leaf] (loop [i 0 v {leaf 0}] (if (< i n) (recur (+ i 1) (hash-map v i :k 1)) v)))
(defdata Box (Box [x]))
(defn nestb [n leaf] (loop [i 0 v leaf] (if (< i n) (recur (+ i 1) (Box v)) v)))
(defn dag [n leaf] (loop [i 0 v [leaf]] (if (< i n) (recur (+ i 1) [v v]) v)))
(defn probe [a b] [(= a b) (get {a 1} b) (count #{a b}) (contains? #{a} b)])
)";

class DeepEquality : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(eval(rt_, kBuilders).rfind("error", 0), std::string::npos); }
  Runtime rt_;
};

// Equal content at every depth is one map key and one set member; content that differs only
// at the bottom is not.
TEST_F(DeepEquality, NestedContentAtAnyDepth) {
  constexpr const char* kEqual = "[true 1 1 true]";
  constexpr const char* kDifferent = "[false nil 2 false]";
  struct Case {
    const char* builder;
    int depth;
  } cases[] = {
      {"nestv", 200},  {"nestv", 1000},  {"nestv", kDeep},  {"nestl", 1000},  {"nestl", kDeep},
      {"nests", 200},  {"nests", 401},   {"nests", kDeep},  {"nestsc", 401},  {"nestsc", kDeep},
      {"nestm", 401},  {"nestm", kDeep}, {"nestmc", 401},   {"nestmc", kDeep}, {"nestb", 1000},
      {"nestb", kDeep},
  };
  for (const Case& c : cases) {
    const std::string n = std::to_string(c.depth), f = c.builder;
    const std::string same = "(probe (" + f + " " + n + " 1) (" + f + " " + n + " 1))";
    const std::string apart = "(probe (" + f + " " + n + " 1) (" + f + " " + n + " 3))";
    EXPECT_EQ(eval(rt_, same), kEqual) << same;
    EXPECT_EQ(eval(rt_, apart), kDifferent) << apart;
  }
  // A list equals a vector with equal elements, but as keys they stay apart.
  for (int depth : {1, 1000, kDeep}) {
    const std::string n = std::to_string(depth);
    EXPECT_EQ(eval(rt_, "(probe (nestl " + n + " 1) (nestv " + n + " 1))"), "[true nil 2 true]")
        << depth;
  }
  // 1 equals 1.0 in `=` at the bottom of nested sets and maps; keys keep them apart.
  for (const char* f : {"nests", "nestsc", "nestm", "nestmc"}) {
    const std::string src = std::string("(probe (") + f + " 1000 1) (" + f + " 1000 1.0))";
    EXPECT_EQ(eval(rt_, src), "[true nil 2 true]") << src;
  }
}

// Level i is [x x] with x level i - 1: 40 levels expand to 2^40 leaves.
TEST_F(DeepEquality, SharedStructureCostsItsDistinctObjects) {
  EXPECT_EQ(eval(rt_, "(probe (dag 40 1) (dag 40 1))"), "[true 1 1 true]");
  EXPECT_EQ(eval(rt_, "(probe (dag 40 1) (dag 40 2))"), "[false nil 2 false]");
  // Inside sets built without canonical members, so the members are searched for.
  EXPECT_EQ(eval(rt_, "(= (conj #{3} (dag 40 1)) (conj #{3} (dag 40 1)))"), "true");
  EXPECT_EQ(eval(rt_, "(= (hash-map (dag 40 1) (dag 40 1)) (hash-map (dag 40 1) (dag 40 1)))"),
            "true");
  EXPECT_EQ(eval(rt_, "(= (conj #{3} (dag 40 1)) (conj #{3} (dag 40 2)))"), "false");
}

}  // namespace
}  // namespace tarvolk::vm
