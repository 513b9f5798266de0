// Host values: construction, release of boxes, equality, content hashing and display text.
// Tested by tests/cpp/embed/value_test.cpp.
#include "embed/value.h"

#include <algorithm>
#include <cmath>
#include <new>
#include <utility>
#include <vector>

#include "core/support/float_text.h"
#include "core/support/node_pool.h"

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
// Hashing

namespace {

using VecIt = decltype(std::declval<const ValueVector&>().begin());

bool is_collection_kind(Kind k) {
  return k == Kind::List || k == Kind::Vector || k == Kind::Map || k == Kind::Set;
}

struct SeqCursor {
  VecIt it;
  VecIt end;
};

}  // namespace

void Value::hash_into(SipHasher13& h) const {
  std::vector<SeqCursor> stack;
  const Value* v = this;
  for (;;) {
    h.write_u64(static_cast<uint64_t>(v->kind()));
    switch (v->kind()) {
      case Kind::Nil:
        break;
      case Kind::Bool:
        h.write_u8(v->as_bool() ? 1 : 0);
        break;
      case Kind::Int:
        h.write_i64(v->as_int());
        break;
      case Kind::Float:
        h.write_u64(v->load<uint64_t>());
        break;
      case Kind::Ratio: {
        RatioParts r = v->as_ratio();
        h.write_i64(r.numer);
        h.write_i64(r.denom);
        break;
      }
      case Kind::String:
      case Kind::Keyword:
      case Kind::Symbol:
      case Kind::Opaque:
        h.write_str(v->text());
        break;
      case Kind::Regex:
        h.write_str(v->regex().pattern());
        break;
      case Kind::List:
      case Kind::Vector: {
        const ValueVector& items = v->items();
        if (!items.empty()) stack.push_back({items.begin(), items.end()});
        break;
      }
      case Kind::Map:
      case Kind::Set:
        h.write_u64(v->digest());
        break;
    }
    while (!stack.empty() && stack.back().it == stack.back().end) stack.pop_back();
    if (stack.empty()) return;
    v = &*stack.back().it;
    ++stack.back().it;
  }
}

// Fills in the digest of `root` (a map or set) and of every map and set inside it that lacks
// one. The maps and sets are gathered in pre-order (not entering those already known) and
// digested in reverse, so every nested digest is known before its container's: hashing an
// entry then never needs to fill in another digest, and nothing recurses.
void Value::fill_digests(const Value& root) {
  std::vector<const Value*> pending{&root};
  std::vector<const Value*> order;
  while (!pending.empty()) {
    const Value* v = pending.back();
    pending.pop_back();
    switch (v->kind()) {
      case Kind::List:
      case Kind::Vector:
        for (const Value& item : v->items()) {
          if (is_collection_kind(item.kind())) pending.push_back(&item);
        }
        break;
      case Kind::Map:
        if (v->digest_cache().known) break;
        order.push_back(v);
        for (const auto& e : v->entries()) {
          if (is_collection_kind(e.first.kind())) pending.push_back(&e.first);
          if (is_collection_kind(e.second.kind())) pending.push_back(&e.second);
        }
        break;
      case Kind::Set:
        if (v->digest_cache().known) break;
        order.push_back(v);
        for (const Value& m : v->members()) {
          if (is_collection_kind(m.kind())) pending.push_back(&m);
        }
        break;
      default:
        break;
    }
  }
  for (auto it = order.rbegin(); it != order.rend(); ++it) {
    const Value& v = **it;
    const detail::DigestCache& cache = v.digest_cache();
    if (cache.known) continue;  // reached twice through shared structure
    uint64_t digest = 0;
    if (v.is(Kind::Map)) {
      for (const auto& e : v.entries()) {
        SipHasher13 h;
        e.first.hash_into(h);
        e.second.hash_into(h);
        digest ^= h.finish();
      }
    } else {
      for (const Value& m : v.members()) digest ^= m.hash();
    }
    cache.digest = digest;
    cache.known = true;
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
// maps and sets the matching entry pairs. False as soon as the two differ.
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
        if (!x.empty() && !x.identical(y)) seqs_.push_back({x.begin(), x.end(), y.begin()});
        return true;
      }
      case Kind::Map:
        if (a.entries().size() != b.entries().size() || a.digest() != b.digest()) return false;
        return match_maps(a.entries(), b.entries());
      case Kind::Set:
        if (a.members().size() != b.members().size() || a.digest() != b.digest()) return false;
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

std::optional<std::string> Value::display_within(size_t max_bytes) const {
  // One frame per open collection: its parts in display order (a map's as key, value, ...).
  struct Frame {
    Kind kind;
    std::vector<const Value*> parts;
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
    Frame f{v.kind(), {}, 0};
    switch (v.kind()) {
      case Kind::List:
      case Kind::Vector:
        f.parts.reserve(v.items().size());
        for (const Value& item : v.items()) f.parts.push_back(&item);
        break;
      case Kind::Map:
        f.parts.reserve(v.entries().size() * 2);
        for (const auto& e : v.entries()) {
          f.parts.push_back(&e.first);
          f.parts.push_back(&e.second);
        }
        break;
      default:
        f.parts.reserve(v.members().size());
        for (const Value& m : v.members()) f.parts.push_back(&m);
        break;
    }
    stack.push_back(std::move(f));
  };
  open(*this);
  while (!stack.empty()) {
    Frame& top = stack.back();
    if (out.size() > max_bytes) return std::nullopt;
    if (top.next == top.parts.size()) {
      out += close_text(top.kind);
      stack.pop_back();
      continue;
    }
    if (top.next > 0) out += (top.kind == Kind::Map && top.next % 2 == 0) ? ", " : " ";
    const Value* part = top.parts[top.next++];
    open(*part);  // may grow the stack: `top` is not used after this
  }
  if (out.size() > max_bytes) return std::nullopt;
  return out;
}

}  // namespace tarvolk::embed
