// The exact code of the forms whose instruction shape is fixed: literals, symbol reads,
// operators, native and general calls, effect-operation calls, if, do, let, def, and, or,
// assert, quote; and the constants they use.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "compiler_test_util.h"

namespace tarvolk::vm {
namespace {

using testing::compile_source;
using testing::listing;
using testing::render;

struct CodeCase {
  const char* src;
  std::vector<std::string> code;  // the top-level prototype, Return included
};

class CodegenTest : public ::testing::Test {
 protected:
  VM vm;
};

TEST_F(CodegenTest, ExactCodeOfEachForm) {
  const CodeCase cases[] = {
      // Literals and collections.
      {"()", {"MakeList 0", "Return"}},
      {"nil", {"Const 0", "Return"}},
      {"[1 2]", {"Const 0", "Const 1", "MakeVector 2", "Return"}},
      {"{:a 1}", {"Const 0", "Const 1", "MakeMap 1", "Return"}},
      {"#{1}", {"Const 0", "MakeSet 1", "Return"}},
      {"[]", {"MakeVector 0", "Return"}},
      // Symbols: natives sit at their table positions as globals; unknown names go by name.
      {"first", {"GetGlobalSlot 1", "Return"}},
      {"exn", {"GetGlobalSlot 160", "Return"}},
      {"undefined-thing", {"GetGlobal 0", "Return"}},
      {"a/first", {"GetGlobalSlot 1", "Return"}},
      // if
      {"(if true 1 2)", {"Const 0", "JumpIfFalse +2", "Const 1", "Jump +1", "Const 2", "Return"}},
      {"(if false 1)", {"Const 0", "JumpIfFalse +2", "Const 1", "Jump +1", "Const 2", "Return"}},
      {"(if true 1 2 3)", {"Const 0", "JumpIfFalse +2", "Const 1", "Jump +1", "Const 2", "Return"}},
      // do
      {"(do)", {"Const 0", "Return"}},
      {"(do 1 2)", {"Const 0", "Pop", "Const 1", "Return"}},
      {"(e/do 1 2)", {"Const 0", "Pop", "Const 1", "Return"}},
      // let: later values see earlier names; each name gets a new slot.
      {"(let [x 1 y x] y)",
       {"Const 0", "SetLocal 0", "GetLocal 0", "SetLocal 1", "GetLocal 1", "Return"}},
      {"(let [x 1] (let [x 2] x))",
       {"Const 0", "SetLocal 0", "Const 1", "SetLocal 1", "GetLocal 1", "Return"}},
      {"(let [_ 1] 2)", {"Const 0", "Pop", "Const 1", "Return"}},
      {"(let [])", {"Const 0", "Return"}},
      // def
      {"(def x 1)", {"Const 0", "Dup", "DefGlobal 1", "Return"}},
      {"(def x \"doc\" 2)", {"Const 0", "Dup", "DefGlobal 1", "Return"}},
      // and / or
      {"(and)", {"Const 0", "Return"}},
      {"(or)", {"Const 0", "Return"}},
      {"(and 1)", {"Const 0", "Return"}},
      {"(and 1 nil 2)",
       {"Const 0", "Dup", "JumpIfFalse +6", "Pop", "Const 1", "Dup", "JumpIfFalse +2", "Pop",
        "Const 2", "Return"}},
      {"(or 1 2)", {"Const 0", "Dup", "JumpIfTrue +2", "Pop", "Const 1", "Return"}},
      // assert
      {"(assert true)",
       {"Const 0", "JumpIfTrue +4", "Const 1", "GetGlobal 2", "Call 1", "Jump +1", "Const 3",
        "Return"}},
      {"(assert true \"m\")",
       {"Const 0", "JumpIfTrue +4", "Const 1", "GetGlobal 2", "Call 1", "Jump +1", "Const 3",
        "Return"}},
      // Operators: by name, left fold, one instruction each.
      {"(+ 1 2 3)", {"Const 0", "Const 1", "Add", "Const 2", "Add", "Return"}},
      {"(- 5)", {"Const 0", "Neg", "Return"}},
      {"(- 5 1)", {"Const 0", "Const 1", "Sub", "Return"}},
      {"(* 5 1)", {"Const 0", "Const 1", "Mul", "Return"}},
      {"(/ 5 1)", {"Const 0", "Const 1", "Div", "Return"}},
      {"(mod 7 2)", {"Const 0", "Const 1", "Rem", "Return"}},
      {"(rem 7 2)", {"Const 0", "Const 1", "Rem", "Return"}},
      {"(= 1 2)", {"Const 0", "Const 1", "Eq", "Return"}},
      {"(not= 1 2)", {"Const 0", "Const 1", "Ne", "Return"}},
      {"(< 1 2)", {"Const 0", "Const 1", "Lt", "Return"}},
      {"(<= 1 2)", {"Const 0", "Const 1", "Le", "Return"}},
      {"(> 1 2)", {"Const 0", "Const 1", "Gt", "Return"}},
      {"(>= 1 2)", {"Const 0", "Const 1", "Ge", "Return"}},
      {"(not 1)", {"Const 0", "Not", "Return"}},
      {"(let [+ -] (+ 5 3))",
       {"GetGlobalSlot 19", "SetLocal 0", "Const 0", "Const 1", "Add", "Return"}},
      // Other argument counts: the natives of those names, or a general call.
      {"(-)", {"CallNative 19 0", "Return"}},
      {"(+ 1)", {"Const 0", "CallNative 18 1", "Return"}},
      {"(< 1 2 3)", {"Const 0", "Const 1", "Const 2", "CallNative 23 3", "Return"}},
      {"(mod 7 2 3)", {"Const 0", "Const 1", "Const 2", "CallNative 97 3", "Return"}},
      {"(not 1 2)", {"Const 0", "Const 1", "GetGlobal 2", "Call 2", "Return"}},
      // Natives by table position; a local of the same name is called as a value.
      {"(str 1)", {"Const 0", "CallNative 40 1", "Return"}},
      {"(nth [1] 0)", {"Const 0", "MakeVector 1", "Const 1", "CallNative 0 2", "Return"}},
      {"(let [str 1] (str 2))",
       {"Const 0", "SetLocal 0", "Const 1", "GetLocal 0", "Call 1", "Return"}},
      // General calls: arguments, then the callee.
      {"(f 1 2)", {"Const 0", "Const 1", "GetGlobal 2", "Call 2", "Return"}},
      {"((g) 1)", {"Const 0", "GetGlobal 1", "Call 0", "Call 1", "Return"}},
      // Effect operations.
      {"(Console/print \"x\")", {"Const 0", "PerformOp 1 2 1", "Return"}},
      // quote
      {"(quote (1 2))", {"Const 0", "Return"}},
      {"'x", {"Const 0", "Return"}},
  };
  for (const CodeCase& c : cases) {
    auto r = compile_source(vm, c.src);
    ASSERT_TRUE(r.is_ok()) << c.src << ": " << r.error().display();
    EXPECT_EQ(listing(r->top_proto()), c.code) << c.src;
  }
}

// Constants of a few forms, rendered.
TEST_F(CodegenTest, ConstantsOfEachForm) {
  struct ConstCase {
    const char* src;
    std::vector<std::string> constants;
  };
  const ConstCase cases[] = {
      {"(do 1 1.0 1)", {"1", "1.0"}},
      {"(do 0.0 -0.0)", {"0.0", "-0.0"}},
      {"(do \"a\" \"a\")", {"\"a\"", "\"a\""}},
      {"(def x \"doc\" 2)", {"2", "x"}},
      {"(def x \"doc\")", {"\"doc\"", "x"}},
      {"(assert false \"m\")", {"false", "\"m\"", "assert-failed", "nil"}},
      {"(Console/print 1 2)", {"1", "2", "Console", "print"}},
      {"a/b", {"b"}},
      {":k", {":k"}},
      {":a/b", {":a/b"}},
      {"1/2", {"1/2"}},
      {"(not 1 2)", {"1", "2", "not"}},
      {"(quote (1 (2 3) [4]))", {"(1 (2 3) [4])"}},
      {"(quote ())", {"()"}},
      {"(quote a/b)", {"a/b"}},
      {"(quote {:a \"s\"})", {"{:a \"s\"}"}},
      {"(quote #{1 :b})", {"#{1 :b}"}},
      {"'[1 2.0 1/2 nil true]", {"[1 2.0 1/2 nil true]"}},
  };
  for (const ConstCase& c : cases) {
    auto r = compile_source(vm, c.src);
    ASSERT_TRUE(r.is_ok()) << c.src << ": " << r.error().display();
    std::vector<std::string> got;
    for (const VMValue& k : r->top_proto().constants) {
      got.push_back(render(r->compiler.heap(), vm.interner(), k));
    }
    EXPECT_EQ(got, c.constants) << c.src;
  }
}

// Two equal strings are two objects; two equal quoted lists share one object and one entry.
TEST_F(CodegenTest, StringConstantsAreFreshQuotedCollectionsShared) {
  auto strings = compile_source(vm, "(do \"a\" \"a\")");
  ASSERT_TRUE(strings.is_ok());
  const auto& k1 = strings->top_proto().constants;
  ASSERT_EQ(k1.size(), 2u);
  EXPECT_NE(k1[0].heap_key(), k1[1].heap_key());

  auto lists = compile_source(vm, "(do '(1 2) '(1 2) '[1 2])");
  ASSERT_TRUE(lists.is_ok());
  EXPECT_EQ(listing(lists->top_proto()),
            (std::vector<std::string>{"Const 0", "Pop", "Const 0", "Pop", "Const 1", "Return"}));
  const auto& k2 = lists->top_proto().constants;
  ASSERT_EQ(k2.size(), 2u);
  EXPECT_NE(k2[0], k2[1]);  // a list and a vector stay apart
}

// A read value (Meta at every level) converts exactly as the same value built without spans.
TEST_F(CodegenTest, ConstantConversionLooksThroughSpans) {
  Compiler c = Compiler::with_vm(vm);
  c.push_function(std::nullopt, 0);
  Value read = testing::read_one("(1 [a/b \"s\"] {:k #{2.5}} 1/2)");
  ValueMap m;
  m = m.insert(Value::keyword(Keyword("k")),
               Value::set(ValueSet().insert(Value::floating(2.5))));
  Value bare = Value::list_from_iter(
      {Value::integer(1),
       Value::vector(ValueVector{Value::symbol(Symbol("a", "b")), Value::string("s")}),
       Value::map(m), Value::ratio(1, 2)});
  VMValue a = c.value_to_constant(read).value();
  VMValue b = c.value_to_constant(bare).value();
  EXPECT_EQ(render(c.heap(), vm.interner(), a), "(1 [a/b \"s\"] {:k #{2.5}} 1/2)");
  EXPECT_EQ(render(c.heap(), vm.interner(), a), render(c.heap(), vm.interner(), b));
}

// Spans go before calls, operators, native calls and reads by name; none before constants and
// slot reads.
TEST_F(CodegenTest, SpansRecordedBeforeTheInstructionsThatCanFail) {
  struct SpanCase {
    const char* src;
    std::vector<std::pair<uint32_t, uint32_t>> spans;  // (instruction index, start offset)
  };
  const SpanCase cases[] = {
      {"(f 1)", {{1, 1}, {2, 0}}},      // GetGlobal f at its symbol, Call at the form
      {"(+ 1 2 3)", {{2, 0}, {4, 0}}},  // every Add
      {"(- 1)", {{1, 0}}},              // Neg
      {"(str 1)", {{1, 0}}},            // CallNative
      {"(do 1 first [x])", {{4, 13}}},  // only the read of x by name
      {"(E/op 1)", {{1, 0}}},           // PerformOp
      {"(assert false)", {{4, 0}}},     // the Call of assert-failed
  };
  for (const SpanCase& c : cases) {
    auto r = compile_source(vm, c.src);
    ASSERT_TRUE(r.is_ok()) << c.src;
    std::vector<std::pair<uint32_t, uint32_t>> got;
    for (const auto& [ip, sp] : r->top_proto().spans) got.emplace_back(ip, sp.start);
    EXPECT_EQ(got, c.spans) << c.src;
  }
}

TEST_F(CodegenTest, PrototypeRecordOfTheTopLevelForm) {
  auto r = compile_source(vm, "(let [x 1] (let [x 2] x))");
  ASSERT_TRUE(r.is_ok());
  const Prototype& p = r->top_proto();
  EXPECT_EQ(r->top, 0u);
  EXPECT_EQ(r->compiler.prototypes().size(), 1u);
  EXPECT_FALSE(p.name.has_value());
  EXPECT_EQ(p.arity, 0);
  EXPECT_FALSE(p.is_variadic);
  EXPECT_EQ(p.locals, 2);
  EXPECT_EQ(p.upvalues, 0);
  EXPECT_TRUE(p.upvalue_desc.empty());
}

// A def records its documentation entry; the unit hands it over.
TEST_F(CodegenTest, DefDocstringIsRecordedWithTheHeadSpan) {
  auto r = compile_source(vm, "(def x \"the doc\" 2)");
  ASSERT_TRUE(r.is_ok());
  InternKey x = vm.interner().intern("x");
  CompilationUnit unit = std::move(r->compiler).finish();
  ASSERT_EQ(unit.docs.size(), 1u);
  const DocEntry& d = unit.docs.at(x);
  EXPECT_EQ(d.docstring, "the doc");
  EXPECT_EQ(d.kind, DefKind::Def);
  ASSERT_TRUE(d.span.has_value());
  EXPECT_EQ(d.span->start, 1u);
  EXPECT_EQ(d.span->end, 4u);
  EXPECT_EQ(unit.prototypes.size(), 1u);
}

TEST_F(CodegenTest, DefWithoutDocstringRecordsNothing) {
  for (const char* src : {"(def x 1)", "(def x \"v\")"}) {
    auto r = compile_source(vm, src);
    ASSERT_TRUE(r.is_ok());
    EXPECT_TRUE(r->compiler.docs().empty()) << src;
  }
}

}  // namespace
}  // namespace tarvolk::vm
