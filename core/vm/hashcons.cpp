// Hash-consing: the content hash H, structural equality, the five intern tables and the
// Heap-level interning operations. None of these collects.
// Tested by tests/cpp/vm/hashcons_test.cpp.
#include <algorithm>

#include "core/support/siphash.h"
#include "core/vm/heap.h"

namespace tarvolk::vm {

// =============================================================================================
// Content hash H
// =============================================================================================
//
// H(v) is SipHash-1-3 with zero keys over: Nil: 0 | Bool: 1, b | Int: 2, i64 | Float: 3, bits |
// Ratio: 4, numer, denom | Symbol: 5, key u32 | Keyword: 6, key u32 | NativeFn: 7, index u16
// (u32 for indices above 65535, which 16 bits cannot name) | String: 8, bytes, 0xff |
// Seq: 10, kind u8, count u64, H(e)... | Set: 11, count u64, XOR of H(m) | Map: 12, count u64,
// XOR of H(v) + 31 H(k) | Variant: 13, tag u32, H(f)... . Integers little-endian. A stored
// content hash stands for its object's H. Content nested deeper than kMaxHashDepth has no hash.

namespace {

uint64_t finish_leading(uint8_t lead, auto&& body) {
  SipHasher13 h;
  h.write_u8(lead);
  body(h);
  return h.finish();
}

}  // namespace

uint64_t Heap::string_table_hash(std::string_view text) {
  return finish_leading(7, [&](SipHasher13& h) { h.write_str(text); });
}

std::optional<Heap::Table> Heap::table_for(HeapKind k) {
  switch (k) {
    case HeapKind::String:
      return Table::String;
    case HeapKind::Seq:
      return Table::Seq;
    case HeapKind::Set:
      return Table::Set;
    case HeapKind::Map:
      return Table::Map;
    case HeapKind::Variant:
      return Table::Variant;
    default:
      return std::nullopt;
  }
}

std::optional<Heap::Hashed> Heap::hash_value_d(const VMValue& v, unsigned budget,
                                                HashMemo& memo) const {
  SipHasher13 h;
  switch (v.tag()) {
    case ValueTag::Nil:
      h.write_u8(0);
      break;
    case ValueTag::Bool:
      h.write_u8(1);
      h.write_u8(v.bool_value() ? 1 : 0);
      break;
    case ValueTag::Int:
      h.write_u8(2);
      h.write_i64(v.int_value());
      break;
    case ValueTag::Float:
      h.write_u8(3);
      h.write_u64(v.float_bits());
      break;
    case ValueTag::Ratio:
      h.write_u8(4);
      h.write_i64(v.numer());
      h.write_i64(v.denom());
      break;
    case ValueTag::Symbol:
      h.write_u8(5);
      h.write_u32(v.intern_key().index);
      break;
    case ValueTag::Keyword:
      h.write_u8(6);
      h.write_u32(v.intern_key().index);
      break;
    case ValueTag::NativeFn: {
      h.write_u8(7);
      uint32_t idx = v.native_index();
      if (idx <= 0xffffu) {
        uint8_t b[2] = {static_cast<uint8_t>(idx & 0xffu), static_cast<uint8_t>(idx >> 8)};
        h.write(b, 2);
      } else {
        h.write_u32(idx);
      }
      break;
    }
    case ValueTag::HeapRef: {
      const GcCell* c = arena_.get(to_arena(v.heap_key()));
      if (c == nullptr) return std::nullopt;
      if (const SharedString* s = c->obj.as_string()) {
        h.write_u8(8);
        h.write_str(s->view());
        return Hashed{h.finish(), 0};
      }
      if (!table_for(c->obj.kind())) return std::nullopt;
      if (c->has_hash) {
        if (c->depth > budget) return std::nullopt;
        return Hashed{c->content_hash, c->depth};
      }
      if (memo.visits < kPlainVisits) {
        ++memo.visits;
        return hash_object_d(c->obj, budget, memo);
      }
      // Only successes are kept: a failure ends the whole computation.
      const uint64_t key = v.heap_key().packed();
      if (auto it = memo.known.find(key); it != memo.known.end()) {
        if (it->second.depth > budget) return std::nullopt;
        return it->second;
      }
      auto r = hash_object_d(c->obj, budget, memo);
      if (r) memo.known.emplace(key, *r);
      return r;
    }
    case ValueTag::Unbound:
      return std::nullopt;
  }
  return Hashed{h.finish(), 0};
}

// `budget` is the number of collection levels still allowed, this object's included.
std::optional<Heap::Hashed> Heap::hash_object_d(const HeapObject& obj, unsigned budget,
                                                 HashMemo& memo) const {
  if (budget == 0) return std::nullopt;
  const unsigned inner = budget - 1;
  uint16_t depth = 0;
  bool ok = true;
  auto child = [&](const VMValue& v) -> uint64_t {
    if (!ok) return 0;
    auto r = hash_value_d(v, inner, memo);
    if (!r) {
      ok = false;
      return 0;
    }
    depth = std::max(depth, r->depth);
    return r->hash;
  };
  SipHasher13 h;
  switch (obj.kind()) {
    case HeapKind::Seq: {
      const SeqData* s = obj.as_seq();
      h.write_u8(10);
      h.write_u8(static_cast<uint8_t>(s->kind));
      h.write_u64(s->data.size());
      for (const VMValue& e : s->data) {
        uint64_t eh = child(e);
        if (!ok) return std::nullopt;
        h.write_u64(eh);
      }
      break;
    }
    case HeapKind::Set: {
      const VMSet* s = obj.as_set();
      uint64_t x = 0;
      s->for_each([&](const VMValue& m) { x ^= child(m); });
      if (!ok) return std::nullopt;
      h.write_u8(11);
      h.write_u64(s->size());
      h.write_u64(x);
      break;
    }
    case HeapKind::Map: {
      const VMMap* m = obj.as_map();
      uint64_t y = 0;
      m->for_each([&](const VMValue& k, const VMValue& v) {
        uint64_t kh = child(k);
        uint64_t vh = child(v);
        y ^= vh + 31 * kh;
      });
      if (!ok) return std::nullopt;
      h.write_u8(12);
      h.write_u64(m->size());
      h.write_u64(y);
      break;
    }
    case HeapKind::Variant: {
      const VariantInstance* vi = obj.as_variant();
      h.write_u8(13);
      h.write_u32(vi->tag);
      for (const VMValue& f : vi->fields) {
        uint64_t fh = child(f);
        if (!ok) return std::nullopt;
        h.write_u64(fh);
      }
      break;
    }
    default:
      return std::nullopt;
  }
  return Hashed{h.finish(), static_cast<uint16_t>(depth + 1)};
}

std::optional<uint64_t> Heap::hash_vmvalue(const VMValue& v) const {
  HashMemo memo;
  auto r = hash_value_d(v, kMaxHashDepth, memo);
  if (!r) return std::nullopt;
  return r->hash;
}

std::optional<uint64_t> Heap::compute_collection_hash(const HeapObject& obj) const {
  HashMemo memo;
  auto r = hash_object_d(obj, kMaxHashDepth, memo);
  if (!r) return std::nullopt;
  return r->hash;
}

// =============================================================================================
// Structural equality
// =============================================================================================

namespace {
constexpr unsigned kEqualityBudget = kMaxHashDepth + 2;
}

bool Heap::values_equal(const VMValue& a, const VMValue& b) const {
  EqualMemo memo;
  return values_equal_d(a, b, kEqualityBudget, memo);
}

bool Heap::structurally_equal(const HeapObject& a, const HeapObject& b) const {
  EqualMemo memo;
  return objects_equal_d(a, b, kEqualityBudget, memo);
}

bool Heap::values_equal_d(const VMValue& a, const VMValue& b, unsigned budget,
                          EqualMemo& memo) const {
  if (a == b) return true;  // same variant and payload; heap references with identical keys
  if (!a.is_heap_ref() || !b.is_heap_ref()) return false;
  if (budget == 0) return false;
  const HeapObject* x = get(a.heap_key());
  const HeapObject* y = get(b.heap_key());
  if (x == nullptr || y == nullptr) return false;
  if (memo.visits < kPlainVisits || x->kind() == HeapKind::String) {
    ++memo.visits;
    return objects_equal_d(*x, *y, budget - 1, memo);
  }
  // A pair proven equal with at least this budget is equal again; anything else is compared.
  const PairKey key{a.heap_key().packed(), b.heap_key().packed()};
  if (auto it = memo.known.find(key); it != memo.known.end() && budget <= it->second) return true;
  if (!objects_equal_d(*x, *y, budget - 1, memo)) return false;
  memo.known[key] = budget;
  return true;
}

bool Heap::objects_equal_d(const HeapObject& a, const HeapObject& b, unsigned budget,
                           EqualMemo& memo) const {
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case HeapKind::String:
      return a.as_string()->view() == b.as_string()->view();
    case HeapKind::Seq: {
      const SeqData* x = a.as_seq();
      const SeqData* y = b.as_seq();
      if (x->kind != y->kind || x->data.size() != y->data.size()) return false;
      if (x->data.identical(y->data)) return true;
      auto it = y->data.begin();
      for (const VMValue& e : x->data) {
        if (!values_equal_d(e, *it, budget, memo)) return false;
        ++it;
      }
      return true;
    }
    case HeapKind::Set: {
      const VMSet* x = a.as_set();
      const VMSet* y = b.as_set();
      if (x->size() != y->size()) return false;
      // Every member of each set equals some member of the other. Identical members are
      // found by hashing; the rest by a scan.
      auto included = [&](const VMSet& p, const VMSet& q) {
        bool all = true;
        p.for_each([&](const VMValue& m) {
          if (!all || q.contains(m)) return;
          bool found = false;
          q.for_each([&](const VMValue& n) {
            if (!found && values_equal_d(m, n, budget, memo)) found = true;
          });
          all = found;
        });
        return all;
      };
      return included(*x, *y) && included(*y, *x);
    }
    case HeapKind::Map: {
      const VMMap* x = a.as_map();
      const VMMap* y = b.as_map();
      if (x->size() != y->size()) return false;
      // For every entry of each map, the other map's entry under an equal key (the identical
      // key first, else the first equal one in iteration order) has an equal value.
      auto included = [&](const VMMap& p, const VMMap& q) {
        bool all = true;
        p.for_each([&](const VMValue& k, const VMValue& v) {
          if (!all) return;
          if (const VMValue* w = q.find(k)) {
            all = values_equal_d(v, *w, budget, memo);
            return;
          }
          const VMValue* match = nullptr;
          q.for_each([&](const VMValue& k2, const VMValue& v2) {
            if (match == nullptr && values_equal_d(k, k2, budget, memo)) match = &v2;
          });
          all = match != nullptr && values_equal_d(v, *match, budget, memo);
        });
        return all;
      };
      return included(*x, *y) && included(*y, *x);
    }
    case HeapKind::Variant: {
      const VariantInstance* x = a.as_variant();
      const VariantInstance* y = b.as_variant();
      if (x->tag != y->tag || x->fields.size() != y->fields.size()) return false;
      for (size_t i = 0; i < x->fields.size(); ++i) {
        if (!values_equal_d(x->fields[i], y->fields[i], budget, memo)) return false;
      }
      return true;
    }
    default:
      return false;
  }
}

// =============================================================================================
// Interning
// =============================================================================================

HeapKey Heap::insert_hashed(HeapObject obj, Hashed h, Table t) {
  GcCell cell(std::move(obj));
  cell.has_hash = true;
  cell.content_hash = h.hash;
  cell.depth = h.depth;
  HeapKey k = from_arena(arena_.insert(std::move(cell)));
  table(t)[h.hash] = k;
  return k;
}

HeapKey Heap::intern_string(SharedString text) {
  const uint64_t h = string_table_hash(text.view());
  auto& tab = table(Table::String);
  auto it = tab.find(h);
  if (it != tab.end()) {
    if (const HeapObject* o = get(it->second)) {
      if (const SharedString* s = o->as_string(); s != nullptr && s->view() == text.view()) {
        return it->second;
      }
    }
  }
  return insert_hashed(HeapObject(std::move(text)), Hashed{h, 0}, Table::String);
}

HeapKey Heap::intern_object(HeapObject obj, Table t) {
  HashMemo memo;
  auto h = hash_object_d(obj, kMaxHashDepth, memo);
  if (!h) return alloc_no_gc(std::move(obj));
  auto& tab = table(t);
  auto it = tab.find(h->hash);
  if (it != tab.end()) {
    if (const HeapObject* existing = get(it->second);
        existing != nullptr && structurally_equal(*existing, obj)) {
      return it->second;
    }
  }
  return insert_hashed(std::move(obj), *h, t);
}

HeapKey Heap::intern_seq(SeqData seq) { return intern_object(HeapObject(std::move(seq)), Table::Seq); }
HeapKey Heap::intern_set(VMSet set) { return intern_object(HeapObject(std::move(set)), Table::Set); }
HeapKey Heap::intern_map(VMMap map) { return intern_object(HeapObject(std::move(map)), Table::Map); }
HeapKey Heap::intern_variant(VariantInstance inst) {
  return intern_object(HeapObject(std::move(inst)), Table::Variant);
}

std::optional<HeapKey> Heap::intern_copy_of(HeapKey key) {
  const GcCell* c = arena_.get(to_arena(key));
  if (c == nullptr) return std::nullopt;
  if (const SharedString* s = c->obj.as_string()) return intern_string(*s);
  const auto t = table_for(c->obj.kind());
  if (!t) return std::nullopt;
  HashMemo memo;
  const auto h = hash_object_d(c->obj, kMaxHashDepth, memo);
  if (!h) return std::nullopt;
  auto& tab = table(*t);
  auto it = tab.find(h->hash);
  if (it != tab.end()) {
    if (const HeapObject* existing = get(it->second);
        existing != nullptr && structurally_equal(*existing, c->obj)) {
      return it->second;
    }
  }
  // Copies share structure with the original (persistent data, O(1)).
  const HeapObject& o = c->obj;
  switch (o.kind()) {
    case HeapKind::Seq:
      return insert_hashed(HeapObject(SeqData(*o.as_seq())), *h, *t);
    case HeapKind::Set:
      return insert_hashed(HeapObject(VMSet(*o.as_set())), *h, *t);
    case HeapKind::Map:
      return insert_hashed(HeapObject(VMMap(*o.as_map())), *h, *t);
    case HeapKind::Variant:
      return insert_hashed(HeapObject(VariantInstance(*o.as_variant())), *h, *t);
    default:
      return std::nullopt;
  }
}

void Heap::rebuild_intern_tables() {
  for (auto& t : tables_) t.clear();
  arena_.for_each([&](Arena::Key k, const GcCell& c) {
    if (!c.has_hash) return;
    if (auto t = table_for(c.obj.kind())) table(*t)[c.content_hash] = from_arena(k);
  });
}

size_t Heap::intern_table_size() const {
  size_t n = 0;
  for (const auto& t : tables_) n += t.size();
  return n;
}

}  // namespace tarvolk::vm
