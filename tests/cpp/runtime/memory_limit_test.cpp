// Tests of the memory budget at work in the machine (core/vm/vm_memory.cpp and the native
// boundary in vm_call.cpp): runaway programs fail with a catchable error, what they held is
// freed, and the runtime evaluates the next text normally. The budget is set a little above
// what the process holds, so the programs reach it in a moment (and, in the sanitizer build,
// the failed allocations are checked for leaks).
#include <gtest/gtest.h>

#include <string>

#include "core/support/memory_budget.h"
#include "core/vm/interface.h"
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
// allocation (a vector literal nesting the last one).
constexpr const char* kRunaway[] = {
    "(count (repeat 10000000000 1))",
    "(vec (range 10000000000))",
    "(loop [s \"abcdefgh\"] (recur (str s s)))",
    "(loop [m {} i 0] (recur (assoc m i i) (+ i 1)))",
    "(loop [v []] (recur [v v]))",
    "(reduce (fn [m i] (assoc m i [i])) {} (range 2000000))",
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

}  // namespace
}  // namespace tarvolk::vm
