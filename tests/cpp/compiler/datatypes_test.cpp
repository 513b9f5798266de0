// Data types compiled and run: constructors, zero-field singletons, predicates, keyword field
// access, patterns and destructuring of variants, redeclaration, the exact compile errors and
// the width limits.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "compiler_test_util.h"

namespace tarvolk::vm {
namespace {

using testing::run_cases;
using testing::TestEngine;

// One fresh engine runs the table, and rows use types defined by earlier rows. The cases cover a
// type predicate beside each variant predicate, a variant named like its type, and a repeated
// field name where keyword access gives the later field ((:a (P 1 2)) is 2). They also cover an
// element after the field vector that does not change construction.
TEST(DatatypesTest, ConstructorsAndPredicates) {
  run_cases({
      {"(defdata ReduceSignal (Reduced [value]))", "nil"},
      {"(:value (Reduced 5))", "5"},
      {"(Reduced? (Reduced 5))", "true"},
      {"(ReduceSignal? (Reduced 5))", "true"},
      {"(Reduced? 5)", "false"},
      {"(defdata Opt (None) (Some [x]))", "nil"},
      {"(None? (None))", "true"},
      {"(Opt? (Some 1))", "true"},
      {"(Opt? 5)", "false"},
      {"(Some? (None))", "false"},
      {"(None? (Reduced 1))", "false"},
      {"(defdata Empty)", "nil"},
      {"(Empty? 1)", "false"},
      {"(defdata Foo (Foo [x]))", "nil"},
      {"(Foo? (Foo 1))", "true"},
      {"(defdata T (P [a a]))", "nil"},
      {"(:a (P 1 2))", "2"},
      {"(defdata T2 (A [x] extra))", "nil"},
      {"(:x (A 3))", "3"},
      {"(Some)", "error: Value error: Wrong number of arguments (0), function expects [1]"},
  });
}

// Each match arm is a variant pattern followed by its body. (* 3 r r) for (Circle 1) gives 3, and
// sum-list recurses through Cons down to Nil: 1 + 2 + 3 = 6.
TEST(DatatypesTest, PatternsAndDestructuring) {
  run_cases({
      {"(do (defdata Shape (Circle [r]) (Rect [w h])) (match (Circle 2) (Circle r) r))", "2"},
      {"(defn area [s] (match s (Circle r) (* 3 r r) (Rect w h) (* w h)))", "<closure>"},
      {"(area (Rect 2 5))", "10"},
      {"(area (Circle 1))", "3"},
      {"(let [(Rect w h) (Rect 4 6)] (+ w h))", "10"},
      {"(defdata L (Nil) (Cons [head tail]))", "nil"},
      {"(defn sum-list [l] (match l (Nil) 0 (Cons h t) (+ h (sum-list t))))", "<closure>"},
      {"(sum-list (Cons 1 (Cons 2 (Cons 3 (Nil)))))", "6"},
  });
}

// Redeclaring R makes a new type. a0, built from the old Aa, no longer satisfies Aa?, while a
// freshly built Aa does.
TEST(DatatypesTest, Redeclaration) {
  run_cases({
      {"(defdata R (Aa))", "nil"},
      {"(def a0 (Aa))", "<variant>"},
      {"(Aa? a0)", "true"},
      {"(defdata R (Aa))", "nil"},
      {"(Aa? a0)", "false"},
      {"(Aa? (Aa))", "true"},
  });
}

TEST(DatatypesTest, CompileErrors) {
  // All rows share one engine, so the registry count below reflects every rejected form.
  TestEngine engine;
  run_cases(engine, {
      {"(defdata)", "error: compile error: invalid syntax: defdata requires a type name"},
      {"(defdata 3 (A))", "error: compile error: invalid syntax: defdata name must be a symbol"},
      {"(defdata T A)", "error: compile error: invalid syntax: variant spec must be a list like "
                        "(Name [field1 field2])"},
      {"(defdata T ())", "error: compile error: invalid syntax: empty variant spec"},
      {"(defdata T (\"A\"))",
       "error: compile error: invalid syntax: variant name must be a symbol"},
      {"(defdata T (A (x)))",
       "error: compile error: invalid syntax: variant fields must be a vector"},
      {"(defdata T (A [:x]))", "error: compile error: invalid syntax: field name must be a symbol"},
      {"(defdata T (Av [x]) (B 3))",
       "error: compile error: invalid syntax: variant fields must be a vector"},
  });
  // A rejected form registers nothing.
  EXPECT_EQ(engine.vm().type_registry().type_count(), 0u);
  // Av comes from the last rejected row, whose first variant was well formed, yet it stays
  // undefined.
  EXPECT_EQ(engine.eval_text("(Av 1)"), "error: Undefined variable: Av");
}

TEST(DatatypesTest, WidthLimits) {
  // There are 256 fields, one over the 255 limit, and 257 variants, one over the 256 limit.
  std::string fields = "(defdata W (V [";
  for (int i = 0; i < 256; ++i) fields += "f" + std::to_string(i) + " ";
  fields += "]))";
  std::string variants = "(defdata W";
  for (int i = 0; i < 257; ++i) variants += " (V" + std::to_string(i) + ")";
  variants += ")";
  TestEngine engine;
  run_cases(engine, {
      {fields.c_str(),
       "error: compile error: invalid syntax: variant has too many fields (max 255)"},
      {variants.c_str(),
       "error: compile error: invalid syntax: data type has too many variants (max 256)"},
  });
  // Type ids run out with a clear error instead of wrapping the 16-bit operand.
  TypeRegistry& reg = engine.vm().type_registry_mut();
  // The registry is filled with field-less types until it holds 0xffff = 65535. The next defdata
  // succeeds as the 65536th type.
  while (reg.type_count() < 0xffff) {
    ASSERT_TRUE(reg.register_type(engine.vm().interner().intern("Filler"), {}).is_ok());
  }
  EXPECT_EQ(engine.eval_text("(defdata Z (Zv))"), "nil");
  EXPECT_EQ(engine.eval_text("(Zv? (Zv))"), "true");
  // Redeclaring Z needs a new type id, as Redeclaration shows, so even the same name fails once
  // 65536 types exist.
  auto r = engine.eval("(defdata Z (Zv))");
  std::string last = r.is_ok() ? "ok" : r.error();
  EXPECT_EQ(last, "compile error: limit reached: too many data types (max 65536)");
}

}  // namespace
}  // namespace tarvolk::vm
