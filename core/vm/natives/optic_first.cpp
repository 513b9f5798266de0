// First-focus updates behind the First optic in `over`: the searches
// through one optic kind and a path (the walk of optic_walk.h, Deep included), which apply
// f at most once and report whether they found a focus. Tested by
// tests/cpp/natives/optic_update_test.cpp.
//
// Runs inside a native whose CallbackScope keeps what it makes and what the functions it
// calls return (optic_model.h): new objects are held unrooted, and heap pointers are never kept
// across an allocation or a call.
#include <vector>

#include "core/vm/natives/args.h"
#include "core/vm/natives/optic_model.h"
#include "core/vm/natives/optic_path.h"
#include "core/vm/natives/optic_walk.h"

namespace tarvolk::vm {

using namespace natives;
using K = OpticKind::Kind;

namespace {

// The first element of a live, non-empty sequence (Each), or the element at the start of a
// Slice, replaced by f's result.
[[gnu::noinline]] FirstResult over_first_element(VM& vm, const OpticKind& o, VMValue f,
                                                 VMValue target) {
  const SeqData* s = as_seq(vm, target);
  if (s == nullptr) return no_focus(target);
  size_t pos = 0;
  if (o.kind == K::Slice) {
    const auto [start, end] = slice_range(o, static_cast<int64_t>(s->data.size()));
    if (start >= end) return no_focus(target);
    pos = static_cast<size_t>(start);
  } else if (s->data.empty()) {
    return no_focus(target);
  }
  const VMValue r = TVK_OPTIC_TRY(call1(vm, f, s->data[pos]));
  return focus_found(with_seq_element(vm, target, pos, r));
}

// The value of the first entry of a live, non-empty map replaced by f's result.
[[gnu::noinline]] FirstResult over_first_value(VM& vm, VMValue f, VMValue target) {
  const VMMap* m = as_map(vm, target);
  if (m == nullptr || m->empty()) return no_focus(target);
  const VMValue r = TVK_OPTIC_TRY(call1(vm, f, first_map_entry(*m).second));
  return focus_found(with_first_map_value(vm, target, r));
}

// The target itself (the first focus of Deep) replaced by f's result.
[[gnu::noinline]] FirstResult over_first_target(VM& vm, VMValue f, VMValue target) {
  return focus_found(TVK_OPTIC_TRY(call1(vm, f, target)));
}

// The first entry of a live, non-empty map re-keyed by f(key): the map without that key,
// then f(key) -> value inserted unchanged (the map's hash keys kept).
[[gnu::noinline]] FirstResult over_first_key(VM& vm, VMValue f, VMValue target) {
  const VMMap* m = as_map(vm, target);
  if (m == nullptr || m->empty()) return no_focus(target);
  const VMMap map = *m;
  const auto [k, v] = first_map_entry(map);
  const VMValue r = TVK_OPTIC_TRY(call1(vm, f, k));
  VMMap updated = map.erase(k).insert(r, v);
  return focus_found(VMValue::heap_ref(vm.heap().alloc(std::move(updated))));
}

// The focus of a first-focus update: f's result takes its place. A last Compose is walked as
// its parts.
struct OverFirst {
  VM& vm;
  VMValue f;
  static constexpr bool kKeyIntoNil = true;
  static constexpr bool kLastFirstInPlace = false;  // at_last reads it, then sets through it
  FirstResult at_target(VMValue target) const { return over_first_target(vm, f, target); }
  FirstResult at_last(const OpticKind& o, VMValue target) const {
    return optic_over_first_inner(vm, o, f, target);
  }
  Result<bool, VMError> enters(const OpticKind&, VMValue) const { return Ok(true); }
};

// The first-focus update through a Compose: along its parts. Out of line, as is the next
// one: the frame of optic_over_first_inner, under every function that it calls, stays small.
[[gnu::noinline]] FirstResult over_first_composed(VM& vm, const OpticKind& compose, VMValue f,
                                                  VMValue target) {
  PathSplicer splicer;
  const PathCursor path = TVK_OPTIC_TRY(splicer.splice(vm, compose, PathCursor{}));
  return optic_over_first_path(vm, splicer, path, f, target);
}

// The first-focus update through Key, Index, Some, Filtered, When, First, Custom, FalsyKey or
// Compare: the first focus read, then f's result stored with the setter (which tests a
// filter again).
[[gnu::noinline]] FirstResult over_first_by_setter(VM& vm, const OpticKind& o, VMValue f,
                                                   VMValue target) {
  const VMValue x = TVK_OPTIC_TRY(optic_view_first(vm, o, target));
  if (x.is_nil()) return no_focus(target);
  const VMValue r = TVK_OPTIC_TRY(call1(vm, f, x));
  return focus_found(TVK_OPTIC_TRY(optic_set(vm, o, r, target)));
}

}  // namespace

FirstResult optic_over_first_inner(VM& vm, const OpticKind& o, VMValue f, VMValue target) {
  // Each kind in a function of its own: this frame, under every function that they call,
  // holds nothing.
  switch (o.kind) {
    case K::Each:
    case K::Slice:
      return over_first_element(vm, o, f, target);
    case K::Vals:
      return over_first_value(vm, f, target);
    case K::Keys:
      return over_first_key(vm, f, target);
    case K::Deep:
      return over_first_target(vm, f, target);
    case K::Compose:
      return over_first_composed(vm, o, f, target);
    default:
      return over_first_by_setter(vm, o, f, target);
  }
}

FirstResult optic_over_first_path(VM& vm, PathSplicer& splicer, PathCursor path, VMValue f,
                                  VMValue target) {
  return first_focus_walk(vm, splicer, path, target, OverFirst{vm, f});
}

}  // namespace tarvolk::vm
