// The hash that agrees with a structural equality (equality_rules.h): values that the rules
// find equal hash alike, whatever objects they are made of. EqualityWalk (equality_walk.h)
// matches the members of two sets, or the keys of two maps, through it; `distinct` files its
// elements under it. Tested by tests/cpp/vm/equality_hash_test.cpp and, through `=` and
// `distinct`, by tests/cpp/runtime/deep_equality_test.cpp and distinct_test.cpp.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "absl/container/inlined_vector.h"
#include "absl/hash/hash.h"
#include "core/support/fast_hash_map.h"
#include "core/support/siphash.h"
#include "core/vm/heap.h"

namespace tarvolk::vm {

// The work stacks of the walks over nested values (this hash, the equality walk, the content
// hash of hash-consing): a few entries inline, the rest on the memory account.
template <class T, size_t N>
using CountedBuffer = absl::InlinedVector<T, N, memory::CountingAllocator<T>>;

// What the hash follows:
// - immediates by Rules::scalar_hash (under the language's rules a number by its value, so 1,
//   1.0 and -0.0 vs 0.0 hash alike);
// - strings by text;
// - lists and vectors by their elements in order (the kind counts only where it does for
//   equality), data-type values by tag and fields, key boxes by their value and regexes by
//   their pattern where the rules compare those by content;
// - sets and maps by content, order-independently: a set by the distinct hashes of its members,
//   a map by the distinct hashes of its entries (key and value). Distinct, not every member:
//   a set may hold members that are equal but not the same object, and two equal sets need
//   not hold the same number of them;
// - everything else by identity (closures, atoms, optics, effects, continuations, and
//   regexes and key boxes under the exact rules);
// - a collection that holds a value equal to nothing (a NaN, under the language's rules)
//   directly equals only a collection over the very same structure (itself, or a list,
//   vector, set or map that shares its identical nodes), so it is hashed by that structure's
//   identity.
//
// Any nesting depth: collections are frames of an explicit stack. The hash of every
// collection and long string (SharedString::kLongText bytes or more) is remembered by heap key
// for the life of the EqualityHash, so hashing many values that share parts costs their
// distinct objects; the table is bounded by those objects and lives on the memory account.
// Sets and maps sort their members' hashes: O(n log n) for n members. Nothing here
// allocates on the machine's heap or collects; inside a memory::FailScope the tables may throw
// memory::LimitReached.
template <class Rules>
class EqualityHash {
 public:
  explicit EqualityHash(const Heap& heap) : heap_(heap) {}

  uint64_t value(const VMValue& v) {
    uint64_t h = 0;
    if (!leaf(v, h)) return h;
    return run();
  }

  // Objects whose hash is remembered (tests).
  size_t remembered() const { return memo_.size(); }

 private:
  enum class Shape : uint8_t { Seq, Fields, Set, Map };
  struct Frame {
    Shape shape;
    bool tainted = false;  // holds a value equal to nothing
    uint64_t key = 0;      // the object's packed heap key
    const HeapObject* obj = nullptr;
    uint64_t acc = 0;      // Seq, Fields: the hash so far
    uint64_t pending = 0;  // Map: the hash of the key whose value comes next
    VMVector::const_iterator it;      // Seq: the next element
    const VMValue* fields = nullptr;  // Fields: the values
    size_t i = 0, n = 0;              // children taken, children in all (a map's: 2 per entry)
    size_t base = 0;                  // Set, Map: the children at buf_[base]
    size_t hbase = 0;                 // Set, Map: member or entry hashes at hashes_[hbase]
  };

  static uint64_t identity(uint64_t key) { return mix64(key ^ 0xbb67ae8584caa73bull); }
  static uint64_t text(std::string_view s) {
    return mix64(absl::Hash<std::string_view>{}(s) ^ 0x3c6ef372fe94f82bull);
  }
  static uint64_t combine(uint64_t acc, uint64_t h) {
    return mix64(acc + 0x9e3779b97f4a7c15ull + h) ^ (acc >> 7);
  }

  // The hash of `v` in `out` (false), or a frame opened for it (true).
  bool leaf(const VMValue& v, uint64_t& out) {
    if (!v.is_heap_ref()) {
      out = Rules::scalar_hash(v);
      return false;
    }
    const uint64_t key = v.heap_key().packed();
    const HeapObject* o = heap_.get(v.heap_key());
    if (o == nullptr) {
      out = identity(key);
      return false;
    }
    Frame f;
    switch (o->kind()) {
      case HeapKind::String: {
        const std::string_view s = o->as_string()->view();
        if (s.size() < SharedString::kLongText) {
          out = text(s);
          return false;
        }
        if (recall(key, out)) return false;
        out = text(s);
        memo_.emplace(key, out);
        return false;
      }
      case HeapKind::Regex:
        out = Rules::kBoxesAndPatterns ? mix64(text(o->as_regex()->pattern()) + 1) : identity(key);
        return false;
      case HeapKind::KeyBox:
        if (!Rules::kBoxesAndPatterns) {
          out = identity(key);
          return false;
        }
        f.shape = Shape::Fields;
        f.acc = 0x510e527fade682d1ull;
        f.fields = &o->as_key_box()->value;
        f.n = 1;
        break;
      case HeapKind::Seq: {
        const SeqData* s = o->as_seq();
        f.shape = Shape::Seq;
        f.acc = mix64(s->data.size() ^ (Rules::kSeqKindMatters && s->kind == SeqKind::List
                                            ? 0x9b05688c2b3e6c1full
                                            : 0x1f83d9abfb41bd6bull));
        f.it = s->data.begin();
        f.n = s->data.size();
        break;
      }
      case HeapKind::Variant: {
        const VariantInstance* vi = o->as_variant();
        f.shape = Shape::Fields;
        f.acc = mix64(vi->tag ^ 0x5be0cd19137e2179ull);
        f.fields = vi->fields.data();
        f.n = vi->fields.size();
        break;
      }
      case HeapKind::Set:
        f.shape = Shape::Set;
        f.n = o->as_set()->size();
        break;
      case HeapKind::Map:
        f.shape = Shape::Map;
        f.n = 2 * o->as_map()->size();
        break;
      default:
        out = identity(key);
        return false;
    }
    if (recall(key, out)) return false;
    f.key = key;
    f.obj = o;
    f.base = buf_.size();
    f.hbase = hashes_.size();
    if (f.shape == Shape::Set) {
      for (const VMValue& m : *o->as_set()) buf_.push_back(m);
    } else if (f.shape == Shape::Map) {
      for (const auto& [k, val] : *o->as_map()) {
        buf_.push_back(k);
        buf_.push_back(val);
      }
    }
    frames_.push_back(f);
    return true;
  }

  bool recall(uint64_t key, uint64_t& out) const {
    auto it = memo_.find(key);
    if (it == memo_.end()) return false;
    out = it->second;
    return true;
  }

  uint64_t run() {
    for (;;) {
      Frame& f = frames_.back();
      if (f.i < f.n) {
        VMValue c;
        switch (f.shape) {
          case Shape::Seq:
            c = *f.it;
            ++f.it;
            break;
          case Shape::Fields:
            c = f.fields[f.i];
            break;
          default:
            c = buf_[f.base + f.i];
            break;
        }
        ++f.i;
        if (!c.is_heap_ref() && Rules::equals_nothing(c)) f.tainted = true;
        uint64_t h = 0;
        if (leaf(c, h)) continue;  // a frame was opened for it (f may be stale)
        take(f, h);
        continue;
      }
      const uint64_t h = close(f);
      memo_.emplace(f.key, h);
      if (buf_.size() > f.base) buf_.resize(f.base);
      if (hashes_.size() > f.hbase) hashes_.resize(f.hbase);
      frames_.pop_back();
      if (frames_.empty()) return h;
      take(frames_.back(), h);
    }
  }

  // Takes in the hash of the child taken last.
  void take(Frame& f, uint64_t h) {
    switch (f.shape) {
      case Shape::Seq:
      case Shape::Fields:
        f.acc = combine(f.acc, h);
        break;
      case Shape::Set:
        hashes_.push_back(h);
        break;
      case Shape::Map:
        if (f.i % 2 == 1) {
          f.pending = h;
        } else {
          hashes_.push_back(combine(mix64(f.pending + 0x243f6a8885a308d3ull), h));
        }
        break;
    }
  }

  uint64_t close(const Frame& f) {
    if (f.tainted) return structure_identity(f);
    if (f.shape == Shape::Seq || f.shape == Shape::Fields) return f.acc;
    // Sets and maps: the distinct hashes in order, so that equal members held twice count once.
    auto first = hashes_.begin() + static_cast<std::ptrdiff_t>(f.hbase);
    std::sort(first, hashes_.end());
    auto last = std::unique(first, hashes_.end());
    uint64_t acc = f.shape == Shape::Set ? 0x428a2f98d728ae22ull : 0x7137449123ef65cdull;
    for (auto it = first; it != last; ++it) acc = combine(acc, *it);
    return acc;
  }

  // The identity of what `=` compares by identity in a collection holding a NaN: the nodes of
  // a sequence, set or map (two objects over identical ones are equal), the object otherwise.
  static uint64_t structure_identity(const Frame& f) {
    switch (f.obj->kind()) {
      case HeapKind::Seq:
        return identity(f.obj->as_seq()->data.identity());
      case HeapKind::Set:
        return identity(f.obj->as_set()->identity());
      case HeapKind::Map:
        return identity(f.obj->as_map()->identity());
      default:
        return identity(f.key);
    }
  }

  const Heap& heap_;
  CountedBuffer<Frame, 4> frames_;
  CountedBuffer<VMValue, 16> buf_;
  CountedBuffer<uint64_t, 16> hashes_;
  CountedHashMap<uint64_t, uint64_t> memo_;  // packed heap key -> hash
};

}  // namespace tarvolk::vm
