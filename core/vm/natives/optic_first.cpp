// First-focus updates behind the First optic in `over`: the search along a path (the walk of
// optic_walk.h, Deep included, shared with the first-focus setting), which applies f at most
// once, to the first focus it finds, and reports whether it found one; and what happens at the
// last step of the path, by its kind.
// Tested by tests/cpp/natives/optic_update_test.cpp and optic_first_focus_test.cpp.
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

// The map `target` with its key `k` replaced by `r` (the value kept, the hash keys too).
[[gnu::noinline]] VMValue store_key(VM& vm, VMValue target, VMValue k, VMValue r) {
  const VMMap map = *as_map(vm, target);
  const VMValue v = *map.find(k);
  VMMap updated = map.erase(k).insert(r, v);
  return VMValue::heap_ref(vm.heap().alloc(std::move(updated)));
}

}  // namespace

// f's result in place of the first element of a live, non-empty sequence (Each; a nil element
// is a focus), or of the element at the start of a Slice where the range is not empty.
[[gnu::noinline]] FirstResult over_first_element(VM& vm, const OpticKind& o, VMValue f,
                                                 VMValue target, Written* at) {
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
  note(at, Written::index(pos));
  return focus_found(with_seq_element(vm, target, pos, r));
}

// f's result in place of the value (Vals) or the key (Keys: the map without that key, then f's
// result bound to the value; the values stay where they were, so nothing is noted in `at`) of
// the first entry of a live, non-empty map, the map keeping its hash keys.
[[gnu::noinline]] FirstResult over_first_entry(VM& vm, const OpticKind& o, VMValue f,
                                               VMValue target, Written* at) {
  const VMMap* m = as_map(vm, target);
  if (m == nullptr || m->empty()) return no_focus(target);
  const auto [k, v] = first_map_entry(*m);
  if (o.kind == K::Keys) {
    const VMValue r = TVK_OPTIC_TRY(call1(vm, f, k));
    return focus_found(store_key(vm, target, k, r));
  }
  const VMValue r = TVK_OPTIC_TRY(call1(vm, f, v));
  note(at, Written::entry(k));
  return focus_found(with_first_map_value(vm, target, r));
}

// f's result in place of the target itself (the first focus of Deep, nil included).
[[gnu::noinline]] FirstResult over_first_target(VM& vm, VMValue f, VMValue target, Written* at) {
  const VMValue r = TVK_OPTIC_TRY(call1(vm, f, target));
  note(at, Written::whole());
  return focus_found(r);
}

// Through Key, Index, Some, Filtered, When, First, Custom, FalsyKey or Compare: the first focus
// read (nil is none), then f's result stored with the setter (which tests a filter again, and
// calls a lens's setter; a First's is the first-focus setting).
[[gnu::noinline]] FirstResult over_first_by_setter(VM& vm, const OpticKind& o, VMValue f,
                                                   VMValue target, Written* at) {
  const VMValue x = TVK_OPTIC_TRY(optic_view_first(vm, o, target));
  if (x.is_nil()) return no_focus(target);
  const VMValue r = TVK_OPTIC_TRY(call1(vm, f, x));
  return focus_found(TVK_OPTIC_TRY(optic_set(vm, o, r, target, at)));
}

[[gnu::noinline]] FirstResult optic_over_first_path(VM& vm, PathSplicer& splicer, PathCursor path,
                                                   VMValue f, VMValue target, Written* at) {
  return first_focus_walk(vm, splicer, path, target, FirstMode::Update, f, at);
}

}  // namespace tarvolk::vm
