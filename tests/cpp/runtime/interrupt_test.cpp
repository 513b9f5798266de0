// Tests of interruption through the machine's poll hook (VM::poll, VM::take_interrupt): the
// interpreter's backward jumps and calls and the natives' long loops ask it, an interrupt
// reaches no handler, and the machine is as before and runs normally afterwards.
#include <gtest/gtest.h>

#include <string>

#include "core/vm/interface.h"
#include "runtime_test_util.h"

namespace tarvolk::vm {
namespace {

using testing::eval;

// A hook that counts its calls and asks to stop once `stop` is set.
struct Hook {
  int calls = 0;
  bool stop = false;

  static bool poll(void* context) {
    auto* h = static_cast<Hook*>(context);
    ++h->calls;
    return h->stop;
  }
};

// A runtime with the standard library and a few inputs longer than the poll interval.
class Interrupt : public ::testing::Test {
 protected:
  void SetUp() override {
    auto made = Runtime::with_stdlib();
    ASSERT_TRUE(made.is_ok());
    rt_ = std::move(made).value();
    ASSERT_EQ(eval(*rt_, "(def xs (vec (range 100000)))"
                         "(def m (into {} (map (fn [x] [x x]) (range 20000)))) nil"),
              "nil");
    rt_->vm().set_poll_hook(&Hook::poll, &hook_);
  }

  // The machine holds nothing of an evaluation that ended.
  void expect_clean_machine() {
    EXPECT_EQ(rt_->vm().stack().size(), 0u);
    EXPECT_EQ(rt_->vm().frames().size(), 0u);
    EXPECT_EQ(rt_->vm().handlers().size(), 0u);
  }

  std::unique_ptr<Runtime> rt_;
  Hook hook_;
};

// Each program runs well over the poll interval in one place: an interpreter loop or one
// native's loop (the closures given to natives neither call nor jump back). An exn handler
// around it would answer :caught for any catchable error.
TEST_F(Interrupt, StopsEveryLongRunningPlace) {
  const char* const programs[] = {
      "(loop [i 0] (recur (+ i 1)))",
      "(loop [i 0] (if (< i 1000000) (recur (+ i 1)) i))",
      "(defn down [n] (if (= n 0) 0 (+ 1 (down (- n 1))))) (down 50000)",
      "(count (range 1000000))",
      "(count (range 1000000 0 -1))",
      "(count (repeat 1000000 :x))",
      "(reduce (fn [a x] x) 0 xs)",
      "(count (map (fn [x] x) xs))",
      "(count (filter (fn [x] true) xs))",
      "(count (sort xs))",
      "(count (sort (fn [a b] (< a b)) xs))",
      "(count (sort-by (fn [x] x) xs))",
      "(count (pr-str xs))",
      "(count (set xs))",
      "(count (into {} m))",
  };
  for (const char* body : programs) {
    hook_ = Hook{0, true};
    const std::string src =
        std::string("(with-handler [exn] ") + body + " :handle (raise [e k] :caught))";
    auto r = rt_->eval_str(src);
    ASSERT_TRUE(r.is_err()) << body << " gave " << value_to_pr_string(rt_->vm(), r.value());
    const RichVMError* e = r.error().as_runtime();
    ASSERT_NE(e, nullptr) << body;
    EXPECT_EQ(e->kind.kind, VMErrorKind::Interrupted) << body << ": " << e->display();
    EXPECT_EQ(hook_.calls, 1) << body;
    EXPECT_TRUE(rt_->vm().take_interrupt()) << body;
    EXPECT_FALSE(rt_->vm().take_interrupt()) << body;
    expect_clean_machine();
  }
  hook_.stop = false;
  EXPECT_EQ(eval(*rt_, "(with-handler [exn] (/ 1 0) :handle (raise [e k] :caught))"), ":caught");
  EXPECT_EQ(eval(*rt_, "(reduce + 0 (range 10))"), "45");
}

// The hook is asked about once per poll interval of work, and a hook that never asks to stop
// changes nothing.
TEST_F(Interrupt, AsksTheHookOncePerInterval) {
  EXPECT_EQ(eval(*rt_, "(loop [i 0] (if (< i 100000) (recur (+ i 1)) i))"), "100000");
  EXPECT_GE(hook_.calls, static_cast<int>(100000 / VM::kPollInterval));
  EXPECT_LE(hook_.calls, static_cast<int>(100000 / VM::kPollInterval) + 2);
  EXPECT_FALSE(rt_->vm().take_interrupt());
}

// A stop inside nested machinery leaves nothing behind: a handler clause running in place on
// top of a native's callbacks, a clause guard, a callback inside a callback; and a stop during
// macro expansion fails the form's compilation.
TEST_F(Interrupt, UnwindsNestedLoopsAndRestoresTheMachine) {
  const char* const programs[] = {
      "(with-handler [E] (count (map (fn [x] (E/op x)) [1 2]))"
      "  :handle (op [x k] (loop [] (recur))))",
      "(defn g ([x :when (loop [] (recur))] x) ([x] 0)) (g 1)",
      "(count (map (fn [x] (count (map (fn [y] (loop [] (recur))) [x]))) [1 2]))",
      "(defmacro spin [] (loop [] (recur))) (spin)",
  };
  for (const char* src : programs) {
    hook_ = Hook{0, false};
    ASSERT_EQ(eval(*rt_, "(def E (effect (op [x]))) nil"), "nil");
    hook_.stop = true;
    auto r = rt_->eval_str(src);
    EXPECT_TRUE(r.is_err()) << src;
    EXPECT_TRUE(rt_->vm().take_interrupt()) << src;
    expect_clean_machine();
    hook_.stop = false;
    EXPECT_EQ(eval(*rt_, "(with-handler [E] (count (map (fn [x] (E/op x)) [1 2]))"
                         "  :handle (op [x k] (k x)))"),
              "2")
        << src;
    EXPECT_EQ(eval(*rt_, "(with-handler [E] (+ 1 (E/op 1)) :handle (op [x k] 42))"), "42") << src;
  }
}

}  // namespace
}  // namespace tarvolk::vm
