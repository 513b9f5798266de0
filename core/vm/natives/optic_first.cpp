// First-focus updates behind the First optic in `over`: the search along a path (the walk of
// optic_walk.h, Deep included), which finds the focus that the first-focus read finds, applies
// f to it once, and reports whether it found one; and what happens at the focus through each
// optic kind. Tested by tests/cpp/natives/optic_update_test.cpp and optic_first_focus_test.cpp.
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

// The update's value in place of the target itself (found, unless nil).
template <bool kPut>
[[gnu::noinline]] FirstResult over_first_target(const OverFocus<kPut>& u, VMValue target,
                                                bool& found, Written* at) {
  if (target.is_nil()) return no_focus(target);
  found = true;
  note(at, Written::whole());
  return focus_found(TVK_OPTIC_TRY(u.value_for(target)));
}

// `v` stored at the focus of the step `s` in `target`: through a First by the update's own
// rules (the first member of a set, a map's first key), through any other kind by its setter
// (which tests a filter again).
OpticResult over_write(VM& vm, const OpticKind& s, VMValue target, VMValue v, Written* at) {
  if (s.kind == K::First) return put_first(vm, s, v, target, at);
  return optic_set(vm, s, v, target, at);
}

// `r` in place of the set `target`'s member `x`, the set keeping its hash keys.
[[gnu::noinline]] VMValue store_member(VM& vm, VMValue target, VMValue x, VMValue r) {
  VMSet updated = as_set(vm, target)->erase(x).insert(r);
  return VMValue::heap_ref(vm.heap().alloc(std::move(updated)));
}

// The map `target` with its key `k` replaced by `r` (the value kept, the hash keys too).
[[gnu::noinline]] VMValue store_key(VM& vm, VMValue target, VMValue k, VMValue r) {
  const VMMap map = *as_map(vm, target);
  const VMValue v = *map.find(k);
  VMMap updated = map.erase(k).insert(r, v);
  return VMValue::heap_ref(vm.heap().alloc(std::move(updated)));
}

// `r` in place of the first focus `x` of the last step `o` in `target`: the first element of a
// sequence (the element at the start of a Slice), the first member of a set, the value of a
// map's first entry, the target itself (Deep); through Keys, the first entry's key (the values
// stay where they were: nothing is noted in `at`); through any other kind, over_write. Its
// frame, under the functions that over_write calls, holds little.
FirstResult store_first(VM& vm, const OpticKind& o, VMValue target, VMValue x, VMValue r,
                        Written* at) {
  switch (o.kind) {
    case K::Each:
    case K::Slice: {
      if (as_set(vm, target) != nullptr) {
        note(at, Written::whole());
        return focus_found(store_member(vm, target, x, r));
      }
      const size_t pos = o.kind == K::Slice ? slice_start(vm, o, target) : 0;
      note(at, Written::index(pos));
      return focus_found(with_seq_element(vm, target, pos, r));
    }
    case K::Vals:
      note(at, Written::entry(first_map_entry(*as_map(vm, target)).first));
      return focus_found(with_first_map_value(vm, target, r));
    case K::Keys:
      return focus_found(store_key(vm, target, x, r));
    case K::Deep:
      note(at, Written::whole());
      return focus_found(r);
    default:
      return focus_found(TVK_OPTIC_TRY(over_write(vm, o, target, r, at)));
  }
}

// The update's value in place of the first focus of the last step `o` in `target`, as the
// first-focus read finds it (with `lenient`, read_first_focus), if it has one.
template <bool kPut>
[[gnu::noinline]] FirstResult over_first_focus(const OverFocus<kPut>& u, const OpticKind& o,
                                               VMValue target, bool lenient, bool& found,
                                               Written* at) {
  const VMValue x = TVK_OPTIC_TRY(read_first_focus(u.vm, o, target, lenient));
  if (x.is_nil()) return no_focus(target);
  found = true;
  const VMValue r = TVK_OPTIC_TRY(u.value_for(x));
  return store_first(u.vm, o, target, x, r, at);
}

// The focus of a first-focus update: the update's value takes its place. A last Compose is
// walked as its parts.
template <bool kPut>
struct OverFirst {
  OverFocus<kPut> u;
  static constexpr bool kUnreadTargetHasNoFocus = true;
  FirstResult at_target(VMValue target) const {
    bool found = false;
    return over_first_target(u, target, found, nullptr);
  }
  FirstResult at_last(const OpticKind& o, VMValue target, bool lenient, bool& found,
                      Written* at) const {
    return over_first_focus(u, o, target, lenient, found, at);
  }
  Result<bool, VMError> enters(const OpticKind&, VMValue) const { return Ok(true); }
  OpticResult write_back(const OpticKind& s, VMValue target, VMValue v, Written* at) const {
    return over_write(u.vm, s, target, v, at);
  }
};

// `value` put at the first focus of the First `first` in `target` (that of the innermost optic
// of its chain), by the update's rules. Its frame holds nothing that the walk below it needs.
[[gnu::noinline]] OpticResult put_first(VM& vm, const OpticKind& first, VMValue value,
                                        VMValue target, Written* at) {
  TVK_OPTIC_NESTING_GUARD();
  note(at, Written());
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
