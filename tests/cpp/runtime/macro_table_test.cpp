// Tests of the machine's macro table (core/vm/macro_table.h) through the runtime: a macro lives
// as long as its entry, a replaced one goes with its code at the next collection, a global of
// the same name leaves the macro alone, and a form that fails to compile puts back what it
// replaced, also when a collection ran while it compiled.
#include <gtest/gtest.h>

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/vm/interface.h"
#include "runtime_test_util.h"

namespace tarvolk::vm {
namespace {

using testing::eval;

// The closure of macro `name` now.
std::optional<HeapKey> macro(const Runtime& rt, std::string_view name) {
  std::optional<InternKey> key = rt.vm().interner().lookup(name);
  if (!key) return std::nullopt;
  return rt.macros().find(*key);
}

// The prototype that the one clause of a macro closure runs.
uint32_t code_of(const Runtime& rt, HeapKey closure) {
  const Closure* c = rt.vm().heap().get(closure)->as_closure();
  return c->clauses->front().proto_idx;
}

TEST(MacroTable, AMacroLivesAsLongAsItsEntry) {
  struct Case {
    const char* name;
    const char* again;   // evaluated after (defmacro m [x] (list '+ x 1))
    bool replaced;       // whether the first closure is no macro any more
    const char* expect;  // (m 1) afterwards
  };
  const Case cases[] = {
      {"defined again by a later form", "(defmacro m [x] (list '- x 1))", true, "0"},
      {"defined twice by one form", "(do (defmacro m [x] x) (defmacro m [x] (list '- x 1)))",
       true, "0"},
      {"a global of its name", "(def m 5)", false, "2"},
      {"a function of its name", "(defn m [x] (* 10 x))", false, "2"},
      {"another macro defined", "(defmacro other [x] x)", false, "2"},
  };
  for (const Case& c : cases) {
    Runtime rt;
    ASSERT_EQ(eval(rt, "(defmacro m [x] (list '+ x 1))"), "nil");
    const std::optional<HeapKey> first = macro(rt, "m");
    ASSERT_TRUE(first.has_value());
    const uint32_t first_code = code_of(rt, *first);
    ASSERT_NE(eval(rt, c.again).rfind("error: ", 0), 0u) << c.name;
    rt.vm().heap().collect();
    EXPECT_EQ(rt.vm().heap().contains(*first), !c.replaced) << c.name;
    EXPECT_EQ(rt.vm().has_prototype(first_code), !c.replaced) << c.name;
    EXPECT_EQ(eval(rt, "(m 1)"), c.expect) << c.name;
    // The table is the macros' only root: nothing else keeps a list of them.
    EXPECT_TRUE(rt.vm().external_roots().empty()) << c.name;
  }
}

// A macro whose expansion collects (through a host function, where a host function may) runs
// in a form after that form has replaced macro `m` and before the form fails to compile: the
// closure it replaced must outlive that collection, since the failure puts it back.
TEST(MacroTable, AFailedFormPutsBackWhatItReplacedAfterACollection) {
  Runtime rt;
  uint64_t collected = 0;
  rt.define_fn("collect!", [&collected](VM& vm, std::span<const VMValue>) -> NativeResult {
    if (vm.may_collect_now()) {
      vm.heap().collect();
      ++collected;
    }
    return Ok(VMValue::nil());
  });
  ASSERT_EQ(eval(rt, "(defmacro collecting [] (collect!) nil)"), "nil");
  ASSERT_EQ(eval(rt, "(defmacro m [] 1)"), "nil");
  const std::optional<HeapKey> first = macro(rt, "m");
  EXPECT_EQ(eval(rt, "(do (defmacro m [] 2) (defmacro n [] 3) (collecting) (if))")
                .rfind("error: compile error: ", 0),
            0u);
  ASSERT_EQ(collected, 1u) << "the expansion did not collect";
  EXPECT_EQ(macro(rt, "m"), first);
  EXPECT_EQ(macro(rt, "n"), std::nullopt);
  EXPECT_EQ(eval(rt, "(m)"), "1");
  // The same when the form compiles and its run fails: its definitions stay.
  EXPECT_EQ(eval(rt, "(do (defmacro m [] 2) (collecting) (no-such))"),
            "error: Undefined variable: no-such");
  EXPECT_EQ(collected, 2u);
  rt.vm().heap().collect();
  EXPECT_FALSE(rt.vm().heap().contains(*first));
  EXPECT_EQ(eval(rt, "(m)"), "2");
}

}  // namespace
}  // namespace tarvolk::vm
