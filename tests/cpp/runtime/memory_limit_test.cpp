// Tests of the memory budget at work in the machine (core/vm/vm_memory.cpp and the native
// boundary in vm_call.cpp) and in the conversion of host values into it (embed/value_vm.cpp):
// runaway programs and values too large fail with a catchable error, what they held is
// freed, and the runtime evaluates the next text normally. Also the value stack's bound on the
// arguments that apply spreads onto it. The budget is set a little above what the process
// holds, so the programs reach it in a moment (and, in the sanitizer build, the failed
// allocations are checked for leaks).
#include <gtest/gtest.h>

#include <algorithm>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/support/memory_budget.h"
#include "core/vm/interface.h"
#include "embed/engine.h"
#include "refused_allocations.h"
#include "runtime_test_util.h"

namespace tarvolk::vm {
namespace {

using testing::eval;

class MemoryLimit : public ::testing::Test {
 protected:
  void SetUp() override {
    memory::set_budget_for_testing(static_cast<uint64_t>(memory::used()) + kRoom);
    message_ = "memory limit reached: " + std::to_string(memory::budget() >> 20) + " MiB";
  }
  void TearDown() override { memory::set_budget_for_testing(0); }

  static constexpr uint64_t kRoom = uint64_t{48} << 20;
  std::string message_;
};

// Natives that build without end (repeat, range, str, assoc) and the interpreter's own
// allocation (a vector literal nesting the last one); natives whose temporaries take them past
// the limit where their inputs and results alone would fit (a sort's elements and keys,
// apply's arguments, an optic's foci, the forms read) or take it there sooner (texts built by
// doubling, pieces and matches of a text); names made without end, which stay.
constexpr const char* kRunaway[] = {
    "(count (repeat 10000000000 1))",
    "(vec (range 10000000000))",
    "(loop [s \"abcdefgh\"] (recur (str s s)))",
    "(loop [m {} i 0] (recur (assoc m i i) (+ i 1)))",
    "(loop [v []] (recur [v v]))",
    "(reduce (fn [m i] (assoc m i [i])) {} (range 2000000))",
    "(count (sort-by - (range 1000000)))",
    "(count (sort (range 1500000)))",
    "(count (apply vector (range 1500000)))",
    "(count (view-all each (range 1500000)))",
    "(count (read-string (str \"[\" (loop [s \"\\\"ab\\\" \" i 0] (if (< i 19) "
    "(recur (str s s) (+ i 1)) s)) \"]\")))",
    "(loop [s \"ab\"] (recur (upper-case (str s s))))",
    "(loop [v [\"ab\" \"ab\"]] (recur [(join \",\" v) (join \",\" v)]))",
    "(loop [s \"ab\"] (recur (replace s \"a\" \"aa\")))",
    "(loop [s \"ab\"] (recur (replace s #\"b\" \"bb\")))",
    "(count (split (loop [s \"a,\" i 0] (if (< i 22) (recur (str s s) (+ i 1)) s)) \",\"))",
    "(count (re-seq #\"a\" (loop [s \"a\" i 0] (if (< i 23) (recur (str s s) (+ i 1)) s))))",
    "(loop [i 0] (keyword (str \"k\" i)) (recur (+ i 1)))",  // last: the names stay
};

TEST_F(MemoryLimit, RunawayProgramsFailWithTheLimitAndTheRuntimeGoesOn) {
  Runtime rt;
  for (const char* src : kRunaway) {
    EXPECT_EQ(eval(rt, src), "error: Value error: " + message_) << src;
    EXPECT_EQ(eval(rt, "(count (vec (range 1000)))"), "1000") << "after " << src;
  }
  rt.vm().heap().collect();
  EXPECT_FALSE(memory::over_limit());  // what the programs built is gone
}

TEST_F(MemoryLimit, AnExnHandlerCatchesIt) {
  Runtime rt;
  for (const char* src : kRunaway) {
    const std::string caught =
        std::string("(with-handler [exn] ") + src + " :handle (raise [e k] [(:type e) (:message e)]))";
    EXPECT_EQ(eval(rt, caught), "[:value-error \"Value error: " + message_ + "\"]") << src;
    EXPECT_EQ(eval(rt, "(+ 1 2)"), "3") << "after " << src;
  }
}

TEST_F(MemoryLimit, ResumingStandsInForTheFailedCall) {
  Runtime rt;
  EXPECT_EQ(eval(rt, "(with-handler [exn] [(count (repeat 10000000000 1)) 2]"
                     " :handle (raise [e k] (k -1)))"),
            "[-1 2]");
}

// The limit met again and again inside a native's callbacks, caught or resumed each time while
// what is live really fills the budget: each attempt gets the error, the garbage of the last
// one is collected in the callback, and the account never grows past the budget and its one
// reserve. The runtime goes on.
TEST_F(MemoryLimit, TheLimitMetAgainInsideANativeNeverRaisesIt) {
  struct Case {
    const char* src;
    const char* expected;
  } cases[] = {
      // caught in reduce's callback, eight times
      {"(reduce (fn [n i] (with-handler [exn] (loop [acc nil] (note) (recur [i acc]))"
       " :handle (raise [e k] (+ n 1)))) 0 [1 2 3 4 5 6 7 8])",
       "8"},
      // resumed inside map's callback: the failed allocation stands for nil, and the chain
      // starts again from there
      {"(count (map (fn [i] (with-handler [exn] (loop [j 0 acc nil] (note)"
       " (if (< j 1500000) (recur (+ j 1) [j acc]) j)) :handle (raise [e k] (k nil)))) [1 2]))",
       "2"},
  };
  for (const Case& c : cases) {
    Runtime rt;
    int64_t most = 0;
    rt.define_fn("note", [&most](VM&, std::span<const VMValue>) -> NativeResult {
      most = std::max(most, memory::used());
      return Ok(VMValue::nil());
    });
    EXPECT_EQ(eval(rt, c.src), c.expected) << c.src;
    const auto budget = static_cast<int64_t>(memory::budget());
    // The reserve is a sixteenth of the budget; the rest is room for one charge (the heap's slot
    // array growing). Raised at each of the eight errors, the limit would pass half a budget more.
    EXPECT_LT(most, budget + budget / 4) << c.src;
    EXPECT_EQ(eval(rt, "(+ 1 2)"), "3");
  }
}

// After the limit met by a chain of closures (the slot array nearly full and its growth past
// the budget), a program that fits (it ran before) runs in the array as it is: the array's
// growth is held to the reserve's limit like any other charge, so the program's first
// allocations past the slots left for the handler collect the dropped chain instead of doubling
// the array. The account stays within the budget and its reserve throughout. The budget leaves
// room for the chain's captured values in the slots the first program left, not for the
// array's doubling.
TEST_F(MemoryLimit, AfterTheLimitTheSlotArrayGrowsOnlyWithinTheReserve) {
  Runtime rt;
  int64_t most = 0;
  rt.define_fn("note", [&most](VM&, std::span<const VMValue>) -> NativeResult {
    most = std::max(most, memory::used());
    return Ok(VMValue::nil());
  });
  const char* fits =
      "(count (loop [f (fn [] 0) i 0] (note) (if (< i 100000) (recur (fn [] (+ i (f))) (+ i 1))"
      " [f i])))";
  EXPECT_EQ(eval(rt, fits), "2");
  rt.vm().heap().collect();
  const size_t slots = rt.vm().heap().slot_capacity();
  memory::set_budget_for_testing(static_cast<uint64_t>(memory::used()) +
                                 slots * sizeof(GcCell) * 3 / 2);
  most = 0;
  for (int round = 0; round < 2; ++round) {
    EXPECT_EQ(eval(rt, "(with-handler [exn] (loop [acc nil] (note) (recur (fn [] acc)))"
                       " :handle (raise [e k] [:caught (count [(:message e) 1])]))"),
              "[:caught 2]");
    EXPECT_EQ(eval(rt, fits), "2");
  }
  const auto budget = static_cast<int64_t>(memory::budget());
  EXPECT_LE(most, budget + budget / 16);
}

// What the program keeps fills the budget to within a reserve's worth of its end (texts of
// 1 MiB, defined until then). Each limit error's handler still gets its reserve: the reserve of
// one error ends once a collection finds the account within the budget, so the next program
// meets the limit at the budget, with room above it for its handler.
TEST_F(MemoryLimit, EachErrorsHandlerHasItsReserveWhileKeptDataNearlyFillsTheBudget) {
  Runtime rt;
  const auto budget = static_cast<int64_t>(memory::budget());
  for (int i = 0; memory::used() <= budget - budget / 16; ++i) {
    ASSERT_EQ(eval(rt, "(do (def text" + std::to_string(i) +
                           " (loop [s \"x\" i 0] (if (= i 20) s (recur (str s s) (+ i 1))))) nil)"),
              "nil");
  }
  rt.vm().heap().collect();
  ASSERT_LE(memory::used(), budget);
  for (int round = 0; round < 2; ++round) {
    for (const char* runaway : {"(loop [acc nil] (recur [acc]))",
                                "(loop [m {} i 0] (recur (assoc m i i) (+ i 1)))"}) {
      EXPECT_EQ(eval(rt, std::string("(with-handler [exn] ") + runaway +
                             " :handle (raise [e k] [:caught (count [(:message e) 1])]))"),
                "[:caught 2]")
          << runaway << ", round " << round;
    }
  }
  EXPECT_EQ(eval(rt, "(+ 1 2)"), "3");
}

// A host value past the budget (built outside the machine, which does not check) fails to
// enter it, by define and by a host function's result alike; the name keeps its binding. Once
// the host drops the value, the engine evaluates as before.
TEST_F(MemoryLimit, AHostValueTooLargeForTheBudgetIsNotBound) {
  embed::Engine engine = embed::Engine::bare();
  ASSERT_TRUE(engine.define("x", embed::Value::keyword("old")).is_ok());
  embed::ValueVector::Builder items;
  for (int64_t i = 0; i < (int64_t{6} << 20); ++i) items.push_back(embed::Value::integer(i));
  std::optional<embed::Value> big = embed::Value::vector(std::move(items).build());
  ASSERT_TRUE(memory::over_limit());
  const auto defined = engine.define("x", *big);
  ASSERT_TRUE(defined.is_err());
  EXPECT_EQ(defined.error().text, message_);
  engine.define_fn("big", [&](std::span<const embed::Value>) -> Result<embed::Value, embed::Error> {
    return Ok(*big);
  });
  const auto r = engine.eval("(do (def x (big)) 1)");
  ASSERT_TRUE(r.is_err());
  EXPECT_EQ(r.error().display(), "Value error: " + message_);
  big.reset();
  EXPECT_EQ(engine.eval("x").value().display(), ":old");
  const auto after = engine.eval("(count [1 2 3])");
  ASSERT_TRUE(after.is_ok()) << after.error().display();
  EXPECT_EQ(after.value().display(), "3");
}

// What a native holds as deep as the value it walks (here the printer's work stack, through
// vectors, maps and sets) is on the account: with room for a deep value and the text made of
// it, but not for a frame per level, the native fails with the limit; given room, it answers.
TEST_F(MemoryLimit, ANativesWorkAsDeepAsTheValueIsCharged) {
  constexpr int kDepth = 60000;
  const struct {
    const char* level;  // one level of the value around the one below, v
    const char* walk;
    const char* answer;
  } cases[] = {
      {"[v]", "(count (pr-str v))", "120002"},
      {"{:a v}", "(count (pr-str v))", "300002"},
      {"#{v}", "(count (pr-str v))", "180002"},
  };
  for (const auto& c : cases) {
    memory::set_budget_for_testing(static_cast<uint64_t>(memory::used()) + (kRoom << 2));
    Runtime rt;
    ASSERT_EQ(eval(rt, "(do (def v (loop [v [] i 0] (if (< i " + std::to_string(kDepth) +
                           ") (recur " + c.level + " (+ i 1)) v))) nil)"),
              "nil");
    const int64_t held = memory::used();
    // The text takes at most five bytes a level (fifteen while it grows); a frame of the walk
    // takes more than sixteen.
    memory::set_budget_for_testing(static_cast<uint64_t>(held) + 16 * kDepth);
    EXPECT_EQ(eval(rt, c.walk), "error: Value error: memory limit reached: " +
                                    std::to_string(memory::budget() >> 20) + " MiB")
        << c.walk;
    memory::set_budget_for_testing(static_cast<uint64_t>(held) + (kRoom << 2));
    EXPECT_EQ(eval(rt, c.walk), c.answer) << c.walk;
  }
}

// Garbage held by another engine of the thread: before engine B reports the limit, the engines
// that run nothing are collected (and give back their slot array's room), so B's data, which
// fits beside what is live, is built. The budget leaves room for one and a half times A's data
// once A has built it. The control rows: while A keeps its data, or while A's own call is open
// (A's host function runs B; A's dropped data is not collected under it), B meets the limit.
TEST_F(MemoryLimit, AnIdleEngineIsCollectedBeforeAnotherReportsTheLimit) {
  const std::string vectors = "(loop [v [] i 0] (if (< i 100000) (recur (conj v [i]) (+ i 1)) v))";
  struct Case {
    const char* what;
    const char* a_after;  // what A evaluates once it holds its data
    bool b_from_a;        // B runs inside A's call
    bool fits;
  } cases[] = {
      {"dropped by an idle engine", "(def junk nil)", false, true},
      {"kept by an idle engine", "(count junk)", false, false},
      {"dropped inside the engine's open call", "(def junk nil)", true, false},
  };
  for (const Case& c : cases) {
    memory::set_budget_for_testing(0);
    embed::Engine a = embed::Engine::bare();
    embed::Engine b = embed::Engine::bare();
    const int64_t before = memory::used();
    ASSERT_TRUE(a.eval("(def junk " + vectors + ")").is_ok()) << c.what;
    a.runtime().vm().heap().collect();
    const int64_t data = memory::used() - before;
    memory::set_budget_for_testing(static_cast<uint64_t>(memory::used() + data / 2));
    const std::string limit = "Value error: memory limit reached: " +
                              std::to_string(memory::budget() >> 20) + " MiB";
    ASSERT_TRUE(a.eval(c.a_after).is_ok()) << c.what;
    std::string result;
    const auto run_b = [&] {
      const auto r = b.eval("(count " + vectors + ")");
      result = r.is_ok() ? r.value().display() : r.error().display();
    };
    if (c.b_from_a) {
      a.define_fn("run-b", [&](std::span<const embed::Value>) -> Result<embed::Value, embed::Error> {
        run_b();
        return Ok(embed::Value::nil());
      });
      ASSERT_TRUE(a.eval("(run-b)").is_ok()) << c.what;
    } else {
      run_b();
    }
    EXPECT_EQ(result, c.fits ? "100000" : limit) << c.what << ": A's data " << data;
    EXPECT_EQ(b.eval("(+ 1 2)").value().display(), "3") << c.what;
  }
}

// ---------------------------------------------------------------------------------------------
// Allocations that the system refuses (the address space runs out below the budget: the rest
// of the process holds it). Where the machine can collect, a collection and a second attempt
// meet the failure; then the catchable limit error, never the exception.

using testing::RefusedAllocations;

std::string limit_error() {
  return "Value error: memory limit reached: " + std::to_string(memory::budget() >> 20) + " MiB";
}

// The slot array's growth (the machine's largest allocation: twice the array) refused: the
// smaller allocations of these programs stay under the refusal's floor. A refusal met once is
// retried after a collection; one that lasts meets the limit with the array's last slots left
// to the handler; an array full of garbage is collected instead of grown.
TEST(RefusedAllocation, TheSlotArraysGrowthIsRetriedAfterACollectionThenTheLimit) {
  constexpr size_t kFloor = size_t{1} << 20;
  const struct Case {
    const char* what;
    const char* before;  // run without refusal
    size_t refusals;
    const char* program;  // run while the growths are refused
    std::string expected;
  } cases[] = {
      {"refused once", "nil", 1,
       "(count (loop [acc [] i 0] (if (< i 300000) (recur (conj acc [i]) (+ i 1)) acc)))",
       "300000"},
      {"refused for good", "nil", SIZE_MAX,
       "(with-handler [exn] (loop [acc nil] (recur [acc]))"
       " :handle (raise [e k] [:caught (:message e)]))",
       "[:caught \"" + limit_error() + "\"]"},
      {"refused for good, the array full of garbage",
       "(do (def keep (atom nil)) (with-handler [exn] (loop [acc nil] (reset! keep acc)"
       " (recur [acc])) :handle (raise [e k] nil)) (reset! keep nil))",
       SIZE_MAX, "(loop [i 0 v nil] (if (< i 300000) (recur (+ i 1) [i]) (count v)))", "1"},
  };
  for (const Case& c : cases) {
    Runtime rt;
    size_t refused = 0;
    if (c.refusals == SIZE_MAX && std::string_view(c.before) != "nil") {
      RefusedAllocations growth(kFloor, SIZE_MAX);  // the garbage fills the array as it is
      ASSERT_EQ(eval(rt, c.before), "nil") << c.what;
      refused += growth.refused();
    }
    {
      RefusedAllocations growth(kFloor, SIZE_MAX, c.refusals);
      EXPECT_EQ(eval(rt, c.program), c.expected) << c.what;
      refused += growth.refused();
    }
    EXPECT_GE(refused, 1u) << c.what;
    EXPECT_EQ(eval(rt, "[(count (vec (range 1000))) (+ 1 2)]"), "[1000 3]") << c.what;
  }
}

// A small allocation of an instruction that makes an object refused (a closure's three captured
// values: 48 bytes, an allocation the surrounding code does not make): once, the instruction
// runs again after a collection; twice, it fails with the limit error, which the handler
// catches or stands in for. Armed by a host function just before the closure is made.
TEST(RefusedAllocation, AnInstructionThatMakesAnObjectIsRetriedThenFailsWithTheLimit) {
  constexpr size_t kCaptures = 3 * sizeof(VMValue);
  const struct Case {
    size_t refusals;
    const char* program;
    std::string expected;
  } cases[] = {
      {1, "(let [a 1 b 2 c 3] (refuse) ((fn [] (+ a b c))))", "6"},
      {2,
       "(with-handler [exn] (let [a 1 b 2 c 3] (refuse) ((fn [] (+ a b c))))"
       " :handle (raise [e k] [:caught (:message e)]))",
       "[:caught \"" + limit_error() + "\"]"},
      {2, "(with-handler [exn] (let [a 1 b 2 c 3] (refuse) [(fn [] (+ a b c)) 4])"
          " :handle (raise [e k] (k :instead)))",
       "[:instead 4]"},
  };
  for (const Case& c : cases) {
    Runtime rt;
    std::optional<RefusedAllocations> refusal;
    rt.define_fn("refuse", [&](VM&, std::span<const VMValue>) -> NativeResult {
      refusal.emplace(kCaptures, kCaptures, c.refusals);
      return Ok(VMValue::nil());
    });
    EXPECT_EQ(eval(rt, c.program), c.expected) << c.program;
    ASSERT_TRUE(refusal.has_value()) << c.program;
    EXPECT_EQ(refusal->refused(), c.refusals) << c.program;
    refusal.reset();
    EXPECT_EQ(eval(rt, "(+ 1 2)"), "3");
  }
}

// Where nothing can meet the failure (here a host function's own allocation, in a program and
// in a native's callback, which the native does not take for its own and run again), the run
// ends with the limit error rather than the exception, every loop it crossed clean, and the
// runtime goes on.
TEST(RefusedAllocation, AFailureNothingCouldMeetEndsTheRunWithTheLimit) {
  Runtime rt;
  int calls = 0;
  rt.define_fn("oom", [&calls](VM&, std::span<const VMValue>) -> NativeResult {
    ++calls;
    throw std::bad_alloc();
  });
  for (const char* src : {"(+ 1 (oom))", "(vec (map (fn [x] (+ 1 (oom))) [1]))",
                          "(with-handler [exn] (vec (map (fn [x] (+ 1 (oom))) [1])) "
                          ":handle (raise [e k] :caught))"}) {
    calls = 0;
    EXPECT_EQ(eval(rt, src), "error: " + limit_error()) << src;
    EXPECT_EQ(calls, 1) << src;
    EXPECT_EQ(rt.vm().stack().size(), 0u) << src;
    EXPECT_TRUE(rt.vm().frames().empty()) << src;
    EXPECT_TRUE(rt.vm().handlers().empty()) << src;
    EXPECT_EQ(eval(rt, "(+ 1 2)"), "3") << src;
  }
}

// The equality and hash walks that code runs take memory as deep as the values they walk, as
// the natives' do: the = and not= instructions, the canonical keys of a set or map literal, a
// map or set called as a function, beside the natives (= as a value, contains? on a set). With
// room for the values but not for a frame of the walk per level, each fails with the limit;
// given room, each answers.
TEST_F(MemoryLimit, EqualityAndHashWalksInCodeMeetTheLimit) {
  constexpr int kDepth = 60000;
  const struct {
    const char* src;
    const char* answer;
  } cases[] = {
      {"(= a b)", "true"},
      {"(not= a b)", "false"},
      {"(let [f =] (f a b))", "true"},
      {"(count #{a b})", "1"},
      {"(count {a 1 b 2})", "1"},
      {"({a 1} b)", "1"},
      {"(nil? (#{a} b))", "false"},
      {"(contains? (hash-set a) b)", "true"},
  };
  memory::set_budget_for_testing(static_cast<uint64_t>(memory::used()) + (kRoom << 2));
  Runtime rt;
  const std::string chain = "(loop [v [] i 0] (if (< i " + std::to_string(kDepth) +
                            ") (recur [v i] (+ i 1)) v))";
  ASSERT_EQ(eval(rt, "(do (def a " + chain + ") (def b " + chain + ") nil)"), "nil");
  rt.vm().heap().collect();
  const int64_t held = memory::used();
  for (const auto& c : cases) {
    // A frame of either walk takes more than sixteen bytes.
    memory::set_budget_for_testing(static_cast<uint64_t>(held) + 16 * kDepth);
    EXPECT_EQ(eval(rt, c.src), "error: Value error: memory limit reached: " +
                                   std::to_string(memory::budget() >> 20) + " MiB")
        << c.src;
    memory::set_budget_for_testing(static_cast<uint64_t>(held) + (kRoom << 2));
    EXPECT_EQ(eval(rt, c.src), c.answer) << c.src;
    rt.vm().heap().collect();
  }
}

// A spread whose stack growth the account has no room for is refused before the stack grows
// (the list it came from and apply's own copy of it fit), with the limit's error; the runtime
// goes on, and with room the same call runs.
TEST_F(MemoryLimit, AStackGrowthWithoutRoomIsRefusedBeforeItIsTaken) {
  constexpr size_t kArgs = 500000;
  memory::set_budget_for_testing(static_cast<uint64_t>(memory::used()) + (kRoom << 2));
  Runtime rt;
  ASSERT_EQ(eval(rt, "(do (def xs (vec (repeat " + std::to_string(kArgs) + " 1))) nil)"), "nil");
  rt.vm().heap().collect();
  const int64_t held = memory::used();
  const size_t list = ValueStack::block_bytes(kArgs);  // apply's copy, as long as the stack's
  memory::set_budget_for_testing(static_cast<uint64_t>(held) + list + list / 2);
  EXPECT_EQ(eval(rt, "(apply (fn [& ys] (count ys)) xs)"),
            "error: Value error: memory limit reached: " + std::to_string(memory::budget() >> 20) +
                " MiB");
  EXPECT_LT(rt.vm().stack().capacity(), kArgs);
  EXPECT_EQ(eval(rt, "(+ 1 2)"), "3");
  memory::set_budget_for_testing(static_cast<uint64_t>(held) + (kRoom << 2));
  EXPECT_EQ(eval(rt, "(apply (fn [& ys] (count ys)) xs)"), std::to_string(kArgs));
}

// The arguments that apply spreads onto the stack are held to its bound, whatever the callee's
// parameters: past it, the stack's error before any is pushed; a long spread within it runs. A
// top-level run that grew the stack gives the room back when it ends.
TEST(StackBound, ApplyBeyondTheBoundIsTheStackError) {
  Runtime rt;
  const std::string beyond = std::to_string(VM::kMaxStackValues + 1);
  ASSERT_EQ(eval(rt, "(do (def xs (vec (repeat " + beyond + " 1))) nil)"), "nil");
  for (const char* f : {"(fn [& ys] (count ys))", "(fn [a & ys] a)", "(fn [[a] & ys] a)", "(fn [a b] a)"}) {
    EXPECT_EQ(eval(rt, std::string("(apply ") + f + " xs)"),
              "error: Value error: stack overflow: the value stack holds more than " +
                  std::to_string(VM::kMaxStackValues) + " values")
        << f;
  }
  EXPECT_EQ(eval(rt, "(count (apply vector xs))"), beyond);  // a native takes them as a list
  EXPECT_EQ(eval(rt, "(do (def xs nil) (apply (fn [& ys] (count ys)) (repeat 2000000 1)))"),
            "2000000");
  EXPECT_LE(rt.vm().stack().capacity(), ValueStack::kKeptValues);
}

}  // namespace
}  // namespace tarvolk::vm
