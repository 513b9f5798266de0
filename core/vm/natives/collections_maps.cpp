// Collection natives over maps, sets and data-type instances, and the updating natives:
// get, contains?, keys, vals, hash-map, hash-set, set, conj, into, assoc, dissoc, with the
// helpers seq_items, variant_field_lookup and variant_with_field. Sequence natives are in
// collections.cpp. Tested by tests/cpp/natives/collections_test.cpp and
// tests/cpp/vm/natives_test.cpp.
//
// Keys: `get`, `contains?` (on maps) and `assoc` go through the machine's canonical-key
// operations; `hash-map`, `hash-set`, `set`, `conj` and `into` insert keys and members as
// passed, and `dissoc` removes keys as passed. On sets, `get` and `contains?` scan the members
// with the language's equality instead of hashing.
//
// Every native here runs with collection inhibited; a `const HeapObject*` is valid only until
// the next heap insertion, so persistent handles are copied (O(1)) before anything allocates.
#include <vector>

#include "core/vm/natives/args.h"
#include "core/vm/natives/collections.h"

namespace tarvolk::vm {

using namespace natives;

// =============================================================================================
// Field helpers of data-type instances
// =============================================================================================

std::optional<std::pair<VMValue, uint8_t>> variant_field_lookup(const VM& vm,
                                                                const VariantInstance& inst,
                                                                InternKey field) {
  const TypeDef* type = vm.type_registry().get(inst.type_id());
  if (type == nullptr || inst.variant_index() >= type->variants.size()) return std::nullopt;
  const VariantDef& variant = type->variants[inst.variant_index()];
  auto it = variant.field_index.find(field);
  if (it == variant.field_index.end() || it->second >= inst.fields.size()) return std::nullopt;
  return std::make_pair(inst.fields[it->second], it->second);
}

VMValue variant_with_field(VM& vm, const VariantInstance& inst, uint8_t pos, VMValue value) {
  VariantInstance copy{inst.tag, inst.fields};
  if (pos < copy.fields.size()) copy.fields[pos] = value;
  return VMValue::heap_ref(vm.heap().intern_variant(std::move(copy)));
}

// =============================================================================================
// Items
// =============================================================================================

namespace {

// Appends the items of nil, a sequence, a set or a map (one new [key value] vector per entry)
// to `out`; false, with nothing appended, for any other value. Allocates for maps.
bool gather_items(VM& vm, VMValue v, ValueList& out) {
  if (v.is_nil()) return true;
  const HeapObject* o = live_object(vm, v);
  if (o == nullptr) return false;
  switch (o->kind()) {
    case HeapKind::Seq: {
      const VMVector& data = o->as_seq()->data;
      out.reserve(out.size() + data.size());
      out.insert(out.end(), data.begin(), data.end());
      return true;
    }
    case HeapKind::Set: {
      const VMSet& set = *o->as_set();
      out.reserve(out.size() + set.size());
      out.insert(out.end(), set.begin(), set.end());
      return true;
    }
    case HeapKind::Map: {
      const VMMap map = *o->as_map();  // the entry vectors below move heap cells
      out.reserve(out.size() + map.size());
      for (const auto& [k, x] : map) out.push_back(new_seq(vm, VMVector{k, x}, SeqKind::Vector));
      return true;
    }
    default:
      return false;
  }
}

// The entry that `conj` and `into` take from an item when adding it to a map: elements 0 and 1
// of a live sequence of at least two elements; none for any other item.
std::optional<std::pair<VMValue, VMValue>> entry_of(const VM& vm, VMValue item) {
  const SeqData* s = as_seq(vm, item);
  if (s == nullptr || s->data.size() < 2) return std::nullopt;
  return std::make_pair(s->data[0], s->data[1]);
}

// First member of the set equal to `key` by the language's equality, if any.
bool set_has_equal(VM& vm, const VMSet& set, VMValue key) {
  const VMSet members = set;  // values_equal runs no program code, but hold our own handle
  for (const VMValue& m : members) {
    if (vm.values_equal(m, key)) return true;
  }
  return false;
}

VMValue new_map(VM& vm, VMMap m) { return VMValue::heap_ref(vm.heap().alloc(std::move(m))); }
VMValue new_set(VM& vm, VMSet s) { return VMValue::heap_ref(vm.heap().alloc(std::move(s))); }

}  // namespace

Result<ValueList, VMError> seq_items(VM& vm, VMValue v) {
  ValueList items;
  if (gather_items(vm, v, items)) return Ok(std::move(items));
  if (const SharedString* s = as_string(vm, v)) {
    VMVector::Builder chars;
    string_chars(vm, *s, 0, chars);
    VMVector built = std::move(chars).build();
    return Ok(ValueList(built.begin(), built.end()));
  }
  return Err(VMError::type_error("seqable required"));
}

// =============================================================================================
// Lookup
// =============================================================================================

// (get coll key [default]): never fails after its count check.
NativeResult native_get(VM& vm, Args args) {
  TVK_TRY(at_least(args, 2));
  const VMValue key = args[1];
  const VMValue fallback = args.size() >= 3 ? args[2] : VMValue::nil();
  const HeapObject* obj = live_object(vm, args[0]);
  if (obj == nullptr) return Ok(fallback);
  switch (obj->kind()) {
    case HeapKind::Map: {
      auto found = vm.map_get(*obj->as_map(), key);  // copies the map before canonicalising
      return Ok(found ? *found : fallback);
    }
    case HeapKind::Seq: {
      const SeqData* seq = obj->as_seq();
      if (key.is_int() && key.int_value() >= 0 &&
          static_cast<uint64_t>(key.int_value()) < seq->data.size()) {
        return Ok(seq->data[static_cast<size_t>(key.int_value())]);
      }
      return Ok(fallback);
    }
    case HeapKind::Set:
      // A match answers the key argument itself, not the member.
      return Ok(set_has_equal(vm, *obj->as_set(), key) ? key : fallback);
    case HeapKind::Variant: {
      if (!key.is_keyword()) return Ok(fallback);
      auto field = variant_field_lookup(vm, *obj->as_variant(), key.intern_key());
      return Ok(field ? field->first : fallback);
    }
    default:
      return Ok(fallback);
  }
}

// (contains? coll key): map keys (canonical), set members (language equality), sequence
// positions.
NativeResult native_contains(VM& vm, Args args) {
  TVK_TRY(at_least(args, 2));
  const VMValue key = args[1];
  if (args[0].is_nil()) return Ok(VMValue::boolean(false));
  if (const HeapObject* o = live_object(vm, args[0])) {
    switch (o->kind()) {
      case HeapKind::Map: return Ok(VMValue::boolean(vm.map_contains(*o->as_map(), key)));
      case HeapKind::Set: return Ok(VMValue::boolean(set_has_equal(vm, *o->as_set(), key)));
      case HeapKind::Seq:
        return Ok(VMValue::boolean(key.is_int() && key.int_value() >= 0 &&
                                   static_cast<uint64_t>(key.int_value()) < o->as_seq()->data.size()));
      default: break;
    }
  }
  return Err(VMError::type_error("contains? requires a map, set, or vector"));
}

namespace {

// A new list of one half of the map argument's entries, in iteration order (the keys, or the
// values); nil for nil.
NativeResult entry_halves(VM& vm, Args args, bool keys, const char* message) {
  TVK_TRY(at_least(args, 1));
  if (args[0].is_nil()) return Ok(VMValue::nil());
  const VMMap* m = as_map(vm, args[0]);
  if (m == nullptr) return Err(VMError::type_error(message));
  VMVector::Builder out;
  for (const auto& entry : *m) out.push_back(keys ? entry.first : entry.second);
  return Ok(new_seq(vm, std::move(out).build(), SeqKind::List));
}

}  // namespace

// (keys map): a new list of the keys in iteration order; nil for nil.
NativeResult native_keys(VM& vm, Args args) {
  return entry_halves(vm, args, true, "keys requires a map");
}

// (vals map): a new list of the values, in the order of `keys`; nil for nil.
NativeResult native_vals(VM& vm, Args args) {
  return entry_halves(vm, args, false, "vals requires a map");
}

// =============================================================================================
// Constructors
// =============================================================================================

// (hash-map k v ...): keys as passed; a later pair replaces an earlier equal key's value.
NativeResult native_hash_map(VM& vm, Args args) {
  if (args.size() % 2 != 0) {
    return Err(VMError::type_error("hash-map requires even number of arguments"));
  }
  VMMap::Builder out;
  for (size_t i = 0; i < args.size(); i += 2) out.insert(args[i], args[i + 1]);
  return Ok(new_map(vm, std::move(out).build()));
}

// (hash-set x ...): members as passed.
NativeResult native_hash_set(VM& vm, Args args) {
  VMSet::Builder out;
  for (const VMValue& x : args) out.insert(x);
  return Ok(new_set(vm, std::move(out).build()));
}

// (set coll): a new set of coll's items (seq_items), members as passed.
NativeResult native_set_constructor(VM& vm, Args args) {
  TVK_TRY(exactly(args, 1));
  ValueList items = TVK_TRY(seq_items(vm, args[0]));
  VMSet::Builder out;
  for (const VMValue& x : items) {
    TVK_TRY(vm.poll());
    out.insert(x);
  }
  return Ok(new_set(vm, std::move(out).build()));
}

// =============================================================================================
// Adding: conj and into
// =============================================================================================

namespace {

// Builds the result of adding `items` to the collection `target` (its object `o`, or nil):
// before a list's elements (each in front of the one added before it when `reversed`, else in
// order), after a vector's, into a set as passed, or into a map as entries of the items that
// are sequences of two or more elements. Copies the target's handle first.
VMValue add_items(VM& vm, const HeapObject* o, std::span<const VMValue> items, bool reversed) {
  if (o == nullptr || (o->as_seq() != nullptr && o->as_seq()->kind == SeqKind::List)) {
    VMVector::Builder out;
    if (reversed) {
      for (size_t i = items.size(); i-- > 0;) out.push_back(items[i]);
    } else {
      for (const VMValue& x : items) out.push_back(x);
    }
    if (o != nullptr) {
      const VMVector old = o->as_seq()->data;
      for (const VMValue& e : old) out.push_back(e);
    }
    return new_seq(vm, std::move(out).build(), SeqKind::List);
  }
  switch (o->kind()) {
    case HeapKind::Seq: {
      VMVector::Builder out(o->as_seq()->data);
      for (const VMValue& x : items) out.push_back(x);
      return new_seq(vm, std::move(out).build(), SeqKind::Vector);
    }
    case HeapKind::Set: {
      VMSet s = *o->as_set();
      for (const VMValue& x : items) s = std::move(s).insert(x);
      return new_set(vm, std::move(s));
    }
    default: {  // Map
      VMMap m = *o->as_map();
      for (const VMValue& x : items) {
        if (auto e = entry_of(vm, x)) m = std::move(m).insert(e->first, e->second);
      }
      return new_map(vm, std::move(m));
    }
  }
}

// The target object of conj / into when it is a live sequence, set or map.
const HeapObject* collection_target(const VM& vm, VMValue v) {
  const HeapObject* o = live_object(vm, v);
  if (o == nullptr) return nullptr;
  switch (o->kind()) {
    case HeapKind::Seq:
    case HeapKind::Set:
    case HeapKind::Map:
      return o;
    default:
      return nullptr;
  }
}

}  // namespace

// (conj coll x ...): items before a list's elements in argument order, after a vector's, into
// a set, or as [k v] entries into a map; nil counts as an empty list.
NativeResult native_conj(VM& vm, Args args) {
  TVK_TRY(at_least(args, 2));
  const VMValue coll = args[0];
  const HeapObject* o = nullptr;
  if (!coll.is_nil()) {
    o = collection_target(vm, coll);
    if (o == nullptr) return Err(VMError::type_error("conj requires a collection"));
  }
  return Ok(add_items(vm, o, args.subspan(1), /*reversed=*/false));
}

// (into target source): the source's items (a map's as [k v] vectors) added one by one: each
// in front of a list (so they end up reversed), after a vector's elements, into a set, or as
// entries into a map. nil counts as an empty list.
NativeResult native_into(VM& vm, Args args) {
  TVK_TRY(at_least(args, 2));
  const VMValue target = args[0], source = args[1];
  // A map poured into a map: the entries go across directly (the [k v] vectors that the
  // general path makes would be garbage at once).
  const VMMap* source_map = as_map(vm, source);
  const VMMap* target_map = as_map(vm, target);
  if (source_map != nullptr && target_map != nullptr) {
    VMMap m = *target_map;
    const VMMap from = *source_map;
    for (const auto& [k, x] : from) {
      TVK_TRY(vm.poll());
      m = std::move(m).insert(k, x);
    }
    return Ok(new_map(vm, std::move(m)));
  }
  ValueList items;
  if (!gather_items(vm, source, items)) {
    return Err(VMError::type_error("into requires a seqable source"));
  }
  const HeapObject* o = nullptr;  // looked up after the entry vectors were made
  if (!target.is_nil()) {
    o = collection_target(vm, target);
    if (o == nullptr) return Err(VMError::type_error("into requires a collection"));
  }
  return Ok(add_items(vm, o, items, /*reversed=*/true));
}

// =============================================================================================
// Updating: assoc and dissoc
// =============================================================================================

// (assoc coll key value [key value ...]): pairs applied in order (a last key without a value
// is ignored). Maps store canonical keys; vectors replace existing positions only; data-type
// instances replace named fields and come back hash-consed, or unchanged when no field was
// named.
NativeResult native_assoc(VM& vm, Args args) {
  TVK_TRY(at_least(args, 3));
  const size_t pairs = (args.size() - 1) / 2;
  const VMValue coll = args[0];
  auto assoc_map = [&](VMMap m) {
    for (size_t p = 0; p < pairs; ++p) m = vm.map_insert(std::move(m), args[1 + 2 * p], args[2 + 2 * p]);
    return new_map(vm, std::move(m));
  };
  if (coll.is_nil()) return Ok(assoc_map(VMMap()));
  const HeapObject* o = live_object(vm, coll);
  if (o != nullptr && o->as_map() != nullptr) return Ok(assoc_map(*o->as_map()));
  if (o != nullptr && o->as_seq() != nullptr && o->as_seq()->kind == SeqKind::Vector) {
    VMVector data = o->as_seq()->data;
    for (size_t p = 0; p < pairs; ++p) {
      const VMValue k = args[1 + 2 * p];
      if (!k.is_int()) return Err(VMError::type_error("vector index must be integer"));
      if (k.int_value() < 0 || static_cast<uint64_t>(k.int_value()) >= data.size()) {
        return Err(VMError::value_error("vector index out of bounds"));
      }
      data = std::move(data).set(static_cast<size_t>(k.int_value()), args[2 + 2 * p]);
    }
    return Ok(new_seq(vm, std::move(data), SeqKind::Vector));
  }
  if (o != nullptr && o->as_variant() != nullptr) {
    const VariantInstance& inst = *o->as_variant();
    if (vm.type_registry().get(inst.type_id()) == nullptr) {
      return Err(VMError::type_error("unknown variant type"));
    }
    VariantInstance updated{inst.tag, inst.fields};
    bool changed = false;
    for (size_t p = 0; p < pairs; ++p) {
      const VMValue k = args[1 + 2 * p];
      if (!k.is_keyword()) continue;
      auto field = variant_field_lookup(vm, updated, k.intern_key());
      if (!field) continue;
      updated.fields[field->second] = args[2 + 2 * p];
      changed = true;
    }
    if (!changed) return Ok(coll);
    return Ok(VMValue::heap_ref(vm.heap().intern_variant(std::move(updated))));
  }
  return Err(VMError::type_error("assoc requires a map, vector, or variant"));
}

// (dissoc map key ...): keys removed exactly as passed; the result keeps the map's seeds.
NativeResult native_dissoc(VM& vm, Args args) {
  TVK_TRY(at_least(args, 2));
  const VMMap* src = as_map(vm, args[0]);
  if (src == nullptr) return Err(VMError::type_error("dissoc requires a map"));
  VMMap m = *src;
  for (const VMValue& k : args.subspan(1)) m = std::move(m).erase(k);
  return Ok(new_map(vm, std::move(m)));
}

}  // namespace tarvolk::vm
