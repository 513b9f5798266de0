// Effects: handlers with dispatch tables and closures, masking, one-shot continuations (deep
// handler semantics), host handlers, tail calls and handlers, and effects performed inside a
// native's callbacks or a clause guard whose handler lies outside.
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

class Effects : public ::testing::Test {
 protected:
  Effects() {
    e_ = make_effect(vm, "E");
    make_effect(vm, "F");
    // (each f coll): f applied to every element of a vector, the results as a list; a native
    // that calls back through VM::apply like map does.
    vm.register_dynamic_native("each", [this](VM& m, std::span<const VMValue> args) -> NativeResult {
      ++callbacks;
      const HeapObject* o = m.heap().get(args[1].heap_key());
      const VMVector items = o->as_seq()->data;
      VMVector out;
      for (const VMValue& x : items) {
        auto r = m.apply(args[0], std::span<const VMValue>(&x, 1));
        if (!r) return r;
        out = out.push_back(*r);
      }
      return Ok(VMValue::heap_ref(m.heap().alloc(SeqData{out, SeqKind::List})));
    });
    vm.register_dynamic_native("handler-count", [](VM& m, std::span<const VMValue>) -> NativeResult {
      return Ok(VMValue::integer(static_cast<int64_t>(m.handlers().size())));
    });
    vm.register_dynamic_native("tick", [this](VM&, std::span<const VMValue> args) -> NativeResult {
      ++ticks;
      return Ok(args.empty() ? VMValue() : args[0]);
    });
  }

  InternKey key(std::string_view s) { return vm.interner().intern(s); }

  // A function prototype of `arity` parameters (and `locals` slots) whose code `build` emits.
  uint32_t fn(uint8_t arity, const std::function<void(Asm&)>& build, uint8_t locals = 0) {
    return testing::add_fn(vm, arity, build, locals);
  }
  // (with-handler [effect] body :handle (op [...] clause) ...): the dispatch table of the
  // clauses (closures without upvalues), PushHandler, the body, PopHandler.
  static void with_handler(Asm& a, std::string_view effect,
                           std::vector<std::pair<std::string, uint32_t>> clauses,
                           const std::function<void(Asm&)>& body) {
    for (const auto& [op, proto] : clauses) {
      a.opx(OpCode::Const, a.sym(op));
      a.closure(proto);
    }
    a.opx(OpCode::MakeMap, static_cast<uint16_t>(clauses.size()));
    a.push_handler(effect);
    body(a);
    a.pop_handler();
  }
  std::string run(const std::function<void(Asm&)>& build) { return testing::run_built(vm, build); }

  VM vm;
  HeapKey e_;
  int callbacks = 0;
  int ticks = 0;
};

// (+ 1 (perform E 1)) under handlers of several kinds.
TEST_F(Effects, AbortResumeAndBoth) {
  auto body = [](Asm& a) { a.i(1).i(1).perform("E", 1).op(OpCode::Add); };
  const struct {
    std::function<void(Asm&)> clause;  // locals: 0 = x, 1 = k
    const char* expected;
  } cases[] = {
      {[](Asm& a) { a.i(42).ret(); }, "42"},
      {[](Asm& a) { a.local(0).i(2).op(OpCode::Mul).local(1).call(1).ret(); }, "3"},
      {[](Asm& a) { a.i(100).local(0).local(1).call(1).op(OpCode::Add).ret(); }, "102"},
      {[](Asm& a) { a.local(1).local(0).op(OpCode::Resume).i(7).ret(); }, "7"},
      {[](Asm& a) { a.local(1).local(0).op(OpCode::Resume).ret(); }, "2"},
  };
  for (const auto& c : cases) {
    const uint32_t h = fn(2, c.clause);
    // Execution continues after the handled expression: [:before <handled> :after].
    EXPECT_EQ(run([&](Asm& a) {
                a.keyword("before");
                with_handler(a, "E", {{"E", h}}, body);
                a.keyword("after").opx(OpCode::MakeVector, 3);
              }),
              std::string("[:before ") + c.expected + " :after]");
    EXPECT_TRUE(at_rest(vm));
  }
}

TEST_F(Effects, HandlerValueShapes) {
  // A closure as the handler value takes every operation; nil has no closure.
  const uint32_t h = fn(2, [](Asm& a) { a.local(0).local(1).call(1).ret(); });
  EXPECT_EQ(run([&](Asm& a) {
              a.closure(h).push_handler("E");
              a.i(5).perform_op("E", "anything", 1).pop_handler();
            }),
            "5");
  EXPECT_EQ(run([&](Asm& a) { a.nil().push_handler("E").i(5).perform("E", 1).pop_handler(); }),
            "error: Type error: handler closure is None");
  EXPECT_EQ(run([&](Asm& a) { a.i(3).push_handler("E").nil().pop_handler(); }),
            "error: Type error: expected closure, map, or nil for handler");
  EXPECT_EQ(run([&](Asm& a) { a.konst(testing::str(vm, "s")).push_handler("E").nil().pop_handler(); }),
            "error: Type error: expected closure or map for handler");
  EXPECT_EQ(run([&](Asm& a) { a.nil().push_handler("nope"); }), "error: Undefined variable: nope");
  EXPECT_EQ(run([&](Asm& a) { a.nil().push_handler("first"); }), "error: Type error: expected effect");
  EXPECT_EQ(run([&](Asm& a) { a.nil().opx(OpCode::PushHandler, a.k(VMValue::integer(1))); }),
            "error: Type error: expected symbol or effect for handler");
  // An effect object as the constant.
  EXPECT_EQ(run([&](Asm& a) {
              a.closure(h).opx(OpCode::PushHandler, a.k(VMValue::heap_ref(e_)));
              a.i(6).perform("E", 1).pop_handler();
            }),
            "6");
  EXPECT_TRUE(at_rest(vm));
}

TEST_F(Effects, UnhandledEffectsAndOperations) {
  EXPECT_EQ(run([](Asm& a) { a.perform("E", 0); }), "error: Unhandled effect: E");
  Effect anon;
  anon.id = vm.fresh_effect_id();
  const HeapKey ak = vm.heap().alloc_no_gc(std::move(anon));
  vm.set_global(key("Anon"), VMValue::heap_ref(ak));
  EXPECT_EQ(run([](Asm& a) { a.perform("Anon", 0); }),
            "error: Unhandled effect: effect #" + std::to_string(vm.next_effect_id() - 1));
  const uint32_t h = fn(1, [](Asm& a) { a.i(1).ret(); });
  EXPECT_EQ(run([&](Asm& a) { with_handler(a, "E", {{"op", h}}, [](Asm& b) { b.perform_op("E", "other", 0); }); }),
            "error: Unhandled operation 'E/other' ");
  EXPECT_EQ(run([&](Asm& a) {
              a.opx(OpCode::Const, a.sym("op")).closure(h).opx(OpCode::MakeMap, 1);
              a.opx(OpCode::PushHandler, a.sym("Anon")).perform_op("Anon", "missing", 0).pop_handler();
            }),
            "error: Unhandled operation 'missing' on effect #" + std::to_string(vm.next_effect_id() - 1));
  EXPECT_EQ(run([](Asm& a) { a.perform("nope", 0); }), "error: Undefined variable: nope");
  EXPECT_EQ(run([](Asm& a) { a.perform("first", 0); }), "error: Type error: expected effect");
  EXPECT_EQ(run([](Asm& a) { a.opx(OpCode::Perform, a.k(VMValue::integer(1)), 0); }),
            "error: Type error: expected symbol for effect");
  EXPECT_EQ(run([](Asm& a) {
              a.op(OpCode::PerformOp, static_cast<uint8_t>(a.sym("E")), static_cast<uint8_t>(a.k(VMValue::integer(2))), 0);
            }),
            "error: Type error: expected symbol for operation");
  EXPECT_TRUE(at_rest(vm));
}

TEST_F(Effects, OneShotContinuations) {
  // Resuming twice: the second fails with InvalidContinuation, which exn handlers never see.
  const uint32_t twice = fn(2, [](Asm& a) { a.local(0).local(1).call(1).local(0).local(1).call(1).op(OpCode::Add).ret(); });
  const uint32_t exn_h = fn(2, [](Asm& a) { a.keyword("caught").ret(); });
  EXPECT_EQ(run([&](Asm& a) {
              with_handler(a, "exn", {{"raise", exn_h}}, [&](Asm& b) {
                with_handler(b, "E", {{"E", twice}}, [](Asm& c) { c.i(1).perform("E", 1); });
              });
            }),
            "error: Invalid continuation");
  EXPECT_TRUE(at_rest(vm));
  // Resume of something that is not a continuation.
  EXPECT_EQ(run([](Asm& a) { a.i(1).i(2).op(OpCode::Resume); }), "error: Type error: expected continuation");
  EXPECT_EQ(run([&](Asm& a) { a.konst(VMValue::heap_ref(e_)).i(2).op(OpCode::Resume); }),
            "error: Type error: expected continuation");
  // A continuation handed to a native that calls functions is not callable there.
  const uint32_t pass = fn(2, [](Asm& a) {
    a.local(1).i(1).opx(OpCode::MakeVector, 1).global("each").call(2).ret();
  });
  EXPECT_EQ(run([&](Asm& a) { with_handler(a, "E", {{"E", pass}}, [](Asm& b) { b.i(1).perform("E", 1); }); }),
            "error: Value is not callable");
}

TEST_F(Effects, MaskingAndNesting) {
  // A clause performing its own effect reaches the next outer handler.
  const uint32_t outer = fn(1, [](Asm& a) { a.i(5).local(0).call(1).ret(); });
  const uint32_t inner = fn(1, [](Asm& a) { a.perform("E", 0).i(1).op(OpCode::Add).ret(); });
  EXPECT_EQ(run([&](Asm& a) {
              with_handler(a, "E", {{"E", outer}}, [&](Asm& b) {
                with_handler(b, "E", {{"E", inner}}, [](Asm& c) { c.perform("E", 0); });
              });
            }),
            "6");
  // Without an outer handler the clause's perform is unhandled (its handler is masked).
  EXPECT_EQ(run([&](Asm& a) { with_handler(a, "E", {{"E", inner}}, [](Asm& c) { c.perform("E", 0); }); }),
            "error: Unhandled effect: E");
  EXPECT_TRUE(at_rest(vm));
}

TEST_F(Effects, HandlerListIsRestoredAfterResumptions) {
  // Three performs, each resumed; then the enclosing handler's PopHandler removes it: the
  // count seen after the inner expression and at the end.
  const uint32_t resume = fn(2, [](Asm& a) { a.local(0).i(10).op(OpCode::Mul).local(1).call(1).ret(); });
  const uint32_t nop = fn(2, [](Asm& a) { a.nil().ret(); });
  EXPECT_EQ(run([&](Asm& a) {
              with_handler(a, "F", {{"F", nop}}, [&](Asm& b) {
                with_handler(b, "E", {{"E", resume}}, [](Asm& c) {
                  c.i(1).perform("E", 1).i(2).perform("E", 1).i(3).perform("E", 1);
                  c.op(OpCode::Add).op(OpCode::Add);
                });
                b.global("handler-count").call(0).opx(OpCode::MakeList, 2);
              });
              a.global("handler-count").call(0).opx(OpCode::MakeList, 2);
            }),
            "((60 1) 0)");
  // Each clause adds its argument to what its resumption gave: 6 + 3 + 2 + 1.
  const uint32_t accumulate = fn(2, [](Asm& a) { a.local(0).local(0).local(1).call(1).op(OpCode::Add).ret(); });
  EXPECT_EQ(run([&](Asm& a) {
              with_handler(a, "E", {{"E", accumulate}}, [](Asm& c) {
                c.i(1).perform("E", 1).i(2).perform("E", 1).op(OpCode::Add).i(3).perform("E", 1).op(OpCode::Add);
              });
            }),
            "12");
  EXPECT_TRUE(at_rest(vm));
}

TEST_F(Effects, SecondPerformOfAResumedBodyWithANonResumingHandler) {
  // (+ (perform E 1) (perform E 2)) with (fn [x k] (if (= x 1) (k 10) :stop)): the resumption
  // of the first perform gives :stop, which the first clause returns; the code after the
  // handled expression runs once.
  const uint32_t h = fn(2, [](Asm& a) {
    a.local(0).i(1).op(OpCode::Eq);
    const size_t j = a.jump(OpCode::JumpIfFalse);
    a.i(10).local(1).call(1).ret();
    a.bind(j);
    a.keyword("stop").ret();
  });
  EXPECT_EQ(run([&](Asm& a) {
              a.keyword("before");
              with_handler(a, "E", {{"E", h}}, [](Asm& c) {
                c.i(1).perform("E", 1).i(2).perform("E", 1).op(OpCode::Add);
              });
              a.i(1).global("tick").call(1).op(OpCode::Pop).keyword("after").opx(OpCode::MakeList, 3);
            }),
            "(:before :stop :after)");
  EXPECT_EQ(ticks, 1);
  EXPECT_TRUE(at_rest(vm));
}

TEST_F(Effects, ExnHandlerInsideAClauseThatResumes) {
  // The E clause runs (with-handler [exn] (/ 1 0) :handle (raise [e k] (k 7))) and then
  // resumes its own continuation with x + 7: (+ 1 8).
  const uint32_t exn_resume = fn(2, [](Asm& a) { a.i(7).local(1).call(1).ret(); });
  const uint32_t h = fn(2, [&](Asm& a) {
    with_handler(a, "exn", {{"raise", exn_resume}}, [](Asm& b) { b.i(1).i(0).op(OpCode::Div); });
    a.local(0).op(OpCode::Add).local(1).call(1).ret();
  });
  EXPECT_EQ(run([&](Asm& a) {
              with_handler(a, "E", {{"E", h}}, [](Asm& c) { c.i(1).i(1).perform("E", 1).op(OpCode::Add); });
            }),
            "9");
  EXPECT_TRUE(at_rest(vm));
}

TEST_F(Effects, ClauseThatPerformsAnOuterEffectReturnsToItsOwnExpression) {
  // (with-handler [F] (+ 100 (with-handler [E] (+ 1 (perform E 1))
  //                              :handle (E [x k] (+ (perform F) (k x)))))
  //   :handle (F [k] (k 5)))
  // The E clause is captured with F's continuation and reinstated elsewhere; its handler guard
  // goes with it: 100 + (5 + 2).
  const uint32_t f_h = fn(1, [](Asm& a) { a.i(5).local(0).call(1).ret(); });
  const uint32_t e_h = fn(2, [](Asm& a) { a.perform("F", 0).local(0).local(1).call(1).op(OpCode::Add).ret(); });
  EXPECT_EQ(run([&](Asm& a) {
              with_handler(a, "F", {{"F", f_h}}, [&](Asm& b) {
                b.i(100);
                with_handler(b, "E", {{"E", e_h}}, [](Asm& c) { c.i(1).i(1).perform("E", 1).op(OpCode::Add); });
                b.op(OpCode::Add);
              });
            }),
            "107");
  EXPECT_TRUE(at_rest(vm));
}

TEST_F(Effects, TailCallsRemoveOnlyTheirOwnHandlers) {
  // The E clause resumes and then tail-calls identity; afterwards the enclosing F handler must
  // still be there for the perform that follows.
  const uint32_t identity = fn(1, [](Asm& a) { a.local(0).ret(); });
  const uint32_t e_h = fn(2, [&](Asm& a) { a.local(0).local(1).call(1).closure(identity).op(OpCode::TailCall, 1).ret(); });
  const uint32_t f_h = fn(1, [](Asm& a) { a.keyword("caught").ret(); });
  EXPECT_EQ(run([&](Asm& a) {
              with_handler(a, "F", {{"F", f_h}}, [&](Asm& b) {
                with_handler(b, "E", {{"E", e_h}}, [](Asm& c) { c.i(1).perform("E", 1); });
                b.op(OpCode::Pop).perform("F", 0);
              });
            }),
            ":caught");
  // A tail call made while the calling frame's own handler is installed removes that handler
  // before the callee runs: the callee's perform is unhandled.
  const uint32_t performs = fn(0, [](Asm& a) { a.perform("E", 0).ret(); });
  const uint32_t installs = fn(0, [&](Asm& a) {
    const uint32_t h = fn(1, [](Asm& b) { b.keyword("inner").ret(); });
    a.closure(h).push_handler("E").closure(performs).op(OpCode::TailCall, 0).ret();
  });
  EXPECT_EQ(run([&](Asm& a) { a.closure(installs).call(0); }), "error: Unhandled effect: E");
  // With an enclosing handler, that one answers.
  EXPECT_EQ(run([&](Asm& a) {
              with_handler(a, "E", {{"E", f_h}}, [&](Asm& b) { b.closure(installs).call(0); });
            }),
            ":caught");
  EXPECT_TRUE(at_rest(vm));
}

TEST_F(Effects, AContinuationKeptAfterItsExpressionEnded) {
  // The clause saves k and aborts; resuming it later runs the rest of the handled body (its
  // handler reinstated) and gives the body's value; a second resume is invalid.
  const uint32_t save = fn(2, [](Asm& a) { a.local(1).def("saved").keyword("aborted").ret(); });
  EXPECT_EQ(run([&](Asm& a) {
              with_handler(a, "E", {{"E", save}}, [](Asm& c) { c.i(1).i(1).perform("E", 1).op(OpCode::Add); });
            }),
            ":aborted");
  EXPECT_EQ(run([](Asm& a) { a.i(41).global("saved").call(1); }), "42");
  EXPECT_EQ(run([](Asm& a) { a.i(41).global("saved").call(1); }), "error: Invalid continuation");
  // The reinstated handler answers a second perform of the resumed body.
  EXPECT_EQ(run([&](Asm& a) {
              with_handler(a, "E", {{"E", save}}, [](Asm& c) {
                c.i(1).perform("E", 1).i(2).perform("E", 1).op(OpCode::Add);
              });
            }),
            ":aborted");
  // The second perform goes to the saving clause again, which aborts the resumed body: the
  // resumption's value is :aborted.
  EXPECT_EQ(run([](Asm& a) { a.i(5).global("saved").call(1); }), ":aborted");
  EXPECT_TRUE(at_rest(vm));
}

TEST_F(Effects, ResumedBodyReadsCapturedVariables) {
  // (fn [] (with-handler [E] (+ up (perform E 1)) :handle (E [x k] (k x)))) over up = 40.
  const uint32_t h = fn(2, [](Asm& a) { a.local(0).local(1).call(1).ret(); });
  const uint32_t inner = fn(0, [&](Asm& a) {
    with_handler(a, "E", {{"E", h}}, [](Asm& c) {
      c.op(OpCode::GetUpvalue, 0).i(1).perform("E", 1).op(OpCode::Add).op(OpCode::GetUpvalue, 0).op(OpCode::Add);
    });
    a.ret();
  });
  EXPECT_EQ(run([&](Asm& a) { a.i(40).closure(inner, 1).call(0); }), "81");
}

TEST_F(Effects, HostHandlers) {
  vm.register_native_handler(vm.get_effect_id("E").value(),
                             [](VM& m, InternKey op, std::span<const VMValue> args) -> Result<HandlerAction, VMError> {
                               const std::string name(m.interner().resolve(op));
                               if (name == "fail") return Err(VMError::value_error("handler error: boom"));
                               const int64_t x = args.empty() ? 0 : args[0].int_value();
                               if (name == "abort") return Ok(HandlerAction::abort(VMValue::integer(x + 1)));
                               return Ok(HandlerAction::resume(VMValue::integer(x * 2)));
                             });
  EXPECT_EQ(run([](Asm& a) { a.i(1).i(5).perform_op("E", "double", 1).op(OpCode::Add); }), "11");
  // Abort behaves like Resume: no unwinding.
  EXPECT_EQ(run([](Asm& a) { a.i(1).i(5).perform_op("E", "abort", 1).op(OpCode::Add); }), "7");
  EXPECT_EQ(run([](Asm& a) { a.perform_op("E", "fail", 0); }), "error: Value error: handler error: boom");
  // A machine handler hides the host handler, also for operations its table lacks.
  const uint32_t h = fn(2, [](Asm& a) { a.i(0).ret(); });
  EXPECT_EQ(run([&](Asm& a) { with_handler(a, "E", {{"double", h}}, [](Asm& c) { c.i(5).perform_op("E", "other", 1); }); }),
            "error: Unhandled operation 'E/other' ");
  // While the machine handler is masked (its clause runs), the host one answers.
  const uint32_t asks_host = fn(2, [](Asm& a) { a.local(0).perform_op("E", "double", 1).ret(); });
  EXPECT_EQ(run([&](Asm& a) { with_handler(a, "E", {{"double", asks_host}}, [](Asm& c) { c.i(5).perform_op("E", "double", 1); }); }),
            "10");
  EXPECT_TRUE(at_rest(vm));
}

TEST_F(Effects, HandlerClauseThatRejectsItsArguments) {
  // A clause of one parameter gets two values (the argument and k): the arity error stands at
  // the perform, and the machine is as it was there.
  const uint32_t one = fn(1, [](Asm& a) { a.i(0).ret(); });
  EXPECT_EQ(run([&](Asm& a) { with_handler(a, "E", {{"E", one}}, [](Asm& c) { c.i(1).perform("E", 1); }); }),
            "error: Wrong number of arguments: expected 1, got 2");
  // ... which an enclosing exn handler can take and resume with a value for the perform.
  const uint32_t exn_h = fn(2, [](Asm& a) { a.i(40).local(1).call(1).ret(); });
  EXPECT_EQ(run([&](Asm& a) {
              with_handler(a, "exn", {{"raise", exn_h}}, [&](Asm& b) {
                with_handler(b, "E", {{"E", one}}, [](Asm& c) { c.i(2).i(1).perform("E", 1).op(OpCode::Add); });
              });
            }),
            "42");
  EXPECT_TRUE(at_rest(vm));
}

TEST_F(Effects, EffectsInsideANativesCallbacks) {
  auto each = [&](Asm& a, const std::function<void(Asm&)>& f_body, std::initializer_list<int64_t> xs) {
    const uint32_t f = fn(1, f_body);
    a.closure(f);
    for (int64_t x : xs) a.i(x);
    a.opx(OpCode::MakeVector, static_cast<uint16_t>(xs.size())).global("each").call(2);
  };
  auto divide = [](int64_t n) { return [n](Asm& a) { a.i(n).local(0).op(OpCode::Div).ret(); }; };

  // (with-handler [exn] (each (fn [x] (/ 1 x)) [1 0]) :handle (raise [e k] :err)) is :err.
  const uint32_t abort_h = fn(2, [](Asm& a) { a.keyword("err").ret(); });
  EXPECT_EQ(run([&](Asm& a) {
              with_handler(a, "exn", {{"raise", abort_h}}, [&](Asm& b) { each(b, divide(1), {1, 0, 5}); });
            }),
            ":err");
  EXPECT_TRUE(at_rest(vm));
  EXPECT_EQ(vm.heap().gc_inhibit_depth(), 0u);
  // Nothing is left masked: the same handler works again in the next run.
  EXPECT_EQ(run([&](Asm& a) {
              with_handler(a, "exn", {{"raise", abort_h}}, [&](Asm& b) { b.i(1).i(0).op(OpCode::Div); });
            }),
            ":err");

  // A handler resuming in tail position lets the callback go on with the value.
  const uint32_t resume_h = fn(2, [](Asm& a) { a.i(-1).local(1).call(1).ret(); });
  EXPECT_EQ(run([&](Asm& a) {
              with_handler(a, "exn", {{"raise", resume_h}}, [&](Asm& b) { each(b, divide(12), {1, 0, 3}); });
            }),
            "(12 -1 4)");
  // A logging handler that records and resumes (the console pattern).
  const uint32_t log_h = fn(2, [](Asm& a) {
    a.local(0).global("tick").call(1).op(OpCode::Pop).local(0).i(100).op(OpCode::Mul).local(1).call(1).ret();
  });
  ticks = 0;
  EXPECT_EQ(run([&](Asm& a) {
              with_handler(a, "E", {{"E", log_h}}, [&](Asm& b) {
                each(b, [](Asm& f) { f.local(0).local(0).perform("E", 1).op(OpCode::Add).ret(); }, {1, 2});
              });
            }),
            "(101 202)");
  EXPECT_EQ(ticks, 2);
  // An aborting handler of a user effect abandons the native: the callback does not run again.
  const int before = callbacks;
  EXPECT_EQ(run([&](Asm& a) {
              a.keyword("x");
              with_handler(a, "E", {{"E", abort_h}}, [&](Asm& b) {
                each(b, [](Asm& f) { f.local(0).perform("E", 1).ret(); }, {1, 2, 3});
              });
              a.opx(OpCode::MakeList, 2);
            }),
            "(:x :err)");
  EXPECT_EQ(callbacks, before + 1);
  EXPECT_TRUE(at_rest(vm));
  // Resuming other than in tail position cannot be honoured: a catchable error says so.
  const uint32_t non_tail = fn(2, [](Asm& a) { a.i(1).local(0).local(1).call(1).op(OpCode::Add).ret(); });
  EXPECT_EQ(run([&](Asm& a) {
              with_handler(a, "E", {{"E", non_tail}}, [&](Asm& b) {
                each(b, [](Asm& f) { f.local(0).perform("E", 1).ret(); }, {1});
              });
            }),
            "error: Value error: a continuation whose handler lies outside a native call can only be "
            "resumed in tail position of its handler clause");
  // ... and an exn handler around the whole can take that error.
  EXPECT_EQ(run([&](Asm& a) {
              with_handler(a, "exn", {{"raise", abort_h}}, [&](Asm& b) {
                with_handler(b, "E", {{"E", non_tail}}, [&](Asm& c) {
                  each(c, [](Asm& f) { f.local(0).perform("E", 1).ret(); }, {1});
                });
              });
            }),
            ":err");
  // A clause that fails while handling an error from a callback: the failure is reported once,
  // not offered to the same handler again on the way out of the native.
  const uint32_t failing = fn(2, [](Asm& a) { a.global("tick").call(0).op(OpCode::Pop).global("undefined").ret(); });
  ticks = 0;
  EXPECT_EQ(run([&](Asm& a) {
              with_handler(a, "exn", {{"raise", failing}}, [&](Asm& b) { each(b, divide(1), {0}); });
            }),
            "error: Undefined variable: undefined");
  EXPECT_EQ(ticks, 1);
  // Handlers inside the callback are captured as usual.
  EXPECT_EQ(run([&](Asm& a) {
              each(a, [&](Asm& f) {
                with_handler(f, "E", {{"E", fn(2, [](Asm& h) { h.local(0).i(3).op(OpCode::Mul).local(1).call(1).ret(); })}},
                             [](Asm& c) { c.local(0).perform("E", 1).i(1).op(OpCode::Add); });
                f.ret();
              }, {1, 2});
            }),
            "(4 7)");
  // A clause running in place (x = 1) installs F around (+ x (perform F) (perform G)); F's clause
  // resumes that body inside a G handler of its own. The resumed body is a copy of the clause's
  // frame, not the clause itself: G's capture across it is an ordinary one. (+ 1 (+ 1 10 100))
  // is F's value, which the in-place clause resumes the callback with.
  make_effect(vm, "G");
  const uint32_t g_h = fn(1, [](Asm& a) { a.i(100).local(0).call(1).ret(); });
  const uint32_t f_h = fn(1, [&](Asm& a) {
    with_handler(a, "G", {{"G", g_h}}, [](Asm& b) { b.i(1).i(10).local(0).call(1).op(OpCode::Add); });
    a.ret();
  });
  const uint32_t in_place_h = fn(2, [&](Asm& a) {
    with_handler(a, "F", {{"F", f_h}}, [](Asm& b) {
      b.local(0).perform("F", 0).op(OpCode::Add).perform("G", 0).op(OpCode::Add);
    });
    a.local(1).op(OpCode::TailCall, 1).ret();
  });
  EXPECT_EQ(run([&](Asm& a) {
              with_handler(a, "E", {{"E", in_place_h}}, [&](Asm& b) {
                each(b, [](Asm& f) { f.local(0).perform("E", 1).ret(); }, {1});
              });
            }),
            "(112)");
  EXPECT_TRUE(at_rest(vm));
  EXPECT_EQ(vm.heap().gc_inhibit_depth(), 0u);
}

TEST_F(Effects, EffectsInsideAGuard) {
  // A clause guard performs E; the handler around the call answers in tail position (the guard
  // sees the value) or aborts (the whole call is abandoned).
  Asm g(vm);
  g.local(0).perform("E", 1).ret();
  const uint32_t guard = g.add();
  Asm yes(vm);
  yes.locals(1).keyword("chosen").ret();
  Asm no(vm);
  no.locals(1).keyword("other").ret();
  ClauseInfo c1;
  c1.proto_idx = yes.add();
  c1.arity = 1;
  c1.guard_proto_idx = guard;
  ClauseInfo c2;
  c2.proto_idx = no.add();
  c2.arity = 1;
  Closure cl;
  cl.clauses = std::make_shared<const std::vector<ClauseInfo>>(std::vector<ClauseInfo>{c1, c2});
  const VMValue f = testing::keep(vm, VMValue::heap_ref(vm.heap().alloc_no_gc(std::move(cl))));
  const uint32_t echo = fn(2, [](Asm& a) { a.local(0).local(1).call(1).ret(); });
  const uint32_t abort_h = fn(2, [](Asm& a) { a.keyword("aborted").ret(); });
  const struct {
    uint32_t handler;
    VMValue arg;
    const char* expected;
  } cases[] = {
      {echo, VMValue::boolean(true), ":chosen"},
      {echo, VMValue(), ":other"},
      {abort_h, VMValue::boolean(true), ":aborted"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(run([&](Asm& a) {
                with_handler(a, "E", {{"E", c.handler}}, [&](Asm& b) { b.konst(c.arg).konst(f).call(1); });
              }),
              c.expected);
    EXPECT_TRUE(at_rest(vm));
  }
}

}  // namespace
}  // namespace tarvolk::vm
