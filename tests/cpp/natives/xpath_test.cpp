// Tests of the path-query native xpath: query texts with the optic each builds (printed by its
// structure), the exact parse errors, argument checks, fresh objects per call, and the values
// the built optics select and update through view, view-all, over and sett.
#include <limits>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "collections_test_util.h"
#include "core/vm/natives/optic_model.h"
#include "optic_test_util.h"

namespace tarvolk::vm {
namespace {

using colls_testing::Harness;
using optic_testing::OpticRuntime;
using optic_testing::run_rows;
using K = OpticKind::Kind;

// A literal of a Compare: Ints as digits, Floats as (float x), strings quoted, keywords.
std::string show_literal(const VM& vm, VMValue v) {
  if (v.is_float()) return "(float " + float_text(v.float_value()) + ")";
  return colls_testing::show(vm, v);
}

std::string show_box(const VM& vm, HeapKey key) {
  const HeapObject* o = vm.heap().get(key);
  if (o == nullptr || o->as_key_box() == nullptr) return "<no box>";
  return colls_testing::show(vm, o->as_key_box()->value);
}

// The structure of a heap optic: (key :a) (idx 0) (slice 1 _) each vals keys deep some
// [part ...] (filtered :k) (falsy :k) (cmp :k >= 18) (first X). Bounded by `depth`.
std::string show_optic(const VM& vm, HeapKey key, int depth = 0) {
  const HeapObject* o = vm.heap().get(key);
  if (o == nullptr || o->as_optic() == nullptr) return "<not an optic>";
  if (depth > 16) return "...";
  const OpticKind& k = *o->as_optic();
  auto bound = [](const std::optional<int64_t>& b) { return b ? std::to_string(*b) : "_"; };
  static constexpr const char* kOps[] = {">", "<", ">=", "<=", "=", "!="};
  switch (k.kind) {
    case K::Key: return "(key " + show_box(vm, k.key) + ")";
    case K::Index: return "(idx " + std::to_string(k.index) + ")";
    case K::Slice: return "(slice " + bound(k.from) + " " + bound(k.to) + ")";
    case K::Each: return "each";
    case K::Vals: return "vals";
    case K::Keys: return "keys";
    case K::Deep: return "deep";
    case K::Some: return "some";
    case K::Compose: {
      std::string s = "[";
      for (size_t i = 0; i < k.parts.size(); ++i) {
        if (i > 0) s += " ";
        s += show_optic(vm, k.parts[i], depth + 1);
      }
      return s + "]";
    }
    case K::Filtered: return "(filtered " + show_box(vm, k.key) + ")";
    case K::FalsyKey: return "(falsy " + show_box(vm, k.key) + ")";
    case K::Compare:
      return "(cmp " + show_box(vm, k.key) + " " + kOps[static_cast<int>(k.op)] + " " +
             show_literal(vm, k.value) + ")";
    case K::First: return "(first " + show_optic(vm, k.key, depth + 1) + ")";
    default: return "<other optic>";
  }
}

// Calls xpath on a fresh machine string holding `query`.
NativeResult xpath(Harness& h, std::string_view query) {
  const VMValue arg = VMValue::heap_ref(h.vm().heap().alloc_no_gc(SharedString(query)));
  return h.raw_call("xpath", std::span<const VMValue>(&arg, 1));
}

// The printed optic, or "error: " and the error's display text.
std::string compile(Harness& h, std::string_view query) {
  const NativeResult r = xpath(h, query);
  if (r.is_err()) return "error: " + r.error().display();
  if (!r.value().is_heap_ref()) return "<not a reference>";
  return show_optic(h.vm(), r.value().heap_key());
}

struct QueryCase {
  std::string query;
  const char* expect;
};

void run_queries(Harness& h, std::initializer_list<QueryCase> cases) {
  for (const QueryCase& c : cases) EXPECT_EQ(compile(h, c.query), c.expect) << c.query;
}

// =============================================================================================
// Steps
// =============================================================================================

TEST(XPathTest, PathsAndSeparators) {
  Harness h;
  run_queries(h, {
      {"/", "[]"},
      {"/ / ", "[]"},
      {"  /", "[]"},
      {"///", "[]"},
      {"/a", "(key :a)"},  // one step is the step itself, not a one-part Compose
      {"/a/b", "[(key :a) (key :b)]"},
      {"//a//b/", "[(key :a) (key :b)]"},
      {" / a / b ", "[(key :a) (key :b)]"},
      {"/a/b/c", "[(key :a) (key :b) (key :c)]"},
      {"/a b/c", "(key :a)"},  // text after the path is ignored
      {"/a]x", "(key :a)"},
      {"/a/!x", "[(key :a) (key :)]"},  // "!" reads the empty key and ends the path
      {"/.", "(key :)"},
      {"/user-name/valid?", "[(key :user-name) (key :valid?)]"},
      {"/a_b/x1/1x", "[(key :a_b) (key :x1) (idx 1)]"},  // a digit starts a numeric step
      {"/naïve/日本/٣", "[(key :naïve) (key :日本) (key :٣)]"},  // letters and digits of any script
      {"/\u3000a\u00a0/\u2003b", "[(key :a) (key :b)]"},       // non-ASCII White_Space
      {"/\tk\n/\r", "(key :k)"},
      {"/\xff", "(key :)"},  // a stray byte is no identifier character and ends the path
      {"/a\xff/b", "(key :a)"},
      {"/a\xC0\xAF" "b", "(key :a)"},  // an overlong form of "/" is malformed, no "/"
  });
}

TEST(XPathTest, TraversalSteps) {
  Harness h;
  run_queries(h, {
      {"/*", "each"},
      {"/**", "deep"},
      {"/***", "deep"},     // the third "*" ends the path
      {"/**[:a]", "deep"},  // Deep takes no predicate
      {"/*/**/a", "[each deep (key :a)]"},
      {"/* /a", "[each (key :a)]"},
      {"/*a", "each"},  // "a" directly after "*" ends the path
      {"/@keys", "keys"},
      {"/@", "vals"},
      {"/@x", "vals"},
      {"/@vals/name", "vals"},  // only the "@" is consumed; "vals" ends the path
      {"/@/name", "[vals (key :name)]"},
      {"/@keys/0", "[keys (idx 0)]"},
      {"/@keysx", "keys"},
      {"/@key", "vals"},
  });
}

TEST(XPathTest, NumericSteps) {
  Harness h;
  run_queries(h, {
      {"/0", "(idx 0)"},
      {"/-1", "(idx -1)"},
      {"/007", "(idx 7)"},
      {"/-9223372036854775808", "(idx -9223372036854775808)"},
      {"/9223372036854775807", "(idx 9223372036854775807)"},
      {"/1:3", "(slice 1 3)"},
      {"/:3", "(slice _ 3)"},
      {"/1:", "(slice 1 _)"},
      {"/:", "(slice _ _)"},
      {"/-2:-1", "(slice -2 -1)"},
      {"/1:-", "(slice 1 _)"},  // a lone "-" is an absent bound
      {"/-:2", "(slice _ 2)"},
      {"/1:99999999999999999999", "(slice 1 _)"},  // too large: absent
      {"/1:3/a", "[(slice 1 3) (key :a)]"},
      {"/1 :3", "(idx 1)"},  // whitespace ends the step; ":3" is ignored
      {"/0[:a]", "[(idx 0) (filtered :a)]"},
      {"/1:2[.x > 1]", "[(slice 1 2) (cmp :x > 1)]"},
      {"/:[!:x]", "[(slice _ _) (falsy :x)]"},
      {"/0 [:a]", "(idx 0)"},  // the predicate must follow directly
  });
}

TEST(XPathTest, Predicates) {
  Harness h;
  run_queries(h, {
      {"/users/*[.age >= 18]/name",
       "[(key :users) [each (cmp :age >= 18)] (key :name)]"},
      {"/*[:active]", "[each (filtered :active)]"},
      {"/*[!:deleted]", "[each (falsy :deleted)]"},
      {"/*[ :a ]", "[each (filtered :a)]"},
      {"/*[\t!:a\n]", "[each (falsy :a)]"},
      {"/a[:b]", "[(key :a) (filtered :b)]"},
      {"/a[:b]/c", "[[(key :a) (filtered :b)] (key :c)]"},
      {"/[:b]", "[(key :) (filtered :b)]"},  // the empty key takes the predicate
      {"/*[:]", "[each (filtered :)]"},
      {"/*[.a=1]", "[each (cmp :a = 1)]"},
      {"/*[.a != 1]", "[each (cmp :a != 1)]"},
      {"/*[.a < 1]", "[each (cmp :a < 1)]"},
      {"/*[.a <= 1]", "[each (cmp :a <= 1)]"},
      {"/*[.a > 1]", "[each (cmp :a > 1)]"},
      {"/*[.a >= 1]", "[each (cmp :a >= 1)]"},
      {"/*[.a<-1]", "[each (cmp :a < -1)]"},
      {"/*[.a>=-0]", "[each (cmp :a >= 0)]"},
      {"/*[.]", "error: Value error: expected comparison operator"},
      {"/*[.=1]", "[each (cmp : = 1)]"},
  });
}

TEST(XPathTest, Literals) {
  Harness h;
  run_queries(h, {
      {"/*[.a = abc]", "[each (cmp :a = \"abc\")]"},  // a bare word is a string
      {"/*[.a = _b-c?]", "[each (cmp :a = \"_b-c?\")]"},
      {"/*[.a = ünï]", "[each (cmp :a = \"ünï\")]"},
      {"/*[.a = \"x y]\"]", "[each (cmp :a = \"x y]\")]"},
      {"/*[.a = \"\"]", "[each (cmp :a = \"\")]"},
      {"/*[.a = \"a\\\"]", "[each (cmp :a = \"a\\\")]"},  // no escapes: "\" is plain
      {"/*[.a = 1.5]", "[each (cmp :a = (float 1.5))]"},
      {"/*[.a = -.5]", "[each (cmp :a = (float -0.5))]"},
      {"/*[.a = 1.]", "[each (cmp :a = (float 1))]"},
      {"/*[.a = -0.25]", "[each (cmp :a = (float -0.25))]"},
      {"/*[.a = 0.1]", "[each (cmp :a = (float 0.1))]"},
      {"/*[.a = -9223372036854775808]", "[each (cmp :a = -9223372036854775808)]"},
      {"/*[.a = 1" + std::string(400, '0') + ".0]", "[each (cmp :a = (float inf))]"},
      {"/*[.a = -1" + std::string(400, '0') + ".]", "[each (cmp :a = (float -inf))]"},
      {"/*[.a = 0." + std::string(400, '0') + "1]", "[each (cmp :a = (float 0))]"},
      {"/#id=42", "(first [deep (cmp :id = 42)])"},
      {"/#id=x", "(first [deep (cmp :id = \"x\")])"},
      {"/#id=\"x y/z", "(first [deep (cmp :id = \"x y/z\")])"},  // unclosed: to the end
      {"/#id=\"a\"/b", "[(first [deep (cmp :id = \"a\")]) (key :b)]"},
      {"/#user-id=-1.5", "(first [deep (cmp :user-id = (float -1.5))])"},
      {"/#=1", "(first [deep (cmp : = 1)])"},
      {"/#id=1[:a]", "(first [deep (cmp :id = 1)])"},  // "#" steps take no predicate
  });
}

// =============================================================================================
// Errors
// =============================================================================================

TEST(XPathTest, ParseErrors) {
  Harness h;
  const std::string start = "error: Value error: xpath must start with /";
  const std::string bracket = "error: Value error: expected ] after predicate";
  run_queries(h, {
      {"", start.c_str()},
      {"   ", start.c_str()},
      {"a/b", start.c_str()},
      {"\\a", start.c_str()},
      {"/#id = 42", "error: Value error: expected '=' after #identifier in xpath"},
      {"/#id", "error: Value error: expected '=' after #identifier in xpath"},
      {"/#", "error: Value error: expected '=' after #identifier in xpath"},
      {"/#id=", "error: Value error: expected literal value"},
      {"/#id= 1", "error: Value error: expected literal value"},
      {"/-", "error: Value error: expected number in xpath"},
      {"/99999999999999999999", "error: Value error: expected number in xpath"},
      {"/9223372036854775808", "error: Value error: expected number in xpath"},
      {"/a/-x", "error: Value error: expected number in xpath"},
      {"/*[.a == 1]", "error: Value error: expected literal value"},
      {"/*[.a = ]", "error: Value error: expected literal value"},
      {"/*[.a = ?]", "error: Value error: expected literal value"},
      {"/*[.a =", "error: Value error: expected literal value"},
      {"/*[.a ! 1]", "error: Value error: expected = after !"},
      {"/*[.a !", "error: Value error: expected = after !"},
      {"/*[.a 1]", "error: Value error: expected comparison operator"},
      {"/*[.a", "error: Value error: expected comparison operator"},
      {"/*[. a = 1]", "error: Value error: expected comparison operator"},
      {"/*[.a => 1]", "error: Value error: expected literal value"},
      {"/*[]", "error: Value error: unsupported predicate syntax"},
      {"/*[ \t ]", "error: Value error: unsupported predicate syntax"},
      {"/a[]", "error: Value error: unsupported predicate syntax"},
      {"/0[]", "error: Value error: unsupported predicate syntax"},
      {"/*[x]", bracket.c_str()},
      {"/*[:a", bracket.c_str()},
      {"/*[: a]", bracket.c_str()},
      {"/*[!: a]", bracket.c_str()},
      {"/*[", bracket.c_str()},
      {"/*[:a b]", bracket.c_str()},
      {"/*[.a = \"x]", bracket.c_str()},  // the unclosed string has taken the "]"
      {"/*[.a = 1 2]", bracket.c_str()},
      {"/*[!a]", "error: Value error: expected : after ! in predicate"},
      {"/*[! :a]", "error: Value error: expected : after ! in predicate"},
      {"/*[.a = -]", "error: Value error: invalid integer"},
      {"/*[.a = 99999999999999999999]", "error: Value error: invalid integer"},
      {"/*[.a = -.]", "error: Value error: invalid float"},
      {"/*[.a = .5]", "error: Value error: expected literal value"},
      {"/ok/*[x]/b", bracket.c_str()},  // an error anywhere fails the whole query
  });
}

TEST(XPathTest, ArgumentChecks) {
  Harness h;
  colls_testing::run_cases(h, {
      {"xpath", "", "error: Wrong number of arguments: expected 1, got 0"},
      {"xpath", "\"/a\" \"/b\"", "error: Wrong number of arguments: expected 1, got 2"},
      {"xpath", "5", "error: Type error: xpath requires a string"},
      {"xpath", ":a", "error: Type error: xpath requires a string"},
      {"xpath", "nil", "error: Type error: xpath requires a string"},
      {"xpath", "[\"/a\"]", "error: Type error: xpath requires a string"},
      {"xpath", "'sym", "error: Type error: xpath requires a string"},
  });
  // The count's low 8 bits are reported.
  std::vector<VMValue> many(257, VMValue::nil());
  EXPECT_EQ(h.call("xpath", many), "error: Wrong number of arguments: expected 1, got 1");
  // A string reference whose object is gone counts as no string.
  const VMValue stale = VMValue::heap_ref(HeapKey{999999, 7});
  EXPECT_EQ(h.call("xpath", std::span<const VMValue>(&stale, 1)),
            "error: Type error: xpath requires a string");
}

// Every call builds fresh objects: the Deep of "**" is not the machine's singleton, and the
// optics and key boxes of two calls are distinct.
TEST(XPathTest, FreshObjects) {
  Harness h;
  const NativeResult d1 = xpath(h, "/**");
  const NativeResult d2 = xpath(h, "/**");
  ASSERT_TRUE(d1.is_ok() && d2.is_ok());
  EXPECT_NE(d1.value().heap_key(), h.vm().optic_deep());
  EXPECT_NE(d1.value().heap_key(), d2.value().heap_key());
  const NativeResult a1 = xpath(h, "/a");
  const NativeResult a2 = xpath(h, "/a");
  ASSERT_TRUE(a1.is_ok() && a2.is_ok());
  const OpticKind* k1 = optic_at(h.vm(), a1.value().heap_key());
  const OpticKind* k2 = optic_at(h.vm(), a2.value().heap_key());
  ASSERT_TRUE(k1 != nullptr && k2 != nullptr);
  EXPECT_NE(k1->key, k2->key);
  const NativeResult e = xpath(h, "/");
  ASSERT_TRUE(e.is_ok());
  EXPECT_EQ(show_optic(h.vm(), e.value().heap_key()), "[]");
}

// =============================================================================================
// Through the language: reading and updating with the built optics
// =============================================================================================

TEST(XPathTest, ViewThroughQueries) {
  OpticRuntime r;
  EXPECT_EQ(r.eval("(def db {:users [{:name \"A\" :age 20 :active true}"
                   "                 {:name \"B\" :age 10 :deleted true}"
                   "                 {:name \"C\" :age 18.0 :active false :deleted false}"
                   "                 {:name \"D\" :age 3/2 :id 42}]}) nil"),
            "nil");
  run_rows(r, {
      {"(view (xpath \"/a\") {:a 1})", "1"},
      {"(view (xpath \"/a\") {\"a\" 1})", "nil"},  // steps address keyword keys
      {"(view #x\"/a/b\" {:a {:b 2}})", "2"},
      {"(view #x\"/\" 5)", "5"},
      {"(view-all #x\"/users/*[.age >= 18]/name\" db)", "[\"A\" \"C\"]"},
      {"(view-all #x\"/users/*[.age < 18]/name\" db)", "[\"B\"]"},  // a ratio never compares
      {"(view-all #x\"/users/*[.age = 18]/name\" db)", "[\"C\"]"},  // 18 and 18.0 are equal
      {"(view-all #x\"/users/*[.age != 20]/name\" db)", "[\"B\" \"C\" \"D\"]"},
      {"(view-all #x\"/users/*[:active]/name\" db)", "[\"A\"]"},
      {"(view-all #x\"/users/*[!:deleted]/name\" db)", "[\"A\" \"C\" \"D\"]"},
      {"(view #x\"/#id=42\" db)", "{:age 3/2, :id 42, :name \"D\"}"},
      {"(view #x\"/#id=42/name\" db)", "\"D\""},
      {"(view #x\"/#id=7\" db)", "nil"},
      {"(view #x\"/#name=\\\"B\\\"/age\" db)", "10"},
      {"(view #x\"/#name=B/age\" db)", "10"},
      {"(view-all #x\"/*[.type = user]\" [{:type :user} {:type \"user\"}])", "[{:type \"user\"}]"},
      {"(view-all #x\"/*[.x > 1.5]\" [{:x 1} {:x 2} {:x 1.6}])", "[{:x 2} {:x 1.6}]"},
      {"(view-all #x\"/1:3\" [0 1 2 3])", "[1 2]"},
      {"(view-all #x\"/-2:\" [0 1 2 3])", "[2 3]"},
      {"(view #x\"/-1\" [1 2 3])", "3"},
      {"(view #x\"/users/1/name\" db)", "\"B\""},
      {"(view-all #x\"/users/:2[.age > 15]/name\" db)", "[\"A\"]"},
      {"(view-all #x\"/@keys\" {:a 1})", "[:a]"},
      {"(view-all #x\"/@\" {:a 1})", "[1]"},
      {"(view-all #x\"/**\" [1 [2]])", "[[1 [2]] 1 [2] 2]"},
      {"(view-all #x\"/**/a\" [{:a 1} [{:a 2}]])", "[1 2]"},
      {"(view #x\"/r\" (Circle 3))", "3"},
      {"(view-all #x\"/*[.r > 1]\" [(Circle 1) (Circle 2) (Rect 5 5)])", "[(Circle 2)]"},
      {"(view #x\"/a\" [1])", "error: Type error: key optic requires a map or variant"},
      {"(xpath \"a\")", "error: Value error: xpath must start with /"},
      {"(xpath 5)", "error: Type error: xpath requires a string"},
      {"(optic? (xpath \"/a/b\"))", "true"},
  });
}

TEST(XPathTest, UpdateThroughQueries) {
  OpticRuntime r;
  run_rows(r, {
      {"(over #x\"/a/0\" inc {:a [1 2]})", "{:a [2 2]}"},
      {"(sett #x\"/*[.age >= 18]/adult\" true [{:age 20} {:age 3}])",
       "[{:adult true, :age 20} {:age 3}]"},
      {"(over #x\"/*[!:done]/n\" inc [{:n 1} {:n 2 :done true}])",
       "[{:n 2} {:done true, :n 2}]"},
      {"(sett #x\"/#id=2/v\" :x [{:id 1} {:id 2}])", "[{:id 1} {:id 2, :v :x}]"},
      {"(over #x\"/@\" inc {:a 1})", "{:a 2}"},
  });
}

// An optic kept in a global survives collections that run while other code allocates.
TEST(XPathTest, BuiltOpticSurvivesCollection) {
  OpticRuntime r;
  EXPECT_EQ(r.eval("(def q (xpath \"/users/*[.age >= 18]/name\")) nil"), "nil");
  EXPECT_EQ(r.eval("(def junk (map (fn [i] [i (str i)]) (range 3000))) (count junk)"), "3000");
  r.rt().vm().heap().collect({});
  EXPECT_EQ(r.eval("(view-all q {:users [{:name \"A\" :age 30} {:name \"B\" :age 1}]})"),
            "[\"A\"]");
}

}  // namespace
}  // namespace tarvolk::vm
