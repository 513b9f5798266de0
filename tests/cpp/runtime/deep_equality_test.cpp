// Tests of `=`, canonical map keys and set members, as programs see them, on values nested
// deeper than any recursion could follow, on values that hold one collection in many places,
// and on sets and maps whose members were made apart (core/vm/equality_walk.h,
// core/vm/hashcons.cpp).
#include <gtest/gtest.h>

#include <string>

#include "core/vm/interface.h"
#include "runtime_test_util.h"

namespace tarvolk::vm {
namespace {

using testing::eval;

#if defined(TARVOLK_GC_STRESS)
constexpr int kDeep = 2000;  // every allocation of the building loops marks the whole value
constexpr int kMembers = 60;
#else
constexpr int kDeep = 100000;
constexpr int kMembers = 400;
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
(defn apart [n f] (set (map f (range n))))
(defn apart-map [n f] (into {} (map (fn [i] [(f i) i]) (range n))))
(defdata Tag (T [v]))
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

// Sets and maps whose members and keys were made apart (each an object of its own), found
// through a hash that agrees with `=`: equal under `=` whatever kinds of equal numbers and
// sequences they hold, one map key and set member only when exactly equal (a list apart from a
// vector, 1 apart from 1.0), unequal as soon as one member differs.
TEST_F(DeepEquality, MembersMadeApart) {
  ASSERT_EQ(eval(rt_, "(def N " + std::to_string(kMembers) + ") nil"), "nil");
  constexpr const char* kEqual = "[true 1 1 true]";
  constexpr const char* kLoose = "[true nil 2 true]";  // `=`, but not one key
  constexpr const char* kDifferent = "[false nil 2 false]";
  struct Case {
    const char *a, *b, *want;
  } cases[] = {
      {"(apart N (fn [i] [i (str \"s\" i)]))", "(apart N (fn [i] [i (str \"s\" i)]))", kEqual},
      {"(apart N (fn [i] [i (str \"s\" i)]))", "(apart N (fn [i] (list (* 1.0 i) (str \"s\" i))))",
       kLoose},
      {"(apart N (fn [i] [i (str \"s\" i)]))",
       "(apart N (fn [i] [(if (= i 9) -1 i) (str \"s\" i)]))", kDifferent},
      {"(apart-map N (fn [i] #{i (str i)}))", "(apart-map N (fn [i] (hash-set (str i) i)))",
       kEqual},
      {"(apart-map N (fn [i] #{i (str i)}))", "(apart-map N (fn [i] (hash-set (str i) (* 1.0 i))))",
       kLoose},
      {"(apart-map N (fn [i] [i]))", "(into {} (map (fn [i] [[i] (if (= i 7) 0 i)]) (range N)))",
       kDifferent},
      {"(apart N (fn [i] (T [i])))", "(apart N (fn [i] (T (list (* 1.0 i)))))", kLoose},
      {"(apart N (fn [i] (re-pattern (str i))))", "(apart N (fn [i] (re-pattern (str i))))",
       kLoose},
      // Equal members held a different number of times: one key all the same.
      {"(set [(str \"a\") (str \"a\") \"b\"])", "(set [\"a\" (str \"b\") (str \"b\")])", kEqual},
      {"(hash-map (str \"a\") 1 (str \"a\") 1 \"b\" 2)", "(hash-map \"a\" 1 \"b\" 2 (str \"b\") 2)",
       kEqual},
      {"(set [1 1.0 2])", "(set [1 2 2.0])", kLoose},
      {"(set [0.0 [1]])", "(set [-0.0 (list 1.0)])", kLoose},
  };
  for (const Case& c : cases) {
    const std::string a = c.a, b = c.b, src = "(probe " + a + " " + b + ")";
    EXPECT_EQ(eval(rt_, src), c.want) << src;
    EXPECT_EQ(eval(rt_, "(= " + b + " " + a + ")"), c.want == kDifferent ? "false" : "true")
        << src;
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
