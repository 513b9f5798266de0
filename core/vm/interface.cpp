// The Runtime: evaluation of source text form by form (read, compile, import, run), the
// standard library, host bindings and handlers; interface::EvalError's display text.
// Tested by tests/cpp/runtime/runtime_test.cpp, prelude_test.cpp and library_load_test.cpp.
#include "core/vm/interface.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/reader.h"
#include "core/stdlib/prelude_source.h"

namespace tarvolk::vm {

// =============================================================================================
// EvalError
// =============================================================================================

std::string interface::EvalError::display() const {
  switch (kind()) {
    case Kind::Parse:
      return as_parse()->display();
    case Kind::Compile:
      return "compile error: " + as_compile()->display();
    case Kind::Runtime:
      return as_runtime()->display();
  }
  return {};
}

// =============================================================================================
// Set-up
// =============================================================================================

namespace {

uint64_t next_serial() {
  static std::atomic<uint64_t> counter{0};
  return counter.fetch_add(1, std::memory_order_relaxed) + 1;
}

// The runtime with the library loaded that every other starts as a copy of; null while the
// library has not loaded. Made on first use, under a lock, and never destroyed: copies are
// taken until the process ends. Nothing runs on it after the load, so copies only read it.
// A failed load (a first use with the stack nearly used up, say) is tried again next time.
const Runtime* library_runtime() {
  static std::atomic<const Runtime*> loaded{nullptr};
  static std::mutex loading;
  if (const Runtime* rt = loaded.load(std::memory_order_acquire)) return rt;
  std::lock_guard<std::mutex> hold(loading);
  if (const Runtime* rt = loaded.load(std::memory_order_relaxed)) return rt;
  auto rt = std::make_unique<Runtime>();
  if (rt->load_stdlib().is_err()) return nullptr;
  loaded.store(rt.get(), std::memory_order_release);
  return rt.release();
}

}  // namespace

Runtime::Runtime() : serial_(next_serial()), eval_source_(vm_.interner().intern("<eval>")) {}

Runtime::Runtime(VM::CopyOf, const Runtime& source)
    : vm_(VM::CopyOf{}, source.vm_), serial_(next_serial()), eval_source_(source.eval_source_) {
  TVK_ASSERT(source.vm_.external_roots().empty());
}

Result<std::unique_ptr<Runtime>, interface::EvalError> Runtime::with_stdlib() {
  const Runtime* loaded = library_runtime();
  if (loaded != nullptr) return Ok(std::unique_ptr<Runtime>(new Runtime(VM::CopyOf{}, *loaded)));
  // The library does not load (never expected): a load of its own gives the error.
  auto rt = std::make_unique<Runtime>();
  TVK_TRY(rt->load_stdlib());
  return Ok(std::move(rt));
}

Result<void, interface::EvalError> Runtime::load_stdlib() {
  // Same as evaluating the text: read whole, then the forms in order; the first error ends
  // the load.
  auto loaded = eval_str_with_source(kPreludeSource, vm_.interner().intern("<stdlib>"));
  if (loaded.is_err()) return Err(std::move(loaded).error());

  const InternKey type_name = vm_.interner().intern("ReduceSignal");
  if (std::optional<TypeId> id = vm_.type_registry().get_by_name(type_name)) {
    // The tag of variant 0 (Reduced): the type id in bits 8 and up, variant index 0.
    vm_.set_reduced_tag(static_cast<uint32_t>(*id) << 8);
  }
  // What the library's forms left unreached (their top-level code, mostly) goes before the
  // rest is fixed for good.
  vm_.heap().collect();
  vm_.fix_prototypes();
  return Ok();
}

// =============================================================================================
// Evaluation
// =============================================================================================

Runtime::EvalResult Runtime::eval_str(std::string_view source) {
  return eval_str_with_source(source, eval_source_);
}

Runtime::EvalResult Runtime::eval_str_with_source(std::string_view source, InternKey source_id) {
  // The whole text is read before anything runs. Its forms stay in place here: the text of
  // one evaluation is mostly a single form.
  Reader::FewForms forms;
  auto read = Reader::with_source_id(source, source_id).read_all(forms);
  if (read.is_err()) return Err(interface::EvalError::parse(std::move(read).error()));
  VMValue last = VMValue::nil();
  for (const Value& form : forms) {
    EvalResult r = eval_expr(form);
    if (r.is_err()) return r;
    last = r.value();
  }
  return Ok(last);
}

Runtime::EvalResult Runtime::eval_expr(const Value& expr) {
  // A fresh compiler over the machine. The macros it defines go into the machine's table at
  // once (a later macro of the same form may use them); the edit takes them out again when the
  // form does not compile, or compiling throws.
  Compiler compiler = Compiler::with_vm(vm_);
  CompileResult<uint32_t> top = [&] {
    MacroTable::Edit macros(vm_.macros());
    CompileResult<uint32_t> compiled = compiler.compile(expr);
    if (compiled.is_ok()) macros.keep();
    return compiled;
  }();
  if (top.is_err()) return Err(interface::EvalError::compile(std::move(top).error()));
  return import_and_run(std::move(compiler).finish(), top.value());
}

Runtime::EvalResult Runtime::import_and_run(CompilationUnit unit, uint32_t top) {
  // Documentation entries replace entries of the same name; the unit's heap moves in and its
  // prototypes take free numbers (unit prototype i becomes machine prototype unit_numbers[i]).
  const std::vector<uint32_t> unit_numbers = vm_.import_unit(std::move(unit));
  // Run the top-level prototype. A failed run restores the machine's stacks itself. The unit
  // stays while it runs, a run nested in this one (a host function evaluating) included.
  auto r = [&] {
    const VM::ActiveRun active(vm_, unit_numbers[top]);
    return vm_.run(unit_numbers[top], {});
  }();
  // Then the unit's code goes at once when the run handed none of it to anything that may
  // outlive it (no closure or continuation over it). Otherwise a collection finds what is
  // still reached, when enough code has come in since the last one and the caller allows one:
  // the value is its only extra root.
  if (!vm_.drop_unit(unit_numbers) && r.is_ok() && vm_.code_collection_due() &&
      vm_.may_collect_now()) {
    std::vector<HeapKey> value;
    push_heap_key(r.value(), value);
    vm_.heap().collect(value);
  }
  if (r.is_err()) return Err(interface::EvalError::runtime(std::move(r).error()));
  return Ok(r.value());
}

// =============================================================================================
// Host bindings
// =============================================================================================

void Runtime::define(std::string_view name, VMValue value) {
  vm_.set_global(vm_.interner().intern(name), value);
}

uint32_t Runtime::define_fn(std::string_view name, HostFunction func) {
  return vm_.register_dynamic_native(name, std::move(func));
}

bool Runtime::register_native_handler_by_name(std::string_view effect_name,
                                              HostHandler handler) {
  std::optional<EffectId> id = vm_.get_effect_id(effect_name);
  if (!id) return false;
  vm_.register_native_handler(*id, std::move(handler));
  return true;
}

// =============================================================================================
// Roots
// =============================================================================================

void Runtime::pin(VMValue v) {
  if (v.is_heap_ref()) vm_.add_external_root(v.heap_key());
}

void Runtime::unpin_all() {
  if (!vm_.external_roots().empty()) vm_.set_external_roots({});
}

}  // namespace tarvolk::vm
