// The compiler core: error texts, spans and hints of compile errors, scopes and resolution,
// global slot reservation, and the width limits (locals, constants, arguments, element
// counts, jump distances, nesting).
#include <gtest/gtest.h>

#include <pthread.h>

#include <functional>
#include <string>
#include <vector>

#include "compiler_test_util.h"
#include "core/support/stack_bounds.h"

namespace tarvolk::vm {
namespace {

using testing::compile_source;
using testing::listing;

class CompilerCoreTest : public ::testing::Test {
 protected:
  // The display text of the form's compile error ("" when it compiles).
  std::string error_of(const std::string& src) {
    auto r = compile_source(vm, src);
    if (r.is_ok()) return "";
    return r.error().display();
  }
  CompileError error_record(const std::string& src) {
    auto r = compile_source(vm, src);
    EXPECT_TRUE(r.is_err()) << src;
    if (r.is_ok()) return CompileError::invalid_syntax("");
    return std::move(r).error();
  }
  VM vm;
};

TEST_F(CompilerCoreTest, ErrorKindsDisplayTheirTextsOnly) {
  struct K {
    CompileError e;
    const char* text;
  };
  const K cases[] = {
      {CompileError(CompileErrorKind::UnsupportedExpression, "atom"),
       "unsupported expression: atom"},
      {CompileError::invalid_syntax("if requires a test expression"),
       "invalid syntax: if requires a test expression"},
      {CompileError(CompileErrorKind::TooManyLocals), "too many locals (max 256)"},
      {CompileError(CompileErrorKind::TooManyConstants), "too many constants (max 65536)"},
      {CompileError(CompileErrorKind::UndefinedMacro, "m"), "undefined macro: m"},
      {CompileError(CompileErrorKind::MacroExpansionError, "Value is not callable"),
       "macro expansion error: Value is not callable"},
      {CompileError(CompileErrorKind::InvalidMacroResult, "cannot convert atom to AST"),
       "invalid macro result: cannot convert atom to AST"},
      {CompileError(CompileErrorKind::DuplicateParameter, "a"), "duplicate parameter: a"},
      {CompileError(CompileErrorKind::LimitReached, "too many data types (max 65536)"),
       "limit reached: too many data types (max 65536)"},
  };
  for (const K& k : cases) EXPECT_EQ(k.e.display(), k.text);

  // Span, hint and related spans are carried, never shown.
  span::Span s{3, 5, 0, 3, std::nullopt};
  CompileError e = CompileError::invalid_syntax("if requires a test expression")
                       .with_span(s)
                       .with_hint(Hint::use_instead("x"))
                       .with_related(RelatedSpan{s, SpanRole::PreviousUse, "first defined here"});
  EXPECT_EQ(e.display(), "invalid syntax: if requires a test expression");
  EXPECT_EQ(e.span(), s);
  ASSERT_EQ(e.related().size(), 1u);
  EXPECT_EQ(e.related()[0].role, SpanRole::PreviousUse);
}

// Every compile error of the expression forms, with its text and the offsets of its span.
TEST_F(CompilerCoreTest, ErrorsOfTheExpressionForms) {
  struct E {
    const char* src;
    const char* text;
    int start;  // span start, -1 for none
    int end;
  };
  const E cases[] = {
      {"(if)", "invalid syntax: if requires a test expression", 1, 3},
      {"(let)", "invalid syntax: let requires bindings vector", 1, 4},
      {"(let x 1)", "invalid syntax: let bindings must be a vector", 5, 6},
      {"(let [x] x)", "invalid syntax: let bindings must have even count", 5, 8},
      {"(let [x 1 y] x)", "invalid syntax: let bindings must have even count", 5, 12},
      {"(def)", "invalid syntax: def requires a name and value", 1, 4},
      {"(def x)", "invalid syntax: def requires a name and value", 1, 4},
      {"(def 1 2)", "invalid syntax: def name must be a symbol", 5, 6},
      {"(def \"x\" 2)", "invalid syntax: def name must be a symbol", 5, 8},
      {"(assert)", "invalid syntax: assert requires an expression", 0, 8},
      {"(unquote x)", "invalid syntax: unquote outside of syntax-quote", 1, 8},
      {"(unquote-splicing x)", "invalid syntax: unquote-splicing outside of syntax-quote", 1, 17},
      {"(quote)", "invalid syntax: quote expects exactly 1 argument", 1, 6},
      {"(quote a b)", "invalid syntax: quote expects exactly 1 argument", 1, 6},
      {"(let [a/b 1] 1)", "invalid syntax: only simple symbol patterns supported in let bindings",
       6, 9},
      {"(let [1 1] 1)", "invalid syntax: only simple symbol patterns supported in let bindings", 6,
       7},
      {"(let [:k 1] 1)", "invalid syntax: only simple symbol patterns supported in let bindings", 6,
       8},
      {"(let [() 1] 1)", "invalid syntax: only simple symbol patterns supported in let bindings", 6,
       8},
      {"(let [(foo x) 1] x)",
       "invalid syntax: list patterns in let bindings are only supported for ADT variant "
       "destructuring",
       6, 13},
      // Errors inside nested forms end the whole form.
      {"(do 1 (if))", "invalid syntax: if requires a test expression", 7, 9},
      {"[1 {:a (let)}]", "invalid syntax: let requires bindings vector", 8, 11},
      {"(f (def))", "invalid syntax: def requires a name and value", 4, 7},
  };
  for (const E& c : cases) {
    CompileError e = error_record(c.src);
    EXPECT_EQ(e.display(), c.text) << c.src;
    if (c.start < 0) {
      EXPECT_FALSE(e.span().has_value()) << c.src;
    } else {
      ASSERT_TRUE(e.span().has_value()) << c.src;
      EXPECT_EQ(e.span()->start, static_cast<size_t>(c.start)) << c.src;
      EXPECT_EQ(e.span()->end, static_cast<size_t>(c.end)) << c.src;
    }
  }
}

TEST_F(CompilerCoreTest, HintsOfLetAndDef) {
  CompileError let = error_record("(let x 1)");
  ASSERT_TRUE(let.hint().has_value());
  EXPECT_EQ(let.hint()->kind, Hint::Kind::UseInstead);
  EXPECT_EQ(let.hint()->text, "use [name value ...] form");
  CompileError def = error_record("(def 1 2)");
  ASSERT_TRUE(def.hint().has_value());
  EXPECT_EQ(def.hint()->kind, Hint::Kind::UseInstead);
  EXPECT_EQ(def.hint()->text, "def expects (def name value)");
  EXPECT_FALSE(error_record("(if)").hint().has_value());
}

// Source values that no reader makes cannot be compiled.
TEST_F(CompilerCoreTest, UnsupportedValuesNameTheirType) {
  Compiler c = Compiler::with_vm(vm);
  Value atom = Value::meta(Value::atom(Value::integer(1)), span::Span{2, 4, 0, 2, std::nullopt});
  auto r = c.compile(atom);
  ASSERT_TRUE(r.is_err());
  EXPECT_EQ(r.error().display(), "unsupported expression: atom");
  ASSERT_TRUE(r.error().span().has_value());
  EXPECT_EQ(r.error().span()->start, 2u);

  Compiler c2 = Compiler::with_vm(vm);
  Value quoted = Value::list_from_iter(
      {Value::symbol("quote"), Value::vector(ValueVector{Value::integer(1), atom})});
  auto q = c2.compile(quoted);
  ASSERT_TRUE(q.is_err());
  EXPECT_EQ(q.error().display(), "unsupported expression: cannot quote this value");
  ASSERT_TRUE(q.error().span().has_value());
  EXPECT_EQ(q.error().span()->start, 2u);
}

// ---------------------------------------------------------------------------------------------
// Scopes and resolution
// ---------------------------------------------------------------------------------------------

TEST_F(CompilerCoreTest, ResolutionCapturesThroughEveryEnclosingFunction) {
  Compiler c = Compiler::with_vm(vm);
  InternKey a = c.intern("a");
  InternKey b = c.intern("b");
  c.push_function(std::nullopt, 1);  // (fn [a] ...
  c.begin_scope();
  ASSERT_EQ(c.declare_local(a).value(), 0);
  c.push_function(std::nullopt, 0);  //   (fn [] ...
  c.begin_scope();
  c.push_function(std::nullopt, 0);  //     (fn [] ... a)
  c.begin_scope();
  EXPECT_FALSE(c.is_local(a));

  Resolution r = c.resolve_symbol(a).value();
  EXPECT_EQ(r.kind, Resolution::Kind::Upvalue);
  EXPECT_EQ(r.index, 0);
  // A second use shares the descriptor.
  EXPECT_EQ(c.resolve_symbol(a).value().index, 0);
  EXPECT_EQ(c.resolve_symbol(b).value().kind, Resolution::Kind::Global);

  Prototype inner = c.finish_function();
  ASSERT_EQ(inner.upvalue_desc.size(), 1u);
  EXPECT_EQ(inner.upvalue_desc[0], UpvalueDesc::upvalue(0));
  EXPECT_EQ(inner.upvalues, 1);
  Prototype middle = c.finish_function();
  ASSERT_EQ(middle.upvalue_desc.size(), 1u);
  EXPECT_EQ(middle.upvalue_desc[0], UpvalueDesc::local(0));
  EXPECT_TRUE(c.current_fn().scopes[0].locals[0].captured);
  EXPECT_TRUE(c.is_local(a));
  c.end_scope();
  EXPECT_FALSE(c.is_local(a));
  EXPECT_EQ(c.current_fn().local_count, 1u);  // the slot stays used
}

TEST_F(CompilerCoreTest, LocalsWithoutAnOpenScopeTakeASlotButNoName) {
  Compiler c = Compiler::with_vm(vm);
  InternKey a = c.intern("a");
  c.push_function(std::nullopt, 0);
  EXPECT_EQ(c.declare_local(a).value(), 0);
  EXPECT_FALSE(c.is_local(a));
  c.begin_scope();
  EXPECT_EQ(c.declare_local(a).value(), 1);
  EXPECT_EQ(c.declare_local(a).value(), 2);  // redeclared: a new slot, found first
  EXPECT_EQ(c.resolve_symbol(a).value().index, 2);
}

TEST_F(CompilerCoreTest, TooManyUpvaluesIsAnError) {
  Compiler c = Compiler::with_vm(vm);
  std::vector<InternKey> names;
  c.push_function(std::nullopt, 0);
  c.begin_scope();
  for (int i = 0; i < 256; ++i) {
    names.push_back(c.intern("v" + std::to_string(i)));
    if (i < 200) {
      ASSERT_TRUE(c.declare_local(names.back()).is_ok());
    }
  }
  c.push_function(std::nullopt, 0);
  c.begin_scope();
  for (int i = 200; i < 256; ++i) ASSERT_TRUE(c.declare_local(names[i]).is_ok());
  c.push_function(std::nullopt, 0);
  for (int i = 0; i < 255; ++i) ASSERT_TRUE(c.resolve_symbol(names[i]).is_ok()) << i;
  auto r = c.resolve_symbol(names[255]);
  ASSERT_TRUE(r.is_err());
  EXPECT_EQ(r.error().display(), "invalid syntax: too many upvalues");
}

// ---------------------------------------------------------------------------------------------
// Global slots
// ---------------------------------------------------------------------------------------------

// A def reserves the name's slot at once (unbound until the definition runs); later reads in
// the same form use that slot; a name never defined is read by name.
TEST_F(CompilerCoreTest, DefReservesTheSlotOfANewName) {
  size_t before = vm.global_count();
  auto r = compile_source(vm, "(do (if false (def a 1)) (def b 2) (def c 3) b)");
  ASSERT_TRUE(r.is_ok());
  InternKey a = vm.interner().intern("a");
  InternKey b = vm.interner().intern("b");
  ASSERT_TRUE(vm.global_slot(a).has_value());
  ASSERT_TRUE(vm.global_slot(b).has_value());
  EXPECT_EQ(*vm.global_slot(a), before);
  EXPECT_EQ(*vm.global_slot(b), before + 1);
  EXPECT_FALSE(vm.get_global(b).has_value());  // reserved, not defined
  std::vector<std::string> code = listing(r->top_proto());
  EXPECT_EQ(code[code.size() - 2], "GetGlobalSlot " + std::to_string(before + 1));

  // The value of a def is compiled before its name gets a slot: (def n n) reads n by name.
  auto self = compile_source(vm, "(def n n)");
  ASSERT_TRUE(self.is_ok());
  EXPECT_EQ(listing(self->top_proto())[0], "GetGlobal 0");
}

// ---------------------------------------------------------------------------------------------
// Width limits
// ---------------------------------------------------------------------------------------------

namespace {

std::string repeat_join(const std::string& head, size_t n, const std::string& tail,
                        const std::function<std::string(size_t)>& item) {
  std::string s = head;
  for (size_t i = 0; i < n; ++i) {
    s += item(i);
    s += ' ';
  }
  return s + tail;
}

}  // namespace

TEST_F(CompilerCoreTest, LocalsUpToTheLimitThenTooManyLocals) {
  auto let_of = [](size_t n) {
    return repeat_join("(let [", n, "] 0)",
                       [](size_t i) { return "x" + std::to_string(i) + " 0"; });
  };
  auto ok = compile_source(vm, let_of(Compiler::kMaxLocals));
  ASSERT_TRUE(ok.is_ok()) << ok.error().display();
  EXPECT_EQ(ok->top_proto().locals, static_cast<decltype(Prototype::locals)>(Compiler::kMaxLocals));
  EXPECT_EQ(error_of(let_of(Compiler::kMaxLocals + 1)), "too many locals (max 256)");
}

TEST_F(CompilerCoreTest, ConstantsUpToTheLimitThenTooManyConstants) {
  auto do_of = [](size_t n) {
    return repeat_join("(do ", n, ")", [](size_t i) { return std::to_string(i); });
  };
  auto ok = compile_source(vm, do_of(65536));
  ASSERT_TRUE(ok.is_ok()) << ok.error().display();
  EXPECT_EQ(ok->top_proto().constants.size(), 65536u);
  EXPECT_EQ(listing(ok->top_proto())[2 * 65535], "Const 65535");
  EXPECT_EQ(error_of(do_of(65537)), "too many constants (max 65536)");
}

TEST_F(CompilerCoreTest, NestedFunctionsUpToTheLimitThenLimitReached) {
  auto do_of = [](size_t n) { return repeat_join("(do ", n, ")", [](size_t) { return "(fn [] 1)"; }); };
  auto ok = compile_source(vm, do_of(65536));
  ASSERT_TRUE(ok.is_ok()) << ok.error().display();
  EXPECT_EQ(ok->top_proto().children.size(), 65536u);
  EXPECT_EQ(error_of(do_of(65537)),
            "limit reached: too many nested functions in one function (max 65536)");
}

// A short pool is searched by a scan and a longer one through its index: at every size a
// repeated constant reuses its entry, and values that differ only in type or in their bits
// (1 and 1.0, 0.0 and -0.0) keep entries of their own.
TEST_F(CompilerCoreTest, RepeatedConstantsShareOneEntryBelowAndPastTheScan) {
  for (size_t n : {size_t{1}, FunctionBuilder::kScannedConstants,
                   FunctionBuilder::kScannedConstants + 1, size_t{40}}) {
    SCOPED_TRACE(n);
    auto item = [](size_t i) { return std::to_string(i); };
    const std::string src =
        repeat_join("(do ", n, "", item) + repeat_join("", n, "1.0 0.0 -0.0 1.0 0.0 -0.0)", item);
    auto r = compile_source(vm, src);
    ASSERT_TRUE(r.is_ok()) << r.error().display();
    EXPECT_EQ(r->top_proto().constants.size(), n + 3);
    std::vector<std::string> code = listing(r->top_proto());
    for (size_t i = 0; i < n; ++i) EXPECT_EQ(code[2 * (n + i)], "Const " + std::to_string(i));
    for (size_t j = 0; j < 3; ++j) {
      EXPECT_EQ(code[2 * (2 * n + j)], "Const " + std::to_string(n + j));
      EXPECT_EQ(code[2 * (2 * n + 3 + j)], "Const " + std::to_string(n + j));
    }
  }
}

TEST_F(CompilerCoreTest, EffectOperationConstantsMustFitEightBits) {
  // 256 distinct constants before the operation's names push them past index 255.
  std::string src =  // E at 255, op at 256
      repeat_join("(do ", 255, "(E/op))", [](size_t i) { return std::to_string(i); });
  EXPECT_EQ(error_of(src), "too many constants (max 65536)");
  std::string fits =
      repeat_join("(do ", 254, "(E/op))", [](size_t i) { return std::to_string(i); });
  EXPECT_EQ(error_of(fits), "");
}

TEST_F(CompilerCoreTest, ArgumentCountLimit) {
  for (const char* head : {"f", "str", "E/op"}) {
    auto call = [&](size_t n) {
      return repeat_join(std::string("(") + head + " ", n, ")", [](size_t) { return "1"; });
    };
    EXPECT_EQ(error_of(call(255)), "") << head;
    CompileError e = error_record(call(256));
    EXPECT_EQ(e.display(), "invalid syntax: too many arguments (max 255)") << head;
    ASSERT_TRUE(e.span().has_value());
    EXPECT_EQ(e.span()->start, 0u);
  }
}

TEST_F(CompilerCoreTest, CollectionLiteralSizeLimit) {
  auto vec = [](size_t n) { return repeat_join("[", n, "]", [](size_t) { return "1"; }); };
  EXPECT_EQ(error_of(vec(65535)), "");
  EXPECT_EQ(error_of(vec(65536)), "invalid syntax: vector too large");
  auto set = [](size_t n) {
    return repeat_join("#{", n, "}", [](size_t i) { return std::to_string(i); });
  };
  EXPECT_EQ(error_of(set(65536)), "invalid syntax: set too large");
  auto map = [](size_t n) {
    return repeat_join("{", n, "}", [](size_t i) { return std::to_string(i) + " 0"; });
  };
  EXPECT_EQ(error_of(map(65536)), "invalid syntax: map too large");
}

TEST_F(CompilerCoreTest, JumpsBeyondSixteenBitsAreAnError) {
  // Each `1` of the do is Const + Pop: 40000 instructions inside the if.
  std::string body = repeat_join("(do ", 20000, "1)", [](size_t) { return "1"; });
  EXPECT_EQ(error_of("(if true " + body + " 2)"),
            "invalid syntax: code too large: jump over more than 32767 instructions");
  EXPECT_EQ(error_of("(and 1 " + body + ")"),
            "invalid syntax: code too large: jump over more than 32767 instructions");
  std::string small = repeat_join("(do ", 16000, "1)", [](size_t) { return "1"; });
  EXPECT_EQ(error_of("(if true " + small + " 2)"), "");
}

TEST_F(CompilerCoreTest, DeepNestingIsACompileErrorNotACrash) {
  auto nest = [](size_t depth, const char* open) {
    std::string s;
    for (size_t i = 0; i < depth; ++i) s += open;
    s += "1";
    for (size_t i = 0; i < depth; ++i) s += ")";
    return s;
  };
  EXPECT_EQ(error_of(nest(900, "(do ")), "");
  EXPECT_EQ(error_of(nest(900, "(+ 1 ")), "");
  EXPECT_EQ(error_of(nest(4000, "(do ")),
            "invalid syntax: expression nested too deeply (max 1000 levels)");
  EXPECT_EQ(error_of(nest(4000, "(f ")),
            "invalid syntax: expression nested too deeply (max 1000 levels)");
  std::string vectors(4000, '[');
  vectors += std::string(4000, ']');
  EXPECT_EQ(error_of(vectors), "invalid syntax: expression nested too deeply (max 1000 levels)");
  // Quoted data is converted, not compiled: it may nest as deep as the reader allows.
  std::string quoted = "'" + nest(4000, "(");
  EXPECT_EQ(error_of(quoted), "");
}

// Runs `then` with the stack used down to about `target` (at most a frame below it).
[[gnu::noinline]] void with_stack_used_down_to(uintptr_t target, const std::function<void()>& then) {
  volatile char pad[512];
  pad[0] = 1;
  if (current_frame_address() > target) {
    with_stack_used_down_to(target, then);
  } else {
    then();
  }
  static_cast<void>(pad[0]);  // not a tail call: every level keeps its frame
}

// The compiler stops where the thread's stack runs low, whatever used it up: a deep form on a
// small stack, or a one-level form compiled with the stack nearly used up by its callers (as
// evaluations nested through host functions use it). The error names the stack, not the
// program's nesting.
TEST_F(CompilerCoreTest, CompilingWithTooLittleStackLeftIsACompileError) {
  auto nest = [](size_t depth) {
    std::string s;
    for (size_t i = 0; i < depth; ++i) s += "(do ";
    s += "1";
    for (size_t i = 0; i < depth; ++i) s += ")";
    return testing::read_one(s);
  };
  struct Job {
    VM* vm;
    Value shallow, deep;
    std::string shallow_result, deep_result, shallow_when_used_up;
  } job{&vm, nest(1), nest(4000), "", "", ""};
  auto run = [](void* p) -> void* {
    Job& j = *static_cast<Job*>(p);
    auto compile = [&j](const Value& form, std::string& out) {
      Compiler c = Compiler::with_vm(*j.vm);
      auto r = c.compile(form);
      out = r.is_ok() ? "ok" : r.error().display();
    };
    compile(j.shallow, j.shallow_result);
    compile(j.deep, j.deep_result);
    with_stack_used_down_to(stack_floor(Compiler::kStackReserve),
                            [&] { compile(j.shallow, j.shallow_when_used_up); });
    return nullptr;
  };
  // A quarter of the stack is kept back (stack_floor): 192 KiB for a thousand levels.
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 256 * 1024);
  pthread_t t;
  ASSERT_EQ(pthread_create(&t, &attr, run, &job), 0);
  pthread_join(t, nullptr);
  pthread_attr_destroy(&attr);
  const std::string exhausted =
      "invalid syntax: stack exhausted: too little of the C++ stack is left to compile this "
      "expression";
  EXPECT_EQ(job.shallow_result, "ok");
  EXPECT_EQ(job.deep_result, exhausted);
  EXPECT_EQ(job.shallow_when_used_up, exhausted);
}

}  // namespace
}  // namespace tarvolk::vm
