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
  FirstResult at_target(VMValue target) const {
    return focus_found(TVK_OPTIC_TRY(call1(vm, f, target)));
  }
  FirstResult at_last(const OpticKind& o, VMValue target) const {
    return optic_over_first_inner(vm, o, f, target);
  }
  Result<bool, VMError> enters(const OpticKind&, VMValue) const { return Ok(true); }
};

}  // namespace

FirstResult optic_over_first_inner(VM& vm, const OpticKind& o, VMValue f, VMValue target) {
  switch (o.kind) {
    case K::Each: {
      const SeqData* s = as_seq(vm, target);
      if (s == nullptr || s->data.empty()) return no_focus(target);
      const VMValue r = TVK_OPTIC_TRY(call1(vm, f, s->data[0]));
      return focus_found(with_seq_element(vm, target, 0, r));
    }
    case K::Slice: {
      const SeqData* s = as_seq(vm, target);
      if (s == nullptr) return no_focus(target);
      const auto [start, end] = slice_range(o, static_cast<int64_t>(s->data.size()));
      if (start >= end) return no_focus(target);
      const auto pos = static_cast<size_t>(start);
      const VMValue r = TVK_OPTIC_TRY(call1(vm, f, s->data[pos]));
      return focus_found(with_seq_element(vm, target, pos, r));
    }
    case K::Vals: {
      const VMMap* m = as_map(vm, target);
      if (m == nullptr || m->empty()) return no_focus(target);
      const VMValue r = TVK_OPTIC_TRY(call1(vm, f, first_map_entry(*m).second));
      return focus_found(with_first_map_value(vm, target, r));
    }
    case K::Keys:
      return over_first_key(vm, f, target);
    case K::Deep:
      return focus_found(TVK_OPTIC_TRY(call1(vm, f, target)));
    case K::Compose: {
      PathSplicer splicer;
      const PathCursor path = TVK_OPTIC_TRY(splicer.splice(vm, o, PathCursor{}));
      return optic_over_first_path(vm, splicer, path, f, target);
    }
    default: {
      // Key, Index, Some, Filtered, When, First, Custom, FalsyKey, Compare: read the first
      // focus, then store f's result with the setter (which tests a filter again).
      const VMValue x = TVK_OPTIC_TRY(optic_view_first(vm, o, target));
      if (x.is_nil()) return no_focus(target);
      const VMValue r = TVK_OPTIC_TRY(call1(vm, f, x));
      return focus_found(TVK_OPTIC_TRY(optic_set(vm, o, r, target)));
    }
  }
}

FirstResult optic_over_first_path(VM& vm, PathSplicer& splicer, PathCursor path, VMValue f,
                                  VMValue target) {
  return first_focus_walk(vm, splicer, path, target, OverFirst{vm, f});
}

}  // namespace tarvolk::vm
