// First-focus updates behind the First optic in `over`: optic_over_first, and the searches
// through one optic kind, a path and beneath Deep, which apply f at most once and report
// whether they found a focus. Tested by tests/cpp/natives/optic_update_test.cpp.
//
// Runs with collection inhibited (inside a native): new objects are held unrooted, and heap
// pointers are never kept across an allocation or a call.
#include <vector>

#include "core/vm/natives/args.h"
#include "core/vm/natives/optic_model.h"

namespace tarvolk::vm {

using namespace natives;
using K = OpticKind::Kind;

namespace {

OpticResult call1(VM& vm, VMValue f, VMValue x) {
  const VMValue arg[1] = {x};
  return vm.apply(f, arg);
}

FirstResult changed(VMValue v) { return Ok(std::make_pair(v, true)); }
FirstResult unchanged(VMValue target) { return Ok(std::make_pair(target, false)); }

// The start of a Slice over a live sequence.
size_t slice_start(const VM& vm, const OpticKind& slice, VMValue seq) {
  const SeqData* s = as_seq(vm, seq);
  const int64_t n = s ? static_cast<int64_t>(s->data.size()) : 0;
  return static_cast<size_t>(slice_range(slice, n).first);
}

// The first entry of a live, non-empty map re-keyed by f(key): the map without that key,
// then f(key) -> value inserted unchanged (the map's hash keys kept).
[[gnu::noinline]] FirstResult over_first_key(VM& vm, VMValue f, VMValue target) {
  const VMMap* m = as_map(vm, target);
  if (m == nullptr || m->empty()) return unchanged(target);
  const VMMap map = *m;
  const auto [k, v] = first_map_entry(map);
  const VMValue r = TVK_TRY(call1(vm, f, k));
  VMMap updated = map.erase(k).insert(r, v);
  return changed(VMValue::heap_ref(vm.heap().alloc(std::move(updated))));
}

}  // namespace

OpticResult optic_over_first(VM& vm, HeapKey inner_key, VMValue f, VMValue target) {
  const OpticKind inner = TVK_TRY(load_optic(vm, inner_key, "first requires an optic"));
  const auto r = TVK_TRY(optic_over_first_inner(vm, inner, f, target));
  return Ok(r.first);
}

FirstResult optic_over_first_inner(VM& vm, const OpticKind& o, VMValue f, VMValue target) {
  TVK_OPTIC_DEPTH_GUARD();
  switch (o.kind) {
    case K::Each: {
      const SeqData* s = as_seq(vm, target);
      if (s == nullptr || s->data.empty()) return unchanged(target);
      const VMValue r = TVK_TRY(call1(vm, f, s->data[0]));
      return changed(with_seq_element(vm, target, 0, r));
    }
    case K::Slice: {
      const SeqData* s = as_seq(vm, target);
      if (s == nullptr) return unchanged(target);
      const auto [start, end] = slice_range(o, static_cast<int64_t>(s->data.size()));
      if (start >= end) return unchanged(target);
      const auto pos = static_cast<size_t>(start);
      const VMValue r = TVK_TRY(call1(vm, f, s->data[pos]));
      return changed(with_seq_element(vm, target, pos, r));
    }
    case K::Vals: {
      const VMMap* m = as_map(vm, target);
      if (m == nullptr || m->empty()) return unchanged(target);
      const VMValue r = TVK_TRY(call1(vm, f, first_map_entry(*m).second));
      return changed(with_first_map_value(vm, target, r));
    }
    case K::Keys:
      return over_first_key(vm, f, target);
    case K::Deep:
      return changed(TVK_TRY(call1(vm, f, target)));
    case K::Compose: {
      const OpticPath path = TVK_TRY(resolve_parts(vm, o.parts));
      return optic_over_first_composed(vm, path, f, target);
    }
    default: {
      // Key, Index, Some, Filtered, When, First, Custom, FalsyKey, Compare: read the first
      // focus, then store f's result with the setter (which tests a filter again).
      const VMValue x = TVK_TRY(optic_view_first(vm, o, target));
      if (x.is_nil()) return unchanged(target);
      const VMValue r = TVK_TRY(call1(vm, f, x));
      return changed(TVK_TRY(optic_set(vm, o, r, target)));
    }
  }
}

FirstResult optic_over_first_composed(VM& vm, PathView path, VMValue f, VMValue target) {
  TVK_OPTIC_DEPTH_GUARD();
  OpticPath flat;  // the path after a composition was spliced in
  for (;;) {
    if (path.empty()) return changed(TVK_TRY(call1(vm, f, target)));
    if (path.size() == 1) return optic_over_first_inner(vm, path[0], f, target);
    const OpticKind& first = path[0];
    const PathView rest = path.subspan(1);
    switch (first.kind) {
      case K::Filtered:
      case K::When:
      case K::FalsyKey:
      case K::Compare: {
        std::vector<VMValue> foci;
        TVK_TRY(optic_view_all(vm, first, target, foci));
        if (foci.empty()) return unchanged(target);
        path = rest;  // the filter's focus is the target itself
        continue;
      }
      case K::Deep:
        return optic_over_first_deep(vm, rest, f, target);
      case K::Compose: {
        OpticPath spliced = TVK_TRY(resolve_parts(vm, first.parts));
        spliced.insert(spliced.end(), rest.begin(), rest.end());
        flat = std::move(spliced);
        path = flat;
        continue;
      }
      case K::Each: {
        const SeqData* s = as_seq(vm, target);
        if (s == nullptr) return unchanged(target);
        const VMVector items = s->data;
        for (size_t i = 0; i < items.size(); ++i) {
          const auto [r, did] = TVK_TRY(optic_over_first_composed(vm, rest, f, items[i]));
          if (did) return changed(with_seq_element(vm, target, i, r));
        }
        return unchanged(target);
      }
      case K::Key:
      case K::Index: {
        const VMValue nested = TVK_TRY(optic_view(vm, first, target));
        const auto [r, did] = TVK_TRY(optic_over_first_composed(vm, rest, f, nested));
        if (!did) return unchanged(target);
        return changed(TVK_TRY(optic_set(vm, first, r, target)));
      }
      default: {
        // Slice, Vals, Keys, Some, First, Custom: through the first focus only.
        const VMValue v = TVK_TRY(optic_view(vm, first, target));
        if (v.is_nil()) return unchanged(target);
        const auto [r, did] = TVK_TRY(optic_over_first_composed(vm, rest, f, v));
        if (!did) return unchanged(target);
        switch (first.kind) {
          case K::Slice:
            return changed(with_seq_element(vm, target, slice_start(vm, first, target), r));
          case K::Vals:
            return changed(with_first_map_value(vm, target, r));
          case K::Keys:
            return Err(VMError::type_error("set not supported for keys optic"));
          default:
            return changed(TVK_TRY(optic_set(vm, first, r, target)));
        }
      }
    }
  }
}

FirstResult optic_over_first_deep(VM& vm, PathView rest, VMValue f, VMValue target) {
  return first_deep_search(vm, target, [&](VMValue node) {
    return optic_over_first_composed(vm, rest, f, node);
  });
}

}  // namespace tarvolk::vm
