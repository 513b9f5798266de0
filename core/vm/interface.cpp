// The Runtime: evaluation of source text form by form (read, compile, import, run), the
// standard library, host bindings and handlers; interface::EvalError's display text.
// Tested by tests/cpp/runtime/runtime_test.cpp and prelude_test.cpp.
#include "core/vm/interface.h"

#include <algorithm>
#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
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

// One form of the library as the recording machine compiled it, with the state of that
// machine that the compilation depended on. A form is replayable when its compilation touched
// nothing but the interner and global slots and read nothing but names, global slots, the
// macro table's names and data-type constructor names: then any machine in the same state
// would compile it to the same unit, with the same effects.
struct detail::LibraryStep {
  bool replayable = false;
  size_t names_before = 0;  // interner size before the form
  size_t names_after = 0;   // ... and after its compilation (the run may add more)
  size_t globals_before = 0;
  std::vector<uint32_t> macro_names;  // the macro table's names before the form, sorted
  CompileTrace trace;
  // The unit of a replayable form, as compiled (before import). Its heap holds only strings
  // and closure templates without content hash, inserted in this order into a fresh heap.
  // Nothing here shares a count with a machine.
  uint32_t top = 0;
  std::vector<Prototype> prototypes;
  std::vector<std::variant<std::string, ClosureTemplate>> objects;
  DocTable docs;
};

namespace {

uint64_t next_serial() {
  static std::atomic<uint64_t> counter{0};
  return counter.fetch_add(1, std::memory_order_relaxed) + 1;
}

// The library per thread (source values are reference-counted without atomics):
// - its forms as the reader gives them, read once: they hold no machine state but the source
//   name's key in their spans, the same in every new machine (a runtime whose key differs
//   reads anew);
// - `names`: how many texts the last load interned, so that the next one makes room at once;
// - the last recorded load: one step per form, and the recording machine's interned texts
//   after it. A later load on a machine in the recorded state before a replayable form takes
//   that form's unit from the recording instead of compiling it: compiling is most of the
//   cost of a load, and most forms are plain function definitions.
struct LibraryRecording {
  std::vector<detail::LibraryStep> steps;
  std::vector<std::string> texts;
};

// A load holds its own reference to the recording it replays: whatever runs from the load
// (a host function loading another runtime) may replace the thread's recording meanwhile.
struct LibraryCache {
  std::optional<InternKey> source;
  std::vector<Value> forms;
  size_t names = 0;
  std::shared_ptr<const LibraryRecording> recording;  // null: nothing recorded
};

thread_local LibraryCache t_library;

std::vector<uint32_t> sorted_names(const Runtime::MacroTable& macros) {
  std::vector<uint32_t> out;
  out.reserve(macros.size());
  for (const auto& [name, closure] : macros) out.push_back(name.index);
  std::sort(out.begin(), out.end());
  return out;
}

// A heap holding copies of `objects`, inserted in order. Strings get buffers of their own
// (string buffers are counted without atomics, and a machine may move to another thread); a
// clause list stays shared: it is immutable, and importing relocates a fresh copy of it.
Heap heap_of(const std::vector<std::variant<std::string, ClosureTemplate>>& objects) {
  Heap heap;
  for (const auto& o : objects) {
    if (const std::string* text = std::get_if<std::string>(&o)) {
      heap.insert_constant(HeapObject(SharedString(*text)));
    } else {
      heap.insert_constant(HeapObject(std::get<ClosureTemplate>(o)));
    }
  }
  return heap;
}

// Copies of the objects of a unit's heap in slot order, when heap_of gives them back under the
// same keys; none when the heap holds anything else (hashed objects, other kinds).
std::optional<std::vector<std::variant<std::string, ClosureTemplate>>> copy_objects(
    const Heap& unit_heap) {
  std::vector<std::variant<std::string, ClosureTemplate>> objects;
  std::vector<HeapKey> keys;
  bool copyable = true;
  unit_heap.iter_objects([&](HeapKey k, const HeapObject& o) {
    keys.push_back(k);
    if (unit_heap.cell(k)->has_hash) {
      copyable = false;
    } else if (const SharedString* text = o.as_string()) {
      objects.emplace_back(std::in_place_type<std::string>, text->view());
    } else if (const ClosureTemplate* t = o.as_closure_template()) {
      objects.emplace_back(*t);
    } else {
      copyable = false;
    }
  });
  if (!copyable) return std::nullopt;
  std::vector<HeapKey> copied;
  heap_of(objects).iter_objects([&](HeapKey k, const HeapObject&) { copied.push_back(k); });
  if (copied != keys) return std::nullopt;
  return objects;
}

// Whether the machine is in the state the recording machine was in before `step`, as far as
// compiling can tell: the same interned texts (those below `verified` are known equal and
// `verified` advances), the same number of globals, the same macro names.
bool state_matches(const detail::LibraryStep& step, const LibraryRecording& recorded, const VM& vm,
                   const std::vector<uint32_t>& macro_names, size_t& verified) {
  const Interner& interner = vm.interner();
  if (interner.size() != step.names_before || vm.global_count() != step.globals_before ||
      macro_names != step.macro_names || recorded.texts.size() < step.names_before) {
    return false;
  }
  for (size_t k = verified; k < step.names_before; ++k) {
    if (interner.resolve(InternKey{static_cast<uint32_t>(k)}) != recorded.texts[k]) return false;
  }
  verified = step.names_before;
  return true;
}

// Whether the form's compilation read the same answers here: every global slot it touched
// is as it was, and no name it looked up is a data-type constructor.
bool reads_match(const detail::LibraryStep& step, const VM& vm) {
  for (const auto& [name, slot] : step.trace.slots_before) {
    if (vm.global_slot(name) != slot) return false;
  }
  for (InternKey name : step.trace.no_variant) {
    if (vm.type_registry().find_variant(name)) return false;
  }
  return true;
}

}  // namespace

Runtime::Runtime() : serial_(next_serial()) {}

Result<std::unique_ptr<Runtime>, interface::EvalError> Runtime::with_stdlib() {
  auto rt = std::make_unique<Runtime>();
  TVK_TRY(rt->load_stdlib());
  return Ok(std::move(rt));
}

Result<void, interface::EvalError> Runtime::load_stdlib() {
  const InternKey source = vm_.interner_mut().intern("<stdlib>");
  LibraryCache& cache = t_library;
  if (cache.source != source) {
    auto forms = read_str_with_source(kPreludeSource, source);
    if (forms.is_err()) return Err(interface::EvalError::parse(std::move(forms).error()));
    cache.forms = std::move(forms).value();
    cache.source = source;
    cache.recording = nullptr;
  }
  // Same as evaluating the text: the forms in order, the first error ends the load. A copy
  // of the list (shared handles), so nothing run from here can pull it away.
  const std::vector<Value> forms = cache.forms;
  Interner& interner = vm_.interner_mut();
  const size_t names_before = interner.size();
  interner.reserve(names_before + cache.names);

  // Replay when this machine starts in the recorded state; otherwise record this load. Not
  // with the stack nearly used up either: the library's forms are shallow, but compiling them
  // here could fail for want of stack, and so must the load.
  constexpr size_t kReplayStackMargin = 256 * 1024;
  std::vector<uint32_t> macro_names = sorted_names(macros_);
  size_t verified = 0;
  const std::shared_ptr<const LibraryRecording> recorded = cache.recording;
  bool replaying = recorded != nullptr && !forms.empty() &&
                   recorded->steps.size() == forms.size() &&
                   Compiler::stack_room(kReplayStackMargin) &&
                   state_matches(recorded->steps[0], *recorded, vm_, macro_names, verified);
  std::vector<detail::LibraryStep> recording;
  if (!replaying) recording.resize(forms.size());

  for (size_t i = 0; i < forms.size(); ++i) {
    if (replaying) {
      const detail::LibraryStep& step = recorded->steps[i];
      if (!state_matches(step, *recorded, vm_, macro_names, verified)) {
        replaying = false;  // compiled from here on, without recording
      } else if (step.replayable && reads_match(step, vm_)) {
        TVK_TRY(replay_form(step, recorded->texts));
        verified = step.names_after;
        continue;
      }
      TVK_TRY(eval_form(forms[i], nullptr));
      // The table only grows (a redefinition keeps the names).
      if (macros_.size() != macro_names.size()) macro_names = sorted_names(macros_);
      continue;
    }
    if (recording.empty()) {
      TVK_TRY(eval_form(forms[i], nullptr));
      continue;
    }
    detail::LibraryStep& step = recording[i];
    step.names_before = interner.size();
    step.globals_before = vm_.global_count();
    step.macro_names = sorted_names(macros_);
    TVK_TRY(eval_form(forms[i], &step));
  }
  cache.names = interner.size() - names_before;
  if (!recording.empty()) {
    auto made = std::make_shared<LibraryRecording>();
    made->steps = std::move(recording);
    made->texts.reserve(interner.size());
    for (uint32_t k = 0; k < interner.size(); ++k) {
      made->texts.emplace_back(interner.resolve(InternKey{k}));
    }
    cache.recording = std::move(made);
  }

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
  return eval_form(expr, nullptr);
}

Runtime::EvalResult Runtime::eval_form(const Value& expr, detail::LibraryStep* step) {
  // 1-3. A fresh compiler over the machine, with the macro table moved in (not copied): the
  // compiler logs what its definitions replace, so a compile error hands the table back as it
  // was and imports nothing. The guard hands it back also if compiling throws.
  Compiler compiler = Compiler::with_vm(vm_);
  compiler.set_macros(std::move(macros_));
  struct TableBack {
    Runtime& rt;
    Compiler& c;
    bool done = false;
    ~TableBack() {
      if (!done) rt.macros_ = c.take_macros(/*roll_back=*/true);
    }
  } table_back{*this, compiler};
  // What compiling may change in the machine besides names and global slots: a recorded form
  // that changed any of it is not replayable.
  struct Counters {
    size_t prototypes, objects, types;
    uint64_t collections;
    EffectId effects;
    bool operator==(const Counters&) const = default;
  };
  const auto counters = [this] {
    return Counters{vm_.prototype_count(), vm_.heap().live_count(),
                    vm_.type_registry().type_count(), vm_.heap().collections(),
                    vm_.next_effect_id()};
  };
  Counters before{};
  if (step != nullptr) {
    before = counters();
    compiler.set_trace(&step->trace);
  }
  CompileResult<uint32_t> top = compiler.compile(expr);
  if (top.is_err()) return Err(interface::EvalError::compile(std::move(top).error()));
  // 4-5. The macros after the form (ours plus its own), then the unit.
  const bool macros_changed = compiler.macros_changed();
  macros_ = compiler.take_macros(/*roll_back=*/false);
  table_back.done = true;
  CompilationUnit unit = std::move(compiler).finish();
  if (step != nullptr) {
    step->trace.touched = {};
    step->names_after = vm_.interner().size();
    step->replayable = step->trace.replayable && !macros_changed && counters() == before;
    if (step->replayable) {
      auto objects = copy_objects(unit.heap);
      if (objects) {
        step->top = top.value();
        step->prototypes = unit.prototypes;
        step->objects = std::move(*objects);
        step->docs = unit.docs;
      } else {
        step->replayable = false;
      }
    }
  }
  return import_and_run(std::move(unit), top.value(), macros_changed);
}

Runtime::EvalResult Runtime::replay_form(const detail::LibraryStep& step,
                                         const std::vector<std::string>& texts) {
  Interner& interner = vm_.interner_mut();
  for (size_t k = step.names_before; k < step.names_after; ++k) {
    [[maybe_unused]] const InternKey key = interner.intern(texts[k]);
    TVK_ASSERT(key.index == k);
  }
  for (InternKey name : step.trace.reserved) vm_.reserve_global_slot(name);
  CompilationUnit unit;
  unit.prototypes = step.prototypes;
  unit.heap = heap_of(step.objects);
  unit.docs = step.docs;
  return import_and_run(std::move(unit), step.top, /*macros_changed=*/false);
}

Runtime::EvalResult Runtime::import_and_run(CompilationUnit unit, uint32_t top,
                                            bool macros_changed) {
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
  // 11-12. The collector keeps every macro closure alive (the roots change only when the
  // form defined a macro).
  if (macros_changed) refresh_external_roots();
  // 13. Unit prototype i becomes machine prototype offset + i.
  for (Prototype& p : unit.prototypes) vm_.add_prototype(std::move(p));
  // 14. Run the top-level prototype. A failed run restores the machine's stacks itself.
  auto r = vm_.run(offset + top, {});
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
