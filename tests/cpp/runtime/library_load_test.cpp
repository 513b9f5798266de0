// Tests of loading the standard library: by evaluation (Runtime::load_stdlib), on machines in
// any state, and by copying the process's loaded runtime (Runtime::with_stdlib, VM(CopyOf,
// ...)), which must leave the machine a load leaves; and of a failed form's macros taken out of
// the machine's table again (Runtime::eval_expr).
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/vm/value.h"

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

std::string clauses_text(const ClauseList& clauses) {
  std::string out = "[";
  for (const ClauseInfo& c : *clauses) {
    out += " proto " + std::to_string(c.proto_idx) + "/" + std::to_string(c.arity) +
           (c.is_variadic ? "&" : "") + " patterns " + std::to_string(c.patterns.size()) +
           (c.guard_proto_idx ? " guard " + std::to_string(*c.guard_proto_idx) : "");
  }
  return out + " ]";
}

// Every live heap object by key: kind, hash-consing fields and content (a closure by its
// clauses and upvalues), then the heap's counters and the hash-consing tables' size.
std::string heap_summary(const VM& vm) {
  const Heap& heap = vm.heap();
  std::string out;
  heap.iter_objects([&](HeapKey k, const HeapObject& o) {
    const GcCell* cell = heap.cell(k);
    out += debug_text(k) + " kind " + std::to_string(static_cast<int>(o.kind()));
    if (cell->has_hash) {
      out += " hash " + std::to_string(cell->content_hash);
    }
    if (const Closure* c = o.as_closure()) {
      out += " closure " + clauses_text(c->clauses);
      for (const VMValue& u : c->upvalues) out += " " + debug_text(u);
    } else if (const ClosureTemplate* t = o.as_closure_template()) {
      out += " template " + clauses_text(t->clauses);
    } else {
      out += " " + value_to_pr_string(vm, VMValue::heap_ref(k));
    }
    out += "\n";
  });
  out += "heap slots " + std::to_string(heap.slot_capacity()) + " live " +
         std::to_string(heap.live_count()) + " threshold " + std::to_string(heap.gc_threshold()) +
         " collections " + std::to_string(heap.collections()) + " weight " +
         std::to_string(heap.live_weight()) + " interned " +
         std::to_string(heap.intern_table_size()) + " inhibit " +
         std::to_string(heap.gc_inhibit_depth()) + "\n";
  return out;
}

// Everything a loaded machine holds that compiling and running the library decides: the
// interned names in key order, every global (slot, printed value, heap key), every
// documentation entry, the macro table, every prototype's code, constants and spans, every
// heap object, the data types, the effects, the counters, the roots and the early-stop tag.
// (The symbol counter shows in behaviour().)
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
             (v ? value_to_pr_string(vm, *v) + " " + debug_text(*v) : std::string("unbound"));
    }
    auto doc = vm.docs().find(key);
    if (doc != vm.docs().end()) {
      out += " doc " + std::to_string(static_cast<int>(doc->second.kind)) + " " +
             doc->second.docstring + " " + span_text(doc->second.span, names);
    }
    if (std::optional<HeapKey> m = rt.macros().find(key)) {
      out += " macro " + debug_text(*m);
    }
    out += "\n";
  }
  out += "globals " + std::to_string(vm.global_count()) + "\n";
  out += "prototypes " + std::to_string(vm.prototype_count()) + " live " +
         std::to_string(vm.live_prototype_count()) + "\n";
  for (uint32_t p = 0; p < vm.prototype_count(); ++p) {
    if (!vm.has_prototype(p)) {
      out += "free " + std::to_string(p) + "\n";
      continue;
    }
    const Prototype& proto = vm.prototype(p);
    out += disassemble(proto, &names);
    for (const auto& [ip, s] : proto.spans) {
      out += std::to_string(ip) + " " + span_text(s, names) + "\n";
    }
  }
  out += "objects " + std::to_string(vm.heap().live_count()) + "\n";
  out += heap_summary(vm);
  out += "types " + std::to_string(vm.type_registry().type_count()) + "\n";
  vm.type_registry().iter_variants([&](TypeId t, uint8_t v, const VariantDef& def) {
    out += std::to_string(t) + "." + std::to_string(v) + " " +
           std::string(names.resolve(def.name));
    for (InternKey f : def.field_names) out += " " + std::string(names.resolve(f));
    if (def.singleton_key) out += " singleton " + debug_text(*def.singleton_key);
    out += "\n";
  });
  out += "reduced " + (vm.reduced_tag() ? std::to_string(*vm.reduced_tag()) : "none") + "\n";
  out += "next effect " + std::to_string(vm.next_effect_id()) + "\n";
  for (EffectId id = 1; id < vm.next_effect_id(); ++id) {
    out += "effect " + std::to_string(id) + " " + vm.effect_name_by_id(id).value_or("-") + "\n";
  }
  for (EffectId id : {kExnEffectId, kConsoleEffectId, kRandomEffectId}) {
    out += "host handler " + std::to_string(id) + (vm.native_handler(id) ? " yes" : " no") + "\n";
  }
  out += "host functions " + std::to_string(vm.dynamic_natives().size()) + "\n";
  // The root set as a set (the macro closures come in the order of a hash table).
  std::vector<HeapKey> roots = vm.collect_roots();
  std::sort(roots.begin(), roots.end(),
            [](HeapKey a, HeapKey b) { return a.packed() < b.packed(); });
  out += "roots";
  for (HeapKey k : roots) out += " " + debug_text(k);
  out += "\nstack " + std::to_string(vm.stack().size()) + " frames " +
         std::to_string(vm.frames().size()) + " handlers " + std::to_string(vm.handlers().size()) +
         "\n";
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
    auto first = loaded();
    const std::string summary = machine_summary(*first);
    auto second = loaded();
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
         rt.vm().interner().intern("map-indexed");
         rt.vm().interner().intern("frequencies");
       }},
      {"two other names interned",
       [](Runtime& rt) {
         rt.vm().interner().intern("unrelated-1");
         rt.vm().interner().intern("unrelated-2");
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

// A runtime with the library.
std::unique_ptr<Runtime> copied() {
  auto rt = Runtime::with_stdlib();
  EXPECT_TRUE(rt.is_ok()) << rt.error().display();
  return rt.is_ok() ? std::move(rt).value() : std::make_unique<Runtime>();
}

TEST(LibraryCopy, ACopyIsTheMachineThatLoadedTheLibrary) {
  auto by_load = loaded();
  const std::string summary = machine_summary(*by_load);
  const std::string seen = behaviour(*by_load);
  for (int round = 0; round < 2; ++round) {
    auto copy = copied();
    EXPECT_NE(copy->serial(), by_load->serial());
    EXPECT_EQ(first_difference(machine_summary(*copy), summary), "") << "round " << round;
    EXPECT_EQ(behaviour(*copy), seen) << "round " << round;
  }
}

TEST(LibraryCopy, WhatACopyDoesStaysInIt) {
  const std::string fresh = machine_summary(*copied());
  {
    auto used = copied();
    Runtime& rt = *used;
    for (std::string_view src : {
             "(def xs (vec (range 2000)))",
             "(defmacro twice [x] `(do ~x ~x))",
             "(defdata Shape (Circle [r]) (Dot))",
             "(def Ask (effect (ask [])))",
             "(with-handler [Ask] (+ 1 (Ask/ask)) :handle (ask [k] (k 41)))",
             "(defn map-indexed [f xs] :mine)",
             "`(a# b#)",
         }) {
      EXPECT_EQ(eval(rt, src).rfind("error", 0), std::string::npos) << src;
    }
    rt.define_fn("host-fn", [](VM&, std::span<const VMValue>) -> NativeResult {
      return Ok(VMValue::integer(7));
    });
    ASSERT_TRUE(rt.register_native_handler_by_name("console", [](VM&, InternKey,
                                                                 std::span<const VMValue>) {
                    return Result<HandlerAction, VMError>(Ok(HandlerAction::resume(VMValue())));
                  }));
    // A collection on the copy marks from its own roots.
    rt.vm().heap().collect();
    EXPECT_EQ(eval(rt, "[(count xs) (host-fn) (twice 3) (Circle 2)]"), "[2000 7 3 #Shape/Circle{r: 2}]");
  }
  EXPECT_EQ(first_difference(machine_summary(*copied()), fresh), "");
}

TEST(LibraryCopy, CopiesRunOnTheirOwnThreads) {
  const std::string fresh = machine_summary(*copied());
  constexpr int kThreads = 4;
  std::vector<std::string> summaries(kThreads), results(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < 3; ++round) {
        auto rt = copied();
        if (round == 0) summaries[t] = machine_summary(*rt);
        results[t] = eval(*rt, "(reduce + (map inc (filter even? (range 1000))))");
      }
    });
  }
  for (std::thread& t : threads) t.join();
  for (int t = 0; t < kThreads; ++t) {
    EXPECT_EQ(first_difference(summaries[t], fresh), "") << "thread " << t;
    EXPECT_EQ(results[t], "250000") << "thread " << t;
  }
}

TEST(LibraryCopy, ACopyOutlivesItsSource) {
  // The source has run code (its loop caches point into its own prototypes and code copies);
  // the copy keeps working after the source is gone.
  auto source = std::make_unique<Runtime>();
  ASSERT_EQ(eval(*source, "(defn fib [n] (if (< n 2) n (+ (fib (- n 1)) (fib (- n 2)))))"),
            "<fn>");
  ASSERT_EQ(eval(*source, "(fib 15)"), "610");
  auto copy = std::make_unique<VM>(VM::CopyOf{}, source->vm());
  const VMValue fib = *source->vm().get_global(source->vm().interner().lookup("fib").value());
  source.reset();
  auto r = copy->apply(fib, std::vector<VMValue>{VMValue::integer(16)});
  ASSERT_TRUE(r.is_ok());
  EXPECT_EQ(value_to_pr_string(*copy, r.value()), "987");
}

TEST(Runtime, ACompileErrorRestoresAReplacedMacro) {
  Runtime rt;
  ASSERT_EQ(eval(rt, "(defmacro m [] 1)"), "nil");
  // Replaced, then the same form fails to compile: the first definition stays.
  EXPECT_EQ(
      eval(rt, "(do (defmacro m [] 2) (defmacro n [] 3) (if))").rfind("error: compile error: ", 0),
      0u);
  rt.vm().heap().collect();
  EXPECT_EQ(eval(rt, "(m)"), "1");
  EXPECT_EQ(eval(rt, "(n)"), "error: Undefined variable: n");
  EXPECT_EQ(rt.macros().size(), 1u);
  // Replaced by a form that compiles: the new definition.
  EXPECT_EQ(eval(rt, "(do (defmacro m [] 2) (defmacro m [] 4) nil)"), "nil");
  rt.vm().heap().collect();
  EXPECT_EQ(eval(rt, "(m)"), "4");
}

}  // namespace
}  // namespace tarvolk::vm
