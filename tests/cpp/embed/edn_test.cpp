// Tests of the data-text parser (embed/edn.h) and of Value::from_ast through it.
#include "embed/edn.h"

#include <gtest/gtest.h>

#include <string>

namespace tarvolk::embed {
namespace {

using Kind = Value::Kind;

// On failure this reports the error's display text and returns nil, so the caller's checks fail
// instead of reading an error result.
Value parse_ok(std::string_view text) {
  auto r = edn::parse(text);
  EXPECT_TRUE(r.is_ok()) << text << ": " << (r.is_err() ? r.error().display() : "");
  return r.is_ok() ? r.value() : Value();
}

// Only the last form is returned, and input with no forms (empty, comment, commas) gives nil. The
// expected texts show that namespaces are dropped from keywords and symbols but `::a` is kept, and
// that 4/2 stays a ratio shown as 2/1. They also show that 1e999 becomes inf, that reader macros
// expand to lists, and that `#_` discards the next form.
TEST(Edn, LastFormAsDisplayText) {
  struct Case {
    const char* text;
    const char* display;
  };
  const Case cases[] = {
      {"", "nil"},
      {"  ; only a comment", "nil"},
      {",,, \n", "nil"},
      {"1 2 3", "3"},
      {"nil", "nil"},
      {"true", "true"},
      {"-42", "-42"},
      {"0x1F", "31"},
      {"2r1010", "10"},
      {"36rZZ", "1295"},
      {"4/2", "2/1"},
      {"-1/2", "-1/2"},
      {"1.5", "1.5"},
      {"1e999", "inf"},
      {"\"a\\tb\\u0041\"", "\"a\tbA\""},
      {":k", ":k"},
      {":a/id", ":id"},
      {"::a", "::a"},
      {"sym", "sym"},
      {"a/b", "b"},
      {"/", "/"},
      {"(1 [2 #{}] ())", "(1 [2 #{}] ())"},
      {"{:a/x 1}", "{:x 1}"},
      {"'x", "(quote x)"},
      {"`(a ~b ~@c)", "(syntax-quote (a (unquote b) (unquote-splicing c)))"},
      {"@a", "(deref a)"},
      {"#(+ % 1)", "(fn [%1] (+ %1 1))"},
      {"#x\"/a\"", "(xpath \"/a\")"},
      {"[1 #_2 3]", "[1 3]"},
      {"#\"\\d+\"", "#\"\\d+\""},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_ok(c.text).display(), c.display) << c.text;
}

// Because namespaces are dropped, :a/id and :b/id become the same key :id and the map keeps one
// entry. Likewise x/a, y/a and a collapse to one set member.
TEST(Edn, NamespacesDropped) {
  Value m = parse_ok("{:a/id 1 :b/id 2}");
  ASSERT_EQ(m.kind(), Kind::Map);
  EXPECT_EQ(m.entries().size(), 1u);
  EXPECT_NE(m.entries().find(Value::keyword("id")), nullptr);

  Value s = parse_ok("#{x/a y/a a}");
  ASSERT_EQ(s.kind(), Kind::Set);
  EXPECT_EQ(s.members().size(), 1u);
  EXPECT_TRUE(s.members().contains(Value::symbol("a")));
}

// Parsed ratios come back reduced (6/4 gives 3 and 2), unlike Value::ratio, which keeps its parts
// as given.
TEST(Edn, RatiosKeepTheirParts) {
  Value r = parse_ok("6/4");
  ASSERT_EQ(r.kind(), Kind::Ratio);
  EXPECT_EQ(r.as_ratio().numer, 3);
  EXPECT_EQ(r.as_ratio().denom, 2);
}

// Each reader failure is displayed with the "invalid EDN: " prefix and carries the CompileError
// class.
TEST(Edn, ReaderErrorsBecomeEdnErrors) {
  struct Case {
    const char* text;
    const char* message;
  };
  const Case cases[] = {
      {"{", "invalid EDN: Reader error: Unclosed map"},
      {"(a b", "invalid EDN: Reader error: Unclosed list"},
      {"1 )", "invalid EDN: Reader error: Unexpected token"},
      {"{:a}", "invalid EDN: Reader error: Map literal requires even number of forms"},
      {"1/0", "invalid EDN: Reader error: Division by zero in ratio literal"},
      {"#inst \"x\"", "invalid EDN: Reader error: Unsupported reader macro"},
  };
  for (const Case& c : cases) {
    auto r = edn::parse(c.text);
    ASSERT_TRUE(r.is_err()) << c.text;
    EXPECT_EQ(r.error().display(), c.message);
    EXPECT_EQ(r.error().exception_class(), ExceptionClass::CompileError);
  }
}

// Either result is accepted, but a success must hold the full depth.
TEST(Edn, DeepNestingWithinTheReaderLimit) {
  constexpr int kDepth = 4000;
  std::string text = std::string(kDepth, '[') + std::string(kDepth, ']');
  auto r = edn::parse(text);
  if (r.is_err()) {
    // Past the reader's own bound: a reader error, not a crash.
    EXPECT_EQ(r.error().display().rfind("invalid EDN: Reader error: ", 0), 0u);
    return;
  }
  const Value* v = &r.value();
  int depth = 0;
  // The walk follows first items until it reaches the innermost vector, which is empty. That takes
  // kDepth − 1 steps; for example "[[]]" gives depth 1.
  while (v->kind() == Kind::Vector && !v->items().empty()) {
    v = &v->items()[0];
    ++depth;
  }
  EXPECT_EQ(depth, kDepth - 1);
}

}  // namespace
}  // namespace tarvolk::embed
