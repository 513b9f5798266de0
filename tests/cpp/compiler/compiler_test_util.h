// Helpers of the compiler tests: evaluation of source text through reader -> compiler ->
// import -> run in the runtime's order, tables of evaluation and compile-error cases, data
// types registered by hand, a compact rendering of machine values, and a
// one-line-per-instruction listing of compiled code.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/support/result.h"
#include "core/vm/compiler/compiler.h"
#include "core/vm/vm.h"

namespace tarvolk::vm::testing {

// One machine, evaluating form by form as the runtime does (its macros persist between forms).
class TestEngine {
 public:
  TestEngine() = default;

  // Reads the whole text (source "<test>"), then compiles, imports and runs each form in
  // turn. The value of the last form (nil for no form), or the first failure's text:
  // "compile error: <text>" for compile errors, the display text for reader and run-time
  // errors.
  Result<VMValue, std::string> eval(std::string_view src);
  // eval rendered with render(): the value's text, or "error: <text>".
  std::string eval_text(std::string_view src);

  VM& vm() { return vm_; }

 private:
  Result<VMValue, std::string> eval_form(const Value& form);

  VM vm_;
};

// One row of an evaluation table: source text and its value rendered with render(), or
// "error: <text>".
struct EvalCase {
  const char* src;
  const char* expected;
};

// Evaluates the cases in order on `engine` (later cases see earlier definitions), each
// compared with its expected text.
void run_cases(TestEngine& engine, const std::vector<EvalCase>& cases);
// The same on a fresh engine, prepared by `prepare` when given.
void run_cases(const std::vector<EvalCase>& cases, void (*prepare)(VM&) = nullptr);

// One row of a compile-error table: the source, the error's display text and the source text
// under the error's span ("" for no span).
struct ErrorCase {
  std::string src;
  std::string display;
  std::string at;
};

// The text of `src` under the span of `e`; "" when it has none.
std::string span_text(const std::string& src, const CompileError& e);

// Compiles `c.src` on a fresh machine, prepared by `prepare` when given, and checks that it
// fails with c.display under c.at. The error, or none when the source compiled.
std::optional<CompileError> expect_compile_error(const ErrorCase& c,
                                                 void (*prepare)(VM&) = nullptr);

// Registers (defdata Opt (Some [v]) (None [])) and (defdata Pair (P [l r])) by hand: the
// constructors Some and P as host functions, None's singleton in the type registry and bound
// to the global None.
void add_opt_and_pair(VM& vm);

// A compiled form kept for inspection (nothing runs).
struct Compiled {
  Compiler compiler;
  uint32_t top = 0;  // the top-level prototype's number
  const Prototype& top_proto() const { return compiler.prototypes()[top]; }
};

// Compiles the single form of `src` on `vm`. The error's display text on failure; reader
// errors abort the test.
Result<Compiled, CompileError> compile_source(VM& vm, std::string_view src);

// Reads the single form of `src`.
Value read_one(std::string_view src);

// The instructions of `p`, one per line: name and operands ("Const 0", "JumpIfFalse +3",
// "CallNative 5 2", "PerformOp 0 1 1"), constants shown by index.
std::vector<std::string> listing(const Prototype& p);

// A machine value as text: nil, true, 12, 1.5, 1/2, "str", :kw, sym, (1 2), [1 2],
// {k v, k v} and #{a b} (entries sorted by text), native(5), <kind> for other objects.
std::string render(const VM& vm, VMValue v);
// The same over a heap of its own (a compiler's heap, constants before import).
std::string render(const Heap& heap, const Interner& interner, VMValue v);

}  // namespace tarvolk::vm::testing
