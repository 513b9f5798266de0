// The first-focus walk along an optic path, shared by the setting (optic_set.cpp) and the
// update by function (optic_first.cpp) behind the First optic: the path steps are walked
// here, what happens at the focus is the caller's. Also the splice of a Compose into a path
// and the call of f on one focus, which the update by function (optic_over.cpp) shares.
// Tested by tests/cpp/natives/optic_update_test.cpp.
//
// Runs inside a native, with collection inhibited: new objects are held unrooted, and heap
// pointers are never kept across an allocation or a call.
#pragma once

#include <optional>
#include <utility>
#include <vector>

#include "core/vm/natives/args.h"
#include "core/vm/natives/optic_model.h"

namespace tarvolk::vm {

// f applied to one focus. May allocate and call functions.
inline OpticResult call1(VM& vm, VMValue f, VMValue x) {
  const VMValue arg[1] = {x};
  return vm.apply(f, arg);
}

// A first-focus result: the new target with its focus changed, or the target as it was.
inline FirstResult focus_found(VMValue v) {
  return Ok(std::make_pair(v, true));
}
inline FirstResult no_focus(VMValue target) {
  return Ok(std::make_pair(target, false));
}

// The start of a Slice over a live sequence (0 for anything else). Does not allocate.
inline size_t slice_start(const VM& vm, const OpticKind& slice, VMValue seq) {
  const SeqData* s = natives::as_seq(vm, seq);
  const int64_t n = s ? static_cast<int64_t>(s->data.size()) : 0;
  return static_cast<size_t>(slice_range(slice, n).first);
}

// A path whose first step is the Compose `compose`: its parts followed by `rest`, held in
// `flat` (which `rest` may point into). Fails as resolve_parts does.
inline Result<PathView, VMError> splice_parts(const VM& vm, const OpticKind& compose, PathView rest,
                                              OpticPath& flat) {
  OpticPath spliced = TVK_TRY(resolve_parts(vm, compose.parts));
  spliced.insert(spliced.end(), rest.begin(), rest.end());
  flat = std::move(spliced);
  return Ok(PathView(flat));
}

// What the last step of a path does at its focus: a first-focus result, or none for "go on
// with this Compose's parts in its place".
using LastStepResult = Result<std::optional<std::pair<VMValue, bool>>, VMError>;

// Changes the first focus of `path` in `target` and reports whether there was one. The focus
// itself is `Focus`'s business:
//   FirstResult at_target(VMValue target) const        the path is empty: the target is it
//   LastStepResult at_last(const OpticKind& o, VMValue target) const
//                                                      the path's last step
//   static constexpr bool kKeyIntoNil                  a Key or Index step goes on into a
//                                                      missing (nil) focus, so that a later
//                                                      step may still find one there
// A filter step passes the target on when its test holds for it; Deep searches the target's
// nodes in pre-order; a Compose is spliced in; Each tries the elements in order; any other
// step goes through its first focus and stores the result with that step's setter (Slice and
// Vals at their first position; Keys cannot be set). May allocate and call functions.
template <class Focus>
FirstResult first_focus_walk(VM& vm, PathView path, VMValue target, const Focus& focus) {
  using K = OpticKind::Kind;
  TVK_OPTIC_DEPTH_GUARD();
  OpticPath flat;  // the path after a composition was spliced in
  for (;;) {
    if (path.empty()) return focus.at_target(target);
    const OpticKind& first = path[0];
    if (path.size() == 1) {
      const std::optional<std::pair<VMValue, bool>> r = TVK_TRY(focus.at_last(first, target));
      if (r) return Ok(*r);
      path = TVK_TRY(splice_parts(vm, first, PathView(), flat));
      continue;
    }
    const PathView rest = path.subspan(1);
    switch (first.kind) {
      case K::Filtered:
      case K::When:
      case K::FalsyKey:
      case K::Compare: {
        std::vector<VMValue> foci;
        TVK_TRY(optic_view_all(vm, first, target, foci));
        if (foci.empty()) return no_focus(target);
        path = rest;  // the filter's focus is the target itself
        continue;
      }
      case K::Deep:
        return first_deep_search(
            vm, target, [&](VMValue node) { return first_focus_walk(vm, rest, node, focus); });
      case K::Compose:
        path = TVK_TRY(splice_parts(vm, first, rest, flat));
        continue;
      case K::Each: {
        const SeqData* s = natives::as_seq(vm, target);
        if (s == nullptr) return no_focus(target);
        const VMVector items = s->data;
        for (size_t i = 0; i < items.size(); ++i) {
          const auto [r, did] = TVK_TRY(first_focus_walk(vm, rest, items[i], focus));
          if (did) return focus_found(with_seq_element(vm, target, i, r));
        }
        return no_focus(target);
      }
      default: {
        // Key, Index, Slice, Vals, Keys, Some, First, Custom: through the first focus only.
        const VMValue v = TVK_TRY(optic_view(vm, first, target));
        const bool into_nil =
            Focus::kKeyIntoNil && (first.kind == K::Key || first.kind == K::Index);
        if (v.is_nil() && !into_nil) return no_focus(target);
        const auto [r, did] = TVK_TRY(first_focus_walk(vm, rest, v, focus));
        if (!did) return no_focus(target);
        switch (first.kind) {
          case K::Slice:
            return focus_found(with_seq_element(vm, target, slice_start(vm, first, target), r));
          case K::Vals:
            return focus_found(with_first_map_value(vm, target, r));
          case K::Keys:
            return Err(VMError::type_error("set not supported for keys optic"));
          default:
            return focus_found(TVK_TRY(optic_set(vm, first, r, target)));
        }
      }
    }
  }
}

}  // namespace tarvolk::vm
