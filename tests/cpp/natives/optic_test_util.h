// Helpers of the optic tests: a runtime with a few small functions defined in the language,
// tables of source texts with their expected rendering, and a thread with a small stack. Used
// by optic_test.cpp and optic_update_test.cpp.
#pragma once

#include <pthread.h>

#include <functional>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "collections_test_util.h"
#include "core/vm/interface.h"
#include "tests/cpp/variant_test_util.h"

namespace tarvolk::vm::optic_testing {

// A runtime without the standard library, with inc, identity, pos?, neg?, a call log and a
// data type: (logged f) wraps f so that every argument it receives is appended to the atom
// `calls`, and (take-calls) reads and clears the calls made so far. The data type Shape with
// the variants (Circle [r]) and (Rect [w h]) is registered by hand, its constructors are host
// functions making fresh instances.
class OpticRuntime {
 public:
  OpticRuntime() {
    add_shape_type();
    const char* prelude =
        "(defn inc [x] (+ x 1))"
        "(defn identity [x] x)"
        "(defn pos? [x] (> x 0))"
        "(defn neg? [x] (< x 0))"
        "(def calls (atom []))"
        "(defn logged [f] (fn [x] (swap! calls conj x) (f x)))"
        "(defn take-calls [] (let [c (deref calls)] (reset! calls []) c))"
        "nil";
    EXPECT_EQ(eval(prelude), "nil");
  }

  Runtime& rt() { return rt_; }
  std::string eval(std::string_view src) { return colls_testing::eval_show(rt_, src); }

 private:
  void add_shape_type() {
    VM& vm = rt_.vm();
    Interner& in = vm.interner();
    const TypeId shape = *vm.type_registry_mut().register_type(
        in.intern("Shape"), {variant_testing::variant_def(in, "Circle", {"r"}),
                             variant_testing::variant_def(in, "Rect", {"w", "h"})});
    for (uint8_t variant = 0; variant < 2; ++variant) {
      const size_t fields = variant == 0 ? 1 : 2;
      rt_.define_fn(variant == 0 ? "Circle" : "Rect",
                    [shape, variant, fields](VM& m, std::span<const VMValue> args) -> NativeResult {
                      std::vector<VMValue> f(args.begin(), args.end());
                      f.resize(fields);
                      return Ok(VMValue::heap_ref(
                          m.heap().alloc(VariantInstance::make(shape, variant, std::move(f)))));
                    });
    }
  }

  Runtime rt_;
};

struct Row {
  const char* src;
  const char* expect;
};

inline void run_rows(OpticRuntime& r, std::initializer_list<Row> rows) {
  for (const Row& row : rows) EXPECT_EQ(r.eval(row.src), row.expect) << row.src;
}

// Runs `body` on a thread whose C++ stack is 512 KB, where a walk that recursed in C++ for each
// step of a path or each level of data would run out of stack long before the lengths that the
// tests use.
inline void on_small_stack(const std::function<void()>& body) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 512 * 1024);
  pthread_t thread;
  auto run = [](void* p) -> void* {
    (*static_cast<const std::function<void()>*>(p))();
    return nullptr;
  };
  const int rc = pthread_create(&thread, &attr, run, const_cast<std::function<void()>*>(&body));
  pthread_attr_destroy(&attr);
  ASSERT_EQ(rc, 0);
  pthread_join(thread, nullptr);
}

}  // namespace tarvolk::vm::optic_testing
