// Tests of what the machine keeps of its host callables: a host function while a value names
// it (a global, an element, a captured value, ...), looked for only while the machine runs
// nothing, its position taken again once released; a host effect handler while an Effect
// object with its id lives (built-in effects and ids not handed out yet excepted); both
// retired by the machine and dropped by the embedding (VM::drop_retired).
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "core/vm/interface.h"
#include "core/vm/startup_globals.h"
#include "runtime_test_util.h"

namespace tarvolk::vm {
namespace {

using testing::eval;

std::unique_ptr<Runtime> library_runtime() {
  auto rt = Runtime::with_stdlib();
  EXPECT_TRUE(rt.is_ok());
  return std::move(rt).value();
}

// A host function answering `n` that owns `token` (its destruction shows in a weak_ptr).
HostFunction answering(int64_t n, std::shared_ptr<int> token = nullptr) {
  return [n, token](VM&, std::span<const VMValue>) -> NativeResult {
    return Ok(VMValue::integer(n));
  };
}

// A host handler resuming with `n`, owning `token`.
HostHandler resuming(int64_t n, std::shared_ptr<int> token = nullptr) {
  return [n, token](VM&, InternKey, std::span<const VMValue>) -> Result<HandlerAction, VMError> {
    return Ok(HandlerAction::resume(VMValue::integer(n)));
  };
}

// A replaced host function stays while any kind of value holds it, answers through it, and
// goes (its callable dropped, its position taken by the next registration) once the holder
// lets go.
TEST(HostRelease, AHostFunctionLivesWhileAValueNamesIt) {
  struct Case {
    const char* holder;
    const char* hold;  // stores the function that `f` names in `held`
    const char* call;  // calls it through `held`
  };
  const Case cases[] = {
      {"a global", "(def held f)", "(held)"},
      {"a vector", "(def held [1 f])", "((nth held 1))"},
      {"a map value", "(def held {:k f})", "((:k held))"},
      {"a map key", "(def held {f 1})", "((first (keys held)))"},
      {"a set", "(def held #{f})", "((first (into [] held)))"},
      {"a closure", "(def held (let [g f] (fn [] g)))", "((held))"},
      {"an atom", "(def held (atom f))", "(@held)"},
      {"a data value", "(defdata Box (Box [x])) (def held (Box f))", "((:x held))"},
      {"a nested collection", "(def held [[{:a #{f}}]])", "((first (into [] (:a (first (first held))))))"},
      {"a continuation",
       "(def Pause (effect (pause [])))"
       "(defn body [g] (Pause/pause) g)"
       "(def held (atom nil))"
       "(with-handler [Pause] (body f) :handle (pause [k] (reset! held k) 0))",
       "((@held nil))"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.holder);
    auto rt = library_runtime();
    VM& vm = rt->vm();
    auto token = std::make_shared<int>(0);
    const std::weak_ptr<int> first_alive = token;
    const uint32_t first = rt->define_fn("f", answering(1, std::move(token)));
    ASSERT_EQ(eval(*rt, c.hold).rfind("error", 0), std::string::npos) << eval(*rt, c.hold);
    rt->define_fn("f", answering(2));
    ASSERT_TRUE(vm.sweep_host_functions());
    vm.drop_retired();
    EXPECT_FALSE(first_alive.expired());
    EXPECT_EQ(eval(*rt, c.call), "1");
    EXPECT_EQ(eval(*rt, "(f)"), "2");
    vm.heap().collect();
    EXPECT_EQ(vm.dangling_host_function_ref(), std::nullopt);

    EXPECT_EQ(eval(*rt, "(def held nil)"), "nil");
    ASSERT_TRUE(vm.sweep_host_functions());
    EXPECT_FALSE(first_alive.expired());  // retired, not dropped yet
    vm.drop_retired();
    EXPECT_TRUE(first_alive.expired());
    vm.heap().collect();
    EXPECT_EQ(vm.dangling_host_function_ref(), std::nullopt);
    // The released position serves the next registration.
    EXPECT_EQ(rt->define_fn("g", answering(3)), first);
    EXPECT_EQ(eval(*rt, "[(f) (g)]"), "[2 3]");
  }
}

// Only registrations make host functions that nothing names, so only they bring a look for
// them: many re-registrations under one name keep the table small, while a function held
// elsewhere goes on answering. The look frees no object (a caller may hold keys outside the
// roots across a registration, as across none), and one asked for while the machine runs is
// refused.
TEST(HostRelease, RegistrationsBringTheLookAndOnlyAnIdleMachineLooks) {
  Runtime rt;
  VM& vm = rt.vm();
  const HeapKey unrooted = vm.heap().alloc_no_gc(SharedString("held by the caller"));
  rt.define_fn("f", answering(1));
  EXPECT_EQ(eval(rt, "(def old f)"), "<native-fn>");
  for (int i = 0; i < 20000; ++i) rt.define_fn("g", answering(i));
  EXPECT_LE(vm.dynamic_natives().size(), 2 * VM::kHostFunctionBatch);
  EXPECT_GT(vm.retired_count(), 0u);
  EXPECT_TRUE(vm.heap().contains(unrooted));
  vm.drop_retired();
  EXPECT_EQ(eval(rt, "[(old) (f) (g)]"), "[1 1 19999]");
  vm.heap().collect();
  EXPECT_EQ(vm.dangling_host_function_ref(), std::nullopt);

  bool looked = true;
  rt.define_fn("look", [&looked](VM& m, std::span<const VMValue>) -> NativeResult {
    looked = m.sweep_host_functions();
    return Ok(VMValue::nil());
  });
  EXPECT_EQ(eval(rt, "(look)"), "nil");
  EXPECT_FALSE(looked);
  EXPECT_TRUE(vm.idle());
  EXPECT_TRUE(vm.sweep_host_functions());
}

// A host handler of an effect that a program made goes at the first collection after its
// Effect objects died (the rules text evaluated again makes a new effect), not before; it is
// dropped only by drop_retired. The handlers of built-in effects, of an effect still held by a
// value, and of an id not handed out yet stay.
TEST(HostRelease, AHostHandlerLivesWhileItsEffectDoes) {
  auto rt = library_runtime();
  VM& vm = rt->vm();
  const char* rules = "(def Store (effect (put [k v]))) (defn save [k v] (Store/put k v))";
  ASSERT_EQ(eval(*rt, rules), "<fn>");
  const EffectId first_id = *rt->get_effect_id("Store");
  auto token = std::make_shared<int>(0);
  const std::weak_ptr<int> first_alive = token;
  ASSERT_TRUE(rt->register_native_handler_by_name("Store", resuming(1, std::move(token))));
  EXPECT_EQ(eval(*rt, "(save :a 1)"), "1");

  // Held by a value, the old effect keeps its handler.
  EXPECT_EQ(eval(*rt, "(def old-store Store) nil"), "nil");
  ASSERT_EQ(eval(*rt, rules), "<fn>");
  const EffectId second_id = *rt->get_effect_id("Store");
  ASSERT_NE(second_id, first_id);
  ASSERT_TRUE(rt->register_native_handler_by_name("Store", resuming(2)));
  vm.heap().collect();
  EXPECT_NE(vm.native_handler(first_id), nullptr);
  EXPECT_EQ(eval(*rt, "[(save :a 1) (old-store/put :a 1)]"), "[2 1]");

  // Let go, it goes at the next collection and is dropped by drop_retired.
  EXPECT_EQ(eval(*rt, "(def old-store nil)"), "nil");
  vm.heap().collect();
  EXPECT_EQ(vm.native_handler(first_id), nullptr);
  EXPECT_FALSE(first_alive.expired());
  vm.drop_retired();
  EXPECT_TRUE(first_alive.expired());
  EXPECT_EQ(eval(*rt, "(save :a 1)"), "2");

  // A handler registered for the next id waits for the effect that takes it.
  const EffectId next = vm.next_effect_id();
  vm.register_native_handler(next, resuming(3));
  vm.heap().collect();
  ASSERT_NE(vm.native_handler(next), nullptr);
  EXPECT_EQ(eval(*rt, "(def Later (effect (op []))) (Later/op)"), "3");

  // The built-in effects keep theirs, also once no global holds their objects.
  ASSERT_TRUE(rt->register_native_handler_by_name("console", resuming(4)));
  ASSERT_TRUE(rt->register_native_handler_by_name("random", resuming(5)));
  EXPECT_EQ(eval(*rt, "(def c console) (def console 1) (def random 2) (c/print 1)"), "4");
  EXPECT_EQ(eval(*rt, "(def c nil)"), "nil");
  vm.heap().collect();
  EXPECT_NE(vm.native_handler(kConsoleEffectId), nullptr);
  EXPECT_NE(vm.native_handler(kRandomEffectId), nullptr);
}

// Reloading the rules text and registering its handler again, as embeddings do, keeps one
// handler per live effect however many reloads there were.
TEST(HostRelease, ReloadedRulesKeepOneHandler) {
  auto rt = library_runtime();
  VM& vm = rt->vm();
  const size_t before = vm.native_handler_count();
  const char* rules = "(def Store (effect (put [k v]))) (defn save [k v] (Store/put k v))";
  for (int i = 0; i < 3000; ++i) {
    ASSERT_EQ(eval(*rt, rules), "<fn>");
    ASSERT_TRUE(rt->register_native_handler_by_name("Store", resuming(i)));
    ASSERT_EQ(eval(*rt, "(save :a 1)"), std::to_string(i));
  }
  vm.heap().collect();
  EXPECT_EQ(vm.native_handler_count(), before + 1);
  vm.drop_retired();
  EXPECT_EQ(vm.retired_count(), 0u);
}

}  // namespace
}  // namespace tarvolk::vm
