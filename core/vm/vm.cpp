// VM set-up, roots, strings, globals, host functions and handlers, effect lookups,
// prototypes, documentation and the import of compilation units.
// Tested by tests/cpp/vm/vm_test.cpp, import_test.cpp and reclaim_test.cpp.
#include "core/vm/vm.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "core/vm/callback_scope.h"

namespace tarvolk::vm {

// =============================================================================================
// Set-up
// =============================================================================================

VM::VM() {
  // Heap with the optic singletons in slots 1-5 (no collection check, no content hash).
  heap_.set_root_source(this);
  optic_each_ = heap_.alloc_no_gc(OpticKind::simple(OpticKind::Kind::Each));
  optic_vals_ = heap_.alloc_no_gc(OpticKind::simple(OpticKind::Kind::Vals));
  optic_keys_ = heap_.alloc_no_gc(OpticKind::simple(OpticKind::Kind::Keys));
  optic_deep_ = heap_.alloc_no_gc(OpticKind::simple(OpticKind::Kind::Deep));
  optic_some_ = heap_.alloc_no_gc(OpticKind::simple(OpticKind::Kind::Some));

  // The native table and the documentation of every documented native.
  natives_ = build_native_table();
  for (const NativeEntry& e : natives_) {
    if (e.doc.empty()) continue;
    (*docs_)[interner_.intern(e.name)] =
        DocEntry{std::string(e.doc), DefKind::Native, std::nullopt};
  }

  // Stacks.
  stack_.reserve(1024);
  frames_.reserve(64);
  handlers_.reserve(16);

  // Natives as globals 0-159.
  for (size_t i = 0; i < natives_.size(); ++i) {
    set_global(interner_.intern(natives_[i].name), VMValue::native_fn(static_cast<uint32_t>(i)));
  }

  // Built-in effects: heap slots 6-8, globals from kExnGlobalSlot.
  TVK_ASSERT(globals_.size() == kExnGlobalSlot);
  for (const BuiltinEffect& b : kBuiltinEffects) {
    Effect eff;
    eff.id = b.id;
    const InternKey name = interner_.intern(b.name);
    eff.name = name;
    for (const BuiltinOp& op : b.ops) eff.ops.emplace_back(interner_.intern(op.name), op.argc);
    const HeapKey k = heap_.alloc_no_gc(std::move(eff));
    set_global(name, VMValue::heap_ref(k));
  }

  // Optic globals from kFirstOpticGlobalSlot.
  TVK_ASSERT(globals_.size() == kFirstOpticGlobalSlot);
  for (const OpticGlobal& o : kOpticGlobals) {
    const HeapKey key = o.kind == OpticKind::Kind::Each   ? optic_each_
                        : o.kind == OpticKind::Kind::Vals ? optic_vals_
                        : o.kind == OpticKind::Kind::Keys ? optic_keys_
                        : o.kind == OpticKind::Kind::Deep ? optic_deep_
                                                          : optic_some_;
    set_global(interner_.intern(o.name), VMValue::heap_ref(key));
  }
  TVK_ASSERT(globals_.size() == kStartupGlobalCount);
}

VM::VM(CopyOf, const VM& source) : VM(source) { heap_.set_root_source(this); }

// The defaulted copy constructor copies every field member-wise; the heap's root source is the
// one address re-pointed here. A field that holds addresses into the machine's own storage
// must be NotCopied instead. A new field changes the size: check it against that rule, then
// update the figure.
#if defined(__x86_64__) && defined(__GLIBCXX__)  // where the figure was taken
static_assert(sizeof(VM) == 21376, "a new VM field: see the rule above");
#endif

VM::~VM() { heap_.set_root_source(nullptr); }

// =============================================================================================
// Roots
// =============================================================================================

void VM::roots(std::vector<HeapKey>& out) const {
  for (const VMValue& v : stack_) push_heap_key(v, out);
  push_heap_keys(globals_, out);
  // Frames and handlers: closures, dispatch tables, and the continuation a running handler
  // clause was handed (it must outlive the clause).
  const auto push_key = [&](HeapKey k) { out.push_back(k); };
  for (const CallFrame& f : frames_) for_each_heap_key(f, push_key);
  for (const Handler& h : handlers_) for_each_heap_key(h, push_key);
  out.push_back(optic_each_);
  out.push_back(optic_vals_);
  out.push_back(optic_keys_);
  out.push_back(optic_deep_);
  out.push_back(optic_some_);
  out.insert(out.end(), fixed_constant_roots_.begin(), fixed_constant_roots_.end());
  out.insert(out.end(), external_roots_.begin(), external_roots_.end());
  macros_.push_roots(out);
  type_registry_.singleton_keys(out);
  if (spare_continuation_) out.push_back(*spare_continuation_);
  push_heap_keys(native_roots_, out);
  CallbackScope::push_argument_keys(callback_scope_, out);
}

std::vector<HeapKey> VM::collect_roots() const {
  std::vector<HeapKey> out;
  roots(out);
  return out;
}

// =============================================================================================
// Strings
// =============================================================================================

VMValue VM::alloc_string(std::string_view text) { return alloc_string(SharedString(text)); }

VMValue VM::alloc_string(SharedString text) {
  maybe_collect();
  return VMValue::heap_ref(heap_.alloc_no_gc(std::move(text)));
}

VMValue VM::alloc_string_constant(std::string_view text) {
  return VMValue::heap_ref(heap_.insert_constant(SharedString(text)));
}

// =============================================================================================
// Globals
// =============================================================================================

void VM::set_global(InternKey name, VMValue value) {
  auto [it, fresh] = global_index_.try_emplace(name, static_cast<uint32_t>(globals_.size()));
  if (fresh) {
    globals_.push_back(value);
  } else {
    globals_[it->second] = value;
  }
  if (value.is_heap_ref()) note_effect(value);
}

// Records an Effect object in the id index unless a live effect object with the same id in a
// lower slot is recorded already (that one decides the name).
void VM::note_effect(VMValue v) {
  const HeapObject* o = heap_.get(v.heap_key());
  const Effect* e = o ? o->as_effect() : nullptr;
  if (e == nullptr) return;
  auto [it, fresh] = caches_.effect_objects.try_emplace(e->id, v.heap_key());
  if (fresh || it->second == v.heap_key()) return;
  const HeapObject* known = heap_.get(it->second);
  const Effect* ke = known ? known->as_effect() : nullptr;
  if (ke == nullptr || ke->id != e->id || v.heap_key().index < it->second.index) {
    it->second = v.heap_key();
  }
}

std::optional<VMValue> VM::get_global(InternKey name) const {
  auto it = global_index_.find(name);
  if (it == global_index_.end()) return std::nullopt;
  const VMValue v = globals_[it->second];
  if (v.is_unbound()) return std::nullopt;
  return v;
}

std::optional<uint32_t> VM::global_slot(InternKey name) const {
  auto it = global_index_.find(name);
  if (it == global_index_.end()) return std::nullopt;
  return it->second;
}

uint32_t VM::reserve_global_slot(InternKey name) {
  auto [it, fresh] = global_index_.try_emplace(name, static_cast<uint32_t>(globals_.size()));
  if (fresh) globals_.push_back(VMValue::unbound());
  return it->second;
}

// =============================================================================================
// Host functions and handlers
// =============================================================================================

namespace {

// f(what, value) for every value a live object holds: elements, members, entries, captured
// values, a continuation's stack, an atom's or key box's value, a comparison optic's value,
// fields.
template <class F>
void for_each_held_value(const HeapObject& obj, F&& f) {
  switch (obj.kind()) {
    case HeapKind::Seq:
      for (const VMValue& v : obj.as_seq()->data) f("a sequence", v);
      return;
    case HeapKind::Set:
      obj.as_set()->for_each([&](const VMValue& v) { f("a set", v); });
      return;
    case HeapKind::Map:
      for (const auto& [k, v] : *obj.as_map()) {
        f("a map key", k);
        f("a map value", v);
      }
      return;
    case HeapKind::Closure:
      for (const VMValue& v : obj.as_closure()->upvalues) f("a closure", v);
      return;
    case HeapKind::Continuation:
      for (const VMValue& v : obj.as_continuation()->stack_segment) f("a continuation", v);
      return;
    case HeapKind::Atom:
      f("an atom", obj.as_atom()->value);
      return;
    case HeapKind::KeyBox:
      f("a key box", obj.as_key_box()->value);
      return;
    case HeapKind::Optic:
      if (obj.as_optic()->kind == OpticKind::Kind::Compare) f("an optic", obj.as_optic()->value);
      return;
    case HeapKind::Variant:
      for (const VMValue& v : obj.as_variant()->fields) f("a data value", v);
      return;
    default:
      return;
  }
}

}  // namespace

uint32_t VM::register_dynamic_native(std::string_view name, HostFunction func) {
  if (host_function_sweep_due()) sweep_host_functions();
  DynamicNative entry{std::string(name), std::make_shared<const HostFunction>(std::move(func))};
  size_t position = dynamic_natives_.size();
  if (free_host_functions_.empty()) {
    dynamic_natives_.push_back(std::move(entry));
  } else {
    position = free_host_functions_.back();
    free_host_functions_.pop_back();
    dynamic_natives_[position] = std::move(entry);
  }
  ++unswept_host_functions_;
  const auto index = static_cast<uint32_t>(natives_.size() + position);
  set_global(interner_.intern(name), VMValue::native_fn(index));
  return index;
}

void VM::register_native_handler(EffectId id, HostHandler handler) {
  native_handlers_[id] = std::make_shared<const HostHandler>(std::move(handler));
}

bool VM::idle() const {
  return frames_.empty() && stack_.empty() && heap_.gc_inhibit_depth() == 0 &&
         callback_scope_ == nullptr && native_roots_.empty() && active_runs_.empty() &&
         in_place_.empty() && !unwind_;
}

bool VM::host_function_sweep_due() const {
#if defined(TARVOLK_GC_STRESS)
  return unswept_host_functions_ > 0;  // at every registration after another
#else
  // The collection marks the live objects and the globals among the roots.
  return unswept_host_functions_ >=
         std::max<size_t>(kHostFunctionBatch, (heap_.live_count() + globals_.size()) / 32);
#endif
}

bool VM::sweep_host_functions() {
  if (!idle()) return false;
  struct Noting {  // also when the collection fails
    Heap& heap;
    ~Noting() { heap.end_function_marks(); }
  } noting{heap_};
  const size_t first = natives_.size();
  heap_.begin_function_marks(first + dynamic_natives_.size());
#if defined(TARVOLK_GC_STRESS)
  // Afterwards, no value that marking reached names a released function.
  std::vector<const HeapObject*> reached;
  heap_.mark_without_sweep([&](const HeapObject& obj) { reached.push_back(&obj); });
#else
  heap_.mark_without_sweep([](const HeapObject&) {});
#endif
  size_t released = 0;
  for (size_t i = 0; i < dynamic_natives_.size(); ++i) {
    if (dynamic_natives_[i].func && !heap_.function_marked(static_cast<uint32_t>(first + i))) {
      ++released;
    }
  }
  // Room first, so that releasing cannot fail halfway.
  retired_.reserve(retired_.size() + released);
  free_host_functions_.reserve(free_host_functions_.size() + released);
  for (size_t i = 0; i < dynamic_natives_.size(); ++i) {
    DynamicNative& d = dynamic_natives_[i];
    if (!d.func || heap_.function_marked(static_cast<uint32_t>(first + i))) continue;
    retired_.push_back(std::move(d.func));
    d.func = nullptr;
    std::string().swap(d.name);
    free_host_functions_.push_back(static_cast<uint32_t>(i));
  }
  unswept_host_functions_ = 0;
#if defined(TARVOLK_GC_STRESS)
  std::optional<std::string> dangling = released_function_named(nullptr);
  for (const HeapObject* obj : reached) {
    if (!dangling) dangling = released_function_named(obj);
  }
  if (dangling) {
    std::fprintf(stderr, "tarvolk: a released host function is still named: %s\n",
                 dangling->c_str());
    std::abort();
  }
#endif
  return true;
}

void VM::note_root_functions() {
  const auto note = [this](const VMValue& v) {
    if (v.is_native_fn()) heap_.mark_function(v.native_index());
  };
  for (const VMValue& v : stack_) note(v);
  for (const VMValue& v : globals_) note(v);
  for (const VMValue& v : native_roots_) note(v);
  CallbackScope::for_each_argument(callback_scope_, note);
}

void VM::sweep_effects() {
  caches_.forget_dead_effects(heap_);
  // Only the handlers of effects that programs made can go: not those of the built-in
  // effects, nor those registered for an id not handed out yet.
  const auto may_go = [this](EffectId id) {
    if (id >= next_effect_id_) return false;
    for (const BuiltinEffect& b : kBuiltinEffects) {
      if (b.id == id) return false;
    }
    return true;
  };
  size_t candidates = 0;
  for (const auto& entry : native_handlers_) {
    if (may_go(entry.first)) ++candidates;
  }
  if (candidates == 0) return;
  const std::span<const EffectId> marked = heap_.marked_effects();
  try {
    live_effects_.assign(marked.begin(), marked.end());
    retired_.reserve(retired_.size() + candidates);
  } catch (const std::bad_alloc&) {
    return;  // the next collection looks again
  }
  std::sort(live_effects_.begin(), live_effects_.end());
  native_handlers_.erase_if([&](auto& entry) {
    if (!may_go(entry.first) ||
        std::binary_search(live_effects_.begin(), live_effects_.end(), entry.first)) {
      return false;
    }
    retired_.push_back(std::move(entry.second));
    return true;
  });
  live_effects_.clear();
}

void VM::drop_retired() {
  // Taken out first: what the destructors run sees an empty list.
  std::vector<std::shared_ptr<const void>> dropping;
  dropping.swap(retired_);
}

std::shared_ptr<const HostHandler> VM::native_handler(EffectId id) const {
  auto it = native_handlers_.find(id);
  if (it == native_handlers_.end()) return nullptr;
  return it->second;
}

// =============================================================================================
// Effects
// =============================================================================================

std::optional<EffectId> VM::get_effect_id(std::string_view name) const {
  auto key = interner_.lookup(name);
  if (!key) return std::nullopt;
  auto v = get_global(*key);
  if (!v || !v->is_heap_ref()) return std::nullopt;
  const HeapObject* obj = heap_.get(v->heap_key());
  if (obj == nullptr) return std::nullopt;
  const Effect* eff = obj->as_effect();
  if (eff == nullptr) return std::nullopt;
  return eff->id;
}

std::optional<std::string> VM::effect_name_by_id(EffectId id) {
  auto name_of = [&](const Effect& e) -> std::optional<std::string> {
    if (e.name) return std::string(interner_.resolve(*e.name));
    return std::nullopt;
  };
  if (auto it = caches_.effect_objects.find(id); it != caches_.effect_objects.end()) {
    const HeapObject* o = heap_.get(it->second);
    const Effect* e = o ? o->as_effect() : nullptr;
    if (e != nullptr && e->id == id) return name_of(*e);
  }
  // Never bound to a global (an entry goes with its object): the first live one decides.
  std::optional<HeapKey> first;
  heap_.iter_objects([&](HeapKey k, const HeapObject& obj) {
    if (first) return;
    const Effect* eff = obj.as_effect();
    if (eff != nullptr && eff->id == id) first = k;
  });
  if (!first) {
    caches_.effect_objects.erase(id);
    return std::nullopt;
  }
  caches_.effect_objects[id] = *first;
  return name_of(*heap_.get(*first)->as_effect());
}

// =============================================================================================
// Prototypes, documentation, import
// =============================================================================================

uint32_t VM::add_prototype(Prototype proto) {
  const uint32_t idx = install(std::move(proto));
  prototypes_.fix(idx);
  push_heap_keys(prototypes_[idx].constants, fixed_constant_roots_);
  return idx;
}

uint32_t VM::install(Prototype proto) {
  const uint32_t idx = prototypes_.insert(std::move(proto));
  ++unswept_code_;
  return idx;
}

void VM::merge_docs(const DocTable& docs) {
  if (docs.empty()) return;
  // Only this machine may hold a table it changes. The count is exact here: another machine
  // can only come to share this one's table by copying this machine, which needs the
  // exclusive access that this call has.
  if (docs_.use_count() != 1) docs_ = std::make_shared<DocTable>(*docs_);
  for (const auto& [name, entry] : docs) (*docs_)[name] = entry;
}

std::vector<uint32_t> VM::import_unit(CompilationUnit&& unit) {
  merge_docs(unit.docs);
  return install_prototypes(std::move(unit.prototypes), 0, std::move(unit.heap));
}

std::vector<uint32_t> VM::install_prototypes(std::vector<Prototype>&& protos, uint32_t first,
                                             Heap&& heap) {
  const std::vector<uint32_t> numbers = prototypes_.next_numbers(protos.size());
  // Unit number n becomes numbers[n - first]; a number outside the unit names nothing.
  const auto machine_number = [&](uint32_t n) {
    const uint32_t i = n - first;  // modulo 2^32: below `first` is out of range too
    return i < numbers.size() ? numbers[i] : PrototypeTable::kNoPrototype;
  };
  const KeyMap map = heap_.import_from(std::move(heap));
  // The closure templates among the moved objects get lists of machine numbers (always fresh
  // lists: whoever else holds the old one keeps its numbers).
  for (const auto& [old_key, new_key] : map) {
    HeapObject* obj = heap_.get_mut(new_key);
    ClosureTemplate* t = obj != nullptr ? obj->as_closure_template() : nullptr;
    if (t == nullptr || !t->clauses) continue;
    std::vector<ClauseInfo> clauses = *t->clauses;
    for (ClauseInfo& c : clauses) {
      c.proto_idx = machine_number(c.proto_idx);
      if (c.guard_proto_idx) c.guard_proto_idx = machine_number(*c.guard_proto_idx);
    }
    t->clauses = make_clause_list(std::move(clauses));
  }
  for (Prototype& p : protos) {
    p.remap_heap_keys(map);
    for (uint32_t& c : p.children) c = machine_number(c);
    const uint32_t idx = install(std::move(p));
    TVK_ASSERT(idx == numbers[static_cast<size_t>(&p - protos.data())]);
    (void)idx;
  }
  protos.clear();
  return numbers;
}

// =============================================================================================
// Code that nothing reaches
// =============================================================================================

void VM::fix_prototypes() {
  for (uint32_t i = 0; i < prototypes_.size(); ++i) {
    if (!prototypes_.contains(i) || prototypes_.fixed(i)) continue;
    prototypes_.fix(i);
    push_heap_keys(prototypes_[i].constants, fixed_constant_roots_);
  }
}

void VM::push_code_roots(std::vector<uint32_t>& out) const {
  for (const CallFrame& f : frames_) out.push_back(f.proto_idx);
  if (failed_install_) out.push_back(failed_install_->proto_idx);
  out.insert(out.end(), active_runs_.begin(), active_runs_.end());
}

void VM::trace_code(std::vector<uint32_t>& refs, std::vector<HeapKey>& out) {
  while (!refs.empty()) {
    const uint32_t idx = refs.back();
    refs.pop_back();
    if (!prototypes_.mark(idx, code_epoch_)) continue;
    const Prototype& p = prototypes_[idx];
    push_heap_keys(p.constants, out);
    refs.insert(refs.end(), p.children.begin(), p.children.end());
  }
}

void VM::sweep_code() {
  for (uint32_t i = 0; i < prototypes_.size(); ++i) {
    if (prototypes_.contains(i) && !prototypes_.fixed(i) && !prototypes_.marked(i, code_epoch_)) {
      free_prototype(i);
    }
  }
  caches_.forget_freed_keyed();
  unswept_code_ = 0;
#if defined(TARVOLK_GC_STRESS)
  // The check walks every slot of the heap: after every collection of a small heap, after one
  // in 64 of a big one (whose sweep walks as many slots).
  if (heap_.slot_capacity() > 4 * Heap::kStressWeight && heap_.collections() % 64 != 0) return;
  if (std::optional<std::string> dangling = dangling_prototype_ref()) {
    std::fprintf(stderr, "tarvolk: a freed prototype is still named: %s\n", dangling->c_str());
    std::abort();
  }
#endif
}

void VM::free_prototype(uint32_t idx) {
  prototypes_.free(idx);
  caches_.forget_prototype(idx);
}

bool VM::drop_unit(std::span<const uint32_t> unit) {
  for (uint32_t idx : unit) {
    if (prototypes_.contains(idx) && prototypes_.serial(idx) <= newest_escaped_) return false;
  }
  std::vector<uint32_t>& held = code_refs_;
  held.clear();
  push_code_roots(held);
  for (uint32_t idx : unit) {
    if (std::find(held.begin(), held.end(), idx) != held.end()) return false;
  }
  for (uint32_t idx : unit) {
    if (!prototypes_.contains(idx)) continue;
    free_prototype(idx);
    if (unswept_code_ > 0) --unswept_code_;
  }
  caches_.forget_freed_keyed();
  return true;
}

template <class F>
void VM::for_each_prototype_holder(F&& f) const {
  const auto clauses = [&](const char* what, HeapKey k, const ClauseList& list) {
    if (!list) return;
    for (const ClauseInfo& c : *list) {
      f(what, k, c.proto_idx);
      if (c.guard_proto_idx) f(what, k, *c.guard_proto_idx);
    }
  };
  heap_.iter_objects([&](HeapKey k, const HeapObject& obj) {
    if (const Closure* c = obj.as_closure()) clauses("closure", k, c->clauses);
    if (const ClosureTemplate* t = obj.as_closure_template()) {
      clauses("closure template", k, t->clauses);
    }
    if (const Continuation* c = obj.as_continuation()) {
      if (c->frames.empty()) return;  // spent or kept for reuse: nothing to resume
      f("continuation", k, c->body_proto);
      for (const CallFrame& fr : c->frames) f("continuation frame", k, fr.proto_idx);
    }
  });
  const std::optional<HeapKey> none;
  for (uint32_t i = 0; i < prototypes_.size(); ++i) {
    if (!prototypes_.contains(i)) continue;
    for (uint32_t child : prototypes_[i].children) f("a live prototype's code", none, child);
  }
  // A running handler's clauses are its closure's, a root.
  for (const CallFrame& fr : frames_) f("a machine frame", none, fr.proto_idx);
  if (failed_install_) f("the failed installation", none, failed_install_->proto_idx);
  for (uint32_t idx : active_runs_) f("a run", none, idx);
}

std::optional<std::string> VM::released_function_named(const HeapObject* obj) const {
  std::optional<std::string> found;
  const auto check = [&](const char* where, const VMValue& v) {
    if (found || !v.is_native_fn() || v.native_index() < natives_.size()) return;
    const size_t i = v.native_index() - natives_.size();
    if (i < dynamic_natives_.size() && dynamic_natives_[i].func) return;
    found = std::string(where) + " names host function " + std::to_string(v.native_index()) +
            ", which is released";
  };
  if (obj != nullptr) {
    for_each_held_value(*obj, check);
    return found;
  }
  for (const VMValue& v : globals_) check("a global", v);
  for (const VMValue& v : stack_) check("the stack", v);
  for (const VMValue& v : native_roots_) check("a native's kept values", v);
  return found;
}

std::optional<std::string> VM::dangling_host_function_ref() const {
  std::optional<std::string> found = released_function_named(nullptr);
  heap_.iter_objects([&](HeapKey, const HeapObject& obj) {
    if (!found) found = released_function_named(&obj);
  });
  return found;
}

std::optional<std::string> VM::dangling_prototype_ref() const {
  std::optional<std::string> found;
  for_each_prototype_holder([&](const char* what, std::optional<HeapKey> k, uint32_t proto_idx) {
    if (found || prototypes_.contains(proto_idx)) return;
    std::string who = what;
    if (k) who += " #" + std::to_string(k->index);
    found = who + " names prototype " + std::to_string(proto_idx) + ", which is not in the table";
  });
  return found;
}

}  // namespace tarvolk::vm
