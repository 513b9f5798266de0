// Hash-consing: the content hash H, structural equality, the five intern tables and the
// Heap-level interning operations. None of these collects.
// Tested by tests/cpp/vm/hashcons_test.cpp and tests/cpp/runtime/deep_equality_test.cpp.
#include <algorithm>

#include "absl/container/inlined_vector.h"
#include "core/support/siphash.h"
#include "core/vm/equality_rules.h"
#include "core/vm/equality_walk.h"
#include "core/vm/heap.h"

namespace tarvolk::vm {

// =============================================================================================
// Content hash H
// =============================================================================================
//
// H(v) is SipHash-1-3 with zero keys over: Nil: 0 | Bool: 1, b | Int: 2, i64 | Float: 3, bits |
// Ratio: 4, numer, denom | Symbol: 5, key u32 | Keyword: 6, key u32 | NativeFn: 7, index u16
// (u32 for indices above 65535, which 16 bits cannot name) | String: 8, bytes, 0xff |
// Seq: 10, kind u8, count u64, H(e)... | Set: 11, count u64, XOR of the distinct H(m) | Map: 12,
// count u64, XOR of the distinct H(v) + 31 H(k) | Variant: 13, tag u32, H(f)... . Integers
// little-endian. A stored content hash stands for its object's H. Content that holds an object
// of any other kind (a closure, an atom, ...) or a stale key has no hash. Distinct hashes, not
// every member: a set built without canonical members may hold two equal ones (two strings of
// one text), and two equal sets need not hold the same number of them.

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

// The walk behind H. Each collection being hashed is a frame of an explicit stack, so any
// nesting depth costs heap memory, not C++ stack: a frame takes its children in order, hashes
// each one that needs no walk at once (scalars, strings, objects with a stored hash) and opens
// a frame for every other, whose hash it takes in when that frame closes. Once kPlainVisits
// frames were opened, the hashes of closed frames are remembered by heap key, so a value that
// holds one collection in many places costs its distinct objects, not its expanded size, while
// small values pay nothing for the table. Long strings (SharedString::kLongText bytes or more)
// are remembered from the first, so one long text held in many places is hashed once. The
// first child without a hash ends the walk. Its stack and table are on the memory account
// (a value nested a million levels deep takes a frame a level): inside a memory::FailScope
// they may throw memory::LimitReached.
//
// Small values (the usual keys) are first tried by plain recursion, without frames or table,
// within kQuickDepth levels and kQuickChildren children in all; a value beyond that is walked
// from the start, so the work given up is bounded by those two numbers.
class Heap::HashWalk {
 public:
  explicit HashWalk(const Heap& heap) : heap_(heap) {}

  std::optional<uint64_t> value(const VMValue& v) {
    uint64_t h = 0;
    const GcCell* coll = nullptr;
    switch (leaf(v, h, coll)) {
      case Leaf::Hashed:
        return h;
      case Leaf::Unhashable:
        return std::nullopt;
      case Leaf::Collection:
        break;
    }
    return collection(coll->obj, v.heap_key().packed());
  }

  // A Seq, Set, Map or Variant that need not live in the heap; none for other kinds.
  std::optional<uint64_t> object(const HeapObject& obj) {
    if (!hashed_collection(obj.kind())) return std::nullopt;
    return collection(obj, std::nullopt);
  }

 private:
  static constexpr uint32_t kPlainVisits = 256;
  static constexpr unsigned kQuickDepth = 8;
  static constexpr size_t kQuickChildren = 256;

  // By recursion when small, else by the walk.
  std::optional<uint64_t> collection(const HeapObject& obj, std::optional<uint64_t> key) {
    uint64_t h = 0;
    switch (quick(obj, 0, h)) {
      case Quick::Hashed:
        return h;
      case Quick::Unhashable:
        return std::nullopt;
      case Quick::TooLarge:
        break;
    }
    hashes_.clear();  // what the attempt left
    open(obj, key);
    return run();
  }

  // Collection: a Seq, Set, Map or Variant without a stored hash, to be walked.
  enum class Leaf : uint8_t { Hashed, Collection, Unhashable };
  enum class Quick : uint8_t { Hashed, Unhashable, TooLarge };

  struct Frame {
    SipHasher13 h;           // Seq, Variant: the stream so far (header and child hashes)
    uint64_t key_hash = 0;   // Map: H of the key whose value comes next
    uint64_t memo_key = 0;   // packed heap key, when `keyed`
    bool keyed = false;
    HeapKind kind = HeapKind::Seq;
    VMVector::const_iterator it;       // Seq: the next element
    const VMValue* fields = nullptr;   // Variant: the fields
    size_t i = 0, n = 0;               // children taken, children in all (a map's: 2 per entry)
    size_t base = 0;                   // Set, Map: members, or keys and values, at buf_[base]
    size_t hbase = 0;                  // Set, Map: H(m), or H(v) + 31 H(k), at hashes_[hbase]
  };

  static bool hashed_collection(HeapKind k) {
    return k == HeapKind::Seq || k == HeapKind::Set || k == HeapKind::Map ||
           k == HeapKind::Variant;
  }

  // H of `v` at once (Hashed), or the collection to walk for it (Collection, in `coll`).
  Leaf leaf(const VMValue& v, uint64_t& out, const GcCell*& coll) {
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
        const GcCell* c = heap_.cell(v.heap_key());
        if (c == nullptr) return Leaf::Unhashable;
        if (const SharedString* s = c->obj.as_string()) {
          if (s->view().size() >= SharedString::kLongText) {
            out = long_text(v.heap_key().packed(), s->view());
            return Leaf::Hashed;
          }
          h.write_u8(8);
          h.write_str(s->view());
          break;
        }
        if (!hashed_collection(c->obj.kind())) return Leaf::Unhashable;
        if (c->has_hash) {
          out = c->content_hash;
          return Leaf::Hashed;
        }
        coll = c;
        return Leaf::Collection;
      }
      case ValueTag::Unbound:
        return Leaf::Unhashable;
    }
    out = h.finish();
    return Leaf::Hashed;
  }

  // H of a long string, once per object in the walk.
  uint64_t long_text(uint64_t key, std::string_view text) {
    auto [it, fresh] = memo_.try_emplace(key, 0);
    if (fresh) {
      SipHasher13 h;
      h.write_u8(8);
      h.write_str(text);
      it->second = h.finish();
    }
    return it->second;
  }

  // Starts the hash of `obj`: the header of a Seq or Variant stream, the child count.
  void begin(Frame& f, const HeapObject& obj) {
    f.kind = obj.kind();
    f.hbase = hashes_.size();
    switch (f.kind) {
      case HeapKind::Seq: {
        const SeqData* s = obj.as_seq();
        f.h.write_u8(10);
        f.h.write_u8(static_cast<uint8_t>(s->kind));
        f.h.write_u64(s->data.size());
        f.it = s->data.begin();
        f.n = s->data.size();
        break;
      }
      case HeapKind::Variant: {
        const VariantInstance* vi = obj.as_variant();
        f.h.write_u8(13);
        f.h.write_u32(vi->tag);
        f.fields = vi->fields.data();
        f.n = vi->fields.size();
        break;
      }
      case HeapKind::Set:
        f.n = obj.as_set()->size();
        break;
      case HeapKind::Map:
        f.n = 2 * obj.as_map()->size();
        break;
      default:
        break;
    }
  }

  // H of a small collection by recursion (see above); children in the same order as the walk.
  Quick quick(const HeapObject& obj, unsigned depth, uint64_t& out) {
    if (depth == kQuickDepth) return Quick::TooLarge;
    Frame f;
    begin(f, obj);
    if ((quick_children_ += f.n) > kQuickChildren) return Quick::TooLarge;
    Quick status = Quick::Hashed;
    auto child = [&](const VMValue& v) {
      if (status != Quick::Hashed) return;
      uint64_t h = 0;
      const GcCell* coll = nullptr;
      switch (leaf(v, h, coll)) {
        case Leaf::Hashed:
          break;
        case Leaf::Unhashable:
          status = Quick::Unhashable;
          return;
        case Leaf::Collection:
          status = quick(coll->obj, depth + 1, h);
          if (status != Quick::Hashed) return;
          break;
      }
      ++f.i;
      take(f, h);
    };
    switch (f.kind) {
      case HeapKind::Seq:
        for (const VMValue& e : obj.as_seq()->data) child(e);
        break;
      case HeapKind::Variant:
        for (const VMValue& e : obj.as_variant()->fields) child(e);
        break;
      case HeapKind::Set:
        for (const VMValue& m : *obj.as_set()) child(m);
        break;
      case HeapKind::Map:
        for (const auto& [k, v] : *obj.as_map()) {
          child(k);
          child(v);
        }
        break;
      default:
        return Quick::Unhashable;
    }
    if (status == Quick::Hashed) out = close(f);
    return status;
  }

  void open(const HeapObject& obj, std::optional<uint64_t> key) {
    ++visits_;
    Frame& f = frames_.emplace_back();
    begin(f, obj);
    f.keyed = key.has_value();
    f.memo_key = key.value_or(0);
    f.base = buf_.size();
    if (f.kind == HeapKind::Set) {
      for (const VMValue& m : *obj.as_set()) buf_.push_back(m);
    } else if (f.kind == HeapKind::Map) {
      for (const auto& [k, v] : *obj.as_map()) {
        buf_.push_back(k);
        buf_.push_back(v);
      }
    }
  }

  // The walk's step for one child: hashed at once, remembered, or a frame opened for it.
  Leaf walk_child(const VMValue& v, uint64_t& out) {
    const GcCell* coll = nullptr;
    const Leaf l = leaf(v, out, coll);
    if (l != Leaf::Collection) return l;
    const uint64_t key = v.heap_key().packed();
    if (visits_ >= kPlainVisits) {
      if (auto it = memo_.find(key); it != memo_.end()) {
        out = it->second;
        return Leaf::Hashed;
      }
    }
    open(coll->obj, key);
    return Leaf::Collection;
  }

  std::optional<uint64_t> run() {
    for (;;) {
      Frame& f = frames_.back();
      if (f.i < f.n) {
        VMValue c;
        switch (f.kind) {
          case HeapKind::Seq:
            c = *f.it;
            ++f.it;
            break;
          case HeapKind::Variant:
            c = f.fields[f.i];
            break;
          default:
            c = buf_[f.base + f.i];
            break;
        }
        ++f.i;
        uint64_t h = 0;
        switch (walk_child(c, h)) {
          case Leaf::Hashed:
            take(f, h);
            continue;
          case Leaf::Collection:  // a frame was opened for it
            continue;
          case Leaf::Unhashable:
            return std::nullopt;
        }
      }
      const uint64_t h = close(f);
      if (f.keyed && visits_ >= kPlainVisits) memo_.emplace(f.memo_key, h);
      if (buf_.size() > f.base) buf_.resize(f.base);
      frames_.pop_back();
      if (frames_.empty()) return h;
      take(frames_.back(), h);
    }
  }

  // Takes in the hash of the child taken last.
  void take(Frame& f, uint64_t h) {
    switch (f.kind) {
      case HeapKind::Set:
        hashes_.push_back(h);
        break;
      case HeapKind::Map:
        if (f.i % 2 == 1) {
          f.key_hash = h;
        } else {
          hashes_.push_back(h + 31 * f.key_hash);
        }
        break;
      default:
        f.h.write_u64(h);
        break;
    }
  }

  uint64_t close(const Frame& f) {
    switch (f.kind) {
      case HeapKind::Set:
        return finish_leading(11, [&](SipHasher13& h) {
          h.write_u64(f.n);
          h.write_u64(distinct_xor(f));
        });
      case HeapKind::Map:
        return finish_leading(12, [&](SipHasher13& h) {
          h.write_u64(f.n / 2);
          h.write_u64(distinct_xor(f));
        });
      default:
        return f.h.finish();
    }
  }

  // The XOR of the distinct hashes a Set or Map frame gathered; drops them. A few are checked
  // against each other, more are sorted.
  uint64_t distinct_xor(const Frame& f) {
    const auto first = hashes_.begin() + static_cast<std::ptrdiff_t>(f.hbase);
    const auto last = hashes_.end();
    uint64_t acc = 0;
    if (last - first <= 8) {
      for (auto it = first; it != last; ++it) {
        if (std::find(first, it, *it) == it) acc ^= *it;
      }
    } else {
      std::sort(first, last);
      for (auto it = first; it != last; ++it) {
        if (it == first || *it != *(it - 1)) acc ^= *it;
      }
    }
    hashes_.resize(f.hbase);
    return acc;
  }

  const Heap& heap_;
  CountedBuffer<Frame, 4> frames_;
  CountedBuffer<VMValue, 16> buf_;
  CountedBuffer<uint64_t, 16> hashes_;
  CountedHashMap<uint64_t, uint64_t> memo_;  // packed heap key -> hash
  uint32_t visits_ = 0;
  size_t quick_children_ = 0;
};

std::optional<uint64_t> Heap::hash_vmvalue(const VMValue& v) const { return HashWalk(*this).value(v); }

std::optional<uint64_t> Heap::compute_collection_hash(const HeapObject& obj) const {
  return HashWalk(*this).object(obj);
}

// =============================================================================================
// Structural equality
// =============================================================================================

bool Heap::exact_values_equal(const VMValue& a, const VMValue& b) const {
  return EqualityWalk<ExactRules>(*this).values(a, b);
}

bool Heap::structurally_equal(const HeapObject& a, const HeapObject& b) const {
  return EqualityWalk<ExactRules>(*this).objects(a, b);
}

// =============================================================================================
// Interning
// =============================================================================================

HeapKey Heap::insert_hashed(HeapObject obj, uint64_t hash, Table t) {
  GcCell cell(std::move(obj));
  cell.has_hash = true;
  cell.content_hash = hash;
  HeapKey k = from_arena(arena_.insert(std::move(cell)));
  table(t)[hash] = k;
  return made(k);
}

HeapKey Heap::intern_string(SharedString text) {
  const uint64_t h = string_table_hash(text.view());
  auto& tab = table(Table::String);
  auto it = tab.find(h);
  if (it != tab.end()) {
    if (const HeapObject* o = get(it->second)) {
      if (const SharedString* s = o->as_string(); s != nullptr && s->view() == text.view()) {
        return made(it->second);
      }
    }
  }
  return insert_hashed(HeapObject(std::move(text)), h, Table::String);
}

HeapKey Heap::intern_object(HeapObject obj, Table t) {
  const auto h = compute_collection_hash(obj);
  if (!h) return alloc_no_gc(std::move(obj));
  auto& tab = table(t);
  auto it = tab.find(*h);
  if (it != tab.end()) {
    if (const HeapObject* existing = get(it->second);
        existing != nullptr && structurally_equal(*existing, obj)) {
      return made(it->second);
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
  const auto h = compute_collection_hash(c->obj);
  if (!h) return std::nullopt;
  auto& tab = table(*t);
  auto it = tab.find(*h);
  if (it != tab.end()) {
    if (const HeapObject* existing = get(it->second);
        existing != nullptr && structurally_equal(*existing, c->obj)) {
      return made(it->second);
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

size_t Heap::intern_table_size() const {
  size_t n = 0;
  for (const auto& t : tables_) n += t.size();
  return n;
}

}  // namespace tarvolk::vm
