// Host values: construction, release of boxes, equality, content hashing and display text.
// Tested by tests/cpp/embed/value_test.cpp.
#include "embed/value.h"

#include <algorithm>
#include <cmath>
#include <new>
#include <utility>
#include <vector>

#include "absl/container/inlined_vector.h"
#include "core/support/fast_hash_map.h"
#include "core/support/float_text.h"
#include "core/support/node_pool.h"
#include "embed/host_cursor.h"

namespace tarvolk::embed {

using Kind = Value::Kind;

// ===========================================================================
// Boxes and their release

namespace detail {
namespace {

// Box memory comes from the support node pool, like the persistent collections' nodes.
template <class B, class... A>
B* new_box(A&&... args) {
  return ::new (node_pool::allocate(sizeof(B))) B(std::forward<A>(args)...);
}
template <class B>
void delete_box(B* b) noexcept {
  b->~B();
  node_pool::deallocate(b, sizeof(B));
}

// Boxes released while another box is being destroyed wait here, so destroying a value nested
// a million levels deep takes a loop instead of a million nested destructor calls.
thread_local Box* t_dead = nullptr;
thread_local bool t_draining = false;

void free_box(Box* b) noexcept {
  switch (b->type) {
    case BoxType::Text: {
      auto* t = static_cast<TextBox*>(b);
      size_t bytes = sizeof(TextBox) + t->size;
      t->~TextBox();
      node_pool::deallocate(t, bytes);
      return;
    }
    case BoxType::Ratio:
      delete_box(static_cast<RatioBox*>(b));
      return;
    case BoxType::Seq:
      delete_box(static_cast<SeqBox*>(b));
      return;
    case BoxType::Map:
      delete_box(static_cast<MapBox*>(b));
      return;
    case BoxType::Set:
      delete_box(static_cast<SetBox*>(b));
      return;
    case BoxType::Regex:
      delete_box(static_cast<RegexBox*>(b));
      return;
  }
}

}  // namespace

void destroy_box(Box* box) noexcept {
  if (t_draining) {
    box->next_dead = t_dead;
    t_dead = box;
    return;
  }
  t_draining = true;
  free_box(box);
  while (t_dead != nullptr) {
    Box* next = t_dead;
    t_dead = next->next_dead;
    free_box(next);
  }
  t_draining = false;
}

}  // namespace detail

// ===========================================================================
// Construction

Value Value::make_boxed(Kind kind, detail::Box* box) noexcept {
  Value v;
  v.init(kind, kBoxed);
  v.store(box);
  return v;
}

Value Value::make_text(Kind kind, std::string_view text) {
  if (text.size() <= kInlineText) {
    Value v;
    v.init(kind, static_cast<unsigned char>(text.size() + 1));
    if (!text.empty()) std::memcpy(v.raw_ + 2, text.data(), text.size());
    return v;
  }
  void* mem = node_pool::allocate(sizeof(detail::TextBox) + text.size());
  auto* box = new (mem) detail::TextBox(text.size());
  std::memcpy(box->chars(), text.data(), text.size());
  return make_boxed(kind, box);
}

Value Value::ratio(int64_t numer, int64_t denom) {
  return make_boxed(Kind::Ratio, detail::new_box<detail::RatioBox>(numer, denom));
}

Value Value::list(ValueVector items) {
  return make_boxed(Kind::List, detail::new_box<detail::SeqBox>(std::move(items)));
}

Value Value::vector(ValueVector items) {
  return make_boxed(Kind::Vector, detail::new_box<detail::SeqBox>(std::move(items)));
}

Value Value::map(ValueMap entries) {
  return make_boxed(Kind::Map, detail::new_box<detail::MapBox>(std::move(entries)));
}

Value Value::set(ValueSet members) {
  return make_boxed(Kind::Set, detail::new_box<detail::SetBox>(std::move(members)));
}

Value Value::regex(Regex re) {
  return make_boxed(Kind::Regex, detail::new_box<detail::RegexBox>(std::move(re)));
}

// ===========================================================================
// Text extents

TextExtent text_extent(std::string_view text) noexcept {
  constexpr uint64_t kHighBits = 0x8080808080808080ull;
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const size_t n = text.size();
  uint64_t continuations = 0;
  uint32_t widest = n == 0 ? 0 : 0x7f;
  size_t i = 0;
  while (i < n) {
    if (i + 8 <= n) {
      uint64_t word = 0;
      std::memcpy(&word, p + i, 8);
      if ((word & kHighBits) == 0) {
        i += 8;
        continue;
      }
    }
    const unsigned char b = p[i++];
    if (b < 0x80) continue;
    if ((b & 0xc0) == 0x80) {
      ++continuations;
    } else {
      const uint32_t width = b < 0xc4 ? 0xff : b < 0xf0 ? 0xffff : 0x10ffff;
      widest = widest > width ? widest : width;
    }
  }
  return TextExtent{n, n - continuations, widest};
}

// ===========================================================================
// Hashing

namespace {

using VecIt = decltype(std::declval<const ValueVector&>().begin());

bool is_collection_kind(Kind k) {
  return k == Kind::List || k == Kind::Vector || k == Kind::Map || k == Kind::Set;
}

// A collection whose digest is being computed: its parts are fed in as they come; a part that
// is a collection without a digest waits (`waiting`) until its own frame has finished.
struct DigestFrame {
  const Value* collection;
  HostCursor cursor;
  SipHasher13 stream;  // List, Vector: the items so far; Map: the current entry
  uint64_t acc = 0;    // Map, Set: the exclusive-or of the digests so far
  const Value* waiting = nullptr;
  bool waiting_is_key = false;
};

HostCursor cursor_of(const Value& v) {
  if (v.is(Kind::Map)) return HostCursor(v.entries());
  if (v.is(Kind::Set)) return HostCursor(v.members());
  return HostCursor(v.items());
}

// Feeds one part, whose own digest (if a collection) is known, into the frame.
void feed(DigestFrame& f, const Value& part, bool is_key) {
  switch (f.collection->kind()) {
    case Kind::Map:
      if (is_key) {
        f.stream = SipHasher13();
        part.hash_into(f.stream);
      } else {
        part.hash_into(f.stream);
        f.acc ^= f.stream.finish();
      }
      return;
    case Kind::Set:
      f.acc ^= part.hash();
      return;
    default:
      part.hash_into(f.stream);
      return;
  }
}

}  // namespace

void Value::hash_into(SipHasher13& h) const {
  h.write_u64(static_cast<uint64_t>(kind()));
  switch (kind()) {
    case Kind::Nil:
      return;
    case Kind::Bool:
      h.write_u8(as_bool() ? 1 : 0);
      return;
    case Kind::Int:
      h.write_i64(as_int());
      return;
    case Kind::Float:
      h.write_u64(load<uint64_t>());
      return;
    case Kind::Ratio: {
      RatioParts r = as_ratio();
      h.write_i64(r.numer);
      h.write_i64(r.denom);
      return;
    }
    case Kind::String:
    case Kind::Keyword:
    case Kind::Symbol:
    case Kind::Opaque:
      h.write_str(text());
      return;
    case Kind::Regex:
      h.write_str(regex().pattern());
      return;
    case Kind::List:
    case Kind::Vector:
    case Kind::Map:
    case Kind::Set:
      h.write_u64(digest());
      return;
  }
}

// Fills in the digest of `root` (a collection) and of every collection inside it that lacks
// one, in post-order with an explicit stack: a collection's parts are hashed once every
// collection among them has its digest, so hashing a part never fills in another digest and
// nothing recurses. A collection met again has its digest by then (values are acyclic): each
// distinct collection is digested once, however many places hold it.
void Value::fill_digests(const Value& root) {
  auto lacks_digest = [](const Value& v) {
    return is_collection_kind(v.kind()) && !v.digest_cache().known;
  };
  absl::InlinedVector<DigestFrame, 4> stack;
  stack.push_back(DigestFrame{&root, cursor_of(root), SipHasher13()});
  while (!stack.empty()) {
    DigestFrame& f = stack.back();
    bool is_key = f.waiting_is_key;
    const Value* part = f.waiting;
    if (part == nullptr) part = f.cursor.next(is_key);
    if (part == nullptr) {
      const detail::DigestCache& cache = f.collection->digest_cache();
      cache.digest = f.collection->is(Kind::Map) || f.collection->is(Kind::Set)
                         ? f.acc
                         : f.stream.finish();
      cache.known = true;
      stack.pop_back();
      continue;
    }
    if (lacks_digest(*part)) {
      f.waiting = part;
      f.waiting_is_key = is_key;
      // `f` is not used after this push.
      stack.push_back(DigestFrame{part, cursor_of(*part), SipHasher13()});
      continue;
    }
    f.waiting = nullptr;
    feed(f, *part, is_key);
  }
}

uint64_t Value::hash() const {
  SipHasher13 h;
  hash_into(h);
  return h.finish();
}

// ===========================================================================
// Equality

namespace {

struct SeqPair {
  VecIt a;
  VecIt a_end;
  VecIt b;
};

using PairList = std::vector<std::pair<const Value*, const Value*>>;

// Compares every part that is not nested; for lists and vectors queues the element pairs, for
// maps and sets the matching entry pairs. False as soon as the two differ. Once kPlainVisits
// pairs of collections were met, each pair met is remembered and a pair met again is skipped:
// its first meeting settles it (a difference there ends the walk), so values that hold
// collections in many places cost their distinct pairs, while small values pay nothing for
// the table.
class EqualityWalk {
 public:
  bool run(const Value& a, const Value& b) {
    if (!visit(a, b)) return false;
    for (;;) {
      if (!seqs_.empty()) {
        SeqPair& top = seqs_.back();
        if (top.a == top.a_end) {
          seqs_.pop_back();
          continue;
        }
        const Value& x = *top.a;
        const Value& y = *top.b;
        ++top.a;
        ++top.b;
        if (!visit(x, y)) return false;
        continue;
      }
      if (!pairs_.empty()) {
        auto [x, y] = pairs_.back();
        pairs_.pop_back();
        if (!visit(*x, *y)) return false;
        continue;
      }
      return true;
    }
  }

 private:
  static constexpr size_t kPlainVisits = 256;

  // Whether the pair of collections was met before (remembered from kPlainVisits pairs on).
  bool met_before(const void* a, const void* b) {
    if (collection_pairs_ < kPlainVisits) {
      ++collection_pairs_;
      return false;
    }
    return !met_.insert({a, b}).second;
  }

  bool visit(const Value& a, const Value& b) {
    if (a.kind() != b.kind()) return false;
    switch (a.kind()) {
      case Kind::Nil:
        return true;
      case Kind::Bool:
        return a.as_bool() == b.as_bool();
      case Kind::Int:
        return a.as_int() == b.as_int();
      case Kind::Float: {
        uint64_t x, y;
        double fa = a.as_float(), fb = b.as_float();
        std::memcpy(&x, &fa, 8);
        std::memcpy(&y, &fb, 8);
        return x == y;
      }
      case Kind::Ratio: {
        Value::RatioParts x = a.as_ratio(), y = b.as_ratio();
        return x.numer == y.numer && x.denom == y.denom;
      }
      case Kind::String:
      case Kind::Keyword:
      case Kind::Symbol:
      case Kind::Opaque:
        return a.text() == b.text();
      case Kind::Regex:
        return a.regex().pattern() == b.regex().pattern();
      case Kind::List:
      case Kind::Vector: {
        const ValueVector& x = a.items();
        const ValueVector& y = b.items();
        if (x.size() != y.size()) return false;
        if (x.empty() || x.identical(y) || met_before(&x, &y)) return true;
        seqs_.push_back({x.begin(), x.end(), y.begin()});
        return true;
      }
      case Kind::Map:
        if (a.entries().size() != b.entries().size() || a.digest() != b.digest()) return false;
        if (met_before(&a.entries(), &b.entries())) return true;
        return match_maps(a.entries(), b.entries());
      case Kind::Set:
        if (a.members().size() != b.members().size() || a.digest() != b.digest()) return false;
        if (met_before(&a.members(), &b.members())) return true;
        return match_sets(a.members(), b.members());
    }
    return false;
  }

  // Entries are matched by the content hash of their keys (members by their own hash): equal
  // values hash equally, so a key of one map can only equal the key with the same hash in the
  // other. Where a hash is unique on both sides the pair is queued; a run of colliding hashes
  // (distinct values with one 64-bit hash, which nothing but a crafted input produces) is
  // settled by direct comparison.
  template <class T>
  using Hashed = std::vector<std::pair<uint64_t, const T*>>;

  template <class T, class KeyOf>
  static Hashed<T> hashed(const auto& coll, KeyOf key_of) {
    Hashed<T> out;
    out.reserve(coll.size());
    for (const T& item : coll) out.push_back({key_of(item).hash(), &item});
    std::sort(out.begin(), out.end(),
              [](const auto& x, const auto& y) { return x.first < y.first; });
    return out;
  }

  // Walks two hash-sorted lists run by run; `single` handles a run of one on each side,
  // `collision` longer runs. Both return false when the collections differ.
  template <class T, class Single, class Collision>
  static bool match_runs(const Hashed<T>& xs, const Hashed<T>& ys, Single single,
                         Collision collision) {
    size_t i = 0, j = 0;
    while (i < xs.size()) {
      uint64_t h = xs[i].first;
      if (j >= ys.size() || ys[j].first != h) return false;
      size_t i2 = i, j2 = j;
      while (i2 < xs.size() && xs[i2].first == h) ++i2;
      while (j2 < ys.size() && ys[j2].first == h) ++j2;
      if (i2 - i != j2 - j) return false;
      if (i2 - i == 1) {
        single(*xs[i].second, *ys[j].second);
      } else {
        for (size_t k = i; k < i2; ++k) {
          bool found = false;
          for (size_t m = j; m < j2 && !found; ++m) found = collision(*xs[k].second, *ys[m].second);
          if (!found) return false;
        }
      }
      i = i2;
      j = j2;
    }
    return j == ys.size();
  }

  bool match_sets(const ValueSet& a, const ValueSet& b) {
    auto self = [](const Value& v) -> const Value& { return v; };
    Hashed<Value> xs = hashed<Value>(a, self);
    Hashed<Value> ys = hashed<Value>(b, self);
    return match_runs(
        xs, ys, [&](const Value& x, const Value& y) { pairs_.push_back({&x, &y}); },
        [](const Value& x, const Value& y) { return x == y; });
  }

  bool match_maps(const ValueMap& a, const ValueMap& b) {
    using Entry = std::remove_cvref_t<decltype(*a.begin())>;
    auto key = [](const Entry& e) -> const Value& { return e.first; };
    Hashed<Entry> xs = hashed<Entry>(a, key);
    Hashed<Entry> ys = hashed<Entry>(b, key);
    return match_runs(
        xs, ys,
        [&](const Entry& x, const Entry& y) {
          pairs_.push_back({&x.first, &y.first});
          pairs_.push_back({&x.second, &y.second});
        },
        [](const Entry& x, const Entry& y) { return x.first == y.first && x.second == y.second; });
  }

  std::vector<SeqPair> seqs_;
  PairList pairs_;
  size_t collection_pairs_ = 0;
  FastHashSet<std::pair<const void*, const void*>> met_;
};

}  // namespace

bool operator==(const Value& a, const Value& b) {
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case Kind::Int:
      return a.as_int() == b.as_int();
    case Kind::String:
    case Kind::Keyword:
    case Kind::Symbol:
    case Kind::Opaque:
      return a.text() == b.text();
    default:
      return EqualityWalk().run(a, b);
  }
}

// ===========================================================================
// Display

namespace {

// The shared float text, with ".0" after an integral value (-0.0 included): "3.0", "-0.0".
void append_float(std::string& out, double f) {
  append_float_text(out, f);
  if (std::isfinite(f) && f - std::trunc(f) == 0.0) out += ".0";
}

void append_scalar(std::string& out, const Value& v) {
  switch (v.kind()) {
    case Kind::Nil:
      out += "nil";
      return;
    case Kind::Bool:
      out += v.as_bool() ? "true" : "false";
      return;
    case Kind::Int:
      out += std::to_string(v.as_int());
      return;
    case Kind::Float:
      append_float(out, v.as_float());
      return;
    case Kind::Ratio: {
      Value::RatioParts r = v.as_ratio();
      out += std::to_string(r.numer);
      out += '/';
      out += std::to_string(r.denom);
      return;
    }
    case Kind::String:
      out += '"';
      out += v.text();
      out += '"';
      return;
    case Kind::Keyword:
      out += ':';
      out += v.text();
      return;
    case Kind::Symbol:
      out += v.text();
      return;
    case Kind::Regex:
      out += "#\"";
      out += v.regex().pattern();
      out += '"';
      return;
    case Kind::Opaque:
      out += "#<";
      out += v.text();
      out += '>';
      return;
    default:
      return;
  }
}

const char* open_text(Kind k) {
  switch (k) {
    case Kind::List:
      return "(";
    case Kind::Vector:
      return "[";
    case Kind::Map:
      return "{";
    default:
      return "#{";
  }
}

const char* close_text(Kind k) {
  switch (k) {
    case Kind::List:
      return ")";
    case Kind::Vector:
      return "]";
    default:
      return "}";
  }
}

}  // namespace

std::string Value::display() const { return *display_within(SIZE_MAX); }

std::optional<std::string> Value::display_within(size_t max_bytes,
                                                 const std::function<bool()>& stop) const {
  // One frame per open collection; `next` counts the parts written (for the separators).
  struct Frame {
    Kind kind;
    HostCursor cursor;
    size_t next = 0;
  };
  std::string out;
  std::vector<Frame> stack;
  auto open = [&](const Value& v) {
    if (!is_collection_kind(v.kind())) {
      append_scalar(out, v);
      return;
    }
    out += open_text(v.kind());
    stack.push_back(Frame{v.kind(), cursor_of(v)});
  };
  open(*this);
  while (!stack.empty()) {
    if (out.size() > max_bytes || (stop && stop())) return std::nullopt;
    Frame& top = stack.back();
    bool is_key = false;
    const Value* part = top.cursor.next(is_key);
    if (part == nullptr) {
      out += close_text(top.kind);
      stack.pop_back();
      continue;
    }
    if (top.next > 0) out += (top.kind == Kind::Map && top.next % 2 == 0) ? ", " : " ";
    ++top.next;
    open(*part);  // may grow the stack: `top` is not used after this
  }
  if (out.size() > max_bytes) return std::nullopt;
  return out;
}

TextExtent Value::display_extent() const {
  std::string scratch;  // the text of a number, measured
  auto scalar_extent = [&](const Value& v) {
    switch (v.kind()) {
      case Kind::String:
      case Kind::Keyword:
      case Kind::Symbol:
      case Kind::Opaque:
      case Kind::Regex: {
        TextExtent e = text_extent(v.is(Kind::Regex) ? v.regex().pattern() : v.text());
        const uint64_t marks = v.is(Kind::String)    ? 2   // "..."
                               : v.is(Kind::Keyword) ? 1   // :
                               : v.is(Kind::Symbol)  ? 0
                                                     : 3;  // #"..." or #<...>
        e += TextExtent{marks, marks, marks == 0 ? 0 : 0x7fu};
        return e;
      }
      default:
        scratch.clear();
        append_scalar(scratch, v);
        return TextExtent{scratch.size(), scratch.size(), 0x7f};
    }
  };
  // The fixed text of a collection of `n` parts: its brackets and separators.
  auto frame_extent = [](const Value& v) {
    const uint64_t brackets = v.is(Kind::Set) ? 3 : 2;
    uint64_t separators = 0;
    if (v.is(Kind::Map)) {
      const uint64_t n = v.entries().size();
      separators = n == 0 ? 0 : n + 2 * (n - 1);  // " " in each entry, ", " between them
    } else {
      const uint64_t n = v.is(Kind::Set) ? v.members().size() : v.items().size();
      separators = n == 0 ? 0 : n - 1;
    }
    return TextExtent{brackets + separators, brackets + separators, 0x7f};
  };
  if (!is_collection_kind(kind())) return scalar_extent(*this);
  struct Measuring {
    const Value* collection;
    HostCursor cursor;
    TextExtent extent;  // its own text and that of the parts measured so far
  };
  FastHashMap<const void*, TextExtent> measured;  // collections held in several places
  auto payload_of = [](const Value& v) -> const void* {
    if (v.is(Kind::Map)) return &v.entries();
    if (v.is(Kind::Set)) return &v.members();
    return &v.items();
  };
  std::vector<Measuring> work;
  work.push_back(Measuring{this, cursor_of(*this), frame_extent(*this)});
  for (;;) {
    Measuring& top = work.back();
    bool is_key = false;
    const Value* part = top.cursor.next(is_key);
    if (part == nullptr) {
      const Value& done = *top.collection;
      const TextExtent extent = top.extent;
      work.pop_back();
      if (work.empty()) return extent;
      if (done.payload_shared()) measured.emplace(payload_of(done), extent);
      work.back().extent += extent;
      continue;
    }
    if (!is_collection_kind(part->kind())) {
      top.extent += scalar_extent(*part);
      continue;
    }
    if (part->payload_shared()) {
      if (auto it = measured.find(payload_of(*part)); it != measured.end()) {
        top.extent += it->second;
        continue;
      }
    }
    work.push_back(Measuring{part, cursor_of(*part), frame_extent(*part)});  // `top` unused after
  }
}

}  // namespace tarvolk::embed
