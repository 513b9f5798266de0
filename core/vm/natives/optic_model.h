// The optic engine shared by the optic natives: coercion of plain values into optics
// (get_optic), key boxes, the filter tests, the readers (view, view-all, first-focus search),
// the setters (optic_set.cpp), the updates by function (optic_over.cpp) and the first-focus
// updates (optic_first.cpp, over the walks of optic_walk.h). Tested by
// tests/cpp/natives/optic_test.cpp, optic_update_test.cpp, optic_first_focus_test.cpp and
// optic_pass_over_test.cpp.
//
// Every function here runs inside a native, with collection inhibited: the objects it makes
// are held unrooted, each allocated with Heap::alloc and no extra roots. The natives that call
// functions (view, view-all, over, sett) open a CallbackScope that keeps everything they make
// and every result of a function they call (call_back) until they return, while the functions
// collect as they go; what a walk no longer needs it releases as soon as it knows (a tested
// predicate's result, a lens getter's result once its setter has returned, what a first-focus
// candidate without a focus left behind), so that a walk holds what it still needs: its foci and
// the parts it rebuilds. A `const HeapObject*` is valid only until the next heap insertion (or
// call), so the functions copy optic kinds and persistent handles out of the heap before they
// allocate.
//
// Depth: a path is walked step by step with an explicit stack of frames (optic_path.h), and
// so are the nesting of the data (Deep, the first-focus searches beneath it), compositions
// nested in compositions and vectors nested in coerced vectors, so that neither the length of
// a path nor the depth of the data costs C++ stack. C++ recursion is left only where a step
// hands a nested optic value to another reader as a whole (a First whose optic holds a First
// or a composition, a composition that view-all reads over several foci) and through the
// functions that the optics call. A First is the only optic kind that a walk hands on whole
// instead of splicing it in, so every reading, setting or update through a First takes one
// OpticNesting level, and so does every composition read by view-all; a level fails with a
// catchable ValueError when the C++ stack left is short, as the machine bounds its nested
// loops (VM::apply bounds the calls). The rebuilding Deep walks, whose data can grow as they
// go, bound their open levels by a count.
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "core/support/fast_hash_map.h"
#include "core/support/result.h"
#include "core/vm/callback_scope.h"
#include "core/vm/natives/args.h"
#include "core/vm/vm.h"

namespace tarvolk::vm {

// A path: copies of optic kinds applied left to right.
using OpticPath = std::vector<OpticKind>;
using PathView = std::span<const OpticKind>;
using OpticResult = Result<VMValue, VMError>;
// A first-focus result: the new target and whether a focus was found (and set or updated).
using FirstResult = Result<std::pair<VMValue, bool>, VMError>;
// A position in a path and the splicing of compositions into paths (optic_path.h).
struct PathCursor;
class PathSplicer;
// Where a write through an optic landed in the value that it was made in (optic_path.h).
struct Written;

// ---------------------------------------------------------------------------------------------
// Depth bound
// ---------------------------------------------------------------------------------------------

// Open levels of a rebuilding Deep walk (heap memory, not C++ stack).
inline constexpr size_t kMaxDeepWalkDepth = 100000;

// ValueError "stack overflow: optics nested too deeply for the C++ stack" (and the Deep-walk
// variant). Never discarded by the walks that pass over failing elements.
VMError optic_nesting_error();
VMError deep_walk_depth_error();

// One level of optic recursion: ok() is false when the C++ stack left below the caller is no
// more than VM::kNestingStackReserve (or a quarter of a smaller stack), the room that the
// machine keeps for a nested loop. Where the thread's stack is unknown, the levels are counted
// up to VM::kMaxNestingUnknownStack.
class OpticNesting {
 public:
  OpticNesting();
  ~OpticNesting() {
    if (counted_) --unknown_stack_depth_;
  }
  OpticNesting(const OpticNesting&) = delete;
  OpticNesting& operator=(const OpticNesting&) = delete;
  bool ok() const { return ok_; }

 private:
  static thread_local uint32_t unknown_stack_depth_;
  bool counted_ = false;
  bool ok_ = true;
};

// TVK_TRY for the optic code, whose frames are what each level of recursion through a function
// that an optic calls costs: an error is handed on out of line (failed_with), so that the
// frame keeps no room for a copy of it.
template <class T>
[[gnu::noinline, gnu::cold]] Result<T, VMError> failed_with(VMError&& e) {
  return Err(std::move(e));
}
struct FailedWith {
  VMError&& error;
  template <class T>
  operator Result<T, VMError>() const {
    return failed_with<T>(std::move(error));
  }
};
#define TVK_OPTIC_TRY(expr)                                                  \
  ({                                                                         \
    auto tvk_try_result_ = (expr);                                           \
    if (tvk_try_result_.is_err())                                            \
      return ::tarvolk::vm::FailedWith{std::move(tvk_try_result_).error()}; \
    std::move(tvk_try_result_).value();                                      \
  })

// A failed result with TypeError `text`, made out of line.
template <class T>
[[gnu::noinline, gnu::cold]] Result<T, VMError> type_failure(std::string_view text) {
  return Err(VMError::type_error(text));
}

// The failure of a nesting guard as a failed result of the type that the guarded function
// returns, made out of line: the guarded function's frame keeps no room for the error.
template <class T>
[[gnu::noinline, gnu::cold]] Result<T, VMError> optic_nesting_failed() {
  return Err(optic_nesting_error());
}
struct OpticNestingFailure {
  template <class T>
  operator Result<T, VMError>() const {
    return optic_nesting_failed<T>();
  }
};

#define TVK_OPTIC_NESTING_GUARD()                                          \
  ::tarvolk::vm::OpticNesting optic_nesting_guard_;                       \
  if (!optic_nesting_guard_.ok()) return ::tarvolk::vm::OpticNestingFailure {}

// The error of the failed result `r`, as a failed result of type T. Out of line and cold: a
// function that passes an error on through it keeps no copy of the error in its frame, which
// counts where a function that an optic calls runs on top of that frame.
template <class T, class U>
[[gnu::noinline, gnu::cold]] Result<T, VMError> failed_as(const Result<U, VMError>& r) {
  return Err(VMError(r.error()));
}

// ---------------------------------------------------------------------------------------------
// Heap helpers
// ---------------------------------------------------------------------------------------------

// A new heap optic object / key box. Allocate (inhibited: no collection).
VMValue new_optic(VM& vm, OpticKind kind);
HeapKey new_key_box(VM& vm, VMValue value);
// The kind of a live heap optic object; nullptr for anything else. Valid until the next
// heap insertion.
const OpticKind* optic_at(const VM& vm, HeapKey key);
// A copy of the live optic's kind, else TypeError `message`.
Result<OpticKind, VMError> load_optic(const VM& vm, HeapKey key, std::string_view message);
// A copy of the optic inside the First `first`, through every First around that one, into
// `inner`; TypeError "first requires an optic" at a First around anything else. Out of line (a
// First's reader and setter keep nothing of the loading while the optic runs).
[[gnu::noinline]] Result<void, VMError> innermost_of_first(const VM& vm, const OpticKind& first,
                                                           OpticKind& inner);
// The live First inside the First `first`: its inner optic, or the one part of a composition
// of one part (of such compositions nested), when that is a First; else nullptr. Such a First
// has the first focus of the one inside. Valid until the next heap insertion.
const OpticKind* first_inside(const VM& vm, const OpticKind& first);
// Copies of the kinds of a Compose's parts, else TypeError "compose requires optics" at the
// first part that is not a live optic.
Result<OpticPath, VMError> resolve_parts(const VM& vm, const std::vector<HeapKey>& parts);
// The boxed value of a live KeyBox, else TypeError "expected a key box".
Result<VMValue, VMError> get_key_value(const VM& vm, HeapKey key);
// A Slice bound normalised for a sequence of length n: max(0, b + n) when b is negative.
int64_t normalize_slice_bound(int64_t bound, int64_t n);
// The [start, end) range of a Slice over a sequence of length n (start may reach past end).
std::pair<int64_t, int64_t> slice_range(const OpticKind& slice, int64_t n);

// What the scope of the optic native running now keeps (a mark; none outside such a native),
// and the release of everything kept after the mark but `v`: for a lens, whose getter's result
// and what its setter is handed are needed no longer once the setter has returned. None of
// these allocates.
CallbackScope::Mark kept_mark(VM& vm);
void keep_only(VM& vm, CallbackScope::Mark m, VMValue v);
// The release of everything kept after the mark: the first-focus walks forget what a candidate
// that has no focus left behind (the results of its getters, say) before they try the next.
void forget_since(VM& vm, CallbackScope::Mark m);

// Held by a frame of a walk while the frame takes a TypeError raised above it as the walk's own
// (no focus at a node under Deep in the first-focus read; a node that the rest of a path after
// Deep leaves unchanged in sett and over): meanwhile the native's scope has the functions that
// the walk calls raise their TypeErrors to the walk, past the exn handlers around the native
// call (CallbackScope::open_pass_over), so that those handlers never see an error that the
// walk passes over. Moved with the frame; given back when the frame ends or stops taking them.
class PassOverHold {
 public:
  PassOverHold() = default;
  // Opens a pass-over in the scope of the native running now (none outside an optic native).
  [[gnu::noinline]] explicit PassOverHold(VM& vm);
  PassOverHold(PassOverHold&& o) noexcept : scope_(std::exchange(o.scope_, nullptr)) {}
  PassOverHold& operator=(PassOverHold&& o) noexcept {
    if (this != &o) {
      release();
      scope_ = std::exchange(o.scope_, nullptr);
    }
    return *this;
  }
  PassOverHold(const PassOverHold&) = delete;
  PassOverHold& operator=(const PassOverHold&) = delete;
  ~PassOverHold() { release(); }
  void release() {
    if (scope_ != nullptr) std::exchange(scope_, nullptr)->close_pass_over();
  }

 private:
  CallbackScope* scope_ = nullptr;
};

// ---------------------------------------------------------------------------------------------
// Coercion, tests and reading (optic_model.cpp)
// ---------------------------------------------------------------------------------------------

// TypeError `text` raised by a reading optic on a target it cannot read, marked so
// (VMError::optic_target_mismatch): the only errors that the compositions of view-all pass
// over. Errors of called predicates and getters come back unmarked.
VMError target_mismatch(std::string_view text);
inline bool is_target_mismatch(const VMError& e) { return e.optic_target_mismatch.set; }

// Keyword, symbol or string -> Key (new key box); Int -> Index; vector -> Compose of its
// coerced elements (each a new heap optic); heap optic -> a copy of its kind; else TypeError
// "expected an optic". Allocates.
Result<OpticKind, VMError> get_optic(VM& vm, VMValue value);

// The comparison of Compare: numbers (Int, Float) as doubles for the orderings, language
// equality for Eq and Neq. Does not allocate.
bool compare_vm_values(VM& vm, VMValue a, VMValue b, heap::CompareOp op);
// Whether the test of a Filtered, When, FalsyKey or Compare optic holds for `target`; may call
// the predicate through VM::apply (its errors returned).
Result<bool, VMError> filter_test(VM& vm, const OpticKind& optic, VMValue target);
// Whether the path walks go on from the test `optic` (Some, or a kind of filter_test), whose
// focus is the target itself: Some wants a target other than nil, a filter its test to hold.
// A target that fails is no focus, and the rest of the path never sees it.
Result<bool, VMError> passes_test(VM& vm, const OpticKind& optic, VMValue target);

// The single focus of `data`, or nil.
OpticResult optic_view(VM& vm, const OpticKind& optic, VMValue data);
// Appends every focus of `data` in order to `out` (nothing appended on failure).
Result<void, VMError> optic_view_all(VM& vm, const OpticKind& optic, VMValue data,
                                     natives::ValueList& out);
// The first focus found, or nil; stops at the first focus.
OpticResult optic_view_first(VM& vm, const OpticKind& optic, VMValue data);

// Last compositions and Firsts of a path known to have a first focus in a target, as the
// first-focus reads that found one through them noted them. The first-focus setting walks a last
// composition's parts (a last First's innermost optic) only where it has a focus; through a
// nesting of them, the read of the outermost one passes each inner one on its way to the focus,
// and the setting finds them here instead of reading the rest of the nesting again at every
// level. A composition is told by its parts, a First by its inner optic (a composition of one
// part reads as a First around that part: the two may share an entry), a target by identity (a
// heap reference with its slot's version, so that a slot freed and filled again never matches).
// Does not allocate heap objects; holds its targets unrooted, as the walk that owns it does.
class FocusMemo {
 public:
  bool knows(const OpticKind& step, VMValue target) const {
    return !known_.empty() && known_.contains(Probe{named(step), target});
  }
  void note(const OpticKind& step, VMValue target) {
    if (knows(step, target)) return;
    const std::span<const HeapKey> parts = named(step);
    known_.insert(Known{{parts.begin(), parts.end()}, target});
  }

 private:
  // The optics that the Compose or First `step` reads through.
  static std::span<const HeapKey> named(const OpticKind& step) {
    if (step.kind == OpticKind::Kind::First) return {&step.key, 1};
    return step.parts;
  }
  struct Known {
    std::vector<HeapKey> parts;
    VMValue target;
  };
  struct Probe {
    std::span<const HeapKey> parts;
    VMValue target;
  };
  static Probe probe(const Known& k) { return Probe{k.parts, k.target}; }
  static Probe probe(const Probe& p) { return p; }
  struct Hash {
    using is_transparent = void;
    template <class K>
    size_t operator()(const K& k) const {
      const Probe p = probe(k);
      size_t h = absl::HashOf(p.target.key_hash(), p.parts.size());
      for (const HeapKey part : p.parts) h = absl::HashOf(h, part);
      return h;
    }
  };
  struct Eq {
    using is_transparent = void;
    template <class A, class B>
    bool operator()(const A& a, const B& b) const {
      const Probe x = probe(a);
      const Probe y = probe(b);
      return x.target == y.target && std::ranges::equal(x.parts, y.parts);
    }
  };
  FastHashSet<Known, Hash, Eq> known_;
};

// The first focus of the Compose or First `step` in `data` (nil for none), noting in `memo`
// every last composition or First that the read passed on its way to the focus it found.
OpticResult first_focus_noting(VM& vm, const OpticKind& step, VMValue data, FocusMemo& memo);
// Whether the Compose or First `step` has a first focus in `data`: known in `memo`, or read by
// first_focus_noting.
Result<bool, VMError> has_first_focus_noting(VM& vm, const OpticKind& step, VMValue data,
                                             FocusMemo& memo);
// The foci of an Each, Slice, Vals or Keys step in `x` that the first-focus walks try in turn
// before the rest of a path: items[begin, end), the elements of a sequence (an Each on
// anything else has none), a Slice's range of them (none in nil), the values or keys of a map
// in iteration order. A Slice on another target, Vals or Keys on anything but a map: the
// target mismatch that reading their first focus gives. Does not allocate heap objects.
struct StepFoci {
  VMVector items;
  size_t begin = 0;
  size_t end = 0;
};
Result<StepFoci, VMError> step_foci(const VM& vm, const OpticKind& s, VMValue x);
// Pushes the children of `v` onto `stack` in reverse order (so that popping visits them in
// order): sequence elements, set members (only when `sets`), map values, data-type fields. Does
// not allocate heap objects.
void push_children_reversed(const VM& vm, VMValue v, natives::ValueList& stack, bool sets);
// Appends every value nested in `data` (depth first, pre-order; sequences, sets, map values,
// data-type fields) to `results`. Iterative; does not allocate heap objects.
void collect_deep_vm(const VM& vm, VMValue data, natives::ValueList& results);

// The optic natives view, view-all, over and sett: exactly `arity` arguments, the first coerced
// by get_optic (whose error is returned), then `op` (optic_view, optic_over, optic_set, the
// view-all into a vector) on it and the others. Out of line from the natives, whose frames then
// hold nothing: one level of recursion through a function that an optic calls costs this frame
// and the optic's own.
template <auto op, size_t arity>
[[gnu::noinline]] NativeResult optic_native(VM& vm, std::span<const VMValue> args) {
  if (natives::Check c = natives::exactly(args, arity); c.is_err()) return failed_as<VMValue>(c);
  // The walks hold what they build in many places: the scope keeps it (and every callback's
  // result) but for what they release, while the functions that the optic calls collect their
  // own garbage.
  CallbackScope scope(vm, args, CallbackScope::Keeps::Everything);
  const Result<OpticKind, VMError> optic = get_optic(vm, args[0]);
  if (optic.is_err()) return failed_as<VMValue>(optic);
  if constexpr (arity == 2) {
    return op(vm, *optic, args[1]);
  } else {
    return op(vm, *optic, args[1], args[2]);
  }
}

// ---------------------------------------------------------------------------------------------
// Setting (optic_set.cpp)
// ---------------------------------------------------------------------------------------------

// The target with new_val at every focus of `optic`. With `at`, also where that write landed in
// the target (Written): the Deep walks ask it at each node.
OpticResult optic_set(VM& vm, const OpticKind& optic, VMValue new_val, VMValue data,
                      Written* at = nullptr);
// new_val set through the First `first`, around a First (first_inside), whose first focus the
// read of `first` noting in `memo` (first_focus_noting) has found in `data`: the setting along
// the innermost optic of the First inside it, as optic_set of `first` would make it.
OpticResult optic_set_first_found(VM& vm, const OpticKind& first, VMValue new_val, VMValue data,
                                  FocusMemo& memo);

// ---------------------------------------------------------------------------------------------
// Update by function (optic_over.cpp) and first-focus update (optic_first.cpp)
// ---------------------------------------------------------------------------------------------

OpticResult optic_over(VM& vm, const OpticKind& optic, VMValue f, VMValue target);

// The first-focus update along the path at `path` (optic_path.h), whose compositions
// `splicer` splices in; with `at`, where it wrote in the target when it found a focus.
FirstResult optic_over_first_path(VM& vm, PathSplicer& splicer, PathCursor path, VMValue f,
                                  VMValue target, Written* at = nullptr);

// ---------------------------------------------------------------------------------------------
// Shared walking helpers
// ---------------------------------------------------------------------------------------------

// The children of a node as the first-focus searches and the Deep updates see them: elements
// of a live sequence, values of a live map (iteration order), fields of a live data-type
// instance; sets and everything else have none.
struct NodeChildren {
  enum class Kind : uint8_t { None, Seq, Map, Variant };
  Kind kind = Kind::None;
  SeqKind seq_kind = SeqKind::List;
  VMVector seq;               // Seq: the elements
  VMMap map;                  // Map: the node's map (kept for rebuilding with its hash keys)
  natives::ValueList keys;  // Map: keys in iteration order
  natives::ValueList values;  // Map values / variant fields; Seq uses `seq`
  uint32_t tag = 0;           // Variant
  size_t size() const { return kind == Kind::Seq ? seq.size() : values.size(); }
  VMValue at(size_t i) const { return kind == Kind::Seq ? seq[i] : values[i]; }
};
NodeChildren node_children(const VM& vm, VMValue node);
// The node rebuilt with child i replaced: a sequence of the same kind, the map with that
// key's value replaced (hash keys kept), a hash-consed instance with the same tag. Allocates.
VMValue replace_child(VM& vm, const NodeChildren& c, size_t i, VMValue v);

// The child that the node with children `before` held at the position of child i of its updated
// value (children `updated`): the same sequence position or data-type field, the same map key;
// none where the node had no child there (or was of another kind). Does not allocate.
std::optional<VMValue> original_child(const NodeChildren& before, const NodeChildren& updated,
                                      size_t i);

// The node rebuilt from new values of all its children: a new sequence of the same kind, a
// new map (fresh hash keys) filled by plain insertion of (key, value) in the old iteration
// order, a hash-consed instance with the same tag. Allocates.
VMValue rebuild_children(VM& vm, const NodeChildren& c, natives::ValueList values);
// The first entry of a non-empty map / member of a non-empty set, in iteration order.
std::pair<VMValue, VMValue> first_map_entry(const VMMap& map);
VMValue first_set_member(const VMSet& set);
// A copy of a live sequence with element i (in range) replaced, of the same kind (the value
// itself when it is not one). Allocates.
VMValue with_seq_element(VM& vm, VMValue seq, size_t i, VMValue v);
// A copy of a live, non-empty map whose first entry in iteration order has the value v
// (the map's hash keys kept; the value itself when it is not one). Allocates.
VMValue with_first_map_value(VM& vm, VMValue map, VMValue v);

}  // namespace tarvolk::vm
