// The host value: the neutral form of data crossing between Python and the machine, with its
// equality, content hashing and display text. Tested by tests/cpp/embed/value_test.cpp.
#pragma once

#include <cstdint>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/support/persistent_hash_map.h"
#include "core/support/persistent_hash_set.h"
#include "core/support/persistent_vector.h"
#include "core/support/regex.h"
#include "core/support/result.h"
#include "core/support/siphash.h"

namespace tarvolk {
class Value;  // the source value the reader produces (core/value.h)
namespace vm {
class VM;         // the machine (core/vm/vm.h)
class VMValue;    // the machine value (core/vm/value.h)
struct VMError;   // the machine's error (core/vm/error.h)
}  // namespace vm
}  // namespace tarvolk

namespace tarvolk::embed {

class Value;
class ReceiverSizes;

// The extent of a UTF-8 text: its bytes, its characters and the class of its widest character
// (the largest code point rounded up to 0x7f, 0xff, 0xffff or 0x10ffff; 0 for an empty text),
// which is what a receiver that stores one fixed width per character needs. Extents add up as
// texts are joined.
struct TextExtent {
  uint64_t bytes = 0;
  uint64_t chars = 0;
  uint32_t widest = 0;

  TextExtent& operator+=(const TextExtent& o) {
    bytes = __builtin_add_overflow(bytes, o.bytes, &bytes) ? UINT64_MAX : bytes;
    chars = __builtin_add_overflow(chars, o.chars, &chars) ? UINT64_MAX : chars;
    widest = widest > o.widest ? widest : o.widest;
    return *this;
  }
};
// The extent of valid UTF-8 text. One pass; ASCII runs eight bytes at a time.
TextExtent text_extent(std::string_view text) noexcept;

// Content hash and equality of host values, as used by host maps and sets.
struct ValueHash {
  uint64_t operator()(const Value& v) const;
};
struct ValueEq {
  bool operator()(const Value& a, const Value& b) const;
};

using ValueVector = PersistentVector<Value>;
using ValueMap = PersistentHashMap<Value, Value, ValueHash, ValueEq>;
using ValueSet = PersistentHashSet<Value, ValueHash, ValueEq>;

namespace detail {
struct Box;
struct DigestCache;
void destroy_box(Box* box) noexcept;
}  // namespace detail

// A host value: 16 bytes. Nil, Bool, Int and Float live inline, and so do texts of up to
// kInlineText bytes; everything else is a reference-counted immutable box shared by copies
// (single-threaded counts: a host value never leaves the thread that made it). Copying is O(1);
// destroying a deeply nested value does not recurse (released boxes are drained from a list).
class Value {
 public:
  // The variants, numbered as hashing writes them.
  enum class Kind : uint8_t {
    Nil,
    Bool,
    Int,
    Float,
    Ratio,
    String,
    Keyword,
    Symbol,
    List,
    Vector,
    Map,
    Set,
    Regex,
    Opaque,
  };
  struct RatioParts {
    int64_t numer;
    int64_t denom;
  };
  static constexpr size_t kInlineText = 14;

  Value() noexcept { init(Kind::Nil, kScalar); }
  Value(const Value& o) noexcept {
    std::memcpy(raw_, o.raw_, sizeof raw_);
    retain();
  }
  Value(Value&& o) noexcept {
    std::memcpy(raw_, o.raw_, sizeof raw_);
    o.init(Kind::Nil, kScalar);
  }
  Value& operator=(const Value& o) noexcept {
    Value copy(o);
    swap(copy);
    return *this;
  }
  Value& operator=(Value&& o) noexcept {
    Value moved(std::move(o));
    swap(moved);
    return *this;
  }
  ~Value() {
    if (storage() == kBoxed) release();
  }
  void swap(Value& o) noexcept {
    unsigned char tmp[sizeof raw_];
    std::memcpy(tmp, raw_, sizeof raw_);
    std::memcpy(raw_, o.raw_, sizeof raw_);
    std::memcpy(o.raw_, tmp, sizeof raw_);
  }

  // Construction. Only the text factories (for texts longer than kInlineText), `ratio`, the
  // collections and `regex` allocate.
  static Value nil() noexcept { return Value(); }
  static Value boolean(bool b) noexcept;
  static Value integer(int64_t i) noexcept;
  static Value floating(double f) noexcept;
  static Value ratio(int64_t numer, int64_t denom);
  static Value string(std::string_view text) { return make_text(Kind::String, text); }
  static Value keyword(std::string_view name) { return make_text(Kind::Keyword, name); }
  static Value symbol(std::string_view name) { return make_text(Kind::Symbol, name); }
  static Value opaque(std::string_view label) { return make_text(Kind::Opaque, label); }
  static Value list(ValueVector items);
  static Value vector(ValueVector items);
  static Value map(ValueMap entries);
  static Value set(ValueSet members);
  static Value regex(Regex re);

  // The reader's value as a host value: every Meta wrapper removed, symbols and keywords
  // reduced to their name (the namespace is dropped), maps and sets rebuilt (source keys that
  // become equal leave one entry). Iterative: any nesting depth. Allocates.
  static Value from_ast(const tarvolk::Value& form);

  // The machine value as a host value: strings copied, lists and vectors, maps (machine keys
  // that become equal host values leave one entry, the last one winning) and sets rebuilt,
  // regular expressions shared, every other heap object an Opaque label ("closure", "atom",
  // "variant(tag=769)", ...), a stale reference Nil. Reads the machine only; iterative (any
  // nesting depth). Allocates host values. In value_vm.cpp.
  static Value from_vm(const vm::VM& vm, vm::VMValue value);
  // The same for a receiver that makes objects of its own at every place of a part (the Python
  // module): nothing when the receiver's objects for the value would take more than its limit.
  // The whole value is sized (in time and memory proportional to what is counted, stopping past
  // the limit) once the host value built passes a sixteenth of the memory budget or 64 MiB,
  // whichever is less, so a refused value is refused before more than that of it is built,
  // whatever the machine holds beside it. In value_vm.cpp.
  static std::optional<Value> from_vm(const vm::VM& vm, vm::VMValue value,
                                      const ReceiverSizes& receiver);
  // This host value as a machine value (the value is consumed): strings as fresh heap strings,
  // keywords and symbols interned, lists, vectors, maps and sets hash-consed with canonical
  // keys and members, regular expressions as new heap objects, Opaque as nil. A collection
  // point first (over the machine's roots); then collection is inhibited for the whole
  // conversion, so every part built stays alive; the result is not rooted (bind or push it
  // before the machine allocates again). Iterative. In value_vm.cpp.
  vm::VMValue to_vm(vm::VM& vm) &&;
  // The same, counted against the memory budget: the machine's memory-limit error when the
  // account is past the limit at a part or memory runs out. The machine is then as it was,
  // but for the parts already built, which nothing holds (garbage for the next collection).
  Result<vm::VMValue, vm::VMError> to_vm_within_budget(vm::VM& vm) &&;

  // Access. Each accessor requires the matching kind.
  Kind kind() const noexcept { return static_cast<Kind>(raw_[0]); }
  bool is(Kind k) const noexcept { return kind() == k; }
  bool as_bool() const noexcept { return raw_[8] != 0; }
  int64_t as_int() const noexcept { return load<int64_t>(); }
  double as_float() const noexcept { return load<double>(); }
  RatioParts as_ratio() const noexcept;
  // The text of a String, Keyword, Symbol or Opaque.
  std::string_view text() const noexcept;
  // The elements of a List or Vector.
  const ValueVector& items() const noexcept;
  const ValueMap& entries() const noexcept;
  const ValueSet& members() const noexcept;
  const Regex& regex() const noexcept;
  // Whether another value holds this one's payload too (a collection reached along two paths).
  bool payload_shared() const noexcept;
  // The digest of a collection, which its hash stream carries: List and Vector, the zero-key
  // hash of the elements' hash streams in order; Map and Set, the exclusive-or of the zero-key
  // digests of the entries or members. Computed at the first request (for every collection
  // nested inside that lacks one too, each once however many places hold it, without
  // recursion) and kept, so hashing costs the value's distinct collections and later hashing
  // of the value is O(1). May allocate.
  uint64_t digest() const;

  // Equality: different kinds never equal; floats by bit pattern; ratios by both parts as they
  // are; texts by bytes; lists and vectors element-wise; maps and sets by content; regular
  // expressions by pattern text. Iterative; allocates work lists only for collections.
  friend bool operator==(const Value& a, const Value& b);
  // Writes the value's hash stream (variant number, then payload; a collection's payload is its
  // digest) into `h`. Fills in digests that are missing (see digest()).
  void hash_into(SipHasher13& h) const;
  // SipHash-1-3 with both keys zero over the hash stream: the same in every run.
  uint64_t hash() const;
  // The display text ("nil", "1.0", "\"s\"", ":k", "[1 2]", "{:a 1}", "#{}", "#<closure>").
  // Iterative. Allocates.
  std::string display() const;
  // The display text, or nothing when it would be longer than `max_bytes` (a value that holds
  // one collection in many places can display exponentially longer than it is big) or when
  // `stop` (asked now and then while the text grows, when given) answers true.
  std::optional<std::string> display_within(size_t max_bytes,
                                            const std::function<bool()>& stop = {}) const;
  // The extent of the display text, every repetition counted (saturating), in time
  // proportional to the value's distinct collections: a collection held in several places
  // is measured once. Iterative. Allocates its work list and table.
  TextExtent display_extent() const;

 private:
  friend void detail::destroy_box(detail::Box*) noexcept;

  // raw_[0]: Kind. raw_[1]: storage. raw_[2..15]: inline text bytes. raw_[8..15]: the
  // payload (int64, double bits, bool, or the box pointer).
  static constexpr unsigned char kScalar = 0;    // Nil, Bool, Int, Float
  static constexpr unsigned char kBoxed = 0xff;  // payload is a detail::Box*
  // Any other storage byte s: an inline text of s - 1 bytes.

  static Value make_text(Kind kind, std::string_view text);
  static Value make_boxed(Kind kind, detail::Box* box) noexcept;

  void init(Kind k, unsigned char storage) noexcept {
    std::memset(raw_, 0, sizeof raw_);
    raw_[0] = static_cast<unsigned char>(k);
    raw_[1] = storage;
  }
  unsigned char storage() const noexcept { return raw_[1]; }
  template <class T>
  T load() const noexcept {
    T v;
    std::memcpy(&v, raw_ + 8, sizeof v);
    return v;
  }
  template <class T>
  void store(T v) noexcept {
    std::memcpy(raw_ + 8, &v, sizeof v);
  }
  detail::Box* box() const noexcept { return load<detail::Box*>(); }
  const detail::DigestCache& digest_cache() const noexcept;
  static void fill_digests(const Value& root);
  void retain() noexcept;
  void release() noexcept;

  alignas(8) unsigned char raw_[16];
};

static_assert(sizeof(Value) == 16);

// What a receiver of host values (the Python module, embed/convert.cpp) makes of one, in bytes,
// so that a conversion from the machine can tell whether the receiver's objects fit before it
// builds the value. The receiver makes a new object for a collection and for most other parts
// at every place the value holds them; a keyword once per name, a text that keys a map once per
// text, a text of SharedString::kLongText bytes or more once per text wherever it is, and a
// longer text than Value::kInlineText that the value holds in several places once. Each
// answer is for one object (and its table) at one place; none allocates.
class ReceiverSizes {
 public:
  // The most that the receiver's objects for one value may take.
  virtual uint64_t limit() const = 0;
  // A part without parts that is no string and no keyword: nil, a boolean, a number, a ratio,
  // a symbol, an opaque label or a regular expression.
  virtual uint64_t part(const Value& v) const = 0;
  // The object of a text of extent `e`.
  virtual uint64_t text(const TextExtent& e) const = 0;
  // The object of the keyword `name`.
  virtual uint64_t keyword(std::string_view name) const = 0;
  // The object of a list or vector (List, Vector), map (Map; `text_keys`: every key a string)
  // or set (Set) of `parts` parts, without the parts.
  virtual uint64_t collection(Value::Kind kind, uint64_t parts, bool text_keys) const = 0;
  // The message of the receiver's refusal of a value too large, and the text of the failure
  // that a callback given such an argument reports.
  virtual std::string refusal() const = 0;
  virtual std::string callback_refusal() const = 0;

 protected:
  ~ReceiverSizes() = default;
};

// ---------------------------------------------------------------------------
// Boxes: the shared payloads of the boxed kinds.

namespace detail {

enum class BoxType : uint8_t { Text, Ratio, Seq, Map, Set, Regex };

struct Box {
  explicit Box(BoxType t) noexcept : type(t) {}
  uint32_t refs = 1;  // owners; single-threaded
  BoxType type;
  Box* next_dead = nullptr;  // the list of released boxes waiting to be destroyed
};

// A text longer than the inline limit; the bytes follow the header.
struct TextBox : Box {
  explicit TextBox(size_t n) noexcept : Box(BoxType::Text), size(n) {}
  size_t size;
  const char* chars() const noexcept { return reinterpret_cast<const char*>(this + 1); }
  char* chars() noexcept { return reinterpret_cast<char*>(this + 1); }
};

struct RatioBox : Box {
  RatioBox(int64_t n, int64_t d) noexcept : Box(BoxType::Ratio), numer(n), denom(d) {}
  int64_t numer;
  int64_t denom;
};

// The content digest of a collection, filled in at the first request.
struct DigestCache {
  mutable uint64_t digest = 0;
  mutable bool known = false;
};

struct SeqBox : Box, DigestCache {
  explicit SeqBox(ValueVector v) : Box(BoxType::Seq), items(std::move(v)) {}
  ValueVector items;  // digest: the zero-key hash of the items' hash streams in order
};

struct MapBox : Box, DigestCache {
  explicit MapBox(ValueMap m) : Box(BoxType::Map), entries(std::move(m)) {}
  ValueMap entries;  // digest: xor of the zero-key digests of the entries (key then value)
};

struct SetBox : Box, DigestCache {
  explicit SetBox(ValueSet s) : Box(BoxType::Set), members(std::move(s)) {}
  ValueSet members;  // digest: xor of the zero-key digests of the members
};

struct RegexBox : Box {
  explicit RegexBox(Regex r) : Box(BoxType::Regex), re(std::move(r)) {}
  Regex re;
};

}  // namespace detail

inline void Value::retain() noexcept {
  if (storage() == kBoxed) ++box()->refs;
}
inline bool Value::payload_shared() const noexcept {
  return storage() == kBoxed && box()->refs > 1;
}
inline void Value::release() noexcept {
  detail::Box* b = box();
  if (--b->refs == 0) detail::destroy_box(b);
}

inline Value::RatioParts Value::as_ratio() const noexcept {
  auto* b = static_cast<const detail::RatioBox*>(box());
  return {b->numer, b->denom};
}
inline std::string_view Value::text() const noexcept {
  if (storage() == kBoxed) {
    auto* b = static_cast<const detail::TextBox*>(box());
    return {b->chars(), b->size};
  }
  return {reinterpret_cast<const char*>(raw_ + 2), static_cast<size_t>(storage() - 1)};
}
inline const ValueVector& Value::items() const noexcept {
  return static_cast<const detail::SeqBox*>(box())->items;
}
inline const detail::DigestCache& Value::digest_cache() const noexcept {
  if (is(Kind::Map)) return *static_cast<const detail::MapBox*>(box());
  if (is(Kind::Set)) return *static_cast<const detail::SetBox*>(box());
  return *static_cast<const detail::SeqBox*>(box());
}
inline uint64_t Value::digest() const {
  const detail::DigestCache& cache = digest_cache();
  if (!cache.known) fill_digests(*this);
  return cache.digest;
}
inline const ValueMap& Value::entries() const noexcept {
  return static_cast<const detail::MapBox*>(box())->entries;
}
inline const ValueSet& Value::members() const noexcept {
  return static_cast<const detail::SetBox*>(box())->members;
}
inline const Regex& Value::regex() const noexcept {
  return static_cast<const detail::RegexBox*>(box())->re;
}

inline Value Value::boolean(bool b) noexcept {
  Value v;
  v.init(Kind::Bool, kScalar);
  v.raw_[8] = b ? 1 : 0;
  return v;
}
inline Value Value::integer(int64_t i) noexcept {
  Value v;
  v.init(Kind::Int, kScalar);
  v.store(i);
  return v;
}
inline Value Value::floating(double f) noexcept {
  Value v;
  v.init(Kind::Float, kScalar);
  v.store(f);
  return v;
}

inline uint64_t ValueHash::operator()(const Value& v) const {
  return v.hash();
}
inline bool ValueEq::operator()(const Value& a, const Value& b) const {
  return a == b;
}

}  // namespace tarvolk::embed
