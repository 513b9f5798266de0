// The Runtime: the one road by which language text is evaluated (read, compile, import, run on
// one machine, whose macro table persists between evaluations), host values, host functions and
// host effect handlers, the standard library; and interface::EvalError, the error of every
// evaluation. Agent evaluation is in agent.cpp. Tested by tests/cpp/runtime/.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/error.h"
#include "core/support/interner.h"
#include "core/support/result.h"
#include "core/value.h"
#include "core/vm/compiler/compiler.h"
#include "core/vm/error.h"
#include "core/vm/vm.h"

namespace tarvolk::vm {

class AgentJournal;
struct AgentEvalResult;

namespace interface {

// The error of an evaluation: a reader error, a compile error or a run-time error.
class EvalError {
 public:
  enum class Kind : uint8_t { Parse = 0, Compile = 1, Runtime = 2 };

  static EvalError parse(Error e) { return EvalError(std::move(e)); }
  static EvalError compile(CompileError e) { return EvalError(std::move(e)); }
  static EvalError runtime(RichVMError e) { return EvalError(std::move(e)); }

  Kind kind() const { return static_cast<Kind>(v_.index()); }
  // The payload of the matching kind, else nullptr.
  const Error* as_parse() const { return std::get_if<Error>(&v_); }
  const CompileError* as_compile() const { return std::get_if<CompileError>(&v_); }
  const RichVMError* as_runtime() const { return std::get_if<RichVMError>(&v_); }

  // The inner error's text; "compile error: " in front for Compile. No position, no stack
  // trace. Allocates.
  std::string display() const;

 private:
  explicit EvalError(Error e) : v_(std::in_place_index<0>, std::move(e)) {}
  explicit EvalError(CompileError e) : v_(std::in_place_index<1>, std::move(e)) {}
  explicit EvalError(RichVMError e) : v_(std::in_place_index<2>, std::move(e)) {}

  std::variant<Error, CompileError, RichVMError> v_;
};

}  // namespace interface

// One machine, with the macro table that persists from one evaluation to the next
// (VM::macros). Not movable (natives and host callables hold the machine by reference); create
// it in place or behind a pointer. Every operation but get_effect_id needs exclusive access.
class Runtime {
 public:
  using EvalResult = Result<VMValue, interface::EvalError>;

  // Runtime::new: a new machine (the 160 natives, the built-in effects, the optic globals) and
  // an empty macro table. No standard library, no host handlers.
  Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  VM& vm() { return vm_; }
  const VM& vm() const { return vm_; }
  const MacroTable& macros() const { return vm_.macros(); }
  // A number that no other runtime of the process shares (agent journals use it to tell
  // which machine a recorded value belongs to).
  uint64_t serial() const { return serial_; }

  // Runtime::with_stdlib: a new runtime with the standard library loaded, or the library's
  // first error (the runtime is then dropped). Behind a pointer, since a runtime cannot move.
  // The library is loaded once per process, on first use, into a runtime that nothing runs
  // on afterwards; each new runtime is a copy of that one (VM(CopyOf, ...)), indistinguishable
  // from a new runtime on which load_stdlib ran. Safe to call from any thread.
  static Result<std::unique_ptr<Runtime>, interface::EvalError> with_stdlib();

  // Evaluates the embedded standard library under "<stdlib>", then records the tag of the
  // variant Reduced of the data type ReduceSignal as the machine's early-stop tag of `reduce`
  // when the library defined that type (otherwise the tag stays as it was).
  Result<void, interface::EvalError> load_stdlib();

  // Reads the whole text (a reader error rejects it before anything runs), then evaluates
  // the forms in order; the value of the last form, nil for a text without forms. The first
  // failing form ends the call; what earlier forms did stays. The value is not rooted: use
  // it before the machine allocates again.
  EvalResult eval_str(std::string_view source);
  EvalResult eval_str_with_source(std::string_view source, InternKey source_id);
  // Compiles, imports and runs one top-level form. A compile error leaves the machine's macro
  // table as it was and appends nothing; after a successful compilation the unit is imported
  // and the macros it defined persist whether or not the run succeeds. A failed run leaves the
  // machine's stacks as they were before it. After the run, the unit's prototypes are freed
  // at once when the run handed none of them on (VM::drop_unit), else by the first collection
  // that finds them unreached.
  EvalResult eval_expr(const Value& expr);

  // Binds `name` as a global (an existing global keeps its slot). Allocates.
  void define(std::string_view name, VMValue value);
  // Registers a host function under `name` (index 160 + the number registered before) and
  // binds the name to it. Returns the index.
  uint32_t define_fn(std::string_view name, HostFunction func);
  // Installs `handler` for the effect that the global `effect_name` holds, replacing an
  // earlier host handler of that effect. False (nothing installed) when the global holds no
  // effect; the caller names the failure.
  [[nodiscard]] bool register_native_handler_by_name(std::string_view effect_name,
                                                     HostHandler handler);
  // The id of the effect that the global `name` holds; interns nothing.
  std::optional<EffectId> get_effect_id(std::string_view name) const {
    return vm_.get_effect_id(name);
  }

  // ---- Agent evaluation (agent.cpp) --------------------------------------------------------

  // Reads all forms (a reader error rejects the text), then classifies and evaluates each:
  // revision queries are answered from the journal, every other form is evaluated, and
  // definitions and updater calls record revisions. One result per form (a text without forms
  // gives one nil result). The values stay rooted until the call returns and are not rooted
  // after: use them before the machine allocates again.
  Result<std::vector<AgentEvalResult>, interface::EvalError> eval_str_agent(std::string_view source,
                                                                          InternKey source_id,
                                                                          AgentJournal& journal);
  // Records `value` as the next revision of `root` unless it equals the newest one (language
  // equality) or the name contains "@"; binds the revision global "root@N"; the lineage
  // message when something was recorded. Allocates.
  std::optional<std::string> maybe_record_revision(AgentJournal& journal, std::string_view root,
                                                   VMValue value,
                                                   std::optional<uint32_t> parent);
  // The answer of a revisions query: a vector of {:index i, :name "x@i", :value v} maps, nil
  // when the journal has no entry for the name. Allocates without collecting.
  VMValue build_revisions_result(const AgentJournal& journal, std::string_view symbol);

 private:
  // A runtime in the state of `source`: a copy of its machine (VM(CopyOf, ...)), macros
  // included, and a serial number of its own. `source` has no pinned values.
  Runtime(VM::CopyOf, const Runtime& source);

  // The rest of eval_expr after a successful compilation: merges the unit's documentation,
  // imports its heap and prototypes, runs the unit's prototype `top`, then frees the unit's
  // prototypes when the run handed none of them on, or collects when enough code has come in
  // since the last collection.
  EvalResult import_and_run(CompilationUnit unit, uint32_t top);
  // Keeps `v` alive across collections until unpin_all (agent results in flight): the
  // machine's external roots are the pinned keys.
  void pin(VMValue v);
  void unpin_all();

  VM vm_;
  uint64_t serial_;
  InternKey eval_source_;  // "<eval>", the source name of eval_str (interned once)
};

}  // namespace tarvolk::vm
