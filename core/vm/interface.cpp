// The Runtime: evaluation of source text form by form (read, compile, import, run), the
// standard library, host bindings and handlers; interface::EvalError's display text.
// Tested by tests/cpp/runtime/runtime_test.cpp and prelude_test.cpp.
#include "core/vm/interface.h"

#include <atomic>
#include <memory>
#include <optional>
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

// The library's forms as the reader gives them, read once per thread: reading is a third of
// the cost of loading, and the forms hold no machine state but the source name's key in their
// spans, which is the same in every new machine. A runtime whose key differs reads anew.
// Per thread because source values are reference-counted without atomics.
struct ReadPrelude {
  std::optional<InternKey> source;
  std::vector<Value> forms;
};

thread_local ReadPrelude t_read_prelude;

}  // namespace

Runtime::Runtime() : serial_(next_serial()) {}

Result<std::unique_ptr<Runtime>, interface::EvalError> Runtime::with_stdlib() {
  auto rt = std::make_unique<Runtime>();
  TVK_TRY(rt->load_stdlib());
  return Ok(std::move(rt));
}

Result<void, interface::EvalError> Runtime::load_stdlib() {
  const InternKey source = vm_.interner_mut().intern("<stdlib>");
  ReadPrelude& read = t_read_prelude;
  if (read.source != source) {
    auto forms = read_str_with_source(kPreludeSource, source);
    if (forms.is_err()) return Err(interface::EvalError::parse(std::move(forms).error()));
    read.forms = std::move(forms).value();
    read.source = source;
  }
  // Same as evaluating the text: the forms in order, the first error ends the load. A copy
  // of the list (shared handles), so nothing run from here can pull it away.
  const std::vector<Value> forms = read.forms;
  for (const Value& form : forms) TVK_TRY(eval_expr(form));
  const InternKey type_name = vm_.interner_mut().intern("ReduceSignal");
  if (std::optional<TypeId> id = vm_.type_registry().get_by_name(type_name)) {
    // The tag of variant 0 (Reduced): the type id in bits 8 and up, variant index 0.
    vm_.set_reduced_tag(static_cast<uint32_t>(*id) << 8);
  }
  return Ok();
}

// =============================================================================================
// Evaluation
// =============================================================================================

Runtime::EvalResult Runtime::eval_str(std::string_view source) {
  return eval_str_with_source(source, vm_.interner_mut().intern("<eval>"));
}

Runtime::EvalResult Runtime::eval_str_with_source(std::string_view source, InternKey source_id) {
  // The whole text is read before anything runs.
  auto forms = read_str_with_source(source, source_id);
  if (forms.is_err()) return Err(interface::EvalError::parse(std::move(forms).error()));
  VMValue last = VMValue::nil();
  for (const Value& form : forms.value()) {
    EvalResult r = eval_expr(form);
    if (r.is_err()) return r;
    last = r.value();
  }
  return Ok(last);
}

Runtime::EvalResult Runtime::eval_expr(const Value& expr) {
  // 1-3. A fresh compiler over the machine with a copy of the macro table; a compile error
  // leaves the runtime's table as it was and imports nothing.
  Compiler compiler = Compiler::with_vm(vm_);
  compiler.set_macros(macros_);
  CompileResult<uint32_t> top = compiler.compile(expr);
  if (top.is_err()) return Err(interface::EvalError::compile(std::move(top).error()));
  // 4-5. The macros after the form (ours plus its own), then the unit.
  MacroTable macros = compiler.macros();
  CompilationUnit unit = std::move(compiler).finish();

  // 6. Documentation entries replace entries of the same name.
  vm_.merge_docs(unit.docs);
  // 7. The offset counts the prototypes that defmacro added while compiling.
  const uint32_t offset = static_cast<uint32_t>(vm_.prototype_count());
  // 8-10. The unit's heap moves in; prototypes and clause templates are relocated.
  const KeyMap key_map = vm_.heap().import_from(std::move(unit.heap));
  for (Prototype& p : unit.prototypes) {
    p.remap_heap_keys(key_map);
    p.offset_proto_refs(offset);
  }
  std::vector<HeapKey> new_keys;
  new_keys.reserve(key_map.size());
  for (const auto& [old_key, new_key] : key_map) new_keys.push_back(new_key);
  vm_.heap().offset_proto_refs(offset, new_keys);
  // 11-12. The macro table, and the collector keeps every macro closure alive.
  macros_ = std::move(macros);
  refresh_external_roots();
  // 13. Unit prototype i becomes machine prototype offset + i.
  for (Prototype& p : unit.prototypes) vm_.add_prototype(std::move(p));
  // 14. Run the top-level prototype. A failed run restores the machine's stacks itself.
  auto r = vm_.run(offset + top.value(), {});
  if (r.is_err()) return Err(interface::EvalError::runtime(std::move(r).error()));
  return Ok(r.value());
}

// =============================================================================================
// Host bindings
// =============================================================================================

void Runtime::define(std::string_view name, VMValue value) {
  vm_.set_global(vm_.interner_mut().intern(name), value);
}

uint32_t Runtime::define_fn(std::string_view name, HostFunction func) {
  return vm_.register_dynamic_native(name, std::move(func));
}

Result<void, interface::EvalError> Runtime::register_native_handler_by_name(
    std::string_view effect_name, HostHandler handler) {
  std::optional<EffectId> id = vm_.get_effect_id(effect_name);
  if (!id) {
    return Err(interface::EvalError::runtime(
        RichVMError{VMError::type_error("effect not found"), std::nullopt, {}}));
  }
  vm_.register_native_handler(*id, std::move(handler));
  return Ok();
}

// =============================================================================================
// Roots
// =============================================================================================

void Runtime::refresh_external_roots() {
  std::vector<HeapKey> roots;
  roots.reserve(macros_.size() + pinned_.size());
  for (const auto& [name, closure] : macros_) roots.push_back(closure);
  roots.insert(roots.end(), pinned_.begin(), pinned_.end());
  vm_.set_external_roots(std::move(roots));
}

void Runtime::pin(VMValue v) {
  if (!v.is_heap_ref()) return;
  pinned_.push_back(v.heap_key());
  refresh_external_roots();
}

void Runtime::unpin_all() {
  if (pinned_.empty()) return;
  pinned_.clear();
  refresh_external_roots();
}

}  // namespace tarvolk::vm
