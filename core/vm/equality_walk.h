// Structural equality of machine values over an explicit stack, shared by hash-consing (the
// exact equality that confirms a hash match, hashcons.cpp), the language's `=`
// (vm_numeric.cpp) and `distinct` (natives/internal.cpp). Tested by
// tests/cpp/vm/equality_hash_test.cpp, tests/cpp/vm/hashcons_test.cpp,
// tests/cpp/interp/numeric_test.cpp and tests/cpp/runtime/deep_equality_test.cpp.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>

#include "absl/container/inlined_vector.h"
#include "core/support/fast_hash_map.h"
#include "core/support/memory_budget.h"
#include "core/vm/equality_hash.h"
#include "core/vm/heap.h"

namespace tarvolk::vm {

// Nesting costs heap memory, not C++ stack: every pair of collections being compared is one
// frame, and a frame that needs a child pair compared pushes it and waits for its answer.
//
// A pair of sets or maps is a search, since a member may equal a member that is not the same
// object: the frame is a small state machine over the elements of both sides, copied into one
// buffer. A member is first looked up by identity in the other side (exact membership); one
// that is not there is compared only with the other side's members whose EqualityHash is its
// own (equality_hash.h: equal values hash alike), found in an index of the other side built
// when the first such member comes (the hashes sorted: O(n log n) for n members; a side of a
// few members is searched whole). So two equal sets cost in proportion to their members
// whatever objects those are. Every member of each side must be matched; the other side's
// members matched by the search are marked, and the pass over that side skips them (equality
// is symmetric).
//
// The answers for pairs of heap collections are remembered once kPlainVisits frames have been
// opened, so a value that holds one collection in many places costs its distinct pairs, not
// its expanded size; small values pay nothing for the table. Pairs of long strings
// (SharedString::kLongText bytes or more) are remembered from the first, so one long text held
// in many places is compared once per pair of objects. The memory holds, for each object, the
// answers for its last kWays partners (filed under the smaller key of each pair), so it is
// bounded by the distinct objects compared, however many pairs are tried; it and every buffer
// here are on the memory account.
//
// Rules (equality_rules.h) supplies what differs between the two equalities. Nothing here
// allocates on the machine's heap or collects; object pointers stay valid. Inside a
// memory::FailScope the buffers may throw memory::LimitReached.
template <class Rules>
class EqualityWalk {
 public:
  explicit EqualityWalk(const Heap& heap) : heap_(heap) {}

  bool values(const VMValue& a, const VMValue& b) { return answer(start(a, b)); }

  // values(a, b), with `scope` around the comparison of two collections, the pairs whose frames
  // and tables grow with the values: scope(f) returns f(). Other pairs (scalars, one object,
  // texts, objects compared by identity) are decided without it.
  template <class Scope>
  bool values_in(const VMValue& a, const VMValue& b, Scope&& scope) {
    if (!a.is_heap_ref() || !b.is_heap_ref()) return Rules::scalars(a, b);
    const HeapKey kx = a.heap_key(), ky = b.heap_key();
    if (kx == ky) return true;
    const HeapObject* ox = heap_.get(kx);
    const HeapObject* oy = heap_.get(ky);
    if (ox == nullptr || oy == nullptr) return false;
    const uint64_t px = kx.packed(), py = ky.packed();
    const PairKey key = px < py ? PairKey{px, py} : PairKey{py, px};
    switch (ox->kind()) {
      case HeapKind::Seq:
      case HeapKind::Set:
      case HeapKind::Map:
      case HeapKind::Variant:
      case HeapKind::KeyBox:
        return scope([&] { return answer(open(*ox, *oy, key)); });
      default:
        return answer(open(*ox, *oy, key));
    }
  }

  // Two objects that need not live in the heap (an object about to be interned).
  bool objects(const HeapObject& a, const HeapObject& b) {
    return answer(open(a, b, std::nullopt));
  }

  // The EqualityHash of `v` under the same rules, remembered with the walk's own.
  uint64_t hash(const VMValue& v) { return search().hash(heap_).value(v); }

  // Objects with remembered answers, and objects with a remembered hash (tests).
  size_t remembered_objects() const { return memo_.size(); }
  size_t hashed_objects() const {
    return search_ && search_->hasher ? search_->hasher->remembered() : 0;
  }

 private:
  static constexpr uint32_t kPlainVisits = 256;
  static constexpr unsigned kWays = 4;
  // Sides of at most this many members are searched whole, without hashing, index or marks
  // buffer: cheaper for the small sets and maps that most comparisons meet.
  static constexpr size_t kScanMembers = 8;
  static_assert(kScanMembers <= 8, "Frame::near_marks holds one bit per element");

  enum class Outcome : uint8_t { False, True, Opened };
  // What a frame learns about the pair it asked for last (None: nothing asked yet).
  enum class Answer : uint8_t { None, Unequal, Equal };

  struct PairKey {
    uint64_t a, b;  // packed heap keys, the smaller first (equality is symmetric)
  };
  // The answers remembered for the pairs whose smaller key is one object: its partners, the
  // oldest giving way to a new one once all kWays are taken.
  struct Partners {
    uint64_t other[kWays];
    uint8_t equal = 0;  // bit w: the answer for other[w]
    uint8_t used = 0;   // ways taken
    uint8_t next = 0;   // the way a new partner takes once all are
  };

  // A member (set) or key (map) of the side searched: its EqualityHash and its position.
  struct Slot {
    uint64_t hash;
    size_t pos;
  };

  // Seq: the element iterators. Fields (variant fields, a key box's value): two ranges. Set and
  // Map: a's elements at buf_[base, base + w n), then b's (w = 1 for a set, 2 for a map, key
  // before value), and the collections themselves for exact lookups.
  enum class Shape : uint8_t { Seq, Fields, Set, Map };
  // Set and Map stages: Next takes the next element of the side being checked; Exact awaits the
  // comparison of a map value with the value under the identical key; Key and Value await a
  // candidate's key and value.
  enum class Stage : uint8_t { Next, Exact, Key, Value };
  struct Frame {
    Shape shape;
    Stage stage = Stage::Next;
    bool backward = false;   // Set/Map: checking b's elements against a
    bool all_exact = true;   // Set/Map: every element so far was matched under its own key
    bool indexed = false;    // Set/Map: the side searched has its index at ix[ixbase]
    bool scan = false;       // Set/Map: n <= kScanMembers, searched whole
    uint8_t near_marks = 0;  // Set/Map, when `scan`: b's marks, bit i for element i
    bool keyed = false;      // `memo` names the pair (false for objects given directly)
    PairKey memo{0, 0};
    VMVector::const_iterator ia, ib;
    const VMValue* pa = nullptr;
    const VMValue* pb = nullptr;
    const HeapObject* ca = nullptr;
    const HeapObject* cb = nullptr;
    size_t i = 0, n = 0;     // the element being matched, elements per side
    size_t j = 0, jend = 0;  // Set/Map: the candidates left, ix[j, jend) (positions if `scan`)
    size_t base = 0;         // Set/Map: buf_ offset of the elements
    size_t ixbase = 0;       // Set/Map: ix offset of the index (search_)
    size_t mbase = 0;        // Set/Map: marks offset of b's marks (once a search began)
  };

  // Decides the pair at once or opens a frame for it.
  Outcome start(const VMValue& x, const VMValue& y) {
    if (!x.is_heap_ref() || !y.is_heap_ref()) return verdict(Rules::scalars(x, y));
    const HeapKey kx = x.heap_key(), ky = y.heap_key();
    if (kx == ky) return Outcome::True;
    const HeapObject* ox = heap_.get(kx);
    const HeapObject* oy = heap_.get(ky);
    if (ox == nullptr || oy == nullptr) return Outcome::False;
    const uint64_t px = kx.packed(), py = ky.packed();
    return open(*ox, *oy, px < py ? PairKey{px, py} : PairKey{py, px});
  }

  Outcome open(const HeapObject& x, const HeapObject& y, std::optional<PairKey> key) {
    if (x.kind() != y.kind()) return Outcome::False;
    Frame f;
    switch (x.kind()) {
      case HeapKind::String:
        return strings(x.as_string()->view(), y.as_string()->view(), key);
      case HeapKind::Regex:
        return verdict(Rules::kBoxesAndPatterns && x.as_regex()->pattern() == y.as_regex()->pattern());
      case HeapKind::KeyBox:
        if (!Rules::kBoxesAndPatterns) return Outcome::False;
        f.shape = Shape::Fields;
        f.pa = &x.as_key_box()->value;
        f.pb = &y.as_key_box()->value;
        f.n = 1;
        break;
      case HeapKind::Seq: {
        const SeqData* sx = x.as_seq();
        const SeqData* sy = y.as_seq();
        if (sx->data.size() != sy->data.size()) return Outcome::False;
        if (Rules::kSeqKindMatters && sx->kind != sy->kind) return Outcome::False;
        if (sx->data.empty() || sx->data.identical(sy->data)) return Outcome::True;
        f.shape = Shape::Seq;
        f.ia = sx->data.begin();
        f.ib = sy->data.begin();
        f.n = sx->data.size();
        break;
      }
      case HeapKind::Variant: {
        const VariantInstance* vx = x.as_variant();
        const VariantInstance* vy = y.as_variant();
        if (vx->tag != vy->tag || vx->fields.size() != vy->fields.size()) return Outcome::False;
        if (vx->fields.empty()) return Outcome::True;
        f.shape = Shape::Fields;
        f.pa = vx->fields.data();
        f.pb = vy->fields.data();
        f.n = vx->fields.size();
        break;
      }
      case HeapKind::Set: {
        const VMSet& sx = *x.as_set();
        const VMSet& sy = *y.as_set();
        if (sx.size() != sy.size()) return Outcome::False;
        if (sx.identical(sy)) return Outcome::True;
        // Members found under their own key need no frame; the search starts at the first
        // member that is not (the buffer below is filled in the same order).
        size_t exact = 0;
        for (const VMValue& m : sx) {
          if (!Rules::matches_itself(m) || !sy.contains(m)) break;
          ++exact;
        }
        // Equal sizes and every member matched by itself: the same members.
        if (exact == sx.size()) return Outcome::True;
        f.shape = Shape::Set;
        f.ca = &x;
        f.cb = &y;
        f.n = sx.size();
        f.i = exact;
        break;
      }
      case HeapKind::Map: {
        const VMMap& mx = *x.as_map();
        const VMMap& my = *y.as_map();
        if (mx.size() != my.size()) return Outcome::False;
        if (mx.identical(my)) return Outcome::True;
        f.shape = Shape::Map;
        f.ca = &x;
        f.cb = &y;
        f.n = mx.size();
        break;
      }
      default:
        return Outcome::False;  // closures, atoms, optics, effects, ...: identity only
    }
    if (key) {
      if (visits_ >= kPlainVisits) {
        if (const std::optional<bool> known = recall(*key)) return verdict(*known);
      }
      f.keyed = true;
      f.memo = *key;
    }
    ++visits_;
    f.base = buf_.size();
    f.ixbase = search_ ? search_->ix.size() : 0;
    f.mbase = search_ ? search_->marks.size() : 0;
    if (f.shape == Shape::Set) {
      for (const VMValue& m : *x.as_set()) buf_.push_back(m);
      for (const VMValue& m : *y.as_set()) buf_.push_back(m);
    } else if (f.shape == Shape::Map) {
      for (const auto& [k, v] : *x.as_map()) {
        buf_.push_back(k);
        buf_.push_back(v);
      }
      for (const auto& [k, v] : *y.as_map()) {
        buf_.push_back(k);
        buf_.push_back(v);
      }
    }
    frames_.push_back(f);
    return Outcome::Opened;
  }

  static Outcome verdict(bool b) { return b ? Outcome::True : Outcome::False; }

  Outcome strings(std::string_view x, std::string_view y, std::optional<PairKey> key) {
    if (x.size() != y.size()) return Outcome::False;
    if (!key || x.size() < SharedString::kLongText) return verdict(x == y);
    if (const std::optional<bool> known = recall(*key)) return verdict(*known);
    const bool equal = x == y;
    remember(*key, equal);
    return verdict(equal);
  }

  std::optional<bool> recall(const PairKey& k) const {
    auto it = memo_.find(k.a);
    if (it == memo_.end()) return std::nullopt;
    const Partners& p = it->second;
    for (unsigned w = 0; w < p.used; ++w) {
      if (p.other[w] == k.b) return ((p.equal >> w) & 1u) != 0;
    }
    return std::nullopt;
  }

  void remember(const PairKey& k, bool equal) {
    Partners& p = memo_[k.a];
    unsigned w = 0;
    while (w < p.used && p.other[w] != k.b) ++w;
    if (w == p.used) {
      if (p.used < kWays) {
        ++p.used;
      } else {
        w = p.next;
        p.next = static_cast<uint8_t>((p.next + 1) % kWays);
      }
      p.other[w] = k.b;
    }
    const auto bit = static_cast<uint8_t>(1u << w);
    p.equal = static_cast<uint8_t>(equal ? (p.equal | bit) : (p.equal & ~bit));
  }

  bool answer(Outcome first) {
    if (first == Outcome::Opened) return run();
    return first == Outcome::True;
  }

  // Runs the frames until the first one is answered.
  bool run() {
    Answer answer = Answer::None;  // to the top frame's pending pair
    for (;;) {
      Frame& f = frames_.back();
      bool result;
      if (!advance(f, answer, result)) {
        answer = Answer::None;  // a frame was opened: it starts afresh
        continue;
      }
      if (f.keyed && visits_ >= kPlainVisits) remember(f.memo, result);
      if (buf_.size() > f.base) buf_.resize(f.base);
      if (search_) {
        if (search_->ix.size() > f.ixbase) search_->ix.resize(f.ixbase);
        if (search_->marks.size() > f.mbase) search_->marks.resize(f.mbase);
      }
      frames_.pop_back();
      if (frames_.empty()) return result;
      answer = result ? Answer::Equal : Answer::Unequal;
    }
  }

  // Moves frame `f` on, given the answer to its pending pair (none on entry). Returns true
  // when the frame is answered (in `result`), false when it opened a frame for a pair (after
  // which `f` may be stale).
  bool advance(Frame& f, Answer answer, bool& result) {
    switch (f.shape) {
      case Shape::Seq:
      case Shape::Fields:
        return advance_all(f, answer, result);
      case Shape::Set:
        return advance_set(f, answer, result);
      case Shape::Map:
        return advance_map(f, answer, result);
    }
    return false;
  }

  // Every pair must be equal.
  bool advance_all(Frame& f, Answer answer, bool& result) {
    if (answer == Answer::Unequal) return (result = false, true);
    while (f.n > 0) {
      VMValue x, y;
      if (f.shape == Shape::Seq) {
        x = *f.ia;
        y = *f.ib;
        ++f.ia;
        ++f.ib;
      } else {
        x = *f.pa++;
        y = *f.pb++;
      }
      --f.n;
      switch (start(x, y)) {
        case Outcome::True:
          continue;
        case Outcome::False:
          return (result = false, true);
        case Outcome::Opened:
          return false;
      }
    }
    return (result = true, true);
  }

  // Starts the search for element i of the side being checked (at buf_[from], `width` values
  // per element): the candidates are the other side's elements (at buf_[to]) with its hash,
  // ix[f.j, f.jend), or all of them on a small side. Indexes the other side first when needed;
  // on the first search of the forward pass, sets up b's marks.
  void begin_search(Frame& f, size_t from, size_t to, size_t width) {
    f.stage = Stage::Key;
    const bool first_search = f.all_exact;
    f.all_exact = false;
    if (f.n <= kScanMembers) {
      f.scan = true;
      f.j = 0;
      f.jend = f.n;
      return;
    }
    Search& s = search();
    if (first_search) {
      s.marks.resize(f.mbase);
      s.marks.resize(f.mbase + f.n, 0);
    }
    EqualityHash<Rules>& hash = s.hash(heap_);
    if (!f.indexed) {
      s.ix.resize(f.ixbase);
      for (size_t j = 0; j < f.n; ++j) s.ix.push_back(Slot{hash.value(buf_[to + width * j]), j});
      std::sort(s.ix.begin() + static_cast<std::ptrdiff_t>(f.ixbase), s.ix.end(),
                [](const Slot& p, const Slot& q) { return p.hash < q.hash; });
      f.indexed = true;
    }
    const uint64_t h = hash.value(buf_[from + width * f.i]);
    const auto first = s.ix.begin() + static_cast<std::ptrdiff_t>(f.ixbase);
    const auto last = first + static_cast<std::ptrdiff_t>(f.n);
    const auto lo =
        std::lower_bound(first, last, h, [](const Slot& p, uint64_t v) { return p.hash < v; });
    auto hi = lo;
    while (hi != last && hi->hash == h) ++hi;
    f.j = static_cast<size_t>(lo - s.ix.begin());
    f.jend = static_cast<size_t>(hi - s.ix.begin());
  }

  // The position among the other side's elements of the candidate f.j.
  size_t candidate(const Frame& f) const { return f.scan ? f.j : search_->ix[f.j].pos; }
  // Whether element i of b was matched by the forward pass's search.
  bool marked(const Frame& f) const {
    return f.scan ? ((f.near_marks >> f.i) & 1u) != 0 : search_->marks[f.mbase + f.i] != 0;
  }

  // Element i matched the candidate f.j: marks that candidate when it is b's.
  void matched(Frame& f) {
    if (!f.backward) {
      const size_t c = candidate(f);
      if (f.scan) {
        f.near_marks = static_cast<uint8_t>(f.near_marks | (1u << c));
      } else {
        search_->marks[f.mbase + c] = 1;
      }
    }
    ++f.i;
    f.stage = Stage::Next;
  }

  // Ends the forward pass (true) or the whole comparison (false, with `result`): every
  // element of a was matched; b needs a pass unless each was matched under its own key (then
  // the pairing is a bijection).
  bool next_pass(Frame& f, bool& result) {
    if (f.backward || f.all_exact) {
      result = true;
      return false;
    }
    f.backward = true;
    f.indexed = false;
    f.i = 0;
    return true;
  }

  // Every member of each set equals some member of the other. A member found under its own
  // key is matched by itself (exact membership is symmetric); the others are searched for among
  // the members of the other set with the same hash.
  bool advance_set(Frame& f, Answer answer, bool& result) {
    if (answer == Answer::Equal) {
      matched(f);
    } else if (answer == Answer::Unequal) {
      ++f.j;
    }
    for (;;) {
      const size_t from = f.base + (f.backward ? f.n : 0);
      const size_t to = f.base + (f.backward ? 0 : f.n);
      if (f.stage == Stage::Next) {
        if (f.i == f.n) {
          if (!next_pass(f, result)) return true;
          continue;
        }
        if (f.backward && marked(f)) {
          ++f.i;
          continue;
        }
        const VMValue& m = buf_[from + f.i];
        const VMSet& other = *(f.backward ? f.ca : f.cb)->as_set();
        if (Rules::matches_itself(m) && other.contains(m)) {
          ++f.i;
          continue;
        }
        begin_search(f, from, to, 1);
      }
      if (f.j == f.jend) return (result = false, true);
      const VMValue m = buf_[from + f.i], o = buf_[to + candidate(f)];
      switch (start(m, o)) {
        case Outcome::True:
          matched(f);
          continue;
        case Outcome::False:
          ++f.j;
          continue;
        case Outcome::Opened:
          return false;
      }
    }
  }

  // Every entry (k, v) of each map has an entry of the other with an equal key and an equal
  // value. The entry under the identical key is tried first; only when its value differs, or
  // there is none, are the other map's keys with k's hash searched (not at all when nothing but
  // k equals k).
  bool advance_map(Frame& f, Answer answer, bool& result) {
    for (;;) {
      const size_t from = f.base + (f.backward ? 2 * f.n : 0);
      const size_t to = f.base + (f.backward ? 0 : 2 * f.n);
      if (answer != Answer::None) {
        const bool equal = answer == Answer::Equal;
        answer = Answer::None;
        switch (f.stage) {
          case Stage::Next:
            break;
          case Stage::Exact:
            if (equal) {
              ++f.i;
              f.stage = Stage::Next;
              continue;
            }
            if (Rules::only_equals_itself(buf_[from + 2 * f.i])) return (result = false, true);
            begin_search(f, from, to, 2);
            break;
          case Stage::Key:
            if (equal) {
              f.stage = Stage::Value;
              const size_t at = to + 2 * candidate(f) + 1;
              if (!pair(buf_[from + 2 * f.i + 1], buf_[at], answer)) return false;
              continue;
            }
            ++f.j;
            break;
          case Stage::Value:
            if (equal) {
              matched(f);
              continue;
            }
            ++f.j;
            f.stage = Stage::Key;
            break;
        }
      }
      if (f.stage == Stage::Next) {
        if (f.i == f.n) {
          if (!next_pass(f, result)) return true;
          continue;
        }
        if (f.backward && marked(f)) {
          ++f.i;
          continue;
        }
        const VMValue k = buf_[from + 2 * f.i];
        const VMMap& other = *(f.backward ? f.ca : f.cb)->as_map();
        if (const VMValue* w = Rules::matches_itself(k) ? other.find(k) : nullptr) {
          f.stage = Stage::Exact;
          if (!pair(buf_[from + 2 * f.i + 1], *w, answer)) return false;
          continue;
        }
        begin_search(f, from, to, 2);
      }
      // Stage::Key: the next candidate. The identical key was tried above, or cannot match.
      const VMValue k = buf_[from + 2 * f.i];
      while (f.j < f.jend && buf_[to + 2 * candidate(f)] == k) ++f.j;
      if (f.j == f.jend) return (result = false, true);
      if (!pair(k, buf_[to + 2 * candidate(f)], answer)) return false;
    }
  }

  // Starts comparing one pair for a Set or Map frame: true with `answer` set when it was
  // decided at once, false when a frame was opened.
  bool pair(VMValue x, VMValue y, Answer& answer) {
    switch (start(x, y)) {
      case Outcome::True:
        answer = Answer::Equal;
        return true;
      case Outcome::False:
        answer = Answer::Unequal;
        return true;
      case Outcome::Opened:
        return false;
    }
    return false;
  }

  // What searching sets and maps needs, made at the first search: the indexes of the sides
  // searched (each frame's at ix[ixbase]), b's marks (each frame's at marks[mbase]), and the
  // hash (made when a side too big to search whole is indexed).
  struct Search {
    CountedBuffer<Slot, 8> ix;
    CountedBuffer<uint8_t, 16> marks;
    std::optional<EqualityHash<Rules>> hasher;
    EqualityHash<Rules>& hash(const Heap& heap) {
      if (!hasher) hasher.emplace(heap);
      return *hasher;
    }
  };
  Search& search() {
    if (!search_) search_.emplace();
    return *search_;
  }

  const Heap& heap_;
  std::optional<Search> search_;
  CountedBuffer<Frame, 4> frames_;
  CountedBuffer<VMValue, 16> buf_;
  CountedHashMap<uint64_t, Partners> memo_;  // the smaller key of a pair -> its partners
  uint32_t visits_ = 0;
};

}  // namespace tarvolk::vm
