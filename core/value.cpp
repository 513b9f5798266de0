// Source values: node memory and release, construction, equality, hashing and the debug
// rendering. Tested by tests/cpp/reader/value_test.cpp.
#include "core/value.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>
#include <ostream>

#include "absl/container/inlined_vector.h"
#include "core/escapes.h"
#include "core/list.h"
#include "core/support/float_text.h"
#include "core/support/memory_budget.h"
#include "core/value_payloads.h"

namespace tarvolk {

// Indexes a table built from the same value_kinds.def entries as the enum, in the same order, so a
// kind's enumerator value is its position in the table.
std::string_view value_kind_name(ValueKind kind) {
  static constexpr std::string_view kNames[] = {
#define TVK_VALUE_KIND(name, text) text,
#include "core/value_kinds.def"
#undef TVK_VALUE_KIND
  };
  // Fails the build when the table and kValueKindCount disagree in length, so every kind has
  // exactly one name.
  static_assert(std::size(kNames) == kValueKindCount);
  return kNames[static_cast<size_t>(kind)];
}

// =======================================================================================
// Node memory and release

namespace detail {

namespace {
// Drops the current chunk of the thread when the thread ends.
struct ChunkReaper {
  // Runs at thread exit. The current chunk carries one count for being current (set at creation)
  // besides one per node carved from it, so it is freed here only when no node in it is still
  // alive; the state is then cleared so nothing points at a freed chunk.
  ~ChunkReaper() {
    BumpState& b = tl_bump;
    if (b.chunk && --b.chunk->live == 0) free_chunk_node(b.chunk);
    b = BumpState{};
  }
};

// Memory from malloc (aligned to `align` when not 0), charged to the account first.
void* take(size_t bytes, size_t align) {
  // The account is charged before malloc, so a budget refusal takes nothing; a failed malloc gives
  // the charge back, keeping the account equal to what is held.
  memory::charge(bytes);  // may throw LimitReached: nothing is taken then
  void* p = align != 0 ? std::aligned_alloc(align, bytes) : std::malloc(bytes);
  if (p == nullptr) {
    memory::release(bytes);
    throw std::bad_alloc();
  }
  return p;
}
}  // namespace

// Small nodes (at most kMaxChunkNode bytes) start a new chunk, which becomes the thread's current
// one and yields the first node; larger nodes, and every node when TVK_VALUE_NODES_DIRECT is
// defined, get a malloc block of their own.
void* alloc_node_slow(size_t bytes) {
#if !defined(TVK_VALUE_NODES_DIRECT)
  if (bytes <= kMaxChunkNode) {
    // Built on the thread's first chunk, so that chunk and every later current chunk are given up
    // when the thread ends.
    static thread_local ChunkReaper reaper;
    (void)reaper;
    BumpState& b = tl_bump;
    // Taken before the old chunk is touched: when this throws, the bump state is still as it was.
    void* mem = take(kChunkBytes, kChunkBytes);
    // The old chunk loses its count for being current; it is freed now only when none of its nodes
    // lives.
    if (b.chunk && --b.chunk->live == 0) free_chunk_node(b.chunk);  // no longer current
    // The count starts at 1 for being current; the increment below adds the one for the node
    // returned.
    b.chunk = new (mem) ChunkHeader{1};
    // Nodes are carved between the header and the chunk's end.
    b.cur = static_cast<char*>(mem) + kChunkHeader;
    b.end = static_cast<char*>(mem) + kChunkBytes;
    void* p = b.cur;
    b.cur += bytes;
    ++b.chunk->live;
    return p;
  }
#endif
  return take(bytes, 0);
}

// Releases exactly kChunkBytes, the amount take() charged for a chunk.
void free_chunk_node(ChunkHeader* c) noexcept {
  std::free(c);
  memory::release(kChunkBytes);
}
// bytes must be the size the node was allocated with, or the account drifts.
void free_big_node(void* p, size_t bytes) noexcept {
  std::free(p);
  memory::release(bytes);
}

// Header and text share one allocation, the text right after the header; free_leaf recomputes the
// size as sizeof(StringNode) plus the stored length.
StringNode* StringNode::make(std::string_view text) {
  void* p = alloc_node_mem(sizeof(StringNode) + text.size());
  auto* n = new (p) StringNode(text.size());
  // Skipped for empty text, whose data() may be null.
  if (!text.empty()) std::memcpy(const_cast<char*>(n->data()), text.data(), text.size());
  return n;
}

// Namespace bytes, then name bytes, in one block from the caller's bump state; a present but empty
// namespace gives has_ns true with ns_size 0, which stays distinct from no namespace.
NameNode* NameNode::make(ValueKind k, std::optional<std::string_view> ns, std::string_view name,
                         BumpState& mem) {
  size_t ns_n = ns ? ns->size() : 0;
  void* p = alloc_node_mem(mem, sizeof(NameNode) + ns_n + name.size());
  auto* n = new (p) NameNode(k, ns.has_value(), ns_n, name.size());
  char* d = const_cast<char*>(n->data());
  if (ns_n) std::memcpy(d, ns->data(), ns_n);
  if (!name.empty()) std::memcpy(d + ns_n, name.data(), name.size());
  return n;
}

namespace {

// For fixed-size nodes: destructor first, then memory of sizeof(N), which must be the size they
// were allocated with.
template <class N>
void free_as(RcNode* n) {
  auto* x = static_cast<N*>(n);
  x->~N();
  free_node_mem(x, sizeof(N));
}

// The leaf kinds (those is_container rejects) are freed directly; strings and names rebuild their
// variable byte size from the stored lengths, matching make().
void free_leaf(RcNode* n) {
  switch (n->kind) {
    case ValueKind::Ratio:
      free_as<RatioNode>(n);
      return;
    case ValueKind::String: {
      auto* s = static_cast<StringNode*>(n);
      size_t bytes = sizeof(StringNode) + s->size;
      s->~StringNode();
      free_node_mem(s, bytes);
      return;
    }
    case ValueKind::Symbol:
    case ValueKind::Keyword: {
      auto* s = static_cast<NameNode*>(n);
      size_t bytes = sizeof(NameNode) + s->ns_size + s->name_size;
      s->~NameNode();
      free_node_mem(s, bytes);
      return;
    }
    case ValueKind::Regex:
      free_as<RegexNode>(n);
      return;
    default:
      // Every other kind is a container and reaches free_container instead.
      TVK_UNREACHABLE();
  }
}

// Runs the node's destructor, which releases the Values it owns; container nodes among them
// are only queued (see destroy_node).
void free_container(ContainerNode* n) {
  switch (n->kind) {
    case ValueKind::List:
      free_as<ListNode>(n);
      return;
    case ValueKind::Vector:
      free_as<VectorNode>(n);
      return;
    case ValueKind::Map:
      free_as<MapNode>(n);
      return;
    case ValueKind::Set:
      free_as<SetNode>(n);
      return;
    case ValueKind::Meta:
      free_as<MetaNode>(n);
      return;
    case ValueKind::NativeFn:
      free_as<NativeFnNode>(n);
      return;
    case ValueKind::Optic:
      free_as<OpticNode>(n);
      return;
    case ValueKind::Effect:
      free_as<EffectNode>(n);
      return;
    case ValueKind::Atom:
      free_as<AtomNode>(n);
      return;
    default:
      TVK_UNREACHABLE();
  }
}

// Exactly these five kinds are leaves; every other heap kind, Meta included, goes through the dead
// list in destroy_node.
bool is_container(ValueKind k) {
  switch (k) {
    case ValueKind::Ratio:
    case ValueKind::String:
    case ValueKind::Symbol:
    case ValueKind::Keyword:
    case ValueKind::Regex:
      return false;
    default:
      return true;
  }
}

// Containers whose count reached zero while another container was being freed. Trivially
// destructible, so it needs no thread-exit handling.
struct DeadList {
  // Intrusive stack linked through next_dead; draining is true while a destroy_node on this thread
  // is freeing containers.
  ContainerNode* head = nullptr;
  bool draining = false;
};
thread_local constinit DeadList tl_dead{};

}  // namespace

// Frees a node whose count reached zero. Freeing a container runs its destructor, which may drop
// nested containers to zero and re-enter here; those are pushed on the dead list and freed by the
// outermost call's loop, so a list nested 100000 deep frees in constant stack depth rather than
// 100000 frames.
void destroy_node(RcNode* n) noexcept {
  if (!is_container(n->kind)) {
    free_leaf(n);
    return;
  }
  auto* c = static_cast<ContainerNode*>(n);
  // A Meta whose inner value is not a container cannot start a chain of container frees, so it is
  // freed at once.
  if (c->kind == ValueKind::Meta) {
    // The span of a read atom: what it holds frees without reaching another container, so
    // it needs no work list (and spares the thread-local access).
    const Value& inner = static_cast<MetaNode*>(c)->inner;
    if (!Value::is_heap(inner.kind()) || !is_container(inner.kind())) {
      free_as<MetaNode>(c);
      return;
    }
  }
  DeadList& d = tl_dead;
  // Re-entered from a destructor: queue instead of recursing.
  if (d.draining) {  // an outer destroy_node frees it: no recursion over depth
    c->next_dead = d.head;
    d.head = c;
    return;
  }
  d.draining = true;
  free_container(c);
  // Each free may push more containers; the loop runs until the list is empty, freeing the newest
  // first.
  while (ContainerNode* m = d.head) {
    d.head = m->next_dead;
    free_container(m);
  }
  // Cleared only once nothing is queued, so the next top-level call starts fresh.
  d.draining = false;
}

}  // namespace detail

// =======================================================================================
// Construction and accessors

Value Value::ratio(int64_t numer, int64_t denom) {
  return adopt(Kind::Ratio, detail::new_node<detail::RatioNode>(Ratio{numer, denom}));
}
Value Value::string(std::string_view text) {
  return adopt(Kind::String, detail::StringNode::make(text));
}
Value Value::symbol(Symbol s) {
  // Retained before adopt, so the Value holds its own count beside the one the Symbol keeps.
  detail::RcNode* n = static_cast<const detail::NameRef<Kind::Symbol>&>(s).node_;
  detail::retain(n);
  return adopt(Kind::Symbol, n);
}
Value Value::keyword(Keyword k) {
  detail::RcNode* n = static_cast<const detail::NameRef<Kind::Keyword>&>(k).node_;
  detail::retain(n);
  return adopt(Kind::Keyword, n);
}
// Without a bump state the node comes from the thread's node memory; the second overload lets a
// caller pass its own.
Value Value::list(List l) { return list(std::move(l), detail::thread_node_memory()); }
Value Value::list(List l, detail::BumpState& mem) {
  return adopt(Kind::List, detail::new_node_in<detail::ListNode>(mem, std::move(l)));
}
Value Value::list_from_iter(std::vector<Value> values) {
  return list(List::from_iter(std::move(values)));
}
Value Value::list_from_iter(std::initializer_list<Value> values) {
  return list(List::from_iter(values));
}
Value Value::vector(ValueVector v) {
  return adopt(Kind::Vector, detail::new_node<detail::VectorNode>(std::move(v)));
}
Value Value::map(ValueMap m) {
  return adopt(Kind::Map, detail::new_node<detail::MapNode>(std::move(m)));
}
Value Value::set(ValueSet s) {
  return adopt(Kind::Set, detail::new_node<detail::SetNode>(std::move(s)));
}
Value Value::regex(Regex r) {
  return adopt(Kind::Regex, detail::new_node<detail::RegexNode>(std::move(r)));
}
Value Value::meta(Value inner, const span::Span& span) {
  return meta(std::move(inner), span, detail::thread_node_memory());
}
Value Value::meta(Value inner, const span::Span& span, detail::BumpState& mem) {
  return adopt(Kind::Meta, detail::new_node_in<detail::MetaNode>(mem, std::move(inner), span));
}
Value Value::native_fn(NativeFn f) {
  return adopt(Kind::NativeFn, detail::new_node<detail::NativeFnNode>(std::move(f)));
}
Value Value::optic(Optic o) {
  return adopt(Kind::Optic, detail::new_node<detail::OpticNode>(std::move(o)));
}
Value Value::effect(Effect e) {
  return adopt(Kind::Effect, detail::new_node<detail::EffectNode>(std::move(e)));
}
Value Value::atom(Value initial) {
  return adopt(Kind::Atom, detail::new_node<detail::AtomNode>(std::move(initial)));
}

const NativeFn& Value::as_native_fn() const {
  TVK_ASSERT(kind_ == Kind::NativeFn);
  return static_cast<const detail::NativeFnNode*>(node_)->fn;
}
const Effect& Value::as_effect() const {
  TVK_ASSERT(kind_ == Kind::Effect);
  return static_cast<const detail::EffectNode*>(node_)->effect;
}
AtomCell& Value::as_atom() const {
  TVK_ASSERT(kind_ == Kind::Atom);
  return static_cast<const detail::AtomNode*>(node_)->cell;
}

// =======================================================================================
// Equality: one work list of element pairs and element ranges, so lists, vectors and map
// values of any depth are compared without recursion. Looking up a map key or set member
// compares keys through a nested walk (depth = nesting of collections inside keys).

namespace {

// A pending run of n element pairs, a[ia...] against b[ib...]; list ranges start at the list's
// offset into its shared storage.
struct EqRange {
  const ValueVector* a;
  const ValueVector* b;
  size_t ia;
  size_t ib;
  size_t n;
};

class EqWalk {
 public:
  // Steps the roots, then drains pairs before ranges; the first mismatch returns false with the
  // rest left unvisited.
  bool run(const Value& a, const Value& b) {
    if (!step(a, b)) return false;
    for (;;) {
      if (!pairs_.empty()) {
        auto [x, y] = pairs_.back();
        pairs_.pop_back();
        if (!step(*x, *y)) return false;
      } else if (!ranges_.empty()) {
        EqRange& r = ranges_.back();
        const Value& x = (*r.a)[r.ia++];
        const Value& y = (*r.b)[r.ib++];
        if (--r.n == 0) ranges_.pop_back();  // before step, so nesting in the last element
                                             // does not grow the list
        if (!step(x, y)) return false;
      } else {
        return true;
      }
    }
  }

 private:
  // Compares the shallow parts; schedules the children.
  bool step(const Value& a0, const Value& b0) {
    // Meta wrappers are stripped on both sides, so a value read with a span equals the same value
    // without one.
    const Value& a = a0.strip_meta();
    const Value& b = b0.strip_meta();
    if (a.kind() != b.kind()) return false;
    // Shared nodes compare equal at once, which is also the whole equality of optics and atoms.
    if (a.same_node(b)) return true;
    switch (a.kind()) {
      case ValueKind::Nil:
        return true;
      case ValueKind::Bool:
        return a.as_bool() == b.as_bool();
      case ValueKind::Int:
        return a.as_int() == b.as_int();
      case ValueKind::Float:
        // By bits: a NaN equals a NaN with the same bits, and 0.0 differs from -0.0, matching the
        // bitwise hash of floats.
        return std::bit_cast<uint64_t>(a.as_float()) == std::bit_cast<uint64_t>(b.as_float());
      case ValueKind::Ratio:
        return a.as_ratio() == b.as_ratio();
      case ValueKind::String:
        return a.as_string() == b.as_string();
      case ValueKind::Symbol:
        return a.as_symbol() == b.as_symbol();
      case ValueKind::Keyword:
        return a.as_keyword() == b.as_keyword();
      case ValueKind::List: {
        const List& x = a.as_list();
        const List& y = b.as_list();
        if (x.len() != y.len()) return false;
        if (x.len() != 0)
          ranges_.push_back({&x.storage(), &y.storage(), x.offset(), y.offset(), x.len()});
        return true;
      }
      case ValueKind::Vector: {
        const ValueVector& x = a.as_vector();
        const ValueVector& y = b.as_vector();
        if (x.size() != y.size()) return false;
        if (x.size() != 0) ranges_.push_back({&x, &y, 0, 0, x.size()});
        return true;
      }
      case ValueKind::Map: {
        const ValueMap& x = a.as_map();
        const ValueMap& y = b.as_map();
        if (x.size() != y.size()) return false;
        // Each key of x is looked up in y and the two values are queued as a pair. Example: {:a
        // [1]} against {:a [2]} finds :a, queues ([1], [2]), whose step pushes a range where 1
        // against 2 fails.
        for (const auto& e : x) {
          const Value* w = y.find(e.first);
          if (w == nullptr) return false;
          pairs_.push_back({&e.second, w});
        }
        return true;
      }
      case ValueKind::Set: {
        const ValueSet& x = a.as_set();
        const ValueSet& y = b.as_set();
        if (x.size() != y.size()) return false;
        // Members are matched by lookup alone, so nothing is queued.
        for (const Value& m : x)
          if (!y.contains(m)) return false;
        return true;
      }
      case ValueKind::NativeFn:
        // Native functions compare by name only.
        return std::string_view(a.as_native_fn().name) == std::string_view(b.as_native_fn().name);
      case ValueKind::Regex:
        return a.as_regex().pattern() == b.as_regex().pattern();
      case ValueKind::Effect:
        return a.as_effect().id == b.as_effect().id;
      case ValueKind::Optic:
      case ValueKind::Atom:
        return false;  // identity, checked above
      case ValueKind::Meta:
        break;
    }
    TVK_UNREACHABLE();
  }

  absl::InlinedVector<std::pair<const Value*, const Value*>, 8> pairs_;
  absl::InlinedVector<EqRange, 8> ranges_;
};

}  // namespace

// The frequent kinds are settled here without building an EqWalk; the walk's result would be the
// same.
bool Value::equals(const Value& other) const {
  const Value& a = strip_meta();
  const Value& b = other.strip_meta();
  if (a.kind_ != b.kind_) return false;
  switch (a.kind_) {  // the common cases without a walk
    case Kind::Nil:
      return true;
    case Kind::Bool:
      return a.b_ == b.b_;
    case Kind::Int:
      return a.i_ == b.i_;
    case Kind::Keyword:
      return a.as_keyword() == b.as_keyword();
    case Kind::String:
      // Same node first, then the bytes.
      return a.node_ == b.node_ || a.as_string() == b.as_string();
    default:
      break;
  }
  return EqWalk().run(a, b);
}

// =======================================================================================
// Hashing: the byte stream of the Part's rules, written by one work list. A map or set opens
// a fresh zero-keyed hasher per entry; the entry digests are combined with xor.

namespace {

// Writes a value's hash stream through an explicit task stack. visit writes into top(): the
// innermost open entry hasher, or the root. Each map entry or set member is hashed into a fresh
// zero-keyed hasher, the digests are xored into an accumulator, and the accumulator goes as one
// u64 into the enclosing hasher, so the result does not depend on iteration order.
class HashWalk {
 public:
  explicit HashWalk(SipHasher13& root) : root_(root) {}

  void run(const Value& v) {
    visit(v);
    while (!tasks_.empty()) {
      Task t = tasks_.back();
      tasks_.pop_back();
      switch (t.op) {
        case Op::Seq:
          if (t.i < t.end) {
            // The rest of the sequence is pushed before the current element is visited, so any
            // tasks that element pushes run first: elements go into the stream in order with their
            // contents nested in place.
            if (t.i + 1 < t.end) tasks_.push_back({Op::Seq, t.vec, nullptr, t.i + 1, t.end});
            visit((*t.vec)[t.i]);
          }
          break;
        // Pushed so that, popping last-first, the key is hashed now into the new hasher, then the
        // value (after any tasks the key pushed), then EntryEnd, then the next entry.
        case Op::Entries:  // ptrs_[i, end), `stride` pointers (key, value) per entry
          if (t.i < t.end) {
            tasks_.push_back({Op::Entries, nullptr, nullptr, t.i + t.stride, t.end, t.stride});
            tasks_.push_back({Op::EntryEnd, nullptr, nullptr, 0, 0});
            if (t.stride == 2) tasks_.push_back({Op::Visit, nullptr, ptrs_[t.i + 1], 0, 0});
            hashers_.emplace_back(0, 0);
            visit(*ptrs_[t.i]);
          }
          break;
        case Op::EntryEnd:
          // The finished entry digest joins the innermost collection's accumulator.
          accs_.back() ^= hashers_.back().finish();
          hashers_.pop_back();
          break;
        case Op::CollEnd:  // i = where this collection's pointers began
          // Tasks hold indices into ptrs_, not iterators, because nested collections append to it
          // and may reallocate it; by now nested pointers are already cut off, and this drops the
          // collection's own.
          ptrs_.resize(t.i);
          // After its entry hashers are popped, top() is the hasher that received this
          // collection's kind.
          top().write_u64(accs_.back());
          accs_.pop_back();
          break;
        case Op::Visit:
          visit(*t.value);
          break;
      }
    }
  }

 private:
  enum class Op : uint8_t { Seq, Entries, EntryEnd, CollEnd, Visit };
  struct Task {
    Op op;
    const ValueVector* vec;
    const Value* value;
    size_t i;
    size_t end;
    uint8_t stride = 1;  // Entries: pointers per entry (2 for a map: key, value)
  };

  SipHasher13& top() { return hashers_.empty() ? root_ : hashers_.back(); }

  void visit(const Value& v0) {
    const Value& v = v0.strip_meta();
    SipHasher13& h = top();
    // The kind goes first, so equal payload bytes of different kinds hash apart.
    h.write_u64(static_cast<uint64_t>(v.kind()));
    switch (v.kind()) {
      case ValueKind::Nil:
        return;
      case ValueKind::Bool:
        h.write_u8(v.as_bool() ? 1 : 0);
        return;
      case ValueKind::Int:
        h.write_i64(v.as_int());
        return;
      case ValueKind::Float:
        h.write_u64(std::bit_cast<uint64_t>(v.as_float()));
        return;
      case ValueKind::Ratio:
        h.write_i64(v.as_ratio().numer);
        h.write_i64(v.as_ratio().denom);
        return;
      case ValueKind::String:
        h.write_str(v.as_string());
        return;
      case ValueKind::Regex:
        h.write_str(v.as_regex().pattern());
        return;
      case ValueKind::NativeFn:
        h.write_str(v.as_native_fn().name);
        return;
      case ValueKind::Symbol:
      case ValueKind::Keyword: {
        const auto* n = static_cast<const detail::NameNode*>(v.node());
        // The flag keeps a name with an empty namespace apart from one with none.
        h.write_u64(n->has_ns ? 1 : 0);
        if (n->has_ns) h.write_str(n->ns());
        h.write_str(n->name());
        return;
      }
      case ValueKind::List: {
        const List& l = v.as_list();
        tasks_.push_back({Op::Seq, &l.storage(), nullptr, l.offset(), l.storage().size()});
        return;
      }
      case ValueKind::Vector:
        tasks_.push_back({Op::Seq, &v.as_vector(), nullptr, 0, v.as_vector().size()});
        return;
      case ValueKind::Map: {
        size_t base = ptrs_.size();
        for (const auto& e : v.as_map()) {
          ptrs_.push_back(&e.first);
          ptrs_.push_back(&e.second);
        }
        open_collection(base, /*is_map=*/true);
        return;
      }
      case ValueKind::Set: {
        size_t base = ptrs_.size();
        for (const Value& m : v.as_set()) ptrs_.push_back(&m);
        open_collection(base, /*is_map=*/false);
        return;
      }
      case ValueKind::Effect:
        h.write_u64(v.as_effect().id);
        return;
      case ValueKind::Optic:
      case ValueKind::Atom:
        // Optics and atoms hash by node address, matching their identity equality; the value
        // differs between runs.
        h.write_u64(reinterpret_cast<uintptr_t>(v.node()));
        return;
      case ValueKind::Meta:
        break;
    }
    TVK_UNREACHABLE();
  }

  void open_collection(size_t base, bool is_map) {
    // CollEnd is pushed beneath Entries, so it runs after every entry has finished.
    accs_.push_back(0);
    tasks_.push_back({Op::CollEnd, nullptr, nullptr, base, 0});
    tasks_.push_back(
        {Op::Entries, nullptr, nullptr, base, ptrs_.size(), static_cast<uint8_t>(is_map ? 2 : 1)});
  }

  SipHasher13& root_;
  absl::InlinedVector<Task, 8> tasks_;
  absl::InlinedVector<SipHasher13, 4> hashers_;
  absl::InlinedVector<uint64_t, 4> accs_;
  std::vector<const Value*> ptrs_;
};

}  // namespace

// Appends to the caller's hasher, whose keys the caller chooses.
void Value::hash(SipHasher13& h) const { HashWalk(h).run(*this); }

// The string, name and Int paths write the same bytes a zero-keyed HashWalk would (kind, then
// payload), so they give the digest of the default path; strings and names store theirs in the
// node after the first call.
uint64_t Value::content_hash() const {
  const Value& v = strip_meta();
  switch (v.kind_) {
    case Kind::String: {  // cached in the node
      const auto* n = static_cast<const detail::StringNode*>(v.node_);
      if (!n->hashed) {
        SipHasher13 h;
        h.write_u64(static_cast<uint64_t>(Kind::String));
        h.write_str(n->view());
        n->digest = h.finish();
        n->hashed = true;
      }
      return n->digest;
    }
    case Kind::Symbol:
    case Kind::Keyword: {  // cached in the node (a node serves one kind only)
      const auto* n = static_cast<const detail::NameNode*>(v.node_);
      if (!n->hashed) {
        SipHasher13 h;
        h.write_u64(static_cast<uint64_t>(v.kind_));
        h.write_u64(n->has_ns ? 1 : 0);
        if (n->has_ns) h.write_str(n->ns());
        h.write_str(n->name());
        n->digest = h.finish();
        n->hashed = true;
      }
      return n->digest;
    }
    case Kind::Int: {
      SipHasher13 h;
      h.write_u64(static_cast<uint64_t>(Kind::Int));
      h.write_i64(v.i_);
      return h.finish();
    }
    default: {
      SipHasher13 h;
      v.hash(h);
      return h.finish();
    }
  }
}

// Hashes by content with zero keys, so equal values hash alike, meta-wrapped or not.
uint64_t ValueHash::operator()(const Value& v) const { return v.content_hash(); }

// =======================================================================================
// Debug rendering

namespace {

// The printers' float text, with ".0" after an integral finite value so that the form reads
// back as a float.
void append_float(std::string& out, double f) {
  // Only the newly appended text is searched for '.', so earlier text in out does not count.
  // Example: 3.0 renders as "3" and gets ".0"; 2.5 stays "2.5".
  const size_t from = out.size();
  append_float_text(out, f);
  if (std::isfinite(f) && out.find('.', from) == std::string::npos) out.append(".0");
}

void append_quoted(std::string& out, std::string_view s) {
  out.push_back('"');
  for (char c : s) {
    if (std::optional<char> letter = escape_letter(c)) {
      out.push_back('\\');
      out.push_back(*letter);
    } else if (static_cast<unsigned char>(c) < 0x20) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(c));
      out.append(buf);
    } else {
      out.push_back(c);
    }
  }
  out.push_back('"');
}

// Recursive, with depth capped at kDebugDepth, past which "..." is printed, so deep values cannot
// overflow the stack here.
void render(std::string& out, const Value& v0, size_t depth) {
  const Value& v = v0.strip_meta();
  if (depth >= Value::kDebugDepth) {
    out.append("...");
    return;
  }
  switch (v.kind()) {
    case ValueKind::Nil:
      out.append("nil");
      return;
    case ValueKind::Bool:
      out.append(v.as_bool() ? "true" : "false");
      return;
    case ValueKind::Int:
      out.append(std::to_string(v.as_int()));
      return;
    case ValueKind::Ratio:
      out.append(std::to_string(v.as_ratio().numer));
      out.push_back('/');
      out.append(std::to_string(v.as_ratio().denom));
      return;
    case ValueKind::Float:
      append_float(out, v.as_float());
      return;
    case ValueKind::String:
      append_quoted(out, v.as_string());
      return;
    case ValueKind::Symbol:
      out.append(v.as_symbol().to_string());
      return;
    case ValueKind::Keyword:
      out.push_back(':');
      out.append(v.as_keyword().to_string());
      return;
    case ValueKind::List:
    case ValueKind::Vector: {
      bool list = v.is_List();
      out.push_back(list ? '(' : '[');
      bool first = true;
      auto each = [&](const Value& e) {
        if (!first) out.push_back(' ');
        first = false;
        render(out, e, depth + 1);
      };
      if (list) {
        for (const Value& e : v.as_list()) each(e);
      } else {
        for (const Value& e : v.as_vector()) each(e);
      }
      out.push_back(list ? ')' : ']');
      return;
    }
    case ValueKind::Map:
    case ValueKind::Set: {
      std::vector<std::string> parts;
      if (v.is_Map()) {
        for (const auto& e : v.as_map()) {
          std::string s;
          render(s, e.first, depth + 1);
          s.push_back(' ');
          render(s, e.second, depth + 1);
          parts.push_back(std::move(s));
        }
      } else {
        for (const Value& m : v.as_set()) {
          std::string s;
          render(s, m, depth + 1);
          parts.push_back(std::move(s));
        }
      }
      // Entries are rendered alone and sorted as text, so the output does not depend on iteration
      // order: a set of 3, 1 and 2 renders "#{1 2 3}", though 10 sorts before 9.
      std::sort(parts.begin(), parts.end());
      out.append(v.is_Map() ? "{" : "#{");
      for (size_t i = 0; i < parts.size(); ++i) {
        // Map entries are separated by ", ", set members by a space.
        if (i) out.append(v.is_Map() ? ", " : " ");
        out.append(parts[i]);
      }
      out.push_back('}');
      return;
    }
    case ValueKind::Regex:
      out.push_back('#');
      append_quoted(out, v.as_regex().pattern());
      return;
    case ValueKind::NativeFn:
      out.append("#<native-fn ");
      out.append(v.as_native_fn().name);
      out.push_back('>');
      return;
    case ValueKind::Optic:
      out.append("#<optic>");
      return;
    case ValueKind::Effect:
      out.append("#<effect ");
      out.append(std::to_string(v.as_effect().id));
      out.push_back('>');
      return;
    case ValueKind::Atom:
      out.append("#<atom>");
      return;
    case ValueKind::Meta:
      break;
  }
  TVK_UNREACHABLE();
}

}  // namespace

// The text comes from render starting at depth 0, so values nested past kDebugDepth appear as
// "...".
std::string Value::debug_string() const {
  std::string out;
  render(out, *this, 0);
  return out;
}

// Writes the debug text, not a readable form.
std::ostream& operator<<(std::ostream& os, const Value& v) { return os << v.debug_string(); }

}  // namespace tarvolk
