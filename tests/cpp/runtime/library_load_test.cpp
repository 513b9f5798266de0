// Tests of loading the standard library more than once per thread (Runtime::load_stdlib reuses
// what an earlier load compiled when the machine is in the same state) and of the macro table
// moving in and out of the compiler (Runtime::eval_expr).
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/vm/disassemble.h"
#include "core/vm/interface.h"
#include "core/vm/printer.h"
#include "runtime_test_util.h"

namespace tarvolk::vm {
namespace {

using testing::eval;

std::string span_text(const std::optional<prototype::Span>& s, const Interner& names) {
  if (!s) return "-";
  return std::to_string(s->start) + ":" + std::to_string(s->end) + ":" + std::to_string(s->line) +
         ":" + std::to_string(s->col) + "@" +
         (s->source_id ? std::string(names.resolve(*s->source_id)) : "?");
}

// Everything a loaded machine holds that compiling and running the library decides: the
// interned names in key order, every global (slot and printed value), every documentation
// entry, the macro names, every prototype's code, constants and spans, the heap's size, the
// data types and the early-stop tag.
std::string machine_summary(Runtime& rt) {
  VM& vm = rt.vm();
  const Interner& names = vm.interner();
  std::string out = "names " + std::to_string(names.size()) + "\n";
  for (uint32_t k = 0; k < names.size(); ++k) {
    const InternKey key{k};
    out += std::string(names.resolve(key));
    if (std::optional<uint32_t> slot = vm.global_slot(key)) {
      std::optional<VMValue> v = vm.get_global(key);
      out += " = global " + std::to_string(*slot) + " " +
             (v ? value_to_pr_string(vm, *v) : std::string("unbound"));
    }
    auto doc = vm.docs().find(key);
    if (doc != vm.docs().end()) {
      out += " doc " + std::to_string(static_cast<int>(doc->second.kind)) + " " +
             doc->second.docstring + " " + span_text(doc->second.span, names);
    }
    if (rt.macros().contains(key)) out += " macro";
    out += "\n";
  }
  out += "globals " + std::to_string(vm.global_count()) + "\n";
  out += "prototypes " + std::to_string(vm.prototype_count()) + "\n";
  for (uint32_t p = 0; p < vm.prototype_count(); ++p) {
    const Prototype& proto = vm.prototype(p);
    out += disassemble(proto, &names);
    for (const auto& [ip, s] : proto.spans) {
      out += std::to_string(ip) + " " + span_text(s, names) + "\n";
    }
  }
  out += "objects " + std::to_string(vm.heap().live_count()) + "\n";
  out += "types " + std::to_string(vm.type_registry().type_count()) + "\n";
  out += "reduced " + (vm.reduced_tag() ? std::to_string(*vm.reduced_tag()) : "none") + "\n";
  return out;
}

// "" when the texts are equal, else the first line where they differ (a summary is long).
std::string first_difference(const std::string& a, const std::string& b) {
  if (a == b) return "";
  size_t line = 0;
  size_t i = 0;
  while (i < a.size() && i < b.size() && a[i] == b[i]) {
    if (a[i] == '\n') ++line;
    ++i;
  }
  const size_t from = a.rfind('\n', i == 0 ? 0 : i - 1);
  const size_t start = from == std::string::npos ? 0 : from + 1;
  auto line_at = [start](const std::string& s) {
    const size_t end = s.find('\n', start);
    return s.substr(start, end == std::string::npos ? std::string::npos : end - start);
  };
  return "line " + std::to_string(line) + ": \"" + line_at(a) + "\" vs \"" + line_at(b) + "\"";
}

// What programs observe after the load: generated symbols continue the machine's count, the
// library's macros and functions work, errors inside the library name its source.
std::string behaviour(Runtime& rt) {
  std::string out;
  for (std::string_view src : {
           "`(a# b# ~(inc 1))",
           "(macroexpand '(when-let [x 1] x))",
           "(-> [3 1 2] sort (conj 9) reverse)",
           "(reduce (fn [a x] (if (> x 2) (Reduced a) (+ a x))) 0 [1 2 3 4])",
           "(frequencies (map-indexed (fn [i x] (mod i 2)) [5 6 7]))",
           "(case 2 1 :one 2 :two :other)",
       }) {
    out += eval(rt, src) + "\n";
  }
  // A run-time error inside a library function, with the source its span names.
  auto r = rt.eval_str("(inc :a)");
  if (r.is_ok() || r.error().as_runtime() == nullptr) return out + "no run-time error";
  out += r.error().display();
  const auto& span = r.error().as_runtime()->span;
  if (span && span->source_id)
    out += " in " + std::string(rt.vm().interner().resolve(*span->source_id));
  return out;
}

// Runs `f` on a thread of its own, whose library cache starts empty.
void on_fresh_thread(const std::function<void()>& f) {
  std::thread t(f);
  t.join();
}

std::unique_ptr<Runtime> loaded(const std::function<void(Runtime&)>& before = nullptr) {
  auto rt = std::make_unique<Runtime>();
  if (before) before(*rt);
  auto r = rt->load_stdlib();
  EXPECT_TRUE(r.is_ok()) << r.error().display();
  return rt;
}

TEST(LibraryLoad, LaterLoadsOnAThreadLeaveTheSameMachineAsTheFirst) {
  on_fresh_thread([] {
    auto first = loaded();  // compiles every form
    const std::string summary = machine_summary(*first);
    auto second = loaded();  // reuses what the first compiled
    auto third = loaded();
    EXPECT_EQ(first_difference(machine_summary(*second), summary), "");
    EXPECT_EQ(first_difference(machine_summary(*third), summary), "");
    const std::string seen = behaviour(*first);
    EXPECT_EQ(behaviour(*second), seen);
    EXPECT_EQ(behaviour(*third), seen);
    EXPECT_NE(seen.find("(a__9__auto b__10__auto 2)"), std::string::npos) << seen;
    EXPECT_NE(seen.find("\n3\n"), std::string::npos) << seen;
    EXPECT_NE(seen.find(" in <stdlib>"), std::string::npos) << seen;
  });
}

TEST(LibraryLoad, MachinesInAnotherStateLoadAsIfAlone) {
  // Each case prepares a machine before loading; the load must leave exactly what it leaves
  // when it is the first on its thread (nothing reused from a differently prepared machine),
  // whichever loads ran on the thread before.
  struct Case {
    const char* name;
    std::function<void(Runtime&)> prepare;
  };
  const std::vector<Case> cases = {
      {"untouched", nullptr},
      {"two library names interned",
       [](Runtime& rt) {
         rt.vm().interner_mut().intern("map-indexed");
         rt.vm().interner_mut().intern("frequencies");
       }},
      {"two other names interned",
       [](Runtime& rt) {
         rt.vm().interner_mut().intern("unrelated-1");
         rt.vm().interner_mut().intern("unrelated-2");
       }},
      {"a library name defined first",
       [](Runtime& rt) { rt.define("frequencies", VMValue::integer(7)); }},
      {"a library name made a macro first",
       [](Runtime& rt) { ASSERT_TRUE(rt.eval_str("(defmacro dec [x] x)").is_ok()); }},
      {"a data type declared first",
       [](Runtime& rt) { ASSERT_TRUE(rt.eval_str("(defdata Shape (Circle [r]))").is_ok()); }},
      {"generated symbols used first",
       [](Runtime& rt) { ASSERT_TRUE(rt.eval_str("`(x# y#)").is_ok()); }},
      {"host function defined first",
       [](Runtime& rt) {
         rt.define_fn("host-fn", [](VM&, std::span<const VMValue>) -> NativeResult {
           return Ok(VMValue::nil());
         });
       }},
  };
  std::vector<std::string> alone(cases.size());
  std::vector<std::string> alone_behaviour(cases.size());
  for (size_t i = 0; i < cases.size(); ++i) {
    on_fresh_thread([&] {
      auto rt = loaded(cases[i].prepare);
      alone[i] = machine_summary(*rt);
      alone_behaviour[i] = behaviour(*rt);
    });
  }
  // All cases one after another on one thread, in two orders, each case loaded twice.
  for (bool reversed : {false, true}) {
    on_fresh_thread([&] {
      for (size_t n = 0; n < cases.size(); ++n) {
        const size_t i = reversed ? cases.size() - 1 - n : n;
        for (int round = 0; round < 2; ++round) {
          auto rt = loaded(cases[i].prepare);
          EXPECT_EQ(first_difference(machine_summary(*rt), alone[i]), "")
              << cases[i].name << " round " << round;
          EXPECT_EQ(behaviour(*rt), alone_behaviour[i]) << cases[i].name << " round " << round;
        }
      }
    });
  }
}

TEST(LibraryLoad, LoadingTwiceOnOneMachineMatchesAFreshThread) {
  std::string alone;
  on_fresh_thread([&] {
    auto rt = loaded();
    ASSERT_TRUE(rt->load_stdlib().is_ok());
    alone = machine_summary(*rt);
  });
  on_fresh_thread([&] {
    auto warm = loaded();
    auto rt = loaded();
    ASSERT_TRUE(rt->load_stdlib().is_ok());
    EXPECT_EQ(first_difference(machine_summary(*rt), alone), "");
    auto after = loaded();  // and a fresh machine after that still loads as the first did
    EXPECT_EQ(first_difference(machine_summary(*after), machine_summary(*warm)), "");
  });
}

TEST(Runtime, ACompileErrorRestoresAReplacedMacro) {
  Runtime rt;
  ASSERT_EQ(eval(rt, "(defmacro m [] 1)"), "nil");
  // Replaced, then the same form fails to compile: the first definition stays.
  EXPECT_EQ(
      eval(rt, "(do (defmacro m [] 2) (defmacro n [] 3) (if))").rfind("error: compile error: ", 0),
      0u);
  EXPECT_EQ(eval(rt, "(m)"), "1");
  EXPECT_EQ(eval(rt, "(n)"), "error: Undefined variable: n");
  EXPECT_EQ(rt.macros().size(), 1u);
  EXPECT_EQ(rt.vm().external_roots().size(), rt.macros().size());
  // Replaced by a form that compiles: the new definition.
  EXPECT_EQ(eval(rt, "(do (defmacro m [] 2) (defmacro m [] 4) nil)"), "nil");
  EXPECT_EQ(eval(rt, "(m)"), "4");
  EXPECT_EQ(rt.vm().external_roots().size(), rt.macros().size());
}

}  // namespace
}  // namespace tarvolk::vm
