// The optic model: key boxes and heap optics, the coercion get_optic, the filter tests, the
// readers (single focus, all foci, first focus) and the optic constructor natives view,
// view-all, *>, <*, _idx, filtered, _slice, _when, _first and lens.
// Tested by tests/cpp/natives/optic_test.cpp.
//
// Every function runs with collection inhibited (inside a native); see optic_model.h for the
// rules on heap pointers and depth.
#include "core/vm/natives/optic_model.h"

#include <algorithm>
#include <forward_list>
#include <string>
#include <tuple>

#include "core/support/stack_bounds.h"
#include "core/vm/natives/args.h"
#include "core/vm/natives/collections.h"
#include "core/vm/natives/optic_path.h"
#include "core/vm/natives/optic_walk.h"

namespace tarvolk::vm {

using namespace natives;
using K = OpticKind::Kind;

// =============================================================================================
// Depth bound
// =============================================================================================

thread_local uint32_t OpticNesting::unknown_stack_depth_ = 0;

OpticNesting::OpticNesting() {
  const uintptr_t floor = stack_floor(VM::kNestingStackReserve);
  if (floor != 0) {
    ok_ = current_frame_address() > floor;
    return;
  }
  counted_ = true;
  ok_ = ++unknown_stack_depth_ <= VM::kMaxNestingUnknownStack;
}

VMError optic_nesting_error() {
  return VMError::value_error("stack overflow: optics nested too deeply for the C++ stack");
}

VMError deep_walk_depth_error() {
  return VMError::value_error("stack overflow: deep update nested more than " +
                              std::to_string(kMaxDeepWalkDepth) + " levels deep");
}

// Out of line: the walks that call these keep no room in their frames for them.
[[gnu::noinline]] CallbackScope::Mark kept_mark(VM& vm) {
  const CallbackScope* scope = CallbackScope::keeping_everything(vm);
  return scope != nullptr ? scope->mark() : CallbackScope::Mark{};
}

[[gnu::noinline]] void keep_only(VM& vm, CallbackScope::Mark m, VMValue v) {
  if (CallbackScope* scope = CallbackScope::keeping_everything(vm)) {
    scope->release(m);
    scope->keep(v);
  }
}

[[gnu::noinline]] void forget_since(VM& vm, CallbackScope::Mark m) {
  if (CallbackScope* scope = CallbackScope::keeping_everything(vm)) scope->release(m);
}

PassOverHold::PassOverHold(VM& vm) : scope_(CallbackScope::keeping_everything(vm)) {
  if (scope_ != nullptr) scope_->open_pass_over();
}

VMError target_mismatch(std::string_view text) {
  VMError e = VMError::type_error(text);
  e.optic_target_mismatch.set = true;
  return e;
}

// =============================================================================================
// Heap helpers
// =============================================================================================

VMValue new_optic(VM& vm, OpticKind kind) {
  return VMValue::heap_ref(vm.heap().alloc(std::move(kind)));
}

HeapKey new_key_box(VM& vm, VMValue value) { return vm.heap().alloc(KeyBox{value}); }

const OpticKind* optic_at(const VM& vm, HeapKey key) {
  const HeapObject* o = vm.heap().get(key);
  return o ? o->as_optic() : nullptr;
}

Result<OpticKind, VMError> load_optic(const VM& vm, HeapKey key, std::string_view message) {
  const OpticKind* o = optic_at(vm, key);
  if (o == nullptr) return Err(VMError::type_error(message));
  return Ok(OpticKind(*o));
}

Result<void, VMError> innermost_of_first(const VM& vm, const OpticKind& first,
                                         OpticKind& inner) {
  inner = TVK_OPTIC_TRY(load_optic(vm, first.key, "first requires an optic"));
  while (inner.kind == K::First) {
    inner = TVK_OPTIC_TRY(load_optic(vm, inner.key, "first requires an optic"));
  }
  return Ok();
}

const OpticKind* first_inside(const VM& vm, const OpticKind& first) {
  const OpticKind* inner = optic_at(vm, first.key);
  while (inner != nullptr && inner->kind == K::Compose && inner->parts.size() == 1) {
    inner = optic_at(vm, inner->parts[0]);
  }
  return inner != nullptr && inner->kind == K::First ? inner : nullptr;
}

Result<OpticPath, VMError> resolve_parts(const VM& vm, const std::vector<HeapKey>& parts) {
  OpticPath path;
  path.reserve(parts.size());
  for (const HeapKey k : parts) {
    const OpticKind* o = optic_at(vm, k);
    if (o == nullptr) return Err(VMError::type_error("compose requires optics"));
    path.push_back(*o);
  }
  return Ok(std::move(path));
}

Result<VMValue, VMError> get_key_value(const VM& vm, HeapKey key) {
  const HeapObject* o = vm.heap().get(key);
  const KeyBox* box = o ? o->as_key_box() : nullptr;
  if (box == nullptr) return Err(VMError::type_error("expected a key box"));
  return Ok(box->value);
}

int64_t normalize_slice_bound(int64_t bound, int64_t n) {
  if (bound >= 0) return bound;
  return std::max<int64_t>(0, bound + n);  // bound < 0 <= n: no overflow
}

std::pair<int64_t, int64_t> slice_range(const OpticKind& slice, int64_t n) {
  const int64_t start = slice.from ? normalize_slice_bound(*slice.from, n) : 0;
  const int64_t end = slice.to ? std::min(normalize_slice_bound(*slice.to, n), n) : n;
  return {start, end};
}

// =============================================================================================
// Children of nodes
// =============================================================================================

NodeChildren node_children(const VM& vm, VMValue node) {
  NodeChildren c;
  const HeapObject* o = live_object(vm, node);
  if (o == nullptr) return c;
  switch (o->kind()) {
    case HeapKind::Seq:
      c.kind = NodeChildren::Kind::Seq;
      c.seq = o->as_seq()->data;
      c.seq_kind = o->as_seq()->kind;
      break;
    case HeapKind::Map:
      c.kind = NodeChildren::Kind::Map;
      c.map = *o->as_map();
      c.keys.reserve(c.map.size());
      c.values.reserve(c.map.size());
      for (const auto& [k, v] : c.map) {
        c.keys.push_back(k);
        c.values.push_back(v);
      }
      break;
    case HeapKind::Variant:
      c.kind = NodeChildren::Kind::Variant;
      c.tag = o->as_variant()->tag;
      c.values.assign(o->as_variant()->fields.begin(), o->as_variant()->fields.end());
      break;
    default:
      break;
  }
  return c;
}

VMValue replace_child(VM& vm, const NodeChildren& c, size_t i, VMValue v) {
  switch (c.kind) {
    case NodeChildren::Kind::Seq:
      return new_seq(vm, c.seq.set(i, v), c.seq_kind);
    case NodeChildren::Kind::Map:
      return VMValue::heap_ref(vm.heap().alloc(c.map.insert(c.keys[i], v)));
    case NodeChildren::Kind::Variant: {
      VariantInstance inst{c.tag, {c.values.begin(), c.values.end()}};
      inst.fields[i] = v;
      return VMValue::heap_ref(vm.heap().intern_variant(std::move(inst)));
    }
    case NodeChildren::Kind::None:
      break;
  }
  return v;
}

std::optional<VMValue> original_child(const NodeChildren& before, const NodeChildren& updated,
                                      size_t i) {
  if (before.kind != updated.kind) return std::nullopt;
  switch (updated.kind) {
    case NodeChildren::Kind::Variant:
      if (before.tag != updated.tag) return std::nullopt;
      [[fallthrough]];
    case NodeChildren::Kind::Seq:
      if (i < before.size()) return before.at(i);
      return std::nullopt;
    case NodeChildren::Kind::Map:
      if (const VMValue* v = before.map.find(updated.keys[i])) return *v;
      return std::nullopt;
    case NodeChildren::Kind::None:
      break;
  }
  return std::nullopt;
}

std::vector<bool> written_children(VM& vm, const Written& w, const FanOut* listed,
                                   const NodeChildren& c, bool whole_is_all) {
  using W = Written::Kind;
  const size_t n = c.size();
  const bool map = c.kind == NodeChildren::Kind::Map;
  std::vector<bool> out(n, false);
  switch (w.kind) {
    case W::Nowhere:
      break;
    case W::Whole:
      if (whole_is_all) out.assign(n, true);
      break;
    case W::All:
      out.assign(n, true);
      break;
    case W::Index:
      if (!map && w.from < n) out[w.from] = true;
      break;
    case W::Key:
    case W::Entry:
      if (map) {
        // A key given to a setter is stored canonicalised; a key taken from the map, as it is.
        const VMValue k = w.kind == W::Key ? vm.canonicalize_key(w.key) : w.key;
        for (size_t i = 0; i < n; ++i) out[i] = c.keys[i] == k;
      }
      break;
    case W::Range:
      if (c.kind == NodeChildren::Kind::Seq) {
        for (size_t i = w.from; i < std::min(w.to, n); ++i) out[i] = true;
      }
      break;
    case W::Listed: {
      const FanOut& fan = *listed;
      if (fan.inputs.kind == NodeChildren::Kind::Map) {
        if (!map) break;
        FastHashSet<VMValue, VMValueHash, VMValueEq> keys;
        for (size_t j = 0; j < fan.wrote.size(); ++j) {
          if (fan.wrote[j]) keys.insert(fan.inputs.keys[j]);
        }
        for (size_t i = 0; i < n; ++i) out[i] = keys.contains(c.keys[i]);
      } else if (c.kind == NodeChildren::Kind::Seq) {
        for (size_t j = 0; j < fan.wrote.size() && w.from + j < n; ++j) {
          if (fan.wrote[j]) out[w.from + j] = true;
        }
      }
      break;
    }
  }
  return out;
}

VMValue rebuild_children(VM& vm, const NodeChildren& c, ValueList values) {
  switch (c.kind) {
    case NodeChildren::Kind::Seq:
      return new_seq(vm, VMVector::from_range(values.begin(), values.end()), c.seq_kind);
    case NodeChildren::Kind::Map: {
      VMMap::Builder b;
      for (size_t i = 0; i < values.size(); ++i) b.insert(c.keys[i], values[i]);
      return VMValue::heap_ref(vm.heap().alloc(std::move(b).build()));
    }
    case NodeChildren::Kind::Variant:
      return VMValue::heap_ref(
          vm.heap().intern_variant(VariantInstance{c.tag, {values.begin(), values.end()}}));
    case NodeChildren::Kind::None:
      break;
  }
  return VMValue::nil();
}

// Out of line: collection iterators are large, and these are called from recursive code.
[[gnu::noinline]] std::pair<VMValue, VMValue> first_map_entry(const VMMap& map) {
  const auto& e = *map.begin();
  return {e.first, e.second};
}

[[gnu::noinline]] VMValue first_set_member(const VMSet& set) { return *set.begin(); }

VMValue with_seq_element(VM& vm, VMValue seq, size_t i, VMValue v) {
  const SeqData* s = as_seq(vm, seq);
  if (s == nullptr || i >= s->data.size()) return seq;  // callers have checked both
  const SeqKind kind = s->kind;
  VMVector data = s->data.set(i, v);
  return new_seq(vm, std::move(data), kind);
}

VMValue with_first_map_value(VM& vm, VMValue map, VMValue v) {
  const VMMap* m = as_map(vm, map);
  if (m == nullptr || m->empty()) return map;  // callers have checked both
  VMMap updated = m->insert(first_map_entry(*m).first, v);
  return VMValue::heap_ref(vm.heap().alloc(std::move(updated)));
}

void push_children_reversed(const VM& vm, VMValue v, ValueList& stack, bool sets) {
  const HeapObject* o = live_object(vm, v);
  if (o == nullptr) return;
  const size_t base = stack.size();
  switch (o->kind()) {
    case HeapKind::Seq: {
      const VMVector& data = o->as_seq()->data;
      stack.insert(stack.end(), data.begin(), data.end());
      break;
    }
    case HeapKind::Set:
      if (!sets) return;
      for (const VMValue& m : *o->as_set()) stack.push_back(m);
      break;
    case HeapKind::Map:
      for (const auto& [k, x] : *o->as_map()) stack.push_back(x);
      break;
    case HeapKind::Variant: {
      const auto& fields = o->as_variant()->fields;
      stack.insert(stack.end(), fields.begin(), fields.end());
      break;
    }
    default:
      return;
  }
  std::reverse(stack.begin() + static_cast<std::ptrdiff_t>(base), stack.end());
}

void collect_deep_vm(const VM& vm, VMValue data, ValueList& results) {
  ValueList stack;
  push_children_reversed(vm, data, stack, /*sets=*/true);
  while (!stack.empty()) {
    const VMValue v = stack.back();
    stack.pop_back();
    results.push_back(v);
    push_children_reversed(vm, v, stack, /*sets=*/true);
  }
}

// =============================================================================================
// Coercion
// =============================================================================================

namespace {

// The coerced vector at `value`, or nullptr for anything else.
const SeqData* as_vector(const VM& vm, VMValue value) {
  const SeqData* seq = as_seq(vm, value);
  return seq != nullptr && seq->kind == SeqKind::Vector ? seq : nullptr;
}

// get_optic of a value other than a vector.
Result<OpticKind, VMError> coerce_one(VM& vm, VMValue value) {
  switch (value.tag()) {
    case ValueTag::Keyword:
    case ValueTag::Symbol:
      return Ok(OpticKind::with_key(K::Key, new_key_box(vm, value)));
    case ValueTag::Int: {
      OpticKind o = OpticKind::simple(K::Index);
      o.index = value.int_value();
      return Ok(std::move(o));
    }
    case ValueTag::HeapRef:
      break;
    default:
      return Err(VMError::type_error("expected an optic"));
  }
  const HeapObject* obj = live_object(vm, value);
  if (obj == nullptr) return Err(VMError::type_error("expected an optic"));
  if (obj->as_string() != nullptr) return Ok(OpticKind::with_key(K::Key, new_key_box(vm, value)));
  if (const OpticKind* o = obj->as_optic()) return Ok(OpticKind(*o));
  return Err(VMError::type_error("expected an optic"));
}

}  // namespace

Result<OpticKind, VMError> get_optic(VM& vm, VMValue value) {
  const SeqData* seq = as_vector(vm, value);
  if (seq == nullptr) return coerce_one(vm, value);
  // Vectors inside vectors, to any depth, with a stack of the compositions being built: each
  // element in order, a vector's elements before the vector's own optic object.
  struct Level {
    VMVector elems;  // a copy: allocation below may move the heap cell
    size_t next = 0;
    OpticKind compose;
  };
  auto open = [](const SeqData& s) {
    Level l{s.data, 0, OpticKind::simple(K::Compose)};
    l.compose.parts.reserve(l.elems.size());
    return l;
  };
  FrameStack<Level> levels;
  levels.push_back(open(*seq));
  for (;;) {
    Level& top = levels.back();
    if (top.next == top.elems.size()) {
      OpticKind done = std::move(top.compose);
      levels.pop_back();
      if (levels.empty()) return Ok(std::move(done));
      levels.back().compose.parts.push_back(new_optic(vm, std::move(done)).heap_key());
      continue;
    }
    const VMValue e = top.elems[top.next++];
    if (const SeqData* inner = as_vector(vm, e)) {
      levels.push_back(open(*inner));  // `top` is not used after this
      continue;
    }
    OpticKind part = TVK_OPTIC_TRY(coerce_one(vm, e));
    top.compose.parts.push_back(new_optic(vm, std::move(part)).heap_key());
  }
}

// =============================================================================================
// Tests of the filter kinds
// =============================================================================================

bool compare_vm_values(VM& vm, VMValue a, VMValue b, heap::CompareOp op) {
  using Op = heap::CompareOp;
  switch (op) {
    case Op::Eq: return vm.values_equal(a, b);
    case Op::Neq: return !vm.values_equal(a, b);
    default: break;
  }
  auto number = [](VMValue v) -> std::optional<double> {
    if (v.is_int()) return static_cast<double>(v.int_value());
    if (v.is_float()) return v.float_value();
    return std::nullopt;
  };
  const auto x = number(a);
  const auto y = number(b);
  if (!x || !y) return false;
  switch (op) {
    case Op::Gt: return *x > *y;
    case Op::Lt: return *x < *y;
    case Op::Gte: return *x >= *y;
    case Op::Lte: return *x <= *y;
    default: return false;
  }
}

namespace {

// A predicate or getter called with one argument (a predicate's result, which is only tested,
// not kept by the native's scope). Its error is the function's own, so it comes back without
// the target-mismatch mark even when the function read an optic itself.
OpticResult apply_user_fn(VM& vm, VMValue fn, VMValue target, bool keep_result = true) {
  const VMValue arg[1] = {target};
  OpticResult r = call_back(vm, fn, arg, keep_result);
  if (r.is_err()) r.error().optic_target_mismatch.set = false;
  return r;
}

// The value under `key` in `target` for FalsyKey and Compare: a map's entry (canonical key),
// a data-type instance's field for a keyword key; nothing otherwise.
std::optional<VMValue> entry_of(VM& vm, VMValue target, VMValue key) {
  const HeapObject* o = live_object(vm, target);
  if (o == nullptr) return std::nullopt;
  if (const VMMap* m = o->as_map()) return vm.map_get(*m, key);
  if (const VariantInstance* inst = o->as_variant()) {
    if (!key.is_keyword()) return std::nullopt;
    auto f = variant_field_lookup(vm, *inst, key.intern_key());
    if (f) return f->first;
  }
  return std::nullopt;
}

// The tests, each out of line, so that a predicate runs under the frame of the one test that
// calls it. The test of a Filtered over a keyword `k` (the map entry or data-type field under
// it is truthy), or over anything else that is not a function (never holds):
[[gnu::noinline]] Result<bool, VMError> test_by_key(VM& vm, VMValue k, VMValue target) {
  if (!k.is_keyword()) return Ok(false);
  const HeapObject* t = live_object(vm, target);
  if (t == nullptr) return Ok(false);
  if (const VMMap* m = t->as_map()) {
    const VMValue* v = m->find(k);
    return Ok(v != nullptr && v->is_truthy());
  }
  if (const VariantInstance* inst = t->as_variant()) {
    auto f = variant_field_lookup(vm, *inst, k.intern_key());
    return Ok(f.has_value() && f->first.is_truthy());
  }
  return Ok(false);
}

// The test of a Filtered or When optic: its predicate called on the target, the predicate being
// the native function in its key box or the referenced object itself (a closure, or whatever
// VM::apply makes of it); a Filtered whose box holds anything else tests the key (test_by_key).
[[gnu::noinline]] Result<bool, VMError> test_by_predicate(VM& vm, const OpticKind& optic,
                                                          VMValue target) {
  VMValue predicate = VMValue::heap_ref(optic.key);
  const HeapObject* o = vm.heap().get(optic.key);
  if (const KeyBox* box = o ? o->as_key_box() : nullptr) {
    if (box->value.is_native_fn()) {
      predicate = box->value;
    } else if (optic.kind == K::Filtered) {
      return test_by_key(vm, box->value, target);
    }
  }
  const VMValue r = TVK_OPTIC_TRY(apply_user_fn(vm, predicate, target, /*keep_result=*/false));
  return Ok(r.is_truthy());
}

// The tests of FalsyKey and Compare, on the entry under their key.
[[gnu::noinline]] Result<bool, VMError> test_entry(VM& vm, const OpticKind& optic,
                                                   VMValue target) {
  const VMValue key = TVK_OPTIC_TRY(get_key_value(vm, optic.key));
  if (optic.kind == K::Compare) {
    const VMValue a = entry_of(vm, target, key).value_or(VMValue::nil());
    return Ok(compare_vm_values(vm, a, optic.value, optic.op));
  }
  const HeapObject* t = live_object(vm, target);
  if (t != nullptr && (t->as_map() != nullptr || t->as_variant() != nullptr)) {
    if (t->as_variant() != nullptr && !key.is_keyword()) return Ok(true);
    const auto v = entry_of(vm, target, key);
    return Ok(!v || v->is_falsy());
  }
  return Ok(true);
}

}  // namespace

Result<bool, VMError> filter_test(VM& vm, const OpticKind& optic, VMValue target) {
  switch (optic.kind) {
    case K::Filtered:
    case K::When:
      return test_by_predicate(vm, optic, target);
    case K::FalsyKey:
    case K::Compare:
      return test_entry(vm, optic, target);
    default:
      return Ok(false);
  }
}

Result<bool, VMError> passes_test(VM& vm, const OpticKind& optic, VMValue target) {
  if (optic.kind == K::Some) return Ok(!target.is_nil());
  return filter_test(vm, optic, target);
}

// =============================================================================================
// Reading
// =============================================================================================

namespace {

// Out of line, so that the recursive readers keep small frames (collection iterators are
// large objects).
[[gnu::noinline]] void append_set_members(const VMSet& set, ValueList& out) {
  for (const VMValue& m : set) out.push_back(m);
}
[[gnu::noinline]] void append_map_entries(const VMMap& map, bool keys, ValueList& out) {
  for (const auto& [k, v] : map) out.push_back(keys ? k : v);
}

}  // namespace

Result<StepFoci, VMError> step_foci(const VM& vm, const OpticKind& s, VMValue x) {
  StepFoci foci;
  const HeapObject* obj = live_object(vm, x);
  if (s.kind == K::Each || s.kind == K::Slice) {
    const SeqData* seq = obj ? obj->as_seq() : nullptr;
    if (seq == nullptr) {
      if (s.kind == K::Each || x.is_nil()) return Ok(std::move(foci));
      return Err(target_mismatch("slice requires a sequence"));
    }
    foci.items = seq->data;
    foci.end = seq->data.size();
    if (s.kind == K::Slice) {
      const auto [start, end] = slice_range(s, static_cast<int64_t>(foci.end));
      foci.begin = static_cast<size_t>(start);
      foci.end = static_cast<size_t>(std::max(start, end));
    }
    return Ok(std::move(foci));
  }
  const VMMap* m = obj ? obj->as_map() : nullptr;
  if (m == nullptr) {
    return Err(target_mismatch(s.kind == K::Vals ? "vals requires a map" : "keys requires a map"));
  }
  ValueList entries;
  append_map_entries(*m, s.kind == K::Keys, entries);
  foci.items = VMVector::from_range(entries.begin(), entries.end());
  foci.end = entries.size();
  return Ok(std::move(foci));
}

namespace {

// The first focus of a traversal (Slice, Each, Vals, Keys, Deep), which is also its single
// focus: the first element of its all-foci view, without building that list.
[[gnu::noinline]] OpticResult first_of_traversal(VM& vm, const OpticKind& o, VMValue data) {
  if (o.kind == K::Deep) return Ok(data);
  const HeapObject* obj = live_object(vm, data);
  switch (o.kind) {
    case K::Slice: {
      if (data.is_nil()) return Ok(VMValue::nil());
      const SeqData* s = obj ? obj->as_seq() : nullptr;
      if (s == nullptr) return Err(target_mismatch("slice requires a sequence"));
      const auto [start, end] = slice_range(o, static_cast<int64_t>(s->data.size()));
      return Ok(start < end ? s->data[static_cast<size_t>(start)] : VMValue::nil());
    }
    case K::Each: {
      if (data.is_nil()) return Ok(VMValue::nil());
      if (const SeqData* s = obj ? obj->as_seq() : nullptr) {
        return Ok(s->data.empty() ? VMValue::nil() : s->data[0]);
      }
      if (const VMSet* set = obj ? obj->as_set() : nullptr) {
        return Ok(set->empty() ? VMValue::nil() : first_set_member(*set));
      }
      return Err(target_mismatch("each requires a sequence or set"));
    }
    case K::Vals:
    case K::Keys: {
      const VMMap* m = obj ? obj->as_map() : nullptr;
      if (m == nullptr) {
        return Err(target_mismatch(o.kind == K::Vals ? "vals requires a map" : "keys requires a map"));
      }
      if (m->empty()) return Ok(VMValue::nil());
      const auto [k, v] = first_map_entry(*m);
      return Ok(o.kind == K::Vals ? v : k);
    }
    default:
      return Ok(VMValue::nil());
  }
}

}  // namespace

namespace {

// The single focus through a Key (out of line, as are the other reads below: view_step hands
// them on without a frame of its own).
[[gnu::noinline]] OpticResult view_key(VM& vm, const OpticKind& o, VMValue data) {
  const VMValue key = TVK_OPTIC_TRY(get_key_value(vm, o.key));
  if (data.is_nil()) return Ok(VMValue::nil());
  if (const HeapObject* obj = live_object(vm, data)) {
    if (const VMMap* m = obj->as_map()) return Ok(vm.map_get(*m, key).value_or(VMValue::nil()));
    if (const VariantInstance* inst = obj->as_variant()) {
      if (!key.is_keyword()) return Ok(VMValue::nil());
      auto f = variant_field_lookup(vm, *inst, key.intern_key());
      return Ok(f ? f->first : VMValue::nil());
    }
  }
  return Err(target_mismatch("key optic requires a map or variant"));
}

// The single focus through an Index.
[[gnu::noinline]] OpticResult view_index(VM& vm, const OpticKind& o, VMValue data) {
  if (data.is_nil()) return Ok(VMValue::nil());
  const SeqData* s = as_seq(vm, data);
  if (s == nullptr) return Err(target_mismatch("index optic requires a sequence"));
  const auto len = static_cast<int64_t>(s->data.size());
  const int64_t idx = o.index >= 0 ? o.index : o.index + len;
  if (idx < 0 || idx >= len) return Ok(VMValue::nil());
  return Ok(s->data[static_cast<size_t>(idx)]);
}

// The single focus through a filter kind: the target where the test holds, else nil.
[[gnu::noinline]] OpticResult view_filtered(VM& vm, const OpticKind& o, VMValue data) {
  const bool holds = TVK_OPTIC_TRY(filter_test(vm, o, data));
  return Ok(holds ? data : VMValue::nil());
}

// The single focus through a Custom: the getter's result.
[[gnu::noinline]] OpticResult view_custom(VM& vm, const OpticKind& o, VMValue data) {
  return apply_user_fn(vm, VMValue::heap_ref(o.get), data);
}

// The single focus through one kind other than Compose. Recurses only through First (into the
// first-focus read) and through the functions it calls.
OpticResult view_step(VM& vm, const OpticKind& o, VMValue data) {
  switch (o.kind) {
    case K::Key:
      return view_key(vm, o, data);
    case K::Index:
      return view_index(vm, o, data);
    case K::Slice:
    case K::Each:
    case K::Vals:
    case K::Keys:
    case K::Deep:
      return first_of_traversal(vm, o, data);
    case K::Some:
      return Ok(data);
    case K::Filtered:
    case K::When:
    case K::FalsyKey:
    case K::Compare:
      return view_filtered(vm, o, data);
    case K::First:
      return optic_view_first(vm, o, data);
    case K::Custom:
      return view_custom(vm, o, data);
    case K::Compose:
      break;  // optic_view's
  }
  return Ok(VMValue::nil());
}

// optic_view of a Compose: the parts in order, a nested composition's parts in its place; each
// part is loaded when the read reaches it. `outer` holds the compositions around the one being
// read. Out of line, so that the reads of the other kinds keep a small frame.
[[gnu::noinline]] OpticResult view_composed(VM& vm, const OpticKind& o, VMValue data) {
  const std::vector<HeapKey>* parts = &o.parts;
  size_t next = 0;
  std::vector<std::pair<const std::vector<HeapKey>*, size_t>> outer;
  std::forward_list<std::vector<HeapKey>> nested;
  VMValue current = data;
  for (;;) {
    if (next == parts->size()) {
      if (outer.empty()) return Ok(current);
      std::tie(parts, next) = outer.back();
      outer.pop_back();
      continue;
    }
    OpticKind step = TVK_OPTIC_TRY(load_optic(vm, (*parts)[next++], "compose requires optics"));
    if (step.kind == K::Compose) {
      outer.emplace_back(parts, next);
      nested.push_front(std::move(step.parts));
      parts = &nested.front();
      next = 0;
      continue;
    }
    current = TVK_OPTIC_TRY(view_step(vm, step, current));
  }
}

// optic_view_all of a Compose. Out of line, so that the reads of the other kinds keep a small
// frame.
[[gnu::noinline]] Result<void, VMError> view_all_composed(VM& vm, const OpticKind& o,
                                                          VMValue data,
                                                          ValueList& out) {
  // An element that a part cannot read (a target mismatch) adds no foci; every other
  // error (a part that is not an optic, the nesting bound, a called function's failure)
  // fails the whole read. A part that is itself a composition reads each element through
  // all of its parts before the next element; while there is at most one element, that is
  // the same as reading its parts in its place, which needs no recursion (and with none,
  // its parts are not read at all).
  TVK_OPTIC_NESTING_GUARD();
  ValueList current{data};
  ValueList next;
  const std::vector<HeapKey>* parts = &o.parts;
  size_t i = 0;
  std::vector<std::pair<const std::vector<HeapKey>*, size_t>> outer;
  std::forward_list<std::vector<HeapKey>> nested;
  for (;;) {
    if (i == parts->size()) {
      if (outer.empty()) break;
      std::tie(parts, i) = outer.back();
      outer.pop_back();
      continue;
    }
    OpticKind step = TVK_OPTIC_TRY(load_optic(vm, (*parts)[i++], "compose requires optics"));
    if (step.kind == K::Compose && current.size() <= 1) {
      if (current.empty()) continue;
      outer.emplace_back(parts, i);
      nested.push_front(std::move(step.parts));
      parts = &nested.front();
      i = 0;
      continue;
    }
    next.clear();
    for (const VMValue x : current) {
      const size_t mark = next.size();
      auto r = optic_view_all(vm, step, x, next);
      if (r.is_err()) {
        if (!is_target_mismatch(r.error())) return r;
        next.resize(mark);
      }
    }
    current.swap(next);
  }
  out.insert(out.end(), current.begin(), current.end());
  return Ok();
}

}  // namespace

OpticResult optic_view(VM& vm, const OpticKind& o, VMValue data) {
  if (o.kind != K::Compose) return view_step(vm, o, data);
  return view_composed(vm, o, data);
}

Result<void, VMError> optic_view_all(VM& vm, const OpticKind& o, VMValue data,
                                     ValueList& out) {
  switch (o.kind) {
    case K::Key:
    case K::Index:
    case K::Custom: {
      const VMValue v = TVK_OPTIC_TRY(view_step(vm, o, data));
      if (!v.is_nil()) out.push_back(v);
      return Ok();
    }
    case K::Slice: {
      if (data.is_nil()) return Ok();
      const SeqData* s = as_seq(vm, data);
      if (s == nullptr) return Err(target_mismatch("slice requires a sequence"));
      const auto [start, end] = slice_range(o, static_cast<int64_t>(s->data.size()));
      for (int64_t i = start; i < end; ++i) out.push_back(s->data[static_cast<size_t>(i)]);
      return Ok();
    }
    case K::Each: {
      if (data.is_nil()) return Ok();
      const HeapObject* obj = live_object(vm, data);
      if (const SeqData* s = obj ? obj->as_seq() : nullptr) {
        out.insert(out.end(), s->data.begin(), s->data.end());
        return Ok();
      }
      if (const VMSet* set = obj ? obj->as_set() : nullptr) {
        append_set_members(*set, out);
        return Ok();
      }
      return Err(target_mismatch("each requires a sequence or set"));
    }
    case K::Vals:
    case K::Keys: {
      const VMMap* m = as_map(vm, data);
      if (m == nullptr) {
        return Err(target_mismatch(o.kind == K::Vals ? "vals requires a map" : "keys requires a map"));
      }
      append_map_entries(*m, o.kind == K::Keys, out);
      return Ok();
    }
    case K::Deep:
      out.push_back(data);
      collect_deep_vm(vm, data, out);
      return Ok();
    case K::Some:
      if (!data.is_nil()) out.push_back(data);
      return Ok();
    case K::Compose:
      return view_all_composed(vm, o, data, out);
    case K::Filtered:
    case K::When:
    case K::FalsyKey:
    case K::Compare: {
      const bool holds = TVK_OPTIC_TRY(filter_test(vm, o, data));
      if (holds) out.push_back(data);
      return Ok();
    }
    case K::First: {
      const VMValue v = TVK_OPTIC_TRY(optic_view_first(vm, o, data));
      if (!v.is_nil()) out.push_back(v);
      return Ok();
    }
  }
  return Ok();
}

namespace {

// The first-focus read along the path at `path`, spliced into `splicer` (noting in `memo`, if
// any). Inline: its callers' frames hold the splicer and the walk in one.
[[gnu::always_inline]] inline OpticResult view_first_along(VM& vm, PathSplicer& splicer,
                                                           PathCursor path, VMValue data,
                                                           FocusMemo* memo) {
  ViewFirstWalk walk(vm, splicer, memo);
  const VMValue r = TVK_OPTIC_TRY(walk_path(walk, path, data));
  if (memo != nullptr) walk.settle(0, r);
  return Ok(r);
}

// The first-focus read of a Compose, walked as its parts. Out of line: the walk's frames stay
// off the stack of the simpler readers.
[[gnu::noinline]] OpticResult view_first_path(VM& vm, const OpticKind& compose, VMValue data) {
  PathSplicer splicer;
  const PathCursor path = TVK_OPTIC_TRY(splicer.splice(vm, compose, PathCursor{}));
  return view_first_along(vm, splicer, path, data, nullptr);
}

// optic_view_first of a kind other than First.
OpticResult view_first_step(VM& vm, const OpticKind& o, VMValue data) {
  switch (o.kind) {
    case K::Slice:
    case K::Each:
    case K::Vals:
    case K::Keys:
    case K::Deep:
      return first_of_traversal(vm, o, data);
    case K::Compose:
      return view_first_path(vm, o, data);
    default:
      return view_step(vm, o, data);
  }
}

// optic_view_first of a First: the first-focus read along the innermost optic of its chain
// (the parts of a Compose), which the frame here does not hold.
[[gnu::noinline]] OpticResult view_first_of_first(VM& vm, const OpticKind& first, VMValue data) {
  TVK_OPTIC_NESTING_GUARD();
  PathSplicer splicer;
  const PathCursor path = TVK_OPTIC_TRY(splicer.splice_innermost(vm, first));
  return view_first_along(vm, splicer, path, data, nullptr);
}

}  // namespace

OpticResult optic_view_first(VM& vm, const OpticKind& o, VMValue data) {
  if (o.kind != K::First) return view_first_step(vm, o, data);
  return view_first_of_first(vm, o, data);
}

namespace {

// The first-focus read through the Compose or First `step`, noting in `memo`. Inline: its
// callers' frames hold the splicer and the walk.
[[gnu::always_inline]] inline OpticResult read_noting(VM& vm, const OpticKind& step,
                                                      VMValue data, FocusMemo& memo) {
  PathSplicer splicer;
  const PathCursor path = TVK_OPTIC_TRY(step.kind == K::First
                                            ? splicer.splice_innermost(vm, step)
                                            : splicer.splice(vm, step, PathCursor{}));
  return view_first_along(vm, splicer, path, data, &memo);
}

}  // namespace

OpticResult first_focus_noting(VM& vm, const OpticKind& step, VMValue data, FocusMemo& memo) {
  return read_noting(vm, step, data, memo);
}

Result<bool, VMError> has_first_focus_noting(VM& vm, const OpticKind& step, VMValue data,
                                             FocusMemo& memo) {
  if (memo.knows(step, data)) return Ok(true);
  const VMValue focused = TVK_OPTIC_TRY(read_noting(vm, step, data, memo));
  return Ok(!focused.is_nil());
}

// =============================================================================================
// Natives: reading
// =============================================================================================

// (view optic target)
NativeResult native_view(VM& vm, Args args) { return optic_native<optic_view, 2>(vm, args); }

namespace {

// Every focus of `optic` in `data`, in a new vector. Allocates.
OpticResult view_all_vector(VM& vm, const OpticKind& optic, VMValue data) {
  ValueList foci;
  TVK_OPTIC_TRY(optic_view_all(vm, optic, data, foci));
  return Ok(new_seq(vm, VMVector::from_range(foci.begin(), foci.end()), SeqKind::Vector));
}

}  // namespace

// (view-all optic target): a new vector of every focus.
NativeResult native_view_all(VM& vm, Args args) {
  return optic_native<view_all_vector, 2>(vm, args);
}

// =============================================================================================
// Natives: constructors
// =============================================================================================

namespace {

// Compose of the coerced arguments in the given order of positions.
template <class Order>
NativeResult compose_of(VM& vm, Args args, Order order) {
  TVK_OPTIC_TRY(at_least(args, 1));
  OpticKind compose = OpticKind::simple(K::Compose);
  compose.parts.reserve(args.size());
  for (size_t n = 0; n < args.size(); ++n) {
    OpticKind part = TVK_OPTIC_TRY(get_optic(vm, args[order(n)]));
    compose.parts.push_back(new_optic(vm, std::move(part)).heap_key());
  }
  return Ok(new_optic(vm, std::move(compose)));
}

// An optic of `kind` over the one predicate argument: a native function (and, where
// `keyword_ok`, a keyword) is boxed; any heap reference is kept as is; else `message`.
NativeResult predicate_optic(VM& vm, Args args, K kind, bool keyword_ok, const char* message) {
  TVK_OPTIC_TRY(exactly(args, 1));
  const VMValue p = args[0];
  HeapKey key;
  if ((keyword_ok && p.is_keyword()) || p.is_native_fn()) {
    key = new_key_box(vm, p);
  } else if (p.is_heap_ref()) {
    key = p.heap_key();
  } else {
    return Err(VMError::type_error(message));
  }
  return Ok(new_optic(vm, OpticKind::with_key(kind, key)));
}

}  // namespace

// (*> o1 o2 ...): first argument applied first.
NativeResult native_compose(VM& vm, Args args) {
  return compose_of(vm, args, [](size_t n) { return n; });
}

// (<* o1 o2 ...): last argument applied first (and coerced first).
NativeResult native_compose_reverse(VM& vm, Args args) {
  return compose_of(vm, args, [&](size_t n) { return args.size() - 1 - n; });
}

// (_idx i)
NativeResult native_idx(VM& vm, Args args) {
  TVK_OPTIC_TRY(exactly(args, 1));
  const int64_t i = TVK_OPTIC_TRY(expect_int(args[0], "_idx requires an integer"));
  OpticKind o = OpticKind::simple(K::Index);
  o.index = i;
  return Ok(new_optic(vm, std::move(o)));
}

// (filtered pred): pred a function or a keyword.
NativeResult native_filtered(VM& vm, Args args) {
  return predicate_optic(vm, args, K::Filtered, true,
                         "filtered requires a predicate function or keyword");
}

// (_slice start end): each bound an Int or nil (absent).
NativeResult native_slice(VM& vm, Args args) {
  TVK_OPTIC_TRY(exactly(args, 2));
  auto bound = [](VMValue v) -> std::optional<std::optional<int64_t>> {
    if (v.is_nil()) return std::optional<int64_t>();
    if (v.is_int()) return std::optional<int64_t>(v.int_value());
    return std::nullopt;
  };
  const auto from = bound(args[0]);
  if (!from) return Err(VMError::type_error("_slice start must be integer or nil"));
  const auto to = bound(args[1]);
  if (!to) return Err(VMError::type_error("_slice end must be integer or nil"));
  OpticKind o = OpticKind::simple(K::Slice);
  o.from = *from;
  o.to = *to;
  return Ok(new_optic(vm, std::move(o)));
}

// (_when pred): pred a function.
NativeResult native_when(VM& vm, Args args) {
  return predicate_optic(vm, args, K::When, false, "_when requires a predicate function");
}

// (_first optic)
NativeResult native_first_optic(VM& vm, Args args) {
  TVK_OPTIC_TRY(exactly(args, 1));
  OpticKind inner = TVK_OPTIC_TRY(get_optic(vm, args[0]));
  const HeapKey inner_key = new_optic(vm, std::move(inner)).heap_key();
  return Ok(new_optic(vm, OpticKind::with_key(K::First, inner_key)));
}

// (lens getter setter): both heap references (closures); native functions are refused.
NativeResult native_lens(VM& vm, Args args) {
  TVK_OPTIC_TRY(exactly(args, 2));
  if (!args[0].is_heap_ref()) return Err(VMError::type_error("lens getter must be a function"));
  if (!args[1].is_heap_ref()) return Err(VMError::type_error("lens setter must be a function"));
  OpticKind o = OpticKind::simple(K::Custom);
  o.get = args[0].heap_key();
  o.set = args[1].heap_key();
  return Ok(new_optic(vm, std::move(o)));
}

}  // namespace tarvolk::vm
