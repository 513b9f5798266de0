// Update by function through optics: optic_over (the single-optic rules), optic_over_composed
// (the path rules), optic_over_deep_composed (the Deep walk) and the native over.
// Tested by tests/cpp/natives/optic_update_test.cpp.
//
// Every call of f is VM::apply(f, [focus]). Runs with collection inhibited (inside a native):
// new objects are held unrooted, and heap pointers are never kept across an allocation or a
// call (persistent handles and instances are copied first).
#include <vector>

#include "core/vm/natives/args.h"
#include "core/vm/natives/collections.h"
#include "core/vm/natives/optic_model.h"
#include "core/vm/natives/optic_walk.h"

namespace tarvolk::vm {

using namespace natives;
using K = OpticKind::Kind;

namespace {

OpticResult call2(VM& vm, VMValue f, VMValue x, VMValue y) {
  const VMValue args[2] = {x, y};
  return vm.apply(f, args);
}

VMValue alloc_map(VM& vm, VMMap m) { return VMValue::heap_ref(vm.heap().alloc(std::move(m))); }

// How a path step treats the value at its focus: f itself for a single optic, the rest of the
// path for a step that is not the last.
template <class Inner>
[[gnu::noinline]] OpticResult over_key(VM& vm, VMValue key, VMValue target, Inner inner) {
  const HeapObject* obj = live_object(vm, target);
  if (const VMMap* m = obj ? obj->as_map() : nullptr) {
    const VMMap map = *m;
    const VMValue old = vm.map_get(map, key).value_or(VMValue::nil());
    const VMValue r = TVK_TRY(inner(old));
    return Ok(alloc_map(vm, vm.map_insert(map, key, r)));
  }
  const VariantInstance* p = obj ? obj->as_variant() : nullptr;
  if (p == nullptr || !key.is_keyword()) return Ok(target);  // callers pass maps and instances
  const auto field = variant_field_lookup(vm, *p, key.intern_key());
  if (!field) return Ok(target);
  const VariantInstance inst = *p;  // the call below may move the heap cell
  const VMValue r = TVK_TRY(inner(field->first));
  return Ok(variant_with_field(vm, inst, field->second, r));
}

bool is_map_or_variant(const VM& vm, VMValue v) {
  const HeapObject* obj = live_object(vm, v);
  return obj != nullptr && (obj->as_map() != nullptr || obj->as_variant() != nullptr);
}

// Index: the element at the position replaced by inner(element); out of range: the target.
template <class Inner>
[[gnu::noinline]] OpticResult over_index(VM& vm, int64_t index, VMValue target, Inner inner) {
  const SeqData* s = as_seq(vm, target);
  const auto len = static_cast<int64_t>(s->data.size());
  const int64_t p = index >= 0 ? index : index + len;
  if (p < 0 || p >= len) return Ok(target);
  const VMValue r = TVK_TRY(inner(s->data[static_cast<size_t>(p)]));
  return Ok(with_seq_element(vm, target, static_cast<size_t>(p), r));
}

// Slice: every element of the range replaced by inner(element), in ascending order.
template <class Inner>
[[gnu::noinline]] OpticResult over_slice(VM& vm, const OpticKind& slice, VMValue target, Inner inner) {
  const SeqData* s = as_seq(vm, target);
  const SeqKind kind = s->kind;
  VMVector d = s->data;
  const auto [start, end] = slice_range(slice, static_cast<int64_t>(d.size()));
  for (int64_t i = start; i < end; ++i) {
    const auto pos = static_cast<size_t>(i);
    const VMValue r = TVK_TRY(inner(d[pos]));
    d = std::move(d).set(pos, r);
  }
  return Ok(new_seq(vm, std::move(d), kind));
}

// Each over a sequence: a new sequence of the same kind holding inner(element) in order.
template <class Inner>
[[gnu::noinline]] OpticResult over_each_seq(VM& vm, VMValue target, Inner inner) {
  const SeqData* s = as_seq(vm, target);
  const SeqKind kind = s->kind;
  const VMVector items = s->data;
  VMVector::Builder b;
  for (const VMValue item : items) b.push_back(TVK_TRY(inner(item)));
  return Ok(new_seq(vm, std::move(b).build(), kind));
}

// Vals / Keys: a new map (fresh hash keys) with inner applied to every value / key, filled by
// plain insertion in the target's iteration order (a later equal key wins).
template <class Inner>
[[gnu::noinline]] OpticResult over_map(VM& vm, bool keys, VMValue target, Inner inner) {
  const VMMap map = *as_map(vm, target);
  VMMap::Builder b;
  for (const auto& [k, v] : map) {
    if (keys) {
      b.insert(TVK_TRY(inner(k)), v);
    } else {
      b.insert(k, TVK_TRY(inner(v)));
    }
  }
  return Ok(alloc_map(vm, std::move(b).build()));
}

// Each over a set: a new set (fresh hash keys) of f's results, inserted unchanged.
[[gnu::noinline]] OpticResult over_each_set(VM& vm, VMValue f, VMValue target) {
  const VMSet members = *as_set(vm, target);
  VMSet::Builder b;
  for (const VMValue m : members) b.insert(TVK_TRY(call1(vm, f, m)));
  return Ok(VMValue::heap_ref(vm.heap().alloc(std::move(b).build())));
}

}  // namespace

// =============================================================================================
// Single-optic rules
// =============================================================================================

OpticResult optic_over(VM& vm, const OpticKind& o, VMValue f, VMValue target) {
  TVK_OPTIC_DEPTH_GUARD();
  auto apply_f = [&](VMValue x) { return call1(vm, f, x); };
  switch (o.kind) {
    case K::Key: {
      const VMValue key = TVK_TRY(get_key_value(vm, o.key));
      if (target.is_nil()) {
        const VMValue r = TVK_TRY(apply_f(VMValue::nil()));
        return Ok(alloc_map(vm, vm.map_insert(VMMap(), key, r)));
      }
      if (!is_map_or_variant(vm, target)) {
        return Err(VMError::type_error("key optic requires a map or variant"));
      }
      return over_key(vm, key, target, apply_f);
    }
    case K::Index:
      if (as_seq(vm, target) == nullptr) return Err(VMError::type_error("index optic requires a sequence"));
      return over_index(vm, o.index, target, apply_f);
    case K::Slice:
      if (as_seq(vm, target) == nullptr) return Err(VMError::type_error("slice optic requires a sequence"));
      return over_slice(vm, o, target, apply_f);
    case K::Each:
      if (as_seq(vm, target) != nullptr) return over_each_seq(vm, target, apply_f);
      if (as_set(vm, target) == nullptr) return Err(VMError::type_error("each optic requires a sequence or set"));
      return over_each_set(vm, f, target);
    case K::Vals:
      if (as_map(vm, target) == nullptr) return Err(VMError::type_error("vals optic requires a map"));
      return over_map(vm, /*keys=*/false, target, apply_f);
    case K::Keys:
      if (as_map(vm, target) == nullptr) return Err(VMError::type_error("keys optic requires a map"));
      return over_map(vm, /*keys=*/true, target, apply_f);
    case K::Deep:
      return optic_over_deep_composed(vm, PathView(), f, target);
    case K::Some:
      if (target.is_nil()) return Ok(target);
      return apply_f(target);
    case K::Compose: {
      if (o.parts.empty()) return apply_f(target);
      const OpticPath path = TVK_TRY(resolve_parts(vm, o.parts));
      return optic_over_composed(vm, path, f, target);
    }
    case K::Filtered:
    case K::When:
    case K::FalsyKey:
    case K::Compare: {
      const bool holds = TVK_TRY(filter_test(vm, o, target));
      if (!holds) return Ok(target);
      return apply_f(target);
    }
    case K::First:
      return optic_over_first(vm, o.key, f, target);
    case K::Custom: {
      const VMValue g = TVK_TRY(call1(vm, VMValue::heap_ref(o.get), target));
      const VMValue r = TVK_TRY(apply_f(g));
      return call2(vm, VMValue::heap_ref(o.set), target, r);
    }
  }
  return Ok(target);
}

// =============================================================================================
// Path rules
// =============================================================================================

OpticResult optic_over_composed(VM& vm, PathView path, VMValue f, VMValue target) {
  TVK_OPTIC_DEPTH_GUARD();
  OpticPath flat;  // the path after a composition or First was spliced in
  for (;;) {
    if (path.empty()) return call1(vm, f, target);
    if (path.size() == 1) return optic_over(vm, path[0], f, target);
    const OpticKind& first = path[0];
    const PathView rest = path.subspan(1);
    auto apply_rest = [&vm, rest, f](VMValue x) { return optic_over_composed(vm, rest, f, x); };
    switch (first.kind) {
      case K::Some:
        if (target.is_nil()) return Ok(target);
        path = rest;
        continue;
      case K::Key: {
        const VMValue key = TVK_TRY(get_key_value(vm, first.key));
        if (!is_map_or_variant(vm, target)) return Err(VMError::type_error("key requires map or variant"));
        return over_key(vm, key, target, apply_rest);
      }
      case K::Index:
        if (as_seq(vm, target) == nullptr) return Err(VMError::type_error("index requires sequence"));
        return over_index(vm, first.index, target, apply_rest);
      case K::Slice:
        if (as_seq(vm, target) == nullptr) return Err(VMError::type_error("slice optic requires a sequence"));
        return over_slice(vm, first, target, apply_rest);
      case K::Each:
        if (as_seq(vm, target) == nullptr) return Err(VMError::type_error("each requires sequence"));
        return over_each_seq(vm, target, apply_rest);
      case K::Vals:
        if (as_map(vm, target) == nullptr) return Err(VMError::type_error("vals requires map"));
        return over_map(vm, /*keys=*/false, target, apply_rest);
      case K::Keys:
        if (as_map(vm, target) == nullptr) return Err(VMError::type_error("keys optic requires a map"));
        return over_map(vm, /*keys=*/true, target, apply_rest);
      case K::Deep:
        return optic_over_deep_composed(vm, rest, f, target);
      case K::Compose:
        path = TVK_TRY(splice_parts(vm, first, rest, flat));
        continue;
      case K::Filtered:
      case K::When:
      case K::FalsyKey:
      case K::Compare: {
        const bool holds = TVK_TRY(filter_test(vm, first, target));
        if (!holds) return Ok(target);
        path = rest;
        continue;
      }
      case K::Custom: {
        const VMValue g = TVK_TRY(call1(vm, VMValue::heap_ref(first.get), target));
        const VMValue r = TVK_TRY(apply_rest(g));
        return call2(vm, VMValue::heap_ref(first.set), target, r);
      }
      case K::First: {
        // The whole remaining path is restricted to its first focus.
        OpticKind inner = TVK_TRY(load_optic(vm, first.key, "first requires an optic"));
        OpticPath restricted;
        if (inner.kind == K::Compose) {
          restricted = TVK_TRY(resolve_parts(vm, inner.parts));
        } else {
          restricted.push_back(std::move(inner));
        }
        restricted.insert(restricted.end(), rest.begin(), rest.end());
        const auto r = TVK_TRY(optic_over_first_composed(vm, restricted, f, target));
        return Ok(r.first);
      }
    }
    return Ok(target);
  }
}

// =============================================================================================
// Deep
// =============================================================================================

// With no rest, f reaches every value nested in its own results; after a path, only the
// values that the data held, so that what f stored is never updated again.
OpticResult optic_over_deep_composed(VM& vm, PathView rest, VMValue f, VMValue target) {
  const DeepChildren children = rest.empty() ? DeepChildren::OfResult : DeepChildren::Original;
  return deep_update_walk(vm, target, children, [&](VMValue node) -> OpticResult {
    if (rest.empty()) return call1(vm, f, node);
    // A TypeError from the rest of the path (f's included) leaves this node as it is.
    auto r = optic_over_composed(vm, rest, f, node);
    if (r.is_err() && r.error().kind == VMErrorKind::TypeError) return Ok(node);
    return r;
  });
}

// =============================================================================================
// Native
// =============================================================================================

// (over optic f target)
NativeResult native_over(VM& vm, Args args) {
  TVK_TRY(exactly(args, 3));
  const OpticKind optic = TVK_TRY(get_optic(vm, args[0]));
  return optic_over(vm, optic, args[1], args[2]);
}

}  // namespace tarvolk::vm
