// The VM: single owner of all run-time state. Set-up, globals, natives and host functions,
// effects, roots, hash-consing entry points and the import of compiled units live in vm.cpp
// (and vm_hashcons.cpp); the interpreter proper in vm_interp.cpp, vm_call.cpp, vm_effects.cpp,
// vm_numeric.cpp and vm_errors.cpp; its caches in vm_caches.h. The public members are the API of
// the embedding and the natives; the interpreter's entry points are private (its tests reach
// them through interp_access.h). Tested by tests/cpp/vm/vm_test.cpp and the interpreter's tests.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "core/support/assert.h"
#include "core/support/fast_hash_map.h"
#include "core/support/interner.h"
#include "core/support/memory_budget.h"
#include "core/support/result.h"
#include "core/vm/compilation_unit.h"
#include "core/vm/error.h"
#include "core/vm/heap.h"
#include "core/vm/macro_table.h"
#include "core/vm/natives/natives.h"
#include "core/vm/opcode.h"
#include "core/vm/prototype.h"
#include "core/vm/startup_globals.h"
#include "core/vm/step_result.h"
#include "core/vm/type_registry.h"
#include "core/vm/value.h"
#include "core/vm/value_stack.h"
#include "core/vm/vm_caches.h"

namespace tarvolk::vm {

class VM;
class CallbackScope;

// A host function: the machine and the arguments; a value or an error.
using HostFunction = std::function<NativeResult(VM& vm, std::span<const VMValue> args)>;

// A host-defined native; its index is 160 (the static natives) + its position in the list.
// A released entry (func null, name empty) waits for the next registration to take its
// position (VM::sweep_host_functions).
struct DynamicNative {
  std::string name;
  std::shared_ptr<const HostFunction> func;
};

// The answer of a host effect handler; Resume and Abort both make `value` the perform's value.
struct HandlerAction {
  enum class Kind : uint8_t { Resume = 0, Abort = 1 };
  Kind kind = Kind::Resume;
  VMValue value;

  static HandlerAction resume(VMValue v) { return {Kind::Resume, v}; }
  static HandlerAction abort(VMValue v) { return {Kind::Abort, v}; }
};

// A host effect handler: the machine, the operation name and the arguments.
using HostHandler = std::function<Result<HandlerAction, VMError>(
    VM& vm, InternKey op_name, std::span<const VMValue> args)>;

class VM final : private RootSource {
 public:
  // A new machine: interner and heap with the five optic singletons (slots 1-5), the native table
  // and its documentation entries, stacks, the natives as globals 0-159, the built-in effects
  // (heap slots 6-8) and the optic globals (startup_globals.h).
  VM();
  ~VM();
  // A machine in the state that `source` is in, as if it had run the same code: the same
  // heap objects under the same keys, globals, names, prototypes, documentation, data types,
  // effect and symbol counters, host functions and handlers (these shared, as immutable
  // prototypes, clause lists and documentation are: through atomic counts). Shares nothing
  // counted without atomics with `source`, so the copy may go to another thread; `source` is
  // only read (any number of copies may be taken at once). The caches that hold addresses
  // into the source's storage start empty and refill. Allocates.
  struct CopyOf {};
  VM(CopyOf, const VM& source);
  VM& operator=(const VM&) = delete;
  VM(VM&&) = delete;
  VM& operator=(VM&&) = delete;

  // ---- State access ------------------------------------------------------------------------

  Heap& heap() { return heap_; }
  const Heap& heap() const { return heap_; }
  Interner& interner() { return interner_; }
  const Interner& interner() const { return interner_; }
  ValueStack& stack() { return stack_; }
  const ValueStack& stack() const { return stack_; }
  FlatStack<CallFrame>& frames() { return frames_; }
  const FlatStack<CallFrame>& frames() const { return frames_; }
  std::vector<Handler>& handlers() { return handlers_; }
  const std::vector<Handler>& handlers() const { return handlers_; }
  HeapKey optic_each() const { return optic_each_; }
  HeapKey optic_vals() const { return optic_vals_; }
  HeapKey optic_keys() const { return optic_keys_; }
  HeapKey optic_deep() const { return optic_deep_; }
  HeapKey optic_some() const { return optic_some_; }

  // ---- Roots and collection ----------------------------------------------------------------

  // Appends the root set to `out`, in order: stack, globals, each frame's closure (and the
  // continuation of its handler guard), handler closures, then dispatch tables, the optic
  // singletons, heap constants of the fixed prototypes, external roots, the macros' closures
  // (MacroTable::push_roots), data-type singletons, the continuation object kept for reuse, if
  // any, and what running natives keep across their callbacks (CallbackScope). The constants of
  // the code that frames and runs hold are added by a collection (gather_roots), through the
  // tracing of code.
  // Does not allocate heap objects.
  void roots(std::vector<HeapKey>& out) const;
  std::vector<HeapKey> collect_roots() const;
  // Replaces the keys the embedding keeps alive (the runtime's results in flight), or adds one.
  void set_external_roots(std::vector<HeapKey> keys) { external_roots_ = std::move(keys); }
  void add_external_root(HeapKey key) { external_roots_.push_back(key); }
  const std::vector<HeapKey>& external_roots() const { return external_roots_; }
  // A collection point: collects when due, from the roots plus `extra` (gathered only then).
  void maybe_collect(std::span<const HeapKey> extra = {}) {
    if (heap_.needs_gc()) heap_.collect(extra);
  }
  // Whether the code running now may collect (from the machine's roots alone): collection is
  // not inhibited, or only by the bracket of the host function running now, whose caller
  // could collect (its arguments are host values by then: nothing the machine needs is left
  // unrooted). For the host's conversions that are about to report the memory limit.
  bool may_collect_now() const {
    const uint32_t d = heap_.gc_inhibit_depth();
    return d == 0 || (d == 1 && host_bracket_ == 1);
  }
  // A collection point whose extra roots are pushed by push(std::vector<HeapKey>&), called
  // only when a collection is due.
  template <class F>
  void collection_point(F push) {
    if (!heap_.needs_gc()) return;
    extra_roots_.clear();
    push(extra_roots_);
    heap_.collect(extra_roots_);
  }

  // ---- Memory budget (vm_memory.cpp) --------------------------------------------------------

  // An allocation point of the interpreter, on a written-back machine that holds no pointer
  // into the heap: when the process-wide account asks for a collection, collects (unless
  // inhibited; `extra` rooted besides the roots), gives back the slot array's room far above
  // what survived (Heap::trim, which moves the objects), and fails with memory_limit_error()
  // if the account is still past the limit or the slot array has no room left that it may
  // take (Heap::make_slot_room). Otherwise one relaxed load.
  [[nodiscard]] Result<void, VMError> memory_point(std::span<const HeapKey> extra = {}) {
    if (!memory::under_pressure()) [[likely]] return Ok();
    return relieve_memory(extra);
  }
  // The same with a result that only the caller holds (rooted for the collection).
  [[nodiscard]] Result<void, VMError> memory_point(VMValue held) {
    if (!memory::under_pressure()) [[likely]] return Ok();
    if (!held.is_heap_ref()) return relieve_memory({});
    const HeapKey k = held.heap_key();
    return relieve_memory({&k, 1});
  }
  // The collections of memory_point when the account asks for one (`held` rooted too), also
  // run by stack_room and a native callee's return: moves the objects (Heap::trim); the
  // limit's error unless they leave the account under the limit, with room in the slot array
  // and room for `more` bytes besides.
  Result<void, VMError> relieve_memory(std::span<const HeapKey> extra, size_t more = 0,
                                       std::span<const VMValue> held = {});
  // ValueError "memory limit reached: <budget> MiB"; grants the account its reserve and leaves
  // the heap's last slots to the handler (Heap::note_limit_met), so that the handler that
  // catches it can run. Allocates.
  VMError memory_limit_error();

  // ---- Strings -----------------------------------------------------------------------------

  // A fresh String (no content hash). A collection point.
  VMValue alloc_string(std::string_view text);
  VMValue alloc_string(SharedString text);
  // The same object without a collection check (macro-expansion constants).
  VMValue alloc_string_constant(std::string_view text);

  // ---- Hash-consing (vm_hashcons.cpp) --------------------------------------------------------

  // Collection point (the argument's elements rooted), then the Heap-level intern.
  HeapKey intern_seq(SeqData seq);
  HeapKey intern_set(VMSet set);
  HeapKey intern_map(VMMap map);
  // The canonical form of a map key or set member: a live string, sequence, set, map or
  // variant instance without a content hash becomes the canonical object of equal content
  // (when the content has a hash); everything else is returned unchanged. A collection point
  // when a heap key is canonicalised (the key and `extra` rooted).
  VMValue canonicalize_key(VMValue v, std::span<const HeapKey> extra = {});
  // Lookup / insertion with a canonical key. The map is taken by value (an O(1) copy), so it
  // may come straight from a heap object: canonicalising may insert objects. Whatever the map
  // holds must be reachable from the roots or collection inhibited. `value` is rooted.
  std::optional<VMValue> map_get(VMMap map, VMValue key);
  bool map_contains(VMMap map, VMValue key);
  VMMap map_insert(VMMap map, VMValue key, VMValue value);
  // MakeMap / MakeSet: one collection point with every given value rooted, then the keys
  // (members) are canonicalised and the fresh object inserted without further collection.
  // kvs: key, value, key, value ...; a last unpaired value is dropped.
  HeapKey make_map_from(std::span<const VMValue> kvs);
  HeapKey make_set_from(std::span<const VMValue> members);

  // ---- Globals -----------------------------------------------------------------------------

  // Defines or overwrites a global; a new name takes the next slot. Allocates for a new name.
  void set_global(InternKey name, VMValue value);
  // The global's value; none for a name without a global or a reserved, undefined slot.
  std::optional<VMValue> get_global(InternKey name) const;
  std::optional<uint32_t> global_slot(InternKey name) const;
  // Gives `name` a slot (when it has none) that stays unbound until set_global defines it;
  // reading it through a slot yields VMValue::unbound(). Returns the slot.
  uint32_t reserve_global_slot(InternKey name);
  size_t global_count() const { return globals_.size(); }
  const std::vector<VMValue>& globals() const { return globals_; }

  // ---- Natives, host functions and host handlers -------------------------------------------

  std::span<const NativeEntry> native_table() const { return natives_; }
  // Adds a host function and binds its name to NativeFn(160 + position): the position of an
  // entry released earlier, else a new one at the end. Returns the index (32 bits: two host
  // functions that a value can reach never share one). Runs sweep_host_functions first when it
  // is due and the machine runs nothing (idle). Allocates; never collects.
  uint32_t register_dynamic_native(std::string_view name, HostFunction func);
  const std::vector<DynamicNative>& dynamic_natives() const { return dynamic_natives_; }
  // Stores the host handler for the effect, replacing an earlier one (which is dropped here).
  // A handler of an effect that programs made is kept while an Effect object with its id is
  // live: a collection that finds none retires it (sweep_effects). The handlers of the
  // built-in effects, and those registered for an id not handed out yet, stay until replaced.
  void register_native_handler(EffectId id, HostHandler handler);
  // The host handler of an effect (a shared reference the caller may hold during the call).
  std::shared_ptr<const HostHandler> native_handler(EffectId id) const;
  size_t native_handler_count() const { return native_handlers_.size(); }

  // Host functions that no value names any more. A host function is kept while a value can
  // reach it: a global, the stack, or any value held by a live object (a vector element, a
  // captured value, an atom...). Only registrations make such functions (a program cannot make
  // one), so they are looked for when registrations have piled up: when at least
  // max(kHostFunctionBatch, (live objects + globals) / 32) were made since the last look, so
  // that the marking it takes costs each registration a bounded share. The look marks from the
  // roots as a collection does, noting the functions that values name
  // (Heap::begin_function_marks), and frees no object (Heap::mark_without_sweep); it runs only
  // while the machine runs nothing, so that no value is held where marking does not see it.
  // The entries it did not note are retired and their positions taken by later
  // registrations. Whether it ran.
  bool sweep_host_functions();
  bool host_function_sweep_due() const;
  static constexpr size_t kHostFunctionBatch = 64;
  // Nothing runs on the machine: no frame, no value on the stack, no native or callback open.
  bool idle() const;
  // The first value that names a released host function (a global, a stack or root value, a
  // value held by an object of the heap), described; none when there is none. Reads only;
  // walks the heap, which must hold only live objects (right after a collection). The
  // GC-stress build checks the objects that marking reached after each sweep of host
  // functions.
  std::optional<std::string> dangling_host_function_ref() const;

  // Host callables the machine has let go (retired host functions and handlers): kept here
  // until the embedding drops them where it may run their destructors (they may hold host
  // objects whose release runs host code). Dropped with the machine otherwise.
  void drop_retired();
  size_t retired_count() const { return retired_.size(); }

  // ---- Effects -----------------------------------------------------------------------------

  // The id of the effect that the global `name` holds; reads only, interns nothing.
  std::optional<EffectId> get_effect_id(std::string_view name) const;
  // The name of the first live Effect object (ascending slot order) with this id. O(1) for an
  // effect that was ever bound to a global (the index below); any other id walks the heap
  // once and remembers what it found. May allocate (the index), never collects.
  std::optional<std::string> effect_name_by_id(EffectId id);
  // next_effect_id, then increments it.
  EffectId fresh_effect_id() { return next_effect_id_++; }
  EffectId next_effect_id() const { return next_effect_id_; }
  // The number of the next symbol that syntax-quote generates ("x__7__auto"). One counter for
  // the machine's life, so generated names never repeat across forms and macros.
  uint64_t next_gensym() { return ++gensym_counter_; }

  // ---- Macros ------------------------------------------------------------------------------

  // The macros, kept for the machine's life; the compiler defines them (defmacro) and expands
  // them. Their closures are roots where they stand (roots()).
  MacroTable& macros() { return macros_; }
  const MacroTable& macros() const { return macros_; }

  // ---- Prototypes, documentation, types ----------------------------------------------------

  // Installs a prototype made by hand, whose MakeClosure targets (children) are machine
  // numbers already; returns its number. It is fixed: it stays for the machine's life and its
  // heap constants are roots. Allocates.
  uint32_t add_prototype(Prototype proto);
  // The number of prototype slots, live or free (every prototype number is below it), and the
  // live prototypes among them.
  size_t prototype_count() const { return prototypes_.size(); }
  size_t live_prototype_count() const { return prototypes_.live(); }
  bool has_prototype(uint32_t idx) const { return prototypes_.contains(idx); }
  // A live prototype; stable while it lives (prototypes never move; code that nothing can
  // reach is freed by a collection or drop_unit).
  const Prototype& prototype(uint32_t idx) const { return prototypes_[idx]; }
  void merge_docs(const DocTable& docs);
  const DocTable& docs() const { return *docs_; }
  TypeRegistry& type_registry_mut() { return type_registry_; }
  const TypeRegistry& type_registry() const { return type_registry_; }
  std::optional<uint32_t> reduced_tag() const { return reduced_tag_; }
  void set_reduced_tag(std::optional<uint32_t> tag) { reduced_tag_ = tag; }

  // Imports a compilation unit: merges its docs, then install_prototypes. Returns the number
  // each unit prototype got (unit prototype i is machine prototype result[i]).
  // Tested by tests/cpp/vm/import_test.cpp.
  std::vector<uint32_t> import_unit(CompilationUnit&& unit);
  // Moves `heap` in (relocating the constants' keys), takes a free number for each of `protos`
  // (which the unit numbers `first`, `first + 1`, ...), maps their MakeClosure targets and the
  // clauses of the imported closure templates onto those numbers and installs them; returns
  // the numbers. Nothing holds the new prototypes yet: they stay until a collection finds them
  // unreached, or until drop_unit. Never collects, so the caller may root them first (a run, a
  // closure) and refresh its roots afterwards. Allocates.
  std::vector<uint32_t> install_prototypes(std::vector<Prototype>&& protos, uint32_t first,
                                           Heap&& heap);

  // ---- Code that nothing reaches (vm.cpp; tested by tests/cpp/vm/reclaim_test.cpp) ---------
  //
  // A prototype lives while something can still run it: a frame of the machine, a closure or
  // closure template whose clauses name it, an unspent continuation whose frames do, the failed
  // handler installation, a run going on (ActiveRun), another live prototype whose code makes
  // closures over it (Prototype::children), or being fixed (the library). A collection traces
  // the code with the heap (trace_code: a prototype reached marks its heap constants and its
  // children) and frees the rest wherever it sits in the table (sweep_code); the freed numbers
  // go to the next prototypes installed, and the caches forget them. A prototype's constants
  // are therefore no root of their own: a unit's template, held only by the unit's constants,
  // keeps nothing alive.

  // Everything in the table now stays for the machine's life, its constants roots (the
  // library). Allocates.
  void fix_prototypes();
  // A run of prototype `idx` is going on (Runtime::import_and_run): it and what it reaches
  // stay while this lives.
  class ActiveRun {
   public:
    ActiveRun(VM& vm, uint32_t idx) : vm_(vm) { vm.active_runs_.push_back(idx); }
    ~ActiveRun() { vm_.active_runs_.pop_back(); }
    ActiveRun(const ActiveRun&) = delete;
    ActiveRun& operator=(const ActiveRun&) = delete;

   private:
    VM& vm_;
  };
  // Frees the prototypes `unit` of a unit that has run (install_prototypes' numbers) at once,
  // without a collection, when nothing made since they were installed can name them: no
  // closure or continuation was made over a prototype installed with or after them, and no
  // frame, run or failed installation names one of them (the unit's own closure templates die
  // with its constants). Whether it did.
  // Neither allocates nor collects.
  bool drop_unit(std::span<const uint32_t> unit);
  // Whether enough prototypes were installed since the last collection, and not dropped, that
  // a collection should find which of them are still reached: one per max(kCodeBatch, n / 32)
  // of them, with n live heap objects, so that the marking work per prototype does not grow
  // with the heap.
  bool code_collection_due() const {
    return unswept_code_ >= std::max<size_t>(kCodeBatch, heap_.live_count() / 32);
  }
  static constexpr size_t kCodeBatch = 256;
  // The first live holder that names a prototype the table does not hold (a closure's or
  // template's clause, a continuation's frame, a live prototype's child), described; also a
  // frame of the machine, the failed installation or a run. None when there is none. Reads
  // only; walks the heap, which must hold only live objects (right after a collection). The
  // GC-stress build checks it after collections (VM::sweep_code).
  std::optional<std::string> dangling_prototype_ref() const;

  // ---- Self-test of the caches (vm_caches.cpp) ----------------------------------------------

  // The first cache entry that disagrees with a fresh lookup, described; none when every entry
  // holds. Reads only. The GC-stress build runs it at every collection and aborts on a stale
  // entry.
  std::optional<std::string> stale_cache_entry() const;

  // ---- Interpreter (vm_interp.cpp, vm_call.cpp, vm_effects.cpp, vm_numeric.cpp, vm_errors.cpp) ----

  // Runs prototype `proto_idx` with `args` as the outermost call. A system allocation that
  // fails where the run could not meet it (the instructions that make objects and the static
  // natives meet theirs) ends the run as the memory limit's error: never as the exception (the
  // machine is as the run found it). A run that met the memory limit ends with a collection
  // (where one may run; its value rooted): what failed, which the handler's continuation held,
  // is gone before the next run begins, and the reserve granted for the handler ends once the
  // account is within the budget (so the next run meets the limit at the budget, with a
  // reserve of its own).
  Result<VMValue, RichVMError> run(uint32_t proto_idx, std::span<const VMValue> args);
  // Calls any callable value to completion on the machine's own stacks; a native runs with
  // collection inhibited. Errors come back unchanged.
  Result<VMValue, VMError> apply(VMValue func, std::span<const VMValue> args);
  // The language's structural equality (numbers across kinds, sequences of either kind,
  // sets and maps by content, variants by tag and fields, other heap objects by key).
  bool values_equal(VMValue a, VMValue b);
  // Row `idx` of the static table below 160, else host function idx - 160. The caller
  // brackets the call with inhibit_gc/allow_gc.
  NativeResult call_native_by_idx(uint32_t idx, std::span<const VMValue> args);

  // Limits that turn runaway recursion into a catchable ValueError instead of exhausting the
  // memory or the C++ stack: call frames, values on the stack (also the arguments that apply
  // or the host spread onto it at once: stack_room), and nested C++ loops (VM::apply
  // from natives and the host, clause guards). A nested loop begins only while the thread's
  // C++ stack has more than kNestingStackReserve bytes (or a quarter of a smaller stack) left
  // below the caller: room for one more level and for whatever a native or the host does
  // without nesting further. On a stack whose bounds are unknown, kMaxNestingUnknownStack
  // loops at the most.
  static constexpr size_t kMaxFrames = 200000;
  static constexpr size_t kMaxStackValues = ValueStack::kMaxValues;
  static constexpr size_t kNestingStackReserve = 256 * 1024;
  static constexpr uint32_t kMaxNestingUnknownStack = 200;

  // -- Interruption (vm_interp.cpp) --
  // The embedding's hook, asked once every kPollInterval units of work: true stops the running
  // evaluation. It may run host code, which must not use this machine.
  using PollHook = bool (*)(void* context);
  // Units of work between two questions to the hook: backward jumps and calls in the
  // interpreter, elements in the natives' long loops.
  static constexpr uint32_t kPollInterval = 8192;
  // Installs the hook (nullptr: never interrupted). The context is passed through unread.
  void set_poll_hook(PollHook hook, void* context) {
    poll_hook_ = hook;
    poll_context_ = context;
  }
  // One unit of work. Interrupted once the hook has asked to stop, and at every unit after
  // that until take_interrupt: a caller that drops the error meets it again at once. Every
  // loop unwinds an Interrupted error without offering it to a handler and restores the
  // machine as it found it. Neither allocates nor collects; may run host code (the hook).
  [[nodiscard]] Result<void, VMError> poll() {
    if (--poll_countdown_ != 0) [[likely]] return Ok();
    return poll_now();
  }
  // Whether an interrupt happened since the last call; clears it, so the machine runs again.
  bool take_interrupt();
  // Interrupts the running evaluation as the hook's true would (for an embedding that learns
  // of the stop inside a host function or handler, which then fails).
  void interrupt() {
    interrupted_ = true;
    poll_countdown_ = 1;
  }

 private:
  // Member by member (the heap, stacks and interner copy deeply; NotCopied caches start empty);
  // only through VM(CopyOf, ...), which also makes the copy its heap's root source.
  VM(const VM&) = default;

  // ---- The interpreter's entry points (the embedding and natives go through run and apply;
  // the interpreter's tests reach these through interp_access.h) ----------------------------
  friend struct InterpAccess;
  friend class CallbackScope;  // callback_scope.h: keeps native_roots_

  // -- Entering code and the loops (vm_interp.cpp) --
  // Pushes the arguments, the Nil fill of the remaining locals (a variadic prototype gets its
  // rest list, a collection point) and the frame.
  Result<void, VMError> setup_call(uint32_t proto_idx, std::optional<HeapKey> closure,
                                   std::span<const VMValue> args);
  // The main loop over the frames present now: runs until the frame stack is empty, offering
  // catchable errors to exn handlers; an error nobody takes becomes a RichVMError.
  Result<VMValue, RichVMError> execute_rich();
  // Runs a clause guard over `args` (padded with Nil to the guard's locals) and returns its
  // value; stack, frames and handlers are as before, also after a failure.
  Result<VMValue, VMError> eval_guard(uint32_t guard_proto, HeapKey closure,
                                      std::span<const VMValue> args);
  // Executes one instruction of the innermost frame (Perform yields to the caller).
  Result<StepResult, VMError> step();

  // -- Numbers (vm_numeric.cpp); none allocates --
  static Result<VMValue, VMError> binary_add(VMValue a, VMValue b);
  static Result<VMValue, VMError> binary_sub(VMValue a, VMValue b);
  static Result<VMValue, VMError> binary_mul(VMValue a, VMValue b);
  static Result<VMValue, VMError> binary_div(VMValue a, VMValue b);
  static Result<VMValue, VMError> binary_rem(VMValue a, VMValue b);
  static Result<VMValue, VMError> unary_neg(VMValue a);
  static Result<bool, VMError> compare_lt(VMValue a, VMValue b);
  static Result<bool, VMError> compare_le(VMValue a, VMValue b);
  static Result<bool, VMError> compare_gt(VMValue a, VMValue b);
  static Result<bool, VMError> compare_ge(VMValue a, VMValue b);

  // -- Calls (vm_call.cpp) --
  // Call / TailCall with the callee on top of its argc arguments, when the interpreter's own
  // paths do not take it: the callee's frame is pushed (or replaces the caller's, for `tail`),
  // or its value is pushed. A native in tail position never comes here (the interpreter runs it
  // and returns).
  Result<void, VMError> do_call(uint32_t argc, bool tail);
  // CallNative: the top argc values are the arguments; the result is pushed.
  Result<void, VMError> do_call_native(uint32_t native_idx, uint32_t argc);
  // Selects a clause for `args` and pushes the callee's locals and frame (the caller runs it).
  Result<void, VMError> call_closure_with_args(HeapKey closure, std::span<const VMValue> args);
  // A fresh list of the values; a collection point (the values are rooted).
  VMValue make_list(std::span<const VMValue> values);

  // -- Effects (vm_effects.cpp) --
  // Dispatches a performed operation: a host handler pushes its value; a program handler
  // gets its closure's frame pushed (the operation's arguments and a continuation).
  Result<void, VMError> handle_effect(EffectId id, InternKey op_name, std::vector<VMValue> args);
  // Resumes a continuation once with `value` as the result of its perform.
  Result<void, VMError> resume_continuation(HeapKey key, VMValue value);

  // -- Errors (vm_errors.cpp) --
  // Offers a catchable error to the program as exn/raise; success means a handler took it.
  Result<void, VMError> try_raise_error(VMError error);
  // The error with the span of the failing instruction and the stack trace.
  RichVMError make_error(VMError error) const;
  std::optional<prototype::Span> current_span() const;
  std::vector<VMStackFrame> build_stack_trace() const;

  // A collection is about to run: the caches forget what it may free (in the GC-stress build,
  // after checking every entry: vm_caches.cpp); the code roots are marked (a new epoch) and
  // the constants of what they reach join the roots.
  void gather_roots(std::vector<HeapKey>& out) override;
  void trace_code(std::vector<uint32_t>& refs, std::vector<HeapKey>& out) override;
  // Frees every prototype that is neither fixed nor marked in this collection's epoch; in the
  // GC-stress build, then checks that nothing live names a freed one (dangling_prototype_ref).
  void sweep_code() override;
  // Retires the host handlers of effects that programs made whose Effect objects all died
  // (none among Heap::marked_effects). Allocates only the retired list's room (a handler
  // stays registered when it cannot be had).
  void sweep_effects() override;
  // Notes the functions among the root values (stack, globals, what natives keep) while the
  // heap notes functions.
  void note_root_functions();
  // The first value held by `obj` (by the root values when null) that names a released host
  // function, described.
  std::optional<std::string> released_function_named(const HeapObject* obj) const;

  Heap heap_;
  ValueStack stack_;  // vector-like; the interpreter keeps its top in a local
  FlatStack<CallFrame> frames_;  // vector-like; the interpreter pushes frames inline
  std::vector<Handler> handlers_;
  std::vector<VMValue> globals_;
  FastHashMap<InternKey, uint32_t> global_index_;
  Interner interner_;
  PrototypeTable prototypes_;  // addresses are stable; numbers are reused once freed
  // The heap constants of the fixed prototypes: roots.
  std::vector<HeapKey> fixed_constant_roots_;
  std::vector<uint32_t> active_runs_;  // the prototypes ActiveRun keeps, innermost last
  // The newest serial (PrototypeTable::serial) of a prototype that a closure or continuation
  // was made over: no unit installed after it has handed its code on.
  uint64_t newest_escaped_ = 0;
  size_t unswept_code_ = 0;   // prototypes installed since the last collection, not dropped
  uint32_t code_epoch_ = 0;   // the mark of the collection running or last run
  std::vector<uint32_t> code_refs_;  // scratch list of gather_roots
  // Code `idx` is handed to something that may outlive the run that made it (drop_unit).
  void note_escape(uint32_t idx) {
    newest_escaped_ = std::max(newest_escaped_, prototypes_.serial(idx));
  }
  // Installs `proto` with its MakeClosure targets mapped onto machine numbers already.
  uint32_t install(Prototype proto);
  // Frees a live prototype that is not fixed, with its cache entries.
  void free_prototype(uint32_t idx);
  // Calls f(what, key, prototype) for every prototype number something holds: the clauses of
  // every closure and closure template, every unspent continuation's body and frames (key: the
  // object's), the children of every live prototype, the machine's frames, the failed
  // installation and the runs going on (no key). Walks the heap.
  template <class F>
  void for_each_prototype_holder(F&& f) const;
  // The code roots: the prototypes of the machine's frames, the failed installation and the
  // runs going on.
  void push_code_roots(std::vector<uint32_t>& out) const;
  std::span<const NativeEntry> natives_;
  EffectId next_effect_id_ = 1;
  uint64_t gensym_counter_ = 0;
  HeapKey optic_each_, optic_vals_, optic_keys_, optic_deep_, optic_some_;
  std::vector<HeapKey> external_roots_;
  MacroTable macros_;
  FastHashMap<EffectId, std::shared_ptr<const HostHandler>> native_handlers_;
  TypeRegistry type_registry_;
  std::optional<uint32_t> reduced_tag_;
  std::vector<DynamicNative> dynamic_natives_;
  // The positions of released entries of dynamic_natives_ (taken again last first), and the
  // registrations since host functions were last looked for.
  std::vector<uint32_t> free_host_functions_;
  size_t unswept_host_functions_ = 0;
  // Retired host callables, dropped by drop_retired (a copy of the machine starts without).
  NotCopied<std::vector<std::shared_ptr<const void>>> retired_;
  std::vector<EffectId> live_effects_;  // scratch list of sweep_effects
  // Shared with copies of the machine until one side merges into it (it then takes a table of
  // its own first): documentation is large and rarely changes.
  std::shared_ptr<DocTable> docs_ = std::make_shared<DocTable>();
  std::vector<HeapKey> extra_roots_;  // scratch list of collection_point
  // What the natives running now keep across their callbacks (CallbackScope), innermost last:
  // roots, with the arguments of every open scope. Empty between evaluations. On the memory
  // account: a native walking a big collection may keep a value per element.
  memory::CountedVector<VMValue> native_roots_;
  CallbackScope* callback_scope_ = nullptr;  // the innermost open scope; null between evaluations
  // While a walk that takes a TypeError as "no focus" or "unchanged" calls back (an optic walk
  // under deep: CallbackScope::open_pass_over), the frame count at that call: a TypeError raised
  // in the callback is offered only to the handlers that code installed (their prompt frame
  // above it), and comes back to the walk past every handler around the native call. 0: no
  // such walk is calling back. Saved and restored around each such call.
  uint32_t type_error_floor_ = 0;
  // Whether offer_error hands `error` to the handlers: not a TypeError that a walk calling back
  // now takes for its own (type_error_floor_) and that no handler of the callback's code would
  // take first. Does not allocate.
  bool offered_to_handlers(const VMError& error) const;
  // Ends the innermost scopes' roots at `base`; a list left empty gives its room back once it
  // has grown large.
  void drop_native_roots(size_t base) noexcept {
    native_roots_.resize(base);
    if (base == 0 && native_roots_.capacity() > kKeptNativeRoots) {
      decltype(native_roots_)().swap(native_roots_);
    }
  }
  static constexpr size_t kKeptNativeRoots = 4096;
  void note_effect(VMValue v);

  // ---- Interpreter state and helpers (vm_interp.cpp, vm_call.cpp, vm_effects.cpp) ----
  enum class Exit : uint8_t { Return, Yield, Error, Step };
  enum class LoopKind : uint8_t { Run, Apply, Guard };
  // What a loop restores when it fails: the stack height, frame and handler counts and the
  // number of in-place handlings at entry.
  struct EntryState {
    size_t sp, frames, handlers, in_place;
  };
  // One loop's hold on the interpreter state that nested loops share, for the scope's life: its
  // boundary (boundaries_) and, for a nested loop, the nesting count go up at the start and
  // come back at the end, whichever way the loop is left (an exception included). Nothing
  // that belongs to the loop outlives it: a loop that failed, was left by an exception or ran
  // a guard gives back the stack, frames, handlers and in-place handlings as it found them and
  // drops the value a resumed callback ends it with and a failed installation in one of its
  // frames (a failed top-level run also a pending unwind); a loop that ended well has used
  // all of these up itself (checked in the test builds). The loop's outcome is told by
  // finish(); a scope left without it was left by an exception, which
  // loops_left_by_exception_ counts (call_native_by_idx).
  class LoopScope {
   public:
    LoopScope(VM& vm, LoopKind kind)
        : vm_(vm), entry_(vm.entry_state()), kind_(kind) {
      vm.boundaries_.push_back(static_cast<uint32_t>(entry_.frames));
      if (kind != LoopKind::Run) ++vm.nesting_;
    }
    ~LoopScope() {
      VM& vm = vm_;
      if (kind_ != LoopKind::Run) --vm.nesting_;
      vm.boundaries_.pop_back();
      if (!clean_) [[unlikely]] {
        give_back();
        return;
      }
      TVK_ASSERT(!vm.callback_value_ && vm.in_place_.size() == entry_.in_place &&
                 (!vm.failed_install_ || vm.failed_install_->frames <= entry_.frames));
    }
    LoopScope(const LoopScope&) = delete;
    LoopScope& operator=(const LoopScope&) = delete;
    const EntryState& entry() const { return entry_; }
    template <class T>
    void finish(const T& result) {
      finished_ = true;
      clean_ = kind_ != LoopKind::Guard && static_cast<bool>(result);
    }

   private:
    // The end of a loop that did not end well, or of a guard.
    [[gnu::cold]] void give_back();
    VM& vm_;
    const EntryState entry_;
    const LoopKind kind_;
    bool finished_ = false;
    bool clean_ = false;
  };
  // A handler below the innermost nested C++ loop runs its clause on top of the performing
  // code instead of capturing it (a native's C++ frame cannot be captured): the clause may
  // resume in tail position (the perform then yields the value where it stands) or return
  // (the native calls in between are abandoned through an unwind).
  struct InPlaceHandling {
    HeapKey continuation;
    uint32_t perform_sp = 0, perform_frames = 0;  // the machine just after the perform
    uint32_t handler_idx = 0;                     // the matched handler
    std::vector<bool> saved_masks;                // the flags before, from handler_idx up
  };
  // An abortive return of an in-place handler clause travelling out through native calls to
  // the loop that holds the handler's installing frame.
  struct Unwind {
    VMValue value;
    uint32_t prompt_sp, prompt_frame, abort_ip, handler_idx;
  };
  static constexpr size_t kNoInPlace = SIZE_MAX;

  const CallCacheEntry* fill_call_cache(HeapKey key, uint32_t argc);
  // The clause of closure `key` that the loop may enter inline with argc arguments (see
  // CallCacheEntry; its prototype not yet checked), else nullptr.
  const ClauseInfo* inline_clause(HeapKey key, uint32_t argc) const;
  // The call-cache entry for entering that clause, whose prototype `p` passed the checks.
  CallCacheEntry call_entry(HeapKey key, uint32_t argc, uint32_t proto_idx,
                            const Prototype& p) const;
  // Whether a prototype's operands stay within its tables (the loop's checks, proto_at_slow).
  static bool operands_in_range(const Prototype& p);
  // The abort_ip of the handler whose PushHandler ends just before `ip`: just after the
  // matching PopHandler (nested pairs skipped), else the code length.
  static uint32_t abort_ip_after(const Prototype& p, uint32_t ip);

  // vm_interp.cpp
  template <bool kSingle>
  Exit interpret_loop(size_t base_depth);
  Result<VMValue, VMError> run_loop(size_t base_depth, LoopKind kind);
  EntryState entry_state() const {
    return EntryState{stack_.size(), frames_.size(), handlers_.size(), in_place_.size()};
  }
  void restore_entry_state(const EntryState& e);
  // The end of a top-level run that failed: the report, read from the frames as the failure
  // left them; then the machine is cleaned back to `entry`. Allocates the report.
  RichVMError fail_to_entry(VMError error, const EntryState& entry);
  // The live prototype `idx` when it passed the loop's checks, its cache entry filled; else
  // nullptr.
  [[gnu::always_inline]] const Prototype* proto_at(uint32_t idx) {
    if (idx < caches_.protos.size()) [[likely]] {
      if (const Prototype* p = caches_.protos[idx].proto) [[likely]] return p;
    }
    return proto_at_slow(idx);
  }
  // The code the loop runs for a frame with return_at_ip = `end`: the prototype's words up to
  // `end`, the end marker from there on. Made once per (prototype, end). Allocates.
  const uint32_t* bounded_code(uint32_t proto_idx, uint32_t end);
  // Checks and fills the cache entry of `idx` (a prototype that fails the checks is checked
  // again at its next use). Allocates.
  const Prototype* proto_at_slow(uint32_t idx);
  VMError bad_prototype_error(uint32_t idx) const;
  static VMError frame_limit_error();
  // ValueError "stack overflow: the value stack holds more than <kMaxStackValues> values".
  static VMError stack_limit_error();
  // Room for `n` values about to be pushed at once, `held` (not yet on the stack) and `callee`
  // rooted for the collection that a growth the account has no room for asks first: the
  // stack's error past its bound, the limit's error without room. May collect and move the
  // heap's objects (pointers from Heap::get go stale); grows the stack. The usual case, room
  // that is there already, is tested inline first (stack_fits).
  [[gnu::cold]] Result<void, VMError> stack_room(size_t n, std::span<const VMValue> held,
                                                 std::span<const HeapKey> callee = {});
  bool stack_fits(size_t n) const {
    return stack_.room() >= n && n <= kMaxStackValues - std::min(stack_.size(), kMaxStackValues);
  }
  static VMError nesting_limit_error();
  static VMError unwind_error();
  // ---- The one way into a frame and the one way out ----
  // Every activation begins here, a fresh one (push_entered_frame) or the frame that a tail
  // call reuses (enter_frame): it runs prototype `proto_idx` of `closure` from its first
  // instruction, its locals from the frame's fp on. A reused frame keeps its fp and what
  // marks it (handler_guard; a frame with return_at_ip is never reused).
  [[gnu::always_inline]] static void enter_frame(CallFrame& f, uint32_t proto_idx,
                                                 std::optional<HeapKey> closure) {
    f.ip = 0;
    f.proto_idx = proto_idx;
    f.closure = closure;
  }
  // A fresh innermost frame with locals from stack index `fp`, entered as above. The caller
  // has made room for it (reserve_frames) and checked the limits (push_frame does both).
  [[gnu::always_inline]] CallFrame& push_entered_frame(uint32_t fp, uint32_t proto_idx,
                                                      std::optional<HeapKey> closure) {
    CallFrame& f = frames_.push_unchecked();
    f.fp = fp;
    enter_frame(f, proto_idx, closure);
    return f;
  }
  // The same after the frame and stack limits (a ValueError "stack overflow: ..." past them).
  Result<void, VMError> push_frame(uint32_t fp, uint32_t proto_idx, std::optional<HeapKey> closure);
  // Every activation ends here: pops the innermost frame and returns the stack index where its
  // value goes, its fp, or `top` when the fp lies above the top (the caller cuts the stack
  // there). The handlers it installed are the caller's to drop: a handler clause's frame hands
  // them to guarded_return instead.
  [[gnu::always_inline]] size_t leave_frame(size_t top) {
    const size_t fp = frames_.back().fp;
    frames_.pop_back();
    return fp < top ? fp : top;
  }
  // Pads the locals of `proto_idx` above `args_base` with nil and pushes its frame for closure
  // `key`; on failure the stack is cut back to `args_base`.
  Result<void, VMError> enter_clause_frame(HeapKey key, uint32_t proto_idx, size_t args_base,
                                           uint32_t locals);
  void reserve_frames(size_t n);
  void drop_handlers_above(size_t frame_count);
  Exit end_frame(VMValue v, size_t base_depth, bool by_position);
  Exit guarded_return(VMValue v, const HandlerGuard& g, size_t base_depth);
  // The rest of an unguarded end of frame, the frame already left: its handlers go, then v
  // ends the loop (Exit::Return, its bottom frame ended) or goes to the caller (Exit::Step).
  Exit plain_return(VMValue v, size_t base_depth);
  void abort_to_installer(VMValue v, uint32_t prompt_sp, uint32_t prompt_frame, uint32_t abort_ip,
                          std::optional<uint32_t> handler_idx);
  Result<VMValue, VMError> eval_guard_at(uint32_t guard_proto, HeapKey closure, size_t args_at,
                                         size_t count, size_t pad_to);
  // Whether another nested loop may begin here (see kNestingStackReserve).
  bool nesting_room() const;
  Result<VMValue, RichVMError> run_unguarded(uint32_t proto_idx, std::span<const VMValue> args);
  Result<void, VMError> op_get_global(VMValue name);
  Result<void, VMError> op_binary(OpCode op);
  Result<void, VMError> op_set_upvalue(uint8_t idx);
  Result<void, VMError> op_def_global(const Prototype& p, uint16_t x);
  Result<void, VMError> op_make_closure(const Prototype& p, uint16_t x, uint8_t count);
  Result<void, VMError> op_make_multi_closure(const Prototype& p, uint16_t x, uint8_t count);
  Result<void, VMError> push_made(HeapKey made);
  template <class Make>
  Result<void, VMError> make_object(size_t inputs, Make make);
  Result<void, VMError> op_make_seq(uint16_t count, SeqKind kind);
  Result<void, VMError> op_make_map(uint16_t pairs);
  // Whether any of every `stride`-th value opens a walk (opens_walk).
  bool any_opens_walk(std::span<const VMValue> values, size_t stride) const {
    for (size_t i = 0; i < values.size(); i += stride) {
      if (values[i].is_heap_ref() && opens_walk(values[i])) return true;
    }
    return false;
  }
  // The map (or set) of the n values on top of the stack, built within the budget and pushed.
  [[gnu::cold]] Result<void, VMError> push_keyed_within_budget(size_t n, bool map);
  Result<void, VMError> op_make_set(uint16_t count);
  Result<void, VMError> op_make_variant(uint16_t type_id, uint8_t variant);
  Result<VMValue, VMError> global_by_slot(uint32_t slot) const;
  std::string global_name_of_slot(uint32_t slot) const;
  const ClauseList& single_clause_list(uint32_t proto_idx);

  // vm_call.cpp
  // After a static native's call that found no room (`calls_before`: callbacks_ before it):
  // a collection, with `args` as extra roots, where the caller allows one and the native ran
  // no program code; whether it ran (the native may then run once more).
  [[gnu::cold]] bool collect_before_running_again(std::span<const VMValue> args,
                                                  uint64_t calls_before);
  // A collection with `held` rooted besides the roots, and the offer of theirs to the idle
  // machines of the thread, where collection is not inhibited; whether it ran.
  [[gnu::cold]] bool collect_holding(std::span<const VMValue> held);
  // attempt(), and when it finds no room (it throws bad_alloc: a charge past the limit inside
  // a memory::FailScope, or an allocation that failed) a collection with `held` rooted besides
  // the roots, where the caller allows one, and attempt() once more; none when it found no
  // room. For work that runs no collection and leaves the machine as it found it when it
  // throws.
  template <class F>
  std::optional<std::invoke_result_t<F&>> with_room(std::span<const VMValue> held, F&& attempt) {
    try {
      return attempt();
    } catch (const std::bad_alloc&) {
    }
    if (!collect_holding(held)) return std::nullopt;
    try {
      return attempt();
    } catch (const std::bad_alloc&) {
    }
    return std::nullopt;
  }
  // Runs `work` (returning a Result<T, VMError>) as a static native runs, where a charge past
  // the limit throws (memory::FailScope), with_room: the equality and hash walks that an
  // instruction runs over values of any size, a binding that builds a rest list. The caller
  // inhibits collection where the work has collection points. Without room, the limit's error.
  template <class F>
  std::invoke_result_t<F&> within_budget(std::span<const VMValue> held, F&& work) {
    auto r = with_room(held, [&] {
      memory::FailScope may_fail(true);
      return work();
    });
    if (!r) return Err(memory_limit_error());
    return std::move(*r);
  }
  // The language's equality of a and b, by the walk within the budget when both are
  // collections; none when it found no room (the caller reports the limit).
  std::optional<bool> equal_within_budget(VMValue a, VMValue b);
  // Whether v is a collection that the equality and hash walks open a frame for (a sequence,
  // set, map or data-type value), so that their memory grows with it.
  bool opens_walk(VMValue v) const {
    if (!v.is_heap_ref()) return false;
    const HeapObject* o = heap_.get(v.heap_key());
    if (o == nullptr) return false;
    const HeapKind k = o->kind();
    return k == HeapKind::Seq || k == HeapKind::Set || k == HeapKind::Map || k == HeapKind::Variant;
  }
  // `set` (the contents of set_value) called with v.
  Result<VMValue, VMError> set_lookup(VMValue set_value, VMSet set, VMValue v);
  // After a native called through apply returned `result`, when a collection is due or the
  // account asks for one: a collection point (`args` and `result` rooted) and an allocation
  // point of the memory account, as at the return of a native called from code.
  [[gnu::cold]] Result<void, VMError> native_callee_returned(std::span<const VMValue> args, VMValue result);
  // Host function `index` (the dynamic native idx - 160) called with `args`.
  NativeResult call_host_function(size_t index, std::span<const VMValue> args);
  // VM::apply without the offering of the callee's error.
  Result<VMValue, VMError> apply_callee(VMValue func, std::span<const VMValue> args);
  // Offers the error of a callee that failed inside a native's callback to the handlers, as
  // its own loop would have; the callback's value when a handler resumed it.
  Result<VMValue, VMError> offer_in_place(VMError err);
  Result<void, VMError> call_closure_inplace(HeapKey key, size_t args_base, uint32_t argc,
                                             bool tail);
  Result<std::optional<size_t>, VMError> select_clause(const ClauseList& clauses, HeapKey key,
                                                       size_t args_base, uint32_t argc);
  // How a call that no clause takes by its argument count is reported: from code, with the
  // arities the function has listed; from a native or the host, with the smallest named.
  enum class ArityReport : uint8_t { Listed, Smallest };
  // select_clause for a call: the chosen clause's index, or the stack cut back to args_base
  // and the error (a pattern's or guard's own, or why no clause runs the arguments).
  Result<size_t, VMError> choose_clause(const ClauseList& clauses, HeapKey key, size_t args_base,
                                        uint32_t argc, ArityReport report);
  Result<bool, VMError> bind_clause(const ClauseInfo& c, size_t args_at, uint32_t argc,
                                    size_t locals_at, uint32_t n);
  Result<bool, VMError> match_pattern(const Prototype& p, const CompiledPattern& pat, VMValue v,
                                      size_t locals_at, uint32_t n, unsigned depth);
  VMValue keyword_lookup(InternKey k, VMValue target, VMValue dflt) const;

  // vm_errors.cpp: try_raise_error without its care for a failed handler installation.
  Result<void, VMError> offer_error(VMError error);

  // vm_effects.cpp
  Result<EffectId, VMError> effect_global(InternKey name);
  Result<void, VMError> op_push_handler(const Prototype& p, uint32_t ip, uint16_t x);
  Result<Handler, VMError> make_handler(const Prototype& p, uint16_t x, VMValue h);
  Result<StepResult, VMError> op_perform(const Prototype& p, uint32_t word);
  // Perform / PerformOp dispatched at once (the loop's own path; op_perform yields instead).
  Result<void, VMError> perform(const Prototype& p, uint32_t word);
  Result<EffectId, VMError> perform_target(const Prototype& p, uint32_t word, InternKey& op_name);
  // The operation's arguments taken off the stack, in a spare buffer with room for one more.
  std::vector<VMValue> take_perform_args(uint32_t word);
  Result<void, VMError> enter_handler_clause(HeapKey closure, std::span<const VMValue> args);
  Result<void, VMError> handle_in_place(size_t handler_idx, HeapKey closure,
                                        std::vector<VMValue> args);
  void reinstate(const Continuation& c, uint32_t sp_base, uint32_t frame_base, bool skip_body);
  size_t find_in_place(HeapKey k) const;
  void finish_in_place(size_t index, bool restore_masks);
  Result<void, VMError> resume_in_place(HeapKey key, VMValue value, size_t index);
  bool complete_unwind(size_t base_depth);
  bool tail_position_resume();

  VMValue exit_value_;                           // Exit::Return
  VMError exit_error_;                           // Exit::Error
  StepResult yield_;                             // Exit::Yield
  VMCaches caches_;  // vm_caches.h
  std::vector<uint32_t> boundaries_;             // frame counts where nested C++ loops begin
  std::vector<InPlaceHandling> in_place_;
  std::optional<Unwind> unwind_;
  std::optional<VMValue> callback_value_;      // the value resume_in_place ends a loop with
  // The installation of a handler that failed last: the frame count, the frame's prototype and
  // the ip just after its PushHandler, and the ip just after the matching PopHandler, where a
  // resumption of the failure goes on (try_raise_error).
  struct FailedInstall {
    uint32_t frames = 0, proto_idx = 0, ip = 0, resume_ip = 0;
  };
  std::optional<FailedInstall> failed_install_;
  uint32_t nesting_ = 0;                         // nested apply / guard / offering loops now
  uint32_t loops_left_by_exception_ = 0;         // LoopScopes ended by an exception, ever
  uint64_t callbacks_ = 0;                       // calls of VM::apply, ever
  uint64_t limit_errors_ = 0;                    // memory_limit_error() calls, ever
  uint32_t host_bracket_ = 0;  // the inhibition depth inside the host function running now, or 0
  // Interruption: units of work left before the hook is asked (1 while interrupted), the
  // sticky stop, and the hook with its context.
  uint32_t poll_countdown_ = kPollInterval;
  bool interrupted_ = false;
  PollHook poll_hook_ = nullptr;
  void* poll_context_ = nullptr;
  Result<void, VMError> poll_now();
  // Buffers of spent continuations and performs, kept for the next capture: a perform that is
  // resumed then allocates nothing but the continuation object itself (vm_effects.cpp).
  struct SpareBuffers {
    std::vector<VMValue> values;
    std::vector<CallFrame> frames;
    std::vector<Handler> handlers;
    std::vector<VMValue> args;
  };
  SpareBuffers spare_;
  // A continuation object that nothing refers to any more, kept (as a root) for the next
  // capture: the one a clause that confines its continuation (Prototype::confines_continuation)
  // has resumed in tail position. Its buffers are empty, their capacity kept.
  std::optional<HeapKey> spare_continuation_;
};

}  // namespace tarvolk::vm
