// Value: the source-level value that the reader produces and the compiler, the macro expander
// and the host conversion consume; Symbol and Keyword; equality, hashing and type names.
// Tested by tests/cpp/reader/value_test.cpp.
//
// A Value is 16 bytes: a kind byte and an 8-byte payload. Nil, Bool, Int and Float live in
// the payload; every other kind points to a reference-counted node (single-threaded counts).
// Copying a Value never copies a collection or a text. Nodes that own further Values are
// released through a per-thread work list, so destroying a structure of any depth never
// recurses more than a fixed number of frames.
#pragma once

#include <compare>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <iosfwd>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/span.h"
#include "core/support/assert.h"
#include "core/support/persistent_hash_map.h"
#include "core/support/persistent_hash_set.h"
#include "core/support/persistent_vector.h"
#include "core/support/regex.h"
#include "core/support/siphash.h"

namespace tarvolk {

// The variants in their fixed order (the order is the variant number used by hashing).
enum class ValueKind : uint8_t {
#define TVK_VALUE_KIND(name, text) name,
#include "core/value_kinds.def"
#undef TVK_VALUE_KIND
};
inline constexpr size_t kValueKindCount = static_cast<size_t>(ValueKind::Atom) + 1;
static_assert(kValueKindCount == 18 && static_cast<int>(ValueKind::Meta) == 13);

// "nil", "bool", ..., "atom".
std::string_view value_kind_name(ValueKind kind);

class Value;
class List;
struct NativeFn;
class Optic;
struct Effect;
class AtomCell;

namespace value {
// Identity of a source-level effect value (distinct from the machine's effect identity).
using EffectId = uint64_t;
}  // namespace value

namespace detail {

// ---------------------------------------------------------------------------------------
// Node memory. Nodes up to kMaxChunkNode bytes are carved from 64 KiB chunks by a per-thread
// bump pointer; a chunk counts its live nodes (plus one while it is some thread's current
// chunk) and goes back to malloc when the count reaches zero. Reading allocates one node per
// form, so this keeps allocation and release to a few instructions. Larger nodes (long
// texts) come from malloc directly, and so does everything in sanitizer builds. Chunks and
// larger nodes are on the memory account (memory_budget.h) while they are held: inside a
// FailScope (the read-string native) one past the limit throws memory::LimitReached.
inline constexpr size_t kChunkBytes = 64 * 1024;
inline constexpr size_t kChunkHeader = 16;
inline constexpr size_t kMaxChunkNode = 1024;

struct ChunkHeader {
  uint64_t live;  // nodes carved from this chunk and still allocated, +1 while current
};
struct BumpState {
  char* cur = nullptr;
  char* end = nullptr;
  ChunkHeader* chunk = nullptr;
};
inline thread_local constinit BumpState tl_bump{};

void* alloc_node_slow(size_t bytes);
void free_chunk_node(ChunkHeader* c) noexcept;
void free_big_node(void* p, size_t bytes) noexcept;

#if defined(__SANITIZE_ADDRESS__)
#define TVK_VALUE_NODES_DIRECT 1
#endif

// The calling thread's node memory. Code that makes many nodes in a row (the reader) fetches
// it once and hands it to the factories that take it: from the loaded module every fetch is a
// call into the dynamic loader. Valid on the fetching thread only.
inline BumpState& thread_node_memory() { return tl_bump; }

// Memory for a node of `bytes` bytes (16-byte aligned) from `b`, the calling thread's node
// memory. Allocates; throws std::bad_alloc.
inline void* alloc_node_mem(BumpState& b, size_t bytes) {
  bytes = (bytes + 15) & ~size_t{15};
#if !defined(TVK_VALUE_NODES_DIRECT)
  if (bytes <= kMaxChunkNode && static_cast<size_t>(b.end - b.cur) >= bytes) {
    void* p = b.cur;
    b.cur += bytes;
    ++b.chunk->live;
    return p;
  }
#endif
  return alloc_node_slow(bytes);
}
inline void* alloc_node_mem(size_t bytes) { return alloc_node_mem(tl_bump, bytes); }
// Returns memory from alloc_node_mem(bytes) with the same `bytes`. Does not allocate.
inline void free_node_mem(void* p, size_t bytes) noexcept {
  bytes = (bytes + 15) & ~size_t{15};
#if !defined(TVK_VALUE_NODES_DIRECT)
  if (bytes <= kMaxChunkNode) {
    auto* c = reinterpret_cast<ChunkHeader*>(reinterpret_cast<uintptr_t>(p) & ~(kChunkBytes - 1));
    if (--c->live == 0) free_chunk_node(c);
    return;
  }
#endif
  free_big_node(p, bytes);
}

// Header of every shared payload. `rc` counts owners (not atomic: values live on one thread).
struct RcNode {
  uint32_t rc = 1;
  ValueKind kind;
  mutable bool hashed = false;  // String/Symbol/Keyword: `digest` below is filled in
  explicit RcNode(ValueKind k) : kind(k) {}
};

inline void retain(RcNode* n) { ++n->rc; }
// Frees a node whose count reached zero. Never recurses over the depth of a structure.
void destroy_node(RcNode* n) noexcept;
inline void release(RcNode* n) noexcept {
  if (--n->rc == 0) destroy_node(n);
}

// Node of a String: the bytes follow the node in the same block.
struct StringNode : RcNode {
  mutable uint64_t digest = 0;  // zero-keyed content hash of the whole Value, once computed
  size_t size;
  explicit StringNode(size_t n) : RcNode(ValueKind::String), size(n) {}
  const char* data() const { return reinterpret_cast<const char*>(this + 1); }
  std::string_view view() const { return {data(), size}; }
  // Allocates one block for the node and its bytes.
  static StringNode* make(std::string_view text);
};

// Node of a Symbol or a Keyword: namespace bytes (if any) then name bytes follow the node.
struct NameNode : RcNode {
  mutable uint64_t digest = 0;  // zero-keyed content hash of the whole Value, once computed
  size_t ns_size;
  size_t name_size;
  bool has_ns;
  NameNode(ValueKind k, bool ns, size_t ns_n, size_t name_n)
      : RcNode(k), ns_size(ns_n), name_size(name_n), has_ns(ns) {}
  const char* data() const { return reinterpret_cast<const char*>(this + 1); }
  std::string_view ns() const { return {data(), ns_size}; }
  std::string_view name() const { return {data() + ns_size, name_size}; }
  // Allocates one block for the node and its texts (from `mem`, the thread's node memory).
  static NameNode* make(ValueKind k, std::optional<std::string_view> ns, std::string_view name,
                        BumpState& mem = thread_node_memory());
};

// Shared handle to a NameNode; Symbol and Keyword are its two instances.
template <ValueKind K>
class NameRef {
 public:
  // A name without namespace; the text is taken whole (never split at '/'). Allocates.
  explicit NameRef(std::string_view name) : node_(NameNode::make(K, std::nullopt, name)) {}
  // Allocates (from `mem`, the thread's node memory).
  NameRef(std::optional<std::string_view> ns, std::string_view name,
          BumpState& mem = thread_node_memory())
      : node_(NameNode::make(K, ns, name, mem)) {}
  NameRef(const NameRef& o) noexcept : node_(o.node_) { retain(node_); }
  NameRef& operator=(const NameRef& o) noexcept {
    retain(o.node_);
    release(node_);
    node_ = o.node_;
    return *this;
  }
  ~NameRef() { release(node_); }

  // The namespace, absent for plain names.
  std::optional<std::string_view> ns() const {
    if (!n()->has_ns) return std::nullopt;
    return n()->ns();
  }
  bool has_ns() const { return n()->has_ns; }
  std::string_view name() const { return n()->name(); }
  // "ns/name", or the name alone. Allocates.
  std::string to_string() const {
    std::string s;
    if (has_ns()) {
      s.append(n()->ns());
      s.push_back('/');
    }
    s.append(name());
    return s;
  }

  // Equal when both parts are: both namespaces absent or both present with equal bytes.
  friend bool operator==(const NameRef& a, const NameRef& b) {
    if (a.node_ == b.node_) return true;
    const NameNode* x = a.n();
    const NameNode* y = b.n();
    return x->has_ns == y->has_ns && x->ns() == y->ns() && x->name() == y->name();
  }
  // Ordered by namespace (absent first), then name.
  friend std::strong_ordering operator<=>(const NameRef& a, const NameRef& b) {
    if (a.has_ns() != b.has_ns()) return a.has_ns() ? std::strong_ordering::greater
                                                     : std::strong_ordering::less;
    if (auto c = a.n()->ns() <=> b.n()->ns(); c != 0) return c;
    return a.name() <=> b.name();
  }

  const NameNode* node() const { return n(); }

 protected:
  struct Adopt {};
  NameRef(Adopt, NameNode* n) : node_(n) {}  // takes over one count
  const NameNode* n() const { return static_cast<const NameNode*>(node_); }

 private:
  friend class ::tarvolk::Value;
  RcNode* node_;  // never null
};

}  // namespace detail

// A symbol: optional namespace, then name.
class Symbol : public detail::NameRef<ValueKind::Symbol> {
 public:
  using NameRef::NameRef;
};

// A keyword: optional namespace, then name (the text after the colon).
class Keyword : public detail::NameRef<ValueKind::Keyword> {
 public:
  using NameRef::NameRef;
};

// Payload of Value::Ratio, as written (the reader keeps it reduced, denominator positive).
struct Ratio {
  int64_t numer = 0;
  int64_t denom = 1;
  friend bool operator==(const Ratio&, const Ratio&) = default;
};

// Zero-keyed SipHash-1-3 of a value's byte stream: the hash of source map keys and set
// members (the collections mix in their own per-process keys).
struct ValueHash {
  uint64_t operator()(const Value& v) const;
};
struct ValueEq {
  bool operator()(const Value& a, const Value& b) const;
};

using ValueVector = PersistentVector<Value>;
using ValueMap = PersistentHashMap<Value, Value, ValueHash, ValueEq>;
using ValueSet = PersistentHashSet<Value, ValueHash, ValueEq>;

class Value {
 public:
  using Kind = ValueKind;

  // --- construction (the heap kinds allocate one node) ---
  Value() noexcept : kind_(Kind::Nil), i_(0) {}
  static Value nil() { return Value(); }
  static Value boolean(bool b) {
    Value v;
    v.kind_ = Kind::Bool;
    v.b_ = b;
    return v;
  }
  static Value integer(int64_t i) {
    Value v;
    v.kind_ = Kind::Int;
    v.i_ = i;
    return v;
  }
  // Numerator and denominator as given; nothing is reduced here.
  static Value ratio(int64_t numer, int64_t denom);
  static Value floating(double f) {
    Value v;
    v.kind_ = Kind::Float;
    v.f_ = f;
    return v;
  }
  static Value string(std::string_view text);
  // A symbol without namespace holding the whole text as its name (never split at '/').
  static Value symbol(std::string_view name) { return symbol(Symbol(name)); }
  static Value symbol(Symbol s);
  static Value keyword(Keyword k);
  static Value list(List l);
  // The same with the node from `mem`, the calling thread's node memory.
  static Value list(List l, detail::BumpState& mem);
  static Value list_from_iter(std::vector<Value> values);
  static Value list_from_iter(std::initializer_list<Value> values);
  static Value vector(ValueVector v);
  static Value map(ValueMap m);
  static Value set(ValueSet s);
  static Value regex(Regex r);
  // `inner` wrapped with the span it was read from.
  static Value meta(Value inner, const span::Span& span);
  // The same with the node from `mem`, the calling thread's node memory.
  static Value meta(Value inner, const span::Span& span, detail::BumpState& mem);
  static Value native_fn(NativeFn f);
  static Value optic(Optic o);
  static Value effect(Effect e);
  // A new shared cell holding `initial`.
  static Value atom(Value initial);

  Value(const Value& o) noexcept : kind_(o.kind_), i_(o.i_) {
    if (is_heap(kind_)) detail::retain(node_);
  }
  Value(Value&& o) noexcept : kind_(o.kind_), i_(o.i_) { o.kind_ = Kind::Nil; }
  // Both assignments read `o` before releasing the old content, so `v = v.strip_meta()` and
  // other assignments from inside v's own structure are safe.
  Value& operator=(const Value& o) noexcept {
    Kind k = o.kind_;
    int64_t raw = o.i_;
    if (is_heap(k)) detail::retain(o.node_);
    drop();
    kind_ = k;
    i_ = raw;
    return *this;
  }
  Value& operator=(Value&& o) noexcept {
    if (this != &o) {
      Kind k = o.kind_;
      int64_t raw = o.i_;
      o.kind_ = Kind::Nil;
      drop();
      kind_ = k;
      i_ = raw;
    }
    return *this;
  }
  ~Value() { drop(); }

  // --- kind ---
  Kind kind() const { return kind_; }
#define TVK_VALUE_KIND(name, text) \
  bool is_##name() const { return kind_ == Kind::name; }
#include "core/value_kinds.def"
#undef TVK_VALUE_KIND
  // The variant's name; does not look through Meta (a wrapped form names itself "meta").
  std::string_view type_name() const { return value_kind_name(kind_); }
  // False only for Nil and Bool(false), looking through Meta.
  bool is_truthy() const;

  // --- payloads; each asserts the kind (callers strip Meta first) ---
  bool as_bool() const {
    TVK_ASSERT(kind_ == Kind::Bool);
    return b_;
  }
  int64_t as_int() const {
    TVK_ASSERT(kind_ == Kind::Int);
    return i_;
  }
  Ratio as_ratio() const;
  double as_float() const {
    TVK_ASSERT(kind_ == Kind::Float);
    return f_;
  }
  std::string_view as_string() const {
    TVK_ASSERT(kind_ == Kind::String);
    return static_cast<const detail::StringNode*>(node_)->view();
  }
  const Symbol& as_symbol() const {
    TVK_ASSERT(kind_ == Kind::Symbol);
    return *reinterpret_cast<const Symbol*>(&node_);
  }
  const Keyword& as_keyword() const {
    TVK_ASSERT(kind_ == Kind::Keyword);
    return *reinterpret_cast<const Keyword*>(&node_);
  }
  const List& as_list() const;
  const ValueVector& as_vector() const;
  const ValueMap& as_map() const;
  const ValueSet& as_set() const;
  const NativeFn& as_native_fn() const;
  const Regex& as_regex() const;
  const Effect& as_effect() const;
  AtomCell& as_atom() const;
  // One Meta layer: the wrapped value and its span.
  const Value& meta_inner() const;
  const span::Span& meta_layer_span() const;

  // --- Meta ---
  // References returned here point into this value: keep the value alive while using them.
  // The innermost non-Meta value and the span of the outermost Meta layer (none if bare).
  std::pair<const Value&, std::optional<span::Span>> split_meta() const;
  // The innermost non-Meta value.
  const Value& strip_meta() const {
    const Value* v = this;
    while (v->kind_ == Kind::Meta) v = &v->meta_inner();
    return *v;
  }
  // The span of the outermost Meta layer, none for a bare value.
  std::optional<span::Span> meta_span() const;

  // --- equality and hashing (iterative over lists, vectors and map values) ---
  // Looks through Meta at every depth; different variants are never equal; floats compare by
  // bit pattern. Allocates only a work list for nested collections.
  bool equals(const Value& other) const;
  friend bool operator==(const Value& a, const Value& b) { return a.equals(b); }
  // Writes this value's byte stream (variant number, payload) into `h`.
  void hash(SipHasher13& h) const;
  // siphash13 with zero keys of the byte stream: the same in every run.
  uint64_t content_hash() const;
  // Whether both refer to the same shared payload (false for inline kinds).
  bool same_node(const Value& o) const {
    return is_heap(kind_) && kind_ == o.kind_ && node_ == o.node_;
  }

  // A readable rendering for diagnostics and tests: maps and sets print their entries sorted
  // by text so the output is the same in every run; Meta is transparent. Deeper than
  // kDebugDepth levels prints "...". Allocates.
  std::string debug_string() const;
  static constexpr size_t kDebugDepth = 512;

  static constexpr bool is_heap(Kind k) {
    return k != Kind::Nil && k != Kind::Bool && k != Kind::Int && k != Kind::Float;
  }
  // For the node accessors in list.h / value.cpp.
  const detail::RcNode* node() const {
    TVK_ASSERT(is_heap(kind_));
    return node_;
  }

 private:
  static Value adopt(Kind k, detail::RcNode* n) {
    Value v;
    v.kind_ = k;
    v.node_ = n;
    return v;
  }
  void drop() noexcept {
    if (is_heap(kind_)) detail::release(node_);
  }

  Kind kind_;
  union {
    bool b_;
    int64_t i_;  // also the raw 8 payload bytes copied by the special members
    double f_;
    detail::RcNode* node_;
  };
};
static_assert(sizeof(Value) == 16);

// gtest / diagnostics: prints debug_string().
std::ostream& operator<<(std::ostream& os, const Value& v);

namespace detail {

struct RatioNode : RcNode {
  Ratio r;
  explicit RatioNode(Ratio x) : RcNode(ValueKind::Ratio), r(x) {}
};

// Nodes that own further Values. Freed through the work list (next_dead links it).
struct ContainerNode : RcNode {
  ContainerNode* next_dead = nullptr;
  using RcNode::RcNode;
};

struct VectorNode : ContainerNode {
  ValueVector items;
  explicit VectorNode(ValueVector v) : ContainerNode(ValueKind::Vector), items(std::move(v)) {}
};
struct MapNode : ContainerNode {
  ValueMap entries;
  explicit MapNode(ValueMap m) : ContainerNode(ValueKind::Map), entries(std::move(m)) {}
};
struct SetNode : ContainerNode {
  ValueSet members;
  explicit SetNode(ValueSet s) : ContainerNode(ValueKind::Set), members(std::move(s)) {}
};
struct MetaNode : ContainerNode {
  Value inner;
  span::Span span;
  MetaNode(Value v, const span::Span& s) : ContainerNode(ValueKind::Meta), inner(std::move(v)), span(s) {}
};
struct RegexNode : RcNode {
  Regex re;
  explicit RegexNode(Regex r) : RcNode(ValueKind::Regex), re(std::move(r)) {}
};

// A node of type N in node memory (`mem`, the thread's). Allocates.
template <class N, class... A>
N* new_node_in(BumpState& mem, A&&... args) {
  void* p = alloc_node_mem(mem, sizeof(N));
  return new (p) N(std::forward<A>(args)...);
}
template <class N, class... A>
N* new_node(A&&... args) {
  return new_node_in<N>(tl_bump, std::forward<A>(args)...);
}

}  // namespace detail

// ---------------------------------------------------------------------------------------
// Inline accessors

inline Ratio Value::as_ratio() const {
  TVK_ASSERT(kind_ == Kind::Ratio);
  return static_cast<const detail::RatioNode*>(node_)->r;
}
inline const ValueVector& Value::as_vector() const {
  TVK_ASSERT(kind_ == Kind::Vector);
  return static_cast<const detail::VectorNode*>(node_)->items;
}
inline const ValueMap& Value::as_map() const {
  TVK_ASSERT(kind_ == Kind::Map);
  return static_cast<const detail::MapNode*>(node_)->entries;
}
inline const ValueSet& Value::as_set() const {
  TVK_ASSERT(kind_ == Kind::Set);
  return static_cast<const detail::SetNode*>(node_)->members;
}
inline const Regex& Value::as_regex() const {
  TVK_ASSERT(kind_ == Kind::Regex);
  return static_cast<const detail::RegexNode*>(node_)->re;
}
inline const Value& Value::meta_inner() const {
  TVK_ASSERT(kind_ == Kind::Meta);
  return static_cast<const detail::MetaNode*>(node_)->inner;
}
inline const span::Span& Value::meta_layer_span() const {
  TVK_ASSERT(kind_ == Kind::Meta);
  return static_cast<const detail::MetaNode*>(node_)->span;
}
inline std::optional<span::Span> Value::meta_span() const {
  if (kind_ != Kind::Meta) return std::nullopt;
  return meta_layer_span();
}
inline std::pair<const Value&, std::optional<span::Span>> Value::split_meta() const {
  return {strip_meta(), meta_span()};
}
inline bool Value::is_truthy() const {
  const Value& v = strip_meta();
  return !(v.kind_ == Kind::Nil || (v.kind_ == Kind::Bool && !v.b_));
}

inline bool ValueEq::operator()(const Value& a, const Value& b) const { return a.equals(b); }

}  // namespace tarvolk

#include "core/list.h"  // List and Value::list need Value complete; see list.h
