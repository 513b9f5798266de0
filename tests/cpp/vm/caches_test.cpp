// Tests of the machine's caches through their self-test (VM::stale_cache_entry): what a
// collection makes them forget, and what a copied machine starts with.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include "core/vm/interface.h"
#include "core/vm/vm.h"

namespace tarvolk::vm {
namespace {

// Each program leaves cache entries keyed by objects that are garbage once it has run: the
// collection frees them, so the entries must go with it.
TEST(VMCachesTest, ACollectionForgetsWhatItMayFree) {
  struct Case {
    const char* name;
    const char* program;
  };
  const Case cases[] = {
      {"a closure entered inline", "(let [y 2] ((fn [x] (+ x y)) 1))"},
      {"a handler's dispatch table",
       "(def E (effect (op [x]))) (with-handler [E] (E/op 1) :handle (op [x k] (k x)))"},
      {"an effect a global held",
       "(def E (effect (op [x]))) (with-handler E (fn [x k] (k x)) (perform E 1))"
       "(def E (effect (op [x])))"},
  };
  for (const Case& c : cases) {
    Runtime rt;
    ASSERT_TRUE(rt.eval_str(c.program).is_ok()) << c.name;
    EXPECT_EQ(rt.vm().stale_cache_entry(), std::nullopt) << c.name << ", before collecting";
    rt.vm().heap().collect();
    EXPECT_EQ(rt.vm().stale_cache_entry(), std::nullopt) << c.name << ", after collecting";
  }
}

// The caches that point into the source's storage start empty in a copy; the others hold
// there as they did in the source.
TEST(VMCachesTest, ACopyStartsWithTrueCaches) {
  Runtime rt;
  ASSERT_TRUE(rt.eval_str("(def E (effect (op [x])))"
                          "(defn f [n] (if (< n 1) 0 (f (- n 1))))"
                          "(with-handler [E] (f (E/op 3)) :handle (op [x k] (k x)))")
                  .is_ok());
  ASSERT_EQ(rt.vm().stale_cache_entry(), std::nullopt);
  auto copy = std::make_unique<VM>(VM::CopyOf{}, rt.vm());
  EXPECT_EQ(copy->stale_cache_entry(), std::nullopt);
}

}  // namespace
}  // namespace tarvolk::vm
