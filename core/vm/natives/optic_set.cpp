// Setting through optics: optic_set (one optic kind), optic_set_composed (a path), the
// first-focus setting behind First (optic_set_first_composed, over the walk of optic_walk.h)
// and the native sett. Tested by tests/cpp/natives/optic_update_test.cpp.
//
// Runs with collection inhibited (inside a native): new objects are held unrooted, and heap
// pointers are not kept across allocations or calls (persistent handles are copied first).
#include <tuple>
#include <vector>

#include "core/vm/natives/args.h"
#include "core/vm/natives/collections.h"
#include "core/vm/natives/optic_model.h"
#include "core/vm/natives/optic_walk.h"

namespace tarvolk::vm {

using namespace natives;
using K = OpticKind::Kind;

namespace {

// A sequence of `n` copies of `v`.
[[gnu::noinline]] VMVector filled(size_t n, VMValue v) {
  VMVector::Builder b;
  for (size_t i = 0; i < n; ++i) b.push_back(v);
  return std::move(b).build();
}

// A new map (fresh hash keys) with the keys of `m`, each bound to `v`.
[[gnu::noinline]] VMValue map_with_all_values(VM& vm, const VMMap& m, VMValue v) {
  VMMap::Builder b;
  for (const auto& [k, x] : m) b.insert(k, v);
  return VMValue::heap_ref(vm.heap().alloc(std::move(b).build()));
}

VMValue alloc_map(VM& vm, VMMap m) { return VMValue::heap_ref(vm.heap().alloc(std::move(m))); }

// The path that First's inner optic stands for: the parts of a Compose, else the optic alone.
Result<OpticPath, VMError> first_inner_path(const VM& vm, HeapKey inner_key) {
  OpticKind inner = TVK_TRY(load_optic(vm, inner_key, "first requires an optic"));
  if (inner.kind == K::Compose) return resolve_parts(vm, inner.parts);
  OpticPath path;
  path.push_back(std::move(inner));
  return Ok(std::move(path));
}

}  // namespace

// =============================================================================================
// One optic kind
// =============================================================================================

OpticResult optic_set(VM& vm, const OpticKind& o, VMValue new_val, VMValue data) {
  TVK_OPTIC_DEPTH_GUARD();
  switch (o.kind) {
    case K::Key: {
      const VMValue key = TVK_TRY(get_key_value(vm, o.key));
      if (data.is_nil()) return Ok(alloc_map(vm, vm.map_insert(VMMap(), key, new_val)));
      if (const HeapObject* obj = live_object(vm, data)) {
        if (const VMMap* m = obj->as_map()) return Ok(alloc_map(vm, vm.map_insert(*m, key, new_val)));
        if (const VariantInstance* inst = obj->as_variant()) {
          if (!key.is_keyword()) return Ok(data);
          const auto f = variant_field_lookup(vm, *inst, key.intern_key());
          if (!f) return Ok(data);
          return Ok(variant_with_field(vm, *inst, f->second, new_val));
        }
      }
      return Err(VMError::type_error("key optic requires a map or variant"));
    }
    case K::Index: {
      const SeqData* s = as_seq(vm, data);
      if (s == nullptr) return Err(VMError::type_error("index optic requires a sequence"));
      const auto len = static_cast<int64_t>(s->data.size());
      const int64_t idx = o.index >= 0 ? o.index : o.index + len;
      if (idx < 0 || idx >= len) return Ok(data);
      return Ok(with_seq_element(vm, data, static_cast<size_t>(idx), new_val));
    }
    case K::Slice: {
      const SeqData* s = as_seq(vm, data);
      if (s == nullptr) return Err(VMError::type_error("slice optic requires a sequence"));
      const SeqKind kind = s->kind;
      VMVector d = s->data;
      const auto [start, end] = slice_range(o, static_cast<int64_t>(d.size()));
      for (int64_t i = start; i < end; ++i) d = std::move(d).set(static_cast<size_t>(i), new_val);
      return Ok(new_seq(vm, std::move(d), kind));
    }
    case K::Each: {
      const SeqData* s = as_seq(vm, data);
      if (s == nullptr) return Err(VMError::type_error("each optic requires a sequence"));
      const SeqKind kind = s->kind;
      return Ok(new_seq(vm, filled(s->data.size(), new_val), kind));
    }
    case K::Vals: {
      const VMMap* m = as_map(vm, data);
      if (m == nullptr) return Err(VMError::type_error("vals optic requires a map"));
      const VMMap map = *m;
      return Ok(map_with_all_values(vm, map, new_val));
    }
    case K::Keys:
      return Err(VMError::type_error("set not supported for keys optic"));
    case K::Deep: {
      // Only the top-level children are replaced.
      const HeapObject* obj = live_object(vm, data);
      if (const SeqData* s = obj ? obj->as_seq() : nullptr) {
        const SeqKind kind = s->kind;
        return Ok(new_seq(vm, filled(s->data.size(), new_val), kind));
      }
      if (const VMMap* m = obj ? obj->as_map() : nullptr) {
        const VMMap map = *m;
        return Ok(map_with_all_values(vm, map, new_val));
      }
      return Ok(new_val);
    }
    case K::Some:
      return Ok(data.is_nil() ? data : new_val);
    case K::Compose: {
      if (o.parts.empty()) return Ok(new_val);
      const OpticPath path = TVK_TRY(resolve_parts(vm, o.parts));
      return optic_set_composed(vm, path, new_val, data);
    }
    case K::Filtered:
    case K::When:
    case K::FalsyKey:
    case K::Compare: {
      const bool holds = TVK_TRY(filter_test(vm, o, data));
      return Ok(holds ? new_val : data);
    }
    case K::First: {
      const OpticPath path = TVK_TRY(first_inner_path(vm, o.key));
      const auto r = TVK_TRY(optic_set_first_composed(vm, path, new_val, data));
      return Ok(r.first);
    }
    case K::Custom: {
      const VMValue args[2] = {data, new_val};
      return vm.apply(VMValue::heap_ref(o.set), args);
    }
  }
  return Ok(data);
}

// =============================================================================================
// Paths
// =============================================================================================

namespace {

// A path whose first step is Slice, Each or Vals: each focus of that step gets the rest of
// the path set in it, in order (ascending positions, map iteration order); the target is
// rebuilt as optic_set through that step rebuilds it. Out of line to keep the frame of the
// path recursion small.
[[gnu::noinline]] OpticResult set_each_focus(VM& vm, const OpticKind& first, PathView rest,
                                             VMValue new_val, VMValue data) {
  auto inner = [&](VMValue x) { return optic_set_composed(vm, rest, new_val, x); };
  if (first.kind == K::Vals) {
    const VMMap* m = as_map(vm, data);
    if (m == nullptr) return Err(VMError::type_error("vals optic requires a map"));
    const VMMap map = *m;
    VMMap::Builder b;
    for (const auto& [k, v] : map) b.insert(k, TVK_TRY(inner(v)));
    return Ok(alloc_map(vm, std::move(b).build()));
  }
  const SeqData* s = as_seq(vm, data);
  if (s == nullptr) {
    return Err(VMError::type_error(first.kind == K::Slice ? "slice optic requires a sequence"
                                                          : "each optic requires a sequence"));
  }
  const SeqKind kind = s->kind;
  VMVector d = s->data;
  int64_t start = 0;
  int64_t end = static_cast<int64_t>(d.size());
  if (first.kind == K::Slice) std::tie(start, end) = slice_range(first, end);
  for (int64_t i = start; i < end; ++i) {
    const auto pos = static_cast<size_t>(i);
    const VMValue x = TVK_TRY(inner(d[pos]));
    d = std::move(d).set(pos, x);
  }
  return Ok(new_seq(vm, std::move(d), kind));
}

// A path whose first step is Deep, followed by more steps: every node in pre-order gets the
// rest of the path set in it, as the Deep update by function does; a node on which that
// fails with a TypeError is left as it is. The walk goes on into the children that the node
// had and that the setting left in place, never into the values it stored, so it ends
// whatever those values hold.
[[gnu::noinline]] OpticResult set_deep_composed(VM& vm, PathView rest, VMValue new_val,
                                                VMValue data) {
  return deep_update_walk(vm, data, DeepChildren::Original, [&](VMValue node) -> OpticResult {
    auto r = optic_set_composed(vm, rest, new_val, node);
    if (r.is_err() && r.error().kind == VMErrorKind::TypeError) return Ok(node);
    return r;
  });
}

}  // namespace

OpticResult optic_set_composed(VM& vm, PathView optics, VMValue new_val, VMValue data) {
  TVK_OPTIC_DEPTH_GUARD();
  OpticPath flat;  // the path after a leading composition was spliced in
  for (;;) {
    if (optics.empty()) return Ok(new_val);
    if (optics.size() == 1) return optic_set(vm, optics[0], new_val, data);
    const OpticKind& first = optics[0];
    const PathView rest = optics.subspan(1);
    switch (first.kind) {
      case K::Compose:
        optics = TVK_TRY(splice_parts(vm, first, rest, flat));
        continue;
      case K::Slice:
      case K::Each:
      case K::Vals:
        return set_each_focus(vm, first, rest, new_val, data);
      case K::Deep:
        return set_deep_composed(vm, rest, new_val, data);
      default: {
        const VMValue nested = TVK_TRY(optic_view(vm, first, data));
        const VMValue new_nested = TVK_TRY(optic_set_composed(vm, rest, new_val, nested));
        return optic_set(vm, first, new_nested, data);
      }
    }
  }
}

// =============================================================================================
// First focus
// =============================================================================================

namespace {

// The focus of a first-focus setting: new_val takes its place. A last step that has no
// first focus (optic_view_first gives nil) finds nothing; a last Compose, once it has one, is
// walked as its parts.
struct SetFirst {
  VM& vm;
  VMValue new_val;
  static constexpr bool kKeyIntoNil = false;
  FirstResult at_target(VMValue) const { return focus_found(new_val); }
  LastStepResult at_last(const OpticKind& o, VMValue data) const {
    const VMValue focused = TVK_TRY(optic_view_first(vm, o, data));
    if (focused.is_nil()) return Ok(std::make_pair(data, false));
    switch (o.kind) {
      case K::Each:
        if (as_seq(vm, data) == nullptr) {
          return Err(VMError::type_error("each optic requires a sequence"));
        }
        return Ok(std::make_pair(with_seq_element(vm, data, 0, new_val), true));
      case K::Vals:
        return Ok(std::make_pair(with_first_map_value(vm, data, new_val), true));
      case K::Slice:
        return Ok(
            std::make_pair(with_seq_element(vm, data, slice_start(vm, o, data), new_val), true));
      case K::Deep:
        return Ok(std::make_pair(new_val, true));
      case K::Keys:
        return Err(VMError::type_error("set not supported for keys optic"));
      case K::Compose:
        return Ok(std::nullopt);
      default:
        return Ok(std::make_pair(TVK_TRY(optic_set(vm, o, new_val, data)), true));
    }
  }
};

}  // namespace

FirstResult optic_set_first_composed(VM& vm, PathView optics, VMValue new_val, VMValue data) {
  return first_focus_walk(vm, optics, data, SetFirst{vm, new_val});
}

// =============================================================================================
// Native
// =============================================================================================

// (sett optic new-value target)
NativeResult native_sett(VM& vm, Args args) {
  TVK_TRY(exactly(args, 3));
  const OpticKind optic = TVK_TRY(get_optic(vm, args[0]));
  return optic_set(vm, optic, args[1], args[2]);
}

}  // namespace tarvolk::vm
