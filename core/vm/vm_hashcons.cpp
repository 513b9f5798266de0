// The machine-level hash-consing operations: canonical keys, canonical map lookup and
// insertion, interning with a collection point, and the MakeMap/MakeSet builders.
// Tested by tests/cpp/vm/hashcons_test.cpp.
#include "core/vm/vm.h"

namespace tarvolk::vm {

// The sequence's heap values are handed to the collection point as extra roots, so a collection
// that runs there keeps them alive before the heap interns the sequence.
HeapKey VM::intern_seq(SeqData seq) {
  collection_point([&](std::vector<HeapKey>& out) {
    for (const VMValue& v : seq.data) push_heap_key(v, out);
  });
  return heap_.intern_seq(std::move(seq));
}

HeapKey VM::intern_set(VMSet set) {
  collection_point([&](std::vector<HeapKey>& out) {
    set.for_each([&](const VMValue& v) { push_heap_key(v, out); });
  });
  return heap_.intern_set(std::move(set));
}

HeapKey VM::intern_map(VMMap map) {
  collection_point([&](std::vector<HeapKey>& out) {
    map.for_each([&](const VMValue& k, const VMValue& v) {
      push_heap_key(k, out);
      push_heap_key(v, out);
    });
  });
  return heap_.intern_map(std::move(map));
}

// Non-heap values, missing cells, cells that already carry a hash and kinds outside the five
// content kinds come back unchanged. Otherwise the key and `extra` are rooted across a collection
// point, then swapped for the heap's interned copy when one is given.
VMValue VM::canonicalize_key(VMValue v, std::span<const HeapKey> extra) {
  if (!v.is_heap_ref()) return v;
  const HeapKey key = v.heap_key();
  const GcCell* c = heap_.cell(key);
  if (c == nullptr || c->has_hash) return v;
  switch (c->obj.kind()) {
    case HeapKind::String:
    case HeapKind::Seq:
    case HeapKind::Set:
    case HeapKind::Map:
    case HeapKind::Variant:
      break;
    default:
      return v;  // identity keys
  }
  collection_point([&](std::vector<HeapKey>& out) {
    out.push_back(key);
    out.insert(out.end(), extra.begin(), extra.end());
  });
  if (auto canonical = heap_.intern_copy_of(key)) return VMValue::heap_ref(*canonical);
  return v;  // content without a hash keeps identity
}

// Canonicalising first lets a content key built separately find the entry stored under its
// canonical copy.
std::optional<VMValue> VM::map_get(VMMap map, VMValue key) {
  const VMValue k = canonicalize_key(key);
  if (const VMValue* found = map.find(k)) return *found;
  return std::nullopt;
}

bool VM::map_contains(VMMap map, VMValue key) { return map.contains(canonicalize_key(key)); }

VMMap VM::map_insert(VMMap map, VMValue key, VMValue value) {
  HeapKey rooted[1];
  std::span<const HeapKey> extra;
  // The value is passed as an extra root, so the collection inside canonicalize_key keeps it.
  if (value.is_heap_ref()) {
    rooted[0] = value.heap_key();
    extra = rooted;
  }
  const VMValue k = canonicalize_key(key, extra);
  return std::move(map).insert(k, value);
}

// Every input is rooted once. GcInhibitScope then stops the per-key collection points of
// canonicalize_key while the map is built.
HeapKey VM::make_map_from(std::span<const VMValue> kvs) {
  collection_point([&](std::vector<HeapKey>& out) {
    for (const VMValue& v : kvs) push_heap_key(v, out);
  });
  GcInhibitScope no_gc(heap_);
  VMMap m;
  // Values are taken as pairs, and an odd trailing one is ignored. With 5 values the pairs are
  // (0,1) and (2,3), and at i=4 the test 5 < 5 ends the loop.
  for (size_t i = 0; i + 1 < kvs.size(); i += 2) {
    m = std::move(m).insert(canonicalize_key(kvs[i]), kvs[i + 1]);
  }
  return heap_.alloc_no_gc(std::move(m));
}

HeapKey VM::make_set_from(std::span<const VMValue> members) {
  collection_point([&](std::vector<HeapKey>& out) {
    for (const VMValue& v : members) push_heap_key(v, out);
  });
  GcInhibitScope no_gc(heap_);
  VMSet s;
  // Members that share a canonical key become one set element.
  for (const VMValue& v : members) s = std::move(s).insert(canonicalize_key(v));
  return heap_.alloc_no_gc(std::move(s));
}

}  // namespace tarvolk::vm
