// Machine values (VMValue, HeapKey), every heap-object payload (with the interpreter's frame and
// handler records, which continuations hold), the map-key equality and hashing of machine
// values, and their diagnostic text form.
// Tested by tests/cpp/vm/value_test.cpp.
#pragma once

#include <concepts>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "core/support/float_text.h"
#include "core/support/interner.h"
#include "core/support/persistent_hash_map.h"
#include "core/support/persistent_hash_set.h"
#include "core/support/persistent_vector.h"
#include "core/support/regex.h"
#include "core/support/shared_string.h"

namespace tarvolk::vm {

// ---------------------------------------------------------------------------------------------
// Keys and ids
// ---------------------------------------------------------------------------------------------

// A heap slot index and the slot's version at insertion. Index 0 never holds an object, so
// HeapKey{} is a null key. Two keys are equal when both parts are.
struct HeapKey {
  uint32_t index = 0;
  uint32_t version = 0;

  friend bool operator==(const HeapKey&, const HeapKey&) = default;
  // Version in the upper 32 bits, slot index in the lower 32 bits.
  constexpr uint64_t packed() const { return (static_cast<uint64_t>(version) << 32) | index; }
  template <class H>
  friend H AbslHashValue(H h, const HeapKey& k) {
    return H::combine(std::move(h), k.packed());
  }
};

namespace value {
// Identity of an effect. Built-in: exn 0xffff0001, console 0xffff0002, random 0xffff0004;
// user effects are numbered from 1.
using EffectId = uint64_t;
}  // namespace value
using value::EffectId;

// A data type's number in the TypeRegistry. Held in 32 bits; the registry stops at
// kMaxTypeId so that `TypeId << 8 | variant` always fits a variant tag without aliasing.
using TypeId = uint32_t;
inline constexpr TypeId kMaxTypeId = (1u << 24) - 1;

// ---------------------------------------------------------------------------------------------
// VMValue
// ---------------------------------------------------------------------------------------------

// Variant numbers 0..8 are the ones hashing writes. Unbound is internal: it marks a global slot
// that was reserved for a name but never defined; it never reaches the stack or a collection.
enum class ValueTag : uint8_t {
  Nil = 0,
  Bool = 1,
  Int = 2,
  Float = 3,
  Ratio = 4,
  Symbol = 5,
  Keyword = 6,
  HeapRef = 7,
  NativeFn = 8,
  Unbound = 9,
};

// The machine value: a tag and plain payload, trivially copyable, owning nothing.
//
// Layout (24 bytes): tag, then the 64-bit payload `a_` (Bool 0/1, Int, Float bits, Ratio
// numerator, InternKey index, packed HeapKey, native index), then `d_` (the Ratio denominator,
// 0 for every other tag). A Ratio is an immediate pair of 64-bit numbers, so 16 bytes cannot
// hold it together with a tag without boxing; every unused payload bit is zero, so equality is
// a compare of three words.
//
// Native indices are held in 32 bits (static natives 0..159, host functions from 160), so host
// functions never alias each other however many are registered.
class VMValue {
 public:
  constexpr VMValue() = default;  // Nil

  static constexpr VMValue nil() { return VMValue(); }
  static constexpr VMValue boolean(bool b) { return VMValue(ValueTag::Bool, b ? 1u : 0u, 0); }
  static constexpr VMValue integer(int64_t i) {
    return VMValue(ValueTag::Int, static_cast<uint64_t>(i), 0);
  }
  static VMValue floating(double f) {
    uint64_t bits;
    std::memcpy(&bits, &f, sizeof bits);
    return VMValue(ValueTag::Float, bits, 0);
  }
  // Stores the pair as given; arithmetic is responsible for lowest terms.
  static constexpr VMValue ratio(int64_t numer, int64_t denom) {
    return VMValue(ValueTag::Ratio, static_cast<uint64_t>(numer), denom);
  }
  static constexpr VMValue symbol(InternKey k) { return VMValue(ValueTag::Symbol, k.index, 0); }
  static constexpr VMValue keyword(InternKey k) { return VMValue(ValueTag::Keyword, k.index, 0); }
  static constexpr VMValue heap_ref(HeapKey k) { return VMValue(ValueTag::HeapRef, k.packed(), 0); }
  static constexpr VMValue native_fn(uint32_t index) {
    return VMValue(ValueTag::NativeFn, index, 0);
  }
  static constexpr VMValue unbound() { return VMValue(ValueTag::Unbound, 0, 0); }

  constexpr ValueTag tag() const { return tag_; }
  constexpr bool is_nil() const { return tag_ == ValueTag::Nil; }
  constexpr bool is_bool() const { return tag_ == ValueTag::Bool; }
  constexpr bool is_int() const { return tag_ == ValueTag::Int; }
  constexpr bool is_float() const { return tag_ == ValueTag::Float; }
  constexpr bool is_ratio() const { return tag_ == ValueTag::Ratio; }
  constexpr bool is_symbol() const { return tag_ == ValueTag::Symbol; }
  constexpr bool is_keyword() const { return tag_ == ValueTag::Keyword; }
  constexpr bool is_heap_ref() const { return tag_ == ValueTag::HeapRef; }
  constexpr bool is_native_fn() const { return tag_ == ValueTag::NativeFn; }
  constexpr bool is_unbound() const { return tag_ == ValueTag::Unbound; }
  // Whether the collector looks at the value where it is stored: a heap reference, or a
  // function (a host function is kept while a value names it; see VM::sweep_host_functions).
  // The persistent collections mark the nodes above such elements (traced_value).
  constexpr bool is_traced() const {
    return tag_ == ValueTag::HeapRef || tag_ == ValueTag::NativeFn;
  }

  // Unchecked payload reads: the caller has tested the tag.
  constexpr bool bool_value() const { return a_ != 0; }
  constexpr int64_t int_value() const { return static_cast<int64_t>(a_); }
  double float_value() const {
    double f;
    std::memcpy(&f, &a_, sizeof f);
    return f;
  }
  constexpr uint64_t float_bits() const { return a_; }
  constexpr int64_t numer() const { return static_cast<int64_t>(a_); }
  constexpr int64_t denom() const { return d_; }
  constexpr InternKey intern_key() const { return InternKey{static_cast<uint32_t>(a_)}; }
  constexpr HeapKey heap_key() const {
    return HeapKey{static_cast<uint32_t>(a_), static_cast<uint32_t>(a_ >> 32)};
  }
  constexpr uint32_t native_index() const { return static_cast<uint32_t>(a_); }

  // Only Nil and Bool(false) are falsy.
  constexpr bool is_truthy() const {
    return !(tag_ == ValueTag::Nil || (tag_ == ValueTag::Bool && a_ == 0));
  }
  constexpr bool is_falsy() const { return !is_truthy(); }

  // A Float as is, an Int converted, a Ratio as numerator / denominator; nothing otherwise.
  std::optional<double> as_float() const;
  std::optional<int64_t> as_int() const {
    if (tag_ == ValueTag::Int) return int_value();
    return std::nullopt;
  }

  // The equality that persistent maps and sets of machine values use: same variant and same
  // payload (floats by bit pattern, heap references by key). Not the language's `=`.
  friend constexpr bool operator==(const VMValue& x, const VMValue& y) {
    return x.tag_ == y.tag_ && x.a_ == y.a_ && x.d_ == y.d_;
  }

  // The 64-bit word hashed for map keys (before the collection's own seeding).
  uint64_t key_hash() const;

 private:
  constexpr VMValue(ValueTag t, uint64_t a, int64_t d) : tag_(t), a_(a), d_(d) {}

  ValueTag tag_ = ValueTag::Nil;
  uint64_t a_ = 0;
  int64_t d_ = 0;
};

static_assert(std::is_trivially_copyable_v<VMValue>);
static_assert(sizeof(VMValue) == 24);

// Appends v's key to `out` when v is a heap reference (the roots a collection point adds).
inline void push_heap_key(const VMValue& v, std::vector<HeapKey>& out) {
  if (v.is_heap_ref()) out.push_back(v.heap_key());
}
inline void push_heap_keys(std::span<const VMValue> values, std::vector<HeapKey>& out) {
  for (const VMValue& v : values) push_heap_key(v, out);
}

// Hash and equality functors of machine maps and sets.
struct VMValueHash {
  uint64_t operator()(const VMValue& v) const { return v.key_hash(); }
};
struct VMValueEq {
  bool operator()(const VMValue& a, const VMValue& b) const { return a == b; }
};

using VMVector = PersistentVector<VMValue>;
using VMMap = PersistentHashMap<VMValue, VMValue, VMValueHash, VMValueEq>;
using VMSet = PersistentHashSet<VMValue, VMValueHash, VMValueEq>;

// The diagnostic text form ("nil", "-5", "2", "1/3", "sym(InternKey(4))", ":InternKey(4)",
// "heap(HeapKey(3v1))", "native(0)"). Allocates the returned text.
std::string debug_text(const VMValue& v);
// The diagnostic form of an interned key: "InternKey(" number ")".
std::string debug_text(InternKey k);
// "HeapKey(" index "v" version ")".
std::string debug_text(HeapKey k);
// Float text comes from core/support/float_text.h (tarvolk::float_text).

// ---------------------------------------------------------------------------------------------
// Heap-object payloads
// ---------------------------------------------------------------------------------------------

enum class SeqKind : uint8_t { List = 0, Vector = 1 };

// Lists and vectors share one representation.
struct SeqData {
  VMVector data;
  SeqKind kind = SeqKind::List;
};

// A value-semantics owning pointer: copying copies the pointee (patterns are plain trees).
template <class T>
class Boxed {
 public:
  Boxed() = default;
  explicit Boxed(T v) : p_(std::make_unique<T>(std::move(v))) {}
  Boxed(const Boxed& o) : p_(o.p_ ? std::make_unique<T>(*o.p_) : nullptr) {}
  Boxed(Boxed&&) noexcept = default;
  Boxed& operator=(const Boxed& o) {
    if (this != &o) p_ = o.p_ ? std::make_unique<T>(*o.p_) : nullptr;
    return *this;
  }
  Boxed& operator=(Boxed&&) noexcept = default;
  explicit operator bool() const { return p_ != nullptr; }
  const T& operator*() const { return *p_; }
  const T* operator->() const { return p_.get(); }
  const T* get() const { return p_.get(); }

 private:
  std::unique_ptr<T> p_;
};

// A run-time pattern of a function clause or `match` clause. One flat record per node; the
// fields that a kind does not use stay empty.
struct CompiledPattern {
  enum class Kind : uint8_t { Bind = 0, Wildcard, Literal, Sequential, Associative, Variant };

  Kind kind = Kind::Wildcard;
  uint8_t slot = 0;         // Bind: the local slot
  uint16_t const_idx = 0;   // Literal: constant index in the clause prototype
  std::vector<CompiledPattern> required;             // Sequential: leading elements
  Boxed<CompiledPattern> rest;                       // Sequential: the rest, when present
  std::optional<uint8_t> as_slot;                    // Sequential, Associative
  std::vector<std::pair<uint16_t, CompiledPattern>> keys;  // Associative: (key const, pattern)
  std::vector<std::pair<uint16_t, uint16_t>> defaults;      // Associative: (key const, default const)
  TypeId type_id = 0;       // Variant
  uint8_t variant_idx = 0;  // Variant
  std::vector<CompiledPattern> field_patterns;       // Variant

  // The constructor and factories are defined below the struct: generating the constructor
  // inside it makes clang ask whether the struct is default-constructible while deciding
  // exactly that (through the pairs in `keys`).
  CompiledPattern();
  static CompiledPattern bind(uint8_t slot);
  static CompiledPattern wildcard();
  static CompiledPattern literal(uint16_t const_idx);
};

inline CompiledPattern::CompiledPattern() = default;
inline CompiledPattern CompiledPattern::bind(uint8_t slot) {
  CompiledPattern p;
  p.kind = Kind::Bind;
  p.slot = slot;
  return p;
}
inline CompiledPattern CompiledPattern::wildcard() { return CompiledPattern(); }
inline CompiledPattern CompiledPattern::literal(uint16_t const_idx) {
  CompiledPattern p;
  p.kind = Kind::Literal;
  p.const_idx = const_idx;
  return p;
}

// One clause of a closure.
struct ClauseInfo {
  uint32_t proto_idx = 0;  // the body's prototype number in the machine
  uint8_t arity = 0;       // fixed parameters
  bool is_variadic = false;
  std::vector<CompiledPattern> patterns;  // one per fixed parameter, or empty (plain names)
  std::optional<uint32_t> guard_proto_idx;
};

// Shared, immutable clause list of closures and templates.
using ClauseList = std::shared_ptr<const std::vector<ClauseInfo>>;

// A clause list on the memory account: the blocks it holds (the list, the clauses' patterns,
// its shared record) are charged while it lives and given back when the last holder lets it go
// (on whatever thread). Every list a machine keeps is made here. Allocates.
ClauseList make_clause_list(std::vector<ClauseInfo> clauses);

struct Closure {
  ClauseList clauses;
  std::vector<VMValue> upvalues;  // in the order of the prototype's upvalue descriptors
};

struct ClosureTemplate {
  ClauseList clauses;
};

// The frame-level marker of a handler clause's frame: the continuation handed to the handler
// and where an abortive return goes back to.
struct HandlerGuard {
  HeapKey continuation_key;
  uint32_t prompt_sp = 0;
  uint32_t prompt_frame = 0;
  uint32_t abort_ip = 0;
};

// The interpreter's records, defined here because continuations hold them as they are: a
// capture copies them with their stack and frame positions (fp, prompt_sp, prompt_frame, the
// guard's included) made relative to its base, and a resumption moves them back (the rebase in
// vm_effects.cpp); every other field is carried as it is.
namespace frame {

// One activation, kept in VM.frames (innermost last).
struct CallFrame {
  uint32_t ip = 0;         // next instruction to fetch in the prototype's code
  uint32_t fp = 0;         // stack index of local slot 0
  uint32_t proto_idx = 0;  // the running prototype
  std::optional<HeapKey> closure;  // source of upvalues; none for a top-level run (a root)
  // Present on the frame of a handler closure started by effect handling; its continuation
  // is a collector root.
  std::optional<HandlerGuard> handler_guard;
  std::optional<uint32_t> return_at_ip;  // the frame ends when ip reaches this
};

}  // namespace frame

using frame::CallFrame;

// An installed effect handler, kept in VM.handlers (innermost last).
struct Handler {
  EffectId effect_id = 0;
  std::optional<HeapKey> handler_closure;  // a root
  std::optional<HeapKey> dispatch_table;   // a root: map from operation Symbol to closure
  uint32_t prompt_sp = 0;
  uint32_t prompt_frame = 0;
  bool masked = false;
  uint32_t abort_ip = 0;
};

// Every heap key a frame or handler holds, handed to `fn` (as HeapKey&, or const HeapKey& for a
// const record): the one list that the machine's roots, the tracing of continuations and the
// remapping of keys all read.
template <class T, class F>
  requires std::same_as<std::remove_const_t<T>, CallFrame>
void for_each_heap_key(T& f, F&& fn) {
  if (f.closure) fn(*f.closure);
  if (f.handler_guard) fn(f.handler_guard->continuation_key);
}
template <class T, class F>
  requires std::same_as<std::remove_const_t<T>, Handler>
void for_each_heap_key(T& h, F&& fn) {
  if (h.handler_closure) fn(*h.handler_closure);
  if (h.dispatch_table) fn(*h.dispatch_table);
}

// A one-shot continuation captured by an effect. frames[0] is the body frame (a copy of the
// handler's installing frame); frames and handlers keep their positions relative to the
// capture base (see CallFrame).
struct Continuation {
  std::vector<VMValue> stack_segment;
  std::vector<CallFrame> frames;
  std::vector<Handler> handlers;
  bool resumed = false;  // spent: resumed once, or given up (native_call_ended)
  // Spent without a resumption: the continuation of an in-place handling (its handler lies
  // outside a native call) whose native call ended first. Resuming it is then a catchable
  // error, not a second resumption.
  bool native_call_ended = false;
  uint32_t prompt_sp = 0;
  uint32_t prompt_frame = 0;
  uint32_t body_proto = 0;
  uint32_t body_ip = 0;
  uint32_t body_fp = 0;
};

struct AtomCell {
  VMValue value;  // the only heap content that programs change in place
};

struct KeyBox {
  VMValue value;
};

namespace heap {
enum class CompareOp : uint8_t { Gt = 0, Lt = 1, Gte = 2, Lte = 3, Eq = 4, Neq = 5 };
}  // namespace heap

// The optic held by a heap optic object; fields a kind does not use stay empty. Every HeapKey
// inside is traced by the collector.
struct OpticKind {
  enum class Kind : uint8_t {
    Key = 0, Index, Slice, Each, Vals, Keys, Deep, Some, Compose, Filtered, When, First,
    Custom, FalsyKey, Compare,
  };

  Kind kind = Kind::Each;
  HeapKey key;                      // Key, Filtered, When, First, FalsyKey, Compare (key box)
  int64_t index = 0;                // Index
  std::optional<int64_t> from, to;  // Slice
  std::vector<HeapKey> parts;       // Compose
  HeapKey get, set;                 // Custom
  heap::CompareOp op = heap::CompareOp::Eq;  // Compare
  VMValue value;                    // Compare

  static OpticKind simple(Kind k) {
    OpticKind o;
    o.kind = k;
    return o;
  }
  static OpticKind with_key(Kind k, HeapKey key) {
    OpticKind o;
    o.kind = k;
    o.key = key;
    return o;
  }
};

// The heap object behind an effect value.
struct Effect {
  EffectId id = 0;
  std::optional<InternKey> name;
  std::vector<std::pair<InternKey, uint8_t>> ops;  // (operation name, argument count)
};

// An instance of a data-type variant. tag = TypeId << 8 | variant index.
struct VariantInstance {
  uint32_t tag = 0;
  std::vector<VMValue> fields;

  static VariantInstance make(TypeId type_id, uint8_t variant_idx, std::vector<VMValue> fields) {
    return VariantInstance{(type_id << 8) | variant_idx, std::move(fields)};
  }
  TypeId type_id() const { return tag >> 8; }
  uint8_t variant_index() const { return static_cast<uint8_t>(tag & 0xffu); }
};

// ---------------------------------------------------------------------------------------------
// HeapObject
// ---------------------------------------------------------------------------------------------

// Variant numbers of HeapObject, in order.
enum class HeapKind : uint8_t {
  String = 0, Seq, Set, Map, Closure, ClosureTemplate, Continuation, Atom, Optic, KeyBox, Regex,
  Effect, Variant,
};

// One heap object. Move-only (continuations and optics are boxed to keep every heap cell
// small: the sweep walks every cell).
class HeapObject {
 public:
  using Storage = std::variant<SharedString, SeqData, VMSet, VMMap, Closure, ClosureTemplate,
                               std::unique_ptr<Continuation>, AtomCell, std::unique_ptr<OpticKind>,
                               KeyBox, Regex, Effect, VariantInstance>;

  HeapObject(SharedString s) : v_(std::move(s)) {}
  HeapObject(SeqData s) : v_(std::move(s)) {}
  HeapObject(VMSet s) : v_(std::move(s)) {}
  HeapObject(VMMap m) : v_(std::move(m)) {}
  HeapObject(Closure c) : v_(std::move(c)) {}
  HeapObject(ClosureTemplate t) : v_(std::move(t)) {}
  HeapObject(Continuation c) : v_(std::make_unique<Continuation>(std::move(c))) {}
  HeapObject(AtomCell a) : v_(a) {}
  HeapObject(OpticKind o) : v_(std::make_unique<OpticKind>(std::move(o))) {}
  HeapObject(KeyBox k) : v_(k) {}
  HeapObject(Regex r) : v_(std::move(r)) {}
  HeapObject(Effect e) : v_(std::move(e)) {}
  HeapObject(VariantInstance v) : v_(std::move(v)) {}

  HeapObject(HeapObject&&) noexcept = default;
  HeapObject& operator=(HeapObject&&) noexcept = default;
  HeapObject(const HeapObject&) = delete;
  HeapObject& operator=(const HeapObject&) = delete;

  // An equal object that shares no reference count without atomics with this one (texts and
  // collections are built anew; immutable atomically shared parts, clause lists and compiled
  // regular expressions, stay shared), so the copy may live on another thread. Allocates.
  HeapObject clone() const;

  HeapKind kind() const { return static_cast<HeapKind>(v_.index()); }

  const SharedString* as_string() const { return std::get_if<SharedString>(&v_); }
  const SeqData* as_seq() const { return std::get_if<SeqData>(&v_); }
  SeqData* as_seq() { return std::get_if<SeqData>(&v_); }
  const VMSet* as_set() const { return std::get_if<VMSet>(&v_); }
  VMSet* as_set() { return std::get_if<VMSet>(&v_); }
  const VMMap* as_map() const { return std::get_if<VMMap>(&v_); }
  VMMap* as_map() { return std::get_if<VMMap>(&v_); }
  const Closure* as_closure() const { return std::get_if<Closure>(&v_); }
  Closure* as_closure() { return std::get_if<Closure>(&v_); }
  const ClosureTemplate* as_closure_template() const { return std::get_if<ClosureTemplate>(&v_); }
  ClosureTemplate* as_closure_template() { return std::get_if<ClosureTemplate>(&v_); }
  const Continuation* as_continuation() const { return boxed<Continuation>(); }
  Continuation* as_continuation() { return boxed<Continuation>(); }
  const AtomCell* as_atom() const { return std::get_if<AtomCell>(&v_); }
  AtomCell* as_atom() { return std::get_if<AtomCell>(&v_); }
  const OpticKind* as_optic() const { return boxed<OpticKind>(); }
  OpticKind* as_optic() { return boxed<OpticKind>(); }
  const KeyBox* as_key_box() const { return std::get_if<KeyBox>(&v_); }
  KeyBox* as_key_box() { return std::get_if<KeyBox>(&v_); }
  const Regex* as_regex() const { return std::get_if<Regex>(&v_); }
  const Effect* as_effect() const { return std::get_if<Effect>(&v_); }
  Effect* as_effect() { return std::get_if<Effect>(&v_); }
  const VariantInstance* as_variant() const { return std::get_if<VariantInstance>(&v_); }
  VariantInstance* as_variant() { return std::get_if<VariantInstance>(&v_); }

  Storage& storage() { return v_; }
  const Storage& storage() const { return v_; }

 private:
  // The object behind a kind stored through a pointer (continuations and optics), or nullptr
  // when the object is of another kind.
  template <typename T>
  T* boxed() const {
    auto* p = std::get_if<std::unique_ptr<T>>(&v_);
    return p ? p->get() : nullptr;
  }

  Storage v_;
};

}  // namespace tarvolk::vm
