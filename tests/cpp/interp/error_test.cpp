// Machine errors: re-raising the catchable kinds as exn with {:type :message}, resuming after
// the failing instruction, the kinds that are never offered, RichVMError's span and stack
// trace, and a clean machine after every kind of failure.
#include <gtest/gtest.h>

#include <functional>

#include "tests/cpp/interp/asm.h"

namespace tarvolk::vm {
namespace {

using testing::Asm;
using testing::at_rest;
using testing::make_effect;
using testing::outcome;
using testing::show;

class Errors : public ::testing::Test {
 protected:
  uint32_t fn(uint8_t arity, const std::function<void(Asm&)>& build) {
    return testing::add_fn(vm, arity, build);
  }
  // (with-handler [exn] body :handle (raise [e k] clause))
  void with_exn(Asm& a, uint32_t clause, const std::function<void(Asm&)>& body) {
    a.opx(OpCode::Const, a.sym("raise")).closure(clause).opx(OpCode::MakeMap, 1).push_handler("exn");
    body(a);
    a.pop_handler();
  }
  std::string run(const std::function<void(Asm&)>& build) { return testing::run_built(vm, build); }
  VM vm;
};

TEST_F(Errors, EveryCatchableKindReachesExnWithItsMap) {
  // The handler returns [type message] of the error map.
  const uint32_t report = fn(2, [](Asm& a) {
    a.keyword("type").local(0).call(1).keyword("message").local(0).call(1).opx(OpCode::MakeVector, 2).ret();
  });
  const struct {
    std::function<void(Asm&)> body;
    const char* expected;
  } cases[] = {
      {[](Asm& a) { a.i(1).nil().op(OpCode::Add); }, "[:type-error \"Type error: expected numbers\"]"},
      {[](Asm& a) { a.i(1).i(0).op(OpCode::Div); }, "[:division-by-zero \"Division by zero\"]"},
      {[](Asm& a) { a.global("nope"); }, "[:undefined-variable \"Undefined variable: nope\"]"},
      {[](Asm& a) { a.i(1).call(0); }, "[:not-callable \"Value is not callable\"]"},
      {[](Asm& a) { a.keyword("k").call(0); }, "[:arity-error \"Wrong number of arguments: expected 1, got 0\"]"},
      {[](Asm& a) { a.op(OpCode::GetLocal, 9); }, "[:index-out-of-bounds \"Index 9 out of bounds for length 0\"]"},
      {[](Asm& a) { a.konst(a.kw("bad")).global("assert-failed").call(1); },
       "[:assertion-failed \"Assertion failed: :InternKey(…)\"]"},
      {[](Asm& a) { a.nil().global("assert-failed").call(0); }, "[:assertion-failed \"Assertion failed: assertion failed\"]"},
      {[](Asm& a) { a.global("__make_effect__").call(0); },
       "[:arity-error \"Wrong number of arguments: expected 1, got 0\"]"},
      {[](Asm& a) { a.i(1).global("__make_effect__").call(1); },
       "[:type-error \"Type error: expected ops vector\"]"},
  };
  for (const auto& c : cases) {
    std::string got = run([&](Asm& a) { with_exn(a, report, c.body); });
    // The diagnostic form of a keyword shows its key, whatever number it has.
    const size_t at = got.find(":InternKey(");
    if (at != std::string::npos) got.replace(at, got.find(')', at) - at + 1, ":InternKey(…)");
    EXPECT_EQ(got, c.expected);
    EXPECT_TRUE(at_rest(vm));
  }
  // ValueError and NoMatchingClause through natives and closures.
  vm.register_dynamic_native("boom", [](VM&, std::span<const VMValue>) -> NativeResult {
    return Err(VMError::value_error("handler error: boom"));
  });
  EXPECT_EQ(run([&](Asm& a) { with_exn(a, report, [](Asm& b) { b.global("boom").call(0); }); }),
            "[:value-error \"Value error: handler error: boom\"]");
}

TEST_F(Errors, ResumingAfterTheFailingInstruction) {
  // (+ 1 (/ 1 0)) with (raise [e k] (k 0)): the Div has popped its operands, 0 stands for its
  // result, the addition goes on.
  const uint32_t zero = fn(2, [](Asm& a) { a.i(0).local(1).call(1).ret(); });
  EXPECT_EQ(run([&](Asm& a) { with_exn(a, zero, [](Asm& b) { b.i(1).i(1).i(0).op(OpCode::Div).op(OpCode::Add); }); }),
            "1");
  // A failing native: its arguments are gone and the value stands for its result.
  EXPECT_EQ(run([&](Asm& a) {
              with_exn(a, zero, [](Asm& b) { b.i(5).i(9).global("__throw-arity").call(1).op(OpCode::Add); });
            }),
            "5");
  EXPECT_TRUE(at_rest(vm));
}

TEST_F(Errors, KindsThatAreNeverOffered) {
  const uint32_t caught = fn(2, [](Asm& a) { a.keyword("caught").ret(); });
  make_effect(vm, "E");
  const struct {
    std::function<void(Asm&)> body;
    const char* expected;
  } cases[] = {
      {[](Asm& a) { a.op(OpCode::Pop).op(OpCode::Pop); }, "error: Stack underflow"},
      {[](Asm& a) { a.word(99); }, "error: Invalid opcode: 99"},
      {[](Asm& a) { a.perform("E", 0); }, "error: Unhandled effect: E"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(run([&](Asm& a) { with_exn(a, caught, c.body); }), c.expected);
    EXPECT_TRUE(at_rest(vm));
  }
}

TEST_F(Errors, AHandlerThatCannotTakeTheErrorReportsTheFirstError) {
  const uint32_t one_param = fn(1, [](Asm& a) { a.keyword("never").ret(); });
  EXPECT_EQ(run([&](Asm& a) { with_exn(a, one_param, [](Asm& b) { b.i(1).i(0).op(OpCode::Div); }); }),
            "error: Division by zero");
  // A failure inside an exn clause goes to the next outer exn handler.
  const uint32_t outer = fn(2, [](Asm& a) { a.keyword("type").local(0).call(1).ret(); });
  const uint32_t failing = fn(2, [](Asm& a) { a.global("nope").ret(); });
  EXPECT_EQ(run([&](Asm& a) {
              with_exn(a, outer, [&](Asm& b) { with_exn(b, failing, [](Asm& c) { c.i(1).i(0).op(OpCode::Div); }); });
            }),
            ":undefined-variable");
  EXPECT_TRUE(at_rest(vm));
}

TEST_F(Errors, RichErrorHasTheSpanAndTheStackTrace) {
  Asm inner(vm);
  inner.name("inner").arity(0);
  inner.span(10, 20, 1, 4).i(1);
  inner.span(30, 40, 2, 6).global("missing").op(OpCode::Add).ret();
  const uint32_t ip = inner.add();
  Asm top(vm);
  top.span(0, 5, 0, 0).closure(ip).span(50, 60, 3, 0).call(0).ret();
  auto r = vm.run(top.add(), {});
  ASSERT_FALSE(r);
  const RichVMError& e = r.error();
  EXPECT_EQ(e.display(), "Undefined variable: missing");
  EXPECT_EQ(e.kind.kind, VMErrorKind::UndefinedGlobal);
  EXPECT_EQ(e.kind.text, "missing");
  ASSERT_TRUE(e.span);
  EXPECT_EQ(e.span->start, 30u);
  EXPECT_EQ(e.span->end, 40u);
  ASSERT_EQ(e.stack_trace.size(), 2u);
  EXPECT_EQ(e.stack_trace[0].name, "inner");
  ASSERT_TRUE(e.stack_trace[0].span);
  EXPECT_EQ(e.stack_trace[0].span->start, 30u);
  EXPECT_FALSE(e.stack_trace[1].name);
  ASSERT_TRUE(e.stack_trace[1].span);
  EXPECT_EQ(e.stack_trace[1].span->start, 50u);  // the span of the suspended call
  EXPECT_TRUE(at_rest(vm));
}

TEST_F(Errors, TheMachineIsCleanAfterFailuresAndUsableAgain) {
  // A failed run inside handlers and nested calls leaves nothing behind; the next run does not
  // continue into the failed run's frames nor see its handlers.
  make_effect(vm, "E");
  const uint32_t h = fn(1, [](Asm& a) { a.i(1).local(0).call(1).ret(); });
  const uint32_t deep = fn(0, [](Asm& a) { a.i(1).nil().op(OpCode::Add).ret(); });
  EXPECT_EQ(run([&](Asm& a) {
              a.opx(OpCode::Const, a.sym("E")).closure(h).opx(OpCode::MakeMap, 1).push_handler("E");
              a.i(5).i(6).closure(deep).call(0);
            }),
            "error: Type error: expected numbers");
  EXPECT_TRUE(at_rest(vm));
  EXPECT_EQ(run([](Asm& a) { a.perform("E", 0); }), "error: Unhandled effect: E");
  EXPECT_EQ(run([](Asm& a) { a.i(7); }), "7");

  // A failed VM::apply callee returns the machine to the caller's state.
  const uint32_t bad = fn(1, [](Asm& a) { a.local(0).nil().op(OpCode::Mul).ret(); });
  Asm holder(vm);
  holder.closure(bad).ret();
  auto f = vm.run(holder.add(), {});
  ASSERT_TRUE(f);
  testing::keep(vm, *f);
  vm.stack().push_back(VMValue::integer(99));  // a caller's value
  const VMValue arg = VMValue::integer(3);
  EXPECT_EQ(outcome(vm, vm.apply(*f, std::span<const VMValue>(&arg, 1))), "error: Type error: expected numbers");
  ASSERT_EQ(vm.stack().size(), 1u);
  EXPECT_EQ(show(vm, vm.stack()[0]), "99");
  EXPECT_TRUE(vm.frames().empty());
  vm.stack().clear();
}

}  // namespace
}  // namespace tarvolk::vm
