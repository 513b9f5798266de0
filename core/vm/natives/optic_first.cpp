// First-focus updates behind the First optic in `over`: the search along a path (the walk of
// optic_walk.h, Deep included), which finds the focus that the first-focus read finds, applies
// f to it once, and reports whether it found one; and what happens at the focus through each
// optic kind. Tested by tests/cpp/natives/optic_update_test.cpp.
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

// What an update puts at the focus `x`: f's result, or (kPut) the value given.
template <bool kPut>
struct OverFocus {
  VM& vm;
  VMValue f;  // the function, or the value put
  OpticResult value_for(VMValue x) const {
    if constexpr (kPut) {
      return Ok(f);
    } else {
      return call1(vm, f, x);
    }
  }
};

OpticResult put_first(VM& vm, const OpticKind& first, VMValue value, VMValue target,
                      Written* at);

// The update's value in place of the first focus `x` of the last step `o` in `target` (the
// first element of a sequence, or the element at the start of a Slice; the first member of a
// set, the set keeping its hash keys), noting where it wrote in `at`.
template <bool kPut>
[[gnu::noinline]] OpticResult over_first_element(const OverFocus<kPut>& u, const OpticKind& o,
                                                 VMValue target, VMValue x, Written& at) {
  const VMValue r = TVK_OPTIC_TRY(u.value_for(x));
  if (const VMSet* set = as_set(u.vm, target)) {
    at = Written::whole();
    VMSet updated = set->erase(x).insert(r);
    return Ok(VMValue::heap_ref(u.vm.heap().alloc(std::move(updated))));
  }
  const size_t pos = o.kind == K::Slice ? slice_start(u.vm, o, target) : 0;
  at = Written::index(pos);
  return Ok(with_seq_element(u.vm, target, pos, r));
}

// The update's value in place of the value `x` of the first entry of the map `target`.
template <bool kPut>
[[gnu::noinline]] OpticResult over_first_value(const OverFocus<kPut>& u, VMValue target, VMValue x,
                                               Written& at) {
  const VMValue r = TVK_OPTIC_TRY(u.value_for(x));
  at = Written::entry(first_map_entry(*as_map(u.vm, target)).first);
  return Ok(with_first_map_value(u.vm, target, r));
}

// The first entry of the map `target` re-keyed by the update's value for its key `k`: the map
// without that key, then the new key -> value inserted unchanged (the map's hash keys kept).
// The values stay where they were (`at` stays Nowhere).
template <bool kPut>
[[gnu::noinline]] OpticResult over_first_key(const OverFocus<kPut>& u, VMValue target, VMValue k) {
  const VMValue r = TVK_OPTIC_TRY(u.value_for(k));
  const VMMap map = *as_map(u.vm, target);
  const VMValue v = *map.find(k);
  VMMap updated = map.erase(k).insert(r, v);
  return Ok(VMValue::heap_ref(u.vm.heap().alloc(std::move(updated))));
}

// `v` stored at the focus of the step `s` in `target`: through a First by the update's own
// rules (the first member of a set, a map's first key), through any other kind by its setter
// (which tests a filter again).
OpticResult over_write(VM& vm, const OpticKind& s, VMValue target, VMValue v, Written& at) {
  if (s.kind == K::First) return put_first(vm, s, v, target, &at);
  return optic_set(vm, s, v, target, &at);
}

// The update's value stored through a Key, Index, Some, Filtered, When, First, Custom, FalsyKey
// or Compare whose focus is `x`.
template <bool kPut>
[[gnu::noinline]] OpticResult over_first_by_setter(const OverFocus<kPut>& u, const OpticKind& o,
                                                   VMValue target, VMValue x, Written& at) {
  const VMValue r = TVK_OPTIC_TRY(u.value_for(x));
  return over_write(u.vm, o, target, r, at);
}

// The focus of a first-focus update: the update's value takes its place. A last Compose is
// walked as its parts. A last First is read, then set through, where f is called on its focus;
// a value put goes to the first focus of its innermost optic, walked in its place.
template <bool kPut>
struct OverFirst {
  OverFocus<kPut> u;
  static constexpr bool kLastFirstInPlace = kPut;
  static constexpr bool kUnreadTargetHasNoFocus = true;
  OpticResult at_target(VMValue target) const { return u.value_for(target); }
  // Each kind in a function of its own: this frame, under every function that they call,
  // holds nothing.
  OpticResult at_last(const OpticKind& o, VMValue target, VMValue x, Written& at) const {
    switch (o.kind) {
      case K::Each:
      case K::Slice:
        return over_first_element(u, o, target, x, at);
      case K::Vals:
        return over_first_value(u, target, x, at);
      case K::Keys:
        return over_first_key(u, target, x);
      case K::Deep:  // the first focus is the target itself
        at = Written::whole();
        return u.value_for(target);
      default:
        return over_first_by_setter(u, o, target, x, at);
    }
  }
  Result<bool, VMError> enters(const OpticKind&, VMValue) const { return Ok(true); }
  OpticResult write_back(const OpticKind& s, VMValue target, VMValue v, Written& at) const {
    return over_write(u.vm, s, target, v, at);
  }
};

// `value` put at the first focus of the First `first` in `target` (that of the innermost optic
// of its chain), by the update's rules. Its frame holds nothing that the walk below it needs.
[[gnu::noinline]] OpticResult put_first(VM& vm, const OpticKind& first, VMValue value,
                                        VMValue target, Written* at) {
  TVK_OPTIC_NESTING_GUARD();
  PathSplicer splicer;
  const PathCursor path = TVK_OPTIC_TRY(splicer.splice_innermost(vm, first));
  const auto r = TVK_OPTIC_TRY(
      first_focus_walk(vm, splicer, path, target, OverFirst<true>{{vm, value}}, at));
  return Ok(r.first);
}

}  // namespace

FirstResult optic_over_first_path(VM& vm, PathSplicer& splicer, PathCursor path, VMValue f,
                                  VMValue target, Written* at) {
  return first_focus_walk(vm, splicer, path, target, OverFirst<false>{{vm, f}}, at);
}

OpticResult optic_put_first(VM& vm, const OpticKind& first, VMValue value, VMValue target) {
  return put_first(vm, first, value, target, nullptr);
}

}  // namespace tarvolk::vm
