// Tests of the Runtime (core/vm/interface.h): evaluation of texts form by form, error kinds and
// texts, what failed evaluations leave behind, globals, host functions and host handlers.
#include "core/vm/interface.h"

#include <gtest/gtest.h>

#include <new>
#include <stdexcept>
#include <string>

#include "core/vm/printer.h"
#include "runtime_test_util.h"

namespace tarvolk::vm {
namespace {

using testing::eval;

TEST(Runtime, EvaluatesTextsFormByForm) {
  Runtime rt;
  struct Case {
    const char* src;
    const char* expect;
  };
  const Case cases[] = {
      {"", "nil"},
      {"  ; only a comment\n , ", "nil"},
      {"(+ 1 2)", "3"},
      {"1 2 3", "3"},
      {"(let [x 2] (* x 3))", "6"},
      {"(def y 5) (+ y 1)", "6"},
      {"'abc", "abc"},
      {"[1 \"a\" :k]", "[1 \"a\" :k]"},
      {"()", "()"},
  };
  for (const Case& c : cases) EXPECT_EQ(eval(rt, c.src), c.expect) << c.src;
}

TEST(Runtime, ErrorKindsAndTexts) {
  Runtime rt;
  struct Case {
    const char* src;
    interface::EvalError::Kind kind;
    const char* text;
  };
  using K = interface::EvalError::Kind;
  const Case cases[] = {
      {"(", K::Parse, "Reader error: Unclosed list"},
      {"(if)", K::Compile, "compile error: "},
      {"(no-such-fn)", K::Runtime, "Undefined variable: no-such-fn"},
      {"(/ 1 0)", K::Runtime, "Division by zero"},
  };
  for (const Case& c : cases) {
    auto r = rt.eval_str(c.src);
    ASSERT_TRUE(r.is_err()) << c.src;
    EXPECT_EQ(r.error().kind(), c.kind) << c.src;
    EXPECT_EQ(r.error().display().rfind(c.text, 0), 0u) << r.error().display();
  }
}

TEST(Runtime, ReaderErrorRejectsTheWholeText) {
  Runtime rt;
  EXPECT_EQ(eval(rt, "(def x 1) ("), "error: Reader error: Unclosed list");
  EXPECT_EQ(eval(rt, "x"), "error: Undefined variable: x");
}

TEST(Runtime, EarlierFormsStayAfterALaterFailure) {
  Runtime rt;
  EXPECT_EQ(eval(rt, "(def x 1) (no-such-fn) (def z 3)"),
            "error: Undefined variable: no-such-fn");
  EXPECT_EQ(eval(rt, "x"), "1");
  EXPECT_EQ(eval(rt, "z"), "error: Undefined variable: z");
}

TEST(Runtime, FailedRunLeavesTheMachineClean) {
  Runtime rt;
  for (const char* src : {"(+ 1 (/ 2 0))", "(let [a 1 b 2] (no-such a b))", "(1 2 3)"}) {
    ASSERT_TRUE(rt.eval_str(src).is_err()) << src;
    EXPECT_EQ(rt.vm().stack().size(), 0u) << src;
    EXPECT_TRUE(rt.vm().frames().empty()) << src;
    EXPECT_TRUE(rt.vm().handlers().empty()) << src;
    EXPECT_EQ(eval(rt, "(+ 40 2)"), "42");
  }
}

// An exception out of a host function goes out through every loop it crosses, a callback's
// included, and each gives back what it held. (A bad_alloc ends the run with the memory
// limit's error instead: memory_limit_test.cpp.)
TEST(Runtime, AnExceptionLeavesEveryLoopClean) {
  Runtime rt;
  rt.define_fn("fault", [](VM&, std::span<const VMValue>) -> NativeResult {
    throw std::runtime_error("host fault");
  });
  for (const char* src : {"(+ 1 (fault))", "(vec (map (fn [x] (+ 1 (fault))) [1]))",
                          "(with-handler [exn] (vec (map (fn [x] (+ 1 (fault))) [1])) "
                          ":handle (raise [e k] :caught))"}) {
    EXPECT_THROW((void)rt.eval_str(src), std::runtime_error) << src;
    EXPECT_EQ(rt.vm().stack().size(), 0u) << src;
    EXPECT_TRUE(rt.vm().frames().empty()) << src;
    EXPECT_TRUE(rt.vm().handlers().empty()) << src;
    EXPECT_EQ(eval(rt, "(with-handler [exn] (vec (map (fn [x] (+ 1 x)) [1 :a])) "
                       ":handle (raise [e k] (k 0)))"),
              "[2 0]")
        << src;
  }
}

TEST(Runtime, SourceNameIsKeptInSpansButNotShown) {
  Runtime rt;
  const InternKey name = rt.vm().interner().intern("my-file");
  auto r = rt.eval_str_with_source("(no-such)", name);
  ASSERT_TRUE(r.is_err());
  EXPECT_EQ(r.error().display(), "Undefined variable: no-such");
  const RichVMError* rich = r.error().as_runtime();
  ASSERT_NE(rich, nullptr);
  ASSERT_TRUE(rich->span.has_value());
  EXPECT_EQ(rich->span->source_id, name);
  auto parse = rt.eval_str_with_source(" )", name);
  ASSERT_TRUE(parse.is_err());
  ASSERT_TRUE(parse.error().as_parse()->span.has_value());
  EXPECT_EQ(parse.error().as_parse()->span->source_id, name);
}

TEST(Runtime, DefineKeepsSlotsAndBindsHostValues) {
  Runtime rt;
  rt.define("answer", VMValue::integer(42));
  const auto slot = rt.vm().global_slot(rt.vm().interner().lookup("answer").value());
  ASSERT_TRUE(slot.has_value());
  EXPECT_EQ(*slot, kStartupGlobalCount);
  rt.define("answer", VMValue::integer(43));
  EXPECT_EQ(rt.vm().global_slot(rt.vm().interner().lookup("answer").value()), slot);
  EXPECT_EQ(eval(rt, "answer"), "43");
}

TEST(Runtime, HostFunctionsAreNumberedAfterTheNatives) {
  Runtime rt;
  auto constant = [](int64_t n) {
    return [n](VM&, std::span<const VMValue>) -> NativeResult { return Ok(VMValue::integer(n)); };
  };
  EXPECT_EQ(rt.define_fn("f", constant(1)), 160u);
  EXPECT_EQ(eval(rt, "(def old f) (f)"), "1");
  EXPECT_EQ(rt.define_fn("f", constant(2)), 161u);
  EXPECT_EQ(eval(rt, "(f)"), "2");
  // A value taken before the second registration still calls the first function.
  EXPECT_EQ(eval(rt, "(old)"), "1");
  // Many re-registrations neither alias nor run out of numbers: the numbers of those that no
  // value names any more serve again, never one that a value still names.
  uint32_t last = 0;
  for (int i = 0; i < 70000; ++i) {
    last = rt.define_fn("g", constant(i));
    ASSERT_NE(last, 160u);
    ASSERT_NE(last, 161u);
  }
  EXPECT_LT(last, 160u + 2 * VM::kHostFunctionBatch);
  EXPECT_EQ(eval(rt, "(g)"), "69999");
  EXPECT_EQ(eval(rt, "(old)"), "1");
  EXPECT_EQ(eval(rt, "(f)"), "2");
}

TEST(Runtime, HostHandlersByEffectName) {
  Runtime rt;
  int calls = 0;
  auto handler = [&calls](VM& vm, InternKey op,
                          std::span<const VMValue> args) -> Result<HandlerAction, VMError> {
    ++calls;
    EXPECT_EQ(vm.interner().resolve(op), "println");
    EXPECT_EQ(args.size(), 1u);
    return Ok(HandlerAction::resume(VMValue::integer(7)));
  };
  ASSERT_TRUE(rt.register_native_handler_by_name("console", handler));
  EXPECT_EQ(eval(rt, "(console/println 1)"), "7");
  EXPECT_EQ(calls, 1);

  EXPECT_FALSE(rt.register_native_handler_by_name("nope", handler));

  // A global that no longer holds an effect is not an effect name; one a program bound is.
  EXPECT_EQ(eval(rt, "(def console 5) (def mine (__make_effect__ ['ping 1]))"), "<effect #1>");
  EXPECT_FALSE(rt.register_native_handler_by_name("console", handler));
  ASSERT_TRUE(rt.register_native_handler_by_name("mine", handler));
}

TEST(Runtime, EffectIdQueriesInternNothing) {
  Runtime rt;
  EXPECT_EQ(rt.get_effect_id("console"), kConsoleEffectId);
  EXPECT_EQ(rt.get_effect_id("exn"), kExnEffectId);
  EXPECT_EQ(rt.get_effect_id("random"), kRandomEffectId);
  EXPECT_EQ(rt.get_effect_id("first"), std::nullopt);  // a native, not an effect
  EXPECT_EQ(rt.get_effect_id("never-seen-name"), std::nullopt);
  EXPECT_FALSE(rt.vm().interner().lookup("never-seen-name").has_value());
}

TEST(Runtime, StandardLibraryAndReduceTag) {
  Runtime bare;
  EXPECT_EQ(bare.vm().reduced_tag(), std::nullopt);
  Runtime full;
  ASSERT_TRUE(full.load_stdlib().is_ok());
  // The tag is set only when the library defines ReduceSignal.
  const auto type_name = full.vm().interner().lookup("ReduceSignal");
  const bool defined = type_name && full.vm().type_registry().get_by_name(*type_name);
  EXPECT_EQ(full.vm().reduced_tag().has_value(), defined);
  if (defined) {
    EXPECT_EQ(*full.vm().reduced_tag(), *full.vm().type_registry().get_by_name(*type_name) << 8);
  }
  EXPECT_EQ(eval(full, "(+ 1 2)"), "3");
}

TEST(Runtime, MacrosPersistOnlyAfterASuccessfulCompilation) {
  Runtime rt;
  auto probe = rt.eval_str("(defmacro twice [x] (list 'do x x))");
  if (probe.is_err() && probe.error().display().find("not supported yet") != std::string::npos) {
    GTEST_SKIP() << "macros are not compiled yet";
  }
  ASSERT_TRUE(probe.is_ok()) << probe.error().display();
  EXPECT_EQ(eval(rt, "(twice 3)"), "3");
  // Defined, then the run fails: the macro stays.
  EXPECT_EQ(eval(rt, "(defmacro m1 [x] x) (no-such)"), "error: Undefined variable: no-such");
  EXPECT_EQ(eval(rt, "(m1 5)"), "5");
  // Defined, then the same form fails to compile: no macro.
  EXPECT_EQ(eval(rt, "(do (defmacro m2 [x] x) (if))").rfind("error: compile error: ", 0), 0u);
  EXPECT_EQ(eval(rt, "(m2 1)"), "error: Undefined variable: m2");
  // The macros that stay outlive a collection.
  rt.vm().heap().collect();
  EXPECT_EQ(eval(rt, "[(twice 3) (m1 5)]"), "[3 5]");
}

// A loop whose only allocations happen inside natives still collects: the return from a native
// is a collection point, so the discarded versions of a map built with assoc are freed as the
// loop runs (before, all 20000 of them lived until the evaluation ended). So is the return of
// a built-in that another native calls back: `reduce` with `conj` frees the discarded sets
// as it walks, as with the closure that calls `conj`.
TEST(Runtime, NativeReturnIsACollectionPoint) {
  for (const char* src :
       {"(count (loop [m {} i 0] (if (< i 20000) (recur (assoc m i i) (+ i 1)) m)))",
        "(count (reduce conj #{} (range 20000)))",
        "(count (reduce (fn [s x] (conj s x)) #{} (range 20000)))"}) {
    Runtime rt;
    const uint64_t before = rt.vm().heap().collections();
    EXPECT_EQ(eval(rt, src), "20000") << src;
    EXPECT_GE(rt.vm().heap().collections() - before, 10u) << src;
    EXPECT_LT(rt.vm().heap().live_count(), 5000u) << src;
  }
  Runtime rt;
  // A native's result survives the collection that its return may start.
  EXPECT_EQ(eval(rt, "(loop [v [] i 0] (if (< i 3000) (recur (conj v (str i)) (+ i 1)) (nth v 2999)))"),
            "\"2999\"");
}

TEST(Runtime, SerialsAreDistinct) {
  Runtime a, b;
  EXPECT_NE(a.serial(), b.serial());
}

}  // namespace
}  // namespace tarvolk::vm
